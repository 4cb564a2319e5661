#pragma once
#include <boost/function.hpp>
#include <cstdint>

// The HTTP layer's use of the process-wide delayed executor, in one place.
namespace ipcam {
namespace http_detail {

// Runs the call at the next poll pass (never inside libcurl).
void PostCall(const boost::function<bool()>& call);
// A timer task; its id, or -1 when the executor refused it.
int ScheduleAfterMs(uint32_t delayMs, const boost::function<void()>& task);
void CancelTask(int id);

}  // namespace http_detail
}  // namespace ipcam
