/*
 * Turns printf-style messages into small XML documents for the host and holds the text cleaning
 * they need. A log text is formatted, cleaned, cut to length and wrapped in an element, then goes
 * out through SendXmlDocument. That function runs the printed document through a second cleaning
 * here, because the XML writer can itself produce references that XML forbids. Both cleaning
 * passes share one UTF-8 decoder and one test of allowed characters, so they agree on what becomes
 * a question mark.
 */
#include "core/Log.h"

#include <cstdarg>
#include <cstdio>

#include <tinyxml.h>

#include "core/HostRecord.h"

namespace ipcam {
namespace {
// The characters XML 1.0 allows.
bool XmlAllowed(uint32_t cp) {
    // The gaps between the ranges leave out the surrogates U+D800 to U+DFFF, and U+FFFE and
    // U+FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Length of the well-formed UTF-8 sequence of an allowed character starting with the byte at s
// (0x80 or above); 0 when there is none.
size_t Utf8Length(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    // A stray continuation byte or a lead byte of 0xF8 and above matches no pattern and leaves len
    // at 0. The test against n keeps the loop below from reading past the end of the text.
    if (len == 0 || len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130, then 8364,
        // which is U+20AC.
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // Smallest code point for each length, so overlong forms fail: C0 80 decodes to 0, which is
    // below 0x80.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    return (cp >= kMin[len] && XmlAllowed(cp)) ? len : 0;
}
}  // namespace

std::string CutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // text[n] is the first byte to be dropped. Cutting 61 E2 82 AC to 3 bytes steps back from AC
    // over 82 to E2, and only 61 is kept.
    size_t n = max;
    // Step back over continuation bytes so a multi-byte sequence is never split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string SanitizeXmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : static_cast<char>(c);
            // TinyXML copies a text "&#x" through as a character reference of its own; keep it literal.
            if (c == '&' && i + 2 < n && s[i + 1] == '#' && s[i + 2] == 'x') {
                // The ampersand is already in out. With a capital X the writer no longer sees a
                // reference and escapes the ampersand, so "&#x41;" is shown as "&#X41;".
                out += "#X";
                i += 3;
                continue;
            }
            ++i;
            continue;
        }
        // Accept only well-formed UTF-8 of characters XML allows; anything else becomes '?'.
        const size_t len = Utf8Length(s + i, n - i);
        if (len) {
            out.append(reinterpret_cast<const char*>(s + i), len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string WellFormedXmlDocument(const std::string& printed) {
    std::string out;
    out.reserve(printed.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(printed.data());
    const size_t n = printed.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '&' && i + 2 < n && s[i + 1] == '#') {
            // The writer turns control characters into references, which XML 1.0 does not allow.
            const bool hex = s[i + 2] == 'x';
            size_t j = i + (hex ? 3 : 2);
            size_t digits = 0;
            uint32_t cp = 0;
            for (; j < n; ++j, ++digits) {
                int d;
                if (s[j] >= '0' && s[j] <= '9') d = s[j] - '0';
                else if (hex && s[j] >= 'a' && s[j] <= 'f') d = s[j] - 'a' + 10;
                else if (hex && s[j] >= 'A' && s[j] <= 'F') d = s[j] - 'A' + 10;
                else break;
                // Stops growing once above 0x10FFFF, so a long run of digits cannot wrap round to
                // an allowed value.
                cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            }
            // "&#x9;" is copied whole and "&#x1;" becomes one '?'. Without digits or the semicolon
            // it is no reference, and the ampersand is copied like any other byte.
            if (digits > 0 && j < n && s[j] == ';') {
                if (XmlAllowed(cp))
                    out.append(printed, i, j + 1 - i);
                else
                    out += '?';
                i = j + 1;
                continue;
            }
        }
        if (c < 0x80) {
            out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t len = Utf8Length(s + i, n - i);
        if (len) {
            out.append(printed, i, len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

}  // namespace ipcam

void LogMessage(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(level, format, args);
    va_end(args);
}

void LogMessageV(int level, const char* format, va_list args) {
    if (level == 0 || !format) return;
    // Checked before formatting, so a message nobody would receive costs little.
    if (!ipcam::CurrentHostCallback()) return;
    char buffer[2048];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return;
    // Cleaning comes first because CutUtf8 finds character borders only in valid UTF-8. The limit
    // counts bytes before the writer's escaping, so the printed text can be longer.
    std::string text = ipcam::CutUtf8(ipcam::SanitizeXmlText(buffer), ipcam::kLogTextMax);
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration());
    TiXmlElement* root = new TiXmlElement("log_msg");
    root->SetAttribute("level", level);
    root->LinkEndChild(new TiXmlText(text));
    // The document owns its linked children and deletes them when it goes out of scope.
    doc.LinkEndChild(root);
    SendXmlDocument(doc, ipcam::kKindLog);
}
