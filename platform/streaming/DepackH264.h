#pragma once
#include "platform/streaming/Depacketizer.h"

namespace transport {

// Joins a fragmented NAL unit; shared by the H.264 and H.265 depacketisers.
class DepackFragmentBuffer {
public:
    bool Active() const { return active_; }
    // Starts a unit with its reconstructed NAL header.
    void Start(const uint8_t* header, size_t headerSize, uint32_t timestamp);
    // False when the unit would exceed the cap (the unit is then abandoned).
    bool Append(const uint8_t* data, size_t size);
    void Abandon() { active_ = false; bytes_.clear(); }
    uint32_t Timestamp() const { return timestamp_; }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    // Hands the finished unit out; the storage stays until the next Start.
    void Finish() { active_ = false; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t timestamp_ = 0;
    bool active_ = false;
};

// RTP payload format for H.264 (RFC 6184), single-NAL and non-interleaved modes: single NAL units,
// STAP-A (and STAP-B, decoding order ignored) and FU-A. MTAP and FU-B (interleaved mode) are refused.
class DepackH264 : public Depacketizer {
public:
    DepackH264() : Depacketizer("H264") {}

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
    void ResetState() override { fu_.Abandon(); }
    void TakeAggregate(const DepackPacket& packet, size_t skip, bool lossBefore);
    void TakeFragment(const DepackPacket& packet, bool lossBefore);

    DepackFragmentBuffer fu_;
};

}  // namespace transport
