// The settings-dump road against the camera simulator's single H.264 camera, PTZ camera and
// four-channel encoder: after identification and the dump the device holds the camera's stream
// profiles and inputs, its configuration describes the streams, the follow-up requests go out
// in order, and the same dump again changes nothing. Each camera has its own 127.0.75.x address.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "device/RequestTable.h"
#include "input/Input.h"
#include "tests/common/PeerProcess.h"
#include "tests/device/DeviceTestSupport.h"

namespace {

using devtest::Apply;
using devtest::ConfigText;
using devtest::DeviceElement;
using devtest::DeviceLoop;
using devtest::Targets;
using testsupport::Camsim;
using testsupport::CamsimOptions;

// xmllint's answer to an XPath expression over the document.
std::string XPath(const std::string& xml, const std::string& expression) {
    const std::string path = testsupport::MakeTempFile("reconcile-camsim");
    if (path.empty()) return "<no temporary file>";
    { std::ofstream(path) << xml; }
    const std::string command = "xmllint --xpath '" + expression + "' " + path + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    std::remove(path.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The requests answered after the first from, in order.
std::vector<std::string> From(const Camsim& cam, size_t from) {
    const std::vector<std::string> targets = Targets(cam);
    return std::vector<std::string>(targets.begin() + static_cast<long>(std::min(from, targets.size())), targets.end());
}

// What the dump decides of the device's streams and inputs, as text.
std::string Streams(const CDevice* d) {
    std::string s = "mode " + d->profile.imageMode + ";";
    for (const auto& e : d->profile.streamMap)
        s += e.first.name + "/" + std::to_string(e.first.codec) + "/" + std::to_string(e.first.cameraStream) + " " +
             std::to_string(e.second.current.width) + "x" + std::to_string(e.second.current.height) + "@" +
             std::to_string(e.second.current.frameRate) + ";";
    for (const auto& in : d->inputs)
        s += "in " + std::to_string(in->inputNumber) + "." + std::to_string(in->streamIndex) + " c" +
             std::to_string(in->codec) + " s" + std::to_string(in->cameraStreamNumber) + " " + std::to_string(in->width) +
             "x" + std::to_string(in->height) + "@" + std::to_string(in->frameRate) + ";";
    return s;
}

struct Road {
    Camsim cam;
    DeviceLoop loop;
    CDevice* d = nullptr;

    bool Start(const std::string& profile, const std::string& address) {
        CamsimOptions o;
        o.profile = profile;
        o.address = address;
        if (!cam.Start(o)) return false;
        d = loop.Add(1);
        if (!Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true)) return false;
        return Settle();
    }
    // Until the dump was handled and every follow-up request answered.
    bool Settle() {
        return loop.RunUntil([&] { return d->setdataStage != 0 && d->fifo.empty() && d->InFlightTicket() == 0; });
    }
};

// The follow-up requests of a dump: those of the first one, with the encoder settings of the
// inputs that have a camera stream by then after the alarm selection.
std::vector<std::string> WithEncoderSettings(std::vector<std::string> followUps, const std::vector<std::string>& encoder) {
    followUps.insert(followUps.begin() + 1, encoder.begin(), encoder.end());
    return followUps;
}

// The follow-up requests of the dump again, and nothing changed by the second one.
void ExpectSecondDumpChangesNothing(Road& road, const std::vector<std::string>& followUps) {
    const std::string config = ConfigText(road.d);
    const std::string streams = Streams(road.d);
    const size_t before = Targets(road.cam).size();
    road.d->fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataDump, 0, 0, "", ""));
    ASSERT_TRUE(road.Settle());
    std::vector<std::string> expected{"GET /cgi-bin/setdata"};
    expected.insert(expected.end(), followUps.begin(), followUps.end());
    EXPECT_EQ(From(road.cam, before), expected);
    EXPECT_EQ(Streams(road.d), streams);
    EXPECT_EQ(ConfigText(road.d), config);
}

const std::vector<std::string> kIdentification = {
    "GET /cgi-bin/getinfo?FILE=1",
    "GET /cgi-bin/time?time_adjust=1&ntp_addr=127.0.0.1&ntp_port=123&ntp_interval=1&timezone=26",
    "POST /cgi-bin/pana_alm",
    "GET /cgi-bin/reg_addr?notice1_addr=127.0.0.1&notice1_onoff=1",
    "GET /cgi-bin/time?time_adjust=1&ntp_addr=127.0.0.1&ntp_port=123&ntp_interval=1&timezone=26",
    "GET /cgi-bin/get_capability",
    "GET /cgi-bin/setdata",
};

std::vector<std::string> Expected(const std::vector<std::string>& followUps) {
    std::vector<std::string> all = kIdentification;
    all.insert(all.end(), followUps.begin(), followUps.end());
    return all;
}

const char kRtspModes[] =
    "GET /cgi-bin/set_rtsp?rtsp_mode=1&rtsp_mode2=1&h264_rtsp_mode=1&h264_rtsp_mode2=1&h264_rtsp_mode3=1";

TEST(ReconcileCamsim, SingleH264Camera) {
    testsupport::RecordCapture capture;
    Road road;
    ASSERT_TRUE(road.Start("single_h264", "127.0.75.1"));
    const std::vector<std::string> followUps = {"GET /cgi-bin/jpeg_alarm?vmd_alarm=1", "GET /cgi-bin/absget",
                                                "GET /cgi-bin/pioctrl?almtrm=no", kRtspModes};
    EXPECT_EQ(Targets(road.cam), Expected(followUps));

    // JPEG, two H.264 and two H.265 streams of the camera's one mode; the host's input asked for
    // no codec and got the best one, H.265 main stream.
    EXPECT_EQ(Streams(road.d), "mode ;/0/0 640x360@5;/5/0 640x360@15;/5/1 320x240@10;/6/0 640x360@15;"
                               "/6/1 320x240@10;in 0.0 c6 s0 640x360@15;");
    EXPECT_EQ(road.d->CountStreamSlots(road.d->profile), 3);
    EXPECT_TRUE(road.d->profile.rtspAvailable);
    EXPECT_EQ(road.d->setdataStage, 3);
    ASSERT_EQ(road.d->inputStates[0].motionWindows.size(), 1u);
    EXPECT_EQ(road.d->FindInput(0, 0)->wdrAvailability, 1);  // SDTHREE: available, off

    const std::string xml = ConfigText(road.d);
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/@MinStandard)"), "0");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/@MaxStandard)"), "6");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/@Steps)"), "0,5,6");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Framerate/@Steps)"), "1,5,10,15");
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Codec/Resolution)"), "2");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Resolution[2]/@Name)"), "640x360");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Encoder/Channel[@Number=0]/@Standard)"), "6");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Encoder/Channel[@Number=0]/@Width)"), "640");
    // The next stream slot is offered as an empty Context.
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Context[@Number=1]/*)"), "0");
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Context)"), "1");

    // The input has its camera stream now: every dump sends its encoder settings, the first time
    // in the form that also sets the stream to one frame rate.
    ExpectSecondDumpChangesNothing(
        road, WithEncoderSettings(followUps, {"GET /cgi-bin/set_h264?h264_unimulti=uni&encode_type=2&nr_h264_resolution=640"
                                              "&f_priority=1&h264_bandwidth=512&h264_Ivop=1&nr_framerate=15"}));
    ExpectSecondDumpChangesNothing(
        road, WithEncoderSettings(followUps, {"GET /cgi-bin/set_h264?nr_h264_resolution=640&encode_type=2"
                                              "&nr_h264_bandwidth=512&nr_framerate=15"}));

    // The host asks for H.264 on the second stream: it gets a camera H.264 stream, described in
    // its Context.
    const size_t before = Targets(road.cam).size();
    std::string element = DeviceElement(road.cam, "admin", "90807", "Enabled=\"1\"");
    element.resize(element.size() - 2);  // the children follow
    element += "><Context Number=\"1\"><Video><Input Number=\"0\"/></Video><Codec><Encoder Number=\"0\">"
               "<Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Context></Device>";
    ASSERT_TRUE(Apply(road.d, element));
    const CInput* second = road.d->FindInput(0, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->codec, 5);
    EXPECT_EQ(second->cameraStreamNumber, 0);
    const std::string withContext = ConfigText(road.d);
    EXPECT_EQ(XPath(withContext, "string(/Devices/Device/Context[@Number=1]/Codec/Encoder/Channel/@Standard)"), "5");
    EXPECT_EQ(XPath(withContext, "string(/Devices/Device/Context[@Number=1]/Codec/@MaxStandard)"), "6");
    EXPECT_EQ(XPath(withContext, "count(/Devices/Device/Context[@Number=1]/Codec/Resolution)"), "2");
    EXPECT_EQ(XPath(withContext, "count(/Devices/Device/Context[@Number=2])"), "1");
    // Its new stream gets its encoder settings.
    ASSERT_TRUE(road.Settle());
    EXPECT_EQ(From(road.cam, before),
              std::vector<std::string>{"GET /cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=640"
                                       "&f_priority=1&h264_bandwidth=1024&h264_Ivop=1&nr_framerate=15"});

    // The camera's echo of a settings refresh: nothing follows and nothing changes.
    road.cam.Control("{\"cmd\":\"set\",\"echo_refresh\":true}");
    const size_t echoed = Targets(road.cam).size();
    const std::string kept = ConfigText(road.d);
    CDevice::QueueSettingsQuery(road.d->fifo, true);
    ASSERT_TRUE(road.Settle());
    EXPECT_EQ(From(road.cam, echoed), std::vector<std::string>{"GET /cgi-bin/setdata?eV=0"});
    EXPECT_EQ(ConfigText(road.d), kept);
    EXPECT_TRUE(road.cam.Running());
}

TEST(ReconcileCamsim, PtzCameraWithPresets) {
    testsupport::RecordCapture capture;
    Road road;
    ASSERT_TRUE(road.Start("ptz_presets", "127.0.75.2"));
    // The presets come from the dump's preset string: no position request; the motion areas
    // come from the motion-detection pages: the setup page gives the picture size and sends the
    // camera back to the control page it recorded.
    const std::vector<std::string> followUps = {
        "GET /cgi-bin/jpeg_alarm?vmd_alarm=1", "GET /cgi-bin/pioctrl?almtrm=no", "GET /cgi-bin/pioctrl?almtrm=no",
        kRtspModes, "GET /admin/vmd_ctrl.html", "GET /admin/setup_vmd.html", "GET /admin/vmd_ctrl.html"};
    EXPECT_EQ(Targets(road.cam), Expected(followUps));

    EXPECT_EQ(road.d->profile.imageMode, "2m");
    EXPECT_EQ(Streams(road.d), "mode 2m;2m/0/0 640x360@5;vga/0/0 0x0@1;2m/5/0 640x360@15;vga/5/0 0x0@1;"
                               "2m/6/0 640x360@15;2m/6/1 320x240@10;vga/6/0 640x360@15;vga/6/1 320x240@10;"
                               "in 0.0 c6 s0 640x360@15;");
    EXPECT_TRUE(road.d->presetsRead);
    EXPECT_EQ(road.d->ptzSupported, 1);
    EXPECT_EQ(road.d->ptzMode, 1);
    EXPECT_EQ(road.d->settings.alarmOutputs.size(), 2u);

    const std::string xml = ConfigText(road.d);
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/PTZ/@Supported)"), "1");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/@Steps)"), "0,5,6");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Framerate/@Steps)"), "1,5,10,15");
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Codec/Resolution)"), "2");
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Trigger/Output)"), "2");

    ExpectSecondDumpChangesNothing(
        road, WithEncoderSettings(followUps, {"GET /cgi-bin/set_h264?h264_unimulti=uni&encode_type=2&nr_h264_resolution=640"
                                              "&f_priority=1&h264_bandwidth=512&h264_Ivop=1&nr_framerate=15"}));
}

TEST(ReconcileCamsim, FourChannelEncoder) {
    testsupport::RecordCapture capture;
    Road road;
    ASSERT_TRUE(road.Start("encoder4", "127.0.75.3"));
    const std::vector<std::string> followUps = {
        "GET /cgi-bin/jpeg_alarm?vmd_alarm=1&video_loss1=1&vmd_alarm2=1&video_loss2=1&vmd_alarm3=1&video_loss3=1"
        "&vmd_alarm4=1&video_loss4=1&trm_alarm_ch=1&trm_alarm2_ch=2&trm_alarm3_ch=3&trm_alarm4_ch=4",
        "GET /cgi-bin/set_jpegmpeg?mpeg_unimulti=uni_manual&mpeg_maxclient=4&set_kind=3",
        "GET /cgi-bin/pioctrl?almtrm=no&almtrmno=3", kRtspModes};
    EXPECT_EQ(Targets(road.cam), Expected(followUps));

    // One input per channel, each on its channel's first H.264 stream.
    EXPECT_EQ(road.d->settings.channelCount, 4);
    EXPECT_EQ(Streams(road.d), "mode ;/0/0 320x240@10;/5/0 320x240@15;/5/1 160x120@10;in 0.0 c5 s0 320x240@15;"
                               "in 1.0 c5 s0 320x240@15;in 2.0 c5 s0 320x240@15;in 3.0 c5 s0 320x240@15;");
    EXPECT_EQ(road.d->FindInput(1, 0)->bandwidthLow, 256);  // the camera's H264BWCMIN
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(road.d->inputStates[n].motionWindows.size(), n == 2 ? 0u : 1u) << n;

    const std::string xml = ConfigText(road.d);
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Video/@Inputs)"), "4");
    EXPECT_EQ(XPath(xml, "count(/Devices/Device/Codec/Encoder/Channel[@Standard=5])"), "4");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/@Steps)"), "0,5");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/Codec/Resolution[1]/@Name)"), "160x120");
    // Serial camera control on channels 1 and 3.
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/PTZ/@Supported)"), "5");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/PTZ/Presets[@Input=0]/@MaxPresets)"), "64");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/PTZ/Presets[@Input=1]/@MaxPresets)"), "0");
    EXPECT_EQ(XPath(xml, "string(/Devices/Device/PTZ/Presets[@Input=2]/@MaxPresets)"), "64");

    std::vector<std::string> encoder;
    for (const char* channel : {"", "&ch_h264=2", "&ch_h264=3", "&ch_h264=4"})
        encoder.push_back(std::string("GET /cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=320"
                                      "&f_priority=1&h264_bandwidth=256&h264_Ivop=1&nr_framerate=15") + channel);
    ExpectSecondDumpChangesNothing(road, WithEncoderSettings(followUps, encoder));

    // The host configures an input the encoder does not have: the next dump removes it.
    std::string element = DeviceElement(road.cam, "admin", "90807", "Enabled=\"1\"");
    element.resize(element.size() - 2);
    element += "><Video><Input Number=\"5\"/></Video></Device>";
    ASSERT_TRUE(Apply(road.d, element));
    ASSERT_TRUE(road.d->FindInput(5, 0));
    EXPECT_EQ(XPath(ConfigText(road.d), "string(/Devices/Device/Video/@Inputs)"), "6");
    road.d->fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataDump, 0, 0, "", ""));
    ASSERT_TRUE(road.Settle());
    EXPECT_FALSE(road.d->FindInput(5, 0));
    EXPECT_EQ(road.d->inputs.size(), 4u);
    EXPECT_EQ(XPath(ConfigText(road.d), "string(/Devices/Device/Video/@Inputs)"), "4");
}

}  // namespace
