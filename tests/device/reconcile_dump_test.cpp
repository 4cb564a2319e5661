// The device brought in line with a settings dump: WDR, presets and the PTZ fallback, the
// encoder's serial lines, inputs per channel, encoder bandwidths, rotation, terminals, the RTSP
// mode and the follow-up requests, echo answers and a repeated dump.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "tests/common/RecordCapture.h"

namespace {

typedef std::map<std::string, std::string> Pairs;

std::string Dump(const Pairs& pairs) {
    std::string text;
    for (const auto& p : pairs) text += p.first + ",\"" + p.second + "\"\r\n";
    return text;
}

Pairs With(Pairs base, const Pairs& extra) {
    for (const auto& p : extra) {
        if (p.second == "<absent>")
            base.erase(p.first);
        else
            base[p.first] = p.second;
    }
    return base;
}

// A single-sensor camera with a JPEG and two H.264 streams in every mode of its list.
void SingleCameraCapabilities(CDevice& d, const std::string& modes = std::string()) {
    CapabilityTable& c = d.settings.capabilityTable;
    if (!modes.empty()) c["video_server.image.mode"] = modes;
    c["video_server.image.sensor.number"] = "1";
    c["video_server.image.mjpeg.resolution"] = "640x360,320x240";
    c["video_server.image.mjpeg.framerate"] = "1,5,15";
    c["video_server.image.h264.resolution"] = "640x360,320x240";
    c["video_server.image.h264.framerate"] = "1,5,10,15";
    c["video_server.image.h264.bandwidth"] = "256,512,1024,2048,4096";
    c["video_server.image.h264-2.resolution"] = "320x240";
    c["video_server.image.h264-2.framerate"] = "1,5,10";
    c["video_server.image.h264-2.bandwidth"] = "128,256,512";
    d.profile.supportedCodecs = {0, 5};
}

const Pairs kSingle = {
    {"CAMTITLE", "KR-C2210"},   {"SIZE", "640"},           {"H264", "1"},       {"H264SIZE", "640"},
    {"H264NRFRAMERATE", "15"},  {"H264BWCMIN", "512"},     {"H264_2", "1"},     {"H264SIZE_2", "320"},
    {"H264NRFRAMERATE_2", "10"}, {"H264BWCMIN_2", "256"},  {"RTSPPORT", "554"}, {"VMDULX1", "80"},
    {"VMDULY1", "120"},         {"VMDBRX1", "560"},        {"VMDBRY1", "360"},  {"VMDSTATUS1", "enable"},
    {"VMDSENSE", "8"},          {"VMDAREA", "5"},          {"ATRMIN", "1"},     {"ATRMIN2", "3"},
};

struct Fixture {
    CDevice d{1, nullptr};
    testsupport::RecordCapture capture;
    Fixture() {
        d.connection.host = "cam";
        d.settings.model = "KR-C2210";
        d.settings.motionCapabilities.motionKind = 1;
    }
    void Reconcile(const Pairs& pairs) { Reconcile(Dump(pairs)); }
    void Reconcile(const std::string& text) { d.ReconcileSettingsDump(text.c_str()); }
    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const CameraRequest& r : d.fifo) ids.push_back(r.requestId);
        return ids;
    }
    size_t Count(int id) const {
        size_t n = 0;
        for (const CameraRequest& r : d.fifo) n += r.requestId == id;
        return n;
    }
    size_t WdrLines() const {
        size_t n = 0;
        for (const std::string& t : capture.LogTexts(50))
            n += t.find("Device(cam): Invalid light mode detected, Wide Dynamic Range Disabled") != std::string::npos;
        return n;
    }
};

TEST(ReconcileDump, WideDynamicRangeFollowsTheLightMode) {
    struct Case {
        const char* what;
        Pairs extra;
        int availability[2];
        bool on[2];
        size_t lines;
    } cases[] = {
        {"elc at 1/30 on 8m_30", {{"ALCELC", "elc"}, {"SHUTTER", "1_30"}, {"IMAGESELECT", "8m_30"}}, {1, 0}, {false, false}, 0},
        {"elc at 1/30 in a 60 fps mode",
         {{"ALCELC", "elc"}, {"SHUTTER", "1_30"}, {"IMAGESELECT", "1.3m"}, {"IMAGERATIO", "16_9"}, {"IMAGEFPS", "60"}},
         {-1, -1}, {false, false}, 2},
        {"elc at another shutter", {{"ALCELC", "elc"}, {"SHUTTER", "1_100"}, {"IMAGESELECT", "8m_30"}}, {-1, -1},
         {false, false}, 2},
        {"flickerless", {{"ALCELC", "flickeress_60"}, {"IMAGESELECT", "8m_30"}}, {1, 0}, {false, false}, 0},
        {"unknown mode, then SDTHREE on", {{"ALCELC", "auto"}, {"SDTHREE", "1"}, {"IMAGESELECT", "8m_30"}}, {1, 1},
         {true, true}, 2},
        {"MEGASD on inputs that know WDR", {{"MEGASD", "1"}, {"IMAGESELECT", "8m_30"}}, {1, 1}, {true, true}, 0},
        {"no light mode", {{"IMAGESELECT", "8m_30"}}, {1, 0}, {false, false}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        SingleCameraCapabilities(f.d, "8m_30,1_3m,1_3m_r16_9,1_3m_r16_9_60fps");
        CInput* a = f.d.FindInput(0, 0);
        CInput* b = f.d.GetOrCreateInput(0, 1);
        a->wdrAvailability = 1;
        b->wdrAvailability = 0;
        f.Reconcile(With(kSingle, c.extra));
        EXPECT_EQ(a->wdrAvailability, c.availability[0]) << c.what;
        EXPECT_EQ(b->wdrAvailability, c.availability[1]) << c.what;
        EXPECT_EQ(a->wdrOn, c.on[0]) << c.what;
        EXPECT_EQ(b->wdrOn, c.on[1]) << c.what;
        EXPECT_EQ(f.WdrLines(), c.lines) << c.what;  // one line per input
    }
}

TEST(ReconcileDump, PresetsFromThePresetStringOrThePtzPositionRequest) {
    struct Case {
        const char* what;
        Pairs extra;
        bool read;      // presets taken from the dump
        size_t absGet;  // position requests queued
        int supported;
        int axisMask;
    } cases[] = {
        {"valid string", {{"PREPOSI", "0110"}}, true, 0, 1, 7},
        {"another character", {{"PREPOSI", "01x0"}}, false, 1, 0, 7},
        {"empty string", {{"PREPOSI", ""}}, false, 1, 0, 7},
        {"no string", {}, false, 1, 0, 7},
        {"fisheye without PTZ", {{"PREPOSI", "0110"}, {"FISHEYE_PTZ", "no"}}, false, 1, 0, 7},
        {"fisheye PTZ, four views", {{"PREPOSI", "0110"}, {"FISHEYE_PTZ", "yes"}, {"FISHEYE_IMAGEMODE", "ptz_4"}},
         true, 0, 0, 7},
        {"fisheye PTZ, one view", {{"PREPOSI", "0110"}, {"FISHEYE_PTZ", "yes"}, {"FISHEYE_IMAGEMODE", "fisheye"}},
         true, 0, 1, 7},
        {"crop model in the crop mode", {{"PREPOSI", "0110"}, {"CAMTITLE", "WV-SFV781L"}, {"IMAGESELECT", "crop"}},
         true, 0, 1, 6},
        {"crop model in another mode", {{"PREPOSI", "0110"}, {"CAMTITLE", "WV-SPV781L"}, {"IMAGESELECT", "2m"}},
         false, 1, 0, 7},
    };
    for (const Case& c : cases) {
        Fixture f;
        SingleCameraCapabilities(f.d);
        f.d.ptzMode = 0;
        f.Reconcile(With(kSingle, c.extra));
        EXPECT_EQ(f.d.presetsRead, c.read) << c.what;
        EXPECT_EQ(f.Count(RequestId::AbsGet), c.absGet) << c.what;
        EXPECT_EQ(f.d.ptzSupported, c.supported) << c.what;
        EXPECT_EQ(f.d.ptzMode, c.read ? 1 : 0) << c.what;
        EXPECT_EQ(f.d.ptzAxisMask, c.axisMask) << c.what;
        EXPECT_EQ(f.Count(RequestId::SetJpegMpeg), 0u) << c.what;
    }

    PresetRecord record;
    ASSERT_TRUE(ReadPresetString("0110", record));
    EXPECT_EQ(record.presetNames, (std::map<int, std::string>{{2, "Preset 2"}, {3, "Preset 3"}}));
    EXPECT_EQ(record.maxPresets, 4);
    record.presetNames[9] = "kept";
    EXPECT_FALSE(ReadPresetString("0120", record));
    EXPECT_FALSE(ReadPresetString("", record));
    EXPECT_EQ(record.presetNames.size(), 3u);  // a refused string reads nothing
    ASSERT_TRUE(ReadPresetString(std::string(1000, '1'), record));
    EXPECT_EQ(record.presetNames.size(), 256u);  // positions no camera has are dropped
    EXPECT_EQ(record.presetNames.rbegin()->second, "Preset 256");
}

// A four-channel encoder: one motion area per channel, serial lines on channels 1 and 3.
const Pairs kEncoder = {
    {"USECH1", "1"},         {"USECH2", "1"},          {"USECH3", "1"},         {"USECH4", "1"},
    {"SIZE", "320"},         {"H264", "1"},            {"H264SIZE", "320"},     {"H264_2", "1"},
    {"H264SIZE_2", "160"},   {"RTSPPORT", "554"},      {"VMDULX1", "40"},       {"VMDULY1", "30"},
    {"VMDBRX1", "279"},      {"VMDBRY1", "209"},       {"VMDSTATUS1", "enable"}, {"VMDSENSE", "8"},
    {"VMDULX1_CH2", "40"},   {"VMDULY1_CH2", "30"},    {"VMDBRX1_CH2", "279"},  {"VMDBRY1_CH2", "209"},
    {"VMDSTATUS1_CH2", "enable"}, {"VMDSENSE_CH2", "5"}, {"VMDULX1_CH3", "40"},  {"VMDULY1_CH3", "30"},
    {"VMDBRX1_CH3", "279"},  {"VMDBRY1_CH3", "209"},   {"VMDSTATUS1_CH3", "disable"}, {"VMDSENSE_CH3", "8"},
    {"VMDULX1_CH4", "40"},   {"VMDULY1_CH4", "30"},    {"VMDBRX1_CH4", "279"},  {"VMDBRY1_CH4", "209"},
    {"VMDSTATUS1_CH4", "enable"}, {"VMDSENSE_CH4", "12"}, {"CXLDATA", "1"},     {"CXLDATACH2", "0"},
    {"CXLDATACH3", "1"},     {"CXLDATACH4", "0"},      {"PREPOSI", "0110"},
};

void EncoderCapabilities(CDevice& d) {
    CapabilityTable& c = d.settings.capabilityTable;
    c["video_server.image.mjpeg.resolution"] = "320x240,160x120";
    c["video_server.image.h264.resolution"] = "320x240,160x120";
    c["video_server.image.h264-2.resolution"] = "160x120";
    d.profile.supportedCodecs = {0, 5};
    d.settings.model = "KR-E4100";
    d.settings.motionCapabilities.motionKind = 0;
}

TEST(ReconcileDump, EncoderChannelsSerialLinesAndInputs) {
    Fixture f;
    EncoderCapabilities(f.d);
    f.d.GetOrCreateInput(5, 0);  // a channel the encoder does not have
    f.d.GetOrCreateInput(1, 4);  // a stream index beyond its slots (three)
    f.d.GetOrCreateInput(0, 2);  // within them
    f.Reconcile(kEncoder);

    ASSERT_EQ(f.d.settings.channelCount, 4);
    std::vector<std::pair<int, int>> order;
    for (const auto& in : f.d.inputs) order.emplace_back(in->inputNumber, in->streamIndex);
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_TRUE(f.d.changed);

    // Channels 1 and 3 have serial lines: inputs 0 and 2 take presets.
    EXPECT_EQ(f.d.ptzSupported, 5);
    EXPECT_EQ(f.d.ptzMode, 1);
    EXPECT_EQ(f.d.inputStates[0].maxPresets, 64);
    EXPECT_EQ(f.d.inputStates[1].maxPresets, 0);
    EXPECT_EQ(f.d.inputStates[2].maxPresets, 64);
    EXPECT_EQ(f.d.inputStates[3].maxPresets, 0);
    EXPECT_EQ(f.d.inputStates[5].maxPresets, 0);
    EXPECT_FALSE(f.d.presetsRead);  // the preset string is a single camera's
    EXPECT_EQ(f.Count(RequestId::SetJpegMpeg), 1u);
    EXPECT_EQ(f.Count(RequestId::AbsGet), 0u);

    // Each channel's motion areas went to its input.
    EXPECT_EQ(f.d.settings.motionCapabilities.motionKind, 1);
    for (int n = 0; n < 4; ++n) {
        const std::deque<MotionWindow>& w = f.d.inputStates[n].motionWindows;
        ASSERT_EQ(w.size(), n == 2 ? 0u : 1u) << n;
        if (!w.empty()) {
            EXPECT_EQ(w[0].channel, n + 1);
        }
    }
    EXPECT_EQ(f.d.inputStates[0].motionWindows[0].sensitivity, 8);
    EXPECT_EQ(f.d.inputStates[3].motionWindows[0].sensitivity, 12);

    // "Any" codec: every channel's primary input gets the channel's first H.264 stream.
    for (int n = 0; n < 4; ++n) {
        const CInput* in = f.d.FindInput(n, 0);
        EXPECT_EQ(in->codec, 5) << n;
        EXPECT_EQ(in->cameraStreamNumber, 0) << n;
        EXPECT_EQ(in->width, 320) << n;
        EXPECT_EQ(in->offeredCodecs, (std::set<int>{0, 5})) << n;
    }
    EXPECT_EQ(f.d.FindInput(0, 2)->cameraStreamNumber, 1);
}

TEST(ReconcileDump, EncoderWithoutSerialLinesAndTheEncoderModel) {
    Fixture f;
    EncoderCapabilities(f.d);
    f.Reconcile(With(kEncoder, {{"CXLDATA", "0"}, {"CXLDATACH3", "0"}}));
    EXPECT_EQ(f.d.ptzSupported, 0);
    EXPECT_EQ(f.d.ptzMode, 0);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(f.d.inputStates[n].maxPresets, 0);

    // The video encoder model is never sent the JPEG/MPEG setting.
    Fixture g;
    EncoderCapabilities(g.d);
    g.d.settings.model = "WJ-GXE500";
    g.Reconcile(kEncoder);
    EXPECT_EQ(g.d.settings.channelCount, 4);
    EXPECT_EQ(g.Count(RequestId::SetJpegMpeg), 0u);
}

TEST(ReconcileDump, FollowUpRequestsInOrder) {
    // No stream profiles (no capabilities) and no motion areas: the setup pages follow.
    Fixture none;
    none.d.settings.motionCapabilities.motionKind = 0;
    none.Reconcile(kSingle);
    EXPECT_EQ(none.d.setdataStage, 2);
    EXPECT_EQ(none.Ids(), (std::vector<int>{RequestId::JpegAlarmVmd, RequestId::AbsGet, RequestId::PioCtrl,
                                            RequestId::SetupImagePage, RequestId::VmdCtrlPage,
                                            RequestId::SetupVmdPage}));

    // With profiles and motion areas: the RTSP mode instead.
    Fixture full;
    SingleCameraCapabilities(full.d);
    full.Reconcile(kSingle);
    EXPECT_EQ(full.d.setdataStage, 3);
    EXPECT_EQ(full.d.settings.motionCapabilities.motionKind, 1);
    EXPECT_EQ(full.Ids(), (std::vector<int>{RequestId::JpegAlarmVmd, RequestId::AbsGet, RequestId::PioCtrl,
                                            RequestId::SetRtsp}));
    EXPECT_EQ(full.d.fifo.back().query,
              "rtsp_mode=1&rtsp_mode2=1&h264_rtsp_mode=1&h264_rtsp_mode2=1&h264_rtsp_mode3=1");
    ASSERT_EQ(full.d.inputStates[0].motionWindows.size(), 1u);

    // Without the camera's RTSP settings no RTSP mode is set.
    Fixture plain;
    SingleCameraCapabilities(plain.d);
    plain.Reconcile(With(kSingle, {{"RTSPPORT", "<absent>"}}));
    EXPECT_EQ(plain.Count(RequestId::SetRtsp), 0u);
    EXPECT_FALSE(plain.d.profile.rtspAvailable);
}

TEST(ReconcileDump, EchoOfTheRefreshChangesOnlyTheTable) {
    Fixture f;
    SingleCameraCapabilities(f.d);
    f.Reconcile(kSingle);
    f.d.fifo.clear();
    f.d.changed = false;
    f.d.setdataStage = 2;
    const size_t streams = f.d.profile.streamMap.size();
    const size_t inputs = f.d.inputs.size();
    f.Reconcile("GET /cgi-bin/setdata?eV=0 HTTP/1.0\r\nNEWKEY,\"1\"\r\nH264_2,\"0\"\r\nPREPOSI,\"1\"\r\n");
    EXPECT_EQ(f.d.settings.setdataTable.Get("NEWKEY"), "1");
    EXPECT_TRUE(f.d.fifo.empty());
    EXPECT_FALSE(f.d.changed);
    EXPECT_EQ(f.d.setdataStage, 2);
    EXPECT_EQ(f.d.profile.streamMap.size(), streams);
    EXPECT_EQ(f.d.inputs.size(), inputs);
    EXPECT_FALSE(f.d.presetsRead);
}

TEST(ReconcileDump, EncoderBandwidthFromTheDump) {
    Fixture f;
    SingleCameraCapabilities(f.d);
    CInput* main = f.d.FindInput(0, 0);
    CInput* second = f.d.GetOrCreateInput(0, 1);
    main->codec = second->codec = 5;
    main->cameraStreamNumber = 0;
    second->cameraStreamNumber = 1;
    CInput* jpeg = f.d.GetOrCreateInput(0, 2);
    jpeg->codec = 0;
    jpeg->cameraStreamNumber = 0;
    f.Reconcile(With(kSingle, {{"H264BWCMIN_2", "2147483000"}}));
    EXPECT_EQ(main->bandwidthLow, 512);
    EXPECT_EQ(main->bandwidthHigh, 4608);
    EXPECT_EQ(second->bandwidthLow, 2147483000);
    EXPECT_EQ(second->bandwidthHigh, INT_MAX);  // the sum stays a number
    EXPECT_EQ(jpeg->bandwidthLow, 512);         // JPEG has no bandwidth setting
    EXPECT_EQ(jpeg->bandwidthHigh, 4096);
    EXPECT_EQ(second->cameraStreamNumber, 1);   // kept
}

TEST(ReconcileDump, RotationByTheUpsideDownKind) {
    struct Case {
        int kind;
        const char* value;
        const char* fisheye;
        int rotation;
        int supportKind;
    } cases[] = {
        {3, "0", nullptr, 1, 3}, {3, "1", nullptr, -1, 3}, {4, "0", nullptr, 1, 4},  {1, "1", nullptr, 1, 1},
        {1, "0", nullptr, -1, 1}, {2, "1", nullptr, 1, 2},  {0, "1", nullptr, 7, 0},  {0, "1", "ceiling", 1, 2},
        {0, "0", "wall", 7, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        SingleCameraCapabilities(f.d);
        f.d.upsideDownKind = c.kind;
        f.d.FindInput(0, 0)->rotation = 7;  // marks an untouched value
        Pairs extra{{"UPSIDEDOWN", c.value}};
        if (c.fisheye) extra["FISHEYE_UPSIDEDOWN"] = c.fisheye;
        f.Reconcile(With(kSingle, extra));
        EXPECT_EQ(f.d.FindInput(0, 0)->rotation, c.rotation) << c.kind << " " << c.value;
        EXPECT_EQ(f.d.FindInput(0, 0)->rotationSupportKind, c.supportKind) << c.kind << " " << c.value;
    }
}

TEST(ReconcileDump, TerminalsKeepTheHostsNamesAndOutputValues) {
    Fixture f;
    SingleCameraCapabilities(f.d);
    f.d.settings.triggerInputs.emplace_back(true, 0);
    f.d.settings.triggerInputs[0].name = "Door";
    f.d.settings.alarmOutputs.emplace_back(false, 0);
    f.d.settings.alarmOutputs[0].name = "Siren";
    f.d.settings.alarmOutputs[0].enabled = false;
    f.d.settings.alarmOutputs.emplace_back(false, 1);
    f.Reconcile(With(kSingle, {{"ATRMIN2", "3"}, {"ATRMIN3", "1"}}));
    ASSERT_EQ(f.d.settings.triggerInputs.size(), 2u);
    EXPECT_EQ(f.d.settings.triggerInputs[0].name, "Door");
    EXPECT_EQ(f.d.settings.triggerInputs[1].name, "Trigger Input 2");
    EXPECT_EQ(f.d.settings.triggerInputs[1].number, 3);
    ASSERT_EQ(f.d.settings.alarmOutputs.size(), 1u);
    EXPECT_EQ(f.d.settings.alarmOutputs[0].name, "Siren");
    EXPECT_FALSE(f.d.settings.alarmOutputs[0].enabled);
    ASSERT_EQ(f.Count(RequestId::PioCtrl), 1u);
    for (const CameraRequest& r : f.d.fifo) {
        if (r.requestId == RequestId::PioCtrl) {
            EXPECT_EQ(r.query, "almtrm=nc");
        }
    }

    // A new output is enabled; a timed trigger running on it turns the mode round.
    for (bool pending : {false, true}) {
        Fixture g;
        SingleCameraCapabilities(g.d);
        if (pending) g.d.timedTriggers[4].number = 0;
        g.Reconcile(kSingle);
        ASSERT_EQ(g.Count(RequestId::PioCtrl), 1u);
        for (const CameraRequest& r : g.d.fifo) {
            if (r.requestId == RequestId::PioCtrl) {
                EXPECT_EQ(r.query, pending ? "almtrm=nc" : "almtrm=no");
            }
        }
        EXPECT_TRUE(g.d.settings.alarmOutputs[0].enabled);
    }

    // Without terminal keys the device's lists stay.
    Fixture h;
    SingleCameraCapabilities(h.d);
    h.d.settings.alarmOutputs.emplace_back(false, 0);
    h.Reconcile(With(kSingle, {{"ATRMIN", "<absent>"}, {"ATRMIN2", "<absent>"}}));
    EXPECT_EQ(h.d.settings.alarmOutputs.size(), 1u);
    EXPECT_EQ(h.Count(RequestId::PioCtrl), 0u);
}

TEST(ReconcileDump, CropStreamModelsKeepOnlyTheNarrowestJpegPicture) {
    for (const char* model : {"WV-SFV781L", "KR-C2210"}) {
        Fixture f;
        SingleCameraCapabilities(f.d);
        f.d.settings.capabilityTable["video_server.image.mjpeg.resolution"] = "1280x720,640x360,320x180";
        f.d.settings.model = model;
        f.Reconcile(kSingle);
        const StreamGroup& jpeg = f.d.profile.streamMap.at(StreamKey(0, 0, ""));
        const StreamGroup& h264 = f.d.profile.streamMap.at(StreamKey(5, 0, ""));
        if (std::string(model) == "WV-SFV781L") {
            ASSERT_EQ(jpeg.resolutions.size(), 1u);
            EXPECT_EQ(jpeg.resolutions.begin()->width, 320);
        } else {
            EXPECT_EQ(jpeg.resolutions.size(), 3u);
        }
        EXPECT_EQ(h264.resolutions.size(), 2u) << model;  // encoder streams keep theirs
    }
}

// Everything of the device that a dump decides, as text.
std::string Snapshot(const CDevice& d) {
    std::ostringstream s;
    s << "mode " << d.profile.imageMode << " rtsp " << d.profile.rtspAvailable << " stage " << d.setdataStage << "\n";
    for (const auto& e : d.profile.streamMap)
        s << e.first.name << "/" << e.first.codec << "/" << e.first.cameraStream << " " << e.second.current.width << "x"
          << e.second.current.height << "@" << e.second.current.frameRate << " n" << e.second.resolutions.size() << "\n";
    for (const auto& in : d.inputs) {
        s << "in " << in->inputNumber << "." << in->streamIndex << " c" << in->codec << " s" << in->cameraStreamNumber
          << " " << in->width << "x" << in->height << "@" << in->frameRate << " bw" << in->bandwidthLow << "-"
          << in->bandwidthHigh << " wdr" << in->wdrAvailability << in->wdrOn << " rot" << in->rotation << " offered";
        for (int c : in->offeredCodecs) s << " " << c;
        s << "\n";
    }
    for (const StreamSlotUse& u : d.streamSlotUses) s << "use " << u.jpegInputs.size() << "/" << u.encoderInputs.size();
    for (const auto& st : d.inputStates)
        s << " state " << st.first << " w" << st.second.motionWindows.size() << " p" << st.second.maxPresets;
    s << "\nptz " << d.ptzSupported << " " << d.ptzMode << " " << d.ptzAxisMask << " " << d.presetsRead;
    for (const IoPortInfo& p : d.settings.triggerInputs) s << " in:" << p.name << ":" << p.number;
    for (const IoPortInfo& p : d.settings.alarmOutputs) s << " out:" << p.name << ":" << p.enabled;
    s << " audio " << d.audio.mode << " reid " << d.reidentify;
    return s.str();
}

TEST(ReconcileDump, TheSameDumpTwiceChangesNothingTheSecondTime) {
    Fixture f;
    SingleCameraCapabilities(f.d);
    f.d.GetOrCreateInput(0, 1)->codec = 5;
    f.d.FindInput(0, 0)->codec = 0;
    const Pairs dump = With(kSingle, {{"PREPOSI", "0110"}, {"ALCELC", "auto"}});
    f.Reconcile(dump);
    const std::string first = Snapshot(f.d);
    const std::vector<int> firstRequests = f.Ids();
    EXPECT_NE(first.find("in 0.1 c5 s0 640x360@15"), std::string::npos) << first;
    EXPECT_NE(first.find("in 0.0 c0 s0"), std::string::npos) << first;
    f.d.fifo.clear();
    // The streams assigned by the first dump get their encoder settings from the second one on
    // (JPEG 38, H.264 39), which also fits the JPEG stream's unset frame rate to the camera's.
    f.Reconcile(dump);
    const std::string second = Snapshot(f.d);
    const std::vector<int> secondRequests = f.Ids();
    EXPECT_EQ(secondRequests, (std::vector<int>{13, 38, 39, 14, 10}));
    EXPECT_NE(second.find("in 0.0 c0 s0 640x360@15"), std::string::npos) << second;
    f.d.fifo.clear();
    f.Reconcile(dump);
    EXPECT_EQ(Snapshot(f.d), second);
    EXPECT_EQ(f.Ids(), secondRequests);
    EXPECT_EQ(firstRequests, (std::vector<int>{13, 14, 10}));
}

}  // namespace
