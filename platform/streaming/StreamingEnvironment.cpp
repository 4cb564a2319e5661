#include "platform/streaming/StreamingEnvironment.h"

#include <time.h>

namespace transport {
namespace {
int64_t ReadClock(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t SystemWallNanos() { return ReadClock(CLOCK_REALTIME); }
int64_t SystemMonoNanos() { return ReadClock(CLOCK_MONOTONIC); }
void NoLog(int, const char*, va_list) {}

// Constant-initialised, so that whatever sets it during static initialisation finds it ready.
struct Current {
    void (*log)(int, const char*, va_list);
    int64_t (*wallNanos)();
    int64_t (*monoNanos)();
};
Current g_current = {&NoLog, &SystemWallNanos, &SystemMonoNanos};
}  // namespace

void SetStreamingEnvironment(const StreamingEnvironment& environment) {
    g_current.log = environment.log ? environment.log : &NoLog;
    g_current.wallNanos = environment.wallNanos ? environment.wallNanos : &SystemWallNanos;
    g_current.monoNanos = environment.monoNanos ? environment.monoNanos : &SystemMonoNanos;
}

void Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_current.log(level, format, args);
    va_end(args);
}

int64_t WallNanos() { return g_current.wallNanos(); }
int64_t MonoNanos() { return g_current.monoNanos(); }

}  // namespace transport
