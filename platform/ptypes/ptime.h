#pragma once
#include <cstdint>

// Date-time: signed milliseconds since 0001-01-01 00:00:00; the Unix epoch is 62135596800000.
namespace pt {
typedef int64_t datetime;
constexpr datetime invalid_datetime = -1;
constexpr datetime unix_epoch_datetime = 62135596800000LL;

datetime now(bool utc = true);
datetime utodatetime(int64_t unixSeconds);
datetime encodetime(int hour, int minute, int second, int millisecond = 0);
datetime mkdt(int days, int milliseconds);  // days since 0001-01-01 plus the time of day
bool isvalid(datetime dt);

// The clock now() reads, in milliseconds since 1970-01-01 UTC; null restores the system clock.
// Set it before the date-time functions are used: it is read without a lock.
typedef int64_t (*unixmillisclock)();
void setclock(unixmillisclock clock);
}  // namespace pt
