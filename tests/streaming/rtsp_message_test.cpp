// RTSP messages without sockets: framing, reply parsing, header values, request building and
// request matching, from reply texts written for these tests in the forms cameras send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/streaming/Authenticator.h"
#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/RtspMessage.h"
#include "tests/common/RecordCapture.h"

namespace {

using namespace transport;

// Test texts are written with "\n"; the wire form has CR LF.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Frames and parses every message of a text (replies and requests of the server).
std::vector<RtspMessage> ParseAll(const std::string& text, std::vector<std::string>* errors = nullptr) {
    std::vector<RtspMessage> out;
    InterleavedStream stream;
    stream.SetHandlers(
        [&](unsigned char* d, unsigned n) {
            RtspMessage m;
            std::string error;
            if (ParseRtspMessage(reinterpret_cast<char*>(d), n, m, &error))
                out.push_back(m);
            else if (errors)
                errors->push_back(error);
        },
        nullptr, nullptr);
    stream.Feed(U(text), text.size());
    return out;
}

RtspMessage ParseOne(const std::string& text) {
    std::vector<RtspMessage> all = ParseAll(text);
    EXPECT_EQ(1u, all.size());
    return all.empty() ? RtspMessage() : all[0];
}

const std::string kOptionsReply = Crlf(
    "RTSP/1.0 200 OK\n"
    "CSeq: 2\n"
    "Server: GStreamer RTSP server\n"
    "Public: OPTIONS, DESCRIBE, ANNOUNCE, GET_PARAMETER, PAUSE, SETUP, PLAY, RECORD, SET_PARAMETER, TEARDOWN\n"
    "Date: Mon, 06 May 2024 10:00:00 GMT\n"
    "\n");

const std::string kSdp = Crlf(
    "v=0\n"
    "o=- 1 1 IN IP4 10.0.0.5\n"
    "s=Session\n"
    "m=video 0 RTP/AVP 96\n"
    "a=rtpmap:96 H264/90000\n"
    "a=control:trackID=1\n");

const std::string kDescribeReply = Crlf(
    "RTSP/1.0 200 OK\n"
    "CSeq: 3\n"
    "Content-Type: application/sdp\n"
    "Content-Base: rtsp://10.0.0.5/MediaInput/h264/\n"
    "Content-Length: ") + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;

TEST(RtspReply, OptionsPublicAndHeaders) {
    RtspMessage m = ParseOne(kOptionsReply);
    EXPECT_TRUE(m.isReply);
    EXPECT_EQ("RTSP/1.0", m.version);
    EXPECT_EQ(200, m.statusCode);
    EXPECT_EQ("OK", m.reason);
    unsigned cseq = 0;
    ASSERT_TRUE(m.CSeq(cseq));
    EXPECT_EQ(2u, cseq);
    ASSERT_NE(nullptr, m.Header("public"));  // names compare without case
    auto methods = ParsePublicHeader(*m.Header("Public"));
    EXPECT_EQ(10u, methods.size());
    EXPECT_EQ("OPTIONS", methods.front());
    EXPECT_TRUE(ListHasMethod(methods, "GET_PARAMETER"));
    EXPECT_TRUE(ListHasMethod(methods, "get_parameter"));
    EXPECT_FALSE(ListHasMethod(ParsePublicHeader("OPTIONS, DESCRIBE, SETUP_PARAMETER"), "GET_PARAMETER"));
    EXPECT_TRUE(m.body.empty());
}

TEST(RtspReply, DescribeBodyAndBaseUrl) {
    RtspMessage m = ParseOne(kDescribeReply);
    EXPECT_EQ(kSdp, m.body);
    EXPECT_EQ("rtsp://10.0.0.5/MediaInput/h264/", ReplyBaseUrl(m, "rtsp://10.0.0.5/MediaInput/h264"));
    EXPECT_EQ("rtsp://10.0.0.5/MediaInput/h264/trackID=1", ResolveControlUrl(ReplyBaseUrl(m, ""), "trackID=1"));

    RtspMessage loc = ParseOne(Crlf("RTSP/1.0 200 OK\nCSeq: 3\nContent-Location: rtsp://h/loc\n\n"));
    EXPECT_EQ("rtsp://h/loc", ReplyBaseUrl(loc, "rtsp://h/req"));
    RtspMessage none = ParseOne(Crlf("RTSP/1.0 200 OK\nCSeq: 3\n\n"));
    EXPECT_EQ("rtsp://h/req", ReplyBaseUrl(none, "rtsp://h/req"));

    struct {
        const char* base;
        const char* control;
        const char* url;
    } cases[] = {
        {"rtsp://h/s", "track1", "rtsp://h/s/track1"},
        {"rtsp://h/s/", "track1", "rtsp://h/s/track1"},
        {"rtsp://h/s", "*", "rtsp://h/s"},
        {"rtsp://h/s", "", "rtsp://h/s"},
        {"rtsp://h/s", "rtsp://other:8554/x/track2", "rtsp://other:8554/x/track2"},
        {"rtsp://h:554/s/a", "/abs/track3", "rtsp://h:554/abs/track3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.url, ResolveControlUrl(c.base, c.control)) << c.control;
}

TEST(RtspReply, SessionWithAndWithoutTimeoutAndTransport) {
    RtspMessage m = ParseOne(Crlf(
        "RTSP/1.0 200 OK\n"
        "CSeq: 4\n"
        "Transport: RTP/AVP;unicast;client_port=50000-50001;server_port=6970-6971;source=10.0.0.5;ssrc=1A2b3C4d;mode=\"PLAY\"\n"
        "Session: 8F3A21C0;timeout=30\n"
        "\n"));
    std::string id;
    unsigned timeout = 1;
    ASSERT_TRUE(ParseSessionHeader(*m.Header("Session"), id, timeout));
    EXPECT_EQ("8F3A21C0", id);
    EXPECT_EQ(30u, timeout);
    TransportSpec t;
    ASSERT_TRUE(ParseTransportHeader(*m.Header("Transport"), t));
    EXPECT_FALSE(t.tcp);
    EXPECT_EQ(50000, t.clientRtpPort);
    EXPECT_EQ(50001, t.clientRtcpPort);
    EXPECT_EQ(6970, t.serverRtpPort);
    EXPECT_EQ(6971, t.serverRtcpPort);
    EXPECT_EQ("10.0.0.5", t.source);
    EXPECT_TRUE(t.hasSsrc);
    EXPECT_EQ(0x1A2B3C4Du, t.ssrc);
    EXPECT_EQ("PLAY", t.mode);

    struct {
        const char* value;
        bool ok;
        const char* id;
        unsigned timeout;
    } sessions[] = {
        {"12345678", true, "12345678", 0},
        {" 12345678 ; timeout = 60", true, "12345678", 60},
        {"abc;TIMEOUT=5", true, "abc", 5},
        {"abc;timeout=junk", true, "abc", 0},
        {"abc;timeout=-5", true, "abc", 0},
        {"abc;timeout=99999999999999999999", true, "abc", 86400},
        {"abc;other=1", true, "abc", 0},
        {"", false, "", 0},
        {";timeout=60", false, "", 0},
    };
    for (const auto& s : sessions) {
        SCOPED_TRACE(s.value);
        std::string sid = "unchanged";
        unsigned to = 7;
        EXPECT_EQ(s.ok, ParseSessionHeader(s.value, sid, to));
        if (s.ok) {
            EXPECT_EQ(s.id, sid);
            EXPECT_EQ(s.timeout, to);
        }
    }

    TransportSpec tcp;
    ASSERT_TRUE(ParseTransportHeader("RTP/AVP/TCP;unicast;interleaved=2-3, RTP/AVP;unicast", tcp));
    EXPECT_TRUE(tcp.tcp);
    EXPECT_EQ(2, tcp.rtpChannel);
    EXPECT_EQ(3, tcp.rtcpChannel);
    ASSERT_TRUE(ParseTransportHeader("RTP/AVP/TCP;interleaved=4;server_port=70000-70001", tcp));
    EXPECT_EQ(4, tcp.rtpChannel);
    EXPECT_EQ(5, tcp.rtcpChannel);
    EXPECT_EQ(-1, tcp.serverRtpPort);  // out of range
    EXPECT_FALSE(ParseTransportHeader("", tcp));
    EXPECT_FALSE(ParseTransportHeader("client_port=1-2", tcp));
}

TEST(RtspReply, UnauthorizedWithSeveralChallengesAndStaleNonce) {
    // Both schemes, one in its own header and two in one header.
    RtspMessage m = ParseOne(Crlf(
        "RTSP/1.0 401 Unauthorized\n"
        "CSeq: 2\n"
        "WWW-Authenticate: Basic realm=\"IPCAM\"\n"
        "WWW-Authenticate: Digest realm=\"IPCAM\", nonce=\"a1b2c3\", qop=\"auth\", Basic realm=\"IPCAM2\"\n"
        "\n"));
    EXPECT_EQ(401, m.statusCode);
    EXPECT_EQ("Unauthorized", m.reason);
    auto challenges = ParseAuthChallenges(m.Headers("WWW-Authenticate"));
    ASSERT_EQ(3u, challenges.size());
    Authenticator auth("admin", "pw");
    ASSERT_EQ(Authenticator::ChallengeResult::kRetry, auth.takeChallenges(challenges, false));
    EXPECT_EQ(Authenticator::Scheme::kDigest, auth.scheme());
    EXPECT_EQ("a1b2c3", auth.nonce());

    // The server's nonce expired: the credentials were good, a new nonce comes with stale.
    RtspMessage stale = ParseOne(Crlf(
        "RTSP/1.0 401 Unauthorized\n"
        "CSeq: 5\n"
        "WWW-Authenticate: Digest realm=\"IPCAM\", nonce=\"d4e5f6\", stale=true\n"
        "\n"));
    EXPECT_EQ(Authenticator::ChallengeResult::kRetry,
              auth.takeChallenges(ParseAuthChallenges(stale.Headers("WWW-Authenticate")), true));
    EXPECT_EQ("d4e5f6", auth.nonce());
    // The same without stale: the password is wrong.
    RtspMessage refused = ParseOne(Crlf(
        "RTSP/1.0 401 Unauthorized\n"
        "CSeq: 6\n"
        "WWW-Authenticate: Digest realm=\"IPCAM\", nonce=\"g7h8\"\n"
        "\n"));
    EXPECT_EQ(Authenticator::ChallengeResult::kRefused,
              auth.takeChallenges(ParseAuthChallenges(refused.Headers("WWW-Authenticate")), true));
}

TEST(RtspReply, LineFormsStatusLinesAndFolding) {
    // Bare LF lines, a leading blank line, a folded header, blanks around names and values,
    // a header line without ":" and a status line without reason.
    std::vector<RtspMessage> all = ParseAll(
        "\r\n\n"
        "RTSP/1.0 200 OK\n"
        "CSeq:7\n"
        "X-Folded: first\n"
        "  second\n"
        "  CSeq-Like : value \n"
        "garbage line\n"
        "\n"
        "RTSP/1.0 454\r\n"
        "CSeq: 8\n"
        "\r\n");
    ASSERT_EQ(2u, all.size());
    unsigned cseq = 0;
    EXPECT_TRUE(all[0].CSeq(cseq));
    EXPECT_EQ(7u, cseq);
    ASSERT_NE(nullptr, all[0].Header("X-Folded"));
    EXPECT_EQ("first second CSeq-Like : value", *all[0].Header("X-Folded"));
    EXPECT_EQ(2u, all[0].headers.size());
    EXPECT_EQ(454, all[1].statusCode);
    EXPECT_EQ("", all[1].reason);

    struct {
        const char* text;
        bool ok;
    } lines[] = {
        {"RTSP/1.0 200 OK\r\n\r\n", true},
        {"RTSP/2.0 200 OK\r\n\r\n", true},
        {"RTSP/1.0 20 OK\r\n\r\n", false},
        {"RTSP/1.0 2000 OK\r\n\r\n", false},
        {"RTSP/1.0 200OK\r\n\r\n", false},
        {"RTSP/1.0 099 Low\r\n\r\n", false},
        {"RTSP/x.0 200 OK\r\n\r\n", false},
        {"RTSP/1.0\r\n\r\n", false},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false},  // no end of head
        {"RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc", false},
        {"RTSP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nabcde", false},
        {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false},
        {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true},
        {"ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
        {"ANNOUNCE RTSP/1.0\r\n\r\n", false},
        {"", false},
    };
    for (const auto& l : lines) {
        RtspMessage m;
        std::string error;
        EXPECT_EQ(l.ok, ParseRtspMessage(l.text, strlen(l.text), m, &error)) << l.text << " " << error;
    }
}

TEST(RtspReply, HeaderLinesWithControlCharactersAreDropped) {
    // A lone CR inside a line (lines end at LF) must not reach a header we send back.
    RtspMessage m = ParseOne(
        "RTSP/1.0 401 Unauthorized\n"
        "CSeq: 3\n"
        "WWW-Authenticate: Digest realm=\"c\", nonce=\"n\rInjected: 1\"\n"
        "Session: abc\x01" "def\n"
        "WWW-Authenticate: Basic realm=\"ok\"\n"
        "\n");
    EXPECT_EQ(1u, m.Headers("WWW-Authenticate").size());
    EXPECT_EQ(nullptr, m.Header("Session"));
    Authenticator auth("u", "p");
    EXPECT_EQ(Authenticator::ChallengeResult::kRetry,
              auth.takeChallenges(ParseAuthChallenges(m.Headers("WWW-Authenticate")), false));
    EXPECT_EQ(Authenticator::Scheme::kBasic, auth.scheme());
    // Challenges built by other means are checked as well.
    Authenticator direct("u", "p");
    EXPECT_EQ(Authenticator::ChallengeResult::kUnsupported,
              direct.takeChallenges(ParseAuthChallenges("Digest realm=\"c\", nonce=\"a\rb\""), false));
}

TEST(RtspReply, RequestFromTheServer) {
    RtspMessage m = ParseOne(Crlf("GET_PARAMETER rtsp://10.0.0.5/s RTSP/1.0\nCSeq: 19\nSession: abc\n\n"));
    EXPECT_FALSE(m.isReply);
    EXPECT_EQ("GET_PARAMETER", m.method);
    EXPECT_EQ("rtsp://10.0.0.5/s", m.url);
}

// Frames a text as a connection would receive it: the messages, and what ended it when the
// stream refused to read on.
std::vector<RtspMessage> ParseUntilLimit(const std::string& text, std::string& limit) {
    std::vector<RtspMessage> out;
    InterleavedStream stream;
    stream.SetHandlers(
        [&](unsigned char* d, unsigned n) {
            RtspMessage m;
            if (ParseRtspMessage(reinterpret_cast<char*>(d), n, m)) out.push_back(m);
        },
        nullptr, nullptr);
    limit.clear();
    if (!stream.Feed(U(text), text.size())) limit = stream.LimitText();
    return out;
}

TEST(RtspReply, LimitsOfLinesHeadersAndBodies) {
    const std::string next = Crlf("RTSP/1.0 200 OK\nCSeq: 9\n\n");
    std::string limit;

    // A line of exactly 8192 bytes (its CR LF included) is taken; one byte more ends the
    // connection there, before anything after it is read.
    const std::string prefix = "X-Long: ";
    std::string okLine = prefix + std::string(kRtspMaxLine - prefix.size() - 2, 'a') + "\r\n";
    ASSERT_EQ(kRtspMaxLine, okLine.size());
    auto fit = ParseUntilLimit("RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + okLine + "\r\n" + next, limit);
    ASSERT_EQ(2u, fit.size());
    EXPECT_EQ(kRtspMaxLine - prefix.size() - 2, fit[0].Header("X-Long")->size());
    EXPECT_EQ(limit, "");

    std::string longLine = prefix + std::string(kRtspMaxLine, 'a') + "\r\n";
    EXPECT_TRUE(ParseUntilLimit(next + "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + longLine + "\r\n" + next, limit).size() == 1);
    EXPECT_EQ(limit, "RTSP message beyond its limits: line longer than 8192 bytes");

    // 100 header lines are taken, 101 are not.
    std::string head100 = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 100; ++i) head100 += "X-H" + std::to_string(i) + ": v\r\n";
    auto h100 = ParseUntilLimit(head100 + "\r\n" + next, limit);
    ASSERT_EQ(2u, h100.size());
    EXPECT_EQ(100u, h100[0].headers.size());
    EXPECT_TRUE(ParseUntilLimit(head100 + "X-Last: v\r\n\r\n" + next, limit).empty());
    EXPECT_EQ(limit, "RTSP message beyond its limits: more than 100 header lines");

    // A body of 64 KiB is kept; a larger one ends the connection as soon as its head is read,
    // whatever of the body has come: a server that says 4 GB is not read for 4 GB.
    std::string body64(kRtspMaxBody, 'b');
    auto b64 = ParseUntilLimit("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 65536\r\n\r\n" + body64 + next, limit);
    ASSERT_EQ(2u, b64.size());
    EXPECT_EQ(body64, b64[0].body);
    EXPECT_FALSE(b64[0].bodyOverLimit);
    for (const std::string& length : {std::to_string(kRtspMaxBody + 1), std::string("4294967296")}) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(ParseUntilLimit("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: " + length + "\r\n\r\n" +
                                        std::string(100, '$') + next,
                                    limit)
                        .empty());
        EXPECT_EQ(limit, "RTSP message with a body of " + length + " bytes, over the limit of 65536");
    }
    // The parser on its own still reads such a head, and says the body is not kept.
    std::string huge = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 99999999999999999999999\r\n\r\n";
    RtspMessage m;
    ASSERT_TRUE(ParseRtspMessage(huge.data(), huge.size(), m));
    EXPECT_TRUE(m.bodyOverLimit);
    EXPECT_TRUE(m.body.empty());
}

TEST(RtspFraming, ScanNeedsMoreUntilComplete) {
    const std::string& text = kDescribeReply;
    for (size_t n = 0; n < text.size(); ++n) {
        RtspFrameScan s = ScanRtspMessage(U(text), n);
        ASSERT_EQ(RtspFrameScan::kNeedMore, s.kind) << n;
    }
    RtspFrameScan s = ScanRtspMessage(U(text), text.size());
    EXPECT_EQ(RtspFrameScan::kMessage, s.kind);
    EXPECT_EQ(text.size(), s.consume);
    EXPECT_EQ(text.size(), s.deliver);
    EXPECT_EQ(kSdp.size(), s.bodyLength);

    EXPECT_EQ(RtspStart::kNeedMore, ClassifyRtspStart(U(std::string("RTS")), 3));
    EXPECT_EQ(RtspStart::kReply, ClassifyRtspStart(U(std::string("RTSP/")), 5));
    EXPECT_EQ(RtspStart::kNeedMore, ClassifyRtspStart(U(std::string("OPTIONS rtsp://h/")), 17));
    const std::string req = "OPTIONS * RTSP/1.0\r\n";
    EXPECT_EQ(RtspStart::kRequest, ClassifyRtspStart(U(req), req.size()));
    const std::string http = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(RtspStart::kNotStart, ClassifyRtspStart(U(http), http.size()));
    const std::string lower = "options * RTSP/1.0\r\n";
    EXPECT_EQ(RtspStart::kNotStart, ClassifyRtspStart(U(lower), lower.size()));
}

TEST(RtspRequest, BuildsTheWireForm) {
    RtspRequest r;
    r.method = "SETUP";
    r.url = "rtsp://10.0.0.5/MediaInput/h264/trackID=1";
    r.cseq = 4;
    r.authorization = "Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"rtsp://10.0.0.5/\", response=\"x\"";
    r.userAgent = "e (LIVE555 Streaming Media v2016.11.28)";
    r.session = "8F3A21C0";
    r.transport = BuildInterleavedTransport(0, 1);
    std::string wire;
    ASSERT_TRUE(r.Serialize(wire));
    EXPECT_EQ(Crlf("SETUP rtsp://10.0.0.5/MediaInput/h264/trackID=1 RTSP/1.0\n"
                   "CSeq: 4\n"
                   "Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"rtsp://10.0.0.5/\", response=\"x\"\n"
                   "User-Agent: e (LIVE555 Streaming Media v2016.11.28)\n"
                   "Session: 8F3A21C0\n"
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\n"
                   "\n"),
              wire);
    EXPECT_EQ("RTP/AVP;unicast;client_port=50000-50001", BuildUdpTransport(50000, 50001));

    RtspRequest p;
    p.method = "SET_PARAMETER";
    p.url = "rtsp://h/s";
    p.cseq = 9;
    p.headers.push_back({"Content-Type", "text/parameters"});
    p.body = "a: b\r\n";
    ASSERT_TRUE(p.Serialize(wire));
    EXPECT_EQ(Crlf("SET_PARAMETER rtsp://h/s RTSP/1.0\nCSeq: 9\nContent-Type: text/parameters\nContent-Length: 6\n\na: b\n"),
              wire);
    // What we send is parsed back as a request of the same form.
    RtspMessage back;
    ASSERT_TRUE(ParseRtspMessage(wire.data(), wire.size(), back));
    EXPECT_EQ("SET_PARAMETER", back.method);
    EXPECT_EQ("a: b\r\n", back.body);

    // Nothing from outside may split the request.
    const std::string before = wire;
    RtspRequest bad = p;
    bad.session = "abc\r\nCSeq: 1";
    EXPECT_FALSE(bad.Serialize(wire));
    bad = p;
    bad.url = "rtsp://h/s RTSP/1.0\r\nX:";
    EXPECT_FALSE(bad.Serialize(wire));
    bad = p;
    bad.method = "GET PARAM";
    EXPECT_FALSE(bad.Serialize(wire));
    bad = p;
    bad.headers.push_back({"Bad:Name", "v"});
    EXPECT_FALSE(bad.Serialize(wire));
    bad = p;
    bad.userAgent = std::string("ua\0x", 4);
    EXPECT_FALSE(bad.Serialize(wire));
    EXPECT_EQ(before, wire);
}

TEST(RtspRequestTracker, RepliesMatchByCSeq) {
    RtspRequestTracker t;
    unsigned a = t.NextCSeq(), b = t.NextCSeq(), c = t.NextCSeq();
    EXPECT_EQ(1u, a);
    EXPECT_EQ(3u, c);
    t.Add({a, "OPTIONS", "rtsp://h/", 11, 1000, false});
    t.Add({b, "GET_PARAMETER", "rtsp://h/", 0, 2000, true});
    t.Add({c, "DESCRIBE", "rtsp://h/", 13, 3000, false});

    RtspRequestTracker::Entry e;
    // A reply whose CSeq matches nothing (a late reply, or a server's own numbering).
    RtspMessage stray = ParseOne(Crlf("RTSP/1.0 200 OK\nCSeq: 77\n\n"));
    EXPECT_FALSE(t.TakeForReply(stray, e));
    RtspMessage noCseq = ParseOne(Crlf("RTSP/1.0 200 OK\n\n"));
    EXPECT_FALSE(t.TakeForReply(noCseq, e));
    RtspMessage badCseq = ParseOne(Crlf("RTSP/1.0 200 OK\nCSeq: two\n\n"));
    EXPECT_FALSE(t.TakeForReply(badCseq, e));
    EXPECT_EQ(3u, t.Size());

    // Out of order is fine.
    RtspMessage r3 = ParseOne(Crlf("RTSP/1.0 200 OK\nCSeq: 3\n\n"));
    ASSERT_TRUE(t.TakeForReply(r3, e));
    EXPECT_EQ("DESCRIBE", e.method);
    EXPECT_EQ(13u, e.tag);
    EXPECT_FALSE(t.TakeForReply(r3, e));  // a duplicate reply matches nothing

    auto old = t.TakeSentBefore(1500);
    ASSERT_EQ(1u, old.size());
    EXPECT_EQ("OPTIONS", old[0].method);
    EXPECT_EQ(1u, t.TakeAll().size());
    EXPECT_EQ(0u, t.Size());
}

TEST(RtspHeaders, RangeAndRtpInfo) {
    double s = -2, e = -2;
    EXPECT_TRUE(ParseNptRange("npt=0.000-", s, e));
    EXPECT_EQ(0, s);
    EXPECT_EQ(-1, e);
    EXPECT_TRUE(ParseNptRange("npt=now-", s, e));
    EXPECT_TRUE(ParseNptRange("npt=12.5-30", s, e));
    EXPECT_DOUBLE_EQ(12.5, s);
    EXPECT_DOUBLE_EQ(30, e);
    EXPECT_TRUE(ParseNptRange("npt=0:01:02.5-", s, e));
    EXPECT_DOUBLE_EQ(62.5, s);
    EXPECT_FALSE(ParseNptRange("clock=19961108T142300Z-", s, e));
    EXPECT_FALSE(ParseNptRange("npt=abc-", s, e));
    EXPECT_FALSE(ParseNptRange("npt=5", s, e));

    auto info = ParseRtpInfo("url=rtsp://h/s/trackID=1;seq=9810;rtptime=3450012345, url=rtsp://h/s,a/trackID=2;seq=70000");
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ("rtsp://h/s/trackID=1", info[0].url);
    EXPECT_TRUE(info[0].hasSeq);
    EXPECT_EQ(9810, info[0].seq);
    EXPECT_TRUE(info[0].hasRtpTime);
    EXPECT_EQ(3450012345u, info[0].rtpTime);
    EXPECT_EQ("rtsp://h/s,a/trackID=2", info[1].url);
    EXPECT_FALSE(info[1].hasSeq);  // out of range
}

}  // namespace
