// Image capture modes: mode lists, fisheye views and the three choosers of the current mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/CaptureModes.h"

namespace {

typedef std::vector<std::string> Names;

StreamProfile WithStreams(const Names& names) {
    StreamProfile p;
    for (const std::string& n : names) p.streamMap[StreamKey(5, 0, n)] = StreamGroup();
    return p;
}

TEST(CaptureModes, ModeLists) {
    struct Case {
        std::string value;
        Names expected;
    } cases[] = {
        {"2m,8m_fisheye_QuadPTZ", {"2m", "8m_fisheye_QuadPTZ", "8m_fisheye_QuadPTZ.fisheye", "8m_fisheye_QuadPTZ.QuadPTZ"}},
        {"2m, 8m_fisheye_QuadPTZ ", {"2m", "8m_fisheye_QuadPTZ", "8m_fisheye_QuadPTZ.fisheye", "8m_fisheye_QuadPTZ.QuadPTZ"}},
        {"2m,,vga", {"2m", "", "vga"}},
        {"a,b,", {"a", "b"}},
        {",", {""}},
        {"", {}},
        {"1m_panorama_fisheye", {"1m_panorama_fisheye", "1m_panorama_fisheye.1m_panorama", "1m_panorama_fisheye.fisheye"}},
        {"wpanorama_SinglePTZ", {"wpanorama_SinglePTZ", "wpanorama_SinglePTZ.wpanorama", "wpanorama_SinglePTZ.SinglePTZ"}},
        {"8m_fisheye_quadptz", {"8m_fisheye_quadptz"}},  // layouts compare case-sensitively
    };
    for (const Case& c : cases) {
        Names out{"kept"};
        ParseModeList(out, c.value);
        Names expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << '"' << c.value << '"';
    }
}

TEST(CaptureModes, StaticTables) {
    const auto& layouts = FisheyeLayoutTable();
    EXPECT_EQ(layouts.size(), 15u);
    EXPECT_EQ(layouts.at("8m_fisheye_wpanorama"), "8m_fisheye_wpanorama.fisheye");
    EXPECT_EQ(layouts.at("1m_panorama_fisheye"), "1m_panorama_fisheye.1m_panorama");
    EXPECT_EQ(layouts.at("panorama_SinglePTZ"), "panorama_SinglePTZ.panorama");
    EXPECT_EQ(FisheyeViewModels(), std::set<std::string>({"WV-SFV481", "WV-SFN480"}));
    EXPECT_EQ(PlainCaptureModes().size(), 9u);
    EXPECT_TRUE(PlainCaptureModes().count("8m_30"));
    EXPECT_FALSE(PlainCaptureModes().count("1_3m"));
}

TEST(CaptureModes, BaseNameAndStreamModes) {
    EXPECT_EQ(ModeBaseName("8m_fisheye_QuadPTZ.fisheye"), "8m_fisheye_QuadPTZ");
    EXPECT_EQ(ModeBaseName("2m"), "2m");
    EXPECT_EQ(ModeBaseName(".x"), "");
    StreamProfile p = WithStreams({"", "2m"});
    p.streamMap[StreamKey(0, 0, "jpegonly")] = StreamGroup();
    EXPECT_FALSE(HasStreamMode(p, ""));
    EXPECT_TRUE(HasStreamMode(p, "2m"));
    EXPECT_TRUE(HasStreamMode(p, "jpegonly"));
    EXPECT_FALSE(HasStreamMode(p, "2M"));
}

struct ChoiceCase {
    const char* name;
    Names streams;                           // mode names that have streams
    std::function<void(StreamProfile&)> choose;
    std::string expected;                    // image mode afterwards; "before" stays when nothing is chosen
};

TEST(CaptureModes, Choosers) {
    const Names m13{"1_3m", "1_3m_r16_9", "1_3m_r16_9_60fps"};
    const ChoiceCase cases[] = {
        {"1_3m at 16:9 and 60 fps", m13, [&](StreamProfile& p) { SelectCaptureModes(p, m13, "1_3m", "16_9", "60", ""); },
         "1_3m_r16_9_60fps"},
        {"16:9 without 60 fps", m13, [&](StreamProfile& p) { SelectCaptureModes(p, m13, "1_3m", "16_9", "30", ""); },
         "1_3m_r16_9"},
        {"1_3m not listed is no plain mode", {"1_3m_r16_9", "1_3m_r16_9_60fps"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"1_3m_r16_9", "1_3m_r16_9_60fps"}, "1_3m", "16_9", "60", ""); },
         "before"},
        {"ratio 16:9 without a wide mode still adds _60fps", {"2m", "2m_60fps"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"2m_60fps"}, "2m", "16_9", "60", ""); }, "2m_60fps"},
        {"SVGA at 4:3", {"2m_r4_3_800"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"2m_r4_3_800", "2m_r16_9"}, "2m", "4_3", "", "1"); },
         "2m_r4_3_800"},
        {"SVGA at 16:9 with a wide mode", {"2m_r16_9_800"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"2m_r16_9_800", "2m_r16_9"}, "2m", "16_9", "60", "1"); },
         "2m_r16_9_800"},
        {"SVGA 0 counts as none", {"2m"}, [](StreamProfile& p) { SelectCaptureModes(p, {"2m"}, "2m", "4_3", "", "0"); },
         "2m"},
        {"empty selection: vga replaces 1_3m", {"1_3m", "vga"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"1_3m", "vga"}, "", "", "", ""); }, "vga"},
        {"empty selection: 1_3m alone", {"1_3m"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"1_3m", "vga"}, "", "", "", ""); }, "1_3m"},
        {"listed mode without streams", {"vga"}, [](StreamProfile& p) { SelectCaptureModes(p, {"2m"}, "2m", "", "", ""); },
         "before"},
        {"crop not listed, with crop streams", {"crop"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"2m"}, "crop", "", "", ""); }, "crop"},
        {"crop not listed, no crop streams", {"2m"},
         [](StreamProfile& p) { SelectCaptureModes(p, {"2m"}, "crop", "", "", ""); }, "before"},
        {"neither listed nor plain", {"abc"}, [](StreamProfile& p) { SelectCaptureModes(p, {"2m"}, "abc", "", "", ""); },
         "before"},
        {"9m layout on a view model", {"8m_fisheye_QuadPTZ", "9m_fisheye_QuadPTZ"},
         [](StreamProfile& p) { ComposeFisheyeMode("WV-SFN480", p, "9m", "double_f_4"); }, "8m_fisheye_QuadPTZ"},
        {"9m layout on another model", {"8m_fisheye_QuadPTZ", "9m_fisheye_QuadPTZ"},
         [](StreamProfile& p) { ComposeFisheyeMode("WV-SFV130", p, "9m", "double_f_4"); }, "9m_fisheye_QuadPTZ"},
        {"3m double_f_4", {"3m_double_f_4"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "3m", "double_f_4"); },
         "3m_double_f_4"},
        {"5m double_2_f", {"5m_fisheye_wpanorama"},
         [](StreamProfile& p) { ComposeFisheyeMode("", p, "5m", "double_2_f"); }, "5m_fisheye_wpanorama"},
        {"1_3m double_1_f", {"1m_fisheye_panorama"},
         [](StreamProfile& p) { ComposeFisheyeMode("", p, "1_3m", "double_1_f"); }, "1m_fisheye_panorama"},
        {"empty selection double_f_4", {"fisheye_QuadPTZ"},
         [](StreamProfile& p) { ComposeFisheyeMode("", p, "", "double_f_4"); }, "fisheye_QuadPTZ"},
        {"4stream whatever the selection", {"4stream"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "4stream"); },
         "4stream"},
        {"ptz_4", {"QuadPTZ"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "ptz_4"); }, "QuadPTZ"},
        {"ptz_1", {"SinglePTZ"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "ptz_1"); }, "SinglePTZ"},
        {"fisheye pattern", {"9m_fisheye"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "fisheye"); },
         "9m_fisheye"},
        {"other pattern names the selection", {"9m"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "zz"); },
         "9m"},
        {"composed mode without streams", {"2m"}, [](StreamProfile& p) { ComposeFisheyeMode("", p, "9m", "ptz_4"); },
         "before"},
        {"fisheye mode without the 1_3m marker", {"fisheye_QuadPTZ"},
         [](StreamProfile& p) { Normalize13mFisheyeMode(p, "1_3m_fisheye_QuadPTZ"); }, "fisheye_QuadPTZ"},
        {"1m_wpanorama 1_3m fisheye", {"1m_wpanorama_fisheye"},
         [](StreamProfile& p) { Normalize13mFisheyeMode(p, "1m_wpanorama_1_3m_fisheye"); }, "1m_wpanorama_fisheye"},
        {"other fisheye mode as it stands", {"8m_fisheye_QuadPTZ"},
         [](StreamProfile& p) { Normalize13mFisheyeMode(p, "8m_fisheye_QuadPTZ"); }, "8m_fisheye_QuadPTZ"},
        {"fisheye mode without streams", {"wpanorama_1_3m_fisheye"},
         [](StreamProfile& p) { Normalize13mFisheyeMode(p, "wpanorama_1_3m_fisheye"); }, "before"},
    };
    for (const ChoiceCase& c : cases) {
        StreamProfile p = WithStreams(c.streams);
        p.imageMode = "before";
        c.choose(p);
        EXPECT_EQ(p.imageMode, c.expected) << c.name;
    }
}

}  // namespace
