/*
 * Turns text into numbers and bytes into base64 and back, without throwing on malformed input. The
 * Try functions wrap the C library's parsers and report failure, while SaturatingStoll parses by
 * hand so that overflow can clamp instead of fail. ReadInt chooses between these two manners by
 * policy. The base64 string functions size a buffer and hand the work to the buffer functions.
 */
#include "core/Convert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
// Shared by all Try functions. errno is cleared first because the C parsers set it on a range
// error but never reset it. Text after the number is accepted, so "12abc" gives 12, and value is
// written only once both checks have passed.
template <typename T, typename F>
bool TryConvert(T& value, const char* text, F convert) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    T v = convert(text, &end);
    if (end == text) return false;
    if (errno == ERANGE) return false;
    value = v;
    return true;
}
}  // namespace

bool TryStoll(int64_t& value, const char* text) {
    return TryConvert<int64_t>(value, text, [](const char* s, char** e) { return static_cast<int64_t>(strtoll(s, e, 10)); });
}
bool TryStoll(int64_t& value, const std::string& text) { return TryStoll(value, text.c_str()); }
bool TryStoull(uint64_t& value, const char* text) {
    return TryConvert<uint64_t>(value, text, [](const char* s, char** e) { return static_cast<uint64_t>(strtoull(s, e, 10)); });
}
bool TryStoull(uint64_t& value, const std::string& text) { return TryStoull(value, text.c_str()); }
bool TryStod(double& value, const char* text) {
    return TryConvert<double>(value, text, [](const char* s, char** e) { return strtod(s, e); });
}
bool TryStod(double& value, const std::string& text) { return TryStod(value, text.c_str()); }
bool TryStof(float& value, const char* text) {
    return TryConvert<float>(value, text, [](const char* s, char** e) { return strtof(s, e); });
}
bool TryStof(float& value, const std::string& text) { return TryStof(value, text.c_str()); }

int64_t SaturatingStoll(const char* text, int64_t def, int64_t lo, int64_t hi) {
    if (!text) return ClampInt64(def, lo, hi);
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    // Takes one sign at most: "--5" stops at the second minus and yields def.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (*p < '0' || *p > '9') return ClampInt64(def, lo, hi);
    // Accumulate as a negative number so INT64_MIN fits; saturate on overflow.
    int64_t acc = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        if (!overflow) {
            // Asks whether acc * 10 - d would fall below INT64_MIN, without computing it. With acc
            // = -922337203685477580 a next digit 8 still fits and gives exactly INT64_MIN, while 9
            // overflows.
            if (acc < (INT64_MIN + d) / 10) overflow = true;
            else acc = acc * 10 - d;
        }
    }
    int64_t v;
    // 9223372036854775808 without a minus also ends as INT64_MIN, which cannot be negated, so it
    // becomes INT64_MAX.
    if (overflow) v = negative ? INT64_MIN : INT64_MAX;
    else if (negative) v = acc;
    else v = (acc == INT64_MIN) ? INT64_MAX : -acc;
    return ClampInt64(v, lo, hi);
}

int LeadingInt(const char* text) { return static_cast<int>(SaturatingStoll(text, 0, INT_MIN, INT_MAX)); }

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool ReadInt(const char* text, IntPolicy policy, int& value) {
    if (!text) return false;
    // SaturatingStoll returns its default for text without a number, which would look like a real
    // 0. The digit is therefore checked here first.
    if (policy == IntPolicy::kLeadingSaturated) {
        const char* p = text;
        while (IsBlank(*p)) ++p;
        if (*p == '+' || *p == '-') ++p;
        if (*p < '0' || *p > '9') return false;
        value = static_cast<int>(SaturatingStoll(text, 0, INT_MIN, INT_MAX));
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // strtoll works in a wider type, so the int range needs its own test: "2147483648" is refused.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    // "12 \r\n" passes, "12 3" does not.
    if (policy == IntPolicy::kWhole) {
        while (IsBlank(*end)) ++end;
        if (*end != '\0') return false;
    }
    value = static_cast<int>(v);
    return true;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its six-bit value. 255 marks what is outside the alphabet, including '=',
// which the decoder tests for before it looks here.
struct DecodeTable {
    unsigned char v[256];
    DecodeTable() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
// Filled during static initialization, so static constructors in other source files cannot rely on
// it.
const DecodeTable kDecode;
}  // namespace

size_t Base64EncodeBuffer(const unsigned char* data, size_t length, char* out, size_t capacity) {
    // Rounds up to whole groups: 4 bytes need 8 characters. No terminator is counted or written.
    size_t need = ((length + 2) / 3) * 4;
    if (!out) return need;
    if (capacity < need) return 0;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes become four six-bit values: "Man" is 0x4D616E, which splits into 19, 22, 5,
        // 46 and gives "TWFu".
        uint32_t g = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[o++] = kAlphabet[(g >> 18) & 63];
        out[o++] = kAlphabet[(g >> 12) & 63];
        out[o++] = kAlphabet[(g >> 6) & 63];
        out[o++] = kAlphabet[g & 63];
    }
    size_t rest = length - i;
    // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    if (rest) {
        uint32_t g = uint32_t(data[i]) << 16;
        if (rest == 2) g |= uint32_t(data[i + 1]) << 8;
        out[o++] = kAlphabet[(g >> 18) & 63];
        out[o++] = kAlphabet[(g >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}

size_t Base64DecodeBuffer(const char* text, size_t length, unsigned char* out, size_t capacity) {
    // An upper bound taken from the text length; padding and skipped characters make the real
    // result shorter.
    size_t need = (length / 4 + (length % 4 ? 1 : 0)) * 3;
    if (!out) return need;
    if (capacity < need) return 0;
    size_t o = 0;
    uint32_t group = 0;
    int count = 0;
    int pads = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t v;
        if (c == '=') {
            v = 0;
            ++pads;
        } else if (kDecode.v[c] != 255) {
            v = kDecode.v[c];
            // A letter after '=' resets the count, so only padding at the end of a group shortens
            // it.
            pads = 0;
        } else {
            // Anything else, such as a line break, is skipped without taking a place in the group.
            continue;
        }
        group = (group << 6) | v;
        if (++count == 4) {
            unsigned char b[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                  static_cast<unsigned char>(group)};
            int n = 3;
            if (pads == 1) n = 2;
            else if (pads == 2) n = 1;
            for (int k = 0; k < n; ++k) out[o++] = b[k];
            // Padding ends the data, and whatever follows it is ignored.
            if (pads > 0) return o;
            group = 0;
            count = 0;
        }
    }
    return o;
}

std::string Base64Encode(const unsigned char* data, size_t length) {
    std::string s(Base64EncodeBuffer(data, length, nullptr, 0), '\0');
    if (!s.empty()) Base64EncodeBuffer(data, length, &s[0], s.size());
    return s;
}
std::string Base64Encode(const std::string& data) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
std::string Base64Decode(const char* text, size_t length) {
    std::string s(length, '\0');
    if (length == 0) return s;
    size_t n = Base64DecodeBuffer(text, length, reinterpret_cast<unsigned char*>(&s[0]), s.size());
    s.resize(n);
    return s;
}
std::string Base64Decode(const std::string& text) { return Base64Decode(text.data(), text.size()); }
