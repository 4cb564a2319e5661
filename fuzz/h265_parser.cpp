// H.265 parameter sets and slice headers from a hostile camera, through one parser as a stream
// would bring them. Input: units as a 16-bit big-endian length followed by the unit; each is
// read by its own NAL unit type.
#include <cstddef>
#include <cstdint>

#include "rtsp/H265Parser.h"

namespace {

void CheckInvariants(const H265Parser& parser) {
    if (parser.GetWidth() > H265Parser::kMaxPictureSide || parser.GetHeight() > H265Parser::kMaxPictureSide)
        __builtin_trap();
    if ((parser.GetWidth() == 0) != (parser.ActiveSpsId() < 0)) __builtin_trap();
    const uint32_t rate = parser.FrameRate();
    if (rate < H265Parser::kMinFrameRate || rate > H265Parser::kMaxFrameRate) __builtin_trap();
    if (parser.HasSps(H265Parser::kMaxSpsId + 1) || parser.HasPps(H265Parser::kMaxPpsId + 1)) __builtin_trap();
    if (parser.ActiveSpsId() >= 0) {
        const H265SpsRecord& s = parser.Sps(uint32_t(parser.ActiveSpsId()));
        if (s.st_ref_pic_set.size() != s.num_short_term_ref_pic_sets) __builtin_trap();
        for (const H265ShortTermRefPicSet& set : s.st_ref_pic_set)
            if (set.NumDeltaPocs() > H265Parser::kMaxDeltaPocs) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    H265Parser parser;
    H265SliceHeader header;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (length > size - pos) length = size - pos;
        const uint8_t* unit = data + pos;
        const uint32_t n = static_cast<uint32_t>(length);
        pos += length;
        if (n < 2) continue;
        const uint32_t type = (unit[0] >> 1) & 0x3F;
        int32_t id = -2;
        if (type == 32) id = parser.ParseVps(unit, n);
        else if (type == 33) id = parser.ParseSps(unit, n);
        else if (type == 34) id = parser.ParsePps(unit, n);
        else if (parser.ParseSliceHeader(unit + 2, n - 2, type, header) && header.slice_type > 2) __builtin_trap();
        if (type == 33 && id >= 0 && !parser.HasSps(uint32_t(id))) __builtin_trap();
        CheckInvariants(parser);
    }
    return 0;
}
