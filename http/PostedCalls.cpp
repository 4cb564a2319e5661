#include "http/PostedCalls.h"

#include "core/DelayedExecutor.h"

namespace ipcam {
namespace http_detail {

void PostCall(const boost::function<bool()>& call) { GetDelayedExecutor()->Post(call); }

int ScheduleAfterMs(uint32_t delayMs, const boost::function<void()>& task) {
    return GetDelayedExecutor()->ScheduleAfterMs(delayMs, task);
}

void CancelTask(int id) {
    if (id >= 1) GetDelayedExecutor()->Cancel(id);
}

}  // namespace http_detail
}  // namespace ipcam
