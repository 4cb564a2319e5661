#include "platform/streaming/DepackJoined.h"

namespace transport {

void DepackJoined::ResetState() {
    active_ = false;
    cut_ = false;
    joining_.clear();
}

void DepackJoined::Finish(uint16_t sequence, bool marker) {
    std::vector<uint8_t>& out = done_[next_];
    next_ ^= 1;
    out.swap(joining_);
    joining_.clear();
    active_ = false;
    uint32_t flags = marker ? kDepackMarker : 0;
    if (packets_ > 1) flags |= kDepackFragmented;
    Emit(out.data(), out.size(), timestamp_, sequence, flags);
}

void DepackJoined::Take(const DepackPacket& pk, bool lossBefore) {
    if (lossBefore) {
        if (active_) NoteDrop(stats_.incompleteUnits, "unit cut by packet loss");
        ResetState();
        // The loss may also have taken the head of the unit this packet belongs to.
        cut_ = true;
    }
    if (cut_) {
        // Up to the next marker, everything belongs to a unit whose start or middle is missing.
        if (pk.marker) cut_ = false;
        NoteDrop(stats_.orphanFragments, "part of a unit cut by packet loss");
        return;
    }
    if (active_ && pk.timestamp != timestamp_) Finish(uint16_t(pk.sequence - 1), false);
    if (!active_) {
        active_ = true;
        timestamp_ = pk.timestamp;
        packets_ = 0;
        joining_.clear();
    }
    if (pk.size > kMaxUnitBytes - joining_.size()) {
        ResetState();
        cut_ = !pk.marker;
        NoteDrop(stats_.oversizeUnits, "unit beyond the frame cap");
        return;
    }
    joining_.insert(joining_.end(), pk.payload, pk.payload + pk.size);
    ++packets_;
    if (pk.marker) Finish(pk.sequence, true);
}

}  // namespace transport
