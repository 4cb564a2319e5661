#include "core/Clock.h"

#include <time.h>

namespace ipcam {
namespace {
IClockSource* g_source = nullptr;

int64_t ReadClock(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int64_t WallNanos() { return g_source ? g_source->WallNanos() : ReadClock(CLOCK_REALTIME); }
int64_t MonoNanos() { return g_source ? g_source->MonoNanos() : ReadClock(CLOCK_MONOTONIC); }
int64_t WallMillis() { return WallNanos() / 1000000LL; }
int64_t WallSeconds() { return WallNanos() / 1000000000LL; }
int64_t MonoMillis() { return MonoNanos() / 1000000LL; }
void SetClockSource(IClockSource* source) { g_source = source; }

}  // namespace ipcam
