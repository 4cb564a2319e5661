#pragma once
#include "rtsp/NalBitReader.h"

// The H.265 parsers' reader; the syntax rules of the two codecs' readers are the same.
class H265BitReader : public NalBitReader {
public:
    using NalBitReader::NalBitReader;
};
