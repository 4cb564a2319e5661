#pragma once
#include "platform/streaming/DepackH264.h"

namespace transport {

// RTP payload format for H.265 (RFC 7798): single NAL units, aggregation packets (AP) and
// fragmentation units (FU), with or without the decoding-order fields (DONL/DOND) that a
// "sprop-max-don-diff" above 0 announces (the order itself is not restored). PACI is refused.
class DepackH265 : public Depacketizer {
public:
    explicit DepackH265(bool donlPresent = false) : Depacketizer("H265"), donl_(donlPresent) {}

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
    void ResetState() override { fu_.Abandon(); }
    void TakeAggregate(const DepackPacket& packet);
    void TakeFragment(const DepackPacket& packet);

    DepackFragmentBuffer fu_;
    bool donl_;
};

}  // namespace transport
