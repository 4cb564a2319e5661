#pragma once
#include <string>

// Readers of the script variables in a camera's HTML setup pages. text is NUL-terminated; end is
// null (search to the end of the text) or a position inside it that every match must lie before.

// The first decimal number of the statement that follows key, up to that statement's ";" (a
// declaration without a value finds nothing). A "-" right in front of the digits makes the
// number negative; digits beyond the int range saturate. Returns the position of the first digit,
// or null.
const char* FindScriptNumber(const char* text, const char* end, const char* key, int& out);

// The text between the first two double quotes after key ("" for an empty value). Returns the
// position just after the opening quote, or null (out is then empty).
const char* ExtractQuotedValue(const char* text, const char* end, const char* key, std::string& out);

class TiXmlDocument;
// The first "<select" .. "</select>" block of text parsed into the document (under the nesting
// rule of every camera page). A block that does not parse is passed over for the next one
// after it.
// Returns the position just after the block that parsed, or null.
const char* ParseSelectBlock(const char* text, TiXmlDocument& document);
