#pragma once
#include "rtsp/NalBitReader.h"

// The H.264 parsers' reader; the syntax rules of the two codecs' readers are the same.
class H264BitReader : public NalBitReader {
public:
    using NalBitReader::NalBitReader;
};
