#pragma once
// G.711 payloads of an RTSP session: mu-law (PCMU) passes unchanged, A-law (PCMA) becomes mu-law
// in place, so the host always receives mu-law.
#include <cstdint>

#include "rtsp/G711.h"
#include "rtsp/PacketHandler.h"

class PcmMuLawAudioPacketHandler : public AudioMediaSessionPacketHandler {
public:
    PcmMuLawAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, bool isALaw);
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;

    bool isALaw;
};
