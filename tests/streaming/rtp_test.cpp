// RTP header checks, the reorder window with its loss counting, presentation times and the
// figures of receiver reports.
#include <gtest/gtest.h>

#include "platform/streaming/RtpReceiver.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace transport;
using rtpfixture::Bytes;
using rtpfixture::MakeRtp;

namespace {

constexpr int64_t kMs = 1000000;
// Wall-clock base, kept far from the arrival clock, which starts near 0, so that a mix-up of the
// two time arguments of Feed shows as a huge error.
constexpr int64_t kWall0 = 1700000000LL * 1000000000LL;

TEST(RtpHeader, ParseTable) {
    struct Case {
        const char* name;
        Bytes packet;
        RtpParseError error;
        size_t payloadSize;
        size_t payloadOffset;
    };
    Bytes base = MakeRtp(7, 1000, {1, 2, 3, 4}, true);
    // Keeps only the 12-byte fixed header of base, appends extra and applies the edits last, by
    // offset from the packet's start. The sizes in the table therefore follow from extra alone.
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, Bytes extra = {}) {
        Bytes p = base;
        p.resize(12);
        p.insert(p.end(), extra.begin(), extra.end());
        for (auto e : edits) p[e.first] = e.second;
        return p;
    };
    // The bytes behind the fixed header are claimed in order: four per CSRC, the four-byte
    // extension header and its words, and padding from the end. In the combined row 0xB1 sets
    // padding, extension and one CSRC: the payload starts at 12 + 4 + 4 + 4 = 24, and of the 27
    // bytes the last 2 are padding, which leaves 1.
    const std::vector<Case> cases = {
        {"plain", base, RtpParseError::None, 4, 12},
        {"11 bytes", Bytes(base.begin(), base.begin() + 11), RtpParseError::TooShort, 0, 0},
        {"version 1", with({{0, 0x40}}, {1}), RtpParseError::BadVersion, 0, 0},
        {"two CSRCs", with({{0, 0x82}}, {0, 0, 0, 1, 0, 0, 0, 2, 9}), RtpParseError::None, 1, 20},
        {"CSRC list beyond the packet", with({{0, 0x82}}, {0, 0, 0, 1, 0, 0}), RtpParseError::CsrcOverrun, 0, 0},
        {"extension of one word", with({{0, 0x90}}, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9, 9}), RtpParseError::None, 2, 20},
        {"extension header cut", with({{0, 0x90}}, {0xBE, 0xDE}), RtpParseError::ExtensionOverrun, 0, 0},
        {"extension longer than the packet", with({{0, 0x90}}, {0xBE, 0xDE, 0, 2, 1, 2, 3, 4}),
         RtpParseError::ExtensionOverrun, 0, 0},
        {"padding of 3", with({{0, 0xA0}}, {5, 6, 0, 0, 3}), RtpParseError::None, 2, 12},
        {"padding count 0", with({{0, 0xA0}}, {5, 6, 0}), RtpParseError::BadPadding, 0, 0},
        {"padding beyond the payload", with({{0, 0xA0}}, {5, 9}), RtpParseError::BadPadding, 0, 0},
        {"padding of the whole payload", with({{0, 0xA0}}, {0, 2}), RtpParseError::None, 0, 12},
        {"CSRC, extension and padding", with({{0, 0xB1}}, {0, 0, 0, 1, 0, 1, 0, 1, 7, 7, 7, 7, 5, 8, 2}),
         RtpParseError::None, 1, 24},
        {"RTCP sender report on the RTP port", with({{1, 200}}, {0, 0, 0, 0}), RtpParseError::RtcpPayloadType, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpHeader h;
        EXPECT_EQ(ParseRtpPacket(c.packet.data(), c.packet.size(), h), c.error);
        if (c.error == RtpParseError::None) {
            EXPECT_EQ(h.payloadSize, c.payloadSize);
            // The subtraction works because payload points into the caller's buffer, so a parsed
            // header is usable only as long as that packet lives.
            EXPECT_EQ(size_t(h.payload - c.packet.data()), c.payloadOffset);
            EXPECT_EQ(h.sequence, 7);
            EXPECT_EQ(h.timestamp, 1000u);
            EXPECT_EQ(h.ssrc, 0x1234u);
        }
    }
    RtpHeader h;
    Bytes ext = with({{0, 0x90}}, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9});
    ASSERT_EQ(ParseRtpPacket(ext.data(), ext.size(), h), RtpParseError::None);
    EXPECT_TRUE(h.hasExtension);
    EXPECT_EQ(h.extensionProfile, 0xBEDE);
    EXPECT_EQ(h.extensionSize, 4u);
    EXPECT_EQ(h.extension[0], 1);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 96);
}

struct Fed {
    uint16_t seq;
    int64_t atMs = -1;  // arrival; -1: 1 ms after the previous one
    uint32_t ssrc = 0x1234;
};

struct Result {
    std::vector<uint16_t> seqs;
    std::vector<uint32_t> lostBefore;
    std::vector<bool> restart;
};

// Appends to r until Next has no more to give and returns a copy of the whole. FeedAll ignores
// that copy inside its loop and returns the last one.
Result Drain(RtpReceiver& rx, Result& r) {
    RtpDelivered d;
    while (rx.Next(d)) {
        r.seqs.push_back(d.sequence);
        r.lostBefore.push_back(d.lostBefore);
        r.restart.push_back(d.afterRestart);
    }
    return r;
}

// Drains after each packet, so the result is the order a caller would see. The clock starts at 0
// on every call: a second call on the same receiver begins again at 1 ms. With flush false,
// packets that wait for a gap stay in the receiver for the test to look at.
Result FeedAll(RtpReceiver& rx, const std::vector<Fed>& fed, bool flush = true) {
    Result r;
    int64_t t = 0;
    for (const Fed& f : fed) {
        t = f.atMs >= 0 ? f.atMs : t + 1;
        Bytes p = MakeRtp(f.seq, uint32_t(f.seq) * 3000, {uint8_t(f.seq)}, false, f.ssrc);
        rx.Feed(p.data(), p.size(), kWall0 + t * kMs, t * kMs);
        Drain(rx, r);
    }
    if (flush) rx.Flush();
    return Drain(rx, r);
}

std::vector<Fed> Seqs(std::initializer_list<uint16_t> s) {
    std::vector<Fed> out;
    for (uint16_t v : s) out.push_back(Fed{v});
    return out;
}

TEST(RtpReceiver, ReorderWindowTable) {
    struct Case {
        const char* name;
        unsigned window;
        std::vector<Fed> fed;
        std::vector<uint16_t> delivered;
        uint64_t lost, duplicates, late, restarts;
    };
    // With a window above 1 the first packet is held too, which lets 1 go ahead of 2 in "first
    // packet overtaken". A far jump is not believed at once: 20000 is dropped and counted late,
    // and 20001 confirms the restart and is delivered; 40000 has no such follower, so 5 carries
    // on. With a window of 1 nothing waits: 3 goes out with 2 counted lost, and when 2 does come
    // it is late and the loss is not taken back.
    const std::vector<Case> cases = {
        {"in order", 8, Seqs({1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}, 0, 0, 0, 0},
        {"swapped pair", 8, Seqs({1, 3, 2, 4}), {1, 2, 3, 4}, 0, 0, 0, 0},
        {"first packet overtaken", 8, Seqs({2, 1, 3, 4, 5}), {1, 2, 3, 4, 5}, 0, 0, 0, 0},
        {"one lost", 8, Seqs({1, 2, 4, 5}), {1, 2, 4, 5}, 1, 0, 0, 0},
        {"duplicate while held", 8, Seqs({1, 3, 3, 2}), {1, 2, 3}, 0, 1, 0, 0},
        {"copy after delivery", 8, Seqs({1, 2, 3, 4, 5, 6, 2}), {1, 2, 3, 4, 5, 6}, 0, 0, 1, 0},
        {"through the wrap", 8, Seqs({65534, 65535, 0, 1}), {65534, 65535, 0, 1}, 0, 0, 0, 0},
        {"first packet overtaken across the wrap", 8, Seqs({0, 65535, 1, 2}), {65535, 0, 1, 2}, 0, 0, 0, 0},
        {"reordered across the wrap", 8, Seqs({65534, 65535, 1, 0, 2, 3, 4, 5}), {65534, 65535, 0, 1, 2, 3, 4, 5},
         0, 0, 0, 0},
        {"window passes a gap", 4, Seqs({1, 2, 3, 5, 6, 7, 8, 9, 10}), {1, 2, 3, 5, 6, 7, 8, 9, 10}, 1, 0, 0, 0},
        {"restart confirmed by the next packet", 8, Seqs({1, 2, 3, 4, 20000, 20001, 20002}),
         {1, 2, 3, 4, 20001, 20002}, 0, 0, 1, 1},
        {"one stray far packet", 8, Seqs({1, 2, 3, 4, 40000, 5, 6}), {1, 2, 3, 4, 5, 6}, 0, 0, 1, 0},
        {"backwards restart", 8, Seqs({5000, 5001, 5002, 5003, 100, 101, 102}), {5000, 5001, 5002, 5003, 101, 102},
         0, 0, 1, 1},
        {"no reordering on TCP", 1, Seqs({1, 3, 2, 4}), {1, 3, 4}, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpReceiverConfig cfg;
        cfg.reorderWindow = c.window;
        RtpReceiver rx(cfg);
        Result r = FeedAll(rx, c.fed);
        EXPECT_EQ(r.seqs, c.delivered);
        EXPECT_EQ(rx.Stats().lost, c.lost);
        EXPECT_EQ(rx.Stats().duplicates, c.duplicates);
        EXPECT_EQ(rx.Stats().late, c.late);
        EXPECT_EQ(rx.Stats().restarts, c.restarts);
        uint64_t lostBefore = 0;
        for (uint32_t l : r.lostBefore) lostBefore += l;
        EXPECT_EQ(lostBefore, c.lost) << "every loss is told with the packet after it";
    }
}

TEST(RtpReceiver, ExtendedSequenceAndRestartFlags) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    RtpReceiver rx(cfg);
    Result r = FeedAll(rx, Seqs({65535, 0, 1, 30000, 30001}));
    ASSERT_EQ(r.seqs, (std::vector<uint16_t>{65535, 0, 1, 30001}));
    EXPECT_EQ(r.restart, (std::vector<bool>{false, false, false, true}));
    RtcpReportBlock b;
    ASSERT_TRUE(rx.MakeReportBlock(0, b));
    // The 0 after 65535 counts as 65536. Going on upwards from there, 30001 becomes 65536 + 30001
    // = 95537, whose upper half is still 1.
    EXPECT_EQ(b.extendedHighestSeq >> 16, 1u) << "the numbering keeps rising over wrap and restart";
    EXPECT_EQ(b.cumulativeLost, 0) << "a restart is no loss";
}

TEST(RtpReceiver, GapGivenUpAfterTheHoldTime) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 32;
    cfg.maxHoldNanos = 50 * kMs;
    RtpReceiver rx(cfg);
    std::vector<Fed> fed;
    // Twenty packets in a row end the start hold by their number: only 19 ms pass between first
    // and last, less than the 50 ms hold, yet all come out without a flush.
    for (uint16_t s = 1; s <= 20; ++s) fed.push_back(Fed{s, int64_t(s)});
    fed.push_back(Fed{22, 100});
    Result r = FeedAll(rx, fed, false);
    ASSERT_EQ(r.seqs.size(), 20u);
    EXPECT_EQ(rx.NextDeadline(), 150 * kMs);
    rx.Expire(149 * kMs);
    RtpDelivered d;
    EXPECT_FALSE(rx.Next(d));
    rx.Expire(150 * kMs);
    ASSERT_TRUE(rx.Next(d));
    EXPECT_EQ(d.sequence, 22);
    EXPECT_EQ(d.lostBefore, 1u);
    EXPECT_EQ(rx.NextDeadline(), -1);
    // A later packet also gives the gap up once it is old enough.
    Bytes p24 = MakeRtp(24, 1, {1}), p25 = MakeRtp(25, 1, {1});
    // 23 is missing, so 24 waits until 250 ms. The arrival of 25 at 260 ms is past that, and Feed
    // releases both without a call of Expire.
    rx.Feed(p24.data(), p24.size(), kWall0, 200 * kMs);
    rx.Feed(p25.data(), p25.size(), kWall0, 260 * kMs);
    ASSERT_TRUE(rx.Next(d));
    EXPECT_EQ(d.sequence, 24);
    ASSERT_TRUE(rx.Next(d));
    EXPECT_EQ(d.sequence, 25);
}

TEST(RtpReceiver, StartHoldEndsAfterTheHoldTime) {
    RtpReceiverConfig cfg;
    cfg.maxHoldNanos = 40 * kMs;
    RtpReceiver rx(cfg);
    Bytes p = MakeRtp(10, 0, {1});
    rx.Feed(p.data(), p.size(), kWall0, 0);
    RtpDelivered d;
    // A lone first packet waits in case it has overtaken an earlier one. Without the deadline, a
    // source that sends one packet and pauses would never see it delivered.
    EXPECT_FALSE(rx.Next(d));
    EXPECT_EQ(rx.NextDeadline(), 40 * kMs);
    rx.Expire(40 * kMs);
    ASSERT_TRUE(rx.Next(d));
    EXPECT_EQ(d.sequence, 10);
}

TEST(RtpReceiver, SourceChangeAndPayloadTypeFilter) {
    RtpReceiverConfig cfg;
    cfg.payloadType = 96;
    cfg.reorderWindow = 1;
    RtpReceiver rx(cfg);
    // The third field is the SSRC. The new source starts at a lower number, which within one
    // source would count as late at first; here 7 is delivered at once, with no second packet
    // needed to confirm it.
    std::vector<Fed> fed = {{100, -1, 1}, {101, -1, 1}, {7, -1, 2}, {8, -1, 2}};
    Result r = FeedAll(rx, fed);
    EXPECT_EQ(r.seqs, (std::vector<uint16_t>{100, 101, 7, 8}));
    EXPECT_EQ(r.restart, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(rx.Stats().sourceChanges, 1u);
    EXPECT_EQ(rx.Ssrc(), 2u);
    Bytes other = MakeRtp(9, 0, {1}, false, 2);
    other[1] = 97;
    EXPECT_EQ(rx.Feed(other.data(), other.size(), 0, 0), RtpReceiver::FeedResult::WrongPayloadType);
    Bytes junk = {1, 2, 3};
    EXPECT_EQ(rx.Feed(junk.data(), junk.size(), 0, 0), RtpReceiver::FeedResult::Invalid);
    EXPECT_EQ(rx.Stats().invalid, 1u);
}

TEST(RtpReceiver, HeaderExtensionReachesTheCaller) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    RtpReceiver rx(cfg);
    Bytes p = MakeRtp(1, 5, {});
    p[0] = 0x90;
    p.insert(p.end(), {0xAB, 0xAC, 0, 1, 9, 8, 7, 6, 0x41, 0x42});
    rx.Feed(p.data(), p.size(), kWall0, 0);
    RtpDelivered d;
    ASSERT_TRUE(rx.Next(d));
    EXPECT_TRUE(d.hasExtension);
    EXPECT_EQ(d.extensionProfile, 0xABAC);
    ASSERT_EQ(d.extensionSize, 4u);
    EXPECT_EQ(d.extension[0], 9);
    ASSERT_EQ(d.payloadSize, 2u);
    EXPECT_EQ(d.payload[1], 0x42);
}

TEST(RtpTimeline, LocalClockThenSenderClock) {
    RtpTimeline t(90000);
    bool synced = true;
    const int64_t w0 = kWall0 + 123456789;
    // The first timestamp is tied to the wall time passed with it. After that the timestamp alone
    // decides: the next call passes w0 + 999 ms, and the result still follows the 512 ticks, about
    // 5.7 ms.
    EXPECT_EQ(t.Presentation(0xFFFFFF00u, w0, synced), w0);
    EXPECT_FALSE(synced);
    // Across the 32-bit wrap: 512 ticks later.
    EXPECT_EQ(t.Presentation(0x00000100u, w0 + 999 * kMs, synced), w0 + 512LL * 1000000000 / 90000);
    // Backwards (B pictures) stays close, not 13 hours ahead.
    EXPECT_EQ(t.Presentation(0x00000100u - 3600, w0, synced), w0 + (512LL - 3600) * 1000000000 / 90000);
    // Many wraps: 5 steps of 2^30 ticks, followed through.
    RtpTimeline longRun(90000);
    uint32_t ts = 77;
    longRun.Presentation(ts, w0, synced);
    int64_t pts = 0;
    // Each step stays below 2^31 ticks, half the range, so its direction is unambiguous. Together
    // they make 1.25 times the 32-bit range, which a plain difference from the first timestamp
    // would lose.
    for (int i = 0; i < 5; ++i) pts = longRun.Presentation(ts += 0x40000000u, w0, synced);
    const int64_t ticks = 5LL << 30;
    EXPECT_EQ(pts, w0 + ticks / 90000 * 1000000000 + ticks % 90000 * 1000000000 / 90000);

    // After a sender report: the sender's NTP time.
    const int64_t sender = 1600000000LL * 1000000000LL;
    // From the report on, time is counted from its timestamp in both directions: 9000 ticks later
    // is 100 ms after the sender's time, 90000 ticks earlier is one second before it.
    t.OnSenderReport(0x00000100u, sender);
    EXPECT_EQ(t.Presentation(0x00000100u + 9000, w0, synced), sender + 100 * kMs);
    EXPECT_TRUE(synced);
    EXPECT_EQ(t.Presentation(0x00000100u - 90000, w0, synced), sender - 1000 * kMs);

    RtpTimeline zero(0);
    EXPECT_EQ(zero.ClockRate(), 90000u);
}

TEST(RtpReceiver, SenderReportSwitchesToTheSenderClock) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    cfg.clockRate = 8000;
    RtpReceiver rx(cfg);
    auto feed = [&](uint16_t seq, uint32_t ts, int64_t t) {
        Bytes p = MakeRtp(seq, ts, {0}, false, 0xAA);
        rx.Feed(p.data(), p.size(), kWall0 + t, t);
        RtpDelivered d;
        EXPECT_TRUE(rx.Next(d));
        return d;
    };
    RtpDelivered d = feed(1, 1000, 0);
    EXPECT_EQ(d.presentationNanos, kWall0);
    EXPECT_FALSE(rx.HasBeenSynchronizedUsingRtcp());
    d = feed(2, 1160, 20 * kMs);
    EXPECT_EQ(d.presentationNanos, kWall0 + 20 * kMs);

    RtcpSenderReport other;
    other.ssrc = 0xBB;
    other.ntpSeconds = 3913056000u;
    // The SSRC is not that of the running source, so this report changes neither the clock nor the
    // senderReports count checked below.
    rx.OnSenderReport(other, 30 * kMs);
    d = feed(3, 1320, 40 * kMs);
    EXPECT_FALSE(d.synchronized) << "a report of another source";

    RtcpSenderReport sr;
    sr.ssrc = 0xAA;
    sr.ntpSeconds = 3913056000u;  // 2024-01-01 00:00:00 UTC
    sr.ntpFraction = 0x80000000u;
    sr.rtpTimestamp = 1320;
    rx.OnSenderReport(sr, 50 * kMs);
    d = feed(4, 1480, 60 * kMs);
    EXPECT_TRUE(d.synchronized);
    EXPECT_TRUE(rx.HasBeenSynchronizedUsingRtcp());
    // NTP counts from 1900, 2208988800 s before the Unix epoch, so 3913056000 becomes 1704067200.
    // The fraction 0x80000000 adds half a second, and the 160 ticks since the report's timestamp
    // add 20 ms at 8000 Hz.
    EXPECT_EQ(d.presentationNanos, 1704067200LL * 1000000000LL + 500 * kMs + 20 * kMs);
    EXPECT_EQ(rx.Stats().senderReports, 1u);

    RtcpReportBlock b;
    ASSERT_TRUE(rx.MakeReportBlock(50 * kMs + 1500 * kMs, b));
    EXPECT_EQ(b.lastSr, RtcpNtpMiddle(sr.ntpSeconds, sr.ntpFraction));
    EXPECT_EQ(b.delaySinceLastSr, 98304u);  // 1.5 s in 1/65536 s

    // A report that came before the first packet applies once the source starts.
    RtpReceiver early(cfg);
    // No packet has named a source yet, so the report has to be kept until one with its SSRC
    // arrives. The 800 ticks are 100 ms on top of the half second.
    early.OnSenderReport(sr, 0);
    Bytes p = MakeRtp(1, 1320 + 800, {0}, false, 0xAA);
    early.Feed(p.data(), p.size(), kWall0, 0);
    ASSERT_TRUE(early.Next(d));
    EXPECT_TRUE(d.synchronized);
    EXPECT_EQ(d.presentationNanos, 1704067200LL * 1000000000LL + 600 * kMs);
}

TEST(RtpReceiver, ReportBlockFigures) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    RtpReceiver rx(cfg);
    RtcpReportBlock b;
    EXPECT_FALSE(rx.MakeReportBlock(0, b)) << "nothing to report yet";
    FeedAll(rx, Seqs({1, 2, 4, 5, 6, 7, 8, 9, 11, 12}));  // 3 and 10 lost
    ASSERT_TRUE(rx.MakeReportBlock(0, b));
    EXPECT_EQ(b.ssrc, 0x1234u);
    EXPECT_EQ(b.extendedHighestSeq, 12u);
    EXPECT_EQ(b.cumulativeLost, 2);
    EXPECT_EQ(b.fractionLost, 2 * 256 / 12);
    EXPECT_EQ(b.lastSr, 0u);
    // Making a block closes the interval for fractionLost: the first covered 12 expected packets,
    // the second covers only 13 to 16, all received, so the fraction drops to 0 while the
    // cumulative count stays.
    FeedAll(rx, Seqs({13, 14, 15, 16}));
    ASSERT_TRUE(rx.MakeReportBlock(0, b));
    EXPECT_EQ(b.fractionLost, 0);
    EXPECT_EQ(b.cumulativeLost, 2);
    EXPECT_EQ(b.extendedHighestSeq, 16u);
}

TEST(RtpReceiver, JitterFollowsArrivalSpread) {
    RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    RtpReceiver steady(cfg), shaky(cfg);
    for (uint16_t i = 0; i < 200; ++i) {
        Bytes p = MakeRtp(i, uint32_t(i) * 3600, {0});  // 40 ms at 90 kHz
        steady.Feed(p.data(), p.size(), 0, int64_t(i) * 40 * kMs);
        // Every second packet comes 10 ms late, so the spacing alternates between 50 and 30 ms,
        // 900 ticks off the 3600 of the timestamps either way. The running mean closes in on 900
        // over the 200 packets.
        shaky.Feed(p.data(), p.size(), 0, int64_t(i) * 40 * kMs + (i % 2 ? 10 * kMs : 0));
    }
    RtcpReportBlock a, b;
    ASSERT_TRUE(steady.MakeReportBlock(0, a));
    ASSERT_TRUE(shaky.MakeReportBlock(0, b));
    EXPECT_EQ(a.jitter, 0u);
    EXPECT_NEAR(double(b.jitter), 900.0, 90.0);  // 10 ms of spread = 900 ticks
}

TEST(RtpReceiver, NormalPlayTime) {
    RtpReceiver rx;
    EXPECT_EQ(rx.NormalPlayTime(5000), 0) << "no RTP-Info";
    // Ties timestamp 4294000000 to second 10. After 9000000 more ticks the 32-bit sum has wrapped
    // to 8032704, and the difference must still be read as 100 s.
    rx.SetPlayInfo(10.0, 1.0, true, 1, 4294000000u);
    EXPECT_DOUBLE_EQ(rx.NormalPlayTime(4294000000u + 90000), 11.0);
    EXPECT_DOUBLE_EQ(rx.NormalPlayTime(uint32_t(4294000000u + 9000000u)), 110.0) << "across the wrap";
    rx.SetPlayInfo(0.0, 2.0, true, 1, 0);
    EXPECT_DOUBLE_EQ(rx.NormalPlayTime(45000), 1.0);
}

}  // namespace
