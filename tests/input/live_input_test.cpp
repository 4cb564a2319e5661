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
    ASSERT_TRUE(StartCamera(cam, "127.0.16.1"));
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
    EXPECT_TRUE(capture.HasLog("(Input 1): Opening RTSP stream - rtsp://127.0.16.1/MediaInput/h264/."));
    EXPECT_TRUE(capture.HasLog("Input 1 Context 0 is connected."));
    EXPECT_TRUE(device->FindInput(0, 0)->IsConnected());

    const Probe probe = ProbeH264(AnnexB(frames));
    EXPECT_EQ(640, probe.width);
    EXPECT_EQ(360, probe.height);
    EXPECT_GE(probe.frames, long(frames.size()) - 2);
    EXPECT_TRUE(capture.Errors().empty());
}

}  // namespace
