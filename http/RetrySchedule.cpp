#include "http/RetrySchedule.h"

#include <algorithm>
#include <iterator>

namespace {
constexpr int64_t kNanosPerSecond = 1000000000LL;

int64_t ToNanos(RetrySchedule::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

RetrySchedule::RetrySchedule(const Fallback& fallback)
    : fallback(fallback), connectTimeoutSeconds(13), transferTimeoutSeconds(60),
      table(std::begin(g_DefaultRetryTable), std::end(g_DefaultRetryTable)) {}

int64_t RetrySchedule::GetRetryDelay(TimePoint now, TimePoint firstFailure, TimePoint lastAttempt) const {
    return GetDelay(now, firstFailure, lastAttempt);
}

int64_t RetrySchedule::GetDelay(TimePoint now, TimePoint firstFailure, TimePoint lastAttempt) const {
    return GetDelay(ToNanos(now), ToNanos(firstFailure), ToNanos(lastAttempt));
}

int64_t RetrySchedule::IntervalSeconds(int64_t failingNanos) const {
    // A clock that went backwards counts as no time failing.
    const int64_t failing = std::max<int64_t>(failingNanos, 0);
    // Throws boost::bad_function_call when no fallback was given. A fallback of 0 or below would
    // turn every retry into a tight loop against the camera.
    const int64_t fallbackSeconds = std::max<int64_t>(fallback(), 1);
    for (const RetryStep& step : table) {
        const int64_t threshold = static_cast<int64_t>(step.threshold) * kNanosPerSecond;
        if (threshold <= failing || step.interval == 0) continue;
        return std::min<int64_t>(step.interval, fallbackSeconds);
    }
    return fallbackSeconds;
}

int64_t RetrySchedule::GetDelay(int64_t nowNanos, int64_t firstFailureNanos, int64_t lastAttemptNanos) const {
    int64_t failing = 0;
    if (__builtin_sub_overflow(nowNanos, firstFailureNanos, &failing)) failing = nowNanos < firstFailureNanos ? 0 : INT64_MAX;
    const int64_t delay = IntervalSeconds(failing) * kNanosPerSecond;
    int64_t sinceLast = 0;
    if (__builtin_sub_overflow(nowNanos, lastAttemptNanos, &sinceLast)) sinceLast = nowNanos < lastAttemptNanos ? 0 : INT64_MAX;
    sinceLast = std::max<int64_t>(sinceLast, 0);
    return delay >= sinceLast ? delay - sinceLast : 0;
}
