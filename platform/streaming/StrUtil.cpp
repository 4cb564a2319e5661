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
