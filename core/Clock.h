#pragma once
#include <cstdint>

// The process-wide clock. Everything that waits, times out or stamps reads it here, so that
// tests can replace it and check 10 s, 60 s and 300 s rules (and wall-clock steps) without sleeping.
namespace ipcam {

class IClockSource {
public:
    virtual ~IClockSource() = default;
    virtual int64_t WallNanos() = 0;   // since 1970-01-01 UTC
    virtual int64_t MonoNanos() = 0;   // monotonic, arbitrary origin
};

int64_t WallNanos();
int64_t WallMillis();
int64_t WallSeconds();
int64_t MonoNanos();
int64_t MonoMillis();

// One reading of the system clock for a stretch of work (a poll pass between its waits): while
// held, every read on the holding thread gets the reading taken at its first read after Hold,
// instead of a system call per object and packet. Other threads read the clock as always, and so
// does everyone under a replacement clock (which moves only when a test says so). Only the poll
// thread holds it; a second hold while one is taken reads through the first.
class ClockHold {
public:
    ClockHold() { Hold(); }
    ~ClockHold() { Release(); }
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;
    // Takes a new reading at the next read (after a wait).
    void Hold();
    // Lets the clock run again (before a wait is timed).
    void Release();

private:
    bool held_ = false;
};

// Installs a replacement clock (null restores the system clock). Not thread-safe: set it before
// the module runs.
void SetClockSource(IClockSource* source);

// A clock for tests: starts at the given wall time, moves only when told.
class FakeClock : public IClockSource {
public:
    explicit FakeClock(int64_t wallSeconds = 1700000000, int64_t monoSeconds = 1000)
        : wall_(wallSeconds * 1000000000LL), mono_(monoSeconds * 1000000000LL) {}
    int64_t WallNanos() override { return wall_; }
    int64_t MonoNanos() override { return mono_; }
    // Moves both clocks forward.
    void AdvanceMillis(int64_t ms) { wall_ += ms * 1000000LL; mono_ += ms * 1000000LL; }
    void AdvanceSeconds(int64_t s) { AdvanceMillis(s * 1000); }
    // Steps the wall clock only (an NTP correction); the monotonic clock does not move.
    void StepWallSeconds(int64_t s) { wall_ += s * 1000000000LL; }
private:
    int64_t wall_;
    int64_t mono_;
};

}  // namespace ipcam
