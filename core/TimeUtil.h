#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// Seconds since 1970 UTC of a camera's calendar time; -1 when a field is out of range
// (years outside 1970..9999 included).
int64_t MakeUtcTime(int year, int month, int day, int hour, int minute, int second);
int64_t MakeUtcTime(const struct tm& time);

struct Timestamp {
    int64_t seconds = 0;
    int32_t milliseconds = 0;
    Timestamp() = default;
    Timestamp(int64_t s, int32_t ms) : seconds(s), milliseconds(ms) {}
    static Timestamp FromNanoseconds(const int64_t& nanoseconds);
};

// Compact ISO 8601 UTC text ("20231231T235959Z") of a time in nanoseconds since 1970;
// empty when the time cannot be broken down.
std::string FormatIsoTime(const int64_t& nanoseconds);

// Nanoseconds since 1970 UTC of an ISO 8601 date and time: the basic form (20231231T235959Z)
// or the extended one (2023-12-31T23:59:59Z), with optional fractional seconds and "Z" or an
// offset (+01, +0100, +01:00 in the extended form). Throws std::invalid_argument
// ("timestamp not ISO 8601 format") for a null or any other text.
int64_t ParseIso8601OrThrow(const char* text);
