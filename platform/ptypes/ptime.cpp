#include "platform/ptypes/ptime.h"

#include <time.h>

namespace pt {
namespace {
constexpr int64_t kMsPerDay = 86400000LL;
// 0001-01-01 .. 9999-12-31 inclusive.
constexpr int64_t kLastDay = 3652059LL;

int64_t SystemUnixMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unixmillisclock g_clock = &SystemUnixMillis;
}  // namespace

void setclock(unixmillisclock clock) { g_clock = clock ? clock : &SystemUnixMillis; }

datetime now(bool /*utc*/) { return g_clock() + unix_epoch_datetime; }

datetime utodatetime(int64_t unixSeconds) {
    // Seconds from a camera can be anything: those no date-time holds are invalid, not an overflow.
    if (unixSeconds > (INT64_MAX - unix_epoch_datetime) / 1000 || unixSeconds < INT64_MIN / 1000)
        return invalid_datetime;
    return unixSeconds * 1000 + unix_epoch_datetime;
}

datetime encodetime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        return invalid_datetime;
    return ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
}

datetime mkdt(int days, int milliseconds) {
    if (days < 0 || days >= kLastDay || milliseconds < 0 || milliseconds >= kMsPerDay) return invalid_datetime;
    return int64_t(days) * kMsPerDay + milliseconds;
}

bool isvalid(datetime dt) { return dt >= 0 && dt < kLastDay * kMsPerDay; }
}  // namespace pt
