#pragma once
// MPEG-4 Visual (MP4V-ES) video of an RTSP session: the streaming layer delivers one VOP with any
// headers sent before it. The configuration headers (VOS, VO, VOL) come from the description's
// "config" or from the stream and go in front of intra VOPs that arrive without them; size and
// frame rate are read from the VOL header.
#include <cstdint>
#include <vector>

#include "rtsp/PacketHandler.h"

// Reads video_object_layer() (ISO/IEC 14496-2) as far as the picture size. MPEG-4 Visual has no
// emulation prevention; bits past the end read as 0.
class Mpeg4VolParser {
public:
    // data: the bytes after the VOL start code.
    void Parse(const uint8_t* data, uint32_t size);

    uint32_t video_object_layer_width = 0;
    uint32_t video_object_layer_height = 0;
    uint32_t vop_time_increment_resolution = 0;
    uint32_t fixed_vop_time_increment = 0;
    uint32_t vop_time_increment_bits = 0;

private:
    uint32_t ReadBits(unsigned count);
    void Skip(unsigned count);

    uint8_t byte_ = 0;
    unsigned bitsLeft_ = 0;
    uint32_t position_ = 0;
    uint32_t size_ = 0;
    const uint8_t* data_ = nullptr;
};

class Mpeg4PacketHandler : public VideoMediaSessionPacketHandler {
public:
    // VOS, VO and VOL headers are a few dozen bytes; anything larger is not a configuration.
    static constexpr uint32_t kMaxConfigBytes = 65536;

    explicit Mpeg4PacketHandler(QMRTSP::IMediaBuffer* videoBuffer);

    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    uint32_t OutputBufferSize(int32_t width, int32_t height) override;
    // The VOP coding type (the two top bits of the byte after a VOP start code) plus 1.
    uint8_t SliceTypeToFrameType(uint8_t code) override;

    // The description's hexadecimal "config"; text with a non-hex digit gives no configuration.
    void SetConfig(const char* text, uint32_t length);
    const std::vector<uint8_t>& Config() const { return config; }

    // Value of a hexadecimal digit, 48 for anything else.
    static uint8_t HexDigitValue(char c);

private:
    void SaveConfig(uint32_t length);
    // Puts the configuration in front of the size bytes at the buffer's start; false (payload
    // untouched) when the buffer cannot hold both.
    bool PrependConfig(uint32_t& size);
    void ParseVolHeader(const uint8_t* frame, uint32_t size);
    void SetFormat(int32_t w, int32_t h, int32_t rate);

    std::vector<uint8_t> config;
};
