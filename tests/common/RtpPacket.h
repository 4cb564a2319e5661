#pragma once
// RTP packets for tests and benchmarks: a fixed 12-byte header (version 2, no padding, extension
// or CSRC) around a payload.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline Bytes MakeRtp(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false, uint32_t ssrc = 0x1234,
                     uint8_t payloadType = 96) {
    Bytes p = {0x80,
               uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F)),
               uint8_t(seq >> 8),
               uint8_t(seq),
               uint8_t(ts >> 24),
               uint8_t(ts >> 16),
               uint8_t(ts >> 8),
               uint8_t(ts),
               uint8_t(ssrc >> 24),
               uint8_t(ssrc >> 16),
               uint8_t(ssrc >> 8),
               uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The same packet as the text a socket or an interleaved frame carries.
inline std::string MakeRtpText(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false,
                               uint32_t ssrc = 0x1234, uint8_t payloadType = 96) {
    const Bytes p = MakeRtp(seq, ts, payload, marker, ssrc, payloadType);
    return std::string(p.begin(), p.end());
}

}  // namespace testsupport
