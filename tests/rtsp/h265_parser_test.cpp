// The H.265 bit reader and parameter-set parser: element-by-element agreement with ffmpeg's
// trace_headers on libx265 output and on hand-made units that libx265 never writes, picture size
// and frame rate as ffprobe reports them, and the refusal of damaged units.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtsp/H265BitReader.h"
#include "rtsp/H265Parser.h"
#include "tests/rtsp/h265_test_util.h"

using namespace h265test;

namespace {

// Packs a string of 0 and 1 characters into bytes without adding emulation prevention bytes, so
// the codes in the reader test reach the reader bit for bit as they are written there.
Bytes FromBits(const char* bits) {
    BitWriter w;
    w.Str(bits);
    return w.Raw();
}

// Collects what the parser reports through its trace hook. The hook is a plain function pointer
// with a context pointer, so Take is static and finds its object through the context. The name is
// copied into a std::string, so the parser's pointer has to be valid only during the call.
struct TraceSink {
    std::vector<Element> elements;
    static void Take(void* context, const char* name, int64_t value) {
        static_cast<TraceSink*>(context)->elements.emplace_back(name, value);
    }
};

// Our elements of one unit, as the parser read them.
std::vector<Element> ParseTraced(H265Parser& parser, const Bytes& unit, bool& accepted) {
    // The sink lives on this stack frame while the parser holds its address, so the trace has to
    // be detached before the return. A parser that is used again would otherwise write into a dead
    // object.
    TraceSink sink;
    parser.SetTrace(&TraceSink::Take, &sink);
    const uint32_t type = NalType(unit);
    const uint32_t n = static_cast<uint32_t>(unit.size());
    if (type == 32)
        accepted = parser.ParseVps(unit.data(), n) >= 0;
    else if (type == 33)
        accepted = parser.ParseSps(unit.data(), n) >= 0;
    else if (type == 34)
        accepted = parser.ParsePps(unit.data(), n) >= 0;
    else {
        // Slice headers go in without the two-byte NAL header and with the type passed apart,
        // while the parameter-set calls take the whole unit. The subtraction n - 2 is unsigned and
        // would wrap on a shorter unit; ExpectAgreement passes slices only when they are longer
        // than two bytes.
        H265SliceHeader h;
        accepted = parser.ParseSliceHeader(unit.data() + 2, n - 2, type, h);
    }
    parser.SetTrace(nullptr, nullptr);
    return sink.elements;
}

// Elements we read that ffmpeg splits or names by profile: compared through the ones around them.
bool ComparedByName(const std::string& name) {
    // Both sides have to drop these names. The filter runs on our list, and ffmpeg's list is then
    // cut down to the names that are left in ours, so the names disappear from both.
    return name.find("reserved_43bits") == std::string::npos && name.find("inbld_flag") == std::string::npos;
}

// The two lists from a few elements before their first difference.
std::string Difference(const std::vector<Element>& ours, const std::vector<Element>& theirs) {
    // The first differing index, or the shorter length when one list is the start of the other. Up
    // to seven elements of each list are printed around it: a difference at 10 shows 7 to 13.
    // Below 3 the window starts at 0, because i - 3 would wrap in size_t.
    size_t i = 0;
    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
    std::string out;
    for (const auto* list : {&ours, &theirs}) {
        out += list == &ours ? "ours:\n" : "ffmpeg:\n";
        for (size_t k = i < 3 ? 0 : i - 3; k < list->size() && k < i + 4; ++k)
            out += "  " + (*list)[k].first + " = " + std::to_string((*list)[k].second) + "\n";
    }
    return out;
}

// Parses every parameter set and first slice segment of an Annex B file with one parser and
// checks each against ffmpeg's trace of the same unit. Returns the parser for further checks.
void ExpectAgreement(const std::string& file, H265Parser& parser, const std::string& label, size_t* checked = nullptr) {
    std::vector<Bytes> units = h264test::SplitNalUnits(h264test::ReadFile(file));
    std::vector<TracedUnit> traced = TraceHeaders(file);
    // The loop pairs units with traced units by index, so a shorter trace would be read past its
    // end. ASSERT macros leave only this function: a caller carries on with its own checks after a
    // failure here.
    ASSERT_GE(traced.size(), units.size()) << label << ": ffmpeg traced fewer units than the file holds";
    size_t compared = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t type = NalType(units[i]);
        // Guards the pairing by index. If one side had split the file differently, the comparisons
        // from that unit on would set unrelated units against each other, so the first mismatch of
        // types ends the check.
        ASSERT_EQ(type, traced[i].type) << label << " unit " << i;
        // The top bit of the first payload byte is first_slice_segment_in_pic_flag. Later segments
        // of a picture have it clear and are passed over, since ParseSliceHeader refuses them. The
        // size test comes first so that byte 2 exists.
        const bool slice = IsSlice(type) && units[i].size() > 2 && (units[i][2] & 0x80);
        if (type < 32 && !slice) continue;
        if (type > 34) continue;
        bool accepted = false;
        // The same parser takes the units in file order. A slice header can be read only after the
        // PPS it names, and that PPS leads on to its SPS, so the order of this loop matters.
        std::vector<Element> ours = ParseTraced(parser, units[i], accepted);
        EXPECT_TRUE(accepted) << label << " unit " << i << " (type " << type << ") refused";
        std::set<std::string> names;
        std::vector<Element> mine;
        for (const Element& e : ours) {
            if (!ComparedByName(e.first)) continue;
            names.insert(e.first);
            mine.push_back(e);
        }
        std::vector<Element> theirs;
        // ffmpeg traces the whole slice header while the parser stops early, so its list is
        // reduced to the names the parser reported for this unit. For those names the count, the
        // order and the values all have to match, repeated elements included.
        for (const Element& e : traced[i].elements)
            if (names.count(e.first)) theirs.push_back(e);
        EXPECT_TRUE(mine == theirs) << label << " unit " << i << " (type " << type << ")\n"
                                    << Difference(mine, theirs);
        ++compared;
    }
    // At least four units have to be compared, which is one more than a lone VPS, SPS and PPS. A
    // file whose slices were all passed over would otherwise count as agreement.
    EXPECT_GT(compared, 3u) << label;
    if (checked) *checked = compared;
}

struct Probed {
    int width = 0, height = 0;
    double rate = 0;
};

// Reads one line such as 642,362,30000/1001 into width, height and a rate of about 29.97. The rate
// stays 0 unless all four numbers are read and the denominator is not zero, so failed output shows
// up as a mismatch in the caller.
Probed ProbeStream(const std::string& file) {
    std::string out = h264test::RunCommand("ffprobe -v error -f hevc -select_streams v:0 -show_entries "
                                           "stream=width,height,r_frame_rate -of csv=p=0 '" + file + "'");
    Probed p;
    unsigned num = 0, den = 1;
    if (std::sscanf(out.c_str(), "%d,%d,%u/%u", &p.width, &p.height, &num, &den) == 4 && den) p.rate = double(num) / den;
    return p;
}

bool HaveFfmpeg() { return h264test::HaveProgram("ffmpeg") && h264test::HaveProgram("ffprobe"); }

}  // namespace

// In the read cases a 03 after two zero bytes is dropped: 00 00 03 01 yields 00 00 01. The second
// case needs the zero count to restart after a dropped byte, since it holds two such sequences. In
// 00 00 03 the payload is only two bytes long, and the last eight of the 24 bits are filled with
// zeros, as is the low byte of AB00.
TEST(H265BitReader, EmulationPreventionAndExpGolomb) {
    struct Case {
        Bytes in;
        uint32_t bits;
        uint32_t value;
    } reads[] = {
        {{0x00, 0x00, 0x03, 0x01}, 24, 0x000001},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, 32, 0x00000000},
        {{0x00, 0x00, 0x03}, 24, 0x000000},
        {{0xAB}, 16, 0xAB00},
    };
    for (const Case& c : reads) {
        H265BitReader r(c.in.data(), static_cast<uint32_t>(c.in.size()));
        EXPECT_EQ(r.ReadBits(c.bits), c.value);
    }
    // Each code is given with both of its readings. The signed value comes from the unsigned one:
    // odd k gives (k + 1) / 2 and even k gives -k / 2, so 3 becomes 2 and 4 becomes -2. UINT64_MAX
    // and INT64_MIN mark a code that has no value.
    struct Golomb {
        const char* bits;
        uint64_t ue;
        int64_t se;
    } codes[] = {
        {"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00101", 4, -2},
        // 32 zeros: 2^32 - 1 plus 32 bits, beyond 32 bits and not wrapped.
        {"00000000000000000000000000000000" "1" "11111111111111111111111111111111", 8589934590ull, -4294967295ll},
        {"00000000000000000000000000000000" "1" "00000000000000000000000000000000", 4294967295ull, 2147483648ll},
        // A 33rd zero is no value of the standard.
        {"000000000000000000000000000000000" "1", UINT64_MAX, INT64_MIN},
    };
    for (const Golomb& g : codes) {
        Bytes data = FromBits(g.bits);
        H265BitReader r(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(r.ReadUe64(), g.ue) << g.bits;
        // A second reader is needed because the first one has already consumed the code.
        H265BitReader s(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(s.ReadSe64(), g.se) << g.bits;
    }
    // Past the end: zeros, and the reader says so.
    Bytes one{0x80};
    // The single byte 0x80 holds the code "1" and seven zero bits. Reading exactly those eight
    // bits does not exhaust the reader; asking for more does. Past the end it sees nothing but
    // zeros, so the next Exp-Golomb read runs over 32 zeros and returns the no-value mark instead
    // of looping on.
    H265BitReader r(one.data(), 1);
    EXPECT_EQ(r.ReadUe64(), 0u);
    EXPECT_FALSE(r.Exhausted());
    EXPECT_EQ(r.ReadBits(7), 0u);
    EXPECT_FALSE(r.Exhausted());
    EXPECT_EQ(r.ReadUe64(), UINT64_MAX);
    EXPECT_TRUE(r.Exhausted());
}

// libx265 streams of each kind the cameras send: every VPS, SPS, PPS and first slice segment
// header reads element for element as ffmpeg reads it, and the size and rate are ffprobe's.
TEST(H265Parser, AgreesWithTraceHeadersOnLibx265Streams) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    // Neither 642 nor 362 is a multiple of 8, the smallest coding block of H.265, so the coded
    // picture is larger and the size comes out right only through the conformance window. Its
    // offsets count chroma units, which is why the same size is tried with each chroma format. The
    // fps column is rounded down: 30000/1001 gives 29.
    struct Case {
        const char* name;
        const char* size;
        const char* rate;
        const char* pixFmt;
        const char* args;
        const char* params;
        uint32_t width, height, fps;
        uint32_t chroma;
    } cases[] = {
        {"crop_1080p", "1920x1080", "25", "yuv420p", "-preset ultrafast", "bframes=0", 1920, 1080, 25, 1},
        {"odd_420", "642x362", "30000/1001", "yuv420p", "", "bframes=2", 642, 362, 29, 1},
        {"odd_422", "642x362", "25", "yuv422p", "", "bframes=2", 642, 362, 25, 2},
        {"odd_444", "642x362", "25", "yuv444p", "", "bframes=2", 642, 362, 25, 3},
        {"odd_gray", "642x362", "15", "gray", "", "bframes=2", 642, 362, 15, 0},
        {"temporal_layers", "320x240", "25", "yuv420p", "", "temporal-layers=1:bframes=3", 320, 240, 25, 1},
        {"scaling_default", "320x240", "50", "yuv420p", "", "scaling-list=default", 320, 240, 50, 1},
        {"interlaced_fields", "320x240", "25", "yuv420p", "", "interlace=tff", 320, 240, 25, 1},
        {"hrd_vbv", "320x240", "25", "yuv420p", "", "hrd=1:vbv-bufsize=500:vbv-maxrate=500:bframes=3", 320, 240, 25, 1},
    };
    for (const Case& c : cases) {
        const std::string file = TempPath(std::string("h265_parser_") + c.name + ".hevc");
        std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=") +
                          c.size + ":r=" + c.rate + " -frames:v 5 -pix_fmt " + c.pixFmt + " " + c.args +
                          " -c:v libx265 -x265-params log-level=error:pools=1:frame-threads=1:" + c.params +
                          " -f hevc '" + file + "' 2>&1";
        // ffmpeg logs errors only and its stderr is merged into the output, so an empty string
        // means that the stream was made. A missing encoder or a refused option ends the test here
        // with its message.
        ASSERT_EQ(h264test::RunCommand(cmd), "") << c.name;
        H265Parser parser;
        ExpectAgreement(file, parser, c.name);
        Probed p = ProbeStream(file);
        EXPECT_EQ(parser.GetWidth(), uint32_t(p.width)) << c.name;
        EXPECT_EQ(parser.GetHeight(), uint32_t(p.height)) << c.name;
        // The cast drops the fraction, as FrameRate does, so 29.97 from ffprobe is compared as 29.
        EXPECT_EQ(parser.FrameRate(), uint32_t(p.rate)) << c.name;
        EXPECT_EQ(parser.GetWidth(), c.width) << c.name;
        EXPECT_EQ(parser.GetHeight(), c.height) << c.name;
        EXPECT_EQ(parser.FrameRate(), c.fps) << c.name;
        // Has to hold before the next line: a negative id, meaning that no SPS is active, would
        // turn into a huge index when cast to unsigned.
        ASSERT_GE(parser.ActiveSpsId(), 0);
        const H265SpsRecord& sps = parser.Sps(uint32_t(parser.ActiveSpsId()));
        EXPECT_EQ(sps.chroma_format_idc, c.chroma) << c.name;
        if (std::string(c.name) == "temporal_layers") {
            EXPECT_EQ(sps.sps_max_sub_layers_minus1, 1);
            // One entry per sub-layer: a minus1 value of 1 stands for two sub-layers, hence two
            // entries.
            EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1.size(), 2u);
        }
        if (std::string(c.name) == "scaling_default") {
            // Lists switched on without data mean the default tables of the standard. The parser
            // must not look for list data that is not in the unit, or the elements after it would
            // be misread.
            EXPECT_EQ(sps.scaling_list_enabled_flag, 1);
            EXPECT_EQ(sps.sps_scaling_list_data_present_flag, 0);
        }
        if (std::string(c.name) == "interlaced_fields") EXPECT_EQ(sps.vui.field_seq_flag, 1);
        if (std::string(c.name) == "hrd_vbv") {
            EXPECT_EQ(sps.vui.vui_hrd_parameters_present_flag, 1);
            EXPECT_EQ(sps.vui.hrd_parameters.nal_sub_layer.size(), 1u);
        }
    }
}

namespace {

// Reference picture sets: an explicit one, then sets predicted from the one before.
SpsFields RichSps() {
    SpsFields f;
    f.width = 1280;
    f.height = 720;
    f.maxSubLayersMinus1 = 2;
    f.ptl.subLayers = {{true, true}, {false, true}};
    f.scalingEnabled = true;
    f.scalingData = true;
    f.pcm = true;
    RpsFields first;
    // Entries are gaps minus one, counted outwards from the current picture: {0, 1} gives -1 and
    // then -1 - 2 = -3, and the positive {0} gives +1.
    first.negMinus1 = {0, 1};
    first.posMinus1 = {0};
    RpsFields second;  // from {-1, -3, +1} with deltaRps -1: {-2, -4, -1} and 0 left out
    second.predicted = true;
    second.sign = true;
    second.absDeltaMinus1 = 0;
    // One pair for each of the three entries of the set before, in the order -1, -3, +1, and a
    // last one for the reference picture itself, which adds deltaRps alone and gives -1. The
    // second pair keeps -4 in the set but marks it unused by the current picture.
    second.usedAndUseDelta = {{true, true}, {false, true}, {true, true}, {true, true}};
    RpsFields third;  // from {-1, -2, -4} with deltaRps +2, dropping one entry
    third.predicted = true;
    third.sign = false;
    third.absDeltaMinus1 = 1;
    // The entries before are -1, -2 and -4, and +2 turns them into +1, 0 and -2, with the last
    // pair giving +2. The pair {false, false} drops the second entry, so the set ends as {-2} and
    // {1, 2}.
    third.usedAndUseDelta = {{true, true}, {false, false}, {true, true}, {false, true}};
    f.rps = {first, second, third};
    f.longTerm = true;
    f.log2PocLsbMinus4 = 4;
    f.ltLsb = {3, 200, 17};
    f.vui = true;
    f.extendedSar = true;
    f.timing = true;
    f.numUnitsInTick = 1001;
    f.timeScale = 60000;
    f.hrd = true;
    f.hrdFields.vcl = true;
    f.hrdFields.subPic = true;
    // The three sub-layers take three different paths through WriteHrd: fixed rate with two
    // buffers, not fixed in general but fixed within the sequence with three buffers, and low
    // delay, where no buffer count is written and one buffer is implied.
    f.hrdFields.fixedGeneral = {true, false, false};
    f.hrdFields.lowDelay = {false, false, true};
    f.hrdFields.cpbCntMinus1 = {1, 2, 0};
    f.restriction = true;
    return f;
}

}  // namespace

// What libx265 never writes, made with the test bit writer: inter-predicted reference picture
// sets, long-term pictures, PCM, explicit scaling lists, VPS timing and sub-picture HRD. ffmpeg
// reads these units element for element as we do.
TEST(H265Parser, HandMadeUnitsAgreeWithTraceHeaders) {
    VpsFields vf;
    vf.maxSubLayersMinus1 = 2;
    vf.ptl.subLayers = {{true, true}, {false, true}};
    vf.maxLayerId = 3;
    vf.numLayerSetsMinus1 = 2;
    vf.timing = true;
    vf.numUnitsInTick = 3600;
    vf.timeScale = 90000;
    vf.pocProportional = true;
    vf.ticksPocDiffMinus1 = 1;
    const Bytes vps = BuildVps(vf);
    const Bytes sps = BuildSps(RichSps());
    PpsFields pf;
    pf.extraBits = 2;
    const Bytes pps = BuildPps(pf);
    // The last argument has to equal the PPS's extraBits. With another number of flag bits the
    // parser would start reading slice_type at the wrong bit. Types 19 and 1 are an IDR and a
    // trailing picture, with slice types 2 (I) and 1 (P).
    const Bytes idr = BuildSlice(19, 2, 0, 2);
    const Bytes trail = BuildSlice(1, 1, 0, 2);

    H265Parser parser;
    ASSERT_EQ(parser.ParseVps(vps.data(), uint32_t(vps.size())), 0);
    EXPECT_EQ(parser.FrameRate(), 25u);  // from the VPS while no SPS is known
    ASSERT_EQ(parser.ParseSps(sps.data(), uint32_t(sps.size())), 0);
    ASSERT_EQ(parser.ParsePps(pps.data(), uint32_t(pps.size())), 0);
    H265SliceHeader h;
    ASSERT_TRUE(parser.ParseSliceHeader(idr.data() + 2, uint32_t(idr.size() - 2), 19, h));
    EXPECT_EQ(h.slice_reserved_flag.size(), 2u);
    EXPECT_EQ(h.slice_type, 2);
    EXPECT_EQ(parser.GetWidth(), 1280u);
    EXPECT_EQ(parser.GetHeight(), 720u);
    EXPECT_EQ(parser.FrameRate(), 59u);  // 60000 / 1001 from the VUI

    const H265SpsRecord& s = parser.Sps(0);
    ASSERT_EQ(s.st_ref_pic_set.size(), 3u);
    EXPECT_EQ(s.st_ref_pic_set[0].DeltaPocS0, (std::vector<int32_t>{-1, -3}));
    EXPECT_EQ(s.st_ref_pic_set[0].DeltaPocS1, (std::vector<int32_t>{1}));
    // The parser has to order each list by distance, not by the order of the flags: -2, -4 and -1
    // are read in that order and end as -1, -2, -4. The used flags move with their entries, which
    // gives 1, 1, 0.
    EXPECT_EQ(s.st_ref_pic_set[1].DeltaPocS0, (std::vector<int32_t>{-1, -2, -4}));
    EXPECT_TRUE(s.st_ref_pic_set[1].DeltaPocS1.empty());
    EXPECT_EQ(s.st_ref_pic_set[1].UsedByCurrPicS0, (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(s.st_ref_pic_set[2].DeltaPocS0, (std::vector<int32_t>{-2}));
    EXPECT_EQ(s.st_ref_pic_set[2].DeltaPocS1, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.lt_ref_pic_poc_lsb_sps, (std::vector<uint32_t>{3, 200, 17}));  // 8 bits each
    EXPECT_EQ(s.pcm_sample_bit_depth_luma_minus1, 7);
    EXPECT_EQ(s.log2_diff_max_min_pcm_luma_coding_block_size, 2u);
    EXPECT_EQ(s.vui.sar_width, 4);
    EXPECT_EQ(s.vui.hrd_parameters.cpb_size_du_scale, 4);
    // Sub-layer 1 was given cpb_cnt_minus1 = 2, so three VCL entries are due.
    EXPECT_EQ(s.vui.hrd_parameters.vcl_sub_layer[1].bit_rate_du_value_minus1.size(), 3u);
    // WriteScalingLists writes a list out when sizeId + matrixId is even. 3 + 3 is even, so there
    // are 64 coefficients and the DC value 8 + 3 = 11; 3 + 0 is odd, so that list is only referred
    // to and holds no coefficients.
    EXPECT_EQ(s.scaling_list_data.coefficients[3][3].size(), 64u);
    EXPECT_EQ(s.scaling_list_data.scaling_list_dc_coef_minus8[3][3], 11);
    EXPECT_TRUE(s.scaling_list_data.coefficients[3][0].empty());
    EXPECT_EQ(s.vui.log2_max_mv_length_vertical, 15u);
    // Layer set 0 is not coded, so vps_num_layer_sets_minus1 = 2 gives two rows of flags, for sets
    // 1 and 2.
    EXPECT_EQ(parser.Vps(0).layer_id_included_flag.size(), 2u);

    // The skip comes after the checks on values, so those run on a machine without ffmpeg too.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing: not checked against trace_headers";
    const std::string file = TempPath("h265_parser_handmade.hevc");
    ASSERT_TRUE(WriteAnnexB(file, {vps, sps, pps, idr, trail}));
    H265Parser again;
    ExpectAgreement(file, again, "hand-made");
}

namespace {

// Two units of one type that differ in the element under test: the first holds the largest or
// smallest value still read, the second goes one step or more beyond it.
struct LimitCase {
    const char* what;
    uint32_t type;
    Bytes atLimit, aboveLimit;
};

// Starts from the default SPS for each unit, so changes do not leak between cases. The parameter
// is a plain function pointer, so the lambdas passed here cannot capture.
Bytes SpsWith(void (*change)(SpsFields&)) {
    SpsFields f;
    change(f);
    return BuildSps(f);
}

std::vector<LimitCase> LimitCases() {
    std::vector<LimitCase> cases;
    auto sps = [&](const char* what, void (*at)(SpsFields&), void (*above)(SpsFields&)) {
        cases.push_back({what, 33, SpsWith(at), SpsWith(above)});
    };
    sps("sps id", [](SpsFields& f) { f.id = 15; }, [](SpsFields& f) { f.id = 16; });
    sps("chroma_format_idc", [](SpsFields& f) { f.chroma = 3; }, [](SpsFields& f) { f.chroma = 4; });
    sps("width", [](SpsFields& f) { f.width = 16888; }, [](SpsFields& f) { f.width = 16889; });
    sps("height", [](SpsFields& f) { f.height = 16888; }, [](SpsFields& f) { f.height = 16889; });
    sps("zero height", [](SpsFields& f) { f.height = 1; }, [](SpsFields& f) { f.height = 0; });
    // Offsets count units of two luma samples in 4:2:0. 959 * 2 = 1918 leaves 2 of the 1920
    // columns; one more unit on the right leaves none, and an empty picture has to be refused. The
    // height case does the same with 543 and 544 units of 1088 rows.
    sps("window", [](SpsFields& f) { f.window = true; f.winL = 959; f.winR = 0; },
        [](SpsFields& f) { f.window = true; f.winL = 959; f.winR = 1; });
    sps("window height", [](SpsFields& f) { f.window = true; f.winB = 543; },
        [](SpsFields& f) { f.window = true; f.winB = 544; });
    // The two halves of 2^32 add up to 0 in 32 bits, which would look like no cropping at all. The
    // sum has to be taken in a wider type for the unit to be refused.
    sps("window overflow", [](SpsFields& f) { f.window = true; f.winT = 2; },
        [](SpsFields& f) { f.window = true; f.winT = 2147483648u; f.winB = 2147483648u; });
    sps("log2_max_pic_order_cnt_lsb_minus4", [](SpsFields& f) { f.log2PocLsbMinus4 = 12; },
        [](SpsFields& f) { f.log2PocLsbMinus4 = 13; });
    // The unit above the limit still holds 64 sets and only announces 65, so the count itself has
    // to be refused. The sets are explicit, as RpsFields is by default.
    sps("num_short_term_ref_pic_sets",
        [](SpsFields& f) { f.rps.assign(64, RpsFields()); for (auto& r : f.rps) r.negMinus1 = {0}; },
        [](SpsFields& f) { f.rps.assign(64, RpsFields()); for (auto& r : f.rps) r.negMinus1 = {0}; f.rpsCount = 65; });
    // The limit is on the sum: 8 + 8 = 16 is read, 8 + 9 = 17 is not, although neither count is
    // above 16.
    sps("negative and positive pics",
        [](SpsFields& f) { f.rps.resize(1); f.rps[0].negMinus1.assign(8, 0); f.rps[0].posMinus1.assign(8, 0); },
        [](SpsFields& f) { f.rps.resize(1); f.rps[0].negMinus1.assign(8, 0); f.rps[0].posMinus1.assign(9, 0); });
    sps("negative pics",
        [](SpsFields& f) { f.rps.resize(1); f.rps[0].negMinus1.assign(16, 0); },
        [](SpsFields& f) { f.rps.resize(1); f.rps[0].negMinus1.assign(16, 0); f.rps[0].negCount = 4294967295u; });
    sps("num_long_term_ref_pics_sps", [](SpsFields& f) { f.longTerm = true; f.ltLsb.assign(32, 1); },
        [](SpsFields& f) { f.longTerm = true; f.ltLsb.assign(32, 1); f.ltCount = 33; });
    // HRD parameters are nested in the VUI timing part, so all three flags have to be set for the
    // count to be written at all.
    sps("cpb_cnt_minus1",
        [](SpsFields& f) { f.vui = f.timing = f.hrd = true; f.hrdFields.cpbCntMinus1 = {31}; },
        [](SpsFields& f) { f.vui = f.timing = f.hrd = true; f.hrdFields.cpbCntMinus1 = {32}; });
    sps("sps_max_sub_layers_minus1", [](SpsFields& f) { f.maxSubLayersMinus1 = 6; },
        [](SpsFields& f) { f.maxSubLayersMinus1 = 7; });

    // With maxLayerId 1 a layer set takes two bits, which keeps the unit with 1024 sets small. The
    // same struct is changed between the two builds, so the first unit has to be built before the
    // new value is assigned.
    VpsFields v;
    v.maxLayerId = 1;
    v.numLayerSetsMinus1 = 1023;
    Bytes vpsAt = BuildVps(v);
    v.numLayerSetsMinus1 = 1024;
    cases.push_back({"vps_num_layer_sets_minus1", 32, vpsAt, BuildVps(v)});
    VpsFields layers;
    layers.maxSubLayersMinus1 = 6;
    Bytes layersAt = BuildVps(layers);
    layers.maxSubLayersMinus1 = 7;
    cases.push_back({"vps_max_sub_layers_minus1", 32, layersAt, BuildVps(layers)});

    PpsFields p;
    p.id = 63;
    Bytes ppsAt = BuildPps(p);
    p.id = 64;
    cases.push_back({"pps id", 34, ppsAt, BuildPps(p)});
    // The unit at the limit names SPS 15, which the fresh parser has never seen. A PPS has to be
    // accepted all the same, since parameter sets are tied together only when a slice uses them.
    PpsFields ps;
    ps.spsId = 15;
    Bytes ppsSpsAt = BuildPps(ps);
    ps.spsId = 16;
    cases.push_back({"pps_seq_parameter_set_id", 34, ppsSpsAt, BuildPps(ps)});
    return cases;
}

// Types other than 32 and 33 go to ParsePps, so callers pass parameter sets only. The result is
// the id of the stored set, or a negative value on refusal.
int32_t ParseByType(H265Parser& parser, uint32_t type, const Bytes& unit) {
    const uint32_t n = static_cast<uint32_t>(unit.size());
    if (type == 32) return parser.ParseVps(unit.data(), n);
    if (type == 33) return parser.ParseSps(unit.data(), n);
    return parser.ParsePps(unit.data(), n);
}

}  // namespace

// Every limit: the largest value the standard allows is read, one above is refused, and a
// refusal leaves the records that were there.
TEST(H265Parser, CountsAboveTheirLimitAreRefused) {
    for (const LimitCase& c : LimitCases()) {
        H265Parser parser;
        const int32_t id = ParseByType(parser, c.type, c.atLimit);
        EXPECT_GE(id, 0) << c.what << " at its limit";
        H265Parser keeps;
        // The parser is first filled with sets of id 0, the id that the refused units also carry
        // unless the id is what is tested. None of the refused SPS units is 640 x 360, so a record
        // overwritten before the refusal would change the size read below.
        SpsFields good;
        good.width = 640;
        good.height = 360;
        const Bytes sps = BuildSps(good);
        ASSERT_EQ(keeps.ParseSps(sps.data(), uint32_t(sps.size())), 0);
        const Bytes vps = BuildVps(VpsFields());
        ASSERT_EQ(keeps.ParseVps(vps.data(), uint32_t(vps.size())), 0);
        const Bytes pps = BuildPps(PpsFields());
        ASSERT_EQ(keeps.ParsePps(pps.data(), uint32_t(pps.size())), 0);
        EXPECT_EQ(ParseByType(keeps, c.type, c.aboveLimit), -1) << c.what << " above its limit";
        EXPECT_EQ(keeps.GetWidth(), 640u) << c.what;
        EXPECT_EQ(keeps.GetHeight(), 360u) << c.what;
        EXPECT_TRUE(keeps.HasVps(0) && keeps.HasSps(0) && keeps.HasPps(0)) << c.what;
        // Ids beyond the tables have to be answered with false and not used as an index.
        EXPECT_FALSE(keeps.HasSps(16) || keeps.HasPps(64)) << c.what;
    }
}

// Cut units: every byte prefix of real parameter sets and of hand-made rich ones is either
// refused or read as the whole unit reads, and a refused one changes nothing.
TEST(H265Parser, EveryPrefixIsRefusedOrReadWhole) {
    std::vector<Bytes> units = {BuildSps(RichSps()), BuildVps(VpsFields()), BuildPps(PpsFields())};
    if (HaveFfmpeg()) {
        const std::string file = TempPath("h265_parser_prefix.hevc");
        ASSERT_EQ(h264test::RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                       "testsrc2=s=642x362:r=25 -frames:v 1 -c:v libx265 -x265-params "
                                       "log-level=error:hrd=1:vbv-bufsize=500:vbv-maxrate=500 -f hevc '" + file +
                                       "' 2>&1"),
                  "");
        for (const Bytes& u : h264test::SplitNalUnits(h264test::ReadFile(file)))
            if (NalType(u) >= 32 && NalType(u) <= 34) units.push_back(u);
    }
    for (const Bytes& unit : units) {
        const uint32_t type = NalType(unit);
        H265Parser whole;
        const int32_t id = ParseByType(whole, type, unit);
        ASSERT_GE(id, 0) << "type " << type;
        // A fresh parser per prefix means that a record found afterwards can only come from that
        // prefix. Length 0 is included, where data() may be a null pointer; the full length is
        // not, as it was read into whole above.
        for (size_t n = 0; n < unit.size(); ++n) {
            H265Parser parser;
            const Bytes prefix(unit.begin(), unit.begin() + long(n));
            const int32_t got = ParseByType(parser, type, prefix);
            // A cut may be accepted, for instance when it falls behind the last element the parser
            // needs. Then the id, width and rate have to equal those of the whole unit, so a value
            // made up from zeros past the end cannot pass for a real one.
            if (got < 0) {
                EXPECT_FALSE(parser.HasVps(0) || parser.HasSps(0) || parser.HasPps(0)) << n;
                continue;
            }
            EXPECT_EQ(got, id) << "type " << type << " prefix " << n;
            EXPECT_EQ(parser.GetWidth(), whole.GetWidth()) << "type " << type << " prefix " << n;
            EXPECT_EQ(parser.FrameRate(), whole.FrameRate()) << "type " << type << " prefix " << n;
        }
    }
}

// Slice headers take their facts from the PPS they name, and size and rate come from the SPS
// that PPS names.
TEST(H265Parser, ActiveParameterSetsComeFromTheSliceHeader) {
    H265Parser parser;
    SpsFields big;  // 1920 x 1080, 25 fps
    big.window = true;
    // Four units of two rows take 8 rows off the default 1088 and leave 1080.
    big.winB = 4;
    big.vui = big.timing = true;
    SpsFields small;
    small.id = 1;
    small.width = 640;
    small.height = 360;
    small.vui = small.timing = true;
    small.timeScale = 10;
    PpsFields toSmall;
    toSmall.id = 3;
    toSmall.spsId = 1;
    toSmall.extraBits = 2;
    PpsFields toBig;
    toBig.id = 0;
    // The small SPS comes last of the two, so it is the one in force until a slice is read. The
    // PPS for the big one comes after it and must not change that.
    for (const Bytes& u : {BuildSps(big), BuildSps(small), BuildPps(toSmall), BuildPps(toBig)})
        ASSERT_GE(ParseByType(parser, NalType(u), u), 0);
    // Before any slice the last SPS read is in force.
    EXPECT_EQ(parser.GetWidth(), 640u);
    EXPECT_EQ(parser.FrameRate(), 10u);

    H265SliceHeader h;
    // PPS 0 names SPS 0, so this slice switches width, height and rate to the big picture; the
    // slice with PPS 3 below switches back to SPS 1.
    const Bytes idrBig = BuildSlice(20, 2, 0);
    ASSERT_TRUE(parser.ParseSliceHeader(idrBig.data() + 2, uint32_t(idrBig.size() - 2), 20, h));
    EXPECT_TRUE(h.slice_reserved_flag.empty());
    EXPECT_EQ(parser.GetWidth(), 1920u);
    EXPECT_EQ(parser.GetHeight(), 1080u);
    EXPECT_EQ(parser.FrameRate(), 25u);

    // PPS 3 carries two extra header bits; record 0 carries none.
    const Bytes p = BuildSlice(1, 1, 3, 2);
    ASSERT_TRUE(parser.ParseSliceHeader(p.data() + 2, uint32_t(p.size() - 2), 1, h));
    EXPECT_EQ(h.slice_pic_parameter_set_id, 3);
    EXPECT_EQ(h.slice_reserved_flag, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(h.slice_type, 1);
    EXPECT_EQ(h.no_output_of_prior_pics_flag, 0);
    EXPECT_EQ(parser.GetWidth(), 640u);

    // A PPS that never arrived, a slice_type out of range, a later segment: refused, header kept.
    const Bytes unknown = BuildSlice(1, 1, 5);
    const Bytes badType = BuildSlice(1, 3, 0);
    const Bytes later = BuildSlice(1, 1, 0, 0, 0x5A, 6, false);
    // h still holds the header read with PPS 3. The refused units name PPS 5 or 0, so a parser
    // that wrote into h before it had checked everything would change the id tested here.
    for (const Bytes* u : {&unknown, &badType, &later}) {
        EXPECT_FALSE(parser.ParseSliceHeader(u->data() + 2, uint32_t(u->size() - 2), 1, h));
        EXPECT_EQ(h.slice_pic_parameter_set_id, 3);
    }
    EXPECT_FALSE(parser.ParseSliceHeader(nullptr, 0, 1, h));
    // A PPS with id 3 is no PPS 0.
    H265Parser only3;
    const Bytes pps3 = BuildPps(toSmall);
    ASSERT_EQ(only3.ParsePps(pps3.data(), uint32_t(pps3.size())), 3);
    EXPECT_TRUE(only3.HasPps(3));
    EXPECT_FALSE(only3.HasPps(0));
    EXPECT_EQ(only3.GetWidth(), 0u);
}

TEST(H265Parser, FrameRateFromTimingWithinBounds) {
    // The rate is scale divided by ticks, rounded down and held between 1 and 300: 999/1000 would
    // be 0 and becomes 1, 90000/1 becomes 300. The VUI is asked first, then the VPS; timing with
    // zero ticks counts as missing, and with neither source the rate is 30.
    struct Case {
        const char* what;
        bool vpsTiming;
        uint32_t vpsUnits, vpsScale;
        bool vuiTiming;
        uint32_t vuiUnits, vuiScale;
        uint32_t rate;
    } cases[] = {
        {"no timing", false, 0, 0, false, 0, 0, 30},
        {"VPS 90000/3600", true, 3600, 90000, false, 0, 0, 25},
        {"VUI wins over VPS", true, 3600, 90000, true, 1001, 30000, 29},
        {"VUI without ticks keeps the VPS's", true, 1, 50, true, 0, 30000, 50},
        {"scale below ticks", false, 0, 0, true, 1000, 999, 1},
        {"above 300", false, 0, 0, true, 1, 90000, 300},
        {"VPS without ticks", true, 0, 90000, false, 0, 0, 30},
    };
    for (const Case& c : cases) {
        VpsFields v;
        v.timing = c.vpsTiming;
        v.numUnitsInTick = c.vpsUnits;
        v.timeScale = c.vpsScale;
        SpsFields s;
        s.vui = true;
        s.timing = c.vuiTiming;
        s.numUnitsInTick = c.vuiUnits;
        s.timeScale = c.vuiScale;
        H265Parser parser;
        const Bytes vps = BuildVps(v), sps = BuildSps(s);
        ASSERT_EQ(parser.ParseVps(vps.data(), uint32_t(vps.size())), 0) << c.what;
        ASSERT_EQ(parser.ParseSps(sps.data(), uint32_t(sps.size())), 0) << c.what;
        EXPECT_EQ(parser.FrameRate(), c.rate) << c.what;
    }
}
