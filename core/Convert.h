#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Never-throwing text-to-number conversions: false (and the output untouched) when no digit was
// converted or the value does not fit.
bool TryStoll(int64_t& value, const std::string& text);
bool TryStoll(int64_t& value, const char* text);
bool TryStoull(uint64_t& value, const std::string& text);
bool TryStoull(uint64_t& value, const char* text);
bool TryStod(double& value, const std::string& text);
bool TryStod(double& value, const char* text);
bool TryStof(float& value, const std::string& text);
bool TryStof(float& value, const char* text);

// Saturating reads for camera and host numbers: the leading decimal integer (after blanks and an
// optional sign), clamped to [lo, hi]; def when there is no number. Overflow saturates.
int64_t SaturatingStoll(const char* text, int64_t def, int64_t lo, int64_t hi);
inline int64_t SaturatingStoll(const std::string& text, int64_t def, int64_t lo, int64_t hi) {
    return SaturatingStoll(text.c_str(), def, lo, hi);
}
// The leading decimal digits of a camera value as an int (0 when there are none), saturated to int.
int LeadingInt(const char* text);
inline int LeadingInt(const std::string& text) { return LeadingInt(text.c_str()); }

// How ReadInt takes a decimal integer (after the blanks and the optional sign that strtoll skips).
enum class IntPolicy {
    // Host attributes: the whole text is the number, blanks (" \t\r\n") after it allowed;
    // refused when it does not fit int.
    kWhole,
    // The leading number, whatever follows it; refused when it does not fit int (as a stream
    // extraction of an int reads it).
    kLeading,
    // The leading number after blanks (" \t\r\n") and a sign, clamped to int when it does not
    // fit.
    kLeadingSaturated,
};
// false (value untouched) for a null text or one without the number the policy asks for.
bool ReadInt(const char* text, IntPolicy policy, int& value);
inline bool ReadInt(const std::string& text, IntPolicy policy, int& value) { return ReadInt(text.c_str(), policy, value); }

// Clamp that tolerates hi < lo (returns lo).
inline int64_t ClampInt64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? (hi < lo ? lo : hi) : v); }

// RFC 4648 base64 (standard alphabet, '=' padding, no line breaks).
size_t Base64EncodeBuffer(const unsigned char* data, size_t length, char* out, size_t capacity);
size_t Base64DecodeBuffer(const char* text, size_t length, unsigned char* out, size_t capacity);
std::string Base64Encode(const unsigned char* data, size_t length);
std::string Base64Encode(const std::string& data);
std::string Base64Decode(const char* text, size_t length);
std::string Base64Decode(const std::string& text);
