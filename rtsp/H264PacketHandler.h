#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/H264SpsParser.h"
#include "rtsp/NalFramePipeline.h"
#include "rtsp/PacketHandler.h"

// Turns the NAL units of an H.264 subsession (one whole unit per call, no start code) into
// Annex B access units, with the stored SPS and PPS in front of every key frame. Once B pictures
// appear, each finished frame is held back by one picture so that the handed-out timestamps rise.
class H264PacketHandler : public VideoMediaSessionPacketHandler {
public:
    // A parameter set larger than this is not a parameter set; it is dropped.
    static constexpr uint32_t kMaxParameterSetBytes = 65536;
    // pic_parameter_set_id is 0..255, so a stream never needs more distinct PPS units.
    static constexpr size_t kMaxPpsUnits = 256;

    explicit H264PacketHandler(QMRTSP::IMediaBuffer* videoBuffer);
    ~H264PacketHandler() override;

    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    uint32_t OutputBufferSize(int32_t width, int32_t height) override;
    uint32_t DropPicture(uint32_t size, uint64_t timestamp) override;

    // The SDP's "sprop-parameter-sets": comma-separated base64 units.
    void SetSpropParameterSets(const char* text, size_t length);
    void SetSpropParameterSets(const std::string& text) { SetSpropParameterSets(text.data(), text.size()); }

    using Unit = std::vector<uint8_t>;
    const Unit& Sps() const { return sps_; }
    const std::vector<Unit>& PpsList() const { return ppsList_; }
    const std::vector<Unit>& SpropList() const { return spropList_; }
    bool BFramesSeen() const { return pipeline_.BFramesSeen(); }
    const H264SpsParser& SpsParser() const { return parser_; }
    // Frames dropped because the video buffer could not take them whole.
    uint32_t DroppedFrames() const { return pipeline_.DroppedFrames(); }
    // Pictures dropped because one of their units arrived cut.
    uint32_t DroppedCutPictures() const { return droppedCutPictures_; }
    // Bytes this handler has copied (unit copies, frame appends, output), for measurements.
    uint64_t CopiedBytes() const { return pipeline_.CopiedBytes(); }

private:
    uint32_t HandleByteStream(const uint8_t* unit, uint32_t size, uint64_t timestamp);
    uint32_t AssembleSlice(uint32_t sliceType, uint32_t size, uint32_t firstMb, uint64_t timestamp);
    void WriteParameterSets();
    void UpdateFormat(const uint8_t* bytes, uint32_t size);
    uint32_t StoreSps(const uint8_t* unit, uint32_t size);
    uint32_t StorePps(const uint8_t* unit, uint32_t size);
    void StoreParameterSet(const uint8_t* unit, uint32_t size);
    void RestoreSpropPps();

    Unit sps_;
    std::vector<Unit> ppsList_;
    // Storage of PPS units taken off the list, reused by the next ones stored (the same sets come
    // back at every key frame).
    std::vector<Unit> sparePps_;
    std::vector<Unit> spropList_;
    NalFramePipeline pipeline_;
    H264SpsParser parser_;
    uint32_t droppedCutPictures_ = 0;
};

// Frame type of a slice_type already reduced to 0..4: P and SP 2, B 3, I and SI 1.
uint8_t H264SliceFrameType(uint32_t sliceType);
