#pragma once
#include "platform/streaming/DepackNal.h"

namespace transport {

// RTP payload format for H.264 (RFC 6184), single-NAL and non-interleaved modes: single NAL units,
// STAP-A (and STAP-B, decoding order ignored) and FU-A. MTAP and FU-B (interleaved mode) are refused.
class DepackH264 : public NalDepacketizer {
public:
    DepackH264() : NalDepacketizer("H264") {}

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
};

}  // namespace transport
