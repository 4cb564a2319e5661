// The audio back-channel source on the streaming layer's scheduler, played by a sink: chunks in
// push order with their durations and times, the event trigger, cut and empty chunks, the queue's
// bound.
#include <gtest/gtest.h>

#include <vector>

#include "core/Clock.h"
#include "platform/streaming/MediaSink.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"
#include "rtsp/BackchannelAudioSource.h"
#include "rtsp/MediaBuffer.h"
#include "tests/rtsp/RtspSessionSupport.h"

using transport::BackchannelAudioSource;

namespace {

struct Frame {
    std::vector<uint8_t> bytes;
    unsigned truncated;
    double time;
    unsigned duration;
};

// A scheduler, its environment, a source and a sink that keeps every frame; the clock is a
// fake one, so push and delivery times are the test's.
class Fixture {
public:
    explicit Fixture(int32_t timingMode = 2, uint32_t rateWord = (8000u << 16) | 1000, unsigned sinkBuffer = 1000) {
        ipcam::SetClockSource(&clock);
        scheduler = FdSetTaskScheduler::createNew();
        env = BasicUsageEnvironment::createNew(*scheduler);
        source = BackchannelAudioSource::createNew(*env, timingMode, rateWord);
        sink = FrameCallbackSink::createNew(
            *env, sinkBuffer,
            [this](const unsigned char* data, unsigned size, unsigned truncated, struct timeval t, unsigned duration,
                   struct timeval, ext::FrameFlags) {
                frames.push_back(Frame{std::vector<uint8_t>(data, data + size), truncated,
                                       double(t.tv_sec) + double(t.tv_usec) / 1e6, duration});
            });
    }
    ~Fixture() {
        Medium::close(sink);
        Medium::close(source);
        env->reclaim();
        delete scheduler;
        ipcam::SetClockSource(nullptr);
    }
    void Play() { ASSERT_TRUE(sink->startPlaying(*source, nullptr, nullptr)); }
    // Scheduler passes: deferred completions and fired triggers run.
    void Run(int passes = 3) {
        for (int i = 0; i < passes; ++i) scheduler->perform(nullptr);
    }
    void Push(size_t size, uint8_t fill) {
        std::vector<uint8_t> b(size, fill);
        source->Push(b.data(), uint32_t(b.size()));
    }

    ipcam::FakeClock clock{1700000000};
    FdSetTaskScheduler* scheduler;
    UsageEnvironment* env;
    BackchannelAudioSource* source;
    FrameCallbackSink* sink;
    std::vector<Frame> frames;
};

TEST(BackchannelSource, ChunksGoInPushOrderWithTheirDurationsAndPushTimes) {
    Fixture f;
    f.Push(160, 1);
    f.clock.AdvanceMillis(5);
    f.Push(320, 2);
    f.clock.AdvanceMillis(5);
    f.Push(80, 3);
    f.clock.AdvanceSeconds(2);  // delivered later than pushed
    f.Play();
    f.Run();
    ASSERT_EQ(3u, f.frames.size());
    const unsigned sizes[3] = {160, 320, 80}, durations[3] = {20000, 40000, 10000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<uint8_t>(sizes[i], uint8_t(i + 1)), f.frames[i].bytes);
        EXPECT_EQ(durations[i], f.frames[i].duration);
        EXPECT_EQ(0u, f.frames[i].truncated);
        EXPECT_NEAR(1700000000.0 + 0.005 * double(i), f.frames[i].time, 1e-4) << "push time";
    }
    EXPECT_EQ(0u, f.source->QueuedChunks());
}

TEST(BackchannelSource, TriggerWithAnEmptyQueueDoesNothing) {
    Fixture f;
    f.Play();
    f.Run();
    EXPECT_TRUE(f.source->isCurrentlyAwaitingData());
    f.scheduler->triggerEvent(f.source->EventTrigger());
    f.Run();
    BackchannelAudioSource::deliverFrame0(f.source);
    EXPECT_TRUE(f.frames.empty());
    EXPECT_TRUE(f.source->isCurrentlyAwaitingData()) << "still waiting for a chunk";
}

TEST(BackchannelSource, AWaitingSinkIsWokenBySecondChunk) {
    Fixture f(1);
    f.Play();
    f.Run();
    f.Push(100, 7);
    f.Run();
    EXPECT_TRUE(f.frames.empty()) << "a single chunk waits for the sink's next request";
    f.clock.AdvanceSeconds(3);
    f.Push(200, 8);
    f.Run();
    ASSERT_EQ(2u, f.frames.size());
    EXPECT_EQ(100u, f.frames[0].bytes.size());
    EXPECT_EQ(200u, f.frames[1].bytes.size());
    // Timing mode 1: the time of delivery.
    EXPECT_NEAR(1700000003.0, f.frames[0].time, 1e-4);
}

TEST(BackchannelSource, CutAndEmptyChunks) {
    Fixture f(2, (8000u << 16) | 1000, 100);
    f.Push(250, 9);
    mem::SetAllocRefusal([](size_t) { return true; });
    f.Push(50, 1);
    mem::SetAllocRefusal(nullptr);
    f.Play();
    f.Run();
    ASSERT_EQ(2u, f.frames.size());
    EXPECT_EQ(100u, f.frames[0].bytes.size());
    EXPECT_EQ(150u, f.frames[0].truncated);
    EXPECT_EQ(31250u, f.frames[0].duration) << "the whole chunk counts";
    EXPECT_TRUE(f.frames[1].bytes.empty()) << "a chunk that could not be copied goes as an empty frame";
    EXPECT_EQ(0u, f.frames[1].duration);
}

TEST(BackchannelSource, QueueIsBoundedAndRateZeroGivesNoDuration) {
    Fixture f(2, 1000);  // bytes per second 0
    for (size_t i = 0; i < BackchannelAudioSource::kMaxQueuedChunks + 10; ++i) f.Push(10, uint8_t(i));
    EXPECT_EQ(BackchannelAudioSource::kMaxQueuedChunks, f.source->QueuedChunks());
    EXPECT_EQ(10u, f.source->DroppedChunks());
    f.Play();
    f.Run(2);
    ASSERT_FALSE(f.frames.empty());
    EXPECT_EQ(uint8_t(10), f.frames[0].bytes[0]) << "the oldest went";
    EXPECT_EQ(0u, f.frames[0].duration);
    // Chunks still queued are freed with the source (the sanitizer build checks).
}

}  // namespace

namespace {

// The session's pass fires the source's trigger while chunks are queued, so a single chunk goes
// out to a waiting sink; the session closes the source when it ends.
TEST(BackchannelSource, SessionPassWakesTheSinkAndStopClosesTheSource) {
    sessiontest::TestHandler h;
    const int port = testsupport::FreeTcpPort("127.0.0.1");
    ASSERT_TRUE(h.Open("rtsp://127.0.0.1:" + std::to_string(port) + "/closed"));
    ASSERT_NE(nullptr, h.environment);
    h.backchannelSource = BackchannelAudioSource::createNew(*h.environment, 2, (8000u << 16) | 1000);
    std::vector<unsigned> sizes;
    FrameCallbackSink* sink = FrameCallbackSink::createNew(
        *h.environment, 1000,
        [&](const unsigned char*, unsigned size, unsigned, struct timeval, unsigned, struct timeval,
            ext::FrameFlags) { sizes.push_back(size); });
    ASSERT_TRUE(sink->startPlaying(*h.backchannelSource, nullptr, nullptr));
    sessiontest::Pass({&h});
    const uint8_t chunk[160] = {};
    h.backchannelSource->Push(chunk, sizeof chunk);
    sessiontest::Pass({&h});
    sessiontest::Pass({&h});
    EXPECT_EQ(std::vector<unsigned>{160}, sizes);
    sink->stopPlaying();
    Medium::close(sink);
    h.Stop();
    EXPECT_EQ(nullptr, h.backchannelSource);
}

}  // namespace
