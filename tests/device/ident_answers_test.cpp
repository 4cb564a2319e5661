// Camera answers handed to a device without a camera: identification (what it reads, what it
// queues, what it refuses), the motion-window UID handshake, the capability answer and the PTZ
// answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/Device.h"
#include "device/Identity.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "tests/common/RecordCapture.h"

namespace {

// Keeps the queue order, front first, so a test can check in one comparison what was queued and in
// which order it would go out.
std::vector<int> Ids(const CameraRequestQueue& fifo) {
    std::vector<int> ids;
    for (const CameraRequest& r : fifo) ids.push_back(r.requestId);
    return ids;
}

// Plays one finished exchange without a socket: it sets the current request and passes the text
// straight to HandleResponse. Tests that also put the request in the queue give both the same
// ticket, so that the answer belongs to that entry. The input and stream numbers are fixed at 0.
void Answer(CDevice& d, int id, const std::string& text, uint64_t ticket = 0) {
    d.currentRequest = CameraRequest(std::string(), 1, id, 0, 0, std::string(), std::string());
    d.currentRequest.ticket = ticket;
    d.HandleResponse(text.c_str());
}

TEST(IdentAnswers, GetinfoTable) {
    struct Case {
        const char* name;
        // In the control-character row the literals are split because a \x escape takes in all hex
        // digits that follow; "\x7fB" would be read as one escape. In the capped row the last
        // character of the name takes two bytes, and the expected model holds neither, so no half
        // character is left.
        std::string answer;
        std::string model, firmware, mac;
        // 0 is in the set from the start. Without StreamEncode lines, StreamMode decides: 1 adds
        // 5, while 0 or a missing value adds 4. With them, the streams' own values decide: 1 adds
        // 5 and 2 adds 6. That is why the row with StreamMode=1 and StreamEncode_3=2 expects 6 but
        // not 5.
        std::set<int> codecs;
        // The keys are read in a fixed order and a missing one ends the scan. The first row has
        // Rotation=90 but no ratio before it, so rotation stays 0.
        int upsideDown, wide, rotation;
        // Maps stream number to encode value. The key without a suffix counts as stream 1, so
        // StreamEncode=1 and StreamEncode_2=2 give {1,1} and {2,2}.
        std::map<int, int> modes;
    } cases[] = {
        {"all keys but ratio: the scan stops there",
         "MAC=a\r\nVERSION=b\r\nNAME=WV-SC385\r\nStreamMode=1\r\nStreamEncode=1\r\nStreamEncode_2=2\r\nRotation=90\r\n",
         "WV-SC385", "b", "a", {0, 5, 6}, 3, 0, 0, {{1, 1}, {2, 2}}},
        {"no MAC: every text empty, StreamMode -1", "VERSION=b\r\nNAME=WV-SC385\r\nStreamMode=1\r\n", "", "", "",
         {0, 4}, 0, 0, 0, {}},
        {"the first StreamEncode of a stream wins",
         "MAC=m\r\nVERSION=v\r\nNAME=DG-SC385\r\nStreamMode=1\r\nStreamEncode_3=2\r\nStreamEncode_3=1\r\n", "DG-SC385",
         "v", "m", {0, 6}, 1, 0, 0, {{3, 2}}},
        {"16:9 and rotation", "MAC=m\r\nVERSION=v\r\nNAME=X\r\nStreamMode=1\r\nratio=16_9\r\nRotation=270\r\n", "X", "v",
         "m", {0, 5}, 0, 1, 270, {}},
        {"4:3", "MAC=m\r\nVERSION=v\r\nNAME=X\r\nStreamMode=0\r\nratio=4_3\r\nRotation=0\r\n", "X", "v", "m", {0, 4}, 0,
         0, 0, {}},
        {"StreamMode above 1 adds no codec", "MAC=m\r\nVERSION=v\r\nNAME=X\r\nStreamMode=2\r\n", "X", "v", "m", {0}, 0, 0,
         0, {}},
        {"a value without CR LF ends the scan", "MAC=m\r\nVERSION=v\r\nNAME=X", "", "v", "m", {0, 4}, 0, 0, 0, {}},
        {"control characters are dropped", "MAC=0\x01" "2\r\nVERSION=\x1b[1mv\r\nNAME=A\x7f" "B\tC\r\nStreamMode=9\r\n",
         "ABC", "[1mv", "02", {0}, 0, 0, 0, {}},
        {"texts are capped", "MAC=" + std::string(40, 'f') + "\r\nVERSION=" + std::string(100, '1') + "\r\nNAME=" +
                                 std::string(63, 'N') + "\xc3\xa9" + "\r\nStreamMode=2\r\n",
         std::string(63, 'N'), std::string(64, '1'), std::string(32, 'f'), {0}, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordCapture capture;
        CDevice d(1, nullptr);
        // The address and clock set-up requests are built from the local address, so it must be
        // known before the answer arrives for the full queue below to appear.
        d.localAddress = "127.0.0.9";
        Answer(d, RequestId::GetInfo, c.answer);
        EXPECT_EQ(d.Model(), c.model);
        EXPECT_EQ(d.firmware, c.firmware);
        EXPECT_EQ(d.macAddress, c.mac);
        EXPECT_EQ(d.profile.supportedCodecs, c.codecs);
        EXPECT_EQ(d.upsideDownKind, c.upsideDown);
        EXPECT_EQ(d.settings.motionCapabilities.wideImage, c.wide);
        EXPECT_EQ(d.settings.motionCapabilities.rotation, c.rotation);
        EXPECT_EQ(d.settings.motionCapabilities.vmdPageRequestId, RequestId::VmdCtrlPage);
        EXPECT_EQ(d.settings.motionCapabilities.motionKind, 0);
        EXPECT_EQ(d.streamEncodeModes, c.modes);
        // The same five requests are expected in each row, even where the missing MAC left every
        // text empty. Set-up depends on the answer being a camera's, not on how much of it could
        // be read.
        EXPECT_EQ(Ids(d.fifo), (std::vector<int>{15, 16, 17, 2, 4}));
        EXPECT_EQ(d.stats.identifications, 1u);
        EXPECT_TRUE(d.changed);
        EXPECT_TRUE(capture.HasLog("Identified camera - model " + c.model, 25));
    }
}

TEST(IdentAnswers, SetUpRequestsCarryTheAlarmPortAndTheLocalAddress) {
    CDevice d(1, nullptr);
    d.localAddress = "10.1.2.3";
    // A single key line is enough to count as a camera's answer and start the set-up.
    Answer(d, RequestId::GetInfo, "MAC=m\r\n");
    ASSERT_EQ(d.fifo.size(), 5u);
    EXPECT_EQ(d.fifo[0].method, 2);
    EXPECT_EQ(d.fifo[0].body, "pana_alm=1&pana_port=1818&pana_retry=2");
    // The alarm set-up uses method 2 and carries its parameters in the body, so its URL has no
    // query. The two requests after it carry theirs in the query.
    EXPECT_EQ(BuildRequestUrl(d.fifo[0]), "cgi-bin/pana_alm");
    EXPECT_EQ(BuildRequestUrl(d.fifo[1]), "cgi-bin/reg_addr?notice1_addr=10.1.2.3&notice1_onoff=1");
    EXPECT_EQ(d.fifo[2].query, "time_adjust=1&ntp_addr=10.1.2.3&ntp_port=123&ntp_interval=1&timezone=26");
    // The host's NTP server, when it names one, sets the clock instead.
    CDevice n(2, nullptr);
    n.localAddress = "10.1.2.3";
    n.SetNtpAddress("ntp.test");
    // SetNtpAddress queues a clock request of its own at once. It is dropped here so that the five
    // counted below come from the identification alone.
    n.fifo.clear();
    Answer(n, RequestId::GetInfo, "MAC=m\r\n");
    ASSERT_EQ(n.fifo.size(), 5u);
    EXPECT_EQ(n.fifo[2].query, "time_adjust=1&ntp_addr=ntp.test&ntp_port=123&ntp_interval=1&timezone=26");
}

TEST(IdentAnswers, ModelScales) {
    struct Case {
        const char* model;
        int sharpness, brightness;
    } cases[] = {{"WV-NS202", 1, 0}, {"WV-NW964", 1, -1}, {"WV-NP244", 2, -1}, {"WV-NF284", 2, -1}, {"KR-C2210", 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A new device for each model, so that a scale set by one row cannot carry over into the
        // next.
        CDevice d(1, nullptr);
        Answer(d, RequestId::GetInfo, std::string("MAC=m\r\nVERSION=v\r\nNAME=") + c.model + "\r\n");
        EXPECT_EQ(d.settings.imageSettings.sharpnessScale, c.sharpness);
        EXPECT_EQ(d.settings.imageSettings.brightnessScale, c.brightness);
    }
}

TEST(IdentAnswers, IdentificationLinesAreKeyEqualsLines) {
    struct Case {
        const char* text;
        // One fitting line anywhere is enough, and it needs no line end: "x\nNAME=y" passes on its
        // second line. The key must start the line and not be empty, so "=value" and the indented
        // KEY fail, and "<a href=x>" fails although it holds an equals sign.
        bool camera;
    } cases[] = {
        {"MAC=1\r\n", true},           {"<html>\r\nNot Found\r\n</html>", false}, {"", false},
        {"OK\r\n", false},             {"<a href=x>\r\n", false},                  {"x\nNAME=y", true},
        {"=value\r\n", false},         {"  KEY=1\r\n", false},                     {"video.a_b-c=1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(HoldsIdentificationLines(c.text), c.camera) << c.text;
    // Null has to give false, not be read as text.
    EXPECT_FALSE(HoldsIdentificationLines(nullptr));
}

TEST(IdentAnswers, AnswerThatIsNoCameraIsReportedKeptAndRetriedLater) {
    ipcam::FakeClock clock;
    ipcam::SetClockSource(&clock);
    {
        testsupport::RecordCapture capture;
        CDevice d(4, nullptr);
        d.enabled = true;
        CameraRequest head(std::string(), 1, RequestId::GetInfo, 0, 0, std::string(), std::string());
        // The same ticket is passed with the answer below, which ties the refusal to this queue
        // entry. The handler then sets it back to 0 while the clock request behind it keeps its
        // place.
        head.ticket = 7;
        d.fifo.push_back(head);
        d.fifo.push_back(CameraRequest(std::string(), 1, RequestId::Time, 0, 0, "t=1", std::string()));
        Answer(d, RequestId::GetInfo, "<html><body>It works!</body></html>", 7);

        EXPECT_EQ(Ids(d.fifo), (std::vector<int>{1, 17}));  // nothing of the set-up was queued
        EXPECT_EQ(d.fifo.front().ticket, 0u);                // to be sent again
        EXPECT_EQ(d.stats.identifications, 0u);
        EXPECT_TRUE(d.IdentificationWaits());
        EXPECT_FALSE(d.changed);
        const std::vector<std::string> docs = capture.XmlTexts(ipcam::kKindStatus);
        ASSERT_EQ(docs.size(), 1u);
        // Something did reply, but it gets status 2 and not 0, so the host can tell a wrong device
        // from a connected camera.
        EXPECT_NE(docs[0].find("Status=\"2\""), std::string::npos) << docs[0];
        EXPECT_TRUE(capture.HasLog("is not a camera's; trying again in 15 s", 50));

        clock.AdvanceSeconds(14);
        EXPECT_TRUE(d.IdentificationWaits());
        // The wait ends at exactly 15 seconds: after 14 it still holds, and one more second
        // releases it.
        clock.AdvanceSeconds(1);
        EXPECT_FALSE(d.IdentificationWaits());

        // A camera's answer on the retry identifies and reports the device connected.
        Answer(d, RequestId::GetInfo, "MAC=m\r\nVERSION=v\r\nNAME=X\r\n");
        EXPECT_EQ(d.stats.identifications, 1u);
        // 0 means that no retry is planned. Both times must be cleared on success, or a later
        // failure would be judged by the old ones.
        EXPECT_EQ(d.identifyRetryAt, 0);
        EXPECT_EQ(d.identifyFailingSince, 0);
        EXPECT_EQ(d.httpStatus, 0);
        EXPECT_NE(capture.XmlTexts(ipcam::kKindStatus).back().find("Status=\"0\""), std::string::npos);
    }
    // The inner block has ended by now, so the device and the capture are gone before the fake
    // clock is taken away.
    ipcam::SetClockSource(nullptr);
}

// The UID handshake ahead of a set-area request.
TEST(IdentAnswers, WindowUidHandshake) {
    struct Case {
        const char* name;
        const char* answer;
        bool areaSizeRange;
        bool setAreaBehind;
        // Three outcomes: the UID itself while a set-area request still needs it, 0 once the
        // session has been released, and -1 when the answer gave no usable UID.
        int uid;                      // window uid afterwards
        // 11 is the get-area request and 12 the set-area request. With a UID and no set-area
        // behind, 45 is queued to release the session, so that it does not stay open unused.
        std::vector<int> ids;         // the queue afterwards
        const char* setAreaQuery;     // of the set-area request, when it stays
    } cases[] = {
        {"UID given, set-area behind", "<script>var giUid = 1234;</script>", true, true, 1234, {11, 12},
         "x=1&mode=set&uid=1234"},
        {"UID given, nothing behind: released at once", "var giUid = 1234;", true, false, 0, {11, 45}, nullptr},
        {"no UID with the size range: both requests go", "<script></script>", true, true, -1, {}, nullptr},
        {"no UID without the size range: the set-area stays", "<script></script>", false, true, -1, {11, 12}, "x=1"},
        {"a declaration without a value has no UID", "var giUid; var x = 7;", true, true, -1, {}, nullptr},
        {"a negative UID is no session", "var giUid = -1;", true, true, -1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevice d(1, nullptr);
        d.settings.motionCapabilities.areaSizeRange = c.areaSizeRange;
        CameraRequest get(std::string(), 1, RequestId::GetVmdArea, 0, 0, std::string(), std::string());
        get.ticket = 9;
        d.fifo.push_back(get);
        // The query x=1 shows that the handshake adds to the request and does not replace it: with
        // UID 1234 it becomes x=1&mode=set&uid=1234.
        if (c.setAreaBehind) d.fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetVmdArea, 0, 0, "x=1", ""));
        Answer(d, RequestId::GetVmdArea, c.answer, 9);
        EXPECT_EQ(d.windowUid, c.uid);
        EXPECT_EQ(Ids(d.fifo), c.ids);
        // Null marks the rows in which no set-area request is left, so the second queue entry is
        // not touched there.
        if (c.setAreaQuery) {
            ASSERT_EQ(d.fifo.size(), 2u);
            EXPECT_EQ(d.fifo[1].query, c.setAreaQuery);
        }
    }
}

TEST(IdentAnswers, CapabilityAnswerReachesTableProfileAndInputs) {
    CDevice d(1, nullptr);
    // Created before the answer arrives, so that the loop below shows the auto focus flag reaching
    // this input as well as input 0.
    CInput* second = d.GetOrCreateInput(1, 0);
    ASSERT_TRUE(second);
    Answer(d, RequestId::GetCapability,
           "video_server.image.format=jpeg,h265\r\nvideo_server.cam_ctrl.auto_focus.supported=yes\r\n"
           "video_server.vmd.supported=yes\r\nvideo_server.vmd.area_num=2\r\n");
    EXPECT_TRUE(d.changed);
    EXPECT_EQ(d.settings.capabilityTable.Get("video_server.image.format"), "jpeg,h265");
    // The format list jpeg,h265 becomes 0 and 6, the same numbers that the identification answer
    // puts into this set.
    EXPECT_EQ(d.profile.supportedCodecs, (std::set<int>{0, 6}));
    EXPECT_EQ(d.settings.motionCapabilities.motionKind, 1);
    EXPECT_EQ(d.settings.motionCapabilities.areaCount, 2);
    for (const auto& input : d.inputs) EXPECT_TRUE(input->autoFocus) << input->inputNumber;
    // The status started at -1, so the capability answer by itself marks the device as connected.
    EXPECT_EQ(d.httpStatus, 0);
}

TEST(IdentAnswers, PtzPositionAndPresetPages) {
    {
        CDevice d(1, nullptr);
        Answer(d, RequestId::AbsGet, "PAN=10\r\nTILT=20\r\nZOOM=1\r\n");
        EXPECT_EQ(d.ptzSupported, 1);
        // 64 is set on the strength of the position answer alone. The detail page queued next can
        // still take it back to 0, as the page table below shows.
        EXPECT_EQ(d.inputStates[0].maxPresets, 64);
        EXPECT_EQ(Ids(d.fifo), (std::vector<int>{RequestId::GetCamDetail}));
        EXPECT_TRUE(d.changed);
    }
    {
        CDevice d(1, nullptr);
        // PAN alone does not prove PTZ. The mode then also drops from its starting value 1 to 0,
        // and no detail page is asked for.
        Answer(d, RequestId::AbsGet, "PAN=10\r\n");
        EXPECT_EQ(d.ptzSupported, 0);
        EXPECT_EQ(d.ptzMode, 0);
        EXPECT_EQ(d.inputStates[0].maxPresets, 0);
        EXPECT_TRUE(d.fifo.empty());
    }
    {
        // An encoder's channels are not steered through input 0's state.
        CDevice d(1, nullptr);
        // Input 2 makes the device an encoder. The same full position answer now leaves PTZ and
        // the change flag alone, though one request is still queued.
        d.GetOrCreateInput(2, 0);
        Answer(d, RequestId::AbsGet, "PAN=10\r\nTILT=20\r\nZOOM=1\r\n");
        EXPECT_EQ(d.ptzSupported, 0);
        EXPECT_FALSE(d.changed);
        EXPECT_EQ(d.fifo.size(), 1u);
    }
    struct Case {
        const char* page;
        int ptz;
    } pages[] = {
        {"<script>function SetPrisetPosi() { var sPosi = \"1101\"; }</script>", 1},
        {"function SetPrisetPosi() { var sPosi = \"\"; }", 1},
        {"function SetPrisetPosi() { }\nvar sPosi = \"11\";", 0},  // the value lies outside the function
        {"var sPosi = \"11\";", 0},
    };
    for (const Case& c : pages) {
        SCOPED_TRACE(c.page);
        CDevice d(1, nullptr);
        // 5 is neither of the expected results, and the preset count starts at 64, so a page that
        // changed nothing would fail the checks.
        d.ptzSupported = 5;
        d.inputStates[0].maxPresets = 64;
        Answer(d, RequestId::GetCamDetail, c.page);
        // What decides is whether sPosi is declared inside the body of SetPrisetPosi, not what it
        // holds: the empty value still gives 1, while a filled one after the closing brace gives
        // 0.
        EXPECT_EQ(d.ptzSupported, c.ptz);
        if (c.ptz == 0) {
            EXPECT_EQ(d.inputStates[0].maxPresets, 0);
        }
        EXPECT_TRUE(d.changed);
    }
}

TEST(IdentAnswers, AlarmPageAndReadBacks) {
    {
        CDevice d(1, nullptr);
        d.settings.setdataIoFlag = true;
        Answer(d, RequestId::JpegAlarm, "<html></html>");
        EXPECT_FALSE(d.changed);
        EXPECT_TRUE(d.fifo.empty());
    }
    {
        CDevice d(1, nullptr);
        // Built by hand because Answer fixes the input and stream at 0. Here 3 and 1 must reach
        // the read-back request, or it would refresh the wrong picture's settings.
        d.currentRequest = CameraRequest(std::string(), 1, RequestId::ImageAdjust, 3, 1, "b=1", std::string());
        d.HandleResponse("OK");
        ASSERT_EQ(d.fifo.size(), 1u);
        EXPECT_EQ(d.fifo[0].requestId, RequestId::SetdataImage);
        EXPECT_EQ(d.fifo[0].inputNumber, 3);
        EXPECT_EQ(d.fifo[0].streamIndex, 1);
    }
    {
        // The set-area answer reads the windows back from the recorded page; no page, no request.
        CDevice d(1, nullptr);
        // Identification records VmdCtrlPage, so a different page is set here to show that the
        // read-back follows the recorded id and not a fixed one.
        d.settings.motionCapabilities.vmdPageRequestId = RequestId::SetupVmdPage;
        Answer(d, RequestId::SetVmdArea, "OK");
        EXPECT_EQ(Ids(d.fifo), (std::vector<int>{RequestId::SetupVmdPage}));
        CDevice z(2, nullptr);
        // 0 stands for no recorded page, and the handler must not turn it into a request with id
        // 0.
        z.settings.motionCapabilities.vmdPageRequestId = 0;
        Answer(z, RequestId::SetVmdArea, "OK");
        EXPECT_TRUE(z.fifo.empty());
    }
}

}  // namespace
