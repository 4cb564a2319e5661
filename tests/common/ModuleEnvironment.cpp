// The streaming layer and the date-time functions log and keep time as in the module from the
// start of every test program (in the module, the first RTSP session sets this), so that tests of
// the streaming layer alone see its log lines and steer it with their replacement clock.
#include "rtsp/ModuleEnvironment.h"

namespace {
const bool g_wired = (UseModuleEnvironment(), true);
}  // namespace
