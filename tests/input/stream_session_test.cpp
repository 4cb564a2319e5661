// The stream session of an input that is not driven over RTSP, around the camera's UID: when the
// UID is asked for, what stops a session and how long an input waits for the stop's answer, the
// refresh of a running session, the receive time-out, and that an RTP input listens for its
// datagrams instead of opening the JPEG channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/DescriptorSet.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/PushedRtpReceiver.h"
#include "input/UdpPortPool.h"
#include "tests/common/RecordCapture.h"

namespace {

// Drives inputs through their UID session under a fake clock: asking, being granted, listening,
// refreshing, timing out and stopping. The fixture swaps the RTP receiver factory for one that
// creates FakeReceiver objects, so ports records every creation and receivers the number alive.
// Requests land in a queue that Texts renders as request number, input/stream and query. Time
// moves only when a test advances the clock or passes a later time itself, which lets the tests
// probe both sides of each limit.
std::vector<std::string> Texts(const CameraRequestQueue& queue) {
    std::vector<std::string> out;
    for (const CameraRequest& r : queue)
        out.push_back(std::to_string(r.requestId) + " " + std::to_string(r.inputNumber) + "/" +
                      std::to_string(r.streamIndex) + " " + r.query);
    return out;
}

// Stands in for a socket listener: construction and destruction move the counter, and
// ProcessFdSets delivers nothing, so a stream using it stays silent.
struct FakeReceiver : PushedRtpReceiver {
    explicit FakeReceiver(int* alive) : alive(alive) { ++*alive; }
    ~FakeReceiver() override { --*alive; }
    int FillFdSets(ipcam::DescriptorSet&) override { return -1; }
    void ProcessFdSets(const ipcam::DescriptorSet&) override {}
    int* alive;
};

class StreamSession : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock);
        // Has to be in place before a UID is granted, because HandleUidResponse already creates
        // the receiver for an RTP input. The lambda captures the fixture, so TearDown removes it
        // again.
        SetPushedRtpReceiverFactory([this](CInput&, int32_t port) {
            ports.push_back(port);
            return std::unique_ptr<PushedRtpReceiver>(new FakeReceiver(&receivers));
        });
        // With RTSP available, HandleUidResponse would decline the answer and ForceClose would
        // queue no stop.
        device.profile.rtspAvailable = false;
        device.profile.supportedCodecs = {0, 4, 5, 6};
    }
    void TearDown() override {
        SetPushedRtpReceiverFactory(nullptr);
        ipcam::SetClockSource(nullptr);
    }
    CInput* Input(int index, int codec) {
        CInput* input = device.GetOrCreateInput(index, 0);
        input->codec = codec;
        input->cameraStreamNumber = 0;
        return input;
    }
    // The camera's answer to the input's UID request, then one pass of the input's socket set-up.
    void Grant(CInput* input, int32_t uid) {
        // For an RTP codec this also queues the start request, which a test has to clear if it
        // counts later requests.
        ASSERT_TRUE(input->HandleUidResponse(("ImageFormat=X\r\nUID=" + std::to_string(uid) + "\r\n").c_str(),
                                             queue, pool));
        // Moves past the 2 s retry delay before the set-up pass. The flag starts true, so the
        // check below passes only if FillFdSets clears it.
        clock.AdvanceSeconds(2);
        bool failed = true;
        input->FillFdSets(set, "127.0.0.1", 80, true, &failed);
        EXPECT_FALSE(failed);
    }

    ipcam::FakeClock clock{1700000000};
    testsupport::RecordCapture capture;
    CDevice device{1, nullptr};
    UdpPortPool pool;
    CameraRequestQueue queue;
    ipcam::DescriptorSet set;
    std::vector<int32_t> ports;
    int receivers = 0;
};

TEST_F(StreamSession, UidIsAskedForThroughTheRetryGate) {
    CInput* jpeg = Input(0, 0);
    CInput* rtp = Input(1, 5);
    jpeg->OpenStream(queue, device.connection);
    rtp->OpenStream(queue, device.connection);
    EXPECT_EQ(Texts(queue), (std::vector<std::string>{"36 0/0 FILE=2&vcodec=jpeg&page=20040830203157",
                                                      "36 1/0 ch=2&FILE=2&vcodec=h264&page=20040830203157"}));
    queue.clear();
    // The limit is inclusive: 1 s after the first request the gate is closed, at 2 s it opens.
    clock.AdvanceSeconds(1);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_TRUE(queue.empty()) << "within the retry delay";
    clock.AdvanceSeconds(1);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_EQ(1u, queue.size());

    // A refused UID waits SecondsPerConnect before it is asked for again.
    queue.clear();
    // The refusal raises the delay from 2 s to 300 s, counted from this answer: 299 s is too early
    // and 300 s is enough.
    jpeg->HandleUidResponse("Reached the concurrent access limit", queue, pool);
    clock.AdvanceSeconds(299);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_TRUE(queue.empty());
    clock.AdvanceSeconds(1);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_EQ(1u, queue.size());

    // A session held asks for nothing; the encoder model names channel 1 too.
    queue.clear();
    jpeg->uid = 5;
    clock.AdvanceSeconds(2);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_TRUE(queue.empty());
    device.settings.model = "WJ-GXE500";
    // The UID has to go back to 0, or the held session would suppress the request. It passes 4 s
    // after the previous one, so the 300 s delay no longer applies by then.
    jpeg->uid = 0;
    clock.AdvanceSeconds(2);
    jpeg->OpenStream(queue, device.connection);
    EXPECT_EQ(Texts(queue), (std::vector<std::string>{"36 0/0 ch=1&FILE=2&vcodec=jpeg&page=20040830203157"}));
}

TEST_F(StreamSession, RtpInputListensOnItsPortInsteadOfOpeningTheJpegChannel) {
    CInput* rtp = Input(0, 5);
    // The answer alone creates the receiver and queues the start request, both with port 554.
    // Listening first means that datagrams sent right after the start find an open port.
    ASSERT_TRUE(rtp->HandleUidResponse("ImageFormat=H.264\r\nUID=43\r\n", queue, pool));
    EXPECT_EQ(1, receivers) << "listening before the start request goes out";
    bool failed = true;
    clock.AdvanceSeconds(2);
    rtp->FillFdSets(set, "127.0.0.1", 80, true, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(Texts(queue), (std::vector<std::string>{"34 0/0 connect=start&my_port=554&protocol=rtp&UID=43"}));
    EXPECT_EQ(nullptr, rtp->channel);
    EXPECT_EQ((std::vector<int32_t>{554}), ports);
    EXPECT_EQ(1, receivers);
    EXPECT_TRUE(capture.HasLog("(Input 1): Listening. Awaiting h.264 video stream data on UDP port 554.", 25));
    // The failure flag is optional. A repeated pass must keep the existing receiver, so ports does
    // not grow.
    rtp->FillFdSets(set, "127.0.0.1", 80, true, nullptr);
    EXPECT_EQ(1u, ports.size()) << "one receiver per session";
    rtp->CloseStream();
    EXPECT_EQ(0, receivers);
}

// Who asks the camera to stop, with what, and when the input stops waiting for the answer.
TEST_F(StreamSession, StopsAreQueuedOnlyForAHeldSessionAndReleaseTheInput) {
    struct Case {
        const char* name;
        int inputIndex;
        int codec;
        int32_t uid;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {"JPEG session", 0, 0, 42, {"32 0/0 connect=stop&UID=42"}},
        {"RTP session on channel 2", 1, 5, 43, {"34 1/0 connect=stop&ch=2&my_port=554&protocol=rtp&UID=43"}},
        {"H.265 RTP", 0, 6, 44, {"35 0/0 connect=stop&my_port=554&protocol=rtp&UID=44"}},
        {"no session held", 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        CDevice dev(2, nullptr);
        dev.profile.rtspAvailable = false;
        dev.profile.supportedCodecs = {0, 4, 5, 6};
        CInput* input = dev.GetOrCreateInput(c.inputIndex, 0);
        input->codec = c.codec;
        // The session is set up by hand instead of through the handshake, so each case controls
        // exactly what ForceClose finds.
        input->uid = c.uid;
        input->udpPort = 554;
        // The device's own queue is used because ClearRequests below has to find the stop there
        // and release the input that waits for it.
        const bool queued = input->ForceClose(true, dev.fifo);
        EXPECT_EQ(Texts(dev.fifo), c.queued) << c.name;
        EXPECT_EQ(queued, !c.queued.empty()) << c.name;
        EXPECT_EQ(input->stopPending, !c.queued.empty()) << c.name;
        // The UID is dropped at once, before the camera answers; from then on stopPending alone
        // records the open stop and keeps the device from being deletable.
        EXPECT_EQ(0, input->uid) << c.name;
        EXPECT_EQ(dev.IsDeletable(), c.queued.empty()) << c.name;
        // Given up with the queue: the input no longer holds its device back.
        dev.ClearRequests(true);
        EXPECT_FALSE(input->stopPending) << c.name;
        EXPECT_TRUE(dev.IsDeletable()) << c.name;
    }

    // Without sendStop, or on an RTSP camera's video input, nothing goes to the camera.
    CInput* input = Input(0, 5);
    input->uid = 9;
    EXPECT_FALSE(input->ForceClose(false, queue));
    device.profile.rtspAvailable = true;
    // Set again so that a session is held for certain, which leaves the RTSP profile as the reason
    // why no stop is queued.
    input->uid = 9;
    EXPECT_FALSE(input->ForceClose(true, queue));
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(input->stopPending);
}

TEST_F(StreamSession, RunningSessionIsRefreshedEveryInterval) {
    CInput* rtp = Input(0, 5);
    const int64_t start = ipcam::WallSeconds();
    rtp->RefreshStreamSession(queue, start, 60);
    EXPECT_EQ(0, rtp->lastRefreshTime) << "no session yet";
    Grant(rtp, 43);
    // Removes the start request that Grant queued, so the checks below see refreshes only.
    queue.clear();
    const int64_t t0 = ipcam::WallSeconds();
    // The first pass with a session only starts the interval. The request goes out at t0 + 60,
    // which restarts the interval, so t0 + 61 adds nothing.
    rtp->RefreshStreamSession(queue, t0, 60);
    rtp->RefreshStreamSession(queue, t0 + 59, 60);
    EXPECT_TRUE(queue.empty()) << "first due 60 s after the first pass that sees the session";
    rtp->RefreshStreamSession(queue, t0 + 60, 60);
    rtp->RefreshStreamSession(queue, t0 + 61, 60);
    EXPECT_EQ(Texts(queue), (std::vector<std::string>{"37 0/0 mode=h264&protocol=rtp&UID=43"}));
    rtp->CloseStream();
    // This is 140 s after the last refresh, yet nothing is sent once the stream is closed. The
    // time reads 0 again, as it did before the session.
    rtp->RefreshStreamSession(queue, t0 + 200, 60);
    EXPECT_EQ(0, rtp->lastRefreshTime);
    EXPECT_EQ(1u, queue.size());
}

TEST_F(StreamSession, SilentStreamTimesOut) {
    CInput* rtp = Input(0, 5);
    Grant(rtp, 43);  // listening since the answer, 2 s ago
    bool failed = false;
    // Together with the 2 s from Grant this makes 9 s of silence, and the receiver survives. One
    // more second reaches the limit of 10 s and destroys it.
    clock.AdvanceSeconds(7);
    rtp->ProcessFdSets(set, &failed);
    EXPECT_EQ(1, receivers);
    clock.AdvanceSeconds(1);
    rtp->ProcessFdSets(set, &failed);
    EXPECT_EQ(0, receivers);
    EXPECT_TRUE(failed) << "it never delivered a frame";
    EXPECT_TRUE(capture.HasLog("(Input 1): Stream socket receive timeout (10 secs). Delaying reconnection.", 75));
    EXPECT_EQ(43, rtp->uid) << "the session stays (the device's refresh of its inputs stops it)";
    // The kept UID lets the input listen again without a new handshake.
    rtp->FillFdSets(set, "127.0.0.1", 80, true, nullptr);
    EXPECT_EQ(1, receivers) << "the last attempt lies beyond the retry delay";
}

}  // namespace
