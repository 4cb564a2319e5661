// The wait before a failed camera request goes out again: the steps of the default table, the
// fallback interval (the host's SecondsPerConnect) capping them, and the time since the last
// attempt taken off.
#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <chrono>
#include <cstdint>

#include "http/RetrySchedule.h"

namespace {

constexpr int64_t kSecond = 1000000000LL;
const int64_t kOrigin = 5000 * kSecond;  // an arbitrary monotonic time for the first failure

struct DelayCase {
    int fallback;         // SecondsPerConnect
    double failing;       // seconds since the request was first queued
    double sinceLast;     // seconds since the start of the attempt that failed
    double expected;      // seconds
};

int64_t Nanos(double seconds) { return static_cast<int64_t>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5)); }

TEST(RetrySchedule, DelayTable) {
    const DelayCase cases[] = {
        // The steps with the default 300 s.
        {300, 0, 0, 15},
        {300, 299, 0, 15},
        {300, 299.999999999, 0, 15},
        {300, 300, 0, 30},  // at exactly 300 s the first step is over
        {300, 3299, 0, 30},
        {300, 3300, 0, 300},
        {300, 4000, 0, 300},
        // A smaller SecondsPerConnect caps every step.
        {20, 100, 0, 15},
        {20, 400, 0, 20},
        {20, 5000, 0, 20},
        {10, 100, 0, 10},
        {10, 1000, 0, 10},
        // A larger one only changes the last step.
        {900, 100, 0, 15},
        {900, 3300, 0, 900},
        // Time since the last attempt is taken off, never below 0.
        {300, 13, 13, 2},
        {300, 100, 20, 0},
        {300, 100, 15, 0},
        {300, 400, 10, 20},
        {300, 4000, 299.5, 0.5},
        // SecondsPerConnect 0 or below counts as 1 s: no tight loop against the camera.
        {0, 0, 0, 1},
        {0, 5000, 0, 1},
        {-5, 100, 0, 1},
        {0, 100, 0.25, 0.75},
        {0, 100, 3, 0},
    };
    for (const DelayCase& c : cases) {
        RetrySchedule schedule([&c] { return c.fallback; });
        const int64_t now = kOrigin + Nanos(c.failing);
        const int64_t last = now - Nanos(c.sinceLast);
        EXPECT_EQ(Nanos(c.expected), schedule.GetDelay(now, kOrigin, last))
            << "S=" << c.fallback << " failing=" << c.failing << " sinceLast=" << c.sinceLast;
    }
}

TEST(RetrySchedule, DefaultsAndTimePoints) {
    RetrySchedule schedule([] { return 300; });
    EXPECT_EQ(13u, schedule.connectTimeoutSeconds);
    EXPECT_EQ(60u, schedule.transferTimeoutSeconds);
    ASSERT_EQ(2u, schedule.table.size());
    EXPECT_EQ(300u, schedule.table[0].threshold);
    EXPECT_EQ(15u, schedule.table[0].interval);
    EXPECT_EQ(3300u, schedule.table[1].threshold);
    EXPECT_EQ(30u, schedule.table[1].interval);

    typedef RetrySchedule::TimePoint T;
    const T first{std::chrono::nanoseconds(kOrigin)};
    const T now = first + std::chrono::seconds(400);
    EXPECT_EQ(22 * kSecond, schedule.GetRetryDelay(now, first, now - std::chrono::seconds(8)));
}

TEST(RetrySchedule, FallbackIsAskedForEveryDelay) {
    int seconds = 300;
    RetrySchedule schedule([&seconds] { return seconds; });
    const RetrySchedule copy = schedule;  // the device channel keeps a copy
    const int64_t now = kOrigin + 4000 * kSecond;
    EXPECT_EQ(300 * kSecond, copy.GetDelay(now, kOrigin, now));
    seconds = 60;
    EXPECT_EQ(60 * kSecond, copy.GetDelay(now, kOrigin, now));
    seconds = 5;
    EXPECT_EQ(5 * kSecond, copy.GetDelay(kOrigin, kOrigin, kOrigin));
}

TEST(RetrySchedule, ZeroIntervalStepIsPassedOver) {
    RetrySchedule schedule([] { return 300; });
    schedule.table = {{100, 0}, {3300, 30}};
    EXPECT_EQ(30 * kSecond, schedule.GetDelay(kOrigin + 10 * kSecond, kOrigin, kOrigin + 10 * kSecond));
}

TEST(RetrySchedule, OddClockValues) {
    RetrySchedule schedule([] { return 300; });
    // A first-failure time after now counts as just started; a last attempt in the future takes
    // nothing off.
    EXPECT_EQ(15 * kSecond, schedule.GetDelay(kOrigin, kOrigin + 50 * kSecond, kOrigin));
    EXPECT_EQ(15 * kSecond, schedule.GetDelay(kOrigin, kOrigin, kOrigin + 50 * kSecond));
    // Extreme values do not overflow into a negative or huge wait.
    EXPECT_EQ(300 * kSecond, schedule.GetDelay(INT64_MAX, INT64_MIN, INT64_MAX));
    EXPECT_EQ(0, schedule.GetDelay(INT64_MAX, INT64_MIN, INT64_MIN));
}

TEST(RetrySchedule, EmptyFallbackThrows) {
    RetrySchedule schedule{RetrySchedule::Fallback()};
    EXPECT_THROW(schedule.GetDelay(kOrigin, kOrigin, kOrigin), boost::bad_function_call);
}

}  // namespace
