// The poll pass's one clock reading: held for its own thread only, taken afresh after each wait,
// and never in the way of a replacement clock.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <thread>

#include "core/Clock.h"

namespace {

void SleepMicros(long micros) {
    struct timespec ts = {0, micros * 1000L};
    nanosleep(&ts, nullptr);
}

TEST(ClockHold, OneReadingPerHoldForItsThreadOnly) {
    int64_t mono = 0, wall = 0;
    {
        ipcam::ClockHold hold;
        mono = ipcam::MonoNanos();
        wall = ipcam::WallNanos();
        SleepMicros(2000);
        EXPECT_EQ(ipcam::MonoNanos(), mono);
        EXPECT_EQ(ipcam::WallNanos(), wall);
        EXPECT_EQ(ipcam::MonoMillis(), mono / 1000000);

        // Another thread (the host's Write and IOCTL) reads the clock itself.
        int64_t other = 0;
        std::thread([&] { other = ipcam::MonoNanos(); }).join();
        EXPECT_GT(other, mono);

        // A second hold while one is taken changes nothing, nor does its end.
        { ipcam::ClockHold nested; }
        EXPECT_EQ(ipcam::MonoNanos(), mono);

        // Released for the wait, and a new reading after it.
        hold.Release();
        const int64_t running = ipcam::MonoNanos();
        EXPECT_GT(running, mono);
        SleepMicros(2000);
        EXPECT_GT(ipcam::MonoNanos(), running);
        hold.Hold();
        const int64_t after = ipcam::MonoNanos();
        EXPECT_GT(after, running);
        SleepMicros(2000);
        EXPECT_EQ(ipcam::MonoNanos(), after);
    }
    // Ended with its scope.
    const int64_t free1 = ipcam::MonoNanos();
    SleepMicros(2000);
    EXPECT_GT(ipcam::MonoNanos(), free1);
}

TEST(ClockHold, ReplacementClockIsReadAsItMoves) {
    ipcam::FakeClock fake;
    ipcam::SetClockSource(&fake);
    {
        ipcam::ClockHold hold;
        const int64_t before = ipcam::MonoMillis();
        fake.AdvanceMillis(250);
        EXPECT_EQ(ipcam::MonoMillis(), before + 250);
    }
    ipcam::SetClockSource(nullptr);
}

}  // namespace
