// Fuzzes the readers of script variables in a camera's setup pages: the first bytes name the key
// and where the search must stop; every match lies inside the text and before that end, and a
// value never holds more than the text had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/ScriptScrape.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // [key length][cut][key][page]; the cut moves the end to that share of the page (255: none).
    const size_t keyLength = data[0] % 24;
    const uint8_t cut = data[1];
    if (size < 2 + keyLength) return 0;
    const std::string key(reinterpret_cast<const char*>(data) + 2, keyLength);
    const std::string page(reinterpret_cast<const char*>(data) + 2 + keyLength, size - 2 - keyLength);
    const char* text = page.c_str();
    const size_t length = std::strlen(text);  // the readers see the text up to its first NUL
    const char* end = cut == 255 ? nullptr : text + length * cut / 255;
    const char* limit = end ? end : text + length;

    int number = 12345;
    const char* digit = FindScriptNumber(text, end, key.c_str(), number);
    if (digit) {
        Check(digit >= text && digit < limit);
        Check(*digit >= '0' && *digit <= '9');
    } else {
        Check(number == 12345);
    }
    std::string value = "untouched";
    const char* quoted = ExtractQuotedValue(text, end, key.c_str(), value);
    if (quoted) {
        Check(quoted > text && quoted <= limit && quoted[-1] == '"');
        Check(value.size() <= length && value.find('"') == std::string::npos);
    } else {
        Check(value.empty());
    }
    return 0;
}
