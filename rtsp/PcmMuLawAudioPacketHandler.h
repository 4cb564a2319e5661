#pragma once
// G.711 payloads of an RTSP session: mu-law (PCMU) passes unchanged, A-law (PCMA) becomes mu-law
// in place, so the host always receives mu-law.
#include <cstdint>

#include "rtsp/PacketHandler.h"

// ITU-T G.711 A-law to mu-law of one byte.
uint8_t AlawToUlaw(uint8_t alaw);
// Converts count bytes (output and input may be the same storage); returns count.
uint32_t TranscodeAlawToUlaw(uint8_t* output, const uint8_t* input, uint32_t count);

class PcmMuLawAudioPacketHandler : public AudioMediaSessionPacketHandler {
public:
    PcmMuLawAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, bool isALaw);
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;

    bool isALaw;
};
