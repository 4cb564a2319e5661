/*
 * Reads the fields of H.265 VPS, SPS and PPS units and the start of a picture's first slice
 * header, and keeps the three kinds of parameter set in lists indexed by id. Each set is built in
 * a local record and stored once the wanted part has been read without running out of bits, so a
 * refused unit leaves an earlier one with the same id in place. A slice header needs its PPS to be
 * stored first; when it parses, the SPS named by that PPS becomes the active one. Width, height
 * and frame rate are worked out on demand from the active SPS, or from the last stored SPS while
 * none is active.
 */
#include "rtsp/H265Parser.h"

#include <utility>

namespace {

// Names of the profile elements, general and per sub-layer, for the trace.
struct ProfileNames {
    const char* space;
    const char* tier;
    const char* idc;
    const char* compatibility;
    const char* progressive;
    const char* interlaced;
    const char* nonPacked;
    const char* frameOnly;
    const char* reserved;
    const char* inbld;
};
// Filled by position, so the order here and in kSubLayerNames must follow the order of the fields
// in ProfileNames; a swap would compile and mislabel the trace.
const ProfileNames kGeneralNames = {
    "general_profile_space", "general_tier_flag", "general_profile_idc", "general_profile_compatibility_flag",
    "general_progressive_source_flag", "general_interlaced_source_flag", "general_non_packed_constraint_flag",
    "general_frame_only_constraint_flag", "general_reserved_43bits", "general_inbld_flag"};
const ProfileNames kSubLayerNames = {
    "sub_layer_profile_space", "sub_layer_tier_flag", "sub_layer_profile_idc", "sub_layer_profile_compatibility_flag",
    "sub_layer_progressive_source_flag", "sub_layer_interlaced_source_flag", "sub_layer_non_packed_constraint_flag",
    "sub_layer_frame_only_constraint_flag", "sub_layer_reserved_43bits", "sub_layer_inbld_flag"};

constexpr int32_t kMaxDeltaPoc = 32768;        // delta_poc_s0/s1_minus1 and abs_delta_rps_minus1 are below 2^15
constexpr uint32_t kMaxLocType = 5;            // chroma_sample_loc_type_*
constexpr uint32_t kMaxElementalDuration = 2047;

// Whole frames per second, rounded down and then clamped to the parser's limits: 30000 over 1001
// gives 29 before the clamp. unitsInTick must not be 0; FrameRate checks that before both of its
// calls.
uint32_t RateFromTiming(uint32_t timeScale, uint32_t unitsInTick) {
    uint32_t rate = timeScale / unitsInTick;
    if (rate < H265Parser::kMinFrameRate) return H265Parser::kMinFrameRate;
    return rate > H265Parser::kMaxFrameRate ? H265Parser::kMaxFrameRate : rate;
}

// Puts a record at the index equal to its id, replacing the one already there. Storing id 3 in an
// empty list grows it to four entries, with default records at 0 to 2. The callers bound the id
// before they get here, which bounds the growth. Growing the list also invalidates references that
// Vps, Sps or Pps handed out earlier.
template <typename Record>
void Store(std::vector<Record>& list, uint32_t id, Record&& record) {
    if (list.size() <= id) list.resize(id + 1);
    record.present = 1;
    list[id] = std::move(record);
}

// Gives an id that lies beyond the list the same answer as a gap inside it: a default record. The
// static instance exists once per record type, so the returned reference stays valid after the
// call.
template <typename Record>
const Record& Lookup(const std::vector<Record>& list, uint32_t id) {
    static const Record kEmpty{};
    return id < list.size() ? list[id] : kEmpty;
}

}  // namespace

// ---- element readers ----

void H265Parser::Trace(const char* name, int64_t value) {
    if (trace_) trace_(traceContext_, name, value);
}

// Base of the fixed-length reads: takes the bits, reports them to the trace and returns them. It
// has no failure result, so callers ask Exhausted() after a group of reads instead of testing each
// one.
uint32_t H265Parser::U(H265BitReader& r, uint32_t bits, const char* name) {
    uint32_t v = r.ReadBits(bits);
    Trace(name, v);
    return v;
}

uint8_t H265Parser::Flag(H265BitReader& r, const char* name) { return static_cast<uint8_t>(U(r, 1, name)); }

// Reads an unsigned Exp-Golomb value and accepts it up to the limit, both ends included. On false
// the target keeps its old value, but the bits are consumed, so the callers give up on the whole
// unit.
bool H265Parser::Ue(H265BitReader& r, const char* name, uint32_t& value, uint32_t limit) {
    // Read in 64 bits so that an oversized code is compared with the limits at its full value
    // instead of being cut to 32 bits first.
    uint64_t v = r.ReadUe64();
    // The trace takes a signed value, hence the cap at INT64_MAX. Tracing comes before the range
    // check, so the value that gets a unit refused shows up in the trace as well.
    Trace(name, v > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
    if (v > limit || v > kMaxUe) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Signed counterpart of Ue: lo and hi are both allowed, and value is left alone when the element
// falls outside them.
bool H265Parser::Se(H265BitReader& r, const char* name, int32_t& value, int64_t lo, int64_t hi) {
    int64_t v = r.ReadSe64();
    Trace(name, v);
    if (v < lo || v > hi) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Consumes the 1 + 6 + 6 + 3 = 16 bits of the two-byte NAL unit header. The values go to the trace
// and are not checked, so the caller must already know which kind of unit it passes.
void H265Parser::SkipNalUnitHeader(H265BitReader& r) {
    U(r, 1, "forbidden_zero_bit");
    U(r, 6, "nal_unit_type");
    U(r, 6, "nuh_layer_id");
    U(r, 3, "nuh_temporal_id_plus1");
}

// ---- profile, tier and level (7.3.3) ----

bool H265Parser::ParseProfileInfo(H265BitReader& r, H265ProfileInfo& p, bool general) {
    const ProfileNames& n = general ? kGeneralNames : kSubLayerNames;
    p.profile_space = static_cast<uint8_t>(U(r, 2, n.space));
    p.tier_flag = Flag(r, n.tier);
    p.profile_idc = static_cast<uint8_t>(U(r, 5, n.idc));
    for (uint8_t& f : p.profile_compatibility_flag) f = Flag(r, n.compatibility);
    p.progressive_source_flag = Flag(r, n.progressive);
    p.interlaced_source_flag = Flag(r, n.interlaced);
    p.non_packed_constraint_flag = Flag(r, n.nonPacked);
    p.frame_only_constraint_flag = Flag(r, n.frameOnly);
    p.reserved_43bits = U(r, 43, n.reserved);
    p.inbld_flag = Flag(r, n.inbld);
    return !r.Exhausted();
}

// Reads the profile, tier and level structure shared by VPS and SPS. The general level is read
// even when profilePresentFlag is 0. The sub-layer vectors cover the layers below the highest one,
// whose values are the general ones, so they are empty when there is a single layer.
bool H265Parser::ParseProfileTierLevel(H265BitReader& r, H265ProfileTierLevel& ptl, uint8_t profilePresentFlag,
                                       uint32_t maxNumSubLayersMinus1) {
    // The count comes from a three-bit field that can say 7, so it is checked before it sizes the
    // vectors and drives the loops.
    if (maxNumSubLayersMinus1 > kMaxSubLayersMinus1) return false;
    ptl = H265ProfileTierLevel();
    if (profilePresentFlag && !ParseProfileInfo(r, ptl.general, true)) return false;
    ptl.general_level_idc = static_cast<uint8_t>(U(r, 8, "general_level_idc"));
    ptl.sub_layer_profile_present_flag.resize(maxNumSubLayersMinus1);
    ptl.sub_layer_level_present_flag.resize(maxNumSubLayersMinus1);
    ptl.sub_layer.resize(maxNumSubLayersMinus1);
    ptl.sub_layer_level_idc.resize(maxNumSubLayersMinus1);
    // The presence flags of all sub-layers come first and their data follows later, which is why
    // this takes two passes over the same range.
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        ptl.sub_layer_profile_present_flag[i] = Flag(r, "sub_layer_profile_present_flag");
        ptl.sub_layer_level_present_flag[i] = Flag(r, "sub_layer_level_present_flag");
    }
    // Pads the flag pairs to eight, so that flags and padding fill 16 bits whenever there are
    // sub-layers. With 2 sub-layers, 2 pairs take 4 bits and 6 paddings take 12. Skipping the
    // padding would shift every later read.
    if (maxNumSubLayersMinus1 > 0)
        for (uint32_t i = maxNumSubLayersMinus1; i < 8; ++i)
            ptl.reserved_zero_2bits.push_back(static_cast<uint8_t>(U(r, 2, "reserved_zero_2bits")));
    // The two flags are independent: a sub-layer may carry a profile, a level, both or neither.
    // What is absent keeps its default and is not filled in from a higher layer.
    for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
        if (ptl.sub_layer_profile_present_flag[i] && !ParseProfileInfo(r, ptl.sub_layer[i], false)) return false;
        if (ptl.sub_layer_level_present_flag[i])
            ptl.sub_layer_level_idc[i] = static_cast<uint8_t>(U(r, 8, "sub_layer_level_idc"));
    }
    return !r.Exhausted();
}

// ---- video parameter set (7.3.2.1) ----

int32_t H265Parser::ParseVps(const uint8_t* unit, uint32_t size) {
    if (!unit) return -1;
    H265BitReader r(unit, size);
    SkipNalUnitHeader(r);
    H265VpsRecord v;
    v.vps_video_parameter_set_id = static_cast<uint8_t>(U(r, 4, "vps_video_parameter_set_id"));
    v.vps_base_layer_internal_flag = Flag(r, "vps_base_layer_internal_flag");
    v.vps_base_layer_available_flag = Flag(r, "vps_base_layer_available_flag");
    v.vps_max_layers_minus1 = static_cast<uint8_t>(U(r, 6, "vps_max_layers_minus1"));
    v.vps_max_sub_layers_minus1 = static_cast<uint8_t>(U(r, 3, "vps_max_sub_layers_minus1"));
    v.vps_temporal_id_nesting_flag = Flag(r, "vps_temporal_id_nesting_flag");
    v.vps_reserved_0xffff_16bits = static_cast<uint16_t>(U(r, 16, "vps_reserved_0xffff_16bits"));
    if (!ParseProfileTierLevel(r, v.profile_tier_level, 1, v.vps_max_sub_layers_minus1)) return -1;

    const uint32_t layers = v.vps_max_sub_layers_minus1 + 1u;
    v.vps_max_dec_pic_buffering_minus1.assign(layers, 0);
    v.vps_max_num_reorder_pics.assign(layers, 0);
    v.vps_max_latency_increase_plus1.assign(layers, 0);
    v.vps_sub_layer_ordering_info_present_flag = Flag(r, "vps_sub_layer_ordering_info_present_flag");
    // Without the flag, values are sent just for the highest sub-layer. With
    // vps_max_sub_layers_minus1 = 2 and the flag at 0, the loop runs for i = 2 and entries 0 and 1
    // stay 0; they are not copied down.
    for (uint32_t i = v.vps_sub_layer_ordering_info_present_flag ? 0 : v.vps_max_sub_layers_minus1; i < layers; ++i) {
        if (!Ue(r, "vps_max_dec_pic_buffering_minus1", v.vps_max_dec_pic_buffering_minus1[i]) ||
            !Ue(r, "vps_max_num_reorder_pics", v.vps_max_num_reorder_pics[i]) ||
            !Ue(r, "vps_max_latency_increase_plus1", v.vps_max_latency_increase_plus1[i]))
            return -1;
    }

    v.vps_max_layer_id = static_cast<uint8_t>(U(r, 6, "vps_max_layer_id"));
    // This value also sets the length of each row of flags read below.
    if (v.vps_max_layer_id > kMaxLayerId) return -1;
    if (!Ue(r, "vps_num_layer_sets_minus1", v.vps_num_layer_sets_minus1, kMaxLayerSetsMinus1)) return -1;
    v.layer_id_included_flag.reserve(v.vps_num_layer_sets_minus1);
    // Starts at 1 because layer set 0 is implied by the standard and has no flags in the stream.
    // The rows are therefore shifted by one: layer_id_included_flag[0] belongs to layer set 1.
    for (uint32_t i = 1; i <= v.vps_num_layer_sets_minus1; ++i) {
        std::vector<uint8_t> flags(v.vps_max_layer_id + 1u);
        for (uint8_t& f : flags) f = Flag(r, "layer_id_included_flag");
        // Checked per row, so that a short unit announcing many layer sets stops here instead of
        // filling row after row with bits that do not exist.
        if (r.Exhausted()) return -1;
        v.layer_id_included_flag.push_back(std::move(flags));
    }

    v.vps_timing_info_present_flag = Flag(r, "vps_timing_info_present_flag");
    if (v.vps_timing_info_present_flag) {
        v.vps_num_units_in_tick = U(r, 32, "vps_num_units_in_tick");
        v.vps_time_scale = U(r, 32, "vps_time_scale");
        v.vps_poc_proportional_to_timing_flag = Flag(r, "vps_poc_proportional_to_timing_flag");
        if (v.vps_poc_proportional_to_timing_flag &&
            !Ue(r, "vps_num_ticks_poc_diff_one_minus1", v.vps_num_ticks_poc_diff_one_minus1))
            return -1;
    }
    // vps_num_hrd_parameters, the HRD parameters and the extension are not needed.
    if (r.Exhausted()) return -1;
    // The id is copied out first because the record is moved into the list on the next line.
    const uint32_t id = v.vps_video_parameter_set_id;
    Store(vps_, id, std::move(v));
    // FrameRate falls back on this VPS while no SPS is available to name one.
    lastVps_ = static_cast<int32_t>(id);
    return static_cast<int32_t>(id);
}

// ---- sequence parameter set (7.3.2.2) ----

bool H265Parser::ParseScalingListData(H265BitReader& r, H265ScalingListData& d) {
    d = H265ScalingListData();
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // The 32x32 size has two matrices, kept at indices 0 and 3, hence the step of 3.
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            d.scaling_list_pred_mode_flag[sizeId][matrixId] = Flag(r, "scaling_list_pred_mode_flag");
            if (!d.scaling_list_pred_mode_flag[sizeId][matrixId]) {
                // A delta names an earlier matrix of the same size.
                const uint32_t most = sizeId == 3 ? matrixId / 3 : matrixId;
                // For 32x32 the delta counts coded matrices, not indices: matrixId 3 is the second
                // one, so its limit is 3 / 3 = 1. A larger delta would point before the first
                // matrix.
                if (!Ue(r, "scaling_list_pred_matrix_id_delta", d.scaling_list_pred_matrix_id_delta[sizeId][matrixId],
                        most))
                    return false;
                continue;
            }
            int32_t nextCoef = 8;
            // Sizes above 8x8 are still sent as 64 coefficients, which a decoder scales up; 4x4
            // has 16.
            const uint32_t coefNum = sizeId == 0 ? 16 : 64;
            // 16x16 and 32x32 carry a separate DC value, which also becomes the starting point for
            // the differences. A coded 8 gives 8 + 8 = 16 in place of the usual start of 8.
            if (sizeId > 1) {
                if (!Se(r, "scaling_list_dc_coef_minus8", d.scaling_list_dc_coef_minus8[sizeId][matrixId], -7, 247))
                    return false;
                nextCoef = d.scaling_list_dc_coef_minus8[sizeId][matrixId] + 8;
            }
            std::vector<uint8_t>& coefficients = d.coefficients[sizeId][matrixId];
            coefficients.reserve(coefNum);
            for (uint32_t i = 0; i < coefNum; ++i) {
                int32_t delta = 0;
                if (!Se(r, "scaling_list_delta_coef", delta, -128, 127)) return false;
                // Coefficients are coded as differences and wrap within 0 to 255. Adding 256 keeps
                // the left side of % from going negative: 8 with a delta of -20 gives 244, not
                // -12.
                nextCoef = (nextCoef + delta + 256) % 256;
                coefficients.push_back(static_cast<uint8_t>(nextCoef));
            }
            if (r.Exhausted()) return false;
        }
    }
    return !r.Exhausted();
}

// Reads the set at position index, either coded outright or predicted from the set before it. An
// index equal to the list's size appends and a smaller one replaces, so sets have to be parsed in
// ascending order. Both forms fill DeltaPocS0/S1 and UsedByCurrPicS0/S1; the raw syntax fields are
// filled for the form that was used.
bool H265Parser::ParseShortTermRefPicSet(H265BitReader& r, uint32_t index, std::vector<H265ShortTermRefPicSet>& sets) {
    if (index > sets.size()) return false;
    H265ShortTermRefPicSet s;
    // Set 0 has no predecessor, so the flag is absent from the stream and reading it would shift
    // everything after it.
    if (index != 0) s.inter_ref_pic_set_prediction_flag = Flag(r, "inter_ref_pic_set_prediction_flag");
    if (s.inter_ref_pic_set_prediction_flag) {
        // In a parameter set the reference is always the set before (delta_idx_minus1 is 0).
        const H265ShortTermRefPicSet& ref = sets[index - 1 - s.delta_idx_minus1];
        s.delta_rps_sign = Flag(r, "delta_rps_sign");
        if (!Ue(r, "abs_delta_rps_minus1", s.abs_delta_rps_minus1, kMaxDeltaPoc - 1)) return false;
        // The sign flag means negative: a sign of 1 with abs_delta_rps_minus1 = 0 gives -1.
        const int32_t deltaRps = (s.delta_rps_sign ? -1 : 1) * static_cast<int32_t>(s.abs_delta_rps_minus1 + 1);
        const uint32_t n = ref.NumDeltaPocs();
        // One entry more than the reference set has pictures: entry n stands for the reference
        // set's own picture, whose distance is deltaRps itself. use_delta_flag starts at 1, the
        // value implied when it is not sent.
        s.used_by_curr_pic_flag.assign(n + 1, 0);
        s.use_delta_flag.assign(n + 1, 1);
        for (uint32_t j = 0; j <= n; ++j) {
            s.used_by_curr_pic_flag[j] = Flag(r, "used_by_curr_pic_flag");
            if (!s.used_by_curr_pic_flag[j]) s.use_delta_flag[j] = Flag(r, "use_delta_flag");
        }
        // 7.4.8, equations 7-61 and 7-62.
        const uint32_t neg = static_cast<uint32_t>(ref.DeltaPocS0.size());
        const uint32_t pos = static_cast<uint32_t>(ref.DeltaPocS1.size());
        // take0 keeps shifted distances that are negative and take1 those that are positive. A
        // distance of 0 would be the current picture itself, so it ends up in neither list.
        auto take0 = [&](int32_t dPoc, uint32_t j) {
            if (dPoc < 0 && s.use_delta_flag[j]) {
                s.DeltaPocS0.push_back(dPoc);
                s.UsedByCurrPicS0.push_back(s.used_by_curr_pic_flag[j]);
            }
        };
        auto take1 = [&](int32_t dPoc, uint32_t j) {
            if (dPoc > 0 && s.use_delta_flag[j]) {
                s.DeltaPocS1.push_back(dPoc);
                s.UsedByCurrPicS1.push_back(s.used_by_curr_pic_flag[j]);
            }
        };
        // The walk order keeps both lists sorted with the nearest picture first. Take a reference
        // with S0 = {-1, -3}, S1 = {2} and deltaRps = -1, with all entries used. S1 gives 1, which
        // take0 rejects; then come -1, -2 and -4, so the new S0 is {-1, -2, -4}. The take1 calls
        // leave S1 = {1}. Entries of the reference's S1 are numbered after those of its S0, hence
        // neg + j.
        for (uint32_t j = pos; j-- > 0;) take0(ref.DeltaPocS1[j] + deltaRps, neg + j);
        take0(deltaRps, n);
        for (uint32_t j = 0; j < neg; ++j) take0(ref.DeltaPocS0[j] + deltaRps, j);
        for (uint32_t j = neg; j-- > 0;) take1(ref.DeltaPocS0[j] + deltaRps, j);
        take1(deltaRps, n);
        for (uint32_t j = 0; j < pos; ++j) take1(ref.DeltaPocS1[j] + deltaRps, neg + j);
        s.num_negative_pics = static_cast<uint32_t>(s.DeltaPocS0.size());
        s.num_positive_pics = static_cast<uint32_t>(s.DeltaPocS1.size());
        // Prediction can yield one picture more than the reference set holds, so a full reference
        // could push the result past the limit even though each count read was valid.
        if (s.NumDeltaPocs() > kMaxDeltaPocs) return false;
    } else {
        // The two counts share one limit. The subtraction cannot wrap, because the second read
        // happens only after the first count has passed its own check.
        if (!Ue(r, "num_negative_pics", s.num_negative_pics, kMaxDeltaPocs) ||
            !Ue(r, "num_positive_pics", s.num_positive_pics, kMaxDeltaPocs - s.num_negative_pics))
            return false;
        // Each coded value is the gap to the previous picture minus one, so the distances are
        // running sums: coded 0 and 1 give -1 and -3. The positive side does the same upwards from
        // 0.
        int32_t poc = 0;
        for (uint32_t i = 0; i < s.num_negative_pics; ++i) {
            uint32_t d = 0;
            if (!Ue(r, "delta_poc_s0_minus1", d, kMaxDeltaPoc - 1)) return false;
            s.delta_poc_s0_minus1.push_back(d);
            s.used_by_curr_pic_s0_flag.push_back(Flag(r, "used_by_curr_pic_s0_flag"));
            poc -= static_cast<int32_t>(d) + 1;
            s.DeltaPocS0.push_back(poc);
        }
        poc = 0;
        for (uint32_t i = 0; i < s.num_positive_pics; ++i) {
            uint32_t d = 0;
            if (!Ue(r, "delta_poc_s1_minus1", d, kMaxDeltaPoc - 1)) return false;
            s.delta_poc_s1_minus1.push_back(d);
            s.used_by_curr_pic_s1_flag.push_back(Flag(r, "used_by_curr_pic_s1_flag"));
            poc += static_cast<int32_t>(d) + 1;
            s.DeltaPocS1.push_back(poc);
        }
        // Copied so that users of the set find these flags in the same place whichever form was
        // coded.
        s.UsedByCurrPicS0 = s.used_by_curr_pic_s0_flag;
        s.UsedByCurrPicS1 = s.used_by_curr_pic_s1_flag;
    }
    // The flags above are read without a check of their own, so running out of bits is caught
    // here, before the set can enter the list and serve as a reference for the next one.
    if (r.Exhausted()) return false;
    if (index == sets.size())
        sets.push_back(std::move(s));
    else
        sets[index] = std::move(s);
    return true;
}

// Reads the buffer specifications of one sub-layer, cpbCntMinus1 + 1 of them. The sub-picture (du)
// vectors get the same length even when their values are not sent, so all five can be indexed
// alike.
bool H265Parser::ParseSubLayerHrd(H265BitReader& r, H265SubLayerHrd& h, uint32_t cpbCntMinus1,
                                  uint8_t subPicHrdParamsPresentFlag) {
    if (cpbCntMinus1 > kMaxCpbCntMinus1) return false;
    const uint32_t n = cpbCntMinus1 + 1;
    h = H265SubLayerHrd();
    h.bit_rate_value_minus1.assign(n, 0);
    h.cpb_size_value_minus1.assign(n, 0);
    h.cpb_size_du_value_minus1.assign(n, 0);
    h.bit_rate_du_value_minus1.assign(n, 0);
    h.cbr_flag.assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (!Ue(r, "bit_rate_value_minus1", h.bit_rate_value_minus1[i]) ||
            !Ue(r, "cpb_size_value_minus1", h.cpb_size_value_minus1[i]))
            return false;
        if (subPicHrdParamsPresentFlag &&
            (!Ue(r, "cpb_size_du_value_minus1", h.cpb_size_du_value_minus1[i]) ||
             !Ue(r, "bit_rate_du_value_minus1", h.bit_rate_du_value_minus1[i])))
            return false;
        h.cbr_flag[i] = Flag(r, "cbr_flag");
    }
    return !r.Exhausted();
}

// Reads the HRD parameters: an optional common part, then one entry per sub-layer including the
// highest. The common part decides whether NAL and VCL entries follow and whether those contain
// sub-picture values, so it has to be read first.
bool H265Parser::ParseHrd(H265BitReader& r, H265HrdParameters& h, uint8_t commonInfPresentFlag,
                          uint32_t maxNumSubLayersMinus1) {
    if (maxNumSubLayersMinus1 > kMaxSubLayersMinus1) return false;
    h = H265HrdParameters();
    if (commonInfPresentFlag) {
        h.nal_hrd_parameters_present_flag = Flag(r, "nal_hrd_parameters_present_flag");
        h.vcl_hrd_parameters_present_flag = Flag(r, "vcl_hrd_parameters_present_flag");
        if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
            h.sub_pic_hrd_params_present_flag = Flag(r, "sub_pic_hrd_params_present_flag");
            if (h.sub_pic_hrd_params_present_flag) {
                h.tick_divisor_minus2 = static_cast<uint8_t>(U(r, 8, "tick_divisor_minus2"));
                h.du_cpb_removal_delay_increment_length_minus1 =
                    static_cast<uint8_t>(U(r, 5, "du_cpb_removal_delay_increment_length_minus1"));
                h.sub_pic_cpb_params_in_pic_timing_sei_flag = Flag(r, "sub_pic_cpb_params_in_pic_timing_sei_flag");
                h.dpb_output_delay_du_length_minus1 = static_cast<uint8_t>(U(r, 5, "dpb_output_delay_du_length_minus1"));
            }
            h.bit_rate_scale = static_cast<uint8_t>(U(r, 4, "bit_rate_scale"));
            h.cpb_size_scale = static_cast<uint8_t>(U(r, 4, "cpb_size_scale"));
            if (h.sub_pic_hrd_params_present_flag) h.cpb_size_du_scale = static_cast<uint8_t>(U(r, 4, "cpb_size_du_scale"));
            h.initial_cpb_removal_delay_length_minus1 =
                static_cast<uint8_t>(U(r, 5, "initial_cpb_removal_delay_length_minus1"));
            h.au_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(U(r, 5, "au_cpb_removal_delay_length_minus1"));
            h.dpb_output_delay_length_minus1 = static_cast<uint8_t>(U(r, 5, "dpb_output_delay_length_minus1"));
        }
    }
    const uint32_t layers = maxNumSubLayersMinus1 + 1;
    h.fixed_pic_rate_general_flag.assign(layers, 0);
    h.fixed_pic_rate_within_cvs_flag.assign(layers, 0);
    h.elemental_duration_in_tc_minus1.assign(layers, 0);
    h.low_delay_hrd_flag.assign(layers, 0);
    h.cpb_cnt_minus1.assign(layers, 0);
    h.nal_sub_layer.resize(layers);
    h.vcl_sub_layer.resize(layers);
    for (uint32_t i = 0; i < layers; ++i) {
        h.fixed_pic_rate_general_flag[i] = Flag(r, "fixed_pic_rate_general_flag");
        // A rate that is fixed in general is also fixed within a sequence, so the second flag is
        // implied as 1 and not sent.
        h.fixed_pic_rate_within_cvs_flag[i] =
            h.fixed_pic_rate_general_flag[i] ? 1 : Flag(r, "fixed_pic_rate_within_cvs_flag");
        // Either the duration or the low-delay flag is sent, not both. With a fixed rate
        // low_delay_hrd_flag stays 0, so the buffer count below is read.
        if (h.fixed_pic_rate_within_cvs_flag[i]) {
            if (!Ue(r, "elemental_duration_in_tc_minus1", h.elemental_duration_in_tc_minus1[i], kMaxElementalDuration))
                return false;
        } else {
            h.low_delay_hrd_flag[i] = Flag(r, "low_delay_hrd_flag");
        }
        // In low-delay mode the count is not sent and stays 0, which means one buffer
        // specification for the calls below.
        if (!h.low_delay_hrd_flag[i] && !Ue(r, "cpb_cnt_minus1", h.cpb_cnt_minus1[i], kMaxCpbCntMinus1)) return false;
        if (h.nal_hrd_parameters_present_flag &&
            !ParseSubLayerHrd(r, h.nal_sub_layer[i], h.cpb_cnt_minus1[i], h.sub_pic_hrd_params_present_flag))
            return false;
        if (h.vcl_hrd_parameters_present_flag &&
            !ParseSubLayerHrd(r, h.vcl_sub_layer[i], h.cpb_cnt_minus1[i], h.sub_pic_hrd_params_present_flag))
            return false;
    }
    return !r.Exhausted();
}

// Reads the video usability information of an SPS. Its optional groups have no lengths, so each
// one must be consumed exactly, wanted or not, for the timing that FrameRate uses to be found. A
// false result makes ParseSps refuse the whole SPS.
bool H265Parser::ParseVui(H265BitReader& r, uint32_t spsMaxSubLayersMinus1, H265VuiParameters& v) {
    v = H265VuiParameters();
    v.aspect_ratio_info_present_flag = Flag(r, "aspect_ratio_info_present_flag");
    if (v.aspect_ratio_info_present_flag) {
        v.aspect_ratio_idc = static_cast<uint8_t>(U(r, 8, "aspect_ratio_idc"));
        // An explicit sample aspect ratio follows for this value alone; the others refer to a
        // table in the standard.
        if (v.aspect_ratio_idc == 255) {  // Extended_SAR
            v.sar_width = static_cast<uint16_t>(U(r, 16, "sar_width"));
            v.sar_height = static_cast<uint16_t>(U(r, 16, "sar_height"));
        }
    }
    v.overscan_info_present_flag = Flag(r, "overscan_info_present_flag");
    if (v.overscan_info_present_flag) v.overscan_appropriate_flag = Flag(r, "overscan_appropriate_flag");
    v.video_signal_type_present_flag = Flag(r, "video_signal_type_present_flag");
    if (v.video_signal_type_present_flag) {
        v.video_format = static_cast<uint8_t>(U(r, 3, "video_format"));
        v.video_full_range_flag = Flag(r, "video_full_range_flag");
        v.colour_description_present_flag = Flag(r, "colour_description_present_flag");
        if (v.colour_description_present_flag) {
            v.colour_primaries = static_cast<uint8_t>(U(r, 8, "colour_primaries"));
            v.transfer_characteristics = static_cast<uint8_t>(U(r, 8, "transfer_characteristics"));
            v.matrix_coeffs = static_cast<uint8_t>(U(r, 8, "matrix_coefficients"));
        }
    }
    v.chroma_loc_info_present_flag = Flag(r, "chroma_loc_info_present_flag");
    if (v.chroma_loc_info_present_flag &&
        (!Ue(r, "chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field, kMaxLocType) ||
         !Ue(r, "chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field, kMaxLocType)))
        return false;
    v.neutral_chroma_indication_flag = Flag(r, "neutral_chroma_indication_flag");
    v.field_seq_flag = Flag(r, "field_seq_flag");
    v.frame_field_info_present_flag = Flag(r, "frame_field_info_present_flag");
    v.default_display_window_flag = Flag(r, "default_display_window_flag");
    // Kept for information: GetWidth and GetHeight apply the conformance window and leave this one
    // out.
    if (v.default_display_window_flag &&
        (!Ue(r, "def_disp_win_left_offset", v.def_disp_win_left_offset) ||
         !Ue(r, "def_disp_win_right_offset", v.def_disp_win_right_offset) ||
         !Ue(r, "def_disp_win_top_offset", v.def_disp_win_top_offset) ||
         !Ue(r, "def_disp_win_bottom_offset", v.def_disp_win_bottom_offset)))
        return false;
    v.vui_timing_info_present_flag = Flag(r, "vui_timing_info_present_flag");
    if (v.vui_timing_info_present_flag) {
        v.vui_num_units_in_tick = U(r, 32, "vui_num_units_in_tick");
        v.vui_time_scale = U(r, 32, "vui_time_scale");
        v.vui_poc_proportional_to_timing_flag = Flag(r, "vui_poc_proportional_to_timing_flag");
        if (v.vui_poc_proportional_to_timing_flag &&
            !Ue(r, "vui_num_ticks_poc_diff_one_minus1", v.vui_num_ticks_poc_diff_one_minus1))
            return false;
        v.vui_hrd_parameters_present_flag = Flag(r, "vui_hrd_parameters_present_flag");
        // HRD parameters are nested in the timing group, so they cannot appear without timing. The
        // sub-layer count has to come from the SPS, since the VUI does not repeat it.
        if (v.vui_hrd_parameters_present_flag && !ParseHrd(r, v.hrd_parameters, 1, spsMaxSubLayersMinus1)) return false;
    }
    v.bitstream_restriction_flag = Flag(r, "bitstream_restriction_flag");
    if (v.bitstream_restriction_flag) {
        v.tiles_fixed_structure_flag = Flag(r, "tiles_fixed_structure_flag");
        v.motion_vectors_over_pic_boundaries_flag = Flag(r, "motion_vectors_over_pic_boundaries_flag");
        v.restricted_ref_pic_lists_flag = Flag(r, "restricted_ref_pic_lists_flag");
        if (!Ue(r, "min_spatial_segmentation_idc", v.min_spatial_segmentation_idc) ||
            !Ue(r, "max_bytes_per_pic_denom", v.max_bytes_per_pic_denom) ||
            !Ue(r, "max_bits_per_min_cu_denom", v.max_bits_per_min_cu_denom) ||
            !Ue(r, "log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal) ||
            !Ue(r, "log2_max_mv_length_vertical", v.log2_max_mv_length_vertical))
            return false;
    }
    return !r.Exhausted();
}

// Returns the id of the stored SPS or -1, with the same all-or-nothing rule as ParseVps. The VUI
// sits near the end, so every group before it has to be read even where its values are not used
// here.
int32_t H265Parser::ParseSps(const uint8_t* unit, uint32_t size) {
    if (!unit) return -1;
    H265BitReader r(unit, size);
    SkipNalUnitHeader(r);
    H265SpsRecord s;
    s.sps_video_parameter_set_id = static_cast<uint8_t>(U(r, 4, "sps_video_parameter_set_id"));
    s.sps_max_sub_layers_minus1 = static_cast<uint8_t>(U(r, 3, "sps_max_sub_layers_minus1"));
    s.sps_temporal_id_nesting_flag = Flag(r, "sps_temporal_id_nesting_flag");
    if (!ParseProfileTierLevel(r, s.profile_tier_level, 1, s.sps_max_sub_layers_minus1)) return -1;

    // The id becomes an index into sps_, so this limit also bounds how far Store can grow the
    // list.
    if (!Ue(r, "sps_seq_parameter_set_id", s.sps_seq_parameter_set_id, kMaxSpsId)) return -1;
    if (!Ue(r, "chroma_format_idc", s.chroma_format_idc, kMaxChromaFormatIdc)) return -1;
    // The flag is present for 4:4:4 alone. When set, the three planes are coded like separate
    // monochrome pictures, which is why it counts as full width below.
    if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = Flag(r, "separate_colour_plane_flag");
    if (!Ue(r, "pic_width_in_luma_samples", s.pic_width_in_luma_samples, kMaxPictureSide) ||
        !Ue(r, "pic_height_in_luma_samples", s.pic_height_in_luma_samples, kMaxPictureSide) ||
        s.pic_width_in_luma_samples == 0 || s.pic_height_in_luma_samples == 0)
        return -1;
    s.conformance_window_flag = Flag(r, "conformance_window_flag");
    if (s.conformance_window_flag) {
        if (!Ue(r, "conf_win_left_offset", s.conf_win_left_offset) ||
            !Ue(r, "conf_win_right_offset", s.conf_win_right_offset) ||
            !Ue(r, "conf_win_top_offset", s.conf_win_top_offset) ||
            !Ue(r, "conf_win_bottom_offset", s.conf_win_bottom_offset))
            return -1;
        // The window must leave at least one sample of the coded picture.
        const bool fullWidth = s.separate_colour_plane_flag || s.chroma_format_idc == 0 || s.chroma_format_idc == 3;
        // Window offsets are in chroma units: 4:2:0 halves both directions, 4:2:2 just the width.
        // A 4:2:0 picture 1088 lines high with a bottom offset of 4 loses 2 * 4 = 8 lines.
        // GetWidth and GetHeight use the same factors and must be changed together with these.
        const uint64_t subWidth = fullWidth ? 1 : 2;
        const uint64_t subHeight = (fullWidth || s.chroma_format_idc == 2) ? 1 : 2;
        // Summed in 64 bits, since two large 32-bit offsets could wrap to a small number and pass.
        // This check is what lets GetWidth and GetHeight subtract in 32 bits without going below
        // 1.
        if (subWidth * (uint64_t(s.conf_win_left_offset) + s.conf_win_right_offset) >= s.pic_width_in_luma_samples ||
            subHeight * (uint64_t(s.conf_win_top_offset) + s.conf_win_bottom_offset) >= s.pic_height_in_luma_samples)
            return -1;
    }
    if (!Ue(r, "bit_depth_luma_minus8", s.bit_depth_luma_minus8) ||
        !Ue(r, "bit_depth_chroma_minus8", s.bit_depth_chroma_minus8) ||
        !Ue(r, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4, kMaxLog2PocLsbMinus4))
        return -1;

    const uint32_t layers = s.sps_max_sub_layers_minus1 + 1u;
    s.sps_sub_layer_ordering_info_present_flag = Flag(r, "sps_sub_layer_ordering_info_present_flag");
    for (uint32_t i = s.sps_sub_layer_ordering_info_present_flag ? 0 : s.sps_max_sub_layers_minus1; i < layers; ++i) {
        uint32_t buffering = 0, reorder = 0, latency = 0;
        if (!Ue(r, "sps_max_dec_pic_buffering_minus1", buffering) || !Ue(r, "sps_max_num_reorder_pics", reorder) ||
            !Ue(r, "sps_max_latency_increase_plus1", latency))
            return -1;
        // These lists hold just the entries that were sent. Without the ordering flag there is
        // one, for the highest sub-layer, at index 0; the VPS lists keep it at the index of its
        // layer instead.
        s.sps_max_dec_pic_buffering_minus1.push_back(buffering);
        s.sps_max_num_reorder_pics.push_back(reorder);
        s.sps_max_latency_increase_plus1.push_back(latency);
    }

    if (!Ue(r, "log2_min_luma_coding_block_size_minus3", s.log2_min_luma_coding_block_size_minus3) ||
        !Ue(r, "log2_diff_max_min_luma_coding_block_size", s.log2_diff_max_min_luma_coding_block_size) ||
        !Ue(r, "log2_min_luma_transform_block_size_minus2", s.log2_min_luma_transform_block_size_minus2) ||
        !Ue(r, "log2_diff_max_min_luma_transform_block_size", s.log2_diff_max_min_luma_transform_block_size) ||
        !Ue(r, "max_transform_hierarchy_depth_inter", s.max_transform_hierarchy_depth_inter) ||
        !Ue(r, "max_transform_hierarchy_depth_intra", s.max_transform_hierarchy_depth_intra))
        return -1;

    s.scaling_list_enabled_flag = Flag(r, "scaling_list_enabled_flag");
    if (s.scaling_list_enabled_flag) {
        s.sps_scaling_list_data_present_flag = Flag(r, "sps_scaling_list_data_present_flag");
        if (s.sps_scaling_list_data_present_flag && !ParseScalingListData(r, s.scaling_list_data)) return -1;
    }
    s.amp_enabled_flag = Flag(r, "amp_enabled_flag");
    s.sample_adaptive_offset_enabled_flag = Flag(r, "sample_adaptive_offset_enabled_flag");
    s.pcm_enabled_flag = Flag(r, "pcm_enabled_flag");
    if (s.pcm_enabled_flag) {
        s.pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(U(r, 4, "pcm_sample_bit_depth_luma_minus1"));
        // Not kept, but it must be read to reach the fields behind it.
        U(r, 4, "pcm_sample_bit_depth_chroma_minus1");
        if (!Ue(r, "log2_min_pcm_luma_coding_block_size_minus3", s.log2_min_pcm_luma_coding_block_size_minus3) ||
            !Ue(r, "log2_diff_max_min_pcm_luma_coding_block_size", s.log2_diff_max_min_pcm_luma_coding_block_size))
            return -1;
        s.pcm_loop_filter_disabled_flag = Flag(r, "pcm_loop_filter_disabled_flag");
    }

    if (!Ue(r, "num_short_term_ref_pic_sets", s.num_short_term_ref_pic_sets, kMaxShortTermRefPicSets)) return -1;
    s.st_ref_pic_set.reserve(s.num_short_term_ref_pic_sets);
    // Sets are read in order because each may be predicted from the one before it. One bad set
    // refuses the SPS, as the start of the next field would be unknown.
    for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets; ++i)
        if (!ParseShortTermRefPicSet(r, i, s.st_ref_pic_set)) return -1;

    s.long_term_ref_pics_present_flag = Flag(r, "long_term_ref_pics_present_flag");
    if (s.long_term_ref_pics_present_flag) {
        if (!Ue(r, "num_long_term_ref_pics_sps", s.num_long_term_ref_pics_sps, kMaxLongTermRefPicsSps)) return -1;
        s.lt_ref_pic_poc_lsb_sps.assign(s.num_long_term_ref_pics_sps, 0);
        s.used_by_curr_pic_lt_sps_flag.assign(s.num_long_term_ref_pics_sps, 0);
        for (uint32_t i = 0; i < s.num_long_term_ref_pics_sps; ++i) {
            // The width of this field follows the picture order count setting:
            // log2_max_pic_order_cnt_lsb_minus4 = 4 means 8 bits per entry.
            s.lt_ref_pic_poc_lsb_sps[i] = U(r, s.log2_max_pic_order_cnt_lsb_minus4 + 4, "lt_ref_pic_poc_lsb_sps");
            s.used_by_curr_pic_lt_sps_flag[i] = Flag(r, "used_by_curr_pic_lt_sps_flag");
        }
    }
    s.sps_temporal_mvp_enabled_flag = Flag(r, "sps_temporal_mvp_enabled_flag");
    s.strong_intra_smoothing_enabled_flag = Flag(r, "strong_intra_smoothing_enabled_flag");
    s.vui_parameters_present_flag = Flag(r, "vui_parameters_present_flag");
    if (s.vui_parameters_present_flag && !ParseVui(r, s.sps_max_sub_layers_minus1, s.vui)) return -1;
    // sps_extension_present_flag and the extensions are not needed.
    if (r.Exhausted()) return -1;

    const uint32_t id = s.sps_seq_parameter_set_id;
    Store(sps_, id, std::move(s));
    // Used by ActiveSpsId until a slice header has selected an SPS, so the picture size is
    // available before the first picture.
    lastSps_ = static_cast<int32_t>(id);
    return static_cast<int32_t>(id);
}

// ---- picture parameter set (7.3.2.3) and slice segment header (7.3.6.1) ----

int32_t H265Parser::ParsePps(const uint8_t* unit, uint32_t size) {
    if (!unit) return -1;
    H265BitReader r(unit, size);
    SkipNalUnitHeader(r);
    uint32_t ppsId = 0, spsId = 0;
    if (!Ue(r, "pps_pic_parameter_set_id", ppsId, kMaxPpsId) || !Ue(r, "pps_seq_parameter_set_id", spsId, kMaxSpsId))
        return -1;
    H265PpsRecord p;
    p.pps_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    p.pps_seq_parameter_set_id = static_cast<uint8_t>(spsId);
    p.dependent_slice_segments_enabled_flag = Flag(r, "dependent_slice_segments_enabled_flag");
    p.output_flag_present_flag = Flag(r, "output_flag_present_flag");
    p.num_extra_slice_header_bits = static_cast<uint8_t>(U(r, 3, "num_extra_slice_header_bits"));
    if (r.Exhausted()) return -1;
    Store(pps_, ppsId, std::move(p));
    return static_cast<int32_t>(ppsId);
}

// Reads a first slice segment up to slice_type. Unlike the parameter set parsers it does not skip
// a NAL unit header, so data must start just behind it and the type is passed in separately. On
// false, header and the active SPS are left as they were.
bool H265Parser::ParseSliceHeader(const uint8_t* data, uint32_t size, uint32_t nalUnitType, H265SliceHeader& header) {
    if (!data || pps_.empty()) return false;
    H265BitReader r(data, size);
    H265SliceHeader h;
    h.first_slice_segment_in_pic_flag = Flag(r, "first_slice_segment_in_pic_flag");
    // Later segments need the picture's size in coding tree blocks to be read; they are never
    // asked for.
    if (!h.first_slice_segment_in_pic_flag) return false;
    // Types 16 to 23 are the random access pictures, and they alone carry this flag. A wrong
    // nalUnitType would shift the PPS id by one bit.
    if (nalUnitType >= 16 && nalUnitType <= 23) h.no_output_of_prior_pics_flag = Flag(r, "no_output_of_prior_pics_flag");
    uint32_t ppsId = 0;
    // HasPps guards the direct index into pps_ below; an id that was not received makes the header
    // unreadable, as the number of extra bits would be unknown.
    if (!Ue(r, "slice_pic_parameter_set_id", ppsId, kMaxPpsId) || !HasPps(ppsId)) return false;
    h.slice_pic_parameter_set_id = static_cast<uint8_t>(ppsId);
    const H265PpsRecord& pps = pps_[ppsId];
    // These bits lie in front of slice_type and their number is known only from the PPS. With a
    // count of 2, two flags are consumed; otherwise slice_type would be read from the wrong
    // position.
    for (uint32_t i = 0; i < pps.num_extra_slice_header_bits; ++i)
        h.slice_reserved_flag.push_back(Flag(r, "slice_reserved_flag"));
    uint32_t sliceType = 0;
    if (!Ue(r, "slice_type", sliceType, 2) || r.Exhausted()) return false;
    h.slice_type = static_cast<uint8_t>(sliceType);
    header = std::move(h);
    // From here on size and frame rate follow this picture's SPS, even if another SPS was stored
    // more recently.
    activeSps_ = pps.pps_seq_parameter_set_id;
    return true;
}

// ---- lookups ----

const H265VpsRecord& H265Parser::Vps(uint32_t id) const { return Lookup(vps_, id); }
const H265SpsRecord& H265Parser::Sps(uint32_t id) const { return Lookup(sps_, id); }
const H265PpsRecord& H265Parser::Pps(uint32_t id) const { return Lookup(pps_, id); }

// Prefers the SPS chosen by the last good slice header. If that SPS is not stored the answer is
// -1; there is no second try with lastSps_, which may describe a different stream format. Callers
// may index sps_ with any result that is not negative.
int32_t H265Parser::ActiveSpsId() const {
    const int32_t id = activeSps_ >= 0 ? activeSps_ : lastSps_;
    return id >= 0 && HasSps(static_cast<uint32_t>(id)) ? id : -1;
}

// Width after cropping, or 0 while no SPS is usable. For 4:2:0 and 4:2:2 an offset counts two luma
// samples: 1920 with a right offset of 8 gives 1904.
uint32_t H265Parser::GetWidth() const {
    const int32_t id = ActiveSpsId();
    if (id < 0) return 0;
    const H265SpsRecord& s = sps_[id];
    const uint32_t subWidth =
        (!s.separate_colour_plane_flag && (s.chroma_format_idc == 1 || s.chroma_format_idc == 2)) ? 2 : 1;
    // The parse made sure the window leaves at least one sample.
    return s.pic_width_in_luma_samples - subWidth * (s.conf_win_left_offset + s.conf_win_right_offset);
}

// Height after cropping, or 0 without a usable SPS. Here 4:2:0 alone doubles the offsets, as 4:2:2
// has full vertical chroma resolution: 1088 with a bottom offset of 4 gives 1080 for 4:2:0 and
// 1084 for 4:2:2.
uint32_t H265Parser::GetHeight() const {
    const int32_t id = ActiveSpsId();
    if (id < 0) return 0;
    const H265SpsRecord& s = sps_[id];
    const uint32_t subHeight = (!s.separate_colour_plane_flag && s.chroma_format_idc == 1) ? 2 : 1;
    return s.pic_height_in_luma_samples - subHeight * (s.conf_win_top_offset + s.conf_win_bottom_offset);
}

// Takes the first timing found: the VUI of the active SPS, then a VPS, then the default. A tick
// count of 0 is treated as missing timing, which also keeps RateFromTiming from dividing by zero.
uint32_t H265Parser::FrameRate() const {
    int32_t vpsId = lastVps_;
    const int32_t spsId = ActiveSpsId();
    if (spsId >= 0) {
        const H265SpsRecord& s = sps_[spsId];
        const H265VuiParameters& v = s.vui;
        if (s.vui_parameters_present_flag && v.vui_timing_info_present_flag && v.vui_num_units_in_tick != 0)
            return RateFromTiming(v.vui_time_scale, v.vui_num_units_in_tick);
        // Once an SPS is known, the VPS it names replaces the last stored one, so timing is not
        // taken from an unrelated VPS. If the named VPS is not stored, the default rate applies.
        vpsId = s.sps_video_parameter_set_id;
    }
    if (vpsId >= 0 && HasVps(static_cast<uint32_t>(vpsId))) {
        const H265VpsRecord& v = vps_[vpsId];
        if (v.vps_timing_info_present_flag && v.vps_num_units_in_tick != 0)
            return RateFromTiming(v.vps_time_scale, v.vps_num_units_in_tick);
    }
    return kDefaultFrameRate;
}
