/*
 * Turns received RTSP bytes into messages and header values, and builds and tracks the requests
 * that go out. Incoming data takes three steps: ClassifyRtspStart decides whether a message begins
 * at a position, ScanRtspMessage finds how many bytes it spans, and ParseRtspMessage turns that
 * span into an RtspMessage whose header values the later functions read. Outgoing requests take a
 * number from NextCSeq, become text in Serialize and wait in RtspRequestTracker until TakeForReply
 * matches a reply by CSeq. Only the tracker holds state between calls, so a scan of a longer
 * buffer starts again at its first byte. The parsers that return bool write their outputs only on
 * success.
 */
#include "platform/streaming/RtspMessage.h"

#include <cctype>
#include <cstring>

#include "platform/streaming/StrUtil.h"

namespace transport {
namespace {

bool IsTokenChar(unsigned char c) {
    // Blanks, control characters and bytes from 0x7f up are refused here, which also keeps NUL
    // away from strchr, where it would match the end of the list.
    if (c <= 0x20 || c >= 0x7f) return false;
    return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Strips spaces and tabs only. A CR or another control character stays in the text, so later
// checks still see it.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    const size_t n = strlen(b);
    // Comparing lengths first keeps the loop within both strings and stops a mere prefix from
    // counting as equal.
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool StartsWithNoCase(const std::string& a, const char* prefix) {
    const size_t n = strlen(prefix);
    return a.size() >= n && EqualsNoCase(a.substr(0, n), prefix);
}

// Returns at least one element, so callers may read [0] unchecked. Empty pieces are kept: "a,,b"
// gives "a", "" and "b", and an empty string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// A decimal number of digits only (blanks around allowed); saturates at the 64-bit limit.
bool ParseDigits(const std::string& text, uint64_t& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        // The test runs before the multiplication, so v * 10 + 9 cannot overflow. Once v is
        // UINT64_MAX it stays there for further digits, and a huge number then fails the callers'
        // range checks instead of wrapping to a small one.
        if (v > (UINT64_MAX - 9) / 10)
            v = UINT64_MAX;
        else
            v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

// Works on a pointer and a length because the text need not end with NUL. The shortest match is 8
// bytes, as in "RTSP/1.0"; "RTSP/1." fails for want of a digit after the dot, and "RTSP/1.0x"
// because the scan must end exactly at n.
bool IsVersion(const char* p, size_t n) {
    // "RTSP/" digits "." digits
    if (n < 8 || memcmp(p, "RTSP/", 5) != 0) return false;
    size_t i = 5, d = 0;
    while (i < n && isdigit(static_cast<unsigned char>(p[i]))) ++i, ++d;
    if (d == 0 || i >= n || p[i] != '.') return false;
    ++i;
    d = 0;
    while (i < n && isdigit(static_cast<unsigned char>(p[i]))) ++i, ++d;
    return d > 0 && i == n;
}

// One line of a message: [start, contentEnd) without its line break; next is after it.
struct Line {
    // For "A: 1" with CR LF at offset 10, start is 10, contentEnd is 14 and next is 16.
    size_t start;
    size_t contentEnd;
    size_t next;
};

// Finds the line at pos. 1: found; 0: no line break yet; -1: the line is over the limit.
int NextLine(const unsigned char* d, size_t n, size_t pos, Line& line) {
    // Needs pos <= n, or the subtraction wraps. The search covers at most kRtspMaxLine bytes, so a
    // peer that sends no line break cannot make it run through the whole buffer.
    const size_t limit = (n - pos > kRtspMaxLine) ? pos + kRtspMaxLine : n;
    const void* nl = memchr(d + pos, '\n', limit - pos);
    // With 8191 bytes and no line break the next byte could still be the LF, so the answer is "not
    // yet"; with 8192 the line can no longer fit.
    if (!nl) return (n - pos >= kRtspMaxLine) ? -1 : 0;
    const size_t lf = static_cast<size_t>(static_cast<const unsigned char*>(nl) - d);
    line.start = pos;
    // The lf > pos test keeps the look-back inside this line; without it an empty line at pos 0
    // would read before the buffer.
    line.contentEnd = (lf > pos && d[lf - 1] == '\r') ? lf - 1 : lf;
    line.next = lf + 1;
    return 1;
}

// Content-Length of a header line, when the line is one. -1: not this header; 0: read; 1: bad.
int ContentLengthOf(const unsigned char* d, const Line& line, uint64_t& value) {
    static const char kName[] = "content-length";
    const size_t len = line.contentEnd - line.start;
    if (len < sizeof kName - 1) return -1;
    const char* p = reinterpret_cast<const char*>(d + line.start);
    // Compares in place, since kName is already lower case and only the input needs folding. This
    // runs for each header line of a scan, and no string is built unless the name matches.
    for (size_t i = 0; i < sizeof kName - 1; ++i)
        if (tolower(static_cast<unsigned char>(p[i])) != kName[i]) return -1;
    size_t i = sizeof kName - 1;
    while (i < len && (p[i] == ' ' || p[i] == '\t')) ++i;
    // Blanks before the colon are accepted, but a longer name such as "Content-Length-X" stops
    // here at its '-' and counts as another header.
    if (i >= len || p[i] != ':') return -1;
    return ParseDigits(std::string(p + i + 1, len - i - 1), value) ? 0 : 1;
}

}  // namespace

// Needs only a prefix of the message. One 'R' gives kNeedMore, since it may grow into "RTSP/" or
// into a method name, while a byte that can start neither gives kNotStart at once.
RtspStart ClassifyRtspStart(const unsigned char* d, size_t n) {
    if (n == 0) return RtspStart::kNeedMore;
    static const char kReply[] = "RTSP/";
    if (n < 5) {
        if (memcmp(d, kReply, n) == 0) return RtspStart::kNeedMore;
    } else if (memcmp(d, kReply, 5) == 0) {
        return RtspStart::kReply;
    }
    // A request of the server to the client: METHOD SP url SP RTSP/x.y
    size_t i = 0;
    while (i < n && i < 32 && (isupper(d[i]) || d[i] == '_' || d[i] == '-')) ++i;
    // The bytes of a method name are upper-case letters, '_' and '-'. Anything else in first
    // place, such as the '$' of interleaved data, ends up here.
    if (i == 0) return RtspStart::kNotStart;
    if (i == n) return i < 32 ? RtspStart::kNeedMore : RtspStart::kNotStart;
    if (d[i] != ' ') return RtspStart::kNotStart;
    Line line;
    int r = NextLine(d, n, 0, line);
    // The version stands at the end of the line, so a request can be told from stray text only
    // once the whole line has arrived.
    if (r == 0) return RtspStart::kNeedMore;
    if (r < 0) return RtspStart::kNotStart;
    const char* p = reinterpret_cast<const char*>(d);
    const size_t len = line.contentEnd;
    const void* lastSpace = nullptr;
    // Searches backwards for the last space, because the version is what follows it. The search
    // stops at the space after the method.
    for (size_t k = len; k > i; --k)
        if (p[k - 1] == ' ') {
            lastSpace = p + k - 1;
            break;
        }
    // If the last space is also the first one, there is no URL between method and version.
    if (!lastSpace || lastSpace == p + i) return RtspStart::kNotStart;
    const char* v = static_cast<const char*>(lastSpace) + 1;
    return IsVersion(v, static_cast<size_t>(p + len - v)) ? RtspStart::kRequest : RtspStart::kNotStart;
}

// Walks the head line by line up to the empty line, noting Content-Length on the way, then checks
// how much of the body is there. It copies nothing and gives only sizes, counted from d.
RtspFrameScan ScanRtspMessage(const unsigned char* d, size_t n) {
    RtspFrameScan r;
    size_t pos = 0;
    size_t lines = 0;
    bool haveLength = false;
    uint64_t length = 0;
    while (true) {
        Line line;
        const int found = pos < n ? NextLine(d, n, pos, line) : 0;
        if (found == 0) {
            // openLine tells the caller where the unfinished line begins. When it is the body that
            // is incomplete, the return further down leaves openLine at 0 and headLength is
            // already set.
            r.kind = RtspFrameScan::kNeedMore;
            r.openLine = pos;
            return r;
        }
        if (found < 0) {
            r.kind = RtspFrameScan::kMalformed;
            // NextLine reports -1 only when at least kRtspMaxLine bytes follow pos, so this never
            // exceeds n.
            r.consume = pos + kRtspMaxLine;
            r.reason = "line longer than 8192 bytes";
            return r;
        }
        if (line.contentEnd == line.start) {
            // lines is 0 only before the start line. A blank line there is malformed, whereas
            // ParseRtspMessage skips leading blank lines.
            if (lines == 0) {
                r.kind = RtspFrameScan::kMalformed;
                r.consume = line.next;
                r.reason = "empty start line";
                return r;
            }
            r.headLength = line.next;
            break;
        }
        // lines includes the start line, so it is 1 at the first header and 101 at the 101st,
        // which is the first one refused.
        if (lines > kRtspMaxHeaders) {
            r.kind = RtspFrameScan::kMalformed;
            r.consume = line.next;
            r.reason = "more than 100 header lines";
            return r;
        }
        if (lines > 0) {
            uint64_t value = 0;
            const int cl = ContentLengthOf(d, line, value);
            // Repeating the header with the same number is harmless. Two different numbers would
            // leave two possible ends for the body, and so two places where the next message could
            // start.
            if (cl == 1 || (cl == 0 && haveLength && value != length)) {
                // Without a trustworthy length the end of the body cannot be found.
                r.kind = RtspFrameScan::kMalformed;
                r.consume = line.next;
                r.reason = cl == 1 ? "Content-Length is not a number" : "conflicting Content-Length headers";
                return r;
            }
            if (cl == 0) {
                haveLength = true;
                length = value;
            }
        }
        ++lines;
        pos = line.next;
    }
    const size_t head = r.headLength;
    const size_t present = n - head;
    // length keeps its full 64 bits for the limit check below; only the size_t copy is clamped,
    // which matters where size_t is narrower.
    r.bodyLength = length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
    if (length > kRtspMaxBody) {
        r.kind = RtspFrameScan::kMessage;
        r.bodyOverLimit = true;
        r.deliver = head;
        // With a head of 100 bytes, a Content-Length of 100000 and 1100 bytes present, deliver is
        // 100 and consume is 1100, so 99000 body bytes are still to be skipped from later input.
        r.consume = head + (present < r.bodyLength ? present : r.bodyLength);
        return r;
    }
    if (present < length) {
        r.kind = RtspFrameScan::kNeedMore;
        return r;
    }
    r.kind = RtspFrameScan::kMessage;
    // Bytes after the body belong to the next message and are left out of both counts. Without
    // Content-Length, length is 0 and the message ends with its head.
    r.deliver = r.consume = head + static_cast<size_t>(length);
    return r;
}

// The pointer refers into headers, so it is valid only while the message lives and its header list
// is not changed.
const std::string* RtspMessage::Header(const std::string& name) const {
    for (const RtspHeader& h : headers)
        if (EqualsNoCase(h.name, name.c_str())) return &h.value;
    return nullptr;
}

std::vector<std::string> RtspMessage::Headers(const std::string& name) const {
    std::vector<std::string> out;
    for (const RtspHeader& h : headers)
        if (EqualsNoCase(h.name, name.c_str())) out.push_back(h.value);
    return out;
}

bool RtspMessage::CSeq(unsigned& cseq) const {
    const std::string* v = Header("CSeq");
    uint64_t value = 0;
    // The range check also rejects numbers that ParseDigits saturated, so an oversized CSeq cannot
    // be cut down to one that matches a pending request.
    if (!v || !ParseDigits(*v, value) || value > UINT32_MAX) return false;
    cseq = static_cast<unsigned>(value);
    return true;
}

bool ParseRtspMessage(const char* data, size_t length, RtspMessage& out, std::string* error) {
    auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    // Everything is built in m and moved to out at the end, so a failure at any point leaves out
    // as it was.
    RtspMessage m;
    size_t pos = 0;
    Line line;
    // Leading blank lines between messages are allowed.
    while (true) {
        if (pos >= length) return fail("no start line");
        const int r = NextLine(d, length, pos, line);
        if (r <= 0) return fail(r < 0 ? "line longer than 8192 bytes" : "incomplete head");
        if (line.contentEnd != line.start) break;
        pos = line.next;
    }
    const std::string start(data + line.start, line.contentEnd - line.start);
    if (start.compare(0, 5, "RTSP/") == 0) {
        // RTSP/x.y SP status [SP reason]
        const size_t sp = start.find(' ');
        // The version must fill the text up to the first space exactly.
        if (sp == std::string::npos || !IsVersion(start.data(), sp)) return fail("bad status line");
        m.isReply = true;
        m.version = start.substr(0, sp);
        size_t i = sp;
        while (i < start.size() && start[i] == ' ') ++i;
        size_t digits = 0;
        int status = 0;
        // Reads up to four digits so that "2000" is seen as too long and refused, rather than
        // taken as 200 with a stray 0.
        while (i < start.size() && isdigit(static_cast<unsigned char>(start[i])) && digits < 4) {
            status = status * 10 + (start[i] - '0');
            ++i;
            ++digits;
        }
        // "099" fails the lower bound and "200OK" fails for want of a space after the code. A line
        // that ends right after the code is accepted with an empty reason.
        if (digits != 3 || status < 100 || (i < start.size() && start[i] != ' ')) return fail("bad status code");
        m.statusCode = status;
        m.reason = Trim(start.substr(i));
    } else {
        const size_t sp1 = start.find(' ');
        const size_t sp2 = start.rfind(' ');
        // Equal positions mean a single space, so one of the three fields is missing. The URL is
        // everything between the first and the last space.
        if (sp1 == std::string::npos || sp2 == sp1) return fail("bad start line");
        m.method = start.substr(0, sp1);
        m.url = Trim(start.substr(sp1 + 1, sp2 - sp1 - 1));
        m.version = start.substr(sp2 + 1);
        if (m.method.empty() || m.url.empty() || !IsVersion(m.version.data(), m.version.size()))
            return fail("bad request line");
        for (char c : m.method)
            if (!IsTokenChar(static_cast<unsigned char>(c))) return fail("bad method");
    }
    pos = line.next;
    size_t headerLines = 0;
    while (true) {
        if (pos >= length) return fail("incomplete head");
        const int r = NextLine(d, length, pos, line);
        if (r <= 0) return fail(r < 0 ? "line longer than 8192 bytes" : "incomplete head");
        pos = line.next;
        // pos has already moved past the empty line, so it is the offset of the body when the loop
        // ends.
        if (line.contentEnd == line.start) break;
        // Counted before the line is examined, so folded and dropped lines use up the limit too.
        if (++headerLines > kRtspMaxHeaders) return fail("more than 100 header lines");
        std::string text(data + line.start, line.contentEnd - line.start);
        if (text[0] == ' ' || text[0] == '\t') {
            bool bad = false;
            for (char ch : text)
                if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) bad = true;
            if (bad) continue;
            // A folded line continues the value before it.
            if (!m.headers.empty()) {
                std::string more = Trim(text);
                if (!more.empty()) {
                    std::string& v = m.headers.back().value;
                    // The pieces are joined with one space, whatever indent the folded line had.
                    // An empty value takes the new text without a leading space.
                    if (!v.empty()) v += ' ';
                    v += more;
                }
            }
            continue;
        }
        // Control characters (a lone CR, NUL, ...) have no place in a header; such a line
        // is dropped rather than letting them reach anything we send back.
        bool controls = false;
        for (char ch : text)
            if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) controls = true;
        if (controls) continue;
        const size_t colon = text.find(':');
        // Bad header lines are skipped rather than failing the message, so one odd header does not
        // cost the caller the whole reply.
        if (colon == std::string::npos) continue;
        std::string name = Trim(text.substr(0, colon));
        bool ok = !name.empty();
        for (char c : name)
            if (!IsTokenChar(static_cast<unsigned char>(c))) ok = false;
        if (!ok) continue;
        m.headers.push_back(RtspHeader{name, Trim(text.substr(colon + 1))});
    }
    const size_t head = pos;
    uint64_t bodyLength = 0;
    bool haveLength = false;
    for (const RtspHeader& h : m.headers) {
        if (!EqualsNoCase(h.name, "Content-Length")) continue;
        uint64_t v = 0;
        if (!ParseDigits(h.value, v)) return fail("Content-Length is not a number");
        if (haveLength && v != bodyLength) return fail("conflicting Content-Length headers");
        haveLength = true;
        bodyLength = v;
    }
    m.declaredBodyLength = bodyLength > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bodyLength);
    // An over-limit body is not an error: the caller passes just the head, so the body is neither
    // expected nor copied, and bodyOverLimit tells it from an empty one.
    if (bodyLength > kRtspMaxBody) {
        m.bodyOverLimit = true;
    } else {
        // head is never beyond length, so the subtraction cannot wrap. Bytes past the declared
        // body are ignored.
        if (length - head < bodyLength) return fail("incomplete body");
        m.body.assign(data + head, static_cast<size_t>(bodyLength));
    }
    out = std::move(m);
    return true;
}

bool ParseSessionHeader(const std::string& value, std::string& id, unsigned& timeoutSeconds) {
    const std::vector<std::string> parts = Split(value, ';');
    const std::string sid = Trim(parts[0]);
    if (sid.empty()) return false;
    // Blanks and control characters inside the id are refused.
    for (char c : sid)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    unsigned timeout = 0;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string p = Trim(parts[i]);
        const size_t eq = p.find('=');
        if (eq == std::string::npos || !EqualsNoCase(Trim(p.substr(0, eq)), "timeout")) continue;
        // Bounded: a day is more than any server means; 0 and junk mean "none given".
        int64_t seconds = 0;
        leadingInt64(Trim(p.substr(eq + 1)).c_str(), seconds);
        // Clamped before the cast to unsigned: -5 becomes 0 and 100000 becomes 86400. If timeout
        // is given more than once, the last one counts.
        timeout = static_cast<unsigned>(seconds < 0 ? 0 : (seconds > 86400 ? 86400 : seconds));
    }
    id = sid;
    timeoutSeconds = timeout;
    return true;
}

std::vector<std::string> ParsePublicHeader(const std::string& value) {
    std::vector<std::string> out;
    for (const std::string& item : Split(value, ',')) {
        std::string m = Trim(item);
        // Drops the empty pieces that doubled or trailing commas leave behind.
        if (!m.empty()) out.push_back(m);
    }
    return out;
}

bool ListHasMethod(const std::vector<std::string>& methods, const std::string& method) {
    for (const std::string& m : methods)
        if (EqualsNoCase(m, method.c_str())) return true;
    return false;
}

namespace {
bool IsAbsoluteUrl(const std::string& s) {
    const size_t p = s.find("://");
    if (p == std::string::npos || p == 0) return false;
    for (size_t i = 0; i < p; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}
}  // namespace

std::string ResolveControlUrl(const std::string& base, const std::string& control) {
    const std::string c = Trim(control);
    if (c.empty() || c == "*") return base;
    if (IsAbsoluteUrl(c)) return c;
    if (c[0] == '/') {
        // An absolute path: the base's scheme and authority, then the path.
        const size_t p = base.find("://");
        if (p != std::string::npos) {
            const size_t slash = base.find('/', p + 3);
            return (slash == std::string::npos ? base : base.substr(0, slash)) + c;
        }
        return base + c;
    }
    if (!base.empty() && base.back() == '/') return base + c;
    return base + "/" + c;
}

// An empty header counts as absent and the next source is tried. A relative value is itself
// resolved against the request URL.
std::string ReplyBaseUrl(const RtspMessage& reply, const std::string& requestUrl) {
    if (const std::string* v = reply.Header("Content-Base")) {
        if (!v->empty()) return IsAbsoluteUrl(*v) ? *v : ResolveControlUrl(requestUrl, *v);
    }
    if (const std::string* v = reply.Header("Content-Location")) {
        if (!v->empty()) return IsAbsoluteUrl(*v) ? *v : ResolveControlUrl(requestUrl, *v);
    }
    return requestUrl;
}

namespace {
bool ParsePair(const std::string& text, int maxValue, int& a, int& b) {
    const size_t dash = text.find('-');
    uint64_t x = 0, y = 0;
    if (!ParseDigits(text.substr(0, dash), x) || x > static_cast<uint64_t>(maxValue)) return false;
    if (dash == std::string::npos) {
        // A single number implies the next one as its partner: "5000" gives 5000 and 5001. "65535"
        // alone fails for ports, because 65536 is over the maximum.
        y = x + 1;
    } else if (!ParseDigits(text.substr(dash + 1), y)) {
        return false;
    }
    if (y > static_cast<uint64_t>(maxValue)) return false;
    a = static_cast<int>(x);
    b = static_cast<int>(y);
    return true;
}
}  // namespace

bool ParseTransportHeader(const std::string& value, TransportSpec& out) {
    const std::string first = Trim(Split(value, ',')[0]);
    const std::vector<std::string> parts = Split(first, ';');
    TransportSpec t;
    t.profile = Trim(parts[0]);
    // A '=' in the first field means the value starts with a parameter and has no profile.
    if (t.profile.empty() || t.profile.find('=') != std::string::npos) return false;
    const std::string upper = Lower(t.profile);
    // Compared in lower case, so "RTP/AVP/TCP" and "rtp/avp/tcp" both count as TCP.
    t.tcp = upper.size() >= 4 && upper.compare(upper.size() - 4, 4, "/tcp") == 0;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string p = Trim(parts[i]);
        const size_t eq = p.find('=');
        // Without '=' eq is npos, and substr then yields the whole parameter, which is how bare
        // words like "unicast" become keys.
        const std::string key = Lower(Trim(p.substr(0, eq)));
        std::string val = eq == std::string::npos ? std::string() : Trim(p.substr(eq + 1));
        // The size check keeps a lone quote, which is both first and last character, from being
        // treated as a pair.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        if (key == "unicast") {
            t.multicast = false;
        } else if (key == "multicast") {
            t.multicast = true;
        } else if (key == "client_port") {
            // A bad pair sets both ports to -1, even when an earlier parameter had filled them, so
            // no half-valid pair is left. The other pairs below follow the same rule.
            if (!ParsePair(val, 65535, t.clientRtpPort, t.clientRtcpPort)) t.clientRtpPort = t.clientRtcpPort = -1;
        } else if (key == "server_port") {
            if (!ParsePair(val, 65535, t.serverRtpPort, t.serverRtcpPort)) t.serverRtpPort = t.serverRtcpPort = -1;
        } else if (key == "port") {
            // multicast form; kept as the server's ports
            if (!ParsePair(val, 65535, t.serverRtpPort, t.serverRtcpPort)) t.serverRtpPort = t.serverRtcpPort = -1;
        } else if (key == "interleaved") {
            if (!ParsePair(val, 255, t.rtpChannel, t.rtcpChannel)) t.rtpChannel = t.rtcpChannel = -1;
        } else if (key == "ttl") {
            uint64_t v = 0;
            if (ParseDigits(val, v) && v <= 255) t.ttl = static_cast<int>(v);
        } else if (key == "source") {
            t.source = val;
        } else if (key == "destination") {
            t.destination = val;
        } else if (key == "ssrc") {
            // Up to eight hex digits fit 32 bits exactly, so v cannot overflow. "1A2B" gives 6699.
            // A character that is no hex digit still goes through the sum, but ok then keeps the
            // result from being stored.
            if (!val.empty() && val.size() <= 8) {
                uint32_t v = 0;
                bool ok = true;
                for (char c : val) {
                    if (!isxdigit(static_cast<unsigned char>(c))) ok = false;
                    v = v * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : tolower(static_cast<unsigned char>(c)) - 'a' + 10);
                }
                if (ok) {
                    t.hasSsrc = true;
                    t.ssrc = v;
                }
            }
        } else if (key == "mode") {
            t.mode = val;
        }
    }
    out = t;
    return true;
}

std::string BuildUdpTransport(uint16_t rtpPort, uint16_t rtcpPort) {
    return "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort);
}

std::string BuildInterleavedTransport(unsigned rtpChannel, unsigned rtcpChannel) {
    // Masked to one byte, the range of an interleaved channel: 256 becomes 0.
    return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtpChannel & 0xFF) + "-" +
           std::to_string(rtcpChannel & 0xFF);
}

namespace {
// npt time: seconds[.fraction] or h:m:s[.fraction]; no locale involved.
bool ParseNptTime(const std::string& text, double& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    if (EqualsNoCase(t, "now")) {
        out = 0;
        return true;
    }
    const std::vector<std::string> fields = Split(t, ':');
    // Two fields such as "10:30" are refused, because only plain seconds and h:m:s are accepted.
    if (fields.size() != 1 && fields.size() != 3) return false;
    double total = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
        const std::string& s = fields[f];
        const bool last = f + 1 == fields.size();
        double v = 0, scale = 0.1;
        bool digits = false, point = false;
        for (char c : s) {
            if (c == '.' && last && !point) {
                point = true;
            } else if (c >= '0' && c <= '9') {
                digits = true;
                if (point) {
                    v += (c - '0') * scale;
                    scale /= 10;
                } else if (v < 1e12) {
                    v = v * 10 + (c - '0');
                }
            } else {
                return false;
            }
        }
        if (!digits) return false;
        // For "1:02:03.5" total goes 1, 62, 3723.5. A single field is simply its own value.
        total = total * 60 + v;
    }
    out = total;
    return true;
}
}  // namespace

bool ParseNptRange(const std::string& value, double& start, double& end) {
    std::string v = Trim(value);
    // "npt=a-b" possibly followed by ";time=..."
    v = Trim(Split(v, ';')[0]);
    if (!StartsWithNoCase(v, "npt")) return false;
    size_t eq = v.find('=');
    if (eq == std::string::npos) return false;
    const std::string range = v.substr(eq + 1);
    const size_t dash = range.find('-');
    if (dash == std::string::npos) return false;
    double s = 0, e = -1;
    // The start is required, so "npt=-20" fails on its empty first part, while "npt=10-" succeeds
    // with end at -1.
    if (!ParseNptTime(range.substr(0, dash), s)) return false;
    const std::string endText = Trim(range.substr(dash + 1));
    if (!endText.empty() && !ParseNptTime(endText, e)) return false;
    start = s;
    end = e;
    return true;
}

std::vector<RtpInfoEntry> ParseRtpInfo(const std::string& value) {
    // Entries are separated by ",", but a URL may hold one: a piece that does not begin with
    // "url=" belongs to the entry before it.
    std::vector<std::string> entries;
    for (const std::string& piece : Split(value, ',')) {
        const std::string t = Trim(piece);
        if (StartsWithNoCase(t, "url=") || entries.empty())
            entries.push_back(t);
        else
            entries.back() += "," + piece;
        // Bounds the work on a long header: collecting stops at the 65th entry.
        if (entries.size() > 64) break;
    }
    std::vector<RtpInfoEntry> out;
    for (const std::string& e : entries) {
        RtpInfoEntry entry;
        for (const std::string& field : Split(e, ';')) {
            const std::string f = Trim(field);
            // Only the first '=' separates key and value, so a URL ending in "trackID=1" stays
            // whole.
            const size_t eq = f.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = Lower(Trim(f.substr(0, eq)));
            const std::string val = Trim(f.substr(eq + 1));
            uint64_t n = 0;
            if (key == "url") {
                entry.url = val;
            } else if (key == "seq" && ParseDigits(val, n) && n <= 0xFFFF) {
                entry.hasSeq = true;
                entry.seq = static_cast<uint16_t>(n);
            } else if (key == "rtptime" && ParseDigits(val, n) && n <= 0xFFFFFFFFULL) {
                entry.hasRtpTime = true;
                entry.rtpTime = static_cast<uint32_t>(n);
            }
        }
        if (!entry.url.empty() || entry.hasSeq || entry.hasRtpTime) out.push_back(entry);
    }
    return out;
}

namespace {
// A line break inside a value would end the header early and let the rest be read as a header of
// its own.
bool SafeValue(const std::string& v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}
bool SafeToken(const std::string& v) {
    if (v.empty()) return false;
    for (char c : v)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

bool RtspRequest::Serialize(std::string& out) const {
    if (!SafeToken(method) || url.empty()) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    if (!SafeValue(authorization) || !SafeValue(userAgent) || !SafeValue(session) || !SafeValue(transport))
        return false;
    for (const RtspHeader& h : headers)
        if (!SafeToken(h.name) || !SafeValue(h.value)) return false;
    // All checks are done by now, so building cannot fail halfway.
    std::string s = method + " " + url + " RTSP/1.0\r\n";
    s += "CSeq: " + std::to_string(cseq) + "\r\n";
    if (!authorization.empty()) s += "Authorization: " + authorization + "\r\n";
    if (!userAgent.empty()) s += "User-Agent: " + userAgent + "\r\n";
    if (!session.empty()) s += "Session: " + session + "\r\n";
    if (!transport.empty()) s += "Transport: " + transport + "\r\n";
    for (const RtspHeader& h : headers) s += h.name + ": " + h.value + "\r\n";
    // Counts the bytes of the body, and without this header a receiver would take the message to
    // end at the empty line.
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    s += body;
    out = std::move(s);
    return true;
}

unsigned RtspRequestTracker::NextCSeq() {
    // next_ is 0 only after the unsigned counter has wrapped past its maximum, since it starts at
    // 1.
    if (next_ == 0) next_ = 1;
    return next_++;
}

// Entries stay in the order they were added, and no check is made for a CSeq already in use.
void RtspRequestTracker::Add(const Entry& entry) { pending_.push_back(entry); }

bool RtspRequestTracker::Take(unsigned cseq, Entry& out) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->cseq == cseq) {
            // Copied before the erase, which destroys the element. With duplicate numbers the
            // oldest entry goes first, and the rest keep their order.
            out = *it;
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

bool RtspRequestTracker::TakeForReply(const RtspMessage& reply, Entry& out) {
    unsigned cseq = 0;
    if (!reply.CSeq(cseq)) return false;
    return Take(cseq, out);
}

std::vector<RtspRequestTracker::Entry> RtspRequestTracker::TakeSentBefore(int64_t limit) {
    std::vector<Entry> out, keep;
    // Each entry goes to exactly one of the two lists, in its old order; keep then becomes the new
    // table.
    for (Entry& e : pending_) (e.sentMonoNanos <= limit ? out : keep).push_back(e);
    pending_.swap(keep);
    return out;
}

std::vector<RtspRequestTracker::Entry> RtspRequestTracker::TakeAll() {
    std::vector<Entry> out;
    // The swap hands over all the entries and leaves the table empty in one step.
    out.swap(pending_);
    return out;
}

}  // namespace transport
