#pragma once
// RTP packets for tests and benchmarks: a fixed 12-byte header (version 2, no padding, extension
// or CSRC) around a payload.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline Bytes MakeRtp(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false, uint32_t ssrc = 0x1234,
                     uint8_t payloadType = 96) {
    Bytes p(12 + payload.size());
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
    for (int i = 0; i < 2; ++i) p[2 + i] = uint8_t(seq >> (8 - 8 * i));
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

// The same packet as the text a socket or an interleaved frame carries.
inline std::string MakeRtpText(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false,
                               uint32_t ssrc = 0x1234, uint8_t payloadType = 96) {
    const Bytes p = MakeRtp(seq, ts, payload, marker, ssrc, payloadType);
    return std::string(p.begin(), p.end());
}

}  // namespace testsupport
