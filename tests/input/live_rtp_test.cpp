// A camera that pushes RTP, through the built module's exports, against the camera simulator on
// 127.0.27.40 with its RTSP settings taken out of the settings dump (so the module does not drive
// it over RTSP): the input asks for its UID, the camera pushes H.264 to the pool port it names, and
// the host gets the frames in order, each an access unit with start codes that ffprobe decodes.
// Datagrams from another address are dropped with one line; disabling the camera stops its stream
// at the camera and closes the port, enabling it again starts a new session on a new port. New
// stream settings while it streams stop it at the camera and start it again with a new UID, frames
// resuming in order; the same settings sent again restart nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/input/LiveModule.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/HostStub.h"

namespace {

constexpr uint32_t kVideoAddress = 0x150100;  // device 1, input 0, stream 0
constexpr const char* kCameraAddress = "127.0.27.40";
constexpr const char* kStrangerAddress = "127.0.27.41";

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

class LiveRtp : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::CamsimOptions options;
        options.address = kCameraAddress;
        options.rtspPort = -1;
        setenv("KORIDU_ALARM_BIND", options.address.c_str(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ASSERT_TRUE(cam.Start(options));
        // Without RTSP in its settings the camera is driven by UID and pushed RTP.
        ASSERT_TRUE(Ok(cam.Control(
            "{\"cmd\": \"set\", \"setdata\": {\"RTSPPORT\": null, \"RTSPMODE\": null, \"H264RTSPMODE\": null}}")));
        ASSERT_TRUE(livetest::StartModuleInHost(host, 2));
    }
    void TearDown() override {
        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }

    // channel: further attributes of the stream's channel (its size, quality).
    bool Configure(bool enabled, const std::string& channel = "") {
        return host.SendConfig(
            "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" Enabled=\"" +
            std::string(enabled ? "1" : "0") + "\" ipAddress=\"" + cam.Address() + "\" Port=\"" +
            std::to_string(cam.HttpPort()) +
            "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video><Codec>"
            "<Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"" + channel + "/></Encoder></Codec></Device></Devices></Qelm>");
    }
    bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
        return host.WaitFor(done, std::chrono::seconds(seconds));
    }
    size_t VideoFrames() { return host.Frames(kVideoAddress).size(); }
    // The simulator's pushed-stream events ("push_start", "push_stop") in order, with their target.
    std::vector<std::string> Pushes() {
        std::vector<std::string> out;
        for (const testsupport::CamsimRequest& r : cam.Requests(true))
            if (r.Get("proto") == "rtp" && (r.Get("event") == "push_start" || r.Get("event") == "push_stop"))
                out.push_back(r.Get("event") + " " + r.Get("target"));
        return out;
    }
    // The answered requests to a path, as "path?query".
    std::vector<std::string> Requests(const std::string& path) {
        std::vector<std::string> out;
        for (const testsupport::CamsimRequest& r : cam.AnsweredRequests())
            if (r.path() == path) out.push_back(r.path() + "?" + r.query());
        return out;
    }
    size_t LogsWith(const std::string& fragment) {
        size_t n = 0;
        for (const hoststub::LogLine& l : host.LogLines())
            if (l.text.find(fragment) != std::string::npos) ++n;
        return n;
    }
    std::string Logs() {
        std::string out;
        for (const hoststub::LogLine& l : host.LogLines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }

    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    hoststub::HostStub host;
};

// One test, since every module binds the pool's first port: the UID and the stream, a stranger,
// the stop and a new session, then new stream settings while it streams.
TEST_F(LiveRtp, UidPushedFramesInOrderStrangersDroppedThenStopAndANewSessionThenNewSettings) {
    ASSERT_TRUE(Configure(true));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 20; })) << Logs();

    const std::vector<std::string> uids = Requests("/cgi-bin/getuid");
    ASSERT_FALSE(uids.empty());
    EXPECT_NE(uids[0].find("vcodec=h264"), std::string::npos) << uids[0];
    const std::vector<std::string> starts = Requests("/cgi-bin/h264");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0].rfind("/cgi-bin/h264?connect=start&my_port=554&protocol=rtp&UID=", 0), 0u) << starts[0];
    EXPECT_EQ(Pushes(), std::vector<std::string>{"push_start 127.0.0.1:554"});

    // Another address sends the camera's next datagrams ahead of it: dropped, one line.
    ASSERT_TRUE(Ok(cam.Control(std::string("{\"cmd\": \"rtp_stranger\", \"address\": \"") + kStrangerAddress +
                               "\", \"count\": 5}")));
    const size_t before = VideoFrames();
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= before + 20; })) << Logs();
    EXPECT_EQ(LogsWith(std::string("(Input 1): Datagram from ") + kStrangerAddress +
                       " on UDP port 554 ignored: not the camera's address."),
              1u)
        << Logs();
    EXPECT_EQ(LogsWith("missed RTP sequence") + LogsWith("ignoring d"), 0u)
        << "a stranger's datagram got into the window\n" << Logs();

    // Every frame one access unit: start code and delimiter first, its type from the delimiter,
    // times never going back; the first one a key frame.
    const std::vector<hoststub::StoredRecord> frames = host.Frames(kVideoAddress);
    ASSERT_GE(frames.size(), 40u);
    EXPECT_EQ(frames[0].header.frameType, 1);
    std::string stream;
    int64_t previous = 0;
    for (const hoststub::StoredRecord& f : frames) {
        ASSERT_GE(f.payload.size(), 6u);
        EXPECT_EQ(f.payload.substr(0, 5), std::string("\0\0\0\x01\x09", 5));
        EXPECT_EQ(f.header.frameType, f.payload[5] == 0x10 ? 1 : 2);
        EXPECT_EQ(f.header.type, ipcam::kTypeFrameBase + 64);
        const int64_t when = int64_t(f.header.seconds) * 1000 + f.header.milliseconds;
        EXPECT_GE(when, previous);
        previous = when;
        stream += f.payload;
    }
    // ffprobe decodes them as one stream, a picture per frame.
    const std::string file = dir.Path() + "/frames.h264";
    ASSERT_TRUE(testsupport::WriteTextFile(file, stream));
    const std::string probe = testsupport::CommandOutput(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,nb_read_frames -of csv=p=0 " +
        file);
    EXPECT_EQ(probe.substr(0, 4), "320,") << probe;
    EXPECT_GE(std::atoi(probe.substr(std::min<size_t>(4, probe.size())).c_str()), static_cast<int>(frames.size()) - 1)
        << probe;

    // Disabled: the stop goes to the camera, which stops pushing; nothing more arrives.
    ASSERT_TRUE(Configure(false));
    ASSERT_TRUE(WaitFor([&] { return Pushes().size() >= 2; })) << Logs();
    EXPECT_EQ(Pushes(), (std::vector<std::string>{"push_start 127.0.0.1:554", "push_stop 127.0.0.1:554"}));
    const std::vector<std::string> stops = Requests("/cgi-bin/h264");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1].rfind("/cgi-bin/h264?connect=stop&my_port=554&protocol=rtp&UID=", 0), 0u) << stops[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t stopped = VideoFrames();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(VideoFrames(), stopped) << "no frames after the stop";
    // The module's socket is gone with the session.
    const int probeSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(554);
    EXPECT_EQ(::bind(probeSocket, reinterpret_cast<struct sockaddr*>(&any), sizeof any), 0) << "port 554 still held";
    ::close(probeSocket);

    // Enabled again: a new UID, a new port, frames again.
    ASSERT_TRUE(Configure(true));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= stopped + 10; })) << Logs();
    const std::vector<std::string> pushes = Pushes();
    ASSERT_EQ(pushes.size(), 3u) << Logs();
    EXPECT_EQ(pushes[2], "push_start 127.0.0.1:556");
    EXPECT_EQ(Requests("/cgi-bin/getuid").size(), 2u);

    // New settings while it streams (a size and a quality): stopped at the camera, a new UID and a
    // new start, frames resuming in order on the receiver the input keeps.
    for (const char* settings : {" Width=\"640\" Height=\"360\" Quality=\"4\"", " Width=\"320\" Height=\"180\" Quality=\"7\""}) {
        SCOPED_TRACE(settings);
        const size_t framesBefore = VideoFrames();
        const size_t uidsBefore = Requests("/cgi-bin/getuid").size();
        const size_t startsBefore = Requests("/cgi-bin/h264").size();
        const size_t pushesBefore = Pushes().size();
        ASSERT_TRUE(Configure(true, settings));
        ASSERT_TRUE(WaitFor([&] { return Pushes().size() >= pushesBefore + 2; })) << Logs();
        const std::vector<std::string> restart = Pushes();
        EXPECT_EQ(restart[pushesBefore].rfind("push_stop 127.0.0.1:", 0), 0u) << restart[pushesBefore];
        EXPECT_EQ(restart[pushesBefore + 1].rfind("push_start 127.0.0.1:", 0), 0u) << restart[pushesBefore + 1];
        const std::vector<std::string> h264 = Requests("/cgi-bin/h264");
        ASSERT_EQ(h264.size(), startsBefore + 2) << Logs();
        EXPECT_EQ(h264[startsBefore].rfind("/cgi-bin/h264?connect=stop&", 0), 0u) << h264[startsBefore];
        EXPECT_EQ(h264[startsBefore + 1].rfind("/cgi-bin/h264?connect=start&", 0), 0u) << h264[startsBefore + 1];
        const std::vector<std::string> uidsNow = Requests("/cgi-bin/getuid");
        ASSERT_EQ(uidsNow.size(), uidsBefore + 1) << Logs();
        // The start names the new UID, not the one the stop gave up.
        const auto uidOf = [](const std::string& request) { return request.substr(request.rfind("UID=")); };
        EXPECT_NE(uidOf(h264[startsBefore + 1]), uidOf(h264[startsBefore]));
        ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= framesBefore + 20; })) << Logs();
    }
    const std::vector<hoststub::StoredRecord> resumed = host.Frames(kVideoAddress);
    int64_t last = 0;
    for (const hoststub::StoredRecord& f : resumed) {
        const int64_t when = int64_t(f.header.seconds) * 1000 + f.header.milliseconds;
        EXPECT_GE(when, last);
        last = when;
    }
    EXPECT_EQ(LogsWith("missed RTP sequence") + LogsWith("ignoring d"), 0u) << Logs();

    // The same settings again: nothing restarts, frames keep coming.
    const size_t pushesSteady = Pushes().size();
    const size_t requestsSteady = Requests("/cgi-bin/h264").size() + Requests("/cgi-bin/getuid").size();
    const size_t framesSteady = VideoFrames();
    ASSERT_TRUE(Configure(true, " Width=\"320\" Height=\"180\" Quality=\"7\""));
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= framesSteady + 20; })) << Logs();
    EXPECT_EQ(Pushes().size(), pushesSteady) << ::testing::PrintToString(Pushes());
    EXPECT_EQ(Requests("/cgi-bin/h264").size() + Requests("/cgi-bin/getuid").size(), requestsSteady);
}

}  // namespace
