#include "module/Log.h"

#include <cstdarg>
#include <cstdio>

#include <tinyxml.h>

#include "module/HostRecord.h"

namespace ipcam {

std::string CutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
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
                out += "#X";
                i += 3;
                continue;
            }
            ++i;
            continue;
        }
        // Accept only well-formed UTF-8 of characters XML allows; anything else becomes '?'.
        size_t len = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok) {
            static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
                ok = false;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(s + i), len);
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
    if (level == 0 || !format) return;
    if (!ipcam::CurrentHostCallback()) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    std::string text = ipcam::CutUtf8(ipcam::SanitizeXmlText(buffer), ipcam::kLogTextMax);
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration());
    TiXmlElement* root = new TiXmlElement("log_msg");
    root->SetAttribute("level", level);
    root->LinkEndChild(new TiXmlText(text));
    doc.LinkEndChild(root);
    SendXmlDocument(doc, ipcam::kKindLog);
}
