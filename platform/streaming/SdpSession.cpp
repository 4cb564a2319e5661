#include "platform/streaming/SdpSession.h"

#include <cstring>

#include "platform/streaming/StreamingEnvironment.h"

namespace transport {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string ToLower(std::string s) {
    for (char& c : s) c = Lower(c);
    return s;
}
std::string ToUpper(std::string s) {
    for (char& c : s) c = Upper(c);
    return s;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < pos + n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(s[pos + i]) != Lower(prefix[i])) return false;
    return true;
}

// Leading decimal digits at pos, saturated to max; false without a digit. pos moves past them.
bool ReadUnsigned(const std::string& s, size_t& pos, uint64_t max, uint64_t& out) {
    size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (v <= max) v = v * 10 + unsigned(s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    out = v > max ? max : v;
    return true;
}

bool ParseUnsignedText(const std::string& text, uint64_t max, uint64_t& out) {
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    return ReadUnsigned(text, pos, max, out);
}

// Locale-independent decimal "12", "12.5", ".5"; false without a digit.
bool ReadDecimal(const std::string& s, size_t& pos, double& out) {
    uint64_t whole = 0;
    bool any = false;
    size_t p = pos;
    if (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        ReadUnsigned(s, p, 1000000000000ULL, whole);
        any = true;
    }
    double frac = 0, scale = 0.1;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            if (scale > 1e-12) frac += (s[p] - '0') * scale;
            scale /= 10;
            ++p;
            any = true;
        }
    }
    if (!any) return false;
    out = double(whole) + frac;
    pos = p;
    return true;
}

// One npt time: "now", seconds, or h:mm:ss[.frac].
bool ReadNptTime(const std::string& s, size_t& pos, double& out) {
    if (StartsWithNoCase(s, pos, "now")) {
        pos += 3;
        out = 0;
        return true;
    }
    double first = 0;
    if (!ReadDecimal(s, pos, first)) return false;
    if (pos < s.size() && s[pos] == ':') {
        size_t p = pos + 1;
        uint64_t mm = 0;
        double ss = 0;
        if (!ReadUnsigned(s, p, 1000, mm) || mm > 59 || p >= s.size() || s[p] != ':') return false;
        ++p;
        if (!ReadDecimal(s, p, ss) || ss >= 60) return false;
        pos = p;
        out = first * 3600 + double(mm) * 60 + ss;
        return true;
    }
    out = first;
    return true;
}

struct StaticPayload {
    int pt;
    const char* name;
    uint32_t rate;
    unsigned channels;
};

// Payload types with a fixed meaning (RTP/AVP profile), used when the description has no rtpmap.
const StaticPayload kStaticPayloads[] = {
    {0, "PCMU", 8000, 1},     {3, "GSM", 8000, 1},      {4, "G723", 8000, 1},
    {5, "DVI4", 8000, 1},     {6, "DVI4", 16000, 1},    {7, "LPC", 8000, 1},
    {8, "PCMA", 8000, 1},     {9, "G722", 8000, 1},     {10, "L16", 44100, 2},
    {11, "L16", 44100, 1},    {12, "QCELP", 8000, 1},   {13, "CN", 8000, 1},
    {14, "MPA", 90000, 1},    {15, "G728", 8000, 1},    {16, "DVI4", 11025, 1},
    {17, "DVI4", 22050, 1},   {18, "G729", 8000, 1},    {25, "CELB", 90000, 1},
    {26, "JPEG", 90000, 1},   {28, "NV", 90000, 1},     {31, "H261", 90000, 1},
    {32, "MPV", 90000, 1},    {33, "MP2T", 90000, 1},   {34, "H263", 90000, 1},
};

struct PendingMedia {
    std::vector<std::pair<int, std::string>> rtpmaps;
    std::vector<std::pair<int, std::string>> fmtps;
    bool dropped = false;
};

// "<pt> <rest>" of rtpmap and fmtp lines.
bool SplitPayloadPrefix(const std::string& value, int& pt, std::string& rest) {
    size_t pos = 0;
    uint64_t v = 0;
    if (!ReadUnsigned(value, pos, 1000, v) || v > 127) return false;
    if (pos < value.size() && !IsBlank(value[pos])) return false;
    pt = int(v);
    rest = Trim(value.substr(pos));
    return true;
}

std::string ConnectionAddress(const std::string& value) {
    // "IN IP4 239.1.2.3/127" -> "239.1.2.3"
    std::string v = Trim(value);
    size_t a = v.find(' ');
    if (a == std::string::npos) return std::string();
    size_t b = v.find(' ', a + 1);
    if (b == std::string::npos) return std::string();
    std::string addr = Trim(v.substr(b + 1));
    size_t slash = addr.find('/');
    if (slash != std::string::npos) addr.resize(slash);
    return addr;
}

void ParseFmtp(const std::string& text, std::vector<SdpFmtpParam>& out) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string::npos) semi = text.size();
        std::string item = Trim(text.substr(pos, semi - pos));
        pos = semi + 1;
        if (item.empty()) continue;
        SdpFmtpParam p;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            p.key = ToLower(item);
        } else {
            p.key = ToLower(Trim(item.substr(0, eq)));
            p.value = Trim(item.substr(eq + 1));
        }
        if (p.key.empty()) continue;
        bool seen = false;
        for (const auto& q : out) seen = seen || q.key == p.key;
        if (!seen) out.push_back(std::move(p));
    }
}

}  // namespace

bool SdpParseNptRange(const std::string& text, double& start, double& end) {
    std::string t = Trim(text);
    if (!StartsWithNoCase(t, 0, "npt")) return false;
    size_t pos = 3;
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos >= t.size() || (t[pos] != '=' && t[pos] != ':')) return false;
    ++pos;
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    double s = 0, e = -1;
    if (!ReadNptTime(t, pos, s)) return false;
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos < t.size()) {
        if (t[pos] != '-') return false;
        ++pos;
        while (pos < t.size() && IsBlank(t[pos])) ++pos;
        if (pos < t.size() && !ReadNptTime(t, pos, e)) return false;
    }
    start = s;
    end = e;
    return true;
}

std::string SdpResolveControl(const std::string& base, const std::string& control) {
    if (control.empty() || control == "*") return base;
    // An absolute URL has a scheme: letters, digits, "+", "-", "." followed by "://".
    size_t colon = control.find("://");
    if (colon != std::string::npos && colon > 0) {
        bool scheme = true;
        for (size_t i = 0; i < colon; ++i) {
            char c = control[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
            scheme = scheme && ok;
        }
        if (scheme) return control;
    }
    if (base.empty()) return control;
    bool baseSlash = base[base.size() - 1] == '/';
    bool ctlSlash = control[0] == '/';
    if (baseSlash && ctlSlash) return base + control.substr(1);
    if (baseSlash || ctlSlash) return base + control;
    return base + "/" + control;
}

const char* SdpMedia::FmtpValue(const char* key) const {
    if (!key) return nullptr;
    for (const auto& p : fmtp_)
        if (EqualsNoCase(p.key, key)) return p.value.c_str();
    return nullptr;
}

const char* SdpMedia::attrVal_str(const char* key) const {
    const char* v = FmtpValue(key);
    return v ? v : "";
}

uint32_t SdpMedia::FmtpUnsigned(const char* key, uint32_t def) const {
    const char* v = FmtpValue(key);
    uint64_t n = 0;
    if (!v || !ParseUnsignedText(v, 0xFFFFFFFFu, n)) return def;
    return uint32_t(n);
}

const char* SdpMedia::Attribute(const char* name) const {
    for (const auto& a : attributes_)
        if (a.first == name) return a.second.c_str();
    return nullptr;
}

std::string SdpSession::SessionUrl(const std::string& base) const {
    return SdpResolveControl(base, control_);
}

std::string SdpSession::MediaUrl(const SdpMedia& media, const std::string& base) const {
    return SdpResolveControl(SessionUrl(base), media.ControlPath());
}

bool SdpSession::Parse(const char* text, size_t length, std::string* error) {
    *this = SdpSession();
    if (length > kMaxBytes) {
        transport::Log(50, "SDP: description of %zu bytes refused (limit %zu)", length, kMaxBytes);
        if (error) *error = "session description too long";
        return false;
    }
    if (!text) length = 0;

    std::vector<PendingMedia> pending;
    PendingMedia droppedMedia;
    droppedMedia.dropped = true;
    bool inMedia = false;
    bool inDropped = false;

    size_t pos = 0;
    while (pos < length) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', length - pos));
        size_t end = nl ? size_t(nl - text) : length;
        std::string line(text + pos, end - pos);
        pos = end + 1;
        line = Trim(line);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') {
            ++linesSkipped_;
            transport::Log(0, "SDP: skipped line \"%s\"", line.c_str());
            continue;
        }
        char type = line[0];
        std::string value = line.substr(2);

        if (type == 'm') {
            if (media_.size() >= kMaxMedia) {
                ++mediaDropped_;
                inMedia = false;
                inDropped = true;
                continue;
            }
            inDropped = false;
            SdpMedia m;
            size_t p = 0;
            auto word = [&](std::string& w) {
                while (p < value.size() && IsBlank(value[p])) ++p;
                size_t b = p;
                while (p < value.size() && !IsBlank(value[p])) ++p;
                w = value.substr(b, p - b);
                return !w.empty();
            };
            std::string portText, fmt;
            if (!word(m.medium_)) {
                ++linesSkipped_;
                inMedia = false;
                inDropped = true;  // its attributes belong to no media
                continue;
            }
            if (word(portText)) {
                uint64_t port = 0;
                size_t pp = 0;
                if (ReadUnsigned(portText, pp, 65535, port)) m.port_ = unsigned(port);
            }
            word(m.protocol_);
            while (word(fmt)) {
                uint64_t v = 0;
                size_t fp = 0;
                if (ReadUnsigned(fmt, fp, 1000, v) && fp == fmt.size() && v <= 127)
                    m.payloadTypes_.push_back(int(v));
            }
            m.payloadType_ = m.payloadTypes_.empty() ? -1 : m.payloadTypes_[0];
            media_.push_back(std::move(m));
            pending.emplace_back();
            inMedia = true;
            continue;
        }
        if (inDropped) continue;

        SdpMedia* media = inMedia ? &media_.back() : nullptr;
        PendingMedia* pm = inMedia ? &pending.back() : nullptr;
        switch (type) {
        case 's':
            if (!media) name_ = value;
            break;
        case 'i':
            if (!media) info_ = value;
            break;
        case 'c':
            if (media)
                media->connection_ = ConnectionAddress(value);
            else
                connection_ = ConnectionAddress(value);
            break;
        case 'b':
            if (media && StartsWithNoCase(value, 0, "AS:")) {
                uint64_t kbps = 0;
                size_t bp = 3;
                if (ReadUnsigned(value, bp, 0xFFFFFFFFu, kbps)) media->bandwidthKbps_ = unsigned(kbps);
            }
            break;
        case 'a': {
            size_t colon = value.find(':');
            std::string name = Trim(colon == std::string::npos ? value : value.substr(0, colon));
            std::string val = colon == std::string::npos ? std::string() : Trim(value.substr(colon + 1));
            if (!media) {
                if (name == "control") {
                    control_ = val;
                } else if (name == "range") {
                    double s, e;
                    if (SdpParseNptRange(val, s, e)) {
                        rangeStart_ = s;
                        rangeEnd_ = e;
                    }
                }
                break;
            }
            media->attributes_.emplace_back(name, val);
            int pt = 0;
            std::string rest;
            if (name == "rtpmap") {
                if (SplitPayloadPrefix(val, pt, rest))
                    pm->rtpmaps.emplace_back(pt, rest);
                else
                    ++linesSkipped_;
            } else if (name == "fmtp") {
                if (SplitPayloadPrefix(val, pt, rest))
                    pm->fmtps.emplace_back(pt, rest);
                else
                    ++linesSkipped_;
            } else if (name == "control") {
                media->control_ = val;
            } else if (name == "range") {
                double s, e;
                if (SdpParseNptRange(val, s, e)) {
                    media->rangeStart_ = s;
                    media->rangeEnd_ = e;
                    media->ownRange_ = true;
                }
            } else if (name == "sendonly" || name == "recvonly" || name == "sendrecv" ||
                       name == "inactive") {
                media->direction_ = name;
            } else if (name == "x-dimensions") {
                // "640,480"
                size_t p = 0;
                uint64_t w = 0, h = 0;
                if (ReadUnsigned(val, p, 65535, w) && p < val.size() && val[p] == ',') {
                    ++p;
                    if (ReadUnsigned(val, p, 65535, h)) {
                        media->width_ = unsigned(w);
                        media->height_ = unsigned(h);
                    }
                }
            } else if (name == "framesize") {
                // "96 640-480"
                if (SplitPayloadPrefix(val, pt, rest)) {
                    size_t p = 0;
                    uint64_t w = 0, h = 0;
                    if (ReadUnsigned(rest, p, 65535, w) && p < rest.size() && rest[p] == '-') {
                        ++p;
                        if (ReadUnsigned(rest, p, 65535, h)) {
                            media->width_ = unsigned(w);
                            media->height_ = unsigned(h);
                        }
                    }
                }
            } else if (name == "cliprect") {
                // "0,0,480,640": top, left, bottom, right; only when nothing better was given.
                uint64_t v[4] = {0, 0, 0, 0};
                size_t p = 0;
                bool ok = true;
                for (int i = 0; i < 4 && ok; ++i) {
                    ok = ReadUnsigned(val, p, 65535, v[i]);
                    if (ok && i < 3) ok = p < val.size() && val[p++] == ',';
                }
                if (ok && media->width_ == 0 && v[3] >= v[1] && v[2] >= v[0]) {
                    media->width_ = unsigned(v[3] - v[1]);
                    media->height_ = unsigned(v[2] - v[0]);
                }
            } else if (name == "framerate") {
                size_t p = 0;
                double fps = 0;
                if (ReadDecimal(val, p, fps) && fps <= 1000) media->frameRate_ = fps;
            }
            break;
        }
        default:
            break;  // v, o, t, z, k, r, e, p, u: nothing a client needs
        }
    }

    for (size_t i = 0; i < media_.size(); ++i) {
        SdpMedia& m = media_[i];
        const PendingMedia& pm = pending[i];
        if (m.connection_.empty()) m.connection_ = connection_;
        if (!m.ownRange_) {
            m.rangeStart_ = rangeStart_;
            m.rangeEnd_ = rangeEnd_;
        }
        if (m.payloadType_ < 0) continue;
        const std::string* map = nullptr;
        for (const auto& r : pm.rtpmaps)
            if (r.first == m.payloadType_) {
                map = &r.second;
                break;
            }
        if (map) {
            // "<encoding>/<clock rate>[/<channels>]"
            size_t slash = map->find('/');
            m.codecName_ = ToUpper(Trim(map->substr(0, slash)));
            if (slash != std::string::npos) {
                size_t p = slash + 1;
                uint64_t rate = 0;
                if (ReadUnsigned(*map, p, 0xFFFFFFFFu, rate)) m.clockRate_ = uint32_t(rate);
                if (p < map->size() && (*map)[p] == '/') {
                    ++p;
                    uint64_t ch = 0;
                    if (ReadUnsigned(*map, p, 255, ch) && ch > 0) m.channels_ = unsigned(ch);
                }
            }
        } else if (m.payloadType_ < 96) {
            for (const auto& s : kStaticPayloads)
                if (s.pt == m.payloadType_) {
                    m.codecName_ = s.name;
                    m.clockRate_ = s.rate;
                    m.channels_ = s.channels;
                    break;
                }
        }
        for (const auto& f : pm.fmtps)
            if (f.first == m.payloadType_) ParseFmtp(f.second, m.fmtp_);
        if (m.codecName_.empty())
            transport::Log(50, "SDP: %s media with payload type %d has no encoding name", m.medium_.c_str(),
                           m.payloadType_);
    }
    if (mediaDropped_) transport::Log(50, "SDP: %zu media beyond the first %zu left out", mediaDropped_, kMaxMedia);
    return true;
}

}  // namespace transport
