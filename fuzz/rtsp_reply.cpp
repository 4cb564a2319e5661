// Fuzzes the RTSP reply path: framing, message parsing and the header values a client reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/streaming/Authenticator.h"
#include "platform/streaming/RtspMessage.h"

using namespace transport;

namespace {
void Check(bool ok) {
    if (!ok) abort();
}

void Headers(const RtspMessage& m) {
    std::string id;
    unsigned timeout = 0;
    if (const std::string* s = m.Header("Session")) ParseSessionHeader(*s, id, timeout);
    if (const std::string* p = m.Header("Public")) ListHasMethod(ParsePublicHeader(*p), "GET_PARAMETER");
    TransportSpec t;
    if (const std::string* v = m.Header("Transport")) {
        if (ParseTransportHeader(*v, t)) {
            Check(t.rtpChannel <= 255 && t.rtcpChannel <= 255);
            Check(t.serverRtpPort <= 65535 && t.serverRtcpPort <= 65535);
        }
    }
    double a = 0, b = 0;
    if (const std::string* r = m.Header("Range")) ParseNptRange(*r, a, b);
    if (const std::string* r = m.Header("RTP-Info")) ParseRtpInfo(*r);
    const std::string base = ReplyBaseUrl(m, "rtsp://127.0.0.1/s");
    ResolveControlUrl(base, m.reason);
    auto challenges = ParseAuthChallenges(m.Headers("WWW-Authenticate"));
    Check(challenges.size() <= 16);
    Authenticator auth("user", "pass");
    auth.setClientNonce("0123456789abcdef");
    if (auth.takeChallenges(challenges, false) == Authenticator::ChallengeResult::kRetry) {
        std::string h = auth.authorizationHeader("DESCRIBE", base);
        // Whatever the server sent, the header we send stays one line.
        Check(h.find('\r') == std::string::npos && h.find('\n') == std::string::npos);
        RtspRequest req;
        req.method = "DESCRIBE";
        req.url = "rtsp://127.0.0.1/s";
        req.authorization = h;
        req.session = id;
        std::string wire;
        req.Serialize(wire);
    }
    RtspRequestTracker tracker;
    tracker.Add({tracker.NextCSeq(), "OPTIONS", "rtsp://h/", 0, 0, false});
    RtspRequestTracker::Entry e;
    tracker.TakeForReply(m, e);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> buf(data, data + size);
    const unsigned char* p = buf.data();

    // Parsed as one framed message...
    RtspMessage whole;
    if (ParseRtspMessage(reinterpret_cast<const char*>(p), size, whole)) {
        Check(whole.headers.size() <= kRtspMaxHeaders);
        Check(whole.body.size() <= kRtspMaxBody);
        Headers(whole);
    }
    // ...and framed from the start, message by message.
    size_t pos = 0;
    int rounds = 0;
    while (pos < size && rounds++ < 1000) {
        while (pos < size && (p[pos] == '\r' || p[pos] == '\n')) ++pos;
        if (pos >= size) break;
        RtspStart start = ClassifyRtspStart(p + pos, size - pos);
        if (start != RtspStart::kReply && start != RtspStart::kRequest) break;
        RtspFrameScan scan = ScanRtspMessage(p + pos, size - pos);
        if (scan.kind == RtspFrameScan::kNeedMore) break;
        Check(scan.consume > 0 && scan.consume <= size - pos);
        if (scan.kind == RtspFrameScan::kMessage) {
            Check(scan.deliver <= scan.consume && scan.headLength <= scan.deliver);
            RtspMessage m;
            if (ParseRtspMessage(reinterpret_cast<const char*>(p + pos), scan.deliver, m)) {
                Check(m.bodyOverLimit == scan.bodyOverLimit);
                if (!m.bodyOverLimit) Check(m.body.size() == scan.bodyLength);
                Headers(m);
            }
        }
        pos += scan.consume;
    }
    return 0;
}
