// Capability answers: the key=value table, codec lists, analytic keys, the PTZ gate and the
// motion-detection model.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "device/Capabilities.h"
#include "device/StreamProfiles.h"

namespace {

struct Parsed {
    MotionCapabilities motion;
    IvmdCapabilities ivmd;
    CapabilityTable table;
    StreamProfile profile;
    bool result = false;
};

// Answer lines joined with CR LF.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

const char* const kPlainArea[] = {"video_server.vmd.supported=yes", "video_server.vmd.area_num=4",
                                  "video_server.vmd.area.x.min=0",  "video_server.vmd.area.x.max=639",
                                  "video_server.vmd.area.y.min=0",  "video_server.vmd.area.y.max=479"};

std::string PlainArea(const std::string& extra = "") {
    std::string s;
    for (const char* l : kPlainArea) s += std::string(l) + "\r\n";
    return s + extra;
}

struct Case {
    const char* name;
    std::string answer;
    std::function<void(Parsed&)> setup;   // before parsing (identification's values)
    std::function<void(const Parsed&)> check;
};

TEST(CapabilityParser, CaseTable) {
    const Case cases[] = {
        {"empty answer empties the table and changes nothing else", "",
         [](Parsed& p) {
             p.table["old"] = "x";
             p.motion.motionKind = 7;
         },
         [](const Parsed& p) {
             EXPECT_TRUE(p.table.empty());
             EXPECT_EQ(p.motion.motionKind, 7);
             EXPECT_EQ(p.motion.areaWidth, 640);
             EXPECT_EQ(p.profile.supportedCodecs, std::set<int>({0}));
         }},
        {"first '=' splits; empty values and lines without '=' are dropped", Lines({"a=b=c", "b=", "noequals", "=v"}),
         nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.table.size(), 2u);
             EXPECT_EQ(p.table.Get("a"), "b=c");
             EXPECT_FALSE(p.table.Has("b"));
             EXPECT_EQ(p.table.Get(""), "v");  // an empty key is kept
         }},
        {"a later duplicate wins", Lines({"k=1", "k=2"}), nullptr,
         [](const Parsed& p) { EXPECT_EQ(p.table.Get("k"), "2"); }},
        {"LF-only text is one line", "a=1\nb=2\nc=3", nullptr,
         [](const Parsed& p) {
             ASSERT_EQ(p.table.size(), 1u);
             EXPECT_EQ(p.table.Get("a"), "1\nb=2\nc=3");
         }},
        {"last line without CR LF; lone CR stays in the value", "x=1\ry=2\r\nlast=z", nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.table.Get("x"), "1\ry=2");
             EXPECT_EQ(p.table.Get("last"), "z");
         }},
        {"codec list, case-insensitive", Lines({"video_server.image.format=JPEG, H264,h265"}), nullptr,
         [](const Parsed& p) { EXPECT_EQ(p.profile.supportedCodecs, std::set<int>({0, 5, 6})); }},
        {"codec list adds only known names", Lines({"video_server.image.format=H264_CABAC,vp8,,mpeg4 mjpeg"}),
         [](Parsed& p) { p.profile.supportedCodecs = {6}; },
         [](const Parsed& p) { EXPECT_EQ(p.profile.supportedCodecs, std::set<int>({0, 4, 5, 6})); }},
        {"analytic keys", Lines({"video_server.ivmd.supported=yes", "video_server.ivmd.mode=intruder,, loitering foo 4",
                                 "video_server.ivmd.condition_num=300"}),
         [](Parsed& p) {
             p.ivmd.modes = {9};
             p.ivmd.advanced = true;
         },
         [](const Parsed& p) {
             EXPECT_TRUE(p.ivmd.supported);
             EXPECT_EQ(p.ivmd.modes, std::vector<uint8_t>({1, 2, 0, 5}));
             EXPECT_EQ(p.ivmd.conditionCount, 300 % 256);
             EXPECT_TRUE(p.ivmd.advanced);  // the dump's flag is not touched here
         }},
        {"analytic supported other than yes", Lines({"video_server.ivmd.supported=YES"}),
         [](Parsed& p) { p.ivmd.supported = true; }, [](const Parsed& p) { EXPECT_FALSE(p.ivmd.supported); }},
        {"PTZ with endless pan keeps the motion model", PlainArea(Lines({"video_server.cam_ctrl.ptz.supported=yes",
                                                                         "video_server.cam_ctrl.ptz.pan_range.type=endless"})),
         [](Parsed& p) { p.motion.areaWidth = 0; },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.motionKind, 0);
             EXPECT_EQ(p.motion.areaWidth, 0);
             EXPECT_EQ(p.table.size(), 8u);
         }},
        {"PTZ with limited pan keeps the motion model",
         PlainArea(Lines({"video_server.cam_ctrl.ptz.supported=yes", "video_server.cam_ctrl.ptz.pan_range.type=limited"})),
         nullptr, [](const Parsed& p) { EXPECT_EQ(p.motion.motionKind, 0); }},
        {"PTZ with another pan range reads the VMD keys",
         PlainArea(Lines({"video_server.cam_ctrl.ptz.supported=yes", "video_server.cam_ctrl.ptz.pan_range.type=none"})),
         nullptr, [](const Parsed& p) { EXPECT_EQ(p.motion.motionKind, 1); }},
        {"PTZ without a pan range reads the VMD keys", PlainArea(Lines({"video_server.cam_ctrl.ptz.supported=yes"})),
         nullptr, [](const Parsed& p) { EXPECT_EQ(p.motion.motionKind, 1); }},
        {"plain area keys min/max", PlainArea(), nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.motionKind, 1);
             EXPECT_EQ(p.motion.areaCount, 4);
             EXPECT_EQ(p.motion.areaWidth, 640);
             EXPECT_EQ(p.motion.areaHeight, 480);
         }},
        {"plain area keys max/to",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area.x.max=0", "video_server.vmd.area.x.to=639",
                "video_server.vmd.area.y.min=0", "video_server.vmd.area.y.max=479"}),
         nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, 640);
             EXPECT_EQ(p.motion.areaHeight, 480);
         }},
        {"supported other than yes: kind 1, no areas", Lines({"video_server.vmd.supported=no", "video_server.vmd.area_num=4"}),
         nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.motionKind, 1);
             EXPECT_EQ(p.motion.areaCount, 0);
             EXPECT_EQ(p.motion.areaWidth, 1);  // no bounds found
             EXPECT_EQ(p.motion.areaHeight, 1);
         }},
        {"16:9 group only, 4:3 image reads the 4:3 group",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area_16_9.x.min=0", "video_server.vmd.area_16_9.x.max=639",
                "video_server.vmd.area_16_9.y.min=0", "video_server.vmd.area_16_9.y.max=359"}),
         [](Parsed& p) { p.motion.wideImage = 0; },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, 1);
             EXPECT_EQ(p.motion.areaHeight, 1);
         }},
        {"wide image reads the 16:9 group",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area_16_9.x.min=0", "video_server.vmd.area_16_9.x.max=639",
                "video_server.vmd.area_16_9.y.min=0", "video_server.vmd.area_16_9.y.max=359",
                "video_server.vmd.area_16_9_rotate.x.min=0", "video_server.vmd.area_16_9_rotate.x.max=359",
                "video_server.vmd.area_16_9_rotate.y.min=0", "video_server.vmd.area_16_9_rotate.y.max=639"}),
         [](Parsed& p) {
             p.motion.wideImage = 1;
             p.motion.rotation = 0;
         },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, 640);
             EXPECT_EQ(p.motion.areaHeight, 360);
         }},
        {"wide image rotated 270 reads the rotate group",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area_4_3.x.min=0",
                "video_server.vmd.area_16_9_rotate.x.min=0", "video_server.vmd.area_16_9_rotate.x.max=359",
                "video_server.vmd.area_16_9_rotate.y.min=0", "video_server.vmd.area_16_9_rotate.y.max=639"}),
         [](Parsed& p) {
             p.motion.wideImage = 1;
             p.motion.rotation = 270;
         },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, 360);
             EXPECT_EQ(p.motion.areaHeight, 640);
         }},
        {"rotate group with three keys gives extents 1",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area_16_9.x.min=0",
                "video_server.vmd.area_16_9_rotate.x.min=0", "video_server.vmd.area_16_9_rotate.x.max=359",
                "video_server.vmd.area_16_9_rotate.y.min=0"}),
         [](Parsed& p) {
             p.motion.wideImage = 1;
             p.motion.rotation = 90;
         },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, 1);
             EXPECT_EQ(p.motion.areaHeight, 1);
         }},
        {"bounds without vmd.supported are dropped", Lines({"video_server.vmd.area.x.min=0", "video_server.vmd.area.x.max=99"}),
         [](Parsed& p) { p.motion.areaWidth = 321; },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.motionKind, 0);
             EXPECT_EQ(p.motion.areaWidth, 321);
         }},
        {"sensitivity step 6: named levels 0..5", PlainArea(Lines({"video_server.vmd.detect_sens.step=6"})), nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.sensitivityMin, 0);
             EXPECT_EQ(p.motion.sensitivityMax, 5);
             EXPECT_TRUE(p.motion.namedLevels);
             EXPECT_FALSE(p.motion.sensitivityRange);
             EXPECT_EQ(p.motion.levelNames,
                       std::deque<std::string>({"low", "mid", "high", "high1", "high2", "high3"}));
         }},
        {"sensitivity step 10: range 1..10", PlainArea(Lines({"video_server.vmd.detect_sens.step=10"})), nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.sensitivityMin, 1);
             EXPECT_EQ(p.motion.sensitivityMax, 10);
             EXPECT_TRUE(p.motion.sensitivityRange);
             EXPECT_FALSE(p.motion.namedLevels);
             EXPECT_TRUE(p.motion.levelNames.empty());
         }},
        {"sensitivity step 1: 1..1, no flag", PlainArea(Lines({"video_server.vmd.detect_sens.step=1"})), nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.sensitivityMin, 1);
             EXPECT_EQ(p.motion.sensitivityMax, 1);
             EXPECT_FALSE(p.motion.sensitivityRange);
             EXPECT_FALSE(p.motion.namedLevels);
         }},
        {"no sensitivity step keeps the range but clears the flags and names", PlainArea(),
         [](Parsed& p) {
             p.motion.sensitivityMin = 0;
             p.motion.sensitivityMax = 5;
             p.motion.namedLevels = true;
             p.motion.levelNames = {"low"};
             p.motion.encoderStyle = true;
             p.motion.areaType = true;
             p.motion.sharedSensitivity = true;
             p.motion.coordinateOffset = 59;
         },
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.sensitivityMin, 0);
             EXPECT_EQ(p.motion.sensitivityMax, 5);
             EXPECT_FALSE(p.motion.namedLevels);
             EXPECT_TRUE(p.motion.levelNames.empty());
             EXPECT_FALSE(p.motion.encoderStyle);
             EXPECT_FALSE(p.motion.areaType);
             EXPECT_FALSE(p.motion.sharedSensitivity);
             EXPECT_EQ(p.motion.coordinateOffset, 0);
         }},
        {"area size steps", PlainArea(Lines({"video_server.vmd.detect_area_size.step=8"})), nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaSizeMin, 1);
             EXPECT_EQ(p.motion.areaSizeMax, 8);
             EXPECT_TRUE(p.motion.areaSizeRange);
         }},
        {"area size step 1 sets no flag", PlainArea(Lines({"video_server.vmd.detect_area_size.step=1"})), nullptr,
         [](const Parsed& p) { EXPECT_FALSE(p.motion.areaSizeRange); }},
        {"non-numeric values read as 0",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area_num=many", "video_server.vmd.area.x.min=a",
                "video_server.vmd.area.x.max=b"}),
         nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaCount, 0);
             EXPECT_EQ(p.motion.areaWidth, 1);
         }},
        {"30-digit and negative bounds saturate instead of wrapping",
         Lines({"video_server.vmd.supported=yes", "video_server.vmd.area.x.min=999999999999999999999999999999",
                "video_server.vmd.area.x.max=999999999999999999999999999999",
                "video_server.vmd.area.y.min=-999999999999999999999999999999", "video_server.vmd.area.y.max=-5",
                "video_server.vmd.detect_sens.step=999999999999999999999999999999"}),
         nullptr,
         [](const Parsed& p) {
             EXPECT_EQ(p.motion.areaWidth, INT_MAX);
             EXPECT_EQ(p.motion.areaHeight, INT_MIN);
             EXPECT_EQ(p.motion.sensitivityMax, INT_MAX);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        if (c.setup) c.setup(p);
        p.result = ParseCapabilities(c.answer.c_str(), p.motion, p.ivmd, p.table, p.profile);
        EXPECT_TRUE(p.result);
        c.check(p);
    }
}

TEST(CapabilityParser, NullAnswerAndReadsOfAbsentKeys) {
    Parsed p;
    p.table["x"] = "1";
    EXPECT_TRUE(ParseCapabilities(nullptr, p.motion, p.ivmd, p.table, p.profile));
    EXPECT_TRUE(p.table.empty());
    EXPECT_EQ(p.table.Get("missing"), "");
    EXPECT_EQ(p.table.Number("missing"), 0);
    EXPECT_TRUE(p.table.empty());  // reads add nothing
}

TEST(CapabilityParser, IntToString) {
    EXPECT_EQ(IntToString(0), "0");
    EXPECT_EQ(IntToString(-17), "-17");
    EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
}

}  // namespace
