#pragma once
#include <cstddef>
#include <string>

// Small text helpers shared by every layer. Case and blanks are ASCII only: camera answers, host
// attributes and RTSP words are ASCII, and the host process's locale must not change how they read.

// The blanks of camera and host text lines.
constexpr char kBlankChars[] = " \t\r\n";
// Everything the C locale counts as white space (what a stream extraction skips).
constexpr char kSpaceChars[] = " \t\n\v\f\r";

// text without the leading and trailing characters of blanks.
std::string Trim(const std::string& text, const char* blanks = kBlankChars);
// A-Z turned into a-z; every other byte as it is.
std::string LowerAscii(std::string text);
// Equal lengths, and every pair of bytes equal as they are or after A-Z to a-z.
bool EqualsNoCase(const char* a, size_t lengthA, const char* b, size_t lengthB);
bool EqualsNoCase(const std::string& a, const char* b);
// The first run of non-space characters (kSpaceChars), as a stream extraction of a word reads it;
// empty when there is none.
std::string FirstWord(const std::string& text);
