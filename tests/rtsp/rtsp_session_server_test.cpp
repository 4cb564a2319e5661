// The RTSP session against GStreamer's RTSP server in the situations a camera puts it in: a mount
// that refuses UDP, a Digest login, a short session time-out, the 404 fall-back to RTSP on 554,
// a transport that comes up again while frames flow, a forced teardown, and a server that dies.
#include <gtest/gtest.h>

#include "tests/rtsp/RtspSessionSupport.h"

using namespace sessiontest;

namespace {

bool Playing(const TestHandler& h, size_t frames = 3) { return h.state == RtspSessionState::kPlaying && h.video.size() >= frames; }

}  // namespace

TEST(RtspSessionServer, TcpOnlyMountRefusesUdpWith461) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--tcp-only"}));
    TestObserver observer;
    TestHandler h(1, 0, 0, &observer);
    ASSERT_TRUE(h.Open(server.Url("/test", "", "rtspu")));
    ASSERT_TRUE(RunUntil({&h}, [&] { return h.HasResult(461); })) << h.ResultTexts();
    EXPECT_TRUE(h.retryTransportAtOnce);  // the first attempt: the input switches at once
    EXPECT_FALSE(h.firstTransportAttempt);
    EXPECT_EQ(RtspSessionState::kSetupSent, h.state);
    for (const RtspResult& r : h.results)
        if (r.code == 461) {
            EXPECT_EQ(0u, r.text.find("RTSP SETUP: ")) << r.text;
        }
    EXPECT_EQ(std::make_pair(1, 2), observer.statuses.back());

    // What the input does on 461: the other transport, and a new session.
    h.Stop();
    h.streamUri.transportType = 1;
    h.streamUri.transportGiven = false;
    h.Start();
    ASSERT_TRUE(RunUntil({&h}, [&] { return Playing(h); })) << h.ResultTexts();
    EXPECT_EQ(std::make_pair(1, 1), observer.statuses.back());
    EXPECT_TRUE(observer.errors.empty());
}

TEST(RtspSessionServer, DigestLogin) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--digest", "viewer:s3cret"}));
    TestHandler good(1);
    TestHandler bad(2);
    ASSERT_TRUE(good.Open(server.Url("/test", "viewer:s3cret", "rtspt")));
    ASSERT_TRUE(bad.Open(server.Url("/test", "viewer:wrong", "rtspt")));
    ASSERT_TRUE(RunUntil({&good, &bad}, [&] { return Playing(good, 10) && bad.HasResult(401); }))
        << good.ResultTexts() << bad.ResultTexts();
    EXPECT_FALSE(good.audio.empty());
    // This server lets OPTIONS through without a login; DESCRIBE is refused.
    EXPECT_EQ(RtspSessionState::kDescribeSent, bad.state);
    for (const RtspResult& r : bad.results)
        if (r.code == 401) {
            EXPECT_EQ(0u, r.text.find("RTSP DESCRIBE")) << r.text;
        }
    EXPECT_TRUE(bad.video.empty());
    EXPECT_EQ(nullptr, bad.session);
    // The password never appears in what the session reports.
    for (const TestHandler* h : {&good, &bad})
        for (const RtspResult& r : h->results) EXPECT_EQ(std::string::npos, r.text.find("s3cret"));
}

TEST(RtspSessionServer, KeepAliveHoldsAShortSessionTimeout) {
    // Four seconds without a request naming it and the server drops a session, whatever else
    // arrives.
    SessionServer server;
    SessionServer control;
    ASSERT_TRUE(server.Start({"--session-timeout", "4", "--request-timeout", "4"}));
    ASSERT_TRUE(control.Start({"--session-timeout", "4", "--request-timeout", "4", "--video-only"}));
    TestHandler kept(1);
    TestHandler lapsing(2);
    kept.keepBytes = lapsing.keepBytes = false;
    ASSERT_TRUE(kept.Open(server.Url("/test", "", "rtspt")));
    // With the override the video call-back sends none (and this mount has no audio).
    ASSERT_TRUE(lapsing.Open(control.Url("/test#getparameter_override=1", "", "rtspt")));
    ASSERT_TRUE(RunUntil({&kept, &lapsing}, [&] { return Playing(kept) && Playing(lapsing); }));
    EXPECT_EQ(4u, kept.client->sessionTimeoutParameter());
    EXPECT_TRUE(kept.client->ServerSupportsGetParameter());
    RunFor({&kept, &lapsing}, 8000);

    EXPECT_GE(server.Count(" GET_PARAMETER "), 2u);
    EXPECT_EQ(0u, server.Count("EXPIRED"));
    EXPECT_EQ(0u, control.Count(" GET_PARAMETER "));
    EXPECT_EQ(0u, control.Count(" SET_PARAMETER "));
    EXPECT_GE(control.Count("EXPIRED"), 1u);
    // The kept session still delivers; the lapsed one stopped when the server dropped it.
    const double keptSpan = kept.video.back().time - kept.video.front().time;
    const double lapsedSpan = lapsing.video.back().time - lapsing.video.front().time;
    EXPECT_GT(keptSpan, 8.0);
    EXPECT_LT(lapsedSpan, 6.0);
}

TEST(RtspSessionServer, NotFoundRetriesPlainRtspOn554) {
    // Port 554 is fixed, so this test has an address of its own.
    SessionServer server;
    if (!server.Start({"--port", "554"}, "127.0.13.1")) GTEST_SKIP() << "cannot listen on 127.0.13.1:554";
    TestObserver observer;
    TestHandler h(6, 0, 0, &observer);
    ASSERT_TRUE(h.Open("rtsph://127.0.13.1:8080/test"));
    EXPECT_EQ(nullptr, h.client);
    EXPECT_EQ(std::make_pair(6, 0), observer.statuses.back());
    // The tunnel's GET was answered 404: the next client is RTSP over TCP on 554.
    h.OnTransportError(404, "Not Found");
    h.Start();
    EXPECT_EQ(std::make_pair(6, 1), observer.statuses.back());
    ASSERT_TRUE(RunUntil({&h}, [&] { return Playing(h); })) << h.ResultTexts();
    EXPECT_TRUE(observer.HasError(404));
}

TEST(RtspSessionServer, TransportUpAgainWhileStreaming) {
    SessionServer server;
    ASSERT_TRUE(server.Start());
    TestHandler h;
    ASSERT_TRUE(h.Open(server.Url("/test", "", "rtspt")));
    ASSERT_TRUE(RunUntil({&h}, [&] { return Playing(h); }));
    ASSERT_EQ(0u, h.client->PendingRequests());
    h.states.clear();
    // Status 2 in state 7 with nothing held: torn down, then closed on the pass after.
    h.OnConnectionStatus(transport::kConnectionUp, transport::kConnectionErrorNone);
    Pass({&h});
    Pass({&h});
    EXPECT_EQ(std::vector<int32_t>({3, 9, 0}), h.states);
    EXPECT_EQ(nullptr, h.client);
    EXPECT_EQ(nullptr, h.session);
    EXPECT_FALSE(h.transport);
    // A new session plays again.
    const size_t frames = h.video.size();
    h.Start();
    ASSERT_TRUE(RunUntil({&h}, [&] { return h.state == RtspSessionState::kPlaying && h.video.size() > frames + 3; }));
}

TEST(RtspSessionServer, ForceTeardownWaitsForTheReply) {
    SessionServer server;
    ASSERT_TRUE(server.Start());
    TestHandler h;
    ASSERT_TRUE(h.Open(server.Url("/test", "", "rtspu")));
    ASSERT_TRUE(RunUntil({&h}, [&] { return Playing(h); }));
    int calls = 0;
    h.ForceTeardown([&](int32_t code, const std::string& text) {
        EXPECT_EQ(0, code);
        EXPECT_EQ("Stream Torndown", text);
        ++calls;
    });
    EXPECT_EQ(RtspSessionState::kPlaying, h.state);
    ASSERT_TRUE(RunUntil({&h}, [&] { return h.state == RtspSessionState::kIdle; }));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1u, server.Count(" TEARDOWN "));
    EXPECT_EQ(nullptr, h.client);
    for (const RtspResult& r : h.results) EXPECT_FALSE(IsRtspErrorCode(r.code)) << r.text;
}

TEST(RtspSessionServer, ServerKilledMidStream) {
    SessionServer server;
    ASSERT_TRUE(server.Start());
    TestObserver observer;
    TestHandler quiet(1);                      // errors become its result
    TestHandler observed(2, 0, 0, &observer);  // errors go to its observer
    ASSERT_TRUE(quiet.Open(server.Url("/test", "", "rtspt")));
    ASSERT_TRUE(observed.Open(server.Url("/test", "", "rtspu")));
    ASSERT_TRUE(RunUntil({&quiet, &observed}, [&] { return Playing(quiet) && Playing(observed); }));
    server.Kill();
    ASSERT_TRUE(RunUntil({&quiet, &observed}, [&] {
        return std::any_of(quiet.results.begin(), quiet.results.end(),
                           [](const RtspResult& r) { return IsRtspErrorCode(r.code); }) &&
               !observer.errors.empty();
    }));
    EXPECT_TRUE(quiet.HasResult(transport::kResultConnectionLost)) << quiet.ResultTexts();
    EXPECT_TRUE(observer.HasError(transport::kResultConnectionLost));
    // Nothing more arrives, and the sessions close cleanly.
    const size_t frames = quiet.video.size() + observed.video.size();
    RunFor({&quiet, &observed}, 300);
    EXPECT_EQ(frames, quiet.video.size() + observed.video.size());
    quiet.Stop();
    observed.Stop();
    EXPECT_EQ(RtspSessionState::kIdle, quiet.state);
    EXPECT_EQ(nullptr, observed.client);
}
