// Live video end to end through the built module's exports: the stand-in host loads
// libkoridu.so, configures a camera simulator on its own loopback address, and the module
// identifies it, assigns its streams and delivers its RTSP stream (GStreamer) as frame records.
// Everything runs in real time, with SecondsPerConnect set small.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/FrameFiles.h"
#include "tools/host/lib/HostStub.h"

namespace {

// The module stays mapped after the host's dlclose.
inline void PinModule() { dlopen(KORIDU_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

constexpr uint32_t kVideoAddress = 0x150100;  // device 1, input 0, stream 0
constexpr uint32_t kAudioAddress = 0x150110;

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

std::string DeviceXml(const testsupport::Camsim& cam, const std::string& channel = "Standard=\"5\"") {
    return "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"" + cam.Address() + "\" Port=\"" +
           std::to_string(cam.HttpPort()) + "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\">"
           "<Video><Input Number=\"0\"/></Video><Codec><Encoder Number=\"0\"><Channel Number=\"0\" " + channel +
           "/></Encoder></Codec></Device>";
}

struct State {
    int connected = -1, status = -99;
};

// Connection states of input 0 of device 1, in order.
std::vector<State> InputStates(hoststub::HostStub& host) {
    std::vector<State> out;
    for (const std::string& text : host.XmlTexts(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        TiXmlElement* device = devices ? devices->FirstChildElement("Device") : nullptr;
        TiXmlElement* codec = device ? device->FirstChildElement("Codec") : nullptr;
        TiXmlElement* encoder = codec ? codec->FirstChildElement("Encoder") : nullptr;
        TiXmlElement* channel = encoder ? encoder->FirstChildElement("Channel") : nullptr;
        if (!channel || !channel->Attribute("Connected")) continue;
        State s;
        channel->QueryIntAttribute("Connected", &s.connected);
        channel->QueryIntAttribute("Status", &s.status);
        out.push_back(s);
    }
    return out;
}

std::string StatesText(const std::vector<State>& states) {
    std::string out;
    for (const State& s : states) out += std::to_string(s.connected) + "/" + std::to_string(s.status) + " ";
    return out;
}

size_t RtspCount(const testsupport::Camsim& cam, const std::string& method) {
    size_t n = 0;
    for (const testsupport::CamsimRequest& r : cam.Requests(true))
        if (r.Get("proto") == "rtsp" && r.Get("event") == "rtsp" && r.method() == method) ++n;
    return n;
}

double Time(const hoststub::StoredRecord& r) { return r.header.seconds + r.header.milliseconds / 1000.0; }

class LiveHost : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::CamsimOptions options;
        // Each test case has an address of its own: ctest runs them side by side, all on RTSP port 554.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        int index = 1;
        if (name.rfind("ServerKilled", 0) == 0) index = 2;
        else if (name.rfind("HostSwitches", 0) == 0) index = 3;
        else if (name.rfind("H265Camera", 0) == 0) index = 4;
        if (index == 4) options.profile = "single_h265";
        options.address = "127.0.162." + std::to_string(index);
        options.rtspPort = 554;
        // The module's alarm server on the same address, any free port: 1818 on every address
        // would keep the other tests' alarm servers from their port.
        setenv("KORIDU_ALARM_BIND", options.address.c_str(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ASSERT_TRUE(cam.Start(options));
        ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
        // Kept mapped after the host lets it go, so that a leak report at exit can name the module's
        // functions.
        PinModule();
        ASSERT_TRUE(host.Load());
        host.Open();
        host.StartRead();
        ASSERT_TRUE(host.SendConfig("<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\"/><Servers><Server><Globals "
                                    "SecondsPerConnect=\"2\"/></Server></Servers></Qelm>"));
    }
    void TearDown() override {
        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean()) << ::testing::PrintToString(host.OutstandingBuffers());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }
    bool Configure(const std::string& device) {
        return host.SendConfig("<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">" + device + "</Devices></Qelm>");
    }
    size_t VideoFrames() { return host.Frames(kVideoAddress).size(); }
    bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
        return host.WaitFor(done, std::chrono::seconds(seconds));
    }
    std::string Logs() {
        std::string out;
        for (const hoststub::LogLine& l : host.LogLines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }

    // Writes the video frames as the host's frame files; ffprobe's codec, size and decoded frames
    // of the one file they make.
    std::string WriteAndProbe(const std::vector<hoststub::StoredRecord>& frames, std::string& path) {
        hoststub::FrameFiles files(dir.Path() + "/frames");
        std::string error;
        EXPECT_TRUE(files.Prepare(&error)) << error;
        for (const hoststub::StoredRecord& r : frames) files.Add(r);
        files.CloseAll();
        const auto written = files.Files();
        EXPECT_EQ(1u, written.count(kVideoAddress));
        if (!written.count(kVideoAddress)) return std::string();
        path = written.at(kVideoAddress).front();
        return testsupport::CommandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path);
    }

    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    hoststub::HostStub host;
};

TEST_F(LiveHost, IdentifiedCameraStreamsItsAssignedInputToTheHost) {
    ASSERT_TRUE(Configure(DeviceXml(cam)));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 60 && host.Frames(kAudioAddress).size() >= 30; }, 30))
        << Logs();
    EXPECT_EQ(1u, RtspCount(cam, "PLAY"));

    const std::vector<hoststub::StoredRecord> frames = host.Frames(kVideoAddress);
    EXPECT_EQ(1, frames.front().header.frameType);
    size_t keys = 0, back = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(ipcam::kTypeFrameBase | 64u, frames[i].header.type);
        if (frames[i].header.frameType == 1) ++keys;
        // Pictures come in decoding order: a B picture may be stamped just before the one ahead of it.
        if (i > 0 && Time(frames[i]) < Time(frames[i - 1])) {
            ++back;
            EXPECT_GT(Time(frames[i]), Time(frames[i - 1]) - 0.2);
        }
    }
    EXPECT_GE(keys, 1u);
    EXPECT_GT(Time(frames.back()), Time(frames.front()) + 2.0);
    for (const hoststub::StoredRecord& r : host.Frames(kAudioAddress))
        EXPECT_EQ(ipcam::kTypeFrameBase | 128u, r.header.type);

    // Written out as the host's frame files, the video decodes at the size the profile advertises.
    std::string path;
    const std::string probe = WriteAndProbe(frames, path);
    EXPECT_EQ(0u, probe.find("h264,640,360,")) << probe;

    // Connected once, when the first frame came.
    const std::vector<State> states = InputStates(host);
    ASSERT_EQ(1u, states.size()) << StatesText(states);
    EXPECT_EQ(1, states[0].connected);
    EXPECT_EQ(0, states[0].status);
    // The camera's password never reaches a log line or a status document (the configuration
    // document is the host's own and carries it by design).
    for (const hoststub::LogLine& l : host.LogLines()) EXPECT_EQ(std::string::npos, l.text.find("90807")) << l.text;
    for (const std::string& t : host.XmlTexts(ipcam::kKindStatus)) EXPECT_EQ(std::string::npos, t.find("90807")) << t;
    // The configuration the module sends shows the input as the stream assignment set it.
    bool described = false;
    for (const std::string& t : host.XmlTexts(ipcam::kKindConfig))
        if (t.find("ID=\"" + std::to_string(kVideoAddress) + "\"") != std::string::npos &&
            t.find("Width=\"640\"") != std::string::npos)
            described = true;
    EXPECT_TRUE(described);
}

// A camera that encodes H.265 only: the input asks for H.265, gets the camera's H.265 stream at
// the path it builds, and its frames reach the host with the input table's H.265 value, the
// first a key frame, and decode at the clip's size.
TEST_F(LiveHost, H265CameraStreamsItsAssignedInputToTheHost) {
    ASSERT_TRUE(Configure(DeviceXml(cam, "Standard=\"6\"")));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 40; }, 30)) << Logs();
    EXPECT_TRUE(host.Records().HasLog("(Input 1): Opening RTSP stream - rtsp://" + cam.Address() +
                                      "/MediaInput/stream_1.")) << Logs();
    const std::vector<hoststub::StoredRecord> frames = host.Frames(kVideoAddress);
    EXPECT_EQ(1, frames.front().header.frameType);
    size_t keys = 0;
    for (const hoststub::StoredRecord& r : frames) {
        EXPECT_EQ(ipcam::kTypeFrameBase | 0u, r.header.type);
        EXPECT_GE(r.header.frameType, 1);
        EXPECT_LE(r.header.frameType, 3);
        if (r.header.frameType == 1) ++keys;
    }
    EXPECT_GE(keys, 2u);  // a key frame a second at 15 fps
    EXPECT_TRUE(host.Frames(kAudioAddress).empty());

    std::string path;
    const std::string probe = WriteAndProbe(frames, path);
    EXPECT_EQ(path.size() - 5, path.rfind(".h265")) << path;
    EXPECT_EQ(0u, probe.find("hevc,640,360,")) << probe;
    const long decoded = std::atol(probe.substr(probe.rfind(',') + 1).c_str());
    EXPECT_GE(decoded, long(frames.size()) - 1) << probe;
    const std::vector<State> states = InputStates(host);
    ASSERT_EQ(1u, states.size()) << StatesText(states);
    EXPECT_EQ(1, states[0].connected);
}

TEST_F(LiveHost, ServerKilledReportsDisconnectedAndReconnectsAfterSecondsPerConnect) {
    ASSERT_TRUE(Configure(DeviceXml(cam)));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 10; }, 30)) << Logs();
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_kill\"}")));
    // The stream's data time-out (10 s) reports the input down.
    ASSERT_TRUE(WaitFor([&] { return InputStates(host).size() >= 2; }, 20)) << Logs();
    EXPECT_TRUE(host.Records().HasLog("Input 1: stream timeout.", 50));
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_start\"}")));
    const size_t before = VideoFrames();
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= before + 10; }, 20)) << Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(12));
    const std::vector<State> states = InputStates(host);
    ASSERT_EQ(3u, states.size()) << StatesText(states);
    EXPECT_EQ(1, states[0].connected);
    EXPECT_EQ(0, states[1].connected);
    EXPECT_EQ(1, states[1].status);
    EXPECT_EQ(1, states[2].connected);
}

TEST_F(LiveHost, HostSwitchesTheInputOffThenRemovesTheDevice) {
    ASSERT_TRUE(Configure(DeviceXml(cam)));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 10; }, 30)) << Logs();
    ASSERT_TRUE(Configure(DeviceXml(cam, "Standard=\"5\" Enabled=\"0\"")));
    ASSERT_TRUE(WaitFor([&] { return RtspCount(cam, "TEARDOWN") >= 1; }, 10)) << Logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t stopped = VideoFrames();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(stopped, VideoFrames());
    EXPECT_EQ(1u, RtspCount(cam, "PLAY"));

    ASSERT_TRUE(Configure(DeviceXml(cam, "Standard=\"5\" Enabled=\"1\"")));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= stopped + 10; }, 20)) << Logs();
    EXPECT_EQ(2u, RtspCount(cam, "PLAY"));

    // An empty address removes the device: its stream ends with a TEARDOWN.
    ASSERT_TRUE(Configure("<Device Number=\"1\" ipAddress=\"\"/>"));
    ASSERT_TRUE(WaitFor([&] { return RtspCount(cam, "TEARDOWN") >= 2; }, 10)) << Logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t removed = VideoFrames();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(removed, VideoFrames());
    bool gone = false;
    for (const std::string& t : host.XmlTexts(ipcam::kKindConfig))
        gone = t.find("<Device ") == std::string::npos && t.find("<Devices ") != std::string::npos;
    EXPECT_TRUE(gone);
}

}  // namespace
