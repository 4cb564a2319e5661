#pragma once
#include <vector>

#include "platform/streaming/Depacketizer.h"

namespace transport {

// Payloads joined up to the packet with the marker bit: one MPEG-4 Visual VOP with the headers
// sent before it (MP4V-ES, RFC 6416), or one metadata document. A unit cut by loss is dropped.
// Tolerated: a sender that leaves the marker off; the unit then ends where the next timestamp
// begins.
class DepackJoined : public Depacketizer {
public:
    explicit DepackJoined(const std::string& codec) : Depacketizer(codec) {}

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
    void ResetState() override;
    void Finish(uint16_t sequence, bool marker);

    bool active_ = false;
    bool cut_ = false;  // the unit lost packets: the rest up to its end is thrown away
    uint32_t timestamp_ = 0;
    uint32_t packets_ = 0;
    std::vector<uint8_t> joining_;
    // A packet may finish the unit before it and its own; both stay valid until the next Push.
    std::vector<uint8_t> done_[2];
    unsigned next_ = 0;
};

}  // namespace transport
