#include "platform/streaming/StrUtil.h"

#include <cstring>

char* strDup(const char* text) {
    if (!text) return nullptr;
    const size_t n = strlen(text);
    char* copy = new char[n + 1];
    memcpy(copy, text, n + 1);
    return copy;
}

char* strDupSize(const char* text) {
    if (!text) return nullptr;
    const size_t n = strlen(text);
    char* copy = new char[n + 1];
    copy[0] = '\0';
    return copy;
}

namespace {
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}
}  // namespace

unsigned char* base64Decode(const char* text, unsigned& resultSize) {
    return base64Decode(text, text ? static_cast<unsigned>(strlen(text)) : 0u, resultSize);
}

unsigned char* base64Decode(const char* text, unsigned length, unsigned& resultSize) {
    resultSize = 0;
    if (!text) return nullptr;
    unsigned char* out = new unsigned char[(length / 4) * 3 + 3];
    unsigned accumulator = 0;
    int bits = 0;
    unsigned n = 0;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') break;
        const int v = Base64Value(c);
        if (v < 0) break;
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>((accumulator >> bits) & 0xFF);
        }
    }
    resultSize = n;
    return out;
}

std::string base64Encode(const std::string& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t g =
            (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out += kAlphabet[(g >> 18) & 63];
        out += kAlphabet[(g >> 12) & 63];
        out += kAlphabet[(g >> 6) & 63];
        out += kAlphabet[g & 63];
    }
    const size_t rest = data.size() - i;
    if (rest) {
        uint32_t g = uint32_t(uint8_t(data[i])) << 16;
        if (rest == 2) g |= uint32_t(uint8_t(data[i + 1])) << 8;
        out += kAlphabet[(g >> 18) & 63];
        out += kAlphabet[(g >> 12) & 63];
        out += rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool leadingInt64(const char* text, int64_t& value, bool* saturated) {
    if (saturated) *saturated = false;
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (*p < '0' || *p > '9') return false;
    // Accumulated as a negative number, so that INT64_MIN fits.
    int64_t acc = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int d = *p - '0';
        if (!overflow && acc < (INT64_MIN + d) / 10) overflow = true;
        if (!overflow) acc = acc * 10 - d;
    }
    if (!overflow && !negative && acc == INT64_MIN) overflow = true;
    if (overflow) {
        value = negative ? INT64_MIN : INT64_MAX;
    } else {
        value = negative ? acc : -acc;
    }
    if (saturated) *saturated = overflow;
    return true;
}
