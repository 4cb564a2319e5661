#include "http/PostedCalls.h"

#if __has_include("module/DelayedExecutor.h")
#include "module/DelayedExecutor.h"
#define KORIDU_HAVE_DELAYED_EXECUTOR 1
#endif
#include "module/Log.h"

namespace ipcam {
namespace http_detail {

#ifdef KORIDU_HAVE_DELAYED_EXECUTOR
void PostCall(const boost::function<bool()>& call) { GetDelayedExecutor()->Post(call); }
int ScheduleAfterMs(uint32_t delayMs, const boost::function<void()>& task) {
    return GetDelayedExecutor()->ScheduleAfterMs(delayMs, task);
}
void CancelTask(int id) {
    if (id >= 1) GetDelayedExecutor()->Cancel(id);
}
#else
void PostCall(const boost::function<bool()>&) { LogMessage(75, "HTTP: no delayed executor"); }
int ScheduleAfterMs(uint32_t, const boost::function<void()>&) { return -1; }
void CancelTask(int) {}
#endif

}  // namespace http_detail
}  // namespace ipcam
