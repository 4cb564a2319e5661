/*
 * Converts between calendar fields, ISO 8601 text and counts since 1970, all in UTC and without
 * the process's time zone. Parsing reads the text left to right, hands the fields to the calendar
 * conversion for range checks, then applies the offset and fraction. The numeric conversion
 * signals failure with -1, formatting with an empty string, and parsing with an exception.
 */
#include "core/TimeUtil.h"

#include <stdexcept>

namespace {
const int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                               {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// Century years are leap only when divisible by 400: 2000 is, 2100 is not.
bool IsLeap(int64_t y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }
}  // namespace

int64_t MakeUtcTime(const struct tm& t) {
    if (t.tm_year < 0) return -1;
    int64_t year = int64_t(t.tm_year) + 1900;
    // Years before the epoch would count no whole years; beyond 9999 nothing is meaningful.
    if (year < 1970 || year > 9999) return -1;
    // The month must be checked before it indexes the table of month lengths.
    if (t.tm_mon < 0 || t.tm_mon > 11) return -1;
    int leap = IsLeap(year) ? 1 : 0;
    if (t.tm_mday < 1 || t.tm_mday > kMonthDays[leap][t.tm_mon]) return -1;
    if (t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59) return -1;
    int64_t days = 0;
    // For 2000-03-01 the years give 10957 days, January and February add 31 + 29, and the day adds
    // 0. That is 11017 days, or 951868800 seconds.
    for (int64_t y = 1970; y < year; ++y) days += IsLeap(y) ? 366 : 365;
    for (int m = 0; m < t.tm_mon; ++m) days += kMonthDays[leap][m];
    days += t.tm_mday - 1;
    return ((days * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
}

int64_t MakeUtcTime(int year, int month, int day, int hour, int minute, int second) {
    // Checked before the subtractions below, which the most negative values would overflow.
    if (year < 1900 || month < 1 || month > 12) return -1;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return MakeUtcTime(t);
}

Timestamp Timestamp::FromNanoseconds(const int64_t& ns) {
    // Division truncates, so 1999999999 ns becomes 1 s and 999 ms. Negative times give parts that
    // are both zero or negative.
    return Timestamp(ns / 1000000000LL, static_cast<int32_t>((ns % 1000000000LL) / 1000000LL));
}

std::string FormatIsoTime(const int64_t& nanoseconds) {
    time_t seconds = static_cast<time_t>(nanoseconds / 1000000000LL);
    // Catches a time_t too narrow for the value, which would otherwise format a wrong date.
    if (static_cast<int64_t>(seconds) != nanoseconds / 1000000000LL) return std::string();
    struct tm t;
    if (!gmtime_r(&seconds, &t)) return std::string();
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &t);
    if (n == 0) return std::string();
    return std::string(buf, n) + "Z";
}

namespace {
// Exactly n digits at p; advances p.
bool Digits(const char*& p, int n, int& out) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        // The terminating NUL is no digit, so a short text stops here before anything past its end
        // is read. On failure p and out keep their values.
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    out = v;
    p += n;
    return true;
}

[[noreturn]] void NotIso() { throw std::invalid_argument("timestamp not ISO 8601 format"); }
}  // namespace

int64_t ParseIso8601OrThrow(const char* text) {
    if (!text) NotIso();
    const char* p = text;
    int year, month, day, hour, minute, second;
    if (!Digits(p, 4, year)) NotIso();
    // The extended form separates the date with '-' and the time with ':'; the basic form has
    // no separators. One text uses one form throughout.
    const bool extended = *p == '-';
    if (extended) ++p;
    if (!Digits(p, 2, month)) NotIso();
    if (extended && *p++ != '-') NotIso();
    if (!Digits(p, 2, day)) NotIso();
    if (*p != 'T' && *p != 't') NotIso();
    ++p;
    if (!Digits(p, 2, hour)) NotIso();
    if (extended && *p++ != ':') NotIso();
    if (!Digits(p, 2, minute)) NotIso();
    if (extended && *p++ != ':') NotIso();
    if (!Digits(p, 2, second)) NotIso();
    int64_t nanos = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (*p < '0' || *p > '9') NotIso();
        // The first fractional digit is worth 100000000 ns, so ".25" adds 200000000 + 50000000.
        // After nine digits scale is 0, and further digits are accepted but add nothing.
        int64_t scale = 100000000;
        for (; *p >= '0' && *p <= '9'; ++p) {
            nanos += (*p - '0') * scale;
            scale /= 10;
        }
    }
    int64_t offsetSeconds = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        ++p;
        int oh = 0, om = 0;
        if (!Digits(p, 2, oh)) NotIso();
        // With neither a colon nor a digit next, the offset is whole hours and om stays 0.
        if (*p == ':') {
            if (!extended) NotIso();
            ++p;
            if (!Digits(p, 2, om)) NotIso();
        } else if (*p >= '0' && *p <= '9') {
            if (!Digits(p, 2, om)) NotIso();
        }
        if (oh > 23 || om > 59) NotIso();
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        NotIso();
    }
    if (*p != '\0') NotIso();
    const int64_t seconds = MakeUtcTime(year, month, day, hour, minute, second);
    // Only the conversion's -1 is caught here. The offset is applied later, so
    // 1970-01-01T00:00:00+01:00 is accepted and gives a negative result.
    if (seconds < 0) NotIso();
    // A positive offset means local time is ahead of UTC, so it is subtracted: 01:00:00+01:00 is
    // 00:00:00 UTC.
    return (seconds - offsetSeconds) * 1000000000LL + nanos;
}
