#pragma once
// What the streaming layer needs of the process it runs in: where its log lines go and its wall
// and monotonic clocks. One per process, set by the code that drives the layer before it makes its
// first medium; until then lines go nowhere and the clocks are the system's.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace transport {

struct StreamingEnvironment {
    // One log line as a printf format and its arguments. Levels: 0 trace, 25 progress,
    // 50 warnings and dropped input, 75 errors.
    void (*log)(int level, const char* format, va_list args) = nullptr;
    int64_t (*wallNanos)() = nullptr;  // since 1970-01-01 UTC
    int64_t (*monoNanos)() = nullptr;  // monotonic, arbitrary origin
};

// Replaces the environment; a null member falls back to the default (no log, the system clock).
// Set it before the layer runs: it is read without a lock.
void SetStreamingEnvironment(const StreamingEnvironment& environment);

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int64_t WallNanos();
int64_t MonoNanos();

// The longest line the log takes; longer text output is cut into pieces of this size.
constexpr size_t kLogLineMax = 509;

}  // namespace transport
