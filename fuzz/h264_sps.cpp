// Sequence parameter sets and byte-stream access units from a hostile camera.
#include <cstddef>
#include <cstdint>

#include "rtsp/H264BitReader.h"
#include "rtsp/H264SpsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t n = static_cast<uint32_t>(size);
    H264SpsParser parser;
    H264BitReader reader(data, n);
    parser.ParseSps(reader);
    int32_t w = parser.GetWidth(), h = parser.GetHeight();
    if (w < 0 || w > H264SpsParser::kMaxDimension || h < 0 || h > H264SpsParser::kMaxDimension) __builtin_trap();
    if (parser.FrameRate() < 1 || parser.FrameRate() > H264SpsParser::kMaxFrameRate) __builtin_trap();

    uint32_t sliceType = 0;
    parser.ScanAccessUnit(data, n, sliceType);
    if (sliceType > 4) __builtin_trap();

    uint32_t remaining = n;
    const uint8_t* unit = H264SpsParser::FindNalUnit(data, remaining);
    while (unit) {
        if (unit < data || unit + remaining != data + size) __builtin_trap();
        unit = H264SpsParser::FindNalUnit(unit, remaining);
    }

    H264BitReader bits(data, n);
    for (size_t i = 0; i < 64 && i < size; ++i) {
        switch (data[i] & 3) {
            case 0: bits.ReadUe(); break;
            case 1: bits.ReadSe(); break;
            case 2: bits.ReadBits(data[i] >> 2); break;
            default: bits.ReadBit(); break;
        }
    }
    return 0;
}
