#include "rtsp/JpegPacketHandler.h"

#include <cstring>

JpegPacketHandler::JpegPacketHandler(QMRTSP::IMediaBuffer* videoBuffer)
    : VideoMediaSessionPacketHandler(videoBuffer, kStreamCodeJpeg) {
    formatChanged = 1;
    framesPerSecond = 30;
}

uint32_t JpegPacketHandler::OutputBufferSize(int32_t w, int32_t h) { return ScaledBufferSize(w, h, 0.3, 76800); }

uint32_t JpegPacketHandler::HandleFrame(uint32_t size, uint64_t time) {
    if (!outputBuffer || size == 0) return 0;
    uint32_t granted = 0;
    uint8_t* picture = outputBuffer->GetBuffer(size, granted);
    // A cut picture would not decode: only whole ones go on.
    if (!picture || granted != size) return 0;
    timestamp = time;
    frameTimes = times;
    frameType = kFrameTypeKey;
    keyFrameSeen = 1;
    ParseJpegSize(picture, size);
    return size;
}

void JpegPacketHandler::ParseJpegSize(const uint8_t* p, uint32_t size) {
    if (!p || size < 11) return;
    if (p[0] != 0xFF || p[1] != 0xD8 || std::memcmp(p + 6, "JFIF", 4) != 0 || p[10] != 0) return;
    for (uint32_t i = 10; i + 2 < size; ++i) {
        if (p[i] != 0xFF || p[i + 1] != 0xC0) continue;
        if (i + 8 >= size) return;
        const int32_t h = p[i + 5] * 256 + p[i + 6];
        const int32_t w = p[i + 7] * 256 + p[i + 8];
        if (h != height) {
            height = h;
            formatChanged = 1;
        }
        if (w != width) {
            width = w;
            formatChanged = 1;
        }
        return;
    }
}
