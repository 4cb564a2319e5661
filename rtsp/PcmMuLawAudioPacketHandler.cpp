#include "rtsp/PcmMuLawAudioPacketHandler.h"

PcmMuLawAudioPacketHandler::PcmMuLawAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, bool alaw)
    : AudioMediaSessionPacketHandler(audioBuffer, "PCM-MuLaw", 0, 0), isALaw(alaw) {}

uint32_t PcmMuLawAudioPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    uint8_t* data = ClaimPayload(size);
    if (!data) return 0;
    if (isALaw) TranscodeAlawToUlaw(data, data, size);
    if (codecCode != 0) {
        codecCode = 0;
        formatChanged = 1;
    }
    NoteFrameLength(static_cast<int32_t>(size));
    return size;
}
