// Which other address a UDP subsession takes its RTP from: one sender, one SSRC (the SETUP
// reply's when it named one), nothing from the server, for 2 s; then that sender only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/streaming/UdpSourceLatch.h"

namespace {

using transport::UdpSourceLatch;

sockaddr_storage Address(const char* text) {
    sockaddr_storage a{};
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    in->sin_port = htons(40000);
    return a;
}

std::vector<uint8_t> Rtp(uint32_t ssrc) {
    std::vector<uint8_t> p = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x65};
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
    return p;
}

// One datagram of a case: who sent it, when, with which SSRC ("server" for the server's address,
// "junk" for bytes that are no RTP).
struct Datagram {
    const char* from;
    int64_t at;
    uint32_t ssrc;
};

struct Case {
    const char* name;
    bool setupSsrc;
    std::vector<Datagram> datagrams;
    int latchedAt;  // index of the datagram that latches, -1 for none
};

TEST(UdpSourceLatch, OneSenderOneSsrcNoServerForTwoSeconds) {
    const uint32_t S = 0x4B520001;
    const Case cases[] = {
        {"the SETUP reply's SSRC from one other address", true,
         {{"127.0.0.2", 0, S}, {"127.0.0.2", 1000, S}, {"127.0.0.2", 1999, S}, {"127.0.0.2", 2000, S}}, 3},
        {"without an SSRC in the reply: one SSRC", false,
         {{"127.0.0.2", 0, 7}, {"127.0.0.2", 2500, 7}}, 1},
        {"another SSRC than the reply's", true, {{"127.0.0.2", 0, 7}, {"127.0.0.2", 3000, 7}}, -1},
        {"two SSRCs without one in the reply start over", false,
         {{"127.0.0.2", 0, 7}, {"127.0.0.2", 1500, 8}, {"127.0.0.2", 3000, 8}, {"127.0.0.2", 3500, 8}}, 3},
        {"a second address starts over", true,
         {{"127.0.0.2", 0, S}, {"127.0.0.3", 1000, S}, {"127.0.0.2", 2500, S}, {"127.0.0.2", 4499, S},
          {"127.0.0.2", 4500, S}},
         4},
        {"senders taking turns never latch", true,
         {{"127.0.0.2", 0, S}, {"127.0.0.3", 1500, S}, {"127.0.0.2", 3000, S}, {"127.0.0.3", 4500, S},
          {"127.0.0.2", 6000, S}},
         -1},
        {"anything from the server's address: never", true,
         {{"127.0.0.2", 0, S}, {"server", 100, S}, {"127.0.0.2", 3000, S}, {"127.0.0.2", 6000, S}}, -1},
        {"bytes that are no RTP start over", true,
         {{"127.0.0.2", 0, S}, {"junk", 1000, S}, {"127.0.0.2", 2000, S}, {"127.0.0.2", 3999, S}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSourceLatch latch;
        latch.Reset(c.setupSsrc, S);
        int latchedAt = -1;
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            const Datagram& d = c.datagrams[i];
            if (std::string(d.from) == "server") {
                latch.OnServerDatagram();
                continue;
            }
            const bool junk = std::string(d.from) == "junk";
            const sockaddr_storage from = Address(junk ? "127.0.0.2" : d.from);
            std::vector<uint8_t> bytes = Rtp(d.ssrc);
            if (junk) bytes[0] = 0x40;
            if (latch.OnForeignRtp(reinterpret_cast<const sockaddr*>(&from), bytes.data(), bytes.size(), 10000 + d.at) ==
                UdpSourceLatch::Verdict::kLatched) {
                EXPECT_EQ(latchedAt, -1) << "latches once";
                latchedAt = static_cast<int>(i);
            }
        }
        EXPECT_EQ(latchedAt, c.latchedAt);
        EXPECT_EQ(latch.Latched(), c.latchedAt >= 0);
    }
}

TEST(UdpSourceLatch, OnceLatchedOnlyThatSenderCountsAndResetForgetsIt) {
    UdpSourceLatch latch;
    latch.Reset(false, 0);
    const sockaddr_storage camera = Address("127.0.0.2");
    const sockaddr_storage stranger = Address("127.0.0.9");
    const std::vector<uint8_t> p = Rtp(5);
    const sockaddr* c = reinterpret_cast<const sockaddr*>(&camera);
    const sockaddr* s = reinterpret_cast<const sockaddr*>(&stranger);
    EXPECT_FALSE(latch.FromLatched(c));
    latch.OnForeignRtp(c, p.data(), p.size(), 0);
    ASSERT_EQ(latch.OnForeignRtp(c, p.data(), p.size(), 2000), UdpSourceLatch::Verdict::kLatched);
    EXPECT_TRUE(latch.FromLatched(c));
    EXPECT_FALSE(latch.FromLatched(s));
    // Nothing moves it on: a stranger sending for long is still not the stream.
    EXPECT_EQ(latch.OnForeignRtp(s, p.data(), p.size(), 3000), UdpSourceLatch::Verdict::kDrop);
    EXPECT_EQ(latch.OnForeignRtp(s, p.data(), p.size(), 9000), UdpSourceLatch::Verdict::kDrop);
    EXPECT_TRUE(latch.FromLatched(c));
    latch.Reset(false, 0);
    EXPECT_FALSE(latch.FromLatched(c));
}

}  // namespace
