/*
 * Trims, folds and compares text and picks out its first word. The functions keep no state and
 * work on byte positions, and both case functions share one ASCII folding helper.
 */
#include "core/Text.h"

#include <cstring>

namespace {
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Trim(const std::string& text, const char* blanks) {
    const std::string::size_type begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    // Cannot be npos, since a non-blank was found above. For "  ab " begin is 2 and end is 3,
    // giving two characters.
    const std::string::size_type end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerChar(c);
    return text;
}

bool EqualsNoCase(const char* a, size_t lengthA, const char* b, size_t lengthB) {
    if (lengthA != lengthB) return false;
    // Null pointers are accepted only when both lengths are zero.
    if (lengthA && (!a || !b)) return false;
    for (size_t i = 0; i < lengthA; ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    return b && EqualsNoCase(a.data(), a.size(), b, std::strlen(b));
}

std::string FirstWord(const std::string& text) {
    const std::string::size_type begin = text.find_first_not_of(kSpaceChars);
    if (begin == std::string::npos) return std::string();
    const std::string::size_type end = text.find_first_of(kSpaceChars, begin);
    // A word that runs to the end of the text has no blank after it, so npos takes the rest.
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
