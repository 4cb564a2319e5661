#include "rtsp/PcmMuLawAudioPacketHandler.h"

uint8_t AlawToUlaw(uint8_t c) {
    const uint8_t a = static_cast<uint8_t>((c & 0x7F) ^ 0x55);
    uint8_t u;
    if (a < 8)
        u = static_cast<uint8_t>(2 * a + 1);
    else if (a < 24)
        u = static_cast<uint8_t>(a + 8);
    else if (a < 32)
        u = static_cast<uint8_t>(a / 2 + 20);
    else if (a < 45)
        u = static_cast<uint8_t>(a + 4);
    else if (a < 47)
        u = static_cast<uint8_t>(a + 3);
    else if (a < 63)
        u = static_cast<uint8_t>(a + 2);
    else if (a < 79)
        u = static_cast<uint8_t>(a + 1);
    else
        u = a;
    return static_cast<uint8_t>((c & 0x80) ^ u ^ 0x7F);
}

uint32_t TranscodeAlawToUlaw(uint8_t* output, const uint8_t* input, uint32_t count) {
    if (!output || !input) return 0;
    for (uint32_t i = 0; i < count; ++i) output[i] = AlawToUlaw(input[i]);
    return count;
}

PcmMuLawAudioPacketHandler::PcmMuLawAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, bool alaw)
    : AudioMediaSessionPacketHandler(audioBuffer, "PCM-MuLaw", 0, 0), isALaw(alaw) {}

uint32_t PcmMuLawAudioPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    if (!outputBuffer) return 0;
    uint32_t granted = 0;
    uint8_t* data = outputBuffer->GetBuffer(size, granted);
    if (!data) return granted;
    if (isALaw) TranscodeAlawToUlaw(data, data, granted);
    if (codecCode != 0) {
        codecCode = 0;
        formatChanged = 1;
    }
    const int32_t samples = static_cast<int32_t>(granted);
    if (samples != samplesPerFrame) {
        const int32_t change = samples > samplesPerFrame ? samples - samplesPerFrame : samplesPerFrame - samples;
        if (change > 8) formatChanged = 1;
        samplesPerFrame = samples;
    }
    return granted;
}
