#pragma once
#include <boost/function.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

// How long a device channel waits before it sends a failed request again, and the time-outs of
// every camera request.

// One step of the retry table: while a request has been failing for less than threshold seconds,
// it is retried every interval seconds (capped by the fallback interval).
struct RetryStep {
    uint32_t threshold;
    uint32_t interval;
};

// 15 s for the first 5 minutes of failing, 30 s until 55 minutes, then the fallback interval.
constexpr RetryStep g_DefaultRetryTable[] = {{300, 15}, {3300, 30}};

class RetrySchedule {
public:
    typedef std::chrono::steady_clock::time_point TimePoint;
    // The fallback interval in seconds; asked anew for every delay, so a changed setting takes
    // effect at the next retry. Values below 1 count as 1.
    typedef boost::function<int()> Fallback;

    // Time-outs 13 s (connect) and 60 s (transfer), the default table.
    explicit RetrySchedule(const Fallback& fallback);

    // The wait before the next attempt, in nanoseconds, never negative: now is the current
    // time, firstFailure the time the current request was first queued, lastAttempt the start of
    // the attempt that has just failed.
    int64_t GetRetryDelay(TimePoint now, TimePoint firstFailure, TimePoint lastAttempt) const;
    int64_t GetDelay(TimePoint now, TimePoint firstFailure, TimePoint lastAttempt) const;
    // The same on monotonic nanoseconds.
    int64_t GetDelay(int64_t nowNanos, int64_t firstFailureNanos, int64_t lastAttemptNanos) const;
    // The interval in seconds for a request failing for that long (before the time since the last
    // attempt is taken off).
    int64_t IntervalSeconds(int64_t failingNanos) const;

    Fallback fallback;
    uint32_t connectTimeoutSeconds;
    uint32_t transferTimeoutSeconds;
    std::vector<RetryStep> table;
};
