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
