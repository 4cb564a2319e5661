#include "platform/streaming/SpropParameterSets.h"

#include <cstring>

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Cameras leave the padding out or put blanks in; anything else that is not base64 refuses the piece.
bool DecodePiece(const char* s, size_t n, std::vector<unsigned char>& out) {
    out.clear();
    out.reserve(n * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    bool padding = false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || padding) return false;
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return !out.empty();
}

}  // namespace

std::vector<std::vector<unsigned char>> parseSPropParameterSets(const char* text, size_t length) {
    std::vector<std::vector<unsigned char>> units;
    if (!text) return units;
    size_t pos = 0;
    while (pos <= length) {
        const void* comma = std::memchr(text + pos, ',', length - pos);
        size_t end = comma ? size_t(static_cast<const char*>(comma) - text) : length;
        std::vector<unsigned char> unit;
        if (DecodePiece(text + pos, end - pos, unit)) units.push_back(std::move(unit));
        pos = end + 1;
    }
    return units;
}

std::vector<std::vector<unsigned char>> parseSPropParameterSets(const char* text) {
    return parseSPropParameterSets(text, text ? std::strlen(text) : 0);
}
