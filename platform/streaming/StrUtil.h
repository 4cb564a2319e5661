#pragma once
// Small text helpers of the streaming layer. Every buffer returned is released with delete[].
#include <cstdint>
#include <string>

// A copy of text in a new[] buffer; null for null.
char* strDup(const char* text);
// A new[] buffer of the same size as text (for sscanf-style splitting); null for null.
char* strDupSize(const char* text);

// Decodes base64 (standard or URL-safe alphabet; blanks and line breaks skipped; "=" fill
// optional). Decoding stops at the first other character. The result is a new[] buffer (never
// null for a non-null input, possibly of size 0) and its size.
unsigned char* base64Decode(const char* text, unsigned& resultSize);
unsigned char* base64Decode(const char* text, unsigned length, unsigned& resultSize);

// Standard base64 with "=" fill (a Basic authorization).
std::string base64Encode(const std::string& data);

// The leading decimal integer of text (after blanks and an optional sign), saturated at the int64
// range; false (value untouched) when no digit follows. saturated, when given, tells whether the
// digits did not fit.
bool leadingInt64(const char* text, int64_t& value, bool* saturated = nullptr);
