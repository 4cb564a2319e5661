// RTCP: receiver reports and SDES as we send them, sender reports as ffmpeg sends them, malformed
// compound packets, NTP conversion and the report timer.
#include <gtest/gtest.h>

#include "platform/streaming/RtcpPacket.h"
#include "platform/streaming/RtpReceiver.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace transport;
using rtpfixture::Bytes;

namespace {

TEST(Rtcp, ReceiverReportWithSdesBytes) {
    RtcpReportBlock b;
    b.ssrc = 0x11223344;
    b.fractionLost = 0x40;
    b.cumulativeLost = 5;
    b.extendedHighestSeq = 0x00010002;
    b.jitter = 0x30;
    b.lastSr = 0xAABBCCDD;
    b.delaySinceLastSr = 0x00018000;
    RtcpBuilder w;
    w.AddReceiverReport(0xCAFEBABE, &b, 1);
    w.AddSdesCname(0xCAFEBABE, "koridu");
    const Bytes expected = {
        0x81, 0xC9, 0x00, 0x07, 0xCA, 0xFE, 0xBA, 0xBE,  // RR, one block, 8 words
        0x11, 0x22, 0x33, 0x44, 0x40, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02,
        0x00, 0x00, 0x00, 0x30, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x01, 0x80, 0x00,
        0x81, 0xCA, 0x00, 0x04, 0xCA, 0xFE, 0xBA, 0xBE,  // SDES, one chunk, 5 words
        0x01, 0x06, 'k', 'o', 'r', 'i', 'd', 'u', 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(w.Bytes(), expected);

    RtcpCompound c;
    ASSERT_EQ(ParseRtcpCompound(w.Data(), w.Size(), c), RtcpParseError::None);
    EXPECT_EQ(c.packets, 2u);
    ASSERT_EQ(c.reportBlocks.size(), 1u);
    EXPECT_EQ(c.reportBlocks[0].first, 0xCAFEBABEu);
    EXPECT_EQ(c.reportBlocks[0].second.cumulativeLost, 5);
    EXPECT_EQ(c.reportBlocks[0].second.delaySinceLastSr, 0x18000u);
    ASSERT_EQ(c.cnames.size(), 1u);
    EXPECT_EQ(c.cnames[0].second, "koridu");
}

TEST(Rtcp, BuiltPacketsParseBackTable) {
    struct Case {
        std::string cname;
        int32_t lost;
        int32_t lostBack;  // 24-bit signed on the wire
        size_t blocks;
    };
    const Case cases[] = {
        {"", 0, 0, 0},          {"a", -1, -1, 1},         {"ab", 0x7FFFFF, 0x7FFFFF, 2},
        {"abc", 100000000, 0x7FFFFF, 1}, {"abcd", -100000000, -0x800000, 1}, {std::string(300, 'x'), 3, 3, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cname.size());
        std::vector<RtcpReportBlock> blocks(c.blocks);
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i].ssrc = uint32_t(i + 1);
            blocks[i].cumulativeLost = c.lost;
        }
        RtcpBuilder w;
        w.AddReceiverReport(7, blocks.data(), blocks.size());
        w.AddSdesCname(7, c.cname);
        w.AddBye(7, "teardown");
        ASSERT_EQ(w.Size() % 4, 0u);
        RtcpCompound p;
        ASSERT_EQ(ParseRtcpCompound(w.Data(), w.Size(), p), RtcpParseError::None);
        EXPECT_EQ(p.packets, 3u);
        ASSERT_EQ(p.reportBlocks.size(), std::min<size_t>(c.blocks, RtcpBuilder::kMaxBlocks));
        for (const auto& b : p.reportBlocks) EXPECT_EQ(b.second.cumulativeLost, c.lostBack);
        ASSERT_EQ(p.cnames.size(), 1u);
        EXPECT_EQ(p.cnames[0].second, c.cname.substr(0, 255));
        EXPECT_EQ(p.byeSsrcs, std::vector<uint32_t>{7});
    }
}

TEST(Rtcp, FfmpegSenderReportsSynchroniseItsStreams) {
    for (const char* name : {"h264_320x240", "h265_320x240", "pcmu_8k", "l16_8k"}) {
        SCOPED_TRACE(name);
        std::vector<Bytes> rtcp = rtpfixture::LoadPackets(name, ".rtcp");
        std::vector<Bytes> rtp = rtpfixture::LoadPackets(name);
        ASSERT_FALSE(rtcp.empty());
        RtcpCompound c;
        ASSERT_EQ(ParseRtcpCompound(rtcp[0].data(), rtcp[0].size(), c), RtcpParseError::None);
        ASSERT_EQ(c.senderReports.size(), 1u);
        const RtcpSenderReport& sr = c.senderReports[0];
        uint32_t ssrc = (uint32_t(rtp[0][8]) << 24) | (uint32_t(rtp[0][9]) << 16) | (uint32_t(rtp[0][10]) << 8) | rtp[0][11];
        EXPECT_EQ(sr.ssrc, ssrc);
        int64_t unixSeconds = RtcpNtpToUnixNanos(sr.ntpSeconds, sr.ntpFraction) / 1000000000;
        EXPECT_GT(unixSeconds, 1577836800) << "after 2020";
        EXPECT_LT(unixSeconds, 4102444800) << "before 2100";

        RtpReceiverConfig cfg;
        cfg.reorderWindow = 1;
        cfg.clockRate = std::string(name).rfind("h26", 0) == 0 ? 90000 : 8000;
        RtpReceiver rx(cfg);
        rx.OnSenderReport(sr, 0);
        rx.Feed(rtp[0].data(), rtp[0].size(), 0, 0);
        RtpDelivered d;
        ASSERT_TRUE(rx.Next(d));
        EXPECT_TRUE(d.synchronized);
        int64_t expect = RtcpNtpToUnixNanos(sr.ntpSeconds, sr.ntpFraction);
        EXPECT_NEAR(double(d.presentationNanos), double(expect), 1e9) << "the sender's clock";
    }
}

TEST(Rtcp, MalformedCompoundsTable) {
    RtcpBuilder good;
    RtcpReportBlock b;
    good.AddReceiverReport(1, &b, 1);
    const Bytes rr = good.Bytes();
    auto edit = [&](Bytes p, size_t i, uint8_t v) {
        p[i] = v;
        return p;
    };
    Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    struct Case {
        const char* name;
        Bytes data;
        RtcpParseError error;
        size_t senderReports;
    };
    const std::vector<Case> cases = {
        {"three bytes", Bytes{0x80, 201, 0}, RtcpParseError::TooShort, 0},
        {"version 1", edit(rr, 0, 0x41), RtcpParseError::BadVersion, 0},
        {"length beyond the data", edit(rr, 3, 0x20), RtcpParseError::LengthOverrun, 0},
        {"report count beyond the body", edit(rr, 0, 0x83), RtcpParseError::BadBody, 0},
        {"padding count 0", edit(edit(rr, 0, 0xA1), rr.size() - 1, 0), RtcpParseError::BadPadding, 0},
        {"SR then a cut header", [&] { Bytes p = sr; p.insert(p.end(), {0x81, 201}); return p; }(),
         RtcpParseError::TooShort, 1},
        {"SR then garbage", [&] { Bytes p = sr; p.insert(p.end(), {0x00, 1, 2, 3}); return p; }(),
         RtcpParseError::BadVersion, 1},
        {"SR shorter than its fields", Bytes{0x80, 200, 0, 1, 0, 0, 0, 9}, RtcpParseError::BadBody, 0},
        {"SDES item beyond the packet", Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}, RtcpParseError::BadBody, 0},
        {"SDES without its end", Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}, RtcpParseError::BadBody, 0},
        {"BYE count beyond the body", Bytes{0x82, 203, 0, 1, 0, 0, 0, 1}, RtcpParseError::BadBody, 0},
        {"APP and unknown types pass", Bytes{0x80, 204, 0, 0, 0x80, 207, 0, 0}, RtcpParseError::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcpCompound out;
        EXPECT_EQ(ParseRtcpCompound(c.data.data(), c.data.size(), out), c.error);
        EXPECT_EQ(out.senderReports.size(), c.senderReports);
    }
    RtcpCompound out;
    ASSERT_EQ(ParseRtcpCompound(sr.data(), sr.size(), out), RtcpParseError::None);
    EXPECT_EQ(out.senderReports[0].ssrc, 9u);
    EXPECT_EQ(out.senderReports[0].ntpSeconds, 0x01020304u);
    EXPECT_EQ(out.senderReports[0].rtpTimestamp, 1u);
    EXPECT_EQ(out.senderReports[0].octetCount, 3u);
    EXPECT_EQ(ParseRtcpCompound(nullptr, 0, out), RtcpParseError::TooShort);
}

TEST(Rtcp, NtpTime) {
    EXPECT_EQ(RtcpNtpToUnixNanos(3913056000u, 0), 1704067200LL * 1000000000LL);
    EXPECT_EQ(RtcpNtpToUnixNanos(3913056000u, 0x40000000u), 1704067200LL * 1000000000LL + 250000000LL);
    // Top bit clear: the era after 2036-02-07.
    EXPECT_EQ(RtcpNtpToUnixNanos(16, 0), (0x100000000LL + 16 - 2208988800LL) * 1000000000LL);
    for (int64_t t : {int64_t(1704067200123456789LL), int64_t(2085978496000000000LL), int64_t(2100000000500000000LL)}) {
        uint32_t s = 0, f = 0;
        RtcpUnixNanosToNtp(t, s, f);
        EXPECT_NEAR(double(RtcpNtpToUnixNanos(s, f)), double(t), 1.0);
    }
    EXPECT_EQ(RtcpNtpMiddle(0x12345678u, 0x9ABCDEF0u), 0x56789ABCu);
}

TEST(Rtcp, ReportTimer) {
    RtcpReportTimer t;
    EXPECT_FALSE(t.Due(0));
    EXPECT_EQ(t.NextDue(), -1);
    t.Start(1000, 0.5);
    EXPECT_EQ(t.NextDue(), 1000 + 2500000000LL);
    EXPECT_FALSE(t.Due(1000 + 2499999999LL));
    EXPECT_TRUE(t.Due(1000 + 2500000000LL));
    t.Sent(0, 0.0);
    EXPECT_EQ(t.NextDue(), 2500000000LL);
    t.Sent(0, 1.0);
    EXPECT_EQ(t.NextDue(), 7500000000LL);
    t.Sent(0, 7.0);  // out of range: held to the longest interval
    EXPECT_EQ(t.NextDue(), 7500000000LL);
}

}  // namespace
