// Hostile and odd RTSP peers through the built module's exports: the camera simulator answers
// the camera's CGI interface, and the stream comes from a scripted RTSP server on port 554 of the
// camera's address (tests/common/scripted_rtsp.py), or from the simulator's own GStreamer server.
// Everything runs in real time, with SecondsPerConnect 2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/input/LiveInputSupport.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/HostStub.h"

namespace {

constexpr uint32_t kVideoAddress = 0x150100;  // device 1, input 0, stream 0
constexpr int kSecondsPerConnect = 2;

// Connection states of input 0 of device 1, in order.
std::vector<livetest::ChannelState> InputStates(hoststub::HostStub& host) {
    return livetest::ChannelStates(host.XmlTexts(ipcam::kKindStatus));
}

class LivePeers : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case has an address of its own: ctest runs them side by side, all on port 554.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        index = 1;
        if (name.rfind("AReplyOver", 0) == 0) index = 2;
        else if (name.rfind("UdpFrom", 0) == 0) index = 3;
        else if (name.rfind("ByeOn", 0) == 0) index = 4;
        address = "127.0.171." + std::to_string(index);
        setenv("KORIDU_ALARM_BIND", address.c_str(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
    }
    void TearDown() override {
        if (host.ModuleLoaded()) {
            EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
            EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
        }
        peer.Stop();
    }
    // The camera's CGI interface; its own RTSP server only when asked for.
    void StartCamera(bool rtsp) {
        testsupport::CamsimOptions options;
        options.address = address;
        options.rtspPort = rtsp ? 554 : -1;
        ASSERT_TRUE(cam.Start(options));
    }
    void StartPeer(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KORIDU_SOURCE_DIR) + "/tests/common/scripted_rtsp.py",
                                         "--address", address};
        argv.insert(argv.end(), args.begin(), args.end());
        peerLog = dir.Path() + "/peer.log";
        ASSERT_TRUE(peer.Start(argv, peerLog));
        ASSERT_TRUE(peer.WaitForPort(address, 554)) << testsupport::ReadTextFile(peerLog);
    }
    void StartModule(const std::string& hostOptions = "", int width = 320, int height = 240) {
        ASSERT_TRUE(livetest::StartModuleInHost(host, kSecondsPerConnect));
        ASSERT_TRUE(host.SendConfig(
            "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
            address + hostOptions + "\" Port=\"" + std::to_string(cam.HttpPort()) +
            "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video><Codec>"
            "<Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\" Width=\"" + std::to_string(width) +
            "\" Height=\"" + std::to_string(height) + "\"/></Encoder></Codec></Device></Devices></Qelm>"));
    }
    bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
        return host.WaitFor(done, std::chrono::seconds(seconds));
    }
    // Lines of the scripted server's output that start with the prefix.
    std::vector<std::string> PeerLines(const std::string& prefix) {
        std::vector<std::string> out;
        std::istringstream in(testsupport::ReadTextFile(peerLog));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    size_t VideoFrames() { return host.Frames(kVideoAddress).size(); }
    size_t LogLineCount() { return host.LogLines().size(); }
    bool Logged(const std::string& fragment) {
        for (const hoststub::LogLine& l : host.LogLines())
            if (l.text.find(fragment) != std::string::npos) return true;
        return false;
    }
    std::string Logs(size_t from = 0) {
        std::string out;
        const std::vector<hoststub::LogLine> lines = host.LogLines();
        for (size_t i = from; i < lines.size(); ++i) out += std::to_string(lines[i].level) + " " + lines[i].text + "\n";
        return out;
    }

    int index = 1;
    std::string address;
    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    testsupport::PeerProcess peer;
    std::string peerLog;
    hoststub::HostStub host;
};

// A server that, once the stream plays, sends nothing but garbage on the connection (bytes that
// frame nothing, frames of no RTP, on channels nobody set up, of the wrong payload type, cut
// short, broken RTCP, replies to nothing, malformed heads) at the speed of the connection. The
// input keeps failing and reconnecting; the host's log still gets fewer than 100 lines a minute.
TEST_F(LivePeers, GarbageFromTheServerKeepsTheLogQuiet) {
    StartCamera(false);
    StartPeer({"--mode", "garbage"});
    StartModule();
    ASSERT_TRUE(WaitFor([&] { return !PeerLines("REQ 1 PLAY").empty(); }, 30)) << Logs() << testsupport::ReadTextFile(peerLog);
    const size_t start = LogLineCount();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const size_t lines = LogLineCount() - start;
    std::printf("log lines in the minute of garbage: %zu; sessions: %zu\n", lines, PeerLines("REQ").size() / 4);
    EXPECT_LT(lines, 100u) << Logs(start);
    EXPECT_GE(PeerLines("CONNECT").size(), 2u) << "the input gave up a session that never delivered";
    EXPECT_EQ(0u, VideoFrames());
    // What was dropped is said, with the count of the lines left out.
    EXPECT_TRUE(Logged("bytes dropped")) << Logs(start);
    EXPECT_TRUE(Logged("more since the last report)")) << Logs(start);
}

// A reply that announces a 4 GB body: the connection is closed as soon as its head is read,
// instead of reading (and discarding) whatever the server sends.
TEST_F(LivePeers, AReplyOverItsLimitClosesTheConnectionAtOnce) {
    StartCamera(false);
    StartPeer({"--mode", "huge"});
    StartModule();
    ASSERT_TRUE(WaitFor([&] { return !PeerLines("CLOSE 1 ").empty(); }, 30)) << Logs();
    const std::string close = PeerLines("CLOSE 1 ").front();
    const long long sent = std::atoll(close.substr(close.find("sent=") + 5).c_str());
    // Socket buffers take a few MiB before the module reads; reading on would be gigabytes.
    EXPECT_LT(sent, 64LL << 20) << close;
    // The server may see the close before the module's line is out.
    EXPECT_TRUE(WaitFor([&] {
        return Logged("closed: RTSP message with a body of 4294967296 bytes, over the limit of 65536 from the server");
    }, 5)) << Logs();
    EXPECT_EQ(0u, VideoFrames());
}

// GStreamer's server sends its RTP from 127.0.0.1 whatever address its RTSP side has, as a
// multi-homed camera sends from another of its addresses: a UDP session takes it after 2 s (with
// the SSRC the SETUP reply named) and streams; a third address is still refused.
TEST_F(LivePeers, UdpFromAnotherAddressOfTheServerIsTakenAfterTwoSeconds) {
    StartCamera(true);
    StartModule("#transport=udp", 640, 360);
    ASSERT_TRUE(WaitFor([&] { return VideoFrames() >= 30; }, 40)) << Logs();
    EXPECT_TRUE(Logged("comes from 127.0.0.1, not from the server's address " + address + "; taken from there"))
        << Logs();
    std::string clientPort;
    for (const testsupport::CamsimRequest& r : cam.Requests(true)) {
        const std::string transport = r.Get("transport");
        const size_t at = transport.find("client_port=");
        if (r.Get("proto") == "rtsp" && r.method() == "SETUP" && at != std::string::npos)
            clientPort = transport.substr(at + 12, transport.find('-', at) - at - 12);
    }
    ASSERT_FALSE(clientPort.empty());
    EXPECT_EQ(1u, InputStates(host).size());

    // A third address sends RTP to the stream's port: dropped, and said.
    const std::string stranger = "127.0.171.13";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, stranger.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(clientPort.c_str())));
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
    const unsigned char rtp[16] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0x65, 0x88, 0x80, 0x00};
    // Drops are said once per 10 s: send until the line about this sender comes.
    EXPECT_TRUE(WaitFor([&] {
        ::sendto(fd, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Logged("datagram from " + stranger);
    }, 15)) << Logs();
    ::close(fd);
    const size_t before = VideoFrames();
    EXPECT_TRUE(WaitFor([&] { return VideoFrames() >= before + 15; }, 10)) << Logs();
    EXPECT_EQ(1u, InputStates(host).size()) << "the stream went on";
}

// The server ends the stream with an RTCP BYE: on the audio first (the video goes on), then on
// the video. The session ends then, the host hears the input go down, and it is back after the
// reconnect delay (2 s), well before the 10 s stream time-out.
TEST_F(LivePeers, ByeOnEverySubsessionEndsTheSessionAndItReconnectsAfterSecondsPerConnect) {
    StartCamera(false);
    StartPeer({"--audio", "--bye", "audio@3", "--bye", "video@6"});
    StartModule();
    ASSERT_TRUE(WaitFor([&] { return !PeerLines("BYE 1 audio").empty(); }, 30)) << Logs();
    const size_t atAudioBye = VideoFrames();
    EXPECT_TRUE(WaitFor([&] { return VideoFrames() >= atAudioBye + 30; }, 5)) << "one medium ending leaves the session up";
    ASSERT_TRUE(PeerLines("BYE 1 video").empty()) << "the machine is too slow for this case";
    ASSERT_EQ(1u, InputStates(host).size()) << Logs();
    ASSERT_TRUE(WaitFor([&] { return !PeerLines("BYE 1 video").empty(); }, 10)) << Logs();
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(WaitFor([&] { return InputStates(host).size() >= 2; }, 10)) << Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(4));
    ASSERT_TRUE(WaitFor([&] { return !PeerLines("REQ 2 PLAY").empty() && InputStates(host).size() >= 3; }, 15))
        << Logs();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_GE(back - ended, std::chrono::seconds(kSecondsPerConnect - 1));
    EXPECT_LT(back - ended, std::chrono::seconds(8)) << "not the 10 s stream time-out";
    const std::vector<livetest::ChannelState> states = InputStates(host);
    EXPECT_EQ(1, states[0].connected);
    EXPECT_EQ(0, states[1].connected);
    EXPECT_EQ(1, states[1].status);
    EXPECT_EQ(1, states[2].connected);
    EXPECT_TRUE(Logged("Input 1: server ended the stream.")) << Logs();
    EXPECT_FALSE(Logged("stream timeout")) << Logs();
}

}  // namespace
