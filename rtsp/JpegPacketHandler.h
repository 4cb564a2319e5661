#pragma once
// JPEG video of an RTSP session: the streaming layer delivers whole JFIF pictures (rebuilt from
// RTP/JPEG), which are handed on unchanged; the picture size is read from the JFIF header.
#include <cstdint>

#include "rtsp/PacketHandler.h"

class JpegPacketHandler : public VideoMediaSessionPacketHandler {
public:
    explicit JpegPacketHandler(QMRTSP::IMediaBuffer* videoBuffer);

    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    uint32_t OutputBufferSize(int32_t width, int32_t height) override;
    // Every JPEG picture is a key frame.
    uint8_t FrameType() override { return kFrameTypeKey; }
    uint8_t SliceTypeToFrameType(uint8_t) override { return kFrameTypeKey; }

    // Picture size from the first baseline SOF0 of a JFIF picture (SOI, then an APP0 "JFIF");
    // anything else leaves the size as it was.
    void ParseJpegSize(const uint8_t* picture, uint32_t size);
};
