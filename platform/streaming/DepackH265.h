#pragma once
#include "platform/streaming/DepackNal.h"

namespace transport {

// RTP payload format for H.265 (RFC 7798): single NAL units, aggregation packets (AP) and
// fragmentation units (FU), with or without the decoding-order fields (DONL/DOND) that a
// "sprop-max-don-diff" above 0 announces (the order itself is not restored). PACI is refused.
class DepackH265 : public NalDepacketizer {
public:
    explicit DepackH265(bool donlPresent = false) : NalDepacketizer("H265"), donl_(donlPresent) {}

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;

    bool donl_;
};

}  // namespace transport
