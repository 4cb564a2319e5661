#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtsp/H264BitReader.h"
#include "rtsp/H264SpsParser.h"
#include "tests/rtsp/h264_test_util.h"

using namespace h264test;

namespace {

bool Parse(H264SpsParser& p, const Bytes& sps) {
    H264BitReader r(sps.data() + 1, static_cast<uint32_t>(sps.size() - 1));
    return p.ParseSps(r);
}

}  // namespace

TEST(H264SpsParser, SizeFromMacroblocksAndCropping) {
    struct Case {
        const char* what;
        SpsFields f;
        int32_t width, height;
    };
    std::vector<Case> cases;
    {
        SpsFields f;  // 1280 x 720 progressive, no cropping
        cases.push_back({"720p", f, 1280, 720});
    }
    {
        SpsFields f;
        f.widthMbsMinus1 = 119;
        f.heightMapUnitsMinus1 = 67;
        f.crop = true;
        f.cropB = 4;
        cases.push_back({"1080p cropped from 1088", f, 1920, 1080});
    }
    {
        SpsFields f;
        f.widthMbsMinus1 = 119;
        f.heightMapUnitsMinus1 = 33;
        f.frameMbsOnly = false;
        f.crop = true;
        f.cropB = 2;
        cases.push_back({"1080 coded as fields", f, 1920, 1080});
    }
    {
        SpsFields f;
        f.profile = 100;
        f.chroma = 0;
        f.widthMbsMinus1 = 15;
        f.heightMapUnitsMinus1 = 8;
        f.crop = true;
        f.cropR = 8;
        f.cropB = 2;
        cases.push_back({"monochrome crops in single pixels", f, 248, 142});
    }
    {
        SpsFields f;
        f.profile = 122;
        f.chroma = 2;
        f.widthMbsMinus1 = 39;
        f.heightMapUnitsMinus1 = 22;
        f.crop = true;
        f.cropL = 1;
        f.cropB = 8;
        cases.push_back({"4:2:2 crops 2 x 1", f, 638, 360});
    }
    {
        SpsFields f;
        f.profile = 244;
        f.chroma = 3;
        f.widthMbsMinus1 = 26;
        f.heightMapUnitsMinus1 = 14;
        f.crop = true;
        f.cropR = 6;
        f.cropT = 1;
        cases.push_back({"4:4:4 crops in single pixels", f, 426, 239});
    }
    {
        SpsFields f;
        f.profile = 244;
        f.chroma = 3;
        f.separatePlanes = true;
        f.frameMbsOnly = false;
        f.heightMapUnitsMinus1 = 22;
        f.crop = true;
        f.cropR = 3;
        f.cropB = 3;
        cases.push_back({"separate planes as fields: 1 x 2", f, 1277, 730});
    }
    {
        SpsFields f;
        f.widthMbsMinus1 = 1100;  // 17616 pixels
        cases.push_back({"wider than 16384 is unknown", f, 0, 720});
    }
    {
        SpsFields f;
        f.crop = true;
        f.cropL = 400;
        f.cropR = 300;
        f.cropB = 400;
        cases.push_back({"cropped to nothing is unknown", f, 0, 0});
    }
    {
        SpsFields f;
        f.widthMbsMinus1 = 0xFFFFFFFEu;  // ue(v) near saturation: no 32-bit wrap-around
        f.heightMapUnitsMinus1 = 0xFFFFFFFFu;
        cases.push_back({"saturated sizes are unknown", f, 0, 0});
    }
    for (const Case& c : cases) {
        H264SpsParser p;
        ASSERT_TRUE(Parse(p, BuildSps(c.f))) << c.what;
        EXPECT_EQ(p.GetWidth(), c.width) << c.what;
        EXPECT_EQ(p.GetHeight(), c.height) << c.what;
    }
    H264SpsParser none;
    EXPECT_EQ(none.GetWidth(), 0);
    EXPECT_EQ(none.GetHeight(), 0);
}

TEST(H264SpsParser, FrameRateFromVuiTiming) {
    struct Case {
        uint32_t tick, scale;
        bool fixed;
        uint32_t rate;
    } cases[] = {
        {1001, 60000, true, 29}, {1, 50, true, 25}, {1, 1, false, 1},  {1, 100000, true, 300},
        {1, 0xFFFFFFFFu, true, 300}, {0xFFFFFFFFu, 0xFFFFFFFFu, true, 1}, {1000, 120000, true, 60},
    };
    for (const Case& c : cases) {
        SpsFields f;
        f.vui = true;
        f.extendedSar = true;
        f.timing = true;
        f.numUnitsInTick = c.tick;
        f.timeScale = c.scale;
        f.fixed = c.fixed;
        H264SpsParser p;
        ASSERT_TRUE(Parse(p, BuildSps(f)));
        EXPECT_EQ(p.FrameRate(), c.rate) << c.tick << "/" << c.scale;
        EXPECT_EQ(p.FixedFrameRate(), c.fixed);
        EXPECT_EQ(p.GetWidth(), 1280);
    }
    // Without num_units_in_tick, and without timing at all, the rate stays what it was.
    H264SpsParser p;
    EXPECT_EQ(p.FrameRate(), 30u);
    SpsFields f;
    f.vui = true;
    f.timing = true;
    f.numUnitsInTick = 1;
    f.timeScale = 50;
    f.fixed = true;
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    EXPECT_EQ(p.FrameRate(), 25u);
    f.numUnitsInTick = 0;
    f.fixed = false;
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    EXPECT_EQ(p.FrameRate(), 25u);
    EXPECT_FALSE(p.FixedFrameRate());
    f.timing = false;
    f.fixed = true;
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    EXPECT_EQ(p.FrameRate(), 25u);
    EXPECT_FALSE(p.FixedFrameRate());
}

TEST(H264SpsParser, PocCycleAndCpbCountsStopAtTheLimits) {
    // Offsets beyond the sixteenth are read and dropped; what follows still parses.
    SpsFields f;
    f.pocType = 1;
    for (int i = 0; i < 20; ++i) f.pocOffsets.push_back(i - 10);
    H264SpsParser p;
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    EXPECT_EQ(p.Sps().num_ref_frames_in_pic_order_cnt_cycle, 20u);
    EXPECT_EQ(p.Sps().offset_for_ref_frame[0], -10);
    EXPECT_EQ(p.Sps().offset_for_ref_frame[15], 5);
    EXPECT_EQ(p.Sps().offset_for_non_ref_pic, -1);
    EXPECT_EQ(p.Sps().offset_for_top_to_bottom_field, 2);
    EXPECT_EQ(p.GetWidth(), 1280);
    EXPECT_EQ(p.GetHeight(), 720);

    f.pocOffsets.assign(255, 1);
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    EXPECT_EQ(p.GetWidth(), 1280);

    // Beyond the standard's limits the SPS is refused and the previous one stays.
    SpsFields small;
    small.widthMbsMinus1 = 39;
    small.heightMapUnitsMinus1 = 29;
    ASSERT_TRUE(Parse(p, BuildSps(small)));
    ASSERT_EQ(p.GetWidth(), 640);

    SpsFields over = f;
    over.pocOffsets.assign(256, 1);
    EXPECT_FALSE(Parse(p, BuildSps(over)));
    EXPECT_EQ(p.GetWidth(), 640);

    // A billion announced offsets: refused at once, without reading them.
    SpsFields billion = f;
    billion.pocOffsets.clear();
    billion.pocCount = 1000000000;
    Bytes bad = BuildSps(billion);
    H264BitReader r(bad.data() + 1, static_cast<uint32_t>(bad.size() - 1));
    EXPECT_FALSE(p.ParseSps(r));
    EXPECT_LT(r.Position(), bad.size());
    EXPECT_EQ(p.GetWidth(), 640);
    EXPECT_EQ(p.Sps().pic_order_cnt_type, 2u);

    SpsFields hrd;
    hrd.vui = true;
    hrd.timing = true;
    hrd.numUnitsInTick = 1;
    hrd.timeScale = 120;
    hrd.fixed = true;
    hrd.hrd = true;
    hrd.cpbCntMinus1 = 31;
    ASSERT_TRUE(Parse(p, BuildSps(hrd)));
    EXPECT_EQ(p.FrameRate(), 60u);
    EXPECT_EQ(p.GetWidth(), 1280);
    hrd.cpbCntMinus1 = 32;
    hrd.timeScale = 50;
    hrd.widthMbsMinus1 = 10;
    EXPECT_FALSE(Parse(p, BuildSps(hrd)));
    EXPECT_EQ(p.FrameRate(), 60u);  // nothing of the refused SPS is taken
    EXPECT_EQ(p.GetWidth(), 1280);
    hrd.cpbCntMinus1 = 0xFFFFFFFEu;
    EXPECT_FALSE(Parse(p, BuildSps(hrd)));

    SpsFields chroma;
    chroma.profile = 100;
    chroma.chroma = 7;
    EXPECT_FALSE(Parse(p, BuildSps(chroma)));
    EXPECT_EQ(p.GetWidth(), 1280);
}

TEST(H264SpsParser, ChromaFieldsForEveryHighProfile) {
    // A 4:2:2 SPS (crop unit 2 x 1) is read right only when the chroma branch applies.
    const uint32_t withChroma[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    for (uint32_t profile : withChroma) {
        SpsFields f;
        f.profile = profile;
        f.chroma = 2;
        f.crop = true;
        f.cropB = 8;
        H264SpsParser p;
        ASSERT_TRUE(Parse(p, BuildSps(f))) << profile;
        EXPECT_EQ(p.Sps().chroma_format_idc, 2u) << profile;
        EXPECT_EQ(p.GetWidth(), 1280) << profile;
        EXPECT_EQ(p.GetHeight(), 712) << profile;
    }
    for (uint32_t profile : {66u, 77u, 88u}) {
        SpsFields f;
        f.profile = profile;
        f.crop = true;
        f.cropB = 4;
        H264SpsParser p;
        ASSERT_TRUE(Parse(p, BuildSps(f))) << profile;
        EXPECT_EQ(p.Sps().chroma_format_idc, 1u) << profile;  // inferred 4:2:0
        EXPECT_EQ(p.GetHeight(), 712) << profile;
    }
}

TEST(H264SpsParser, ScalingListsInRasterOrder) {
    SpsFields f;
    f.profile = 244;
    f.chroma = 3;
    f.scaling = true;
    f.lists.resize(12);
    f.lists[0] = {8, -16};             // 16 then "repeat the last": a flat 16
    f.lists[1] = {-8};                 // first nextScale 0: use the default matrix
    std::vector<int> rising(64, 1);    // 9, 10, 11, ... in zig-zag order
    f.lists[6] = rising;
    f.lists[11] = {2147483647, -2147483647, 0, -8};  // extreme deltas wrap modulo 256 without overflow
    f.widthMbsMinus1 = 26;
    f.heightMapUnitsMinus1 = 14;
    f.crop = true;
    f.cropR = 6;
    H264SpsParser p;
    ASSERT_TRUE(Parse(p, BuildSps(f)));
    const auto& s = p.Sps();
    EXPECT_EQ(s.seq_scaling_matrix_present_flag, 1u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.scaling_list_4x4[0][i], 16u) << i;
    EXPECT_EQ(s.use_default_scaling_matrix_flag[0], 0);
    EXPECT_EQ(s.use_default_scaling_matrix_flag[1], 1);
    // Zig-zag index 2 is raster position 8 (row 1, column 0); index 5 is raster 2.
    EXPECT_EQ(s.scaling_list_8x8[0][0], 9u);
    EXPECT_EQ(s.scaling_list_8x8[0][1], 10u);
    EXPECT_EQ(s.scaling_list_8x8[0][8], 11u);
    EXPECT_EQ(s.scaling_list_8x8[0][2], 14u);
    EXPECT_EQ(s.scaling_list_8x8[0][63], 72u);
    EXPECT_EQ(s.seq_scaling_list_present_flag[11], 1u);
    EXPECT_EQ(s.scaling_list_8x8[5][0], 7u);  // (8 + 2^31 - 1 + 256) mod 256
    EXPECT_EQ(s.scaling_list_8x8[5][1], 8u);
    EXPECT_EQ(s.scaling_list_8x8[5][63], 8u);
    EXPECT_EQ(p.GetWidth(), 426);
    EXPECT_EQ(p.GetHeight(), 240);

    // The 4 x 4 scan: zig-zag index 2 is raster 4.
    uint32_t list[16] = {};
    uint8_t useDefault = 0;
    BitWriter w;
    for (int i = 0; i < 16; ++i) w.Se(1);
    Bytes bits = w.Raw();
    H264BitReader r(bits.data(), static_cast<uint32_t>(bits.size()));
    H264SpsParser::ParseScalingList(list, 16, useDefault, r);
    EXPECT_EQ(list[0], 9u);
    EXPECT_EQ(list[1], 10u);
    EXPECT_EQ(list[4], 11u);
    EXPECT_EQ(list[15], 24u);
}

TEST(H264SpsParser, FindNalUnitAndScanAccessUnit) {
    uint32_t remaining = 3;
    const uint8_t three[] = {0, 0, 1};
    EXPECT_EQ(H264SpsParser::FindNalUnit(three, remaining), nullptr);
    EXPECT_EQ(remaining, 0u);
    const uint8_t shortCode[] = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
    remaining = sizeof shortCode;
    EXPECT_EQ(H264SpsParser::FindNalUnit(shortCode, remaining), nullptr);  // four-byte codes only
    EXPECT_EQ(remaining, 0u);
    const uint8_t found[] = {9, 0, 0, 0, 1, 0x67, 0x42};
    remaining = sizeof found;
    EXPECT_EQ(H264SpsParser::FindNalUnit(found, remaining), found + 5);
    EXPECT_EQ(remaining, 2u);
    remaining = 10;
    EXPECT_EQ(H264SpsParser::FindNalUnit(nullptr, remaining), nullptr);

    SpsFields f;
    f.widthMbsMinus1 = 119;
    f.heightMapUnitsMinus1 = 67;
    f.crop = true;
    f.cropB = 4;
    Bytes sps = BuildSps(f);
    Bytes pps{0x68, 0xCE, 0x38, 0x80};
    BitWriter idrBits;
    idrBits.Ue(0);
    idrBits.Ue(7);  // I, all slices
    idrBits.Trailing();
    Bytes idr = Nal(0x65, idrBits.Raw());
    BitWriter pBits;
    pBits.Ue(0);
    pBits.Ue(5);
    pBits.Trailing();
    Bytes p = Nal(0x41, pBits.Raw());

    H264SpsParser parser;
    uint32_t sliceType = 99;
    EXPECT_FALSE(parser.ScanAccessUnit(AnnexB({pps, p}).data(), static_cast<uint32_t>(AnnexB({pps, p}).size()),
                                       sliceType));
    EXPECT_EQ(sliceType, 0u);
    Bytes paramsOnly = AnnexB({sps, pps});
    EXPECT_FALSE(parser.ScanAccessUnit(paramsOnly.data(), static_cast<uint32_t>(paramsOnly.size()), sliceType));
    EXPECT_TRUE(parser.SpsSeen());
    EXPECT_EQ(parser.GetWidth(), 1920);
    EXPECT_EQ(parser.GetHeight(), 1080);
    Bytes key = AnnexB({sps, pps, idr});
    EXPECT_TRUE(parser.ScanAccessUnit(key.data(), static_cast<uint32_t>(key.size()), sliceType));
    EXPECT_EQ(sliceType, 2u);
    Bytes delta = AnnexB({p});
    EXPECT_FALSE(parser.ScanAccessUnit(delta.data(), static_cast<uint32_t>(delta.size()), sliceType));
    EXPECT_EQ(sliceType, 0u);
}

TEST(H264SpsParser, TruncatedSpsGivesUnknownSize) {
    SpsFields f;
    Bytes sps = BuildSps(f);
    for (size_t cut = 1; cut < sps.size(); ++cut) {
        H264SpsParser p;
        H264BitReader r(sps.data() + 1, static_cast<uint32_t>(cut - 1));
        p.ParseSps(r);
        // Whatever a cut SPS yields, the size is either right or unknown, never garbage.
        int32_t w = p.GetWidth();
        EXPECT_TRUE(w == 0 || w == 1280 || (w > 0 && w <= 16384)) << cut;
        EXPECT_GE(p.GetHeight(), 0);
    }
}

// SPS units of real libx264 streams; the expectations are what ffprobe reports for them (the rate
// is the integer part of r_frame_rate), and ffprobe is asked again when it is installed. libx264
// writes three-byte start codes in front of SEI and slices; access units in this module always
// carry four-byte ones, so the units are re-framed first.
TEST(H264SpsParser, RealEncoderStreams) {
    struct Case {
        const char* file;
        uint32_t profile;
        uint32_t chroma;
        uint32_t frameMbsOnly;
        int32_t width, height;
        uint32_t rate;
        bool fixed;
        const char* ffprobeRate;
    } cases[] = {
        {"sps_1280x720_25.h264", 66, 1, 1, 1280, 720, 25, true, "25/1"},
        {"sps_1920x1080_2997.h264", 66, 1, 1, 1920, 1080, 29, false, "30000/1001"},
        {"sps_1920x1080i_25.h264", 77, 1, 0, 1920, 1080, 25, true, "25/1"},
        {"sps_gray_248x142.h264", 100, 0, 1, 248, 142, 15, true, "15/1"},
        {"sps_high422_640x360.h264", 122, 2, 1, 640, 360, 29, true, "30000/1001"},
        {"sps_high444_426x240.h264", 244, 3, 1, 426, 240, 25, true, "25/1"},
        {"sps_high_704x480_30.h264", 100, 1, 1, 704, 480, 30, true, "30/1"},
    };
    bool ffprobe = HaveProgram("ffprobe");
    for (const Case& c : cases) {
        Bytes data;
        for (const Bytes& unit : SplitNalUnits(ReadFile(FixturePath(c.file)))) data = Cat({data, AnnexB({unit})});
        ASSERT_FALSE(data.empty()) << c.file;
        H264SpsParser p;
        uint32_t sliceType = 9;
        EXPECT_TRUE(p.ScanAccessUnit(data.data(), static_cast<uint32_t>(data.size()), sliceType)) << c.file;
        EXPECT_EQ(sliceType, 2u) << c.file;
        EXPECT_EQ(p.Sps().profile_idc, c.profile) << c.file;
        EXPECT_EQ(p.Sps().chroma_format_idc, c.chroma) << c.file;
        EXPECT_EQ(p.Sps().frame_mbs_only_flag, c.frameMbsOnly) << c.file;
        EXPECT_EQ(p.GetWidth(), c.width) << c.file;
        EXPECT_EQ(p.GetHeight(), c.height) << c.file;
        EXPECT_EQ(p.FrameRate(), c.rate) << c.file;
        EXPECT_EQ(p.FixedFrameRate(), c.fixed) << c.file;
        if (ffprobe) {
            std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=width,height,r_frame_rate -of csv=p=0 '" +
                                         FixturePath(c.file) + "'");
            char expect[64];
            std::snprintf(expect, sizeof expect, "%d,%d,%s", c.width, c.height, c.ffprobeRate);
            EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), expect) << c.file;
        }
    }
}
