#pragma once
#include "platform/streaming/Depacketizer.h"

namespace transport {

// Sample-based audio (PCMU, PCMA, L16, G726-32): every payload is one unit. L16 payloads are cut
// to whole sample frames (2 bytes per channel), so a payload handler never sees half a sample.
class DepackAudio : public Depacketizer {
public:
    DepackAudio(const std::string& codec, unsigned channels);

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
    size_t frameBytes_;
};

}  // namespace transport
