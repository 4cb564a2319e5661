/*
 * Builds H.265 units from small field structs and turns ffmpeg's trace into lists that can be
 * compared with the parser's own. A test fills the fields, a Build function writes them in
 * bitstream order with a BitWriter, and Nal adds the header and the escape bytes. The builders
 * check no ranges, so a test can write an id or count above its limit. WriteAnnexB joins units
 * into a file, and TraceHeaders runs ffmpeg over such a file. Units used together have to agree
 * with each other, as the builders know nothing of what was written before.
 */
#pragma once
// Helpers for the H.265 tests: hand-made parameter sets written with the test bit writer,
// streams made with ffmpeg/libx265, and ffmpeg's trace_headers output read back as
// (name, value) pairs per NAL unit.
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/rtsp/h264_test_util.h"

namespace h265test {

using h264test::BitWriter;
using h264test::Bytes;

// Two-byte NAL unit header, then the escaped payload.
inline Bytes Nal(uint32_t type, const Bytes& rbsp, uint32_t temporalIdPlus1 = 1) {
    // Shifting the type left by one leaves the forbidden bit and the layer id at zero: type 33
    // with the default temporal id gives 42 01. The header is put in front after escaping, so it
    // is not escaped itself.
    Bytes out{static_cast<uint8_t>(type << 1), static_cast<uint8_t>(temporalIdPlus1)};
    Bytes esc = h264test::Escape(rbsp);
    out.insert(out.end(), esc.begin(), esc.end());
    return out;
}

// An empty unit gives 64, which the six type bits of a real unit cannot hold, so it matches no
// type.
inline uint32_t NalType(const Bytes& unit) { return unit.empty() ? 64 : (unit[0] >> 1) & 0x3F; }
inline bool IsSlice(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }

// profile_tier_level with the general Main profile and plain sub-layer flags.
struct PtlFields {
    uint32_t profileIdc = 1;
    uint32_t levelIdc = 93;
    // May be shorter than the number of sub-layers; missing entries are written as not present.
    std::vector<std::pair<bool, bool>> subLayers;  // profile and level present, per sub-layer
};

// Writes a block of fixed size, 2 + 1 + 5 + 32 + 4 + 43 + 1 = 88 bits, used for the general
// profile and again for the sub-layers that have one. A change in any width would shift the level
// and all that follows.
inline void WriteProfile(BitWriter& w, uint32_t idc) {
    w.Bits(0, 2);
    w.Bit(0);
    w.Bits(idc, 5);
    // Sets the compatibility flag of the profile itself and, for Main (1), that of Main 10 (2)
    // too, since a Main stream also conforms to Main 10.
    for (int j = 0; j < 32; ++j) w.Bit(j == int(idc) || (idc == 1 && j == 2));
    w.Bits(0b1001, 4);  // progressive, not interlaced, not non-packed, frame only
    w.Bits(0, 43);
    w.Bit(0);
}

inline void WritePtl(BitWriter& w, const PtlFields& p, uint32_t maxSubLayersMinus1) {
    WriteProfile(w, p.profileIdc);
    w.Bits(p.levelIdc, 8);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        bool prof = i < p.subLayers.size() && p.subLayers[i].first;
        bool lev = i < p.subLayers.size() && p.subLayers[i].second;
        w.Bit(prof);
        w.Bit(lev);
    }
    // The flag pairs are filled up to eight: with two sub-layers below the top one, 2 pairs and 6
    // fillers make 16 bits. With a single sub-layer there are no pairs and no filling. The
    // profiles and levels follow only after all the flags, which is why there are two loops.
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) w.Bits(0, 2);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (i < p.subLayers.size() && p.subLayers[i].first) WriteProfile(w, p.profileIdc);
        if (i < p.subLayers.size() && p.subLayers[i].second) w.Bits(p.levelIdc - 3, 8);
    }
}

struct VpsFields {
    uint32_t id = 0;
    uint32_t maxSubLayersMinus1 = 0;
    PtlFields ptl;
    uint32_t maxLayerId = 0;
    uint64_t numLayerSetsMinus1 = 0;
    bool timing = false;
    uint32_t numUnitsInTick = 1, timeScale = 25;
    bool pocProportional = false;
    uint64_t ticksPocDiffMinus1 = 0;
};

inline Bytes BuildVps(const VpsFields& f) {
    BitWriter w;
    w.Bits(f.id, 4);
    w.Bits(3, 2);  // base layer internal and available
    w.Bits(0, 6);
    w.Bits(f.maxSubLayersMinus1, 3);
    w.Bit(1);
    w.Bits(0xFFFF, 16);
    WritePtl(w, f.ptl, f.maxSubLayersMinus1);
    w.Bit(1);  // vps_sub_layer_ordering_info_present_flag
    for (uint32_t i = 0; i <= f.maxSubLayersMinus1; ++i) {
        w.Ue(4);
        w.Ue(2);
        w.Ue(0);
    }
    w.Bits(f.maxLayerId, 6);
    w.Ue(f.numLayerSetsMinus1);
    // Set 0 is not coded, so the sets start at 1. The cap at 2000 keeps the unit small if a test
    // announces a huge count; the count itself has been written unchanged before. The bits
    // alternate so that a shifted read shows.
    for (uint64_t i = 1; i <= f.numLayerSetsMinus1 && i < 2000; ++i)
        for (uint32_t j = 0; j <= f.maxLayerId; ++j) w.Bit((i + j) & 1);
    w.Bit(f.timing);
    if (f.timing) {
        w.Bits(f.numUnitsInTick, 32);
        w.Bits(f.timeScale, 32);
        w.Bit(f.pocProportional);
        if (f.pocProportional) w.Ue(f.ticksPocDiffMinus1);
        w.Ue(0);  // vps_num_hrd_parameters
    }
    w.Bit(0);  // vps_extension_flag
    w.Trailing();
    return Nal(32, w.Raw());
}

// One short-term reference picture set: explicit (negative and positive deltas) or predicted
// from the set before it.
struct RpsFields {
    // Must be false for the first set of an SPS: there is no set before it, and BuildSps writes no
    // prediction flag there.
    bool predicted = false;
    bool sign = false;
    // deltaRps is this value plus one, negative when sign is set: 0 with sign gives -1, 1 without
    // sign gives +2.
    uint64_t absDeltaMinus1 = 0;
    std::vector<std::pair<bool, bool>> usedAndUseDelta;  // per entry of the reference set, plus one
    std::vector<uint64_t> negMinus1, posMinus1;
    // UINT64_MAX means that the list size is written. Any other value is written in its place
    // while the entries stay as they are, so a count can be made to disagree with its data.
    uint64_t negCount = UINT64_MAX, posCount = UINT64_MAX;  // written counts when not the list sizes
};

// The lists may be shorter than the number of sub-layers; WriteHrd then takes fixed rate, no low
// delay and one buffer for the rest.
struct HrdFields {
    bool nal = true, vcl = false, subPic = false;
    std::vector<bool> fixedGeneral{true};  // per sub-layer
    std::vector<bool> lowDelay{false};
    std::vector<uint64_t> cpbCntMinus1{0};
};

// Some fields take effect only with others: scalingData needs scalingEnabled, timing and
// restriction need vui, and hrd needs timing as well. Without them BuildSps leaves the nested part
// out silently. The window offsets are in chroma units, not luma samples.
struct SpsFields {
    uint32_t vpsId = 0;
    uint32_t maxSubLayersMinus1 = 0;
    PtlFields ptl;
    uint64_t id = 0;
    uint64_t chroma = 1;
    bool separatePlanes = false;
    uint64_t width = 1920, height = 1088;
    bool window = false;
    uint64_t winL = 0, winR = 0, winT = 0, winB = 0;
    uint64_t log2PocLsbMinus4 = 4;
    bool scalingEnabled = false, scalingData = false;
    bool pcm = false;
    std::vector<RpsFields> rps;
    int64_t rpsCount = -1;  // written count when not the number of sets
    bool longTerm = false;
    std::vector<uint32_t> ltLsb;
    int64_t ltCount = -1;
    bool vui = false;
    bool extendedSar = false;
    bool timing = false;
    uint32_t numUnitsInTick = 1, timeScale = 25;
    bool hrd = false;
    HrdFields hrdFields;
    bool restriction = false;
};

// An explicit scaling list for every matrix: DC values and deltas that walk the coefficients.
inline void WriteScalingLists(BitWriter& w) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has lists for matrices 0 and 3 only, hence the step of three.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            bool explicitList = (sizeId + matrixId) % 2 == 0;
            w.Bit(explicitList);
            if (!explicitList) {
                // The delta counts back to the matrix to copy: 1 is the one before, and 0, used
                // for matrix 0, stands for the default list. At the largest size it counts in
                // steps of three, so matrix 3 would be written as 1.
                w.Ue(sizeId == 3 ? matrixId / 3 : (matrixId > 0 ? 1 : 0));
                continue;
            }
            int coefNum = sizeId == 0 ? 16 : 64;
            if (sizeId > 1) w.Se(8 + sizeId);
            // The first delta is -3 + 5 = 2. After it the pattern -3 to 3 adds up to zero over
            // seven steps, so the coefficients stay close to their start: from 8 they run 10, 8,
            // 7, 7, 8, 10, 13, 10 and then repeat. None drops to 0, which a scaling list does not
            // allow.
            for (int i = 0; i < coefNum; ++i) w.Se((i % 7) - 3 + (i == 0 ? 5 : 0));
        }
    }
}

inline void WriteHrd(BitWriter& w, const HrdFields& h, uint32_t maxSubLayersMinus1) {
    w.Bit(h.nal);
    w.Bit(h.vcl);
    if (h.nal || h.vcl) {
        w.Bit(h.subPic);
        if (h.subPic) {
            w.Bits(23, 8);
            w.Bits(10, 5);
            w.Bit(1);
            w.Bits(9, 5);
        }
        w.Bits(2, 4);
        w.Bits(3, 4);
        if (h.subPic) w.Bits(4, 4);
        w.Bits(23, 5);
        w.Bits(15, 5);
        w.Bits(5, 5);
    }
    for (uint32_t i = 0; i <= maxSubLayersMinus1; ++i) {
        bool fixed = i < h.fixedGeneral.size() ? h.fixedGeneral[i] : true;
        bool lowDelay = i < h.lowDelay.size() ? h.lowDelay[i] : false;
        uint64_t cpb = i < h.cpbCntMinus1.size() ? h.cpbCntMinus1[i] : 0;
        // Follows the order of the standard: general flag, then the flag within the sequence only
        // when the first is off, then a duration or the low delay flag, then the buffer count.
        // lowDelay should be true only for a sub-layer whose withinCvs is false, with a buffer
        // count of 0, since the flag is written only there and the count is then left out.
        w.Bit(fixed);
        bool withinCvs = fixed;
        if (!fixed) {
            withinCvs = (i % 2) == 1;
            w.Bit(withinCvs);
        }
        if (withinCvs)
            w.Ue(i);
        else
            w.Bit(lowDelay);
        if (!lowDelay) w.Ue(cpb);
        // A count of 32, one above the limit, still gets its 33 entries, so the unit is whole
        // apart from the count. Above 40 no entries are written.
        uint64_t n = cpb > 40 ? 0 : cpb + 1;
        // The NAL entries of a sub-layer come first and then its VCL entries, both with the same
        // count.
        for (int kind = 0; kind < 2; ++kind) {
            if (!(kind == 0 ? h.nal : h.vcl)) continue;
            for (uint64_t k = 0; k < n; ++k) {
                w.Ue(7811 + k);
                w.Ue(15624 + k);
                if (h.subPic) {
                    w.Ue(100 + k);
                    w.Ue(200 + k);
                }
                w.Bit(k & 1);
            }
        }
    }
}

inline Bytes BuildSps(const SpsFields& f) {
    BitWriter w;
    w.Bits(f.vpsId, 4);
    w.Bits(f.maxSubLayersMinus1, 3);
    w.Bit(1);
    WritePtl(w, f.ptl, f.maxSubLayersMinus1);
    w.Ue(f.id);
    w.Ue(f.chroma);
    // The standard has this flag for 4:4:4 only; written for another format it would shift the
    // width.
    if (f.chroma == 3) w.Bit(f.separatePlanes);
    w.Ue(f.width);
    w.Ue(f.height);
    w.Bit(f.window);
    if (f.window) {
        w.Ue(f.winL);
        w.Ue(f.winR);
        w.Ue(f.winT);
        w.Ue(f.winB);
    }
    w.Ue(0);
    w.Ue(0);
    w.Ue(f.log2PocLsbMinus4);
    w.Bit(1);  // sps_sub_layer_ordering_info_present_flag
    for (uint32_t i = 0; i <= f.maxSubLayersMinus1; ++i) {
        w.Ue(4);
        w.Ue(2);
        w.Ue(5);
    }
    w.Ue(0);  // log2_min_luma_coding_block_size_minus3
    // The smallest coding block is 8, and three doublings make coding tree blocks of 64.
    w.Ue(3);
    w.Ue(0);
    w.Ue(3);
    w.Ue(0);
    w.Ue(0);
    w.Bit(f.scalingEnabled);
    if (f.scalingEnabled) {
        w.Bit(f.scalingData);
        if (f.scalingData) WriteScalingLists(w);
    }
    w.Bit(0);  // amp
    w.Bit(1);  // sao
    w.Bit(f.pcm);
    if (f.pcm) {
        w.Bits(7, 4);
        w.Bits(6, 4);
        w.Ue(0);
        w.Ue(2);
        w.Bit(1);
    }
    w.Ue(f.rpsCount >= 0 ? uint64_t(f.rpsCount) : f.rps.size());
    for (size_t i = 0; i < f.rps.size(); ++i) {
        const RpsFields& r = f.rps[i];
        if (i != 0) w.Bit(r.predicted);
        if (r.predicted) {
            w.Bit(r.sign);
            w.Ue(r.absDeltaMinus1);
            // The second flag is written only when the first is off; a used entry is kept by
            // definition. The number of pairs is not checked against the set before, so the test
            // has to supply its entries plus one.
            for (const auto& uu : r.usedAndUseDelta) {
                w.Bit(uu.first);
                if (!uu.first) w.Bit(uu.second);
            }
        } else {
            w.Ue(r.negCount != UINT64_MAX ? r.negCount : r.negMinus1.size());
            w.Ue(r.posCount != UINT64_MAX ? r.posCount : r.posMinus1.size());
            for (uint64_t d : r.negMinus1) {
                w.Ue(d);
                w.Bit(1);
            }
            for (uint64_t d : r.posMinus1) {
                w.Ue(d);
                w.Bit(d % 2 == 0);
            }
        }
    }
    w.Bit(f.longTerm);
    if (f.longTerm) {
        w.Ue(f.ltCount >= 0 ? uint64_t(f.ltCount) : f.ltLsb.size());
        for (size_t i = 0; i < f.ltLsb.size(); ++i) {
            // The width follows log2PocLsbMinus4: 4 gives 8 bits, so values up to 255 fit.
            w.Bits(f.ltLsb[i], int(f.log2PocLsbMinus4 + 4));
            w.Bit(i % 2 == 0);
        }
    }
    w.Bit(1);  // sps_temporal_mvp_enabled_flag
    w.Bit(1);  // strong_intra_smoothing_enabled_flag
    w.Bit(f.vui);
    if (f.vui) {
        w.Bit(1);  // aspect_ratio_info_present_flag
        if (f.extendedSar) {
            w.Bits(255, 8);
            w.Bits(4, 16);
            w.Bits(3, 16);
        } else {
            w.Bits(1, 8);
        }
        w.Bit(0);  // overscan
        w.Bit(1);  // video_signal_type_present_flag
        w.Bits(5, 3);
        w.Bit(0);
        w.Bit(1);
        w.Bits(1, 8);
        w.Bits(1, 8);
        w.Bits(1, 8);
        w.Bit(1);  // chroma_loc_info_present_flag
        w.Ue(1);
        w.Ue(2);
        w.Bit(0);  // neutral chroma
        w.Bit(0);  // field_seq_flag
        w.Bit(0);  // frame_field_info_present_flag
        // These offsets, 2 on the right and 4 at the bottom, are a display hint and no part of the
        // conformance window. The hand-made test expects 1280 x 720 with them present, so the
        // parser has to read them without cropping.
        w.Bit(1);  // default_display_window_flag
        w.Ue(0);
        w.Ue(2);
        w.Ue(0);
        w.Ue(4);
        w.Bit(f.timing);
        if (f.timing) {
            w.Bits(f.numUnitsInTick, 32);
            w.Bits(f.timeScale, 32);
            w.Bit(1);  // vui_poc_proportional_to_timing_flag
            w.Ue(0);
            w.Bit(f.hrd);
            if (f.hrd) WriteHrd(w, f.hrdFields, f.maxSubLayersMinus1);
        }
        w.Bit(f.restriction);
        if (f.restriction) {
            w.Bit(0);
            w.Bit(1);
            w.Bit(1);
            w.Ue(0);
            w.Ue(2);
            w.Ue(1);
            w.Ue(15);
            w.Ue(15);
        }
    }
    w.Bit(0);  // sps_extension_present_flag
    w.Trailing();
    return Nal(33, w.Raw());
}

struct PpsFields {
    uint64_t id = 0;
    uint64_t spsId = 0;
    uint32_t extraBits = 0;
};

// A whole PPS of the plain kind libx265 writes, so that other tools read it to its end.
inline Bytes BuildPps(const PpsFields& f) {
    BitWriter w;
    w.Ue(f.id);
    w.Ue(f.spsId);
    w.Bit(0);  // dependent_slice_segments_enabled_flag
    w.Bit(0);  // output_flag_present_flag
    // A three-bit field, so at most 7. It tells how many flag bits stand before slice_type in the
    // slices that use this PPS.
    w.Bits(f.extraBits, 3);
    w.Bit(1);  // sign_data_hiding_enabled_flag
    w.Bit(0);  // cabac_init_present_flag
    w.Ue(0);
    w.Ue(0);
    w.Se(0);   // init_qp_minus26
    w.Bit(0);  // constrained_intra_pred_flag
    w.Bit(0);  // transform_skip_enabled_flag
    w.Bit(0);  // cu_qp_delta_enabled_flag
    w.Se(0);
    w.Se(0);
    w.Bit(0);  // pps_slice_chroma_qp_offsets_present_flag
    w.Bit(0);  // weighted_pred_flag
    w.Bit(0);  // weighted_bipred_flag
    w.Bit(0);  // transquant_bypass_enabled_flag
    w.Bit(0);  // tiles_enabled_flag
    w.Bit(0);  // entropy_coding_sync_enabled_flag
    w.Bit(1);  // pps_loop_filter_across_slices_enabled_flag
    w.Bit(0);  // deblocking_filter_control_present_flag
    w.Bit(0);  // pps_scaling_list_data_present_flag
    w.Bit(0);  // lists_modification_present_flag
    w.Ue(0);   // log2_parallel_merge_level_minus2
    w.Bit(0);  // slice_segment_header_extension_present_flag
    w.Bit(0);  // pps_extension_present_flag
    w.Trailing();
    return Nal(34, w.Raw());
}

// The start of a first slice segment (the rest of the header and the data are filler).
inline Bytes BuildSlice(uint32_t nalType, uint32_t sliceType, uint64_t ppsId = 0, uint32_t extraBits = 0,
                        uint8_t tag = 0x5A, size_t payload = 6, bool first = true) {
    BitWriter w;
    w.Bit(first);
    // Types 16 to 23 are random access pictures and carry no_output_of_prior_pics_flag here; for
    // other types the PPS id follows at once.
    if (nalType >= 16 && nalType <= 23) w.Bit(0);
    w.Ue(ppsId);
    // A later segment gets neither flags nor a slice type. Filler stands where its address would
    // be, which is enough for a test that expects a refusal.
    if (first) {
        for (uint32_t i = 0; i < extraBits; ++i) w.Bit(1);
        w.Ue(sliceType);
    }
    for (size_t i = 0; i < payload; ++i) w.Bits(tag, 8);
    w.Trailing();
    return Nal(nalType, w.Raw());
}

// ---- ffmpeg ----

using Element = std::pair<std::string, int64_t>;

struct TracedUnit {
    uint32_t type = 64;
    std::vector<Element> elements;
};

// ffmpeg's trace_headers of an Annex B H.265 file: one entry per NAL unit of the packets (the
// extradata copy at the start is left out), element names without their indexes.
inline std::vector<TracedUnit> TraceHeaders(const std::string& file) {
    // The trace is logged on stderr, so that is merged into the output. Copying the stream passes
    // the packets through the filter without decoding them, so even slices with filler data can be
    // traced.
    std::string out = h264test::RunCommand("ffmpeg -hide_banner -nostdin -nostats -f hevc -i '" + file +
                                           "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<TracedUnit> units;
    std::istringstream in(out);
    bool inPackets = false;
    for (std::string line; std::getline(in, line);) {
        // Log lines look like "[trace_headers @ 0x...] 1 nal_unit_type 100001 = 33". What follows
        // the bracket is split into position, name, bits, equals sign and value; lines of another
        // form are passed over.
        const size_t tag = line.find("[trace_headers");
        const size_t close = tag == std::string::npos ? tag : line.find("] ", tag);
        if (close == std::string::npos) continue;
        std::string body = line.substr(close + 2);
        if (body.rfind("Packet:", 0) == 0) {
            inPackets = true;
            continue;
        }
        if (!inPackets) continue;
        std::istringstream fields(body);
        std::string position, name, bits, eq;
        int64_t value = 0;
        // Titles ("Sequence Parameter Set", "User Data Unregistered") are not elements.
        if (!(fields >> position) || position.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!(fields >> name >> bits >> eq >> value) || eq != "=") continue;
        // Cuts an index such as [0] from the name, since the comparison goes by name and order
        // alone.
        name = name.substr(0, name.find('['));
        if (name == "scaling_list_delta_coeff") name = "scaling_list_delta_coef";  // ffmpeg's spelling
        // This element opens the NAL header, so it marks the start of a new unit. Elements seen
        // before the first one have no unit to go to and are dropped.
        if (name == "forbidden_zero_bit" && position == "0") units.push_back({});
        if (units.empty()) continue;
        if (name == "nal_unit_type") units.back().type = static_cast<uint32_t>(value);
        units.back().elements.emplace_back(name, value);
    }
    return units;
}

// Writes units as an Annex B file.
inline bool WriteAnnexB(const std::string& path, const std::vector<Bytes>& units) {
    Bytes all;
    // Puts a start code in front of each unit. The units have to be escaped already, as Nal leaves
    // them, or a payload could contain a start code of its own.
    for (const Bytes& u : units) all = h264test::Cat({all, h264test::kStartCode, u});
    return h264test::WriteFile(path, all);
}

// KORIDU_BINARY_DIR has to be defined by the build as a string.
inline std::string TempPath(const std::string& name) { return std::string(KORIDU_BINARY_DIR) + "/" + name; }

}  // namespace h265test
