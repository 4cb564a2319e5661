#include "device/ScriptScrape.h"

#include <climits>
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "core/XmlStorage.h"

namespace {

// The first occurrence of key at or after from that starts before end (end null: anywhere).
const char* FindBefore(const char* from, const char* end, const char* key) {
    const char* p = std::strstr(from, key);
    if (!p || (end && p >= end)) return nullptr;
    return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* FindScriptNumber(const char* text, const char* end, const char* key, int& out) {
    if (!text || !key || !*key) return nullptr;
    const char* p = FindBefore(text, end, key);
    if (!p) return nullptr;
    const char* value = p + std::strlen(key);
    // The statement ends at its own ";": a declaration without a value must not borrow the number
    // of the next statement.
    const char* stop = std::strchr(value, ';');
    if (!stop || (end && stop >= end)) return nullptr;
    const char* digit = value;
    while (digit < stop && !IsDigit(*digit)) ++digit;
    if (digit == stop) return nullptr;
    const bool negative = digit > value && digit[-1] == '-';
    long long number = 0;
    for (const char* q = digit; q < stop && IsDigit(*q); ++q) {
        number = number * 10 + (*q - '0');
        if (number > static_cast<long long>(INT_MAX) + 1) number = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) number = -number;
    if (number > INT_MAX) number = INT_MAX;
    out = static_cast<int>(number);
    return digit;
}

const char* ExtractQuotedValue(const char* text, const char* end, const char* key, std::string& out) {
    out.clear();
    if (!text || !key || !*key) return nullptr;
    const char* p = FindBefore(text, end, key);
    if (!p) return nullptr;
    const char* open = std::strchr(p + std::strlen(key), '"');
    if (!open) return nullptr;
    const char* close = std::strchr(open + 1, '"');
    if (!close) return nullptr;
    if (end && (open + 1 >= end || close >= end)) return nullptr;
    out.assign(open + 1, close);
    return open + 1;
}

const char* ParseSelectBlock(const char* text, TiXmlDocument& document) {
    static const char kOpen[] = "<select";
    static const char kClose[] = "</select>";
    // A block that does not parse is skipped whole, so that every byte is looked at once.
    for (const char* p = text ? std::strstr(text, kOpen) : nullptr; p;) {
        const char* q = std::strstr(p + 1, kClose);
        if (!q) return nullptr;
        const char* after = q + sizeof kClose - 1;
        document.Clear();
        if (ParseXmlText(document, std::string(p, after))) return after;
        p = std::strstr(after, kOpen);
    }
    return nullptr;
}
