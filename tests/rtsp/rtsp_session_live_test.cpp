// The RTSP session end to end against GStreamer's RTSP server on 127.0.0.1: H.264 with B-frames
// and PCMU, over UDP and over interleaved TCP at once, through the whole clip.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/rtsp/RtspSessionSupport.h"

using namespace sessiontest;

namespace {

struct Probe {
    int width = 0;
    int height = 0;
    long frames = -1;
};

Probe ProbeAnnexB(const std::string& bytes) {
    Probe p;
    const std::string dir = testsupport::MakeTempDir("sessionprobe");
    const std::string file = dir + "/video.h264";
    testsupport::WriteTextFile(file, bytes);
    const std::string out = testsupport::CommandOutput(
        "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
        "-of csv=p=0 " + file);
    sscanf(out.c_str(), "%d,%d,%ld", &p.width, &p.height, &p.frames);
    testsupport::RemoveTree(dir);
    return p;
}

void CheckSession(const TestHandler& h, const char* name) {
    SCOPED_TRACE(name);
    // The state machine as it ran: OPTIONS, transport up, the held OPTIONS sent, DESCRIBE, the
    // SETUPs, PLAY; Stop ends in 0.
    const std::vector<int32_t> expected = {4, 3, 4, 5, 6, 7, 0};
    EXPECT_EQ(expected, h.states);

    ASSERT_GT(h.video.size(), 100u);
    // Nothing before PLAY, and the first frame is a key frame.
    EXPECT_EQ(1, h.video.front().type);
    // Times rise. The one exception is the start: the H.264 handler holds pictures back only
    // once it has seen a B picture, so the first B picture comes after a later P picture.
    unsigned bFrames = 0;
    size_t firstB = 0;
    for (size_t i = 0; i < h.video.size(); ++i) {
        EXPECT_EQ(7, h.video[i].state);
        EXPECT_EQ(kStreamCodeH264, h.video[i].code);
        if (h.video[i].type == kFrameTypeB && bFrames++ == 0) firstB = i;
        if (i > 0 && i != firstB) {
            EXPECT_GE(h.video[i].time, h.video[i - 1].time) << "video frame " << i << " type " << int(h.video[i].type);
        }
    }
    EXPECT_GT(bFrames, 10u);
    EXPECT_LT(firstB, 5u);

    // Audio waits for the first key frame; 20 ms packets over the clip.
    ASSERT_FALSE(h.audio.empty());
    EXPECT_GT(h.audio.front().order, h.video.front().order);
    const double expectedAudio = kClipSeconds / 0.020;
    EXPECT_GE(double(h.audio.size()), 0.85 * expectedAudio);
    EXPECT_LE(double(h.audio.size()), 1.02 * expectedAudio);
    // Audio times rise by a packet each, apart from one small step back where the server's
    // first sender report puts the source on the server's clock.
    unsigned stepsBack = 0;
    for (size_t i = 0; i < h.audio.size(); ++i) {
        EXPECT_EQ(7, h.audio[i].state);
        EXPECT_EQ(kStreamCodeAudio, h.audio[i].code);
        EXPECT_EQ(160u, h.audio[i].size);
        if (i == 0) continue;
        const double d = h.audio[i].time - h.audio[i - 1].time;
        if (d <= 0) {
            ++stepsBack;
            EXPECT_GT(d, -0.1) << "audio frame " << i;
        }
    }
    EXPECT_LE(stepsBack, 1u);
    // The clip plays in real time: the times span about its length, on the local clock.
    const double span = h.video.back().time - h.video.front().time;
    EXPECT_NEAR(kClipSeconds, span, 1.0);
    EXPECT_NEAR(double(ipcam::WallSeconds()), h.video.back().time, 30.0);

    // Every access unit decodes at the server's size.
    const Probe p = ProbeAnnexB(h.annexB);
    EXPECT_EQ(kClipWidth, p.width);
    EXPECT_EQ(kClipHeight, p.height);
    EXPECT_EQ(long(h.video.size()), p.frames);

    // Notes of the set-up and the buffer notice.
    bool setupVideo = false, setupAudio = false;
    for (const std::string& n : h.notes) {
        if (n.find("setup video media session codec: H264 control path: ") == 0) setupVideo = true;
        if (n.find("setup audio media session codec: PCMU control path: ") == 0) setupAudio = true;
    }
    EXPECT_TRUE(setupVideo);
    EXPECT_TRUE(setupAudio);
    ASSERT_TRUE(h.HasResult(kRtspNoticeBufferSize));
    for (const RtspResult& r : h.results) EXPECT_FALSE(IsRtspErrorCode(r.code)) << r.code << " " << r.text;
    EXPECT_GE(h.activity, 5u);  // OPTIONS, DESCRIBE, two SETUPs, PLAY
}

}  // namespace

TEST(RtspSessionLive, H264WithBFramesAndPcmuOverUdpAndTcp) {
    SessionServer server;
    ASSERT_TRUE(server.Start());
    TestObserver observer;
    TestHandler udp(1, 0, 0, &observer);
    TestHandler tcp(2, 0, 0, &observer);
    ASSERT_TRUE(udp.Open(server.Url("/test", "", "rtspu")));
    ASSERT_TRUE(tcp.Open(server.Url("/test", "", "rtspt")));
    EXPECT_EQ(2u, transport::TransportRTSPClient::LiveCount());

    // Through the whole clip: until no frame has come for a while.
    std::vector<TestHandler*> both = {&udp, &tcp};
    size_t last = 0;
    auto lastChange = std::chrono::steady_clock::now();
    const auto deadline = lastChange + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        Pass(both);
        const size_t now = udp.video.size() + tcp.video.size() + udp.audio.size() + tcp.audio.size();
        if (now != last) {
            last = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (last > 0 && std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(1500)) {
            break;
        }
    }
    // The transports in use were reported: UDP is type 2, interleaved TCP type 3.
    ASSERT_EQ(2u, observer.statuses.size());
    EXPECT_EQ(std::make_pair(1, 2), observer.statuses[0]);
    EXPECT_EQ(std::make_pair(2, 3), observer.statuses[1]);
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_NE(std::string::npos, server.Log().find("RTP/AVP;unicast;client_port="));
    EXPECT_NE(std::string::npos, server.Log().find("RTP/AVP/TCP;unicast;interleaved="));

    udp.Stop();
    tcp.Stop();
    EXPECT_EQ(0u, transport::TransportRTSPClient::LiveCount());
    EXPECT_EQ(nullptr, udp.client);
    EXPECT_EQ(nullptr, udp.videoHandler);
    CheckSession(udp, "udp");
    CheckSession(tcp, "tcp");
    // TEARDOWN went out for both when they stopped.
    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.Count(" TEARDOWN ") < 2 && std::chrono::steady_clock::now() < wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2u, server.Count(" TEARDOWN "));
}
