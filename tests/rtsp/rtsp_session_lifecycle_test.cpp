// Many sessions against one shared mount: created, started, some stopped in the middle of their
// set-up, the rest played, all stopped and destroyed. Run under the sanitizer build this shows
// neither leaks nor use after free.
#include <gtest/gtest.h>

#include <memory>

#include "tests/rtsp/RtspSessionSupport.h"

using namespace sessiontest;

TEST(RtspSessionLifecycle, HundredSessionsOnOneSharedMount) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--shared"}));
    const unsigned registered = transport::TransportRTSPClient::LiveCount();
    constexpr int kSessions = 100;

    std::vector<std::unique_ptr<TestHandler>> handlers;
    std::vector<TestHandler*> all;
    for (int i = 0; i < kSessions; ++i) {
        handlers.emplace_back(new TestHandler(i + 1, 0, 0));
        handlers.back()->keepBytes = false;
        all.push_back(handlers.back().get());
        // Every fifth over UDP, the others interleaved.
        ASSERT_TRUE(handlers.back()->Open(server.Url("/test", "", i % 5 == 0 ? "rtspu" : "rtspt")));
    }
    EXPECT_EQ(registered + kSessions, transport::TransportRTSPClient::LiveCount());

    // Every seventh session is stopped as soon as its DESCRIBE or SETUP is out; its replies
    // then find no handler.
    std::vector<bool> stopped(kSessions, false);
    auto playing = [&] {
        bool done = true;
        for (int i = 0; i < kSessions; ++i) {
            TestHandler& h = *handlers[i];
            if (i % 7 == 3 && !stopped[i] && (h.state == RtspSessionState::kDescribeSent || h.state == RtspSessionState::kSetupSent)) {
                h.Stop();
                stopped[i] = true;
            }
            if (i % 7 == 3) {
                done = done && stopped[i];
                continue;
            }
            done = done && h.state == RtspSessionState::kPlaying && !h.video.empty();
        }
        return done;
    };
    const bool allPlaying = RunUntil(all, playing, 40000);
    if (!allPlaying) {
        // Which sessions hung, and where: a slow run and a lost reply look alike otherwise.
        for (int i = 0; i < kSessions; ++i) {
            const TestHandler& h = *handlers[i];
            if (i % 7 == 3 ? !stopped[i] : (h.state != RtspSessionState::kPlaying || h.video.empty()))
                ADD_FAILURE() << "session " << i << " in state " << static_cast<int>(h.state) << " with "
                              << h.video.size() << " video frames" << (i % 7 == 3 ? " (to be stopped)" : "");
        }
    }
    ASSERT_TRUE(allPlaying);
    RunFor(all, 300);
    for (int i = 0; i < kSessions; ++i) {
        const TestHandler& h = *handlers[i];
        if (stopped[i]) {
            EXPECT_EQ(RtspSessionState::kIdle, h.state) << i;
            EXPECT_TRUE(h.video.empty()) << i;
        } else {
            EXPECT_EQ(1, h.video.front().type) << i;
        }
        for (const RtspResult& r : h.results) EXPECT_FALSE(IsRtspErrorCode(r.code)) << i << ": " << r.text;
    }

    // Half are stopped first, the rest go with their destructor.
    for (int i = 0; i < kSessions; i += 2) handlers[i]->Stop();
    RunFor(all, 100);
    all.clear();
    handlers.clear();
    EXPECT_EQ(registered, transport::TransportRTSPClient::LiveCount());
}
