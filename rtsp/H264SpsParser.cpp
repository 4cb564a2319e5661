#include "rtsp/H264SpsParser.h"

#include <cstring>

namespace {

// Zig-zag scan position -> raster position (frame scans of ITU-T H.264 8.5.6).
const uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigZag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices (7.3.2.1.1).
bool HasChromaInfo(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: case 144:
            return true;
        default:
            return false;
    }
}

}  // namespace

H264SpsParser::H264SpsParser() { std::memset(&sps_, 0, sizeof(sps_)); }

void H264SpsParser::ParseScalingList(uint32_t* list, uint32_t size, uint8_t& useDefault, H264BitReader& reader) {
    const uint8_t* scan = size == 16 ? kZigZag4x4 : kZigZag8x8;
    if (size != 16) size = 64;
    uint32_t lastScale = 8;
    uint32_t nextScale = 8;
    for (uint32_t j = 0; j < size; ++j) {
        if (nextScale != 0) {
            // Unsigned on purpose: delta_scale from a damaged stream may be any 32-bit value.
            uint32_t delta = static_cast<uint32_t>(reader.ReadSe());
            nextScale = (lastScale + delta + 256u) & 0xFFu;
            useDefault = (j == 0 && nextScale == 0) ? 1 : 0;
        }
        uint32_t value = nextScale == 0 ? lastScale : nextScale;
        list[scan[j]] = value;
        lastScale = value;
    }
}

bool H264SpsParser::ParseSps(H264BitReader& r) {
    Record s;
    std::memset(&s, 0, sizeof(s));
    s.profile_idc = r.ReadBits(8);
    s.constraint_set0_flag = r.ReadBit();
    s.constraint_set1_flag = r.ReadBit();
    s.constraint_set2_flag = r.ReadBit();
    s.constraint_set3_flag = r.ReadBit();
    s.constraint_set4_5_reserved = r.ReadBits(4);
    s.level_idc = r.ReadBits(8);
    s.seq_parameter_set_id = r.ReadUe();
    if (HasChromaInfo(s.profile_idc)) {
        s.chroma_format_idc = r.ReadUe();
        if (s.chroma_format_idc > 3) return false;
        if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = r.ReadBit();
        s.bit_depth_luma_minus8 = r.ReadUe();
        s.bit_depth_chroma_minus8 = r.ReadUe();
        s.qpprime_y_zero_transform_bypass_flag = r.ReadBit();
        s.seq_scaling_matrix_present_flag = r.ReadBit();
        if (s.seq_scaling_matrix_present_flag) {
            uint32_t lists = s.chroma_format_idc == 3 ? 12 : 8;
            for (uint32_t i = 0; i < lists; ++i) {
                s.seq_scaling_list_present_flag[i] = r.ReadBit();
                if (!s.seq_scaling_list_present_flag[i]) continue;
                if (i < 6)
                    ParseScalingList(s.scaling_list_4x4[i], 16, s.use_default_scaling_matrix_flag[i], r);
                else
                    ParseScalingList(s.scaling_list_8x8[i - 6], 64, s.use_default_scaling_matrix_flag[i], r);
            }
        }
    } else {
        s.chroma_format_idc = 1;  // inferred 4:2:0
    }
    s.log2_max_frame_num_minus4 = r.ReadUe();
    s.pic_order_cnt_type = r.ReadUe();
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = r.ReadUe();
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = r.ReadBit();
        s.offset_for_non_ref_pic = r.ReadSe();
        s.offset_for_top_to_bottom_field = r.ReadSe();
        s.num_ref_frames_in_pic_order_cnt_cycle = r.ReadUe();
        if (s.num_ref_frames_in_pic_order_cnt_cycle > kMaxPocCycle) return false;
        for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
            int32_t offset = r.ReadSe();
            if (i < 16) s.offset_for_ref_frame[i] = offset;
        }
    }
    s.max_num_ref_frames = r.ReadUe();
    s.gaps_in_frame_num_value_allowed_flag = r.ReadBit();
    s.pic_width_in_mbs_minus1 = r.ReadUe();
    s.pic_height_in_map_units_minus1 = r.ReadUe();
    s.frame_mbs_only_flag = r.ReadBit();
    if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = r.ReadBit();
    s.direct_8x8_inference_flag = r.ReadBit();
    s.frame_cropping_flag = r.ReadBit();
    if (s.frame_cropping_flag) {
        s.frame_crop_left_offset = r.ReadUe();
        s.frame_crop_right_offset = r.ReadUe();
        s.frame_crop_top_offset = r.ReadUe();
        s.frame_crop_bottom_offset = r.ReadUe();
    }
    s.vui_parameters_present_flag = r.ReadBit();

    bool haveFixed = false;
    uint8_t fixed = 0;
    bool haveRate = false;
    uint32_t rate = 0;
    if (s.vui_parameters_present_flag) {
        if (r.ReadBit()) {  // aspect_ratio_info_present_flag
            if (r.ReadBits(8) == 255) r.ReadBits(32);  // Extended_SAR: sar_width, sar_height
        }
        if (r.ReadBit()) r.ReadBit();  // overscan_info_present_flag, overscan_appropriate_flag
        if (r.ReadBit()) {             // video_signal_type_present_flag
            r.ReadBits(4);             // video_format, video_full_range_flag
            if (r.ReadBit()) r.ReadBits(24);  // colour_primaries, transfer, matrix
        }
        if (r.ReadBit()) {  // chroma_loc_info_present_flag
            r.ReadUe();
            r.ReadUe();
        }
        if (r.ReadBit()) {  // timing_info_present_flag
            uint32_t num_units_in_tick = r.ReadBits(32);
            uint32_t time_scale = r.ReadBits(32);
            haveFixed = true;
            fixed = static_cast<uint8_t>(r.ReadBit());
            if (num_units_in_tick != 0) {
                uint64_t q = uint64_t(time_scale) / (2 * uint64_t(num_units_in_tick));
                if (q < 1) q = 1;
                if (q > kMaxFrameRate) q = kMaxFrameRate;
                haveRate = true;
                rate = static_cast<uint32_t>(q);
            }
        }
        if (r.ReadBit()) {  // nal_hrd_parameters_present_flag
            uint32_t cpb_cnt_minus1 = r.ReadUe();
            if (cpb_cnt_minus1 > kMaxCpbCntMinus1) return false;
            r.ReadBits(8);  // bit_rate_scale, cpb_size_scale
            for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
                r.ReadUe();   // bit_rate_value_minus1
                r.ReadUe();   // cpb_size_value_minus1
                r.ReadBit();  // cbr_flag
            }
            r.ReadBits(20);  // the four delay and offset lengths
        }
    }

    sps_ = s;
    adopted_ = true;
    if (haveFixed) fixedFrameRate_ = fixed;
    if (haveRate) frameRate_ = rate;
    return true;
}

const uint8_t* H264SpsParser::FindNalUnit(const uint8_t* bytes, uint32_t& remaining) {
    if (!bytes || remaining <= 3) {
        remaining = 0;
        return nullptr;
    }
    const uint8_t* end = bytes + remaining;
    const uint8_t* p = bytes + 3;
    while (p < end) {
        const uint8_t* one = static_cast<const uint8_t*>(std::memchr(p, 1, end - p));
        if (!one) break;
        if (one[-1] == 0 && one[-2] == 0 && one[-3] == 0) {
            remaining = static_cast<uint32_t>(end - (one + 1));
            return one + 1;
        }
        p = one + 1;
    }
    remaining = 0;
    return nullptr;
}

bool H264SpsParser::ScanAccessUnit(const uint8_t* bytes, uint32_t size, uint32_t& sliceType) {
    uint32_t remaining = size;
    const uint8_t* unit = FindNalUnit(bytes, remaining);
    while (unit) {
        H264BitReader r(unit, remaining);
        r.ReadBits(3);
        uint32_t type = r.ReadBits(5);
        if (type == 7) {
            spsSeen_ = 1;
            ParseSps(r);
        } else if (type == 1 || type == 5) {
            r.ReadUe();  // first_mb_in_slice
            sliceType = r.ReadUe() % 5;
            return type == 5 && spsSeen_;
        }
        unit = FindNalUnit(unit, remaining);
    }
    return false;
}

void H264SpsParser::CropUnits(int64_t& x, int64_t& y) const {
    int64_t fieldFactor = 2 - int64_t(sps_.frame_mbs_only_flag ? 1 : 0);
    uint32_t chroma = sps_.chroma_format_idc;
    if (chroma == 0 || sps_.separate_colour_plane_flag) {  // ChromaArrayType 0
        x = 1;
        y = fieldFactor;
        return;
    }
    int64_t subWidthC = chroma == 3 ? 1 : 2;
    int64_t subHeightC = chroma == 1 ? 2 : 1;
    x = subWidthC;
    y = subHeightC * fieldFactor;
}

int32_t H264SpsParser::GetWidth() const {
    if (!adopted_) return 0;
    int64_t x, y;
    CropUnits(x, y);
    int64_t w = (int64_t(sps_.pic_width_in_mbs_minus1) + 1) * 16 -
                x * (int64_t(sps_.frame_crop_left_offset) + sps_.frame_crop_right_offset);
    return (w <= 0 || w > kMaxDimension) ? 0 : static_cast<int32_t>(w);
}

int32_t H264SpsParser::GetHeight() const {
    if (!adopted_) return 0;
    int64_t x, y;
    CropUnits(x, y);
    int64_t fieldFactor = 2 - int64_t(sps_.frame_mbs_only_flag ? 1 : 0);
    int64_t h = fieldFactor * (int64_t(sps_.pic_height_in_map_units_minus1) + 1) * 16 -
                y * (int64_t(sps_.frame_crop_top_offset) + sps_.frame_crop_bottom_offset);
    return (h <= 0 || h > kMaxDimension) ? 0 : static_cast<int32_t>(h);
}
