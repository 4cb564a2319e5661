#pragma once
// RTSP messages without I/O: framing of received bytes into messages, parsing of replies (and
// of the odd request a server sends), the header values a client reads, request building, and
// the table of requests awaiting their reply. Received text is hostile: every step is bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transport {

// Bounds of a received message: longer lines, more header lines or a larger body are refused.
constexpr size_t kRtspMaxLine = 8192;       // bytes of one line, its line break included
constexpr size_t kRtspMaxHeaders = 100;     // header lines after the start line
constexpr size_t kRtspMaxBody = 65536;      // Content-Length
// Session time-out a client assumes when the Session header gives none.
constexpr unsigned kRtspDefaultSessionTimeout = 60;

// ---- framing --------------------------------------------------------------------------------

// What starts at a position where a message is expected.
enum class RtspStart {
    kReply,       // "RTSP/"
    kRequest,     // "METHOD url RTSP/1.x"
    kNeedMore,    // could be either; more bytes decide
    kNotStart,    // neither
};
RtspStart ClassifyRtspStart(const unsigned char* data, size_t length);

struct RtspFrameScan {
    enum Kind {
        kNeedMore,    // the message is not complete yet
        kMessage,     // a message: deliver `deliver` bytes, consume `consume` bytes
        kMalformed,   // framing is lost: drop `consume` bytes (reason says why)
    };
    Kind kind = kNeedMore;
    size_t deliver = 0;      // head + body (the head only when the body is over the limit)
    size_t consume = 0;      // bytes taken from the input (an over-limit body: what is present)
    size_t headLength = 0;
    size_t bodyLength = 0;   // the declared Content-Length (as much of it as a size holds)
    uint64_t declaredBodyLength = 0;
    bool bodyOverLimit = false;
    // A line, the header lines or the body are beyond their limits: a peer that sends this much
    // is no server of ours, and the connection should end rather than read on.
    bool overLimit = false;
    const char* reason = "";
    // kNeedMore with the head incomplete: where its last, unfinished line begins.
    size_t openLine = 0;
};
// Scans one message from its start line (call where ClassifyRtspStart says reply or request).
// Lines end with CR LF or a bare LF. A body over kRtspMaxBody is not kept: the head is
// delivered at once and the body bytes present are consumed (the rest is the caller's to skip).
RtspFrameScan ScanRtspMessage(const unsigned char* data, size_t length);

// ---- parsed messages ------------------------------------------------------------------------

struct RtspHeader {
    std::string name;
    std::string value;
};

struct RtspMessage {
    bool isReply = false;
    std::string version;          // "RTSP/1.0"
    int statusCode = 0;           // replies
    std::string reason;           // replies
    std::string method;           // requests from the server
    std::string url;              // requests from the server
    std::vector<RtspHeader> headers;
    std::string body;
    size_t declaredBodyLength = 0;
    bool bodyOverLimit = false;   // the body was larger than kRtspMaxBody and is not kept

    // First header of that name (case-insensitive), null when absent.
    const std::string* Header(const std::string& name) const;
    // Every header of that name, in order.
    std::vector<std::string> Headers(const std::string& name) const;
    // The CSeq as a number; false when absent or not a number.
    bool CSeq(unsigned& cseq) const;
};

// Parses one framed message (as ScanRtspMessage delimits it: head and body, or the head only
// when the body is over the limit). False, with a reason, for anything that is not a message.
// Header lines without ":" are skipped; folded lines continue the previous value.
bool ParseRtspMessage(const char* data, size_t length, RtspMessage& out, std::string* error = nullptr);

// ---- header values --------------------------------------------------------------------------

// "Session: <id>[;timeout=<s>]". False without an id. timeoutSeconds is 0 when none is given
// (the caller then assumes kRtspDefaultSessionTimeout).
bool ParseSessionHeader(const std::string& value, std::string& id, unsigned& timeoutSeconds);
// Method names of a "Public" value, blanks trimmed.
std::vector<std::string> ParsePublicHeader(const std::string& value);
bool ListHasMethod(const std::vector<std::string>& methods, const std::string& method);

// The URL that relative control URLs of a reply (DESCRIBE) refer to: Content-Base, else
// Content-Location, else the request URL.
std::string ReplyBaseUrl(const RtspMessage& reply, const std::string& requestUrl);
// A control URL of the description resolved against the base: "*" or empty is the base, an
// absolute URL stays, a relative one is appended to the base with one "/".
std::string ResolveControlUrl(const std::string& baseUrl, const std::string& control);

// A Transport header (of a SETUP reply). -1 for what is absent.
struct TransportSpec {
    std::string profile;          // "RTP/AVP", "RTP/AVP/TCP", ...
    bool tcp = false;
    bool multicast = false;
    int clientRtpPort = -1, clientRtcpPort = -1;
    int serverRtpPort = -1, serverRtcpPort = -1;
    int rtpChannel = -1, rtcpChannel = -1;
    int ttl = -1;
    std::string source;
    std::string destination;
    bool hasSsrc = false;
    uint32_t ssrc = 0;
    std::string mode;
};
// Parses the first transport of a Transport value; false when it names no profile.
bool ParseTransportHeader(const std::string& value, TransportSpec& out);
// "RTP/AVP;unicast;client_port=<rtp>-<rtcp>"
std::string BuildUdpTransport(uint16_t rtpPort, uint16_t rtcpPort);
// "RTP/AVP/TCP;unicast;interleaved=<rtp>-<rtcp>"
std::string BuildInterleavedTransport(unsigned rtpChannel, unsigned rtcpChannel);

// "Range: npt=<start>-[<end>]"; "now" counts as 0. end is -1 when open.
bool ParseNptRange(const std::string& value, double& start, double& end);

struct RtpInfoEntry {
    std::string url;
    bool hasSeq = false;
    uint16_t seq = 0;
    bool hasRtpTime = false;
    uint32_t rtpTime = 0;
};
std::vector<RtpInfoEntry> ParseRtpInfo(const std::string& value);

// ---- requests -------------------------------------------------------------------------------

struct RtspRequest {
    std::string method;
    std::string url;
    unsigned cseq = 0;
    std::string authorization;    // the whole value, empty for none
    std::string userAgent;
    std::string session;
    std::string transport;
    std::vector<RtspHeader> headers;  // further headers (Accept, Range, Scale, Content-Type, ...)
    std::string body;

    // "METHOD url RTSP/1.0", then CSeq, Authorization, User-Agent, Session, Transport, the
    // further headers and Content-Length (with a body). False, and out untouched, when a field
    // would break the message (line breaks, blanks in the method or URL, bad header names).
    bool Serialize(std::string& out) const;
};

// Requests awaiting their reply, by CSeq.
class RtspRequestTracker {
public:
    struct Entry {
        unsigned cseq = 0;
        std::string method;
        std::string url;
        uint64_t tag = 0;             // the caller's handle of the request
        int64_t sentMonoNanos = 0;
        bool hadCredentials = false;
    };

    // CSeq numbers count up from 1 (0 is skipped when they wrap).
    unsigned NextCSeq();
    void Add(const Entry& entry);
    // Removes and returns the request with that CSeq; false when none matches.
    bool Take(unsigned cseq, Entry& out);
    // The request a reply answers, by its CSeq header; false without a CSeq or a match.
    bool TakeForReply(const RtspMessage& reply, Entry& out);
    // Removes and returns the requests sent at or before the limit.
    std::vector<Entry> TakeSentBefore(int64_t limitMonoNanos);
    std::vector<Entry> TakeAll();
    size_t Size() const { return pending_.size(); }

private:
    unsigned next_ = 1;
    std::vector<Entry> pending_;
};

}  // namespace transport
