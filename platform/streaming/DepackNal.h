#pragma once
#include "platform/streaming/Depacketizer.h"

namespace transport {

// Joins a fragmented NAL unit.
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

// What the H.264 and H.265 payload formats have in common: aggregation packets, taken only when
// every size in them fits, and fragment sequences, joined up to the frame cap and dropped when
// their start, their end or a packet in between is missing. The codec classes read their own
// headers and pass the layout on.
class NalDepacketizer : public Depacketizer {
protected:
    using Depacketizer::Depacketizer;

    // How an aggregation packet is laid out after its own header: each unit behind a 16-bit
    // size, and optionally a decoding-order field before the size (of the first unit, of the
    // others).
    struct AggregateLayout {
        size_t header = 1;
        size_t firstOrderBytes = 0;
        size_t laterOrderBytes = 0;
        size_t minUnit = 1;  // a smaller size is damage
    };

    // Called for every packet before it is taken: an open fragment sequence ends here when
    // packets were lost or when this packet is not one of its fragments.
    void EndOpenFragment(bool lossBefore, bool fragment);
    void TakeAggregate(const DepackPacket& packet, const AggregateLayout& layout);
    // One fragment with the NAL header it rebuilt; its payload starts at payloadOffset.
    void TakeFragment(const DepackPacket& packet, const uint8_t* nalHeader, size_t headerSize, bool start, bool end,
                      size_t payloadOffset);
    // A packet too short for the headers it needs: the open sequence, if any, cannot go on.
    void DropBroken(const char* what);

    void ResetState() override { fu_.Abandon(); }

private:
    void AbandonOpen(const char* why);

    DepackFragmentBuffer fu_;
};

}  // namespace transport
