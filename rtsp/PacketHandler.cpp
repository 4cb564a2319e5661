/*
 * Holds the state and helpers that the concrete payload handlers share: defaults and resets, the
 * slice type mapping, buffer sizing and the checks on audio payloads. Handlers work in place on a
 * buffer they do not own, and report through public fields such as formatChanged. Metadata is the
 * one complete handler here, passing its payload through without a copy.
 */
#include "rtsp/PacketHandler.h"

MediaSessionPacketHandler::MediaSessionPacketHandler(QMRTSP::IMediaBuffer* buffer, int32_t code)
    : outputBuffer(buffer), streamCode(code) {}

MediaSessionPacketHandler::~MediaSessionPacketHandler() = default;

VideoMediaSessionPacketHandler::VideoMediaSessionPacketHandler(QMRTSP::IMediaBuffer* buffer, int32_t code)
    : MediaSessionPacketHandler(buffer, code) {}

// The -1 values differ from any real size, so the next one adopted counts as a format change.
// Clearing keyFrameSeen makes the stream wait for a new key frame.
void VideoMediaSessionPacketHandler::Reset() {
    frameType = 0;
    keyFrameSeen = 0;
    width = -1;
    height = -1;
    framesPerSecond = -1;
}

uint8_t VideoMediaSessionPacketHandler::SliceTypeToFrameType(uint8_t code) {
    static const uint8_t kTable[5] = {kFrameTypeP, kFrameTypeB, kFrameTypeKey, kFrameTypeP, kFrameTypeKey};
    // H.264 slice types 5 to 9 repeat 0 to 4, so 7 maps like 2, to a key frame.
    return kTable[code % 5];
}

uint32_t VideoMediaSessionPacketHandler::ScaledBufferSize(int32_t w, int32_t h, double factor, uint32_t floor) {
    uint32_t pixels = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    // Stored as a true double: x87 excess precision would make 1920 x 1080 x 0.3 come out 622079.
    volatile double product = static_cast<double>(pixels) * factor;
    double scaled = product;
    // The limit is tested before the cast because converting a double outside the 32-bit range is
    // undefined behaviour.
    uint32_t size = scaled >= 4294967295.0 ? UINT32_MAX : (scaled > 0 ? static_cast<uint32_t>(scaled) : 0);
    return size > floor ? size : floor;
}

AudioMediaSessionPacketHandler::AudioMediaSessionPacketHandler(QMRTSP::IMediaBuffer* buffer,
                                                               const std::string& desc, int32_t code,
                                                               uint8_t changed)
    : MediaSessionPacketHandler(buffer, kStreamCodeAudio), description(desc), codecCode(code) {
    // Assigned in the body because a base class member cannot appear in this initialiser list.
    formatChanged = changed;
}

void AudioMediaSessionPacketHandler::Reset() {
    bitRate = 0;
    sampleRate = 8000;
    codecCode = 0;
    samplesPerFrame = 1024;
    channels = 1;
}

uint8_t* AudioMediaSessionPacketHandler::ClaimPayload(uint32_t size) {
    if (!outputBuffer || size == 0) return nullptr;
    uint32_t granted = 0;
    uint8_t* data = outputBuffer->GetBuffer(size, granted);
    return data && granted >= size ? data : nullptr;
}

void AudioMediaSessionPacketHandler::NoteFrameLength(int32_t length) {
    if (length == samplesPerFrame) return;
    const int64_t change = int64_t(length) - int64_t(samplesPerFrame);
    if (change > 8 || change < -8) formatChanged = 1;
    // Stored even for small moves, so each length is compared with the one before: 1024, 1032,
    // 1040 raises nothing, while 1024 to 1033 does.
    samplesPerFrame = length;
}

MetadataPacketHandler::MetadataPacketHandler(QMRTSP::IMediaBuffer* metadataBuffer)
    : MediaSessionPacketHandler(metadataBuffer, kStreamCodeMetadata) {
    codecName = "METADATA";
    formatChanged = 1;
}

uint32_t MetadataPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    // Never claim more bytes than the buffer holds.
    if (!outputBuffer || !outputBuffer->Data()) return 0;
    uint32_t capacity = outputBuffer->Capacity();
    return size < capacity ? size : capacity;
}
