#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
// Log lines to the host as "log_msg" documents (kind 64).
// Levels: 0 trace (never sent), 25 progress, 50 retried failures and warnings,
// 75 errors, 100 configuration failures. Text is cut at 509 characters.
// Outside text (camera, host, library) always goes in as a "%s" argument.

void LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogMessageV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

namespace ipcam {
// Longest text a log line carries.
constexpr int kLogTextMax = 509;
// Replaces characters that XML 1.0 cannot carry (controls other than TAB, LF, CR, and
// invalid UTF-8) so that every document sent to the host stays well-formed.
std::string SanitizeXmlText(const std::string& text);
// Makes a document printed by the XML writer well-formed XML 1.0 whatever its texts held: the
// writer's references to control characters (other than TAB, LF, CR), raw control bytes and
// bytes that are not UTF-8 of allowed characters become '?'. Markup is ASCII and stays as it is.
std::string WellFormedXmlDocument(const std::string& printed);
// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t max);
}  // namespace ipcam
