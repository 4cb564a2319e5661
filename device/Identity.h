#pragma once
#include <cstddef>
#include <map>
#include <string>

// What a camera tells about itself in its getinfo answer ("KEY=VALUE" lines ended by CR LF).
struct IdentityRecord {
    std::string model;      // NAME
    std::string firmware;   // VERSION
    std::string mac;        // MAC
    int streamMode = -1;    // StreamMode
    int wideImage = 0;      // ratio other than 4_3
    int rotation = 0;       // Rotation
    std::map<int, int> streamEncodeModes;  // StreamEncode, StreamEncode_N by stream number
};

// Longest camera identity texts kept (they reach the host's documents).
constexpr size_t kMaxModelText = 64;
constexpr size_t kMaxFirmwareText = 64;
constexpr size_t kMaxMacText = 32;
// Stream encode modes kept from one answer; cameras have a handful of streams.
constexpr size_t kMaxStreamEncodeModes = 64;

// True when the text holds at least one line that begins with a key and "=": anything else (an
// HTML error page, an empty body) is no camera's identification.
bool HoldsIdentificationLines(const char* answer);

// Reads the keys MAC, VERSION, NAME, StreamMode, ratio and Rotation in this order, each up to the
// next CR LF; the first key that is missing, or has no CR LF behind it, leaves it and the later
// ones at their defaults. Then every StreamEncode occurrence (the first one of a stream wins).
// The texts are cleaned with CleanIdentityText.
void ParseIdentification(const char* answer, IdentityRecord& out);

// Control characters removed, cut to at most limit bytes without splitting a UTF-8 sequence.
std::string CleanIdentityText(const std::string& text, size_t limit);
