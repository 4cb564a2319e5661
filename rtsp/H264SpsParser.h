#pragma once
#include <cstdint>

#include "rtsp/H264BitReader.h"

// Keeps the last sequence parameter set of a stream and derives picture size and frame rate
// from it. Field names follow ITU-T H.264 7.3.2.1.1.
class H264SpsParser {
public:
    // Largest picture edge taken from a stream; anything larger is damage, not video.
    static constexpr int64_t kMaxDimension = 16384;
    static constexpr uint32_t kMaxPocCycle = 255;
    static constexpr uint32_t kMaxCpbCntMinus1 = 31;
    static constexpr uint32_t kMaxFrameRate = 300;

    struct Record {
        uint32_t profile_idc;
        uint32_t constraint_set0_flag;
        uint32_t constraint_set1_flag;
        uint32_t constraint_set2_flag;
        uint32_t constraint_set3_flag;
        uint32_t constraint_set4_5_reserved;  // constraint_set4/5_flag and reserved_zero_2bits
        uint32_t level_idc;
        uint32_t seq_parameter_set_id;
        uint32_t chroma_format_idc;
        uint32_t separate_colour_plane_flag;
        uint32_t bit_depth_luma_minus8;
        uint32_t bit_depth_chroma_minus8;
        uint32_t qpprime_y_zero_transform_bypass_flag;
        uint32_t seq_scaling_matrix_present_flag;
        uint32_t seq_scaling_list_present_flag[12];
        uint32_t scaling_list_4x4[6][16];  // raster order
        uint32_t scaling_list_8x8[6][64];  // raster order
        uint8_t use_default_scaling_matrix_flag[12];
        uint32_t log2_max_frame_num_minus4;
        uint32_t pic_order_cnt_type;
        uint32_t log2_max_pic_order_cnt_lsb_minus4;
        uint32_t delta_pic_order_always_zero_flag;
        int32_t offset_for_non_ref_pic;
        int32_t offset_for_top_to_bottom_field;
        uint32_t num_ref_frames_in_pic_order_cnt_cycle;
        int32_t offset_for_ref_frame[16];  // the first 16; the rest are read and dropped
        uint32_t max_num_ref_frames;
        uint32_t gaps_in_frame_num_value_allowed_flag;
        uint32_t pic_width_in_mbs_minus1;
        uint32_t pic_height_in_map_units_minus1;
        uint32_t frame_mbs_only_flag;
        uint32_t mb_adaptive_frame_field_flag;
        uint32_t direct_8x8_inference_flag;
        uint32_t frame_cropping_flag;
        uint32_t frame_crop_left_offset;
        uint32_t frame_crop_right_offset;
        uint32_t frame_crop_top_offset;
        uint32_t frame_crop_bottom_offset;
        uint32_t vui_parameters_present_flag;
    };

    H264SpsParser();

    // Reads seq_parameter_set_data() from a reader placed after the NAL unit header byte. An SPS
    // whose counts exceed the standard's limits is refused (false) and the previous one stays.
    bool ParseSps(H264BitReader& reader);
    // scaling_list(): entries stored in raster order.
    static void ParseScalingList(uint32_t* list, uint32_t size, uint8_t& useDefault, H264BitReader& reader);
    // The byte after the next 00 00 00 01, with `remaining` set to the bytes from there on; null
    // (and remaining 0) when there is none.
    static const uint8_t* FindNalUnit(const uint8_t* bytes, uint32_t& remaining);
    // Parses every SPS in a byte-stream access unit up to its first slice; true when that slice is
    // an IDR slice and an SPS has been seen. `sliceType` gets slice_type mod 5.
    bool ScanAccessUnit(const uint8_t* bytes, uint32_t size, uint32_t& sliceType);

    // Picture size in pixels after cropping; 0 while unknown or absurd.
    int32_t GetWidth() const;
    int32_t GetHeight() const;

    uint32_t FrameRate() const { return frameRate_; }
    bool FixedFrameRate() const { return fixedFrameRate_ != 0; }
    bool SpsSeen() const { return spsSeen_ != 0; }
    const Record& Sps() const { return sps_; }

private:
    void CropUnits(int64_t& x, int64_t& y) const;

    uint8_t spsSeen_ = 0;
    bool adopted_ = false;  // an SPS has been taken into the record
    Record sps_;
    uint32_t frameRate_ = 30;
    uint8_t fixedFrameRate_ = 0;
};
