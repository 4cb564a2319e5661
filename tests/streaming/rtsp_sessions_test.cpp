// 64 sessions of the streaming layer alone (no module code) in one scheduler, against one
// GStreamer RTSP server: all requests in flight together, and packets from every session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "RtspSessionHarness.h"

using rtsptest::Session;
using rtsptest::TestServer;

namespace {

constexpr int kSessions = 64;

struct Param {
    const char* name;
    int kind;
};

class ManySessions : public ::testing::TestWithParam<Param> {};

TEST_P(ManySessions, AllReceiveInOneScheduler) {
    const Param p = GetParam();
    const bool tcp = p.kind == 1;
    TestServer server;
    ASSERT_TRUE(server.Start({"--shared", "--video-only"}));
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew());
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.emplace_back(new Session(scheduler.get()));
        ASSERT_TRUE(sessions.back()->Create(server.Url(), p.kind));
    }
    std::vector<int> step(kSessions, 0);
    std::vector<std::shared_ptr<transport::SubsessionRecord>> records(kSessions);
    std::vector<uint64_t> packets(kSessions, 0);

    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Every session walks OPTIONS, DESCRIBE, SETUP, PLAY as its replies come in.
    int playing = 0;
    long allPlayingMs = -1;
    while (elapsedMs() < 15000) {
        for (int i = 0; i < kSessions; ++i) {
            Session& s = *sessions[i];
            const size_t got = s.replies.size();
            if (got > 0 && s.replies.back().code != 0) FAIL() << "session " << i << ": " << s.replies.back().code << " "
                                                               << s.replies.back().text;
            if (step[i] == 0) {
                s.client()->sendOptionsCommand(&Session::OnReply);
                step[i] = 1;
            } else if (step[i] == 1 && got == 1) {
                s.client()->sendDescribeCommand(&Session::OnReply);
                step[i] = 2;
            } else if (step[i] == 2 && got == 2) {
                transport::SdpSession sdp;
                sdp.Parse(s.replies.back().text);
                ASSERT_EQ(1u, sdp.Media().size());
                records[i] = std::make_shared<transport::SubsessionRecord>();
                records[i]->controlUrl = sdp.MediaUrl(sdp.Media()[0], s.client()->BaseUrl());
                uint64_t* counter = &packets[i];
                records[i]->onRtp = [counter](unsigned char*, unsigned) { ++*counter; };
                ASSERT_NE(0u, s.client()->sendSetupCommand(records[i], &Session::OnReply, false, tcp));
                step[i] = 3;
            } else if (step[i] == 3 && got == 3) {
                s.client()->sendPlayCommand("", &Session::OnReply);
                step[i] = 4;
            } else if (step[i] == 4 && got == 4) {
                step[i] = 5;
                if (++playing == kSessions) allPlayingMs = elapsedMs();
            }
            s.SendPendingIfUp();
        }
        scheduler->runOnce(20000);
        if (allPlayingMs >= 0 && elapsedMs() > allPlayingMs + 2000) break;
    }
    if (playing != kSessions) {
        for (int i = 0; i < kSessions; ++i)
            if (step[i] != 5)
                ADD_FAILURE() << "session " << i << " stopped at step " << step[i] << " with " << sessions[i]->replies.size()
                              << " replies, " << sessions[i]->statuses.size() << " statuses, pending "
                              << sessions[i]->client()->PendingRequests() << ", outstanding "
                              << sessions[i]->client()->OutstandingRequests();
    }
    ASSERT_EQ(kSessions, playing) << server.Count("CONNECT ") << " connections seen by the server, " << server.Count(" OPTIONS ") << " OPTIONS";
    const uint64_t least = *std::min_element(packets.begin(), packets.end());
    const uint64_t most = *std::max_element(packets.begin(), packets.end());
    uint64_t total = 0;
    for (uint64_t n : packets) total += n;
    printf("%s: %d sessions playing after %ld ms; RTP packets in the next 2 s: %llu in all, %llu to %llu per session;"
           " %zu sockets in the scheduler\n",
           p.name, kSessions, allPlayingMs, static_cast<unsigned long long>(total),
           static_cast<unsigned long long>(least), static_cast<unsigned long long>(most),
           scheduler->socketHandlerCount());
    EXPECT_GT(least, 5u) << "a session received (almost) nothing";
    EXPECT_EQ(static_cast<size_t>(tcp ? kSessions : 3 * kSessions), scheduler->socketHandlerCount());
    for (auto& s : sessions) EXPECT_TRUE(s->errors.empty());
    sessions.clear();
    EXPECT_EQ(0u, scheduler->socketHandlerCount());
}

INSTANTIATE_TEST_SUITE_P(Transports, ManySessions,
                         ::testing::Values(Param{"Interleaved", 1}, Param{"Udp", 2}),
                         [](const ::testing::TestParamInfo<Param>& i) { return std::string(i.param.name); });

}  // namespace
