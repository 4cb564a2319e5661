#pragma once
#include <cstddef>
#include <vector>

// Parameter sets carried in SDP fmtp attributes ("sprop-parameter-sets", "sprop-vps", ...):
// comma-separated base64 texts, each one NAL unit without start code. Pieces that are empty or
// not base64 are left out; the units come back in attribute order.
std::vector<std::vector<unsigned char>> parseSPropParameterSets(const char* text);
std::vector<std::vector<unsigned char>> parseSPropParameterSets(const char* text, size_t length);
