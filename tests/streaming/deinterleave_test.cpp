// "$"-framed RTP/RTCP mixed with RTSP replies: every split of the stream gives the same
// messages and frames, garbage is skipped, and handlers may end the stream under the splitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/RtspMessage.h"
#include "tests/common/RecordCapture.h"
#include "tests/common/RtpPacket.h"

namespace {

using namespace transport;

std::string Frame(unsigned char channel, const std::string& packet) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>((packet.size() >> 8) & 0xFF);
    f += static_cast<char>(packet.size() & 0xFF);
    return f + packet;
}

// An RTP packet (version 2, payload type 96) with a marker of its own in the payload.
std::string Rtp(uint16_t seq, size_t payload) {
    testsupport::Bytes bytes;
    for (size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<uint8_t>('a' + (seq + i) % 26));
    return testsupport::MakeRtpText(seq, 1, bytes, false, 2);
}

// An RTCP receiver report (packet type 201).
std::string Rtcp() { return std::string{char(0x80), char(201), 0, 1, 0, 0, 0, 9}; }

// What the handlers saw, one text per item.
struct Recorder {
    std::vector<std::string> events;
    RtspDataHandler Rtsp() {
        return [this](unsigned char* d, unsigned n) {
            RtspMessage m;
            unsigned cseq = 0;
            if (ParseRtspMessage(reinterpret_cast<char*>(d), n, m) && m.CSeq(cseq))
                events.push_back("rtsp " + std::to_string(m.statusCode) + " cseq " + std::to_string(cseq) + " body " +
                                 std::to_string(m.body.size()));
            else
                events.push_back("rtsp unparsed " + std::string(reinterpret_cast<char*>(d), n));
        };
    }
    InterleavedFrameHandler Frames(const char* kind) {
        return [this, kind](unsigned char ch, unsigned char* d, unsigned n) {
            events.push_back(std::string(kind) + " ch " + std::to_string(ch) + " len " + std::to_string(n) + " " +
                             std::string(reinterpret_cast<char*>(d), n));
        };
    }
};

// The stream of a session: replies (CR LF and bare LF), frames on two channel pairs, a frame
// inside nothing, an empty frame, blank lines between messages.
std::string MixedStream() {
    std::string s;
    s += "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1234;timeout=60\r\n\r\n";
    s += Frame(0, Rtp(1, 20));
    s += Frame(1, Rtcp());
    s += Frame(2, Rtp(2, 700));
    s += "\r\n";
    s += "RTSP/1.0 200 OK\nCSeq: 6\nContent-Length: 12\n\n$notaframe\r\n";
    s += Frame(0, Rtp(3, 1));
    s += Frame(7, "");
    s += Frame(3, Rtcp());
    s += "RTSP/1.0 454 Session Not Found\r\nCSeq: 7\r\n\r\n";
    s += Frame(0, Rtp(4, 5));
    return s;
}

std::vector<std::string> Expected() {
    Recorder r;
    InterleavedStream whole;
    whole.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
    const std::string s = MixedStream();
    whole.Feed(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return r.events;
}

TEST(DeInterleave, MixedStreamInOnePiece) {
    const std::vector<std::string> e = Expected();
    ASSERT_EQ(9u, e.size());
    EXPECT_EQ("rtsp 200 cseq 5 body 0", e[0]);
    EXPECT_EQ(0u, e[1].find("rtp ch 0 len 32 "));
    EXPECT_EQ(0u, e[2].find("rtcp ch 1 len 8"));
    EXPECT_EQ(0u, e[3].find("rtp ch 2 len 712 "));
    EXPECT_EQ("rtsp 200 cseq 6 body 12", e[4]);  // the "$" in the body is body
    EXPECT_EQ(0u, e[5].find("rtp ch 0 len 13 "));
    EXPECT_EQ(0u, e[6].find("rtcp ch 3 len 8"));
    EXPECT_EQ("rtsp 454 cseq 7 body 0", e[7]);
    EXPECT_EQ(0u, e[8].find("rtp ch 0 len 17 "));
}

// s fed in two pieces, cut at every byte: the expected items, and `buffered` bytes held after.
void ExpectSameItemsAtEveryCut(const std::string& s, const std::vector<std::string>& expected, size_t buffered) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        Recorder r;
        InterleavedStream stream;
        stream.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
        stream.Feed(d, cut);
        stream.Feed(d + cut, s.size() - cut);
        ASSERT_EQ(expected, r.events) << "cut at " << cut;
        ASSERT_EQ(buffered, stream.Buffered()) << "cut at " << cut;
    }
}

TEST(DeInterleave, EverySplitGivesTheSameItems) {
    const std::vector<std::string> expected = Expected();
    const std::string s = MixedStream();
    const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());
    ExpectSameItemsAtEveryCut(s, expected, 0);
    // Byte by byte.
    Recorder r;
    InterleavedStream stream;
    stream.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
    for (size_t i = 0; i < s.size(); ++i) stream.Feed(d + i, 1);
    EXPECT_EQ(expected, r.events);
}

// Reads as a connection makes them, straight into the stream's buffer: a read takes what the
// stream's room allows of up to `piece` bytes.
void ReceiveInPieces(InterleavedStream& stream, const std::string& s, size_t piece) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t room = 0;
        unsigned char* to = stream.Space(piece, room);
        ASSERT_NE(nullptr, to);
        ASSERT_LE(room, piece);
        const size_t n = std::min(room, s.size() - pos);
        std::memcpy(to, s.data() + pos, n);
        ASSERT_TRUE(stream.Commit(n));
        pos += n;
    }
}

// One large block of several frames and replies, and every split of it across two reads (a
// frame, a frame head or a reply cut at each byte), and reads of fixed sizes, as the connection
// receives: the same items, handed out in place, and nothing held at the end.
TEST(DeInterleave, ReceivedInPlaceGivesTheSameItemsAtEveryReadBoundary) {
    const std::vector<std::string> expected = Expected();
    const std::string s = MixedStream();
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        Recorder r;
        InterleavedStream stream;
        stream.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
        ReceiveInPieces(stream, s.substr(0, cut), 65536);
        ReceiveInPieces(stream, s.substr(cut), 65536);
        ASSERT_EQ(expected, r.events) << "cut at " << cut;
        ASSERT_EQ(0u, stream.Buffered());
    }

    // Frames of the largest size among small ones, in reads of these sizes: a frame spans
    // several reads, and its tail moves to the front of the buffer for the next.
    std::string big;
    for (uint16_t seq = 1; seq <= 6; ++seq) big += Frame(0, Rtp(seq, seq % 2 ? 65535 - 12 : 40));
    big += "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n" + s;
    Recorder whole;
    InterleavedStream one;
    one.SetHandlers(whole.Rtsp(), whole.Frames("rtcp"), whole.Frames("rtp"));
    one.Feed(reinterpret_cast<const unsigned char*>(big.data()), big.size());
    ASSERT_EQ(6u + 1u + expected.size(), whole.events.size());
    for (size_t piece : {size_t(1), size_t(3), size_t(1500), size_t(65535), size_t(65536), size_t(200000)}) {
        Recorder r;
        InterleavedStream stream;
        const unsigned char* lo = nullptr;
        const unsigned char* hi = nullptr;
        bool inPlace = true;
        auto check = [&](const unsigned char* d, unsigned n) {
            if (d < lo || d + n > hi) inPlace = false;
        };
        RtspDataHandler rtsp = r.Rtsp();
        InterleavedFrameHandler rtp = r.Frames("rtp"), rtcp = r.Frames("rtcp");
        stream.SetHandlers([&](unsigned char* d, unsigned n) { check(d, n); rtsp(d, n); },
                           [&](unsigned char ch, unsigned char* d, unsigned n) { check(d, n); rtcp(ch, d, n); },
                           [&](unsigned char ch, unsigned char* d, unsigned n) { check(d, n); rtp(ch, d, n); });
        size_t pos = 0;
        while (pos < big.size()) {
            size_t room = 0;
            unsigned char* to = stream.Space(piece, room);
            ASSERT_NE(nullptr, to) << "piece " << piece;
            const size_t n = std::min(room, big.size() - pos);
            std::memcpy(to, big.data() + pos, n);
            // What the stream holds lies right before the room.
            lo = to - stream.Buffered();
            hi = to + n;
            ASSERT_TRUE(stream.Commit(n));
            pos += n;
        }
        EXPECT_EQ(whole.events, r.events) << "piece " << piece;
        EXPECT_TRUE(inPlace) << "piece " << piece;
        EXPECT_EQ(0u, stream.Buffered());
    }
}

// The stateless form as a tunnel uses it: an accumulator keeps what was not consumed.
TEST(DeInterleave, StatelessFormWithAnAccumulatorAtEverySplit) {
    const std::vector<std::string> expected = Expected();
    const std::string s = MixedStream();
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        Recorder r;
        std::vector<unsigned char> acc;
        for (const std::string& chunk : {s.substr(0, cut), s.substr(cut)}) {
            acc.insert(acc.end(), chunk.begin(), chunk.end());
            if (acc.empty()) continue;
            unsigned char* stop =
                RtpDeInterleave(acc.data(), acc.data() + acc.size(), r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
            ASSERT_GE(stop, acc.data());
            ASSERT_LE(stop, acc.data() + acc.size());
            acc.erase(acc.begin(), acc.begin() + (stop - acc.data()));
        }
        ASSERT_EQ(expected, r.events) << "cut at " << cut;
        ASSERT_TRUE(acc.empty());
    }
}

TEST(DeInterleave, IncompleteTailStaysForTheNextChunk) {
    const std::string frame = Frame(0, Rtp(9, 100));
    std::string data = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + frame.substr(0, 50);
    Recorder r;
    unsigned char* begin = reinterpret_cast<unsigned char*>(&data[0]);
    unsigned char* stop = RtpDeInterleave(begin, begin + data.size(), r.Rtsp(), nullptr, r.Frames("rtp"));
    ASSERT_EQ(1u, r.events.size());
    EXPECT_EQ(data.size() - 50, static_cast<size_t>(stop - begin));
    EXPECT_EQ('$', *stop);
    // An empty range consumes nothing.
    EXPECT_EQ(begin, RtpDeInterleave(begin, begin, r.Rtsp(), nullptr, nullptr));
}

TEST(DeInterleave, GarbageIsSkippedToTheNextFrameOrReply) {
    testsupport::RecordCapture capture;
    std::string s;
    s += "junk without framing ";
    s += Frame(0, Rtp(1, 3));
    s += "$\x01\x00\x04\x11\x22\x33\x44";  // a "$" whose packet is not RTP version 2
    s += "HTTP/1.1 200 OK\r\n\r\n";         // not ours
    s += "xxRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    s += Frame(0, Rtp(2, 3));
    Recorder r;
    InterleavedStream stream;
    stream.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
    stream.Feed(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    ASSERT_EQ(3u, r.events.size());
    EXPECT_EQ(0u, r.events[0].find("rtp ch 0 len 15"));
    EXPECT_EQ("rtsp 200 cseq 3 body 0", r.events[1]);
    EXPECT_EQ(0u, r.events[2].find("rtp ch 0 len 15"));
    EXPECT_TRUE(capture.HasLog("bytes dropped", 50));
}

// Garbage followed by what looks like a message start: a read that ends right after the
// garbage must not make the next pass take the rest for a message start (and hold the frames
// behind it, or hand out a request the one-piece pass drops).
TEST(DeInterleave, GarbageGivesTheSameItemsAtEveryReadBoundary) {
    const std::vector<std::string> streams = {
        "junkRK 0 junk" + Frame(0, Rtp(1, 3)) + Frame(0, Rtp(2, 3)),
        "junk GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 4\r\n\r\n" + Frame(0, Rtp(1, 3)),
    };
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string& s = streams[i];
        const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());
        Recorder whole;
        InterleavedStream one;
        one.SetHandlers(whole.Rtsp(), whole.Frames("rtcp"), whole.Frames("rtp"));
        one.Feed(d, s.size());
        ASSERT_FALSE(whole.events.empty()) << "stream " << i;
        SCOPED_TRACE("stream " + std::to_string(i));
        ExpectSameItemsAtEveryCut(s, whole.events, one.Buffered());
    }
}

TEST(DeInterleave, RtcpIsToldByPacketTypeNotChannel) {
    std::string s = Frame(4, Rtcp()) + Frame(5, Rtp(1, 2));
    // Marker bit set on payload type 96 gives 0xE0: still RTP.
    std::string marked = Rtp(2, 2);
    marked[1] = static_cast<char>(0xE0);
    s += Frame(1, marked);
    Recorder r;
    unsigned char* b = reinterpret_cast<unsigned char*>(&s[0]);
    RtpDeInterleave(b, b + s.size(), nullptr, r.Frames("rtcp"), r.Frames("rtp"));
    ASSERT_EQ(3u, r.events.size());
    EXPECT_EQ(0u, r.events[0].find("rtcp ch 4"));
    EXPECT_EQ(0u, r.events[1].find("rtp ch 5"));
    EXPECT_EQ(0u, r.events[2].find("rtp ch 1"));
}

TEST(DeInterleave, HandlersMayEndTheStreamOrThrow) {
    testsupport::RecordCapture capture;
    const std::string s = MixedStream();
    const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());

    // A reply handler that closes the connection: the stream is deleted inside its call.
    auto* stream = new InterleavedStream();
    int rtsp = 0, rtp = 0;
    stream->SetHandlers(
        [&](unsigned char*, unsigned) {
            ++rtsp;
            delete stream;
            stream = nullptr;
        },
        nullptr, [&](unsigned char, unsigned char*, unsigned) { ++rtp; });
    EXPECT_FALSE(stream->Feed(d, s.size()));
    EXPECT_EQ(1, rtsp);
    EXPECT_EQ(0, rtp);
    EXPECT_EQ(nullptr, stream);

    // A reset inside a handler drops the rest of that input.
    InterleavedStream again;
    rtsp = rtp = 0;
    again.SetHandlers([&](unsigned char*, unsigned) { ++rtsp; },
                      nullptr, [&](unsigned char, unsigned char*, unsigned) {
                          ++rtp;
                          again.Reset();
                      });
    again.Feed(d, s.size());
    EXPECT_EQ(1, rtsp);
    EXPECT_EQ(1, rtp);
    EXPECT_EQ(0u, again.Buffered());

    // A throwing handler is logged; its item counts as consumed and the rest goes on.
    Recorder r;
    InterleavedStream throwing;
    throwing.SetHandlers([](unsigned char*, unsigned) { throw std::runtime_error("reply handler broke"); },
                         r.Frames("rtcp"), r.Frames("rtp"));
    throwing.Feed(d, s.size());
    EXPECT_EQ(6u, r.events.size());
    EXPECT_TRUE(capture.HasLog("reply handler broke", 75));
}

TEST(DeInterleave, BufferLimitDropsAnEndlessMessage) {
    testsupport::RecordCapture capture;
    InterleavedStream stream(100000);
    Recorder r;
    stream.SetHandlers(r.Rtsp(), r.Frames("rtcp"), r.Frames("rtp"));
    // Large pieces within the limit come through: a 60000-byte body in two pieces, then a
    // frame of the largest size.
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 60000\r\n\r\n";
    std::string filler(70000, 'z');
    EXPECT_TRUE(stream.Feed(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
    EXPECT_TRUE(stream.Feed(reinterpret_cast<const unsigned char*>(filler.data()), 50000));
    EXPECT_TRUE(stream.Feed(reinterpret_cast<const unsigned char*>(filler.data()), 10000));
    ASSERT_EQ(1u, r.events.size());
    EXPECT_EQ("rtsp 200 cseq 1 body 60000", r.events[0]);
    std::string frame = Frame(0, Rtp(1, 65535 - 12));
    EXPECT_TRUE(stream.Feed(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
    ASSERT_EQ(2u, r.events.size());
    // A head of long lines that never ends outgrows the buffer: dropped, and framing starts over.
    std::string endless = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
    for (int i = 0; i < 20; ++i) endless += "X-Pad: " + std::string(7000, 'p') + "\r\n";
    EXPECT_FALSE(stream.Feed(reinterpret_cast<const unsigned char*>(endless.data()), endless.size()));
    EXPECT_TRUE(capture.HasLog("without a complete message dropped", 50));
    EXPECT_LE(stream.Buffered(), 100000u);
    // The next reply is understood again.
    std::string next = "\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    stream.Feed(reinterpret_cast<const unsigned char*>(next.data()), next.size());
    ASSERT_EQ(3u, r.events.size());
    EXPECT_EQ("rtsp 200 cseq 3 body 0", r.events[2]);
}

}  // namespace
