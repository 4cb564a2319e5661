#pragma once
// The system clocks plus offsets, for tests and benchmarks that run against real peers but must
// not wait out the module's 10 s and 300 s rules: AdvanceSeconds moves both clocks (time passing),
// StepWallSeconds the wall clock only (an NTP correction).
#include <time.h>

#include <atomic>
#include <cstdint>

#include "core/Clock.h"

namespace testsupport {

class OffsetClock : public ipcam::IClockSource {
public:
    explicit OffsetClock(int64_t wallOffsetNanos = 0) : wall_(wallOffsetNanos) {}
    int64_t WallNanos() override { return SystemWallNanos() + mono_.load() + wall_.load(); }
    int64_t MonoNanos() override { return SystemMonoNanos() + mono_.load(); }
    void AdvanceSeconds(int64_t s) { mono_ += s * 1000000000LL; }
    void StepWallSeconds(int64_t s) { wall_ += s * 1000000000LL; }
    // How far the wall clock is off the system's.
    int64_t WallOffset() const { return mono_.load() + wall_.load(); }

    static int64_t SystemWallNanos() { return Now(CLOCK_REALTIME); }
    static int64_t SystemMonoNanos() { return Now(CLOCK_MONOTONIC); }

private:
    static int64_t Now(clockid_t id) {
        struct timespec ts;
        clock_gettime(id, &ts);
        return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }
    std::atomic<int64_t> mono_{0};
    std::atomic<int64_t> wall_;
};

}  // namespace testsupport
