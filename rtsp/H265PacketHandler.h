#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/H265Parser.h"
#include "rtsp/NalFramePipeline.h"
#include "rtsp/PacketHandler.h"

namespace ipcam {

// Turns the NAL units of an H.265 subsession (one whole unit per call, two-byte header, no start
// code) into Annex B access units, with every stored VPS, SPS and PPS in front of each key frame.
// A picture begins with first_slice_segment_in_pic_flag; its type is that of its first slice.
// Prefix SEI goes to the user-data buffer. Once B pictures appear, frames are held back by one
// picture so that the handed-out timestamps rise.
//
// Parameter sets are kept per id and replaced when their bytes change; a unit the parser refuses
// is not kept. A picture whose first slice names no known PPS (or is damaged) is dropped with its
// further segments, so no frame is handed out without the sets it needs.
class H265PacketHandler : public VideoMediaSessionPacketHandler {
public:
    // A parameter set larger than this is not a parameter set; it is dropped.
    static constexpr uint32_t kMaxParameterSetBytes = 65536;

    using Unit = std::vector<uint8_t>;

    explicit H265PacketHandler(QMRTSP::IMediaBuffer* videoBuffer);
    ~H265PacketHandler() override;

    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    uint32_t OutputBufferSize(int32_t width, int32_t height) override;
    uint32_t DropPicture(uint32_t size, uint64_t timestamp) override;

    // One of the SDP's "sprop-vps", "sprop-sps" or "sprop-pps": comma-separated base64 units,
    // each stored by its own NAL unit type.
    void SetSpropParameterSets(const char* text, size_t length);
    void SetSpropParameterSets(const std::string& text) { SetSpropParameterSets(text.data(), text.size()); }

    // Dispatches one parameter set by its type (32 VPS, 33 SPS, 34 PPS); others are ignored.
    void StoreParameterSet(const uint8_t* unit, uint32_t size);
    // Each true when the unit is stored (or was already).
    bool StoreVps(const uint8_t* unit, uint32_t size);
    bool StoreSps(const uint8_t* unit, uint32_t size);
    bool StorePps(const uint8_t* unit, uint32_t size);

    // Stored units by id (entries of ids never received are empty).
    const std::vector<Unit>& VpsUnits() const { return vps_; }
    const std::vector<Unit>& SpsUnits() const { return sps_; }
    const std::vector<Unit>& PpsUnits() const { return pps_; }
    const H265Parser& Parser() const { return parser_; }
    const H265SliceHeader& SliceHeader() const { return sliceHeader_; }
    bool BFramesSeen() const { return pipeline_.BFramesSeen(); }
    // Frames dropped because the video buffer could not take them whole.
    uint32_t DroppedFrames() const { return pipeline_.DroppedFrames(); }
    // Pictures dropped: first slice unreadable, or a unit of theirs arrived cut.
    uint32_t DroppedPictures() const { return droppedPictures_; }

private:
    uint32_t AssembleSlice(uint32_t nalUnitType, uint32_t size, uint64_t timestamp);
    void WriteParameterSets();
    void UpdateFormat();
    bool Keep(std::vector<Unit>& list, int32_t id, const uint8_t* unit, uint32_t size);
    void NoteRefused(const char* what, uint32_t size);

    H265SliceHeader sliceHeader_;
    std::vector<Unit> sps_;
    std::vector<Unit> vps_;
    std::vector<Unit> pps_;
    NalFramePipeline pipeline_;
    H265Parser parser_;
    uint32_t droppedPictures_ = 0;
    uint32_t refusedUnits_ = 0;
};

}  // namespace ipcam

// Frame type of an H.265 slice_type: B (0) 3, P (1) 2, I (2) 1; 0 (the unit is dropped) for
// anything else.
uint8_t H265SliceFrameType(uint32_t sliceType);
