// Camera inputs streaming live from the camera simulator's RTSP server (GStreamer) on port 554 of
// their own loopback address: frame records, status documents, reconnects, transports, format
// adoption and the end of a stream.
#include <gtest/gtest.h>

#include "tests/input/LiveInputSupport.h"

using namespace livetest;

namespace {

constexpr uint32_t kVideoH264 = ipcam::kTypeFrameBase | 64;
constexpr uint32_t kAudioG711 = ipcam::kTypeFrameBase | 128;

std::string AnnexB(const std::vector<hoststub::StoredRecord>& frames) {
    std::string bytes;
    for (const hoststub::StoredRecord& r : frames) bytes += r.payload;
    return bytes;
}

// Steps back in the frame times: pictures come in decoding order, so a B picture may be stamped
// before the picture sent ahead of it; more than that is a fault.
size_t StepsBack(const std::vector<hoststub::StoredRecord>& frames, double tolerance) {
    size_t n = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        if (RecordTime(frames[i]) + tolerance < RecordTime(frames[i - 1])) ++n;
    return n;
}

TEST(LiveInput, DeliversH264AndAudioRecordsWithTheirAddresses) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.160.1"));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 3, cam.Address());

    const uint32_t video = 0x150300, audio = 0x150310;
    ASSERT_TRUE(loop.RunUntil([&] { return FramesOf(capture, ipcam::kKindVideoFrame, video).size() >= 60; },
                              std::chrono::seconds(20)));
    const std::vector<hoststub::StoredRecord> frames = FramesOf(capture, ipcam::kKindVideoFrame, video);
    EXPECT_EQ(1, frames.front().header.frameType);
    size_t keys = 0;
    for (const hoststub::StoredRecord& r : frames) {
        EXPECT_EQ(kVideoH264, r.header.type);
        EXPECT_GE(r.header.frameType, 1);
        EXPECT_LE(r.header.frameType, 3);
        EXPECT_EQ(0, r.header.frameFlags);
        if (r.header.frameType == 1) ++keys;
    }
    EXPECT_GE(keys, 1u);
    // Decoding order allows one B picture before its reference; 15 fps gives 67 ms per picture.
    EXPECT_LE(StepsBack(frames, 0.0), frames.size() / 2);
    EXPECT_EQ(0u, StepsBack(frames, 0.2));
    EXPECT_GT(RecordTime(frames.back()), RecordTime(frames.front()) + 2.0);
    EXPECT_NEAR(double(ipcam::WallSeconds()), RecordTime(frames.back()), 5.0);

    const std::vector<hoststub::StoredRecord> sound = FramesOf(capture, ipcam::kKindAudioFrame, audio);
    ASSERT_GT(sound.size(), 20u);
    for (const hoststub::StoredRecord& r : sound) EXPECT_EQ(kAudioG711, r.header.type);
    EXPECT_EQ(0u, StepsBack(sound, 0.1));

    // Connected once, with the frames.
    std::vector<ChannelState> states = ChannelStates(capture);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ(3, states[0].device);
    EXPECT_EQ(0, states[0].channel);
    EXPECT_EQ(1, states[0].connected);
    EXPECT_EQ(0, states[0].status);
    EXPECT_TRUE(capture.HasLog("(Input 1): Opening RTSP stream - rtsp://127.0.160.1/MediaInput/h264/."));
    EXPECT_TRUE(capture.HasLog("Input 1 Context 0 is connected."));
    EXPECT_TRUE(device->FindInput(0, 0)->IsConnected());

    const Probe probe = ProbeH264(AnnexB(frames));
    EXPECT_EQ(640, probe.width);
    EXPECT_EQ(360, probe.height);
    EXPECT_GE(probe.frames, long(frames.size()) - 2);
    EXPECT_TRUE(capture.Errors().empty());
}

// The connection states sent for one input, as (connected, status) pairs.
std::vector<std::pair<int, int>> States(const testsupport::RecordCapture& capture) {
    std::vector<std::pair<int, int>> out;
    for (const ChannelState& s : ChannelStates(capture)) out.emplace_back(s.connected, s.status);
    return out;
}

size_t VideoFrames(const testsupport::RecordCapture& capture, uint32_t source) {
    return FramesOf(capture, ipcam::kKindVideoFrame, source).size();
}

TEST(LiveInput, ServerKilledThenBackReconnectsAfterTheDelay) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.160.2"));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 1, cam.Address());
    CInput* input = device->FindInput(0, 0);
    const uint32_t video = 0x150100;
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= 10; }));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}}), States(capture));

    ASSERT_NE(std::string::npos, cam.Control("{\"cmd\": \"rtsp_kill\"}").find("\"ok\": true"));
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Input 1: Transport error"); }));
    // Silence: ten seconds later the stream times out and the input reports itself down.
    clock.clock.AdvanceSeconds(10);
    ASSERT_TRUE(loop.RunUntil([&] { return States(capture).size() == 2; }));
    EXPECT_TRUE(capture.HasLog("Input 1: stream timeout.", 50));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}), States(capture));
    // The input opens a new session at once; the server is still down, so it is refused and the
    // next attempt waits for the reconnect delay (300 s without a manager).
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Input 1: [-111]"); }));
    const uint64_t connects = input->rtspInput->connectCount;
    loop.RunFor(std::chrono::milliseconds(500));
    EXPECT_EQ(connects, input->rtspInput->connectCount);
    // Refused while down: the host already knows, nothing new is reported.
    EXPECT_EQ(2u, States(capture).size());

    ASSERT_NE(std::string::npos, cam.Control("{\"cmd\": \"rtsp_start\"}").find("\"ok\": true"));
    const size_t before = VideoFrames(capture, video);
    clock.clock.AdvanceSeconds(290);
    loop.RunFor(std::chrono::milliseconds(500));
    EXPECT_EQ(connects, input->rtspInput->connectCount);
    clock.clock.AdvanceSeconds(10);
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= before + 10; }, std::chrono::seconds(20)));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {1, 0}}), States(capture));
    EXPECT_TRUE(capture.Errors().empty());
}

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// An H.265 input whose camera sends nothing gets a session without frames: the media-session
// time-out. Then the camera serves H.264 there: after the reconnect delay the input adopts it
// and reopens at the H.264 path. A stall of the running stream gives the stream time-out.
TEST(LiveInput, MediaSessionTimeoutFormatAdoptionAndStreamTimeout) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.160.3"));
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_stall\", \"path\": \"/MediaInput/stream_1\", \"value\": true}")));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 1, cam.Address());
    device->profile.supportedCodecs = {0, 5, 6};
    CInput* input = device->FindInput(0, 0);
    input->codec = 6;
    const uint32_t video = 0x150100;
    ASSERT_TRUE(loop.RunUntil([&] { return RtspRequests(cam, "PLAY") >= 1; }));
    EXPECT_TRUE(capture.HasLog("(Input 1): Opening RTSP stream - rtsp://127.0.160.3/MediaInput/stream_1."));
    loop.RunFor(std::chrono::milliseconds(300));
    clock.clock.AdvanceSeconds(10);
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Input 1: media session timeout.", 25); }));
    ASSERT_TRUE(loop.RunUntil([&] { return RtspRequests(cam, "TEARDOWN") >= 1; }));
    ASSERT_NE(nullptr, input->rtspInput);
    EXPECT_EQ(1u, input->rtspInput->connectCount);
    EXPECT_TRUE(States(capture).empty());

    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_media\", \"path\": \"/MediaInput/stream_1\", "
                               "\"media\": \"h264_640x360\"}")));
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_stall\", \"path\": \"/MediaInput/stream_1\", \"value\": false}")));
    loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, input->rtspInput->connectCount);  // the delay holds
    const int changesBefore = loop.configurationChanges;
    clock.clock.AdvanceSeconds(300);
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= 10; }));
    EXPECT_TRUE(capture.HasLog("(Input 1): Adjusting stream. Received h.264/640x360, expected h.265/640x360.", 50));
    EXPECT_EQ(5, input->codec);
    EXPECT_GT(loop.configurationChanges, changesBefore);
    EXPECT_TRUE(capture.HasLog("(Input 1): Opening RTSP stream - rtsp://127.0.160.3/MediaInput/h264/."));

    // Stalled while connected: the stream times out and a new session starts at once.
    const uint64_t opened = input->openCount;
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_stall\", \"value\": true}")));
    loop.RunFor(std::chrono::milliseconds(300));
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_stall\", \"value\": false}")));
    clock.clock.AdvanceSeconds(10);
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Input 1: stream timeout.", 50); }));
    const size_t before = VideoFrames(capture, video);
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= before + 10; }));
    EXPECT_EQ(opened + 1, input->openCount);
    const std::vector<std::pair<int, int>> states = States(capture);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::make_pair(1, 0), states[states.size() - 3]);
    EXPECT_EQ(std::make_pair(0, 1), states[states.size() - 2]);
    EXPECT_EQ(std::make_pair(1, 0), states.back());
}

// The camera's stream changes only its size: frames keep flowing at the new size, nothing is
// adjusted.
TEST(LiveInput, SizeOnlyChangeKeepsFramesFlowing) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.160.4"));
    InputLoop loop;
    AddStreamingDevice(loop, 1, cam.Address());
    const uint32_t video = 0x150100;
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= 10; }));
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_media\", \"path\": \"/MediaInput/h264\", "
                               "\"media\": \"h264_320x240\", \"kick\": true}")));
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Input 1: Transport error"); }));
    clock.clock.AdvanceSeconds(10);
    const size_t before = VideoFrames(capture, video);
    ASSERT_TRUE(loop.RunUntil([&] { return VideoFrames(capture, video) >= before + 40; }, std::chrono::seconds(20)));
    EXPECT_FALSE(capture.HasLog("Adjusting stream"));
    std::vector<hoststub::StoredRecord> frames = FramesOf(capture, ipcam::kKindVideoFrame, video);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(before));
    const Probe probe = ProbeH264(AnnexB(frames));
    EXPECT_EQ(320, probe.width);
    EXPECT_EQ(240, probe.height);
}

}  // namespace

