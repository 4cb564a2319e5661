// Camera inputs against the camera simulator's RTSP server: the transport the stream options ask
// for, the switch to TCP when the server refuses UDP, the host switching an input off and on, and
// the removal of a device.
#include <gtest/gtest.h>

#include "input/UdpPortPool.h"
#include "tests/input/LiveInputSupport.h"

using namespace livetest;

namespace {

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

size_t VideoFrames(const testsupport::RecordCapture& capture, uint32_t source) {
    return FramesOf(capture, ipcam::kKindVideoFrame, source).size();
}

// The Transport headers of the SETUP requests the server saw, in order.
std::vector<std::string> SetupTransports(const testsupport::Camsim& cam) {
    std::vector<std::string> out;
    for (const testsupport::CamsimRequest& r : cam.Requests(true))
        if (r.Get("proto") == "rtsp" && r.Get("event") == "rtsp" && r.method() == "SETUP") out.push_back(r.Get("transport"));
    return out;
}

bool Interleaved(const std::string& transport) { return transport.find("RTP/AVP/TCP") != std::string::npos; }

// The "TransportStatus" values sent for a device.
std::vector<int> TransportStatuses(const testsupport::RecordCapture& capture) {
    std::vector<int> out;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        const size_t at = text.find("TransportStatus=\"");
        if (at != std::string::npos) out.push_back(std::atoi(text.c_str() + at + 17));
    }
    return out;
}

struct TransportCase {
    const char* name;
    const char* address;
    const char* options;
    bool tcpOnly;
    bool interleaved;
    bool ownPort;
};

TEST(LiveTransport, UdpTcpAndTheSwitchOnUnsupportedTransport) {
    const TransportCase cases[] = {
        // The simulator's RTP leaves from 127.0.0.1 whatever address its RTSP server has, and the
        // UDP transport takes media only from the server's address: the UDP case runs on
        // 127.0.0.1, on a port of its own given with the host.
        {"udp", "127.0.0.1", "#transport=udp#timestamp=server", false, false, true},
        {"tcp", "127.0.161.2", "", false, true, false},
        {"udp refused", "127.0.161.3", "#transport=udp", true, true, false},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClockScope clock;
        testsupport::RecordCapture capture;
        testsupport::Camsim cam;
        std::vector<std::string> extra;
        if (c.tcpOnly) extra.push_back("--rtsp-tcp-only");
        std::string host = c.address;
        if (c.ownPort) {
            testsupport::CamsimOptions o;
            o.address = c.address;
            o.rtspPort = 0;
            o.extra = extra;
            ASSERT_TRUE(cam.Start(o));
            host += ":" + std::to_string(cam.RtspPort());
        } else {
            ASSERT_TRUE(StartCamera(cam, c.address, extra));
        }
        InputLoop loop;
        AddStreamingDevice(loop, 2, host, c.options);
        const uint32_t video = 0x150200;
        const bool flowing = loop.RunUntil([&] { return VideoFrames(capture, video) >= 30; });
        ASSERT_TRUE(flowing);
        const std::vector<std::string> setups = SetupTransports(cam);
        ASSERT_FALSE(setups.empty());
        EXPECT_EQ(c.interleaved, Interleaved(setups.back())) << setups.back();
        if (c.tcpOnly) {
            // Refused over UDP first (the server logs no refused SETUP), then the session came up on
            // TCP at once.
            EXPECT_TRUE(capture.HasLog("Input 1: [461]", 50));
            EXPECT_EQ((std::vector<int>{2, 1}), TransportStatuses(capture));
        } else {
            EXPECT_EQ((std::vector<int>{c.interleaved ? 1 : 2}), TransportStatuses(capture));
        }
        const std::vector<ChannelState> states = ChannelStates(capture);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(1, states.back().connected);
        const Probe probe = ProbeH264([&] {
            std::string bytes;
            for (const hoststub::StoredRecord& r : FramesOf(capture, ipcam::kKindVideoFrame, video)) bytes += r.payload;
            return bytes;
        }());
        EXPECT_EQ(640, probe.width);
        EXPECT_EQ(360, probe.height);
    }
}

TEST(LiveTransport, HostSwitchesTheInputOffAndOn) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.161.4"));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 1, cam.Address());
    CInput* input = device->FindInput(0, 0);
    const uint32_t video = 0x150100;
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= 10; }));

    // What the device does with the host's Channel element.
    auto apply = [&](int enabled) {
        TiXmlElement channel("Channel");
        channel.SetAttribute("Number", 0);
        channel.SetAttribute("Enabled", enabled);
        std::vector<StreamRestartRecord> records(1);
        UdpPortPool pool;
        const bool changed = input->ReadConfig(device->fifo, &channel, pool, records, false);
        for (const auto& each : device->inputs) each->ForceStreamRestart(records, device->fifo);
        return changed;
    };
    EXPECT_TRUE(apply(0));
    ASSERT_TRUE(loop.RunUntil([&] { return RtspRequests(cam, "TEARDOWN") >= 1; }));
    loop.RunFor(std::chrono::milliseconds(300));
    const size_t stopped = VideoFrames(capture, video);
    clock.clock.AdvanceSeconds(400);
    loop.RunFor(std::chrono::milliseconds(500));
    EXPECT_EQ(stopped, VideoFrames(capture, video));
    EXPECT_EQ(1u, RtspRequests(cam, "PLAY"));
    // A disabled input going down reports status 0.
    std::vector<ChannelState> states = ChannelStates(capture);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(0, states[1].connected);
    EXPECT_EQ(0, states[1].status);

    EXPECT_TRUE(apply(1));
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= stopped + 10; }));
    EXPECT_EQ(2u, RtspRequests(cam, "PLAY"));
    states = ChannelStates(capture);
    ASSERT_EQ(3u, states.size());
    EXPECT_EQ(1, states[2].connected);
}

TEST(LiveTransport, RemovedDeviceTearsItsStreamDown) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.161.5"));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 9, cam.Address());
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, 0x150900) >= 10; }));
    EXPECT_EQ(0u, RtspRequests(cam, "TEARDOWN"));
    // As the manager removes a device: shut down (RTSP inputs queue no stop request), then delete.
    EXPECT_TRUE(device->Shutdown());
    loop.Remove(device);
    EXPECT_EQ(0u, transport::TransportRTSPClient::LiveCount());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RtspRequests(cam, "TEARDOWN") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, RtspRequests(cam, "TEARDOWN"));
    const std::vector<ChannelState> states = ChannelStates(capture);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(0, states[1].connected);
}

}  // namespace
