// Motion windows between the host's "Motion" elements and the camera's set_vmdarea requests, and
// the readers of the camera's setup pages, alarm page, image page and preset-position areas.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "device/CameraRequest.h"
#include "device/MotionWindows.h"
#include "device/ScriptScrape.h"
#include "device/SetupPages.h"
#include "device/Setdata.h"
#include "device/StreamProfiles.h"

namespace {

MotionCapabilities Numeric(int lo, int hi) {
    MotionCapabilities m;
    m.sensitivityRange = true;
    m.sensitivityMin = lo;
    m.sensitivityMax = hi;
    return m;
}

MotionCapabilities Named() {
    MotionCapabilities m;
    m.namedLevels = true;
    m.levelNames = {"low", "mid", "high", "high1", "high2", "high3"};
    return m;
}

MotionWindow Window(int left, int right, int top, int bottom, int sensitivity = 0, const std::string& level = "") {
    MotionWindow w;
    w.left = left;
    w.right = right;
    w.top = top;
    w.bottom = bottom;
    w.sensitivity = sensitivity;
    w.levelName = level;
    return w;
}

std::string Print(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

std::vector<std::string> Queries(const CameraRequestQueue& fifo) {
    std::vector<std::string> out;
    for (const CameraRequest& r : fifo)
        out.push_back(std::to_string(r.requestId) + (r.method == 2 ? " POST " + r.body : " " + r.query));
    return out;
}

TEST(MotionWindows, SensitivityToLevel) {
    struct Case {
        int p, lo, hi, expected;
    };
    const Case cases[] = {{50, 1, 5, 3}, {100, 1, 15, 15}, {0, 1, 5, 1}, {100, 0, 5, 5}, {-7, 1, 5, 1},
                          {1000, 1, 5, 5}, {50, 5, 1, 5} /* empty range */, {50, INT32_MIN, INT32_MAX, 50},
                          {50, 3, 3, 3}};
    for (const Case& c : cases) EXPECT_EQ(SensitivityToLevel(c.p, c.lo, c.hi), c.expected) << c.p << " " << c.lo << ".." << c.hi;
}

TEST(MotionWindows, HostElementsReadAndWrittenBack) {
    struct Case {
        const char* xml;
        MotionCapabilities motion;
        bool read;
        std::string level;
        int sensitivity;
        std::string written;  // "" when not read
    };
    MotionCapabilities sized = Numeric(1, 15);
    sized.areaSizeRange = true;
    sized.areaSizeMin = 1;
    sized.areaSizeMax = 10;
    MotionCapabilities reversed = Numeric(10, 1);
    const Case cases[] = {
        {"<Motion Left=\"0\" Right=\"5000\" Top=\"0\" Bottom=\"10000\" Exclude=\"0\" Sensitivity=\"50\"/>", Named(), true,
         "high1", 0,
         "<Motion Left=\"0\" Right=\"5000\" Top=\"0\" Bottom=\"10000\" Exclude=\"0\" Percentage=\"0\" Sensitivity=\"66\" />"},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Sensitivity=\"100\"/>", Named(), true, "high3",
         0, "<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Percentage=\"0\" Sensitivity=\"100\" />"},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Sensitivity=\"50\"/>", Numeric(1, 5), true, "",
         3, "<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Percentage=\"0\" Sensitivity=\"60\" />"},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Sensitivity=\"50\" Percentage=\"20\"/>", sized,
         true, "", 8, "<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Percentage=\"20\" Sensitivity=\"56\" />"},
        // Missing or non-integer attributes drop the window.
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Exclude=\"0\" Sensitivity=\"5\"/>", Numeric(1, 5), false, "", 0, ""},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"x\" Exclude=\"0\" Sensitivity=\"5\"/>", Numeric(1, 5), false, "", 0, ""},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\"/>", Numeric(1, 5), false, "", 0, ""},
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Sensitivity=\"50\"/>", sized, false, "", 0, ""},
        // A mask reads nothing more; a reversed range counts as none.
        {"<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"1\"/>", Named(), true, "", 0,
         "<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"1\" Percentage=\"0\" Sensitivity=\"0\" />"},
        {"<Motion Left=\"-5\" Right=\"99999\" Top=\"0\" Bottom=\"1\" Exclude=\"0\"/>", reversed, true, "", 0,
         "<Motion Left=\"0\" Right=\"10000\" Top=\"0\" Bottom=\"1\" Exclude=\"0\" Percentage=\"0\" Sensitivity=\"0\" />"},
    };
    for (const Case& c : cases) {
        TiXmlDocument doc;
        doc.Parse(c.xml);
        MotionWindow w;
        ASSERT_EQ(MotionWindows::ReadXml(w, doc.RootElement(), c.motion), c.read) << c.xml;
        if (!c.read) continue;
        EXPECT_EQ(w.levelName, c.level) << c.xml;
        EXPECT_EQ(w.sensitivity, c.sensitivity) << c.xml;
        TiXmlElement parent("Channel");
        MotionWindows::WriteXml(w, &parent, c.motion);
        EXPECT_EQ(Print(*parent.FirstChildElement()), c.written) << c.xml;
    }
    // Named levels without names: nothing indexed, the level stays empty.
    MotionCapabilities noNames = Named();
    noNames.levelNames.clear();
    TiXmlDocument doc;
    doc.Parse("<Motion Left=\"0\" Right=\"1\" Top=\"0\" Bottom=\"1\" Exclude=\"0\"/>");
    MotionWindow w;
    EXPECT_TRUE(MotionWindows::ReadXml(w, doc.RootElement(), noNames));
    EXPECT_EQ(w.levelName, "");
}

TEST(MotionWindows, CameraRequests) {
    struct Case {
        const char* name;
        MotionCapabilities motion;
        MotionWindows::Camera camera;
        int inputCount, channel;
        std::deque<MotionWindow> windows;
        std::vector<std::string> expected;
    };
    MotionCapabilities plain = Numeric(1, 15);
    plain.areaCount = 1;
    MotionCapabilities offset = plain;
    offset.coordinateOffset = 59;
    MotionCapabilities shared = Numeric(1, 15);
    shared.sharedSensitivity = true;
    shared.areaCount = 4;
    MotionCapabilities four = Numeric(1, 15);
    four.areaCount = 4;
    four.areaType = true;
    MotionCapabilities encoder = Named();
    encoder.encoderStyle = true;
    MotionCapabilities sized = Numeric(1, 15);
    sized.areaSizeRange = true;
    sized.areaSizeMin = 1;
    sized.areaSizeMax = 10;
    sized.areaCount = 1;
    MotionCapabilities kindOne = plain;
    kindOne.motionKind = 1;
    kindOne.areaCount = 2;
    MotionCapabilities namedLevels = Named();
    namedLevels.areaCount = 2;
    namedLevels.levelNames = {"lo w", "hi&gh"};
    const MotionWindows::Camera camera{"WV-X", 1};
    const MotionWindows::Camera gxe{"WJ-GXE500", 4};
    const Case cases[] = {
        {"corners on 640x480", plain, camera, 1, 1, {Window(0, 5000, 0, 10000, 3)},
         {"12 area1_state=enable&area1_sens=3&area1_ulx=0&area1_uly=1&area1_brx=320&area1_bry=479"}},
        {"16:9 in a 4:3 grid", offset, camera, 1, 1, {Window(0, 5000, 0, 10000, 3)},
         {"12 area1_state=enable&area1_sens=3&area1_ulx=0&area1_uly=60&area1_brx=320&area1_bry=420"}},
        {"shared sensitivity once", shared, camera, 1, 1, {Window(0, 1, 0, 1, 3), Window(0, 1, 0, 1, 7)},
         {"12 area1_state=enable&area_sens=7&area1_ulx=0&area1_uly=1&area1_brx=0&area1_bry=1&area2_state=enable"
          "&area2_ulx=0&area2_uly=1&area2_brx=0&area2_bry=1&area3_state=disable&area3_ulx=0&area3_uly=0&area3_brx=0"
          "&area3_bry=0&area4_state=disable&area4_ulx=0&area4_uly=0&area4_brx=0&area4_bry=0"}},
        {"disabled areas 2-4", four, camera, 1, 1, {Window(0, 10000, 0, 10000, 2)},
         {"12 area1_state=enable&area1_type=detect&area1_sens=2&area1_ulx=0&area1_uly=1&area1_brx=639&area1_bry=479"
          "&area2_state=disable&area2_type=mask&area2_sens=1&area2_ulx=0&area2_uly=0&area2_brx=0&area2_bry=0"
          "&area3_state=disable&area3_type=mask&area3_sens=1&area3_ulx=0&area3_uly=0&area3_brx=0&area3_bry=0"
          "&area4_state=disable&area4_type=mask&area4_sens=1&area4_ulx=0&area4_uly=0&area4_brx=0&area4_bry=0"}},
        {"second input of an encoder", plain, camera, 2, 2, {Window(0, 1, 0, 1, 3)},
         {"12 ch=2&area1_state=enable&area1_sens=3&area1_ulx=0&area1_uly=1&area1_brx=0&area1_bry=1"}},
        {"size range asks for the UID first", sized, gxe, 4, 3, {Window(0, 1, 0, 1, 3)},
         {"11 ch=3", "12 ch=3&area1_state=enable&area1_sens=3&area1_ulx=0&area1_uly=1&area1_brx=0&area1_bry=1&area1_th=0"}},
        {"kind 1 numbers its sensitivities", kindOne, camera, 1, 1, {Window(0, 1, 0, 1, 3), Window(0, 1, 0, 1, 4)},
         {"12 area1_state=enable&area_sens=3&area1_ulx=0&area1_uly=1&area1_brx=0&area1_bry=1&area2_state=enable"
          "&area_sens2=4&area2_ulx=0&area2_uly=1&area2_brx=0&area2_bry=1"}},
        {"level names are encoded", namedLevels, camera, 1, 1, {Window(0, 1, 0, 1, 0, "hi&gh")},
         {"12 area1_state=enable&area1_sens=hi%26gh&area1_ulx=0&area1_uly=1&area1_brx=0&area1_bry=1&area2_state=disable"
          "&area2_sens=lo%20w&area2_ulx=0&area2_uly=0&area2_brx=0&area2_bry=0"}},
        {"encoder without windows", encoder, camera, 1, 1, {}, {"12 POST preno=0&area1_state=disable&area_sens=low"}},
        {"encoder with a level", encoder, camera, 1, 1, {Window(0, 1, 0, 1, 0, "high")},
         {"12 POST preno=0&area1_state=enable&area_sens=high"}},
    };
    for (const Case& c : cases) {
        CameraRequestQueue fifo;
        MotionWindows::QueueUpdate(c.camera, c.inputCount, c.channel, fifo, c.motion, c.windows);
        EXPECT_EQ(Queries(fifo), c.expected) << c.name;
    }
    CameraRequestQueue fifo;
    int uid = 1234;
    MotionWindows::QueueUidRelease(uid, fifo);
    EXPECT_EQ(Queries(fifo), std::vector<std::string>{"45 connect=stop&uid=1234"});
    EXPECT_EQ(uid, 0);
}

TEST(MotionWindows, HostileExtentsStayInRange) {
    MotionCapabilities m = Numeric(1, 15);
    m.areaCount = 1 << 30;
    for (int extent : {0, 1, -5, INT32_MAX}) {
        m.areaWidth = m.areaHeight = extent;
        m.coordinateOffset = extent;
        for (int rotation : {0, 90}) {
            m.rotation = rotation;
            CameraRequestQueue fifo;
            MotionWindows::QueueUpdate({"WV-X", 1}, 1, 1, fifo, m, {Window(0, 10000, 0, 10000, 3)});
            ASSERT_EQ(fifo.size(), 1u);
            EXPECT_LT(fifo.back().query.size(), 4096u) << "areas capped at 16";
        }
    }
}

TEST(ScriptScrape, SelectBlocksInSequence) {
    const std::string page = "<p><select name=\"a\"><option value=\"1\">x</option></select> junk <select name=\"b\"><option><"
                             "/select><select name=\"c\"><option>y</option></select>";
    TiXmlDocument doc;
    const char* next = ParseSelectBlock(page.c_str(), doc);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(doc.RootElement()->Attribute("name"), "a");
    next = ParseSelectBlock(next, doc);  // the broken block is passed over
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(doc.RootElement()->Attribute("name"), "c");
    EXPECT_EQ(ParseSelectBlock(next, doc), nullptr);

    std::string deep = "<select>";
    for (int i = 0; i < 200; ++i) deep += "<a>";
    for (int i = 0; i < 200; ++i) deep += "</a>";
    deep += "</select>";
    EXPECT_EQ(ParseSelectBlock(deep.c_str(), doc), nullptr) << "the nesting rule holds";
}

const char kSetupPage19[] =
    "var iWidth = 640; var iResolution = 640;\n"
    "function InitThisPage() { var sArea1State = \"enable\"; var sArea1Sens = \"mid\"; var sArea1Type = \"mask\";\n"
    "var sArea2State = \"disable\"; var sArea2Sens = \"low\"; var sArea3State = \"enable\"; var sArea3Sens = \"high\";\n"
    "}\n area_sens.value = \"low\"; area_sens.value = \"mid\"; area_sens.value = \"high\";\n"
    "function SetVmdProperty() { var iArea1ulx = 0; var iArea1uly = 0; var iArea1brx = 639; var iArea1bry = 479;\n"
    "var iArea2ulx = 320; var iArea2uly = 240; var iArea2brx = 639; var iArea2bry = 479; }";

TEST(SetupPages, VmdSetupPage) {
    MotionCapabilities m;
    m.vmdPageRequestId = RequestId::SetupVmdPage;
    std::deque<MotionWindow> windows;
    CameraRequestQueue fifo;
    CameraRequest current(std::string(), 1, RequestId::SetupVmdPage, 0, 0, std::string(), std::string());
    ASSERT_EQ(SetupPages::ParseVmdSetupPage(kSetupPage19, m, windows, fifo, current), 1);
    EXPECT_EQ(m.areaCount, 3);
    EXPECT_TRUE(m.namedLevels);
    EXPECT_TRUE(m.areaType);
    EXPECT_EQ(m.levelNames, (std::deque<std::string>{"high", "mid", "low"}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows[0].exclude);
    EXPECT_EQ(windows[0].levelName, "mid");
    EXPECT_EQ(windows[0].right, 10000);
    EXPECT_EQ(windows[1].levelName, "high");
    EXPECT_EQ(windows[1].left, 5007);  // 320 / 639 x 10000
    EXPECT_EQ(m.vmdPageRequestId, 0);
    EXPECT_TRUE(fifo.empty());

    // Another page than the recorded one only gives the area size and asks for the recorded page.
    MotionCapabilities other;
    other.vmdPageRequestId = RequestId::VmdCtrlPage;
    windows.clear();
    EXPECT_EQ(SetupPages::ParseVmdSetupPage(kSetupPage19, other, windows, fifo, current), 0);
    EXPECT_EQ(other.areaWidth, 640);
    EXPECT_EQ(other.areaHeight, 480);
    EXPECT_EQ(Queries(fifo), std::vector<std::string>{"18 "});
    // With no page recorded (0) nothing is asked for.
    other.vmdPageRequestId = 0;
    fifo.clear();
    current.requestId = RequestId::VmdCtrlPage;
    MotionCapabilities none;
    none.vmdPageRequestId = RequestId::SetupVmdPage;
    EXPECT_EQ(SetupPages::ParseVmdSetupPage(kSetupPage19, none, windows, fifo, current), 0);
    EXPECT_TRUE(fifo.empty() || fifo.front().requestId == RequestId::SetupVmdPage);

    // A camera whose capabilities describe motion reads no page.
    MotionCapabilities known;
    known.motionKind = 1;
    EXPECT_EQ(SetupPages::ParseVmdSetupPage(kSetupPage19, known, windows, fifo, current), 0);
}

TEST(SetupPages, OneAreaPageIsEncoderStyle) {
    const char page[] = "function InitThisPage() { var iArea1State = \"enable\"; Ini_level[0] = \"5\"; }";
    MotionCapabilities m;
    m.vmdPageRequestId = RequestId::VmdCtrlPage;
    std::deque<MotionWindow> windows;
    CameraRequestQueue fifo;
    const CameraRequest current(std::string(), 1, RequestId::VmdCtrlPage, 0, 0, std::string(), std::string());
    ASSERT_EQ(SetupPages::ParseVmdSetupPage(page, m, windows, fifo, current), 1);
    EXPECT_TRUE(m.encoderStyle);
    EXPECT_EQ(m.levelNames, (std::deque<std::string>{"low", "mid", "high", "high3", "high2", "high1"}));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].right, 10000);
    EXPECT_EQ(windows[0].bottom, 10000);
    EXPECT_EQ(m.vmdPageRequestId, RequestId::VmdCtrlPage);
}

TEST(SetupPages, PresetPositionAreas) {
    MotionCapabilities m;
    m.areaCount = 4;
    std::deque<MotionWindow> windows;
    SetupPages::ParseVmdAreas("VMDSTATUS1=disable\r\nVMDSTATUS2=enable\r\nVMDULX2=64\nVMDULY2=48\r\nVMDBRX2=639\r\n"
                              "VMDBRY2=479\r\nVMDSENSE=3\r\nVMDSENSE2=9\r\nVMDSTATUS3=enable\r\nVMDULX3=x\r\n",
                              m, windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].left, 1001);
    EXPECT_EQ(windows[0].right, 10000);
    EXPECT_EQ(windows[0].sensitivity, 9);
    EXPECT_EQ(windows[0].levelName, "9");
    EXPECT_EQ(m.sensitivityMax, 15);
    m.areaWidth = 1;  // no division by an extent below 2
    SetupPages::ParseVmdAreas("VMDSTATUS1=enable\nVMDULX1=1\nVMDULY1=1\nVMDBRX1=1\nVMDBRY1=1\nVMDSENSE=1\n", m, windows);
    EXPECT_TRUE(windows.empty());
}

TEST(SetupPages, TerminalAlarmPage) {
    struct Case {
        const char* name;
        std::string page;
        int inputCount;
        std::vector<std::string> queued;
        size_t triggers, outputs;
    };
    const std::string two = "function InitThisPage() { iTrmAlarm[0] = \"1\"; iTrmAlarm[1] = \"1\"; iVideoLoss[0] = \"1\"; }";
    const Case cases[] = {
        {"two terminals", two, 1, {"42 trm_alarm=1&trm_alarm2=1&video_loss1=1"}, 2, 1},
        {"four-input encoder", two, 4,
         {"42 vmd_alarm1=1&vmd_alarm2=1&vmd_alarm3=1&vmd_alarm4=1&trm_alarm=1&trm_alarm2=1&video_loss1=1"}, 2, 1},
        {"only sTrmAlarm", "function InitThisPage() { var sTrmAlarm = \"on\"; }", 1, {}, 1, 1},
        {"no script", "<html></html>", 1, {}, 0, 0},
        {"nothing to report", "function InitThisPage() { }", 1, {}, 0, 0},
        {"terminals capped at 4",
         "function InitThisPage() { iTrmAlarm[0]=\"1\"; iTrmAlarm[1]=\"1\"; iTrmAlarm[2]=\"1\"; iTrmAlarm[3]=\"1\"; "
         "iTrmAlarm[4]=\"1\"; }",
         1, {"42 trm_alarm=1&trm_alarm2=1&trm_alarm3=1&trm_alarm4=1"}, 4, 1},
    };
    for (const Case& c : cases) {
        std::vector<IoPortInfo> triggers, outputs;
        triggers.emplace_back(true, 0);
        triggers[0].name = "Door";
        triggers[0].SetAlarmTime(1700000000);
        triggers.emplace_back(true, 1);
        triggers.emplace_back(true, 2);
        CameraRequestQueue fifo;
        SetupPages::ParseTerminalAlarmPage(c.page.c_str(), triggers, outputs, fifo, c.inputCount);
        EXPECT_EQ(Queries(fifo), c.queued) << c.name;
        EXPECT_EQ(triggers.size(), c.triggers) << c.name;
        EXPECT_EQ(outputs.size(), c.outputs) << c.name;
        if (!triggers.empty()) {
            EXPECT_EQ(triggers[0].name, "Door") << c.name << ": existing terminals keep their names";
            EXPECT_EQ(triggers[0].AlarmTime(), 1700000000) << c.name << ": and a running alarm";
        }
        if (triggers.size() == 4) EXPECT_EQ(triggers[3].name, "Trigger Input 4");
    }
}

TEST(SetupPages, ImagePageStreams) {
    const char page[] =
        "<select name=\"jpeg_resolution\"><option value=\"1\">1280 x 720</option><option value=\"2\">720p</option>"
        "<option value=\"3\">VGA</option></select><select name=\"jpeg_interval\"><option value=\"0.5\">slow</option>"
        "<option value=\"5\">5 fps</option></select><select name=\"mpeg_resolution\"><option value=\"1\">QVGA</option>"
        "</select><select name=\"other\"><option value=\"1\">99x99</option></select>";
    StreamProfile profile;
    SetupPages::ParseSetupImagePage(page, profile);
    ASSERT_EQ(profile.streamMap.size(), 2u);
    const StreamGroup& j = profile.streamMap.at(StreamKey(0, 0, ""));
    const StreamGroup& m = profile.streamMap.at(StreamKey(4, 0, ""));
    std::vector<std::string> names;
    for (const StreamDescriptor& d : j.resolutions) names.push_back(d.name + ":" + std::to_string(d.height));
    EXPECT_EQ(names, (std::vector<std::string>{"VGA:480", "1280 x 720:720"}));
    EXPECT_EQ(j.frameRates, std::set<int>{5});
    EXPECT_EQ(m.resolutions.size(), 2u) << "QVGA and the VGA default";
    EXPECT_EQ(m.frameRates, std::set<int>{30});

    StreamProfile empty;
    SetupPages::ParseSetupImagePage("<html/>", empty);
    EXPECT_EQ(empty.streamMap.at(StreamKey(0, 0, "")).resolutions.size(), 3u);
    EXPECT_EQ(empty.streamMap.at(StreamKey(0, 0, "")).frameRates, (std::set<int>{1, 2, 3, 5, 6, 10, 15, 30}));
    EXPECT_TRUE(empty.streamMap.at(StreamKey(4, 0, "")).resolutions.empty());
}

TEST(SetupPages, HugePagesAreReadInBoundedTime) {
    // A megabyte without ";" or quotes, and one of repeated keys, parse in one pass each.
    std::string flat(1 << 20, 'a');
    std::string keys;
    while (keys.size() < (1u << 20)) keys += "function InitThisPage() var sArea1State var iArea1State Max_level <select ";
    for (const std::string* page : {&flat, &keys}) {
        MotionCapabilities m;
        m.vmdPageRequestId = RequestId::SetupVmdPage;
        std::deque<MotionWindow> windows;
        CameraRequestQueue fifo;
        const CameraRequest current(std::string(), 1, RequestId::SetupVmdPage, 0, 0, std::string(), std::string());
        SetupPages::ParseVmdSetupPage(page->c_str(), m, windows, fifo, current);
        std::vector<IoPortInfo> triggers, outputs;
        SetupPages::ParseTerminalAlarmPage(page->c_str(), triggers, outputs, fifo, 1 << 30);
        StreamProfile profile;
        SetupPages::ParseSetupImagePage(page->c_str(), profile);
        SetupPages::ParseVmdAreas(page->c_str(), m, windows);
        EXPECT_LE(m.areaCount, MotionWindows::kMaxAreas);
    }
}

}  // namespace
