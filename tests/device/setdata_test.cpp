// Settings dumps: the KEY,"value" reader, channel count, motion areas of cameras and encoders,
// serial lines, alarm terminals and their alarm selection, and the image-setting scales.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/Setdata.h"
#include "device/StreamProfiles.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

// A dump of KEY,"value" lines, each ended by CR LF.
std::string Dump(const Pairs& pairs) {
    std::string s;
    for (const auto& kv : pairs) s += kv.first + ",\"" + kv.second + "\"\r\n";
    return s;
}

const std::string k30Digits = "999999999999999999999999999999";

TEST(SetdataText, LineTable) {
    struct Case {
        const char* name;
        std::string text;
        Pairs expected;
    } cases[] = {
        {"quoted", "IMAGERATIO,\"16_9\"\r\n", {{"IMAGERATIO", "16_9"}}},
        {"entity quotes", "IMAGERATIO,&quot;16_9&quot;\r\n", {{"IMAGERATIO", "16_9"}}},
        {"entity wins over quote characters", "K,\"a&quot;b&quot;c\"\r\n", {{"K", "b"}}},
        {"unquoted is never stored", "IMAGERATIO,16_9\r\n", {}},
        {"one quote is not a pair", "K,\"16_9\r\n", {}},
        {"two quote characters store the empty value", "K,\"\"\r\n", {{"K", ""}}},
        {"nothing after the comma", "K,\r\nL,\"1\"\r\n", {{"L", "1"}}},
        {"only the first comma splits", "K,\"a,b\",\"c\"\r\n", {{"K", "a,b"}}},
        {"empty key and no comma", ",\"x\"\r\nNOCOMMA\r\nM,\"2\"\r\n", {{"M", "2"}}},
        {"final line without CR LF is read", "A,\"1\"\r\nB,\"2\"", {{"A", "1"}, {"B", "2"}}},
        {"blank lines are skipped", "\r\n\r\nA,\"1\"\r\n\r\nB,\"2\"\r\n\r\n", {{"A", "1"}, {"B", "2"}}},
        {"LF alone does not end a line", "A,\"1\"\nB,\"2\"\r\n", {{"A", "1"}}},
        {"later line wins", "A,\"1\"\r\nA,\"2\"\r\n", {{"A", "2"}}},
        {"shorter than two characters", "A", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SetdataTable table;
        ParseSetdataText(c.text.c_str(), table);
        EXPECT_EQ(Pairs(table.begin(), table.end()), c.expected) << c.name;
    }
    SetdataTable table;
    table["OLD"] = "kept";
    ParseSetdataText(nullptr, table);
    ParseSetdataText("NEW,\"1\"", table);
    EXPECT_EQ(table.Get("OLD"), "kept");  // never emptied
    EXPECT_EQ(table.Get("NEW"), "1");
}

// A device's dump state with a 640 x 480 area space and the single-camera motion model.
struct DumpFixture : ::testing::Test {
    DeviceSettingsState d;
    CameraRequestQueue fifo;
    std::deque<MotionWindow> windows;
    uint32_t mask = 0;
    std::vector<IoPortInfo> triggers, outputs;
    bool liveSize = false;

    DumpFixture() {
        d.motionCapabilities.motionKind = 1;
        d.motionCapabilities.areaCount = 4;
        d.motionCapabilities.wideImage = 0;
        d.motionCapabilities.rotation = 0;
    }
    int Apply(const std::string& text) {
        return ApplySetdataDump(d, liveSize, text.c_str(), fifo, windows, mask, triggers, outputs);
    }
};

TEST_F(DumpFixture, EchoOfTheRefreshChangesOnlyTheTable) {
    d.channelCount = 3;
    windows.push_back(MotionWindow());
    std::string echo = "GET /cgi-bin/setdata?eV=0 HTTP/1.0\r\nUSECH1,\"1\"\r\nATRMIN,\"1\"\r\n";
    EXPECT_EQ(Apply(echo), 0);
    EXPECT_EQ(d.setdataTable.Get("USECH1"), "1");
    EXPECT_EQ(d.channelCount, 3);
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_TRUE(fifo.empty());
    EXPECT_FALSE(d.setdataIoFlag);
}

TEST_F(DumpFixture, ChannelCount) {
    struct Case {
        const char* name;
        const char* sensors;  // capability "video_server.image.sensor.number", null when absent
        Pairs dump;
        int expected;
    } cases[] = {
        {"four USECH keys", nullptr, {{"USECH1", "1"}, {"USECH2", "0"}, {"USECH3", "1"}, {"USECH4", "1"}}, 4},
        {"three USECH keys", nullptr, {{"USECH1", "1"}, {"USECH2", "1"}, {"USECH3", "1"}}, 1},
        {"sensor count", "2", {{"USECH1", "1"}, {"USECH2", "1"}, {"USECH3", "1"}, {"USECH4", "1"}}, 2},
        {"sensor count 0", "0", {}, 1},
        {"sensor count 10^9", "1000000000", {}, 16},
        {"sensor count of 30 digits", k30Digits.c_str(), {}, 16},
        {"negative sensor count", "-3", {}, 1},
    };
    for (const Case& c : cases) {
        DeviceSettingsState fresh;
        d = fresh;
        if (c.sensors) d.capabilityTable["video_server.image.sensor.number"] = c.sensors;
        EXPECT_EQ(Apply(Dump(c.dump)), 1);
        EXPECT_EQ(d.channelCount, c.expected) << c.name;
    }
}

TEST_F(DumpFixture, CoordinateOffsetAndAdvancedFlag) {
    struct Case {
        const char* name;
        bool liveSize;
        int wide;
        const char* sensors;
        const char* ratio;
        int expected;
    } cases[] = {
        {"live-size model at 16:9", true, 0, nullptr, "16_9", 59},
        {"live-size model at 4:3", true, 0, nullptr, "4_3", 7},
        {"other model at 16:9", false, 0, nullptr, "16_9", 7},
        {"wide single camera", false, 1, nullptr, "4_3", 59},
        {"wide two-sensor camera", false, 1, "2", "4_3", 7},
    };
    for (const Case& c : cases) {
        d = DeviceSettingsState();
        d.motionCapabilities.coordinateOffset = 7;
        d.motionCapabilities.wideImage = c.wide;
        if (c.sensors) d.capabilityTable["video_server.image.sensor.number"] = c.sensors;
        liveSize = c.liveSize;
        Apply(Dump({{"IMAGERATIO", c.ratio}}));
        EXPECT_EQ(d.motionCapabilities.coordinateOffset, c.expected) << c.name;
    }
    EXPECT_FALSE(d.ivmdCapabilities.advanced);
    Apply(Dump({{"AVMDFUNCTYPE", "1"}}));
    EXPECT_TRUE(d.ivmdCapabilities.advanced);
    Apply(Dump({{"AVMDFUNCTYPE", "0"}}));
    EXPECT_TRUE(d.ivmdCapabilities.advanced);  // only ever set here
}

Pairs Area(int k, const std::string& ulx, const std::string& uly, const std::string& brx, const std::string& bry,
           const std::string& status = "enable", const std::string& suffix = "") {
    const std::string n = std::to_string(k);
    return {{"VMDULX" + n + suffix, ulx},
            {"VMDULY" + n + suffix, uly},
            {"VMDBRX" + n + suffix, brx},
            {"VMDBRY" + n + suffix, bry},
            {"VMDSTATUS" + n + suffix, status}};
}

Pairs operator+(Pairs a, const Pairs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(DumpFixture, SingleCameraAreas) {
    struct Case {
        const char* name;
        int offset, rotation;
        Pairs dump;
        std::vector<std::vector<int>> corners;  // left, right, top, bottom per window
        int kind, areaCount;
    } cases[] = {
        {"no offset", 0, 0,
         Area(1, "320", "0", "639", "479") + Pairs{{"VMDSENSE", "1"}} + Area(2, "0", "240", "160", "480") +
             Pairs{{"VMDSENSE2", "1"}},
         {{5000, 9984, 0, 9979}, {0, 2500, 5000, 10000}}, 1, 2},
        {"offset 59 (16:9 in 4:3)", 59, 0, Area(1, "0", "59", "640", "419"), {{0, 10000, 0, 10000}}, 1, 1},
        {"offset 59 clamps above and below the band", 59, 0, Area(1, "0", "0", "640", "479"), {{0, 10000, 0, 10000}}, 1, 1},
        {"rotation 90 applies the offset across", 59, 90, Area(1, "379", "240", "699", "480"), {{5000, 10000, 5000, 10000}},
         1, 1},
        {"disabled area counts but adds no window", 0, 0, Area(1, "0", "0", "10", "10", "disable") + Area(2, "0", "0", "10", "10"),
         {{0, 156, 0, 208}}, 1, 2},
        {"status compared exactly", 0, 0, Area(1, "0", "0", "10", "10", "Enable"), {}, 1, 1},
        {"incomplete first area: no areas", 0, 0, Pairs{{"VMDULX1", "0"}, {"VMDULY1", "0"}, {"VMDBRX1", "5"}}, {}, 0, 4},
        {"30-digit corners stay inside the image", 0, 0, Area(1, "-" + k30Digits, k30Digits, k30Digits, "-" + k30Digits),
         {{0, 10000, 10000, 0}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d = DeviceSettingsState();
        d.motionCapabilities.motionKind = 1;
        d.motionCapabilities.areaCount = 4;
        d.motionCapabilities.coordinateOffset = c.offset;
        d.motionCapabilities.rotation = c.rotation;
        d.motionCapabilities.wideImage = 0;
        Apply(Dump(c.dump));
        std::vector<std::vector<int>> corners;
        for (const MotionWindow& w : windows) {
            corners.push_back({w.left, w.right, w.top, w.bottom});
            EXPECT_EQ(w.channel, 0);
            EXPECT_FALSE(w.exclude);
        }
        EXPECT_EQ(corners, c.corners);
        EXPECT_EQ(d.motionCapabilities.motionKind, c.kind);
        EXPECT_EQ(d.motionCapabilities.areaCount, c.areaCount);
        if (c.kind == 1) {
            EXPECT_EQ(d.motionCapabilities.vmdPageRequestId, 4);
        }
    }
}

TEST_F(DumpFixture, SingleCameraSensitivityAndSize) {
    // Numeric range 1..10, clamped; one key per area, so no shared sensitivity.
    d.motionCapabilities.sensitivityRange = true;
    d.motionCapabilities.sensitivityMin = 1;
    d.motionCapabilities.sensitivityMax = 10;
    d.motionCapabilities.areaSizeRange = true;
    d.motionCapabilities.areaSizeMin = 1;
    d.motionCapabilities.areaSizeMax = 8;
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "99"}, {"VMDAREA", "3"}} + Area(2, "0", "0", "1", "1") +
               Pairs{{"VMDSENSE2", "-4"}, {"VMDAREA2", k30Digits}}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].sensitivity, 10);
    EXPECT_EQ(windows[1].sensitivity, 1);
    EXPECT_EQ(windows[0].percentage, 3);
    EXPECT_EQ(windows[1].percentage, 8);
    EXPECT_FALSE(d.motionCapabilities.sharedSensitivity);

    // One shared sensitivity: the second area has no key of its own; every window gets the best.
    windows.clear();
    d.setdataTable.clear();
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "7"}, {"VMDAREA", "2"}} + Area(2, "0", "0", "1", "1") +
               Pairs{{"VMDAREA2", "2"}}));
    EXPECT_TRUE(d.motionCapabilities.sharedSensitivity);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].sensitivity, 7);
    EXPECT_EQ(windows[1].sensitivity, 7);

    // With the area size range, an area without its size key stops reading: no areas at all.
    d.setdataTable.clear();
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "7"}}));
    EXPECT_EQ(d.motionCapabilities.motionKind, 0);
    EXPECT_TRUE(windows.empty());
}

TEST_F(DumpFixture, SingleCameraNamedLevels) {
    d.motionCapabilities.namedLevels = true;
    d.motionCapabilities.sensitivityMin = 0;
    d.motionCapabilities.sensitivityMax = 5;
    d.motionCapabilities.levelNames = {"low", "mid", "high", "high1", "high2", "high3"};
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "high1"}} + Area(2, "0", "0", "1", "1") +
               Pairs{{"VMDSENSE2", "bogus"}}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].levelName, "high1");
    EXPECT_EQ(windows[1].levelName, "low");  // unknown name: the lowest level
    EXPECT_FALSE(d.motionCapabilities.sharedSensitivity);

    windows.clear();
    d.setdataTable.clear();
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "high"}} + Area(2, "0", "0", "1", "1")));
    EXPECT_TRUE(d.motionCapabilities.sharedSensitivity);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].levelName, "high");
    EXPECT_EQ(windows[1].levelName, "high");
    EXPECT_EQ(windows[1].sensitivity, 2);
}

TEST_F(DumpFixture, AdvancedMotionDetection) {
    d.ivmdCapabilities.advanced = true;
    Apply(Dump(Area(1, "0", "0", "1", "1")));
    EXPECT_EQ(d.motionCapabilities.motionKind, 2);
    EXPECT_EQ(d.motionCapabilities.areaCount, 0);
    EXPECT_EQ(d.motionCapabilities.vmdPageRequestId, 4);
}

TEST_F(DumpFixture, ExtentsThatLeaveNoRoom) {
    struct Case {
        const char* name;
        int width, height, offset;
        bool encoder;
    } cases[] = {
        {"width 0", 0, 480, 0, false},   {"width 1", 1, 480, 0, false},  {"height 1", 640, 1, 0, false},
        {"band below 1", 640, 120, 59, false}, {"negative", -5, -5, 0, false},
        {"encoder width 1", 1, 480, 0, true},  {"encoder height 0", 640, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d = DeviceSettingsState();
        windows.clear();
        d.model = c.encoder ? "WJ-GXE500" : "WV-SC385";
        d.motionCapabilities.motionKind = 1;
        d.motionCapabilities.areaCount = 3;
        d.motionCapabilities.wideImage = 0;
        d.motionCapabilities.areaWidth = c.width;
        d.motionCapabilities.areaHeight = c.height;
        d.motionCapabilities.coordinateOffset = c.offset;
        Apply(Dump(Area(1, "10", "10", "20", "20") + Pairs{{"VMDSENSE", "1"}} +
                   Area(1, "10", "10", "20", "20", "enable", "CH2") + Pairs{{"VMDSENSECH2", "1"}}));
        EXPECT_TRUE(windows.empty());
        EXPECT_EQ(d.motionCapabilities.motionKind, 1);
        EXPECT_EQ(d.motionCapabilities.areaCount, 3);
        if (c.encoder) {
            EXPECT_EQ(d.channelCount, 2);  // channels are still counted
        }
    }
}

TEST_F(DumpFixture, EncoderChannelAreasAndSerialLines) {
    struct Case {
        const char* name;
        std::string model;
        std::string sfx2;   // suffix of channel 2's keys
        std::string serialSfx2;
    } cases[] = {
        {"video encoder model", "WJ-GXE500", "CH2", "CH2"},
        {"other four-channel model", "WV-X", "_CH2", "CH2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d = DeviceSettingsState();
        windows.clear();
        mask = 0;
        d.model = c.model;
        d.motionCapabilities.areaWidth = 641;
        d.motionCapabilities.areaHeight = 481;
        d.motionCapabilities.areaSizeRange = true;
        d.motionCapabilities.areaSizeMin = 1;
        d.motionCapabilities.areaSizeMax = 8;
        Pairs dump = Pairs{{"USECH1", "1"}, {"USECH2", "1"}, {"USECH3", "1"}, {"USECH4", "1"}} +
                     Area(1, "320", "0", "640", "480") + Pairs{{"VMDSENSE", "3"}, {"VMDAREA", "20"}} +
                     Area(2, "0", "0", "64", "48", "ENABLE") + Pairs{{"VMDSENSE2", "-2"}} +
                     Area(1, "0", "240", "320", "480", "enable", c.sfx2) + Pairs{{"VMDSENSE" + c.sfx2, "5"}} +
                     Area(1, "0", "0", "1", "1", "enable", "_CH9") + Pairs{{"VMDSENSE_CH9", "5"}} +
                     Pairs{{"CXLDATA", "1"}, {"RS485DATA" + c.serialSfx2, "0"}, {"CXLDATACH3", "1"}};
        Apply(Dump(dump));
        ASSERT_EQ(windows.size(), 3u);
        EXPECT_EQ(windows[0].left, 5000);
        EXPECT_EQ(windows[0].right, 10000);
        EXPECT_EQ(windows[0].percentage, 8);     // clamped to the size range
        EXPECT_EQ(windows[0].channel, 1);
        EXPECT_EQ(windows[1].sensitivity, -2);   // as read
        EXPECT_EQ(windows[1].right, 1000);
        EXPECT_EQ(windows[1].percentage, 0);
        EXPECT_EQ(windows[2].channel, 2);
        EXPECT_EQ(windows[2].top, 5000);
        EXPECT_EQ(d.channelCount, 2);            // the highest channel with areas
        EXPECT_EQ(d.motionCapabilities.motionKind, 1);
        EXPECT_EQ(d.motionCapabilities.areaCount, 2);
        EXPECT_EQ(d.motionCapabilities.vmdPageRequestId, 4);
        EXPECT_EQ(mask, 1u);                     // channel 3 had no areas, so is not looked at
    }
}

TEST_F(DumpFixture, SerialMaskOfSixteenChannelsAndChannelForty) {
    d.model = "WJ-GXE500";
    d.motionCapabilities.motionKind = 0;
    Pairs dump;
    for (int ch = 1; ch <= 40; ++ch) {
        std::string sfx = ch == 1 ? "" : "CH" + std::to_string(ch);
        dump = dump + Area(1, "0", "0", "1", "1", "enable", sfx) + Pairs{{"VMDSENSE" + sfx, "1"}};
        if (ch % 2 == 1 || ch == 40) dump.push_back({"CXLDATA" + sfx, "1"});
    }
    Apply(Dump(dump));
    EXPECT_EQ(d.channelCount, 16);
    EXPECT_EQ(mask, 0x5555u);
    EXPECT_EQ(windows.size(), 16u);
}

TEST_F(DumpFixture, SerialMaskWithoutAnyLine) {
    d.model = "WJ-GXE500";
    mask = 0;
    Apply(Dump(Area(1, "0", "0", "1", "1") + Pairs{{"VMDSENSE", "1"}, {"CXLDATA", "0"}}));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(d.channelCount, 1);
    mask = 77;
    d.model = "WV-SC385";
    Apply(Dump({{"X", "1"}}));
    EXPECT_EQ(mask, 77u);  // no channel areas read: the caller's value stays
}

TEST_F(DumpFixture, TerminalsAndAlarmSelection) {
    struct Case {
        const char* name;
        Pairs dump;
        std::vector<int> triggerNumbers;
        size_t outputs;
        bool byChannel;
        std::string query;
    } cases[] = {
        {"inputs 1 and 3, one output", {{"ATRMIN", "1"}, {"ATRMIN2", "3"}, {"ATRMIN3", "1"}}, {1, 3}, 1, false, "vmd_alarm=1"},
        {"with a channel key the inputs are renumbered",
         {{"ATRMIN", "1"}, {"ATRMIN2", "3"}, {"ATRMIN3", "1"}, {"ATRMIN3CH", "2"}},
         {1, 2},
         1,
         true,
         "vmd_alarm=1&trm_alarm_ch=1&trm_alarm3_ch=2"},
        {"other modes count for nothing", {{"ATRMIN", "2"}, {"ATRMIN2", "1"}, {"ATRMIN3", "x"}}, {2}, 0, false, "vmd_alarm=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d = DeviceSettingsState();
        fifo.clear();
        Apply(Dump(c.dump));
        EXPECT_TRUE(d.setdataIoFlag);
        EXPECT_EQ(d.terminalAlarmChannelFlag, c.byChannel);
        std::vector<int> numbers;
        for (size_t i = 0; i < triggers.size(); ++i) {
            numbers.push_back(triggers[i].number);
            EXPECT_EQ(triggers[i].index, static_cast<int>(i));
            EXPECT_EQ(triggers[i].name, "Trigger Input " + std::to_string(i + 1));
            EXPECT_TRUE(triggers[i].inputFlag);
        }
        EXPECT_EQ(numbers, c.triggerNumbers);
        ASSERT_EQ(outputs.size(), c.outputs);
        if (c.outputs) {
            EXPECT_EQ(outputs[0].name, "Alarm Output 1");
            EXPECT_FALSE(outputs[0].inputFlag);
            EXPECT_TRUE(outputs[0].enabled);
        }
        ASSERT_EQ(fifo.size(), 1u);
        EXPECT_EQ(fifo[0].requestId, RequestId::JpegAlarmVmd);
        EXPECT_EQ(fifo[0].method, 1);
        EXPECT_EQ(fifo[0].path, "cgi-bin/jpeg_alarm");
        EXPECT_EQ(fifo[0].query, c.query);
    }
}

TEST_F(DumpFixture, SingleTerminalCameraCountsAuxOutputs) {
    d.capabilityTable["video_server.peripheral.io.trm1"] = "alarm_in";
    d.capabilityTable["video_server.peripheral.io.trm2"] = "aux_out";
    d.capabilityTable["video_server.peripheral.io.trm3"] = "alarm_in,aux_out";
    d.capabilityTable["video_server.peripheral.io.trm5"] = "aux_out";  // after a gap: not read
    Apply(Dump({{"ATRMIN", "1"}}));
    EXPECT_EQ(triggers.size(), 1u);
    EXPECT_EQ(outputs.size(), 2u);
    Apply(Dump({{"ATRMIN", "1"}, {"ATRMIN2", "1"}}));
    EXPECT_EQ(outputs.size(), 0u);
}

TEST_F(DumpFixture, RunningTriggerAlarmSurvivesTheRebuild) {
    IoPortInfo running(true, 1);
    running.number = 3;
    running.SetAlarmTime(int64_t(5000000000));
    IoPortInfo idle(true, 0);
    d.triggerInputs = {idle, running};
    Apply(Dump({{"ATRMIN", "1"}, {"ATRMIN2", "3"}, {"ATRMIN3", "1"}}));
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].AlarmTime(), 0);
    EXPECT_EQ(triggers[1].number, 3);
    EXPECT_EQ(triggers[1].AlarmTime(), int64_t(5000000000));
    EXPECT_EQ(triggers[1].alarmTimeLow, uint32_t(5000000000 & 0xffffffffu));
}

TEST(AlarmSelection, Queries) {
    struct Case {
        int channels;
        bool byChannel;
        std::set<int> terminals;
        std::string query;
        std::set<int> left;
    } cases[] = {
        {2, true, {1, 3}, "vmd_alarm=1&video_loss1=1&vmd_alarm2=1&video_loss2=1&trm_alarm_ch=1&trm_alarm3_ch=2", {}},
        {1, true, {}, "vmd_alarm=1", {}},
        {1, false, {2, 5}, "vmd_alarm=1", {2, 5}},
        {4, false, {}, "vmd_alarm=1&video_loss1=1&vmd_alarm2=1&video_loss2=1&vmd_alarm3=1&video_loss3=1&vmd_alarm4=1&video_loss4=1",
         {}},
    };
    for (const Case& c : cases) {
        CameraRequestQueue fifo;
        std::set<int> terminals = c.terminals;
        QueueAlarmSelection(c.channels, c.byChannel, terminals, fifo);
        ASSERT_EQ(fifo.size(), 1u);
        EXPECT_EQ(fifo.back().query, c.query);
        EXPECT_EQ(terminals, c.left);
    }
}

TEST(ImageSettings, LevelScales) {
    struct Case {
        int scale;
        int64_t level;
        int brightness, sharpness;
    } cases[] = {
        {0, 0, 1, 1},       {0, 31, 100, 100},    {0, 15, 48, 48},     {0, 100, 100, 100},
        {1, 2, 1, 3},       {1, 128, 50, 100},    {1, 63, 24, 100},    {1, 31, 12, 49},
        {2, -8, 1, -50},    {2, 8, 100, 150},     {2, -4, 25, 0},      {2, 0, 50, 50},
        {2, 200, 100, 2550},  {3, 10, -1, -1},      {-1, 10, -1, -1},
        {0, INT64_MAX, 100, 100}, {1, INT64_MIN, 1, 1}, {2, INT64_MAX, 100, INT_MAX}, {2, INT64_MIN, 1, INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrightnessLevelToPercent(c.scale, c.level), c.brightness) << c.scale << " " << c.level;
        EXPECT_EQ(SharpnessLevelToPercent(c.scale, c.level), c.sharpness) << c.scale << " " << c.level;
    }
    EXPECT_EQ(ChromaLevelToPercent(2), 1);
    EXPECT_EQ(ChromaLevelToPercent(128), 50);
    EXPECT_EQ(ChromaLevelToPercent(INT64_MAX), 100);
    EXPECT_EQ(HueLevelToPercent(111), 2);
    EXPECT_EQ(HueLevelToPercent(144), 100);
    EXPECT_EQ(HueLevelToPercent(0), 1);
    EXPECT_EQ(HueLevelToPercent(INT64_MIN), 1);
    EXPECT_EQ(HueLevelToPercent(INT64_MAX), 100);
}

TEST(ImageSettings, Answer) {
    ImageSettings s;
    s.brightnessScale = 2;
    s.sharpnessScale = 0;
    EXPECT_TRUE(ParseImageSettings(Dump({{"BRIGHTNESS", "8"}, {"PEDESTAL", "0"}, {"APERTURE", "15"}, {"CHROMA", "128"},
                                         {"BVOL", "111"}})
                                       .c_str(),
                                   s));
    EXPECT_EQ(s.brightness, 100);
    EXPECT_EQ(s.sharpness, 48);
    EXPECT_EQ(s.chroma, 50);
    EXPECT_EQ(s.hue, 2);
    EXPECT_FALSE(ParseImageSettings(Dump({{"BRIGHTNESS", "8"}, {"APERTURE", "15"}, {"CHROMA", "128"}, {"BVOL", "111"}})
                                        .c_str(),
                                    s));
    // Absent keys: brightness and sharpness 0, chroma and hue -1.
    EXPECT_TRUE(ParseImageSettings("", s));
    EXPECT_EQ(s.brightness, 0);
    EXPECT_EQ(s.sharpness, 0);
    EXPECT_EQ(s.chroma, -1);
    EXPECT_EQ(s.hue, -1);
    // An unknown scale reads no key.
    s.brightnessScale = -1;
    s.sharpnessScale = 7;
    EXPECT_FALSE(ParseImageSettings(Dump({{"PEDESTAL", "10"}, {"BRIGHTNESS", "1"}, {"SHARPNESS", "3"}}).c_str(), s));
    EXPECT_EQ(s.brightness, 0);
    // Hostile numbers saturate.
    s.brightnessScale = 0;
    s.sharpnessScale = 1;
    ParseImageSettings(Dump({{"PEDESTAL", k30Digits}, {"APERTURE", "-" + k30Digits}, {"CHROMA", k30Digits},
                             {"BVOL", "-" + k30Digits}})
                           .c_str(),
                       s);
    EXPECT_EQ(s.brightness, 100);
    EXPECT_EQ(s.sharpness, 1);
    EXPECT_EQ(s.chroma, 100);
    EXPECT_EQ(s.hue, 1);
}

TEST(IoPortInfo, Construction) {
    IoPortInfo in(true, 1), out(false, 0);
    EXPECT_EQ(in.name, "Trigger Input 2");
    EXPECT_EQ(in.number, 2);
    EXPECT_EQ(in.index, 1);
    EXPECT_EQ(in.AlarmTime(), 0);
    EXPECT_EQ(out.name, "Alarm Output 1");
    EXPECT_TRUE(out.enabled);
    in.SetAlarmTime(-1);
    EXPECT_EQ(in.AlarmTime(), -1);
}

// Random dumps over the keys the readers look at, with hostile values, through the whole road
// from the capability answer to the stream profiles: results stay within their documented ranges.
TEST(HostileDumps, WholeRoadStaysDefined) {
    const char* capKeys[] = {"video_server.vmd.supported", "video_server.vmd.area_num", "video_server.vmd.area.x.min",
                             "video_server.vmd.area.x.max", "video_server.vmd.area.y.min", "video_server.vmd.area.y.max",
                             "video_server.vmd.detect_sens.step", "video_server.vmd.detect_area_size.step",
                             "video_server.image.sensor.number", "video_server.image.mode",
                             "video_server.image.h264.resolution", "video_server.image.h264.framerate",
                             "video_server.image.h264.bandwidth", "video_server.image.mjpeg.resolution",
                             "video_server.peripheral.io.trm1", "video_server.audio.audio_input.number"};
    const char* dumpKeys[] = {"VMDULX1", "VMDULY1", "VMDBRX1", "VMDBRY1", "VMDSTATUS1", "VMDSENSE", "VMDAREA",
                              "VMDULX2", "VMDULY2", "VMDBRX2", "VMDBRY2", "VMDSTATUS2", "VMDULX1_CH2", "VMDULY1_CH2",
                              "VMDBRX1_CH2", "VMDBRY1_CH2", "VMDSTATUS1_CH2", "VMDSENSE_CH2", "USECH1", "USECH2", "USECH3",
                              "USECH4", "CXLDATA", "CXLDATACH2", "ATRMIN", "ATRMIN2", "ATRMINCH", "IMAGERATIO", "H264",
                              "H264SIZE", "H264NRFRAMERATE", "PEDESTAL", "BRIGHTNESS", "SHARPNESS", "APERTURE", "CHROMA",
                              "BVOL", "AUDIO", "AUDIOBITRATE", "RTSPPORT", "IMAGESELECT", "AVMDFUNCTYPE"};
    const std::string values[] = {"0", "1", "2", "3", "6", "-1", "enable", "16_9", k30Digits, "-" + k30Digits,
                                  "2147483647", "-2147483648", "", "639", "480", "1x1,0x0,16384x16384", "1,0,30,7.5",
                                  "aux_out", "inout", "32", "1_3m,,vga"};
    std::mt19937 rng(14);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int round = 0; round < 3000; ++round) {
        std::string caps, dump;
        for (int i = 0; i < 12; ++i) {
            caps += std::string(capKeys[pick(sizeof capKeys / sizeof *capKeys)]) + "=" +
                    values[pick(sizeof values / sizeof *values)] + "\r\n";
            dump += std::string(dumpKeys[pick(sizeof dumpKeys / sizeof *dumpKeys)]) + ",\"" +
                    values[pick(sizeof values / sizeof *values)] + "\"\r\n";
        }
        DeviceSettingsState d;
        d.model = round % 3 == 0 ? "WJ-GXE500" : "WV-X";
        d.motionCapabilities.wideImage = static_cast<int>(pick(2));
        d.motionCapabilities.rotation = round % 5 == 0 ? 90 : 0;
        StreamProfile profile;
        ParseCapabilities(caps.c_str(), d.motionCapabilities, d.ivmdCapabilities, d.capabilityTable, profile);
        CameraRequestQueue fifo;
        std::deque<MotionWindow> windows;
        uint32_t mask = 0;
        std::vector<IoPortInfo> triggers, outputs;
        ApplySetdataDump(d, round % 2 == 0, dump.c_str(), fifo, windows, mask, triggers, outputs);
        ASSERT_GE(d.channelCount, 1);
        ASSERT_LE(d.channelCount, kMaxChannelCount);
        ASSERT_LT(mask, 1u << kMaxChannelCount);
        for (const MotionWindow& w : windows) {
            for (int v : {w.left, w.right, w.top, w.bottom}) {
                ASSERT_GE(v, 0);
                ASSERT_LE(v, 10000);
            }
        }
        AudioSettings audio;
        BuildStreamProfiles(d.capabilityTable, d.setdataTable, profile, d.imageSettings, audio, round % 3 == 0);
        for (const auto& e : profile.streamMap) {
            ASSERT_LE(e.second.resolutions.size(), kMaxStreamListEntries);
            for (const StreamDescriptor& r : e.second.resolutions) {
                ASSERT_GE(r.width, 1);
                ASSERT_LE(r.width, kMaxStreamDimension);
            }
            for (int rate : e.second.frameRates) ASSERT_GT(rate, 0);
        }
        const ImageSettings& i = d.imageSettings;
        for (int v : {i.brightness, i.chroma, i.hue}) {
            ASSERT_GE(v, -1);
            ASSERT_LE(v, 100);
        }
        ParseImageSettings(dump.c_str(), d.imageSettings);
    }
}

}  // namespace
