#pragma once
#include <cstdint>
#include <vector>

#include "rtsp/H265BitReader.h"

// H.265 parameter sets and slice headers, read element by element under the names of ITU-T H.265
// (7.3.1.2, 7.3.2.1 to 7.3.2.3, 7.3.3, 7.3.4, 7.3.6.1, 7.3.7, E.2.1 to E.2.3) from whole NAL units
// as they arrive: two-byte header in front, emulation-prevention bytes in place.
//
// Units come from cameras and are hostile: every count and id that sizes a list, runs a loop or
// names a record is checked against the standard's limit before it is used, a unit read past its
// end is refused, and a refused unit leaves every record as it was.

// The 88 profile bits of profile_tier_level, for the general profile or one sub-layer.
struct H265ProfileInfo {
    uint8_t profile_space = 0;
    uint8_t tier_flag = 0;
    uint8_t profile_idc = 0;
    uint8_t profile_compatibility_flag[32] = {};
    uint8_t progressive_source_flag = 0;
    uint8_t interlaced_source_flag = 0;
    uint8_t non_packed_constraint_flag = 0;
    uint8_t frame_only_constraint_flag = 0;
    uint32_t reserved_43bits = 0;  // the constraint bits that follow, their last 32
    uint8_t inbld_flag = 0;        // or its reserved bit
};

struct H265ProfileTierLevel {
    H265ProfileInfo general;
    uint8_t general_level_idc = 0;
    std::vector<uint8_t> sub_layer_profile_present_flag;
    std::vector<uint8_t> sub_layer_level_present_flag;
    std::vector<uint8_t> reserved_zero_2bits;
    std::vector<H265ProfileInfo> sub_layer;  // one per sub-layer below the highest
    std::vector<uint8_t> sub_layer_level_idc;
};

struct H265VpsRecord {
    uint8_t present = 0;
    uint8_t vps_video_parameter_set_id = 0;
    uint8_t vps_base_layer_internal_flag = 0;
    uint8_t vps_base_layer_available_flag = 0;
    uint8_t vps_max_layers_minus1 = 0;
    uint8_t vps_max_sub_layers_minus1 = 0;
    uint8_t vps_temporal_id_nesting_flag = 0;
    uint16_t vps_reserved_0xffff_16bits = 0;
    H265ProfileTierLevel profile_tier_level;
    uint8_t vps_sub_layer_ordering_info_present_flag = 0;
    std::vector<uint32_t> vps_max_dec_pic_buffering_minus1;
    std::vector<uint32_t> vps_max_num_reorder_pics;
    std::vector<uint32_t> vps_max_latency_increase_plus1;
    uint8_t vps_max_layer_id = 0;
    uint32_t vps_num_layer_sets_minus1 = 0;
    std::vector<std::vector<uint8_t>> layer_id_included_flag;  // layer sets 1..vps_num_layer_sets_minus1
    uint8_t vps_timing_info_present_flag = 0;
    uint32_t vps_num_units_in_tick = 0;
    uint32_t vps_time_scale = 0;
    uint8_t vps_poc_proportional_to_timing_flag = 0;
    uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
};

struct H265ShortTermRefPicSet {
    uint8_t inter_ref_pic_set_prediction_flag = 0;
    uint32_t delta_idx_minus1 = 0;
    uint8_t delta_rps_sign = 0;
    uint32_t abs_delta_rps_minus1 = 0;
    std::vector<uint8_t> used_by_curr_pic_flag;
    std::vector<uint8_t> use_delta_flag;
    uint32_t num_negative_pics = 0;
    uint32_t num_positive_pics = 0;
    std::vector<uint32_t> delta_poc_s0_minus1;
    std::vector<uint8_t> used_by_curr_pic_s0_flag;
    std::vector<uint32_t> delta_poc_s1_minus1;
    std::vector<uint8_t> used_by_curr_pic_s1_flag;
    // The set as 7.4.8 derives it, also for a set predicted from the one before it.
    std::vector<int32_t> DeltaPocS0;
    std::vector<uint8_t> UsedByCurrPicS0;
    std::vector<int32_t> DeltaPocS1;
    std::vector<uint8_t> UsedByCurrPicS1;
    uint32_t NumDeltaPocs() const { return static_cast<uint32_t>(DeltaPocS0.size() + DeltaPocS1.size()); }
};

struct H265ScalingListData {
    uint8_t scaling_list_pred_mode_flag[4][6] = {};
    uint32_t scaling_list_pred_matrix_id_delta[4][6] = {};
    int32_t scaling_list_dc_coef_minus8[4][6] = {};
    std::vector<uint8_t> coefficients[4][6];  // of the matrices sent explicitly
};

struct H265SubLayerHrd {
    std::vector<uint32_t> bit_rate_value_minus1;
    std::vector<uint32_t> cpb_size_value_minus1;
    std::vector<uint32_t> cpb_size_du_value_minus1;
    std::vector<uint32_t> bit_rate_du_value_minus1;
    std::vector<uint8_t> cbr_flag;
};

struct H265HrdParameters {
    uint8_t nal_hrd_parameters_present_flag = 0;
    uint8_t vcl_hrd_parameters_present_flag = 0;
    uint8_t sub_pic_hrd_params_present_flag = 0;
    uint8_t tick_divisor_minus2 = 0;
    uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
    uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
    uint8_t dpb_output_delay_du_length_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    uint8_t cpb_size_du_scale = 0;
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t au_cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    std::vector<uint8_t> fixed_pic_rate_general_flag;
    std::vector<uint8_t> fixed_pic_rate_within_cvs_flag;
    std::vector<uint32_t> elemental_duration_in_tc_minus1;
    std::vector<uint8_t> low_delay_hrd_flag;
    std::vector<uint32_t> cpb_cnt_minus1;
    std::vector<H265SubLayerHrd> nal_sub_layer;
    std::vector<H265SubLayerHrd> vcl_sub_layer;
};

struct H265VuiParameters {
    uint8_t aspect_ratio_info_present_flag = 0;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    uint8_t overscan_info_present_flag = 0;
    uint8_t overscan_appropriate_flag = 0;
    uint8_t video_signal_type_present_flag = 0;
    uint8_t video_format = 0;
    uint8_t video_full_range_flag = 0;
    uint8_t colour_description_present_flag = 0;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coeffs = 0;
    uint8_t chroma_loc_info_present_flag = 0;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;
    uint8_t neutral_chroma_indication_flag = 0;
    uint8_t field_seq_flag = 0;
    uint8_t frame_field_info_present_flag = 0;
    uint8_t default_display_window_flag = 0;
    uint32_t def_disp_win_left_offset = 0;
    uint32_t def_disp_win_right_offset = 0;
    uint32_t def_disp_win_top_offset = 0;
    uint32_t def_disp_win_bottom_offset = 0;
    uint8_t vui_timing_info_present_flag = 0;
    uint32_t vui_num_units_in_tick = 0;
    uint32_t vui_time_scale = 0;
    uint8_t vui_poc_proportional_to_timing_flag = 0;
    uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
    uint8_t vui_hrd_parameters_present_flag = 0;
    H265HrdParameters hrd_parameters;
    uint8_t bitstream_restriction_flag = 0;
    uint8_t tiles_fixed_structure_flag = 0;
    uint8_t motion_vectors_over_pic_boundaries_flag = 0;
    uint8_t restricted_ref_pic_lists_flag = 0;
    uint32_t min_spatial_segmentation_idc = 0;
    uint32_t max_bytes_per_pic_denom = 0;
    uint32_t max_bits_per_min_cu_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0;
    uint32_t log2_max_mv_length_vertical = 0;
};

struct H265SpsRecord {
    uint8_t present = 0;
    uint8_t sps_video_parameter_set_id = 0;
    uint8_t sps_max_sub_layers_minus1 = 0;
    uint8_t sps_temporal_id_nesting_flag = 0;
    H265ProfileTierLevel profile_tier_level;
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint8_t separate_colour_plane_flag = 0;
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    uint8_t conformance_window_flag = 0;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t sps_sub_layer_ordering_info_present_flag = 0;
    std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
    std::vector<uint32_t> sps_max_num_reorder_pics;
    std::vector<uint32_t> sps_max_latency_increase_plus1;
    uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    uint32_t log2_min_luma_transform_block_size_minus2 = 0;
    uint32_t log2_diff_max_min_luma_transform_block_size = 0;
    uint32_t max_transform_hierarchy_depth_inter = 0;
    uint32_t max_transform_hierarchy_depth_intra = 0;
    uint8_t scaling_list_enabled_flag = 0;
    uint8_t sps_scaling_list_data_present_flag = 0;
    H265ScalingListData scaling_list_data;
    uint8_t amp_enabled_flag = 0;
    uint8_t sample_adaptive_offset_enabled_flag = 0;
    uint8_t pcm_enabled_flag = 0;
    uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
    uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
    uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
    uint8_t pcm_loop_filter_disabled_flag = 0;
    uint32_t num_short_term_ref_pic_sets = 0;
    std::vector<H265ShortTermRefPicSet> st_ref_pic_set;
    uint8_t long_term_ref_pics_present_flag = 0;
    uint32_t num_long_term_ref_pics_sps = 0;
    std::vector<uint32_t> lt_ref_pic_poc_lsb_sps;
    std::vector<uint8_t> used_by_curr_pic_lt_sps_flag;
    uint8_t sps_temporal_mvp_enabled_flag = 0;
    uint8_t strong_intra_smoothing_enabled_flag = 0;
    uint8_t vui_parameters_present_flag = 0;
    H265VuiParameters vui;
};

struct H265PpsRecord {
    uint8_t present = 0;
    uint8_t pps_pic_parameter_set_id = 0;
    uint8_t pps_seq_parameter_set_id = 0;
    uint8_t dependent_slice_segments_enabled_flag = 0;
    uint8_t output_flag_present_flag = 0;
    uint8_t num_extra_slice_header_bits = 0;
};

struct H265SliceHeader {
    uint8_t first_slice_segment_in_pic_flag = 0;
    uint8_t no_output_of_prior_pics_flag = 0;
    uint8_t slice_pic_parameter_set_id = 0;
    std::vector<uint8_t> slice_reserved_flag;
    uint8_t slice_type = 0;  // 0 B, 1 P, 2 I
};

class H265Parser {
public:
    // Limits of ITU-T H.265 on the values that size lists, run loops or name records.
    static constexpr uint32_t kMaxVpsId = 15;
    static constexpr uint32_t kMaxSpsId = 15;
    static constexpr uint32_t kMaxPpsId = 63;
    static constexpr uint32_t kMaxSubLayersMinus1 = 6;
    static constexpr uint32_t kMaxLayerSetsMinus1 = 1023;
    static constexpr uint32_t kMaxLayerId = 62;
    static constexpr uint32_t kMaxShortTermRefPicSets = 64;
    static constexpr uint32_t kMaxDeltaPocs = 16;
    static constexpr uint32_t kMaxLongTermRefPicsSps = 32;
    static constexpr uint32_t kMaxCpbCntMinus1 = 31;
    static constexpr uint32_t kMaxLog2PocLsbMinus4 = 12;
    static constexpr uint32_t kMaxChromaFormatIdc = 3;
    static constexpr uint32_t kMaxPictureSide = 16888;
    static constexpr uint32_t kMaxUe = 4294967294u;  // ue(v) values of the standard are 0..2^32 - 2
    static constexpr uint32_t kMinFrameRate = 1;
    static constexpr uint32_t kMaxFrameRate = 300;
    static constexpr uint32_t kDefaultFrameRate = 30;

    // Receives every syntax element as it is read: its name without indexes and its value (se(v)
    // values as signed 64-bit). For checking the reader against other tools; null by default.
    using TraceFunction = void (*)(void* context, const char* name, int64_t value);

    H265Parser() = default;

    // Each returns the unit's id, or -1 when the unit was refused (records unchanged).
    int32_t ParseVps(const uint8_t* unit, uint32_t size);
    int32_t ParseSps(const uint8_t* unit, uint32_t size);
    int32_t ParsePps(const uint8_t* unit, uint32_t size);
    // The first slice segment header of a picture, from the bytes after the NAL unit header.
    // False, with the header unchanged, when the PPS it names is not known or the header is
    // damaged. On success the PPS and the SPS it names become the active ones.
    bool ParseSliceHeader(const uint8_t* data, uint32_t size, uint32_t nalUnitType, H265SliceHeader& header);

    bool ParseProfileTierLevel(H265BitReader& reader, H265ProfileTierLevel& ptl, uint8_t profilePresentFlag,
                               uint32_t maxNumSubLayersMinus1);
    bool ParseVui(H265BitReader& reader, uint32_t spsMaxSubLayersMinus1, H265VuiParameters& vui);
    bool ParseHrd(H265BitReader& reader, H265HrdParameters& hrd, uint8_t commonInfPresentFlag,
                  uint32_t maxNumSubLayersMinus1);
    bool ParseSubLayerHrd(H265BitReader& reader, H265SubLayerHrd& hrd, uint32_t cpbCntMinus1,
                          uint8_t subPicHrdParamsPresentFlag);
    bool ParseScalingListData(H265BitReader& reader, H265ScalingListData& data);
    bool ParseShortTermRefPicSet(H265BitReader& reader, uint32_t index, std::vector<H265ShortTermRefPicSet>& sets);

    bool HasVps(uint32_t id) const { return id < vps_.size() && vps_[id].present; }
    bool HasSps(uint32_t id) const { return id < sps_.size() && sps_[id].present; }
    bool HasPps(uint32_t id) const { return id < pps_.size() && pps_[id].present; }
    // Records by id; a record never read is all zero with present 0.
    const H265VpsRecord& Vps(uint32_t id) const;
    const H265SpsRecord& Sps(uint32_t id) const;
    const H265PpsRecord& Pps(uint32_t id) const;

    // The SPS in force: the one the last parsed slice header's PPS names; before any slice
    // header, the last SPS read. -1 while there is none.
    int32_t ActiveSpsId() const;
    // Picture size of the active SPS after its conformance window; 0 without one.
    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    // Frame rate of the active SPS's timing information, else of the VPS it names, else 30;
    // always within 1..300.
    uint32_t FrameRate() const;

    void SetTrace(TraceFunction function, void* context) {
        trace_ = function;
        traceContext_ = context;
    }

private:
    uint32_t U(H265BitReader& r, uint32_t bits, const char* name);
    uint8_t Flag(H265BitReader& r, const char* name);
    // ue(v); false when above `limit` (or the standard's largest value).
    bool Ue(H265BitReader& r, const char* name, uint32_t& value, uint32_t limit = kMaxUe);
    bool Se(H265BitReader& r, const char* name, int32_t& value, int64_t lo, int64_t hi);
    void Trace(const char* name, int64_t value);
    void SkipNalUnitHeader(H265BitReader& r);
    bool ParseProfileInfo(H265BitReader& r, H265ProfileInfo& info, bool general);

    std::vector<H265VpsRecord> vps_;
    std::vector<H265SpsRecord> sps_;
    std::vector<H265PpsRecord> pps_;
    int32_t lastVps_ = -1;
    int32_t lastSps_ = -1;
    int32_t activeSps_ = -1;  // from a slice header
    TraceFunction trace_ = nullptr;
    void* traceContext_ = nullptr;
};
