#include "rtsp/ModuleEnvironment.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "platform/ptypes/ptime.h"
#include "platform/streaming/StreamingEnvironment.h"

static_assert(transport::kLogLineMax == static_cast<size_t>(ipcam::kLogTextMax),
              "the streaming layer cuts its text output at the log's line length");

namespace {
bool Wire() {
    transport::StreamingEnvironment environment;
    environment.log = &LogMessageV;
    environment.wallNanos = &ipcam::WallNanos;
    environment.monoNanos = &ipcam::MonoNanos;
    transport::SetStreamingEnvironment(environment);
    pt::setclock(&ipcam::WallMillis);
    return true;
}
}  // namespace

void UseModuleEnvironment() {
    static const bool wired = Wire();
    (void)wired;
}
