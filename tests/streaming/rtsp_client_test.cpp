// The RTSP client and its TCP and UDP transports against GStreamer's RTSP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "RtspSessionHarness.h"
#include "tests/common/RecordCapture.h"

using rtsptest::Session;
using rtsptest::TestServer;

namespace {

struct Flow {
    const char* name;
    int kind;   // 1 interleaved, 2 UDP
    bool tcp;   // SETUP asks for interleaved channels
};

class RtspFlow : public ::testing::TestWithParam<Flow> {};

// The whole request flow, then RTP of both media on their own channels or ports.
TEST_P(RtspFlow, RequestsCompleteAndPacketsArriveOnTheirChannels) {
    const Flow flow = GetParam();
    TestServer server;
    ASSERT_TRUE(server.Start());
    Session s;
    ASSERT_TRUE(s.Create(server.Url(), flow.kind));
    EXPECT_EQ(flow.tcp, s.transport()->StreamOverTcp());
    ASSERT_TRUE(s.Play(flow.tcp)) << (s.replies.empty() ? "" : s.replies.back().text);
    ASSERT_EQ(2u, s.media().size());

    ASSERT_TRUE(s.RunUntil([&] { return s.media()[0].rtp >= 20 && s.media()[1].rtp >= 10; }, 8000))
        << "video " << s.media()[0].rtp << " audio " << s.media()[1].rtp;
    for (auto& m : s.media()) {
        EXPECT_EQ(0u, m.wrongPayloadType) << m.medium;  // nothing of the other media came in
        EXPECT_TRUE(m.record->setUp);
        EXPECT_EQ(flow.tcp, m.record->streamUsingTcp);
    }
    EXPECT_EQ("video", s.media()[0].medium);
    EXPECT_EQ("audio", s.media()[1].medium);
    if (flow.tcp) {
        EXPECT_EQ(0, s.media()[0].record->rtpChannel);
        EXPECT_EQ(1, s.media()[0].record->rtcpChannel);
        EXPECT_EQ(2, s.media()[1].record->rtpChannel);
        EXPECT_EQ(3, s.media()[1].record->rtcpChannel);
        EXPECT_EQ(1u, server.Count("transport=RTP/AVP/TCP;unicast;interleaved=0-1"));
        EXPECT_EQ(1u, server.Count("transport=RTP/AVP/TCP;unicast;interleaved=2-3"));
    } else {
        for (auto& m : s.media()) {
            const auto& r = *m.record;
            EXPECT_EQ(0, r.clientRtpPort % 2);
            EXPECT_EQ(r.clientRtpPort + 1, r.clientRtcpPort);
            EXPECT_NE(0, r.serverRtpPort);
            EXPECT_EQ(1u, server.Count("client_port=" + std::to_string(r.clientRtpPort) + "-" +
                                       std::to_string(r.clientRtcpPort)));
        }
        auto* g = dynamic_cast<transport::GroupsockTransport*>(s.transport().get());
        ASSERT_NE(nullptr, g);
        EXPECT_EQ(2u, g->BoundPairs());
        EXPECT_EQ(0u, g->ForeignDatagrams());
    }
    EXPECT_FALSE(s.client()->sessionId().empty());
    EXPECT_EQ(60u, s.client()->sessionTimeoutParameter());  // GStreamer's default
    EXPECT_TRUE(transport::ListHasMethod(s.client()->PublicMethods(), "GET_PARAMETER"));

    const size_t before = s.replies.size();
    ASSERT_NE(0u, s.client()->sendTeardownCommand("", &Session::OnReply));
    ASSERT_TRUE(s.Await(before + 1));
    EXPECT_EQ(0, s.replies.back().code);
    ASSERT_TRUE(s.RunUntil([&] { return server.Count(" TEARDOWN ") == 1; }, 3000));

    // The transport came up once and said so once.
    int ups = 0;
    for (auto& st : s.statuses) ups += st.first == transport::kConnectionUp;
    EXPECT_EQ(1, ups);
    EXPECT_TRUE(s.errors.empty());
    for (const char* m : {" OPTIONS ", " DESCRIBE ", " SETUP ", " PLAY ", " TEARDOWN "})
        EXPECT_GE(server.Count(m), 1u) << m;
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspFlow,
                         ::testing::Values(Flow{"Interleaved", 1, true}, Flow{"Udp", 2, false}),
                         [](const ::testing::TestParamInfo<Flow>& i) { return std::string(i.param.name); });

// With a Digest login: the challenge of DESCRIBE is answered once, and every later request
// (SETUP, PLAY, TEARDOWN, keep-alives; all sent without an authenticator) carries Authorization.
TEST(RtspClientLogin, DigestChallengeReusedOnEveryLaterRequest) {
    TestServer server;
    ASSERT_TRUE(server.Start({"--digest", "viewer:s3cret"}));
    Session s;
    ASSERT_TRUE(s.Create(server.Url(), 1));
    Authenticator auth("viewer", "s3cret");
    ASSERT_TRUE(s.Play(true, &auth)) << (s.replies.empty() ? "" : s.replies.back().text);
    EXPECT_EQ(Authenticator::Scheme::kDigest, s.client()->CurrentAuthenticator().scheme());
    size_t n = s.replies.size();
    s.client()->sendGetParameterCommand("", &Session::OnReply, nullptr);
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.Await(n + 2));
    EXPECT_EQ(0, s.replies[n].code);
    EXPECT_EQ(0, s.replies[n + 1].code);
    n = s.replies.size();
    s.client()->sendTeardownCommand("", &Session::OnReply);
    ASSERT_TRUE(s.Await(n + 1));
    ASSERT_TRUE(s.RunUntil([&] { return server.Count(" TEARDOWN ") == 1; }, 3000));

    // One challenge, and from the answer on every request has Authorization.
    const auto lines = server.Log();
    const size_t challenge = lines.find("CHALLENGE ");
    ASSERT_NE(std::string::npos, challenge);
    EXPECT_EQ(1u, server.Count("CHALLENGE "));
    const std::string after = lines.substr(challenge);
    EXPECT_EQ(std::string::npos, after.find("auth=0")) << after;
    for (const char* m : {" DESCRIBE ", " SETUP ", " PLAY ", " GET_PARAMETER ", " TEARDOWN "})
        EXPECT_NE(std::string::npos, after.find(m)) << m;
    EXPECT_TRUE(s.errors.empty());
}

// A wrong password: the challenge is answered once, then status 3 with code 4, the error
// call-back 401, and the DESCRIBE handler gets 401.
TEST(RtspClientLogin, WrongPasswordFailsWithCredentialsCode) {
    TestServer server;
    ASSERT_TRUE(server.Start({"--digest", "viewer:s3cret"}));
    testsupport::RecordCapture capture;
    Session s;
    ASSERT_TRUE(s.Create(server.Url(), 1));
    Authenticator auth("viewer", "wrong");
    s.client()->sendDescribeCommand(&Session::OnReply, &auth);
    ASSERT_TRUE(s.Await(1));
    EXPECT_EQ(401, s.replies[0].code);
    ASSERT_FALSE(s.statuses.empty());
    EXPECT_EQ(std::make_pair(3, 4), s.statuses.back());
    ASSERT_EQ(1u, s.errors.size());
    EXPECT_EQ(401, s.errors[0].code);
    EXPECT_EQ("Unauthorized", s.errors[0].text);
    s.RunFor(300);
    EXPECT_EQ(2u, server.Count(" DESCRIBE "));  // the first and its one answer, nothing more
    EXPECT_EQ(2u, server.Count("CHALLENGE "));

    // The connection is still there: a request with the right password brings it back up.
    Authenticator right("viewer", "s3cret");
    s.client()->sendDescribeCommand(&Session::OnReply, &right);
    EXPECT_EQ(1u, s.client()->PendingRequests());
    ASSERT_TRUE(s.Await(2));
    EXPECT_EQ(0, s.replies[1].code);
    EXPECT_EQ(std::make_pair(2, 0), s.statuses.back());
    EXPECT_EQ(1u, server.Count("CONNECT "));
}

// A mount that only streams over TCP refuses a UDP SETUP with 461; interleaved works there.
TEST(RtspClientTransport, TcpOnlyMountRefusesUdpSetup) {
    TestServer server;
    ASSERT_TRUE(server.Start({"--tcp-only"}));
    {
        Session s;
        ASSERT_TRUE(s.Create(server.Url(), 2));
        EXPECT_FALSE(s.Play(false));
        ASSERT_FALSE(s.replies.empty());
        EXPECT_EQ(461, s.replies.back().code);
        EXPECT_FALSE(s.replies.back().text.empty());
    }
    Session t;
    ASSERT_TRUE(t.Create(server.Url(), 1));
    ASSERT_TRUE(t.Play(true));
    EXPECT_TRUE(t.RunUntil([&] { return t.TotalRtp() > 10; }, 5000));
}

// A session time-out of 1 s (the server adds 5 s of grace): keep-alives at half the time-out
// keep UDP data flowing well past it, and the server's log shows them on the session; a session
// beside it without keep-alives is expired by the server and its data stops.
TEST(RtspClientKeepAlive, ShortSessionTimeoutKeptAliveWhileDataFlows) {
    TestServer server;
    ASSERT_TRUE(server.Start({"--session-timeout", "1"}));
    FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    {
        Session kept(scheduler), idle(scheduler);
        ASSERT_TRUE(kept.Create(server.Url(), 2));
        ASSERT_TRUE(idle.Create(server.Url(), 2));
        ASSERT_TRUE(kept.Play(false));
        ASSERT_TRUE(idle.Play(false));
        EXPECT_EQ(1u, kept.client()->sessionTimeoutParameter());
        const std::string id = kept.client()->sessionId();
        const int64_t half = static_cast<int64_t>(kept.client()->sessionTimeoutParameter()) * 500000000LL;
        int64_t last = ipcam::MonoNanos();
        bool toggle = false;
        uint64_t keptMark = 0, idleMark = 0;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed > std::chrono::milliseconds(8500)) break;
            if (elapsed > std::chrono::milliseconds(7500) && !keptMark) {
                keptMark = kept.TotalRtp();
                idleMark = idle.TotalRtp();
            }
            if (ipcam::MonoNanos() - last >= half) {
                last = ipcam::MonoNanos();
                // GET_PARAMETER and OPTIONS in turn, without a reply handler: their replies end in the client.
                if ((toggle = !toggle))
                    kept.client()->sendGetParameterCommand("", nullptr, nullptr);
                else
                    kept.client()->sendOptionsCommand(nullptr);
            }
            kept.Pass(10);
            idle.Pass(10);
        }
        EXPECT_GT(kept.TotalRtp() - keptMark, 5u) << "data stopped although the session was kept alive";
        EXPECT_EQ(0u, idle.TotalRtp() - idleMark) << "the server kept sending without keep-alives";
        EXPECT_GE(server.Count("GET_PARAMETER auth=0 session=" + id), 3u);
        EXPECT_GE(server.Count("OPTIONS auth=0 session=" + id), 3u);
        EXPECT_LE(kept.client()->OutstandingRequests(), 1u);  // every keep-alive reply was taken
        EXPECT_GE(server.Count("EXPIRED"), 1u) << server.Log();
    }
    delete scheduler;
}

// Requests made before the connection is up are held and go out only with SendPendingRequests,
// once; the transport reports that it is up once.
TEST(RtspClientPending, HeldUntilSendPendingRequestsThenSentOnce) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    Session s;
    s.autoSendPending = false;
    ASSERT_TRUE(s.Create(server.Url(), 1));
    EXPECT_NE(0u, s.client()->sendOptionsCommand(&Session::OnReply));
    EXPECT_NE(0u, s.client()->sendDescribeCommand(&Session::OnReply));
    EXPECT_EQ(2u, s.client()->PendingRequests());
    ASSERT_TRUE(s.RunUntil([&] { return !s.statuses.empty(); }, 5000));
    EXPECT_EQ(std::make_pair(2, 0), s.statuses[0]);
    s.RunFor(500);
    EXPECT_EQ(1u, s.statuses.size());
    EXPECT_EQ(2u, s.client()->PendingRequests());
    EXPECT_TRUE(s.replies.empty());
    EXPECT_EQ(0u, server.Count("REQ "));  // nothing went out by itself

    EXPECT_EQ(2u, s.client()->SendPendingRequests());
    EXPECT_EQ(0u, s.client()->PendingRequests());
    EXPECT_EQ(0u, s.client()->SendPendingRequests());
    ASSERT_TRUE(s.Await(2));
    EXPECT_EQ(0, s.replies[0].code);
    EXPECT_NE(std::string::npos, s.replies[0].text.find("DESCRIBE"));  // the Public methods
    EXPECT_EQ(0, s.replies[1].code);
    EXPECT_NE(std::string::npos, s.replies[1].text.find("m=video"));
    s.RunFor(300);
    EXPECT_EQ(1u, server.Count(" OPTIONS "));
    EXPECT_EQ(1u, server.Count(" DESCRIBE "));
    EXPECT_EQ(1u, s.statuses.size());
}

// The server dies while packets flow: an error call-back, status 3, the keep-alive that was
// waiting abandoned with -107, and nothing crashes.
TEST(RtspClientFailure, ServerKilledMidSession) {
    for (int kind = 1; kind <= 2; ++kind) {
        TestServer server;
        ASSERT_TRUE(server.Start());
        Session s;
        ASSERT_TRUE(s.Create(server.Url(), kind));
        ASSERT_TRUE(s.Play(kind == 1));
        ASSERT_TRUE(s.RunUntil([&] { return s.TotalRtp() > 10; }, 5000));
        server.Kill();
        const size_t n = s.replies.size();
        s.client()->sendGetParameterCommand("", &Session::OnReply, nullptr);
        ASSERT_TRUE(s.RunUntil([&] { return !s.errors.empty(); }, 5000)) << "kind " << kind;
        EXPECT_EQ(transport::kResultConnectionLost, s.errors[0].code);
        EXPECT_NE(std::string::npos, s.errors[0].text.find("127.0.0.1:")) << s.errors[0].text;
        EXPECT_EQ(std::make_pair(3, 2), s.statuses.back());
        ASSERT_TRUE(s.Await(n + 1, 3000));
        // Either abandoned with the connection, or refused by a dying server; never a plain success.
        EXPECT_TRUE(s.replies.back().code == transport::kResultAbandoned || s.replies.back().code > 0)
            << s.replies.back().code;
        s.RunFor(200);
        EXPECT_EQ(transport::kConnectionFailed, s.transport()->ConnectionStatus());
    }
}

}  // namespace
