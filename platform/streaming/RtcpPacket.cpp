#include "platform/streaming/RtcpPacket.h"

namespace transport {
namespace {

uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

RtcpReportBlock ReadBlock(const uint8_t* p) {
    RtcpReportBlock b;
    b.ssrc = Get32(p);
    b.fractionLost = p[4];
    uint32_t lost = (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    b.cumulativeLost = (lost & 0x800000) ? int32_t(lost) - 0x1000000 : int32_t(lost);
    b.extendedHighestSeq = Get32(p + 8);
    b.jitter = Get32(p + 12);
    b.lastSr = Get32(p + 16);
    b.delaySinceLastSr = Get32(p + 20);
    return b;
}

constexpr int64_t kNtpUnixOffset = 2208988800LL;  // seconds from 1900 to 1970

}  // namespace

RtcpParseError ParseRtcpCompound(const uint8_t* data, size_t size, RtcpCompound& out) {
    out = RtcpCompound();
    if (!data || size < 4) return RtcpParseError::TooShort;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < 4) return RtcpParseError::TooShort;
        const uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2) return RtcpParseError::BadVersion;
        bool padding = (p[0] & 0x20) != 0;
        unsigned count = p[0] & 0x1F;
        uint8_t type = p[1];
        size_t len = (size_t((p[2] << 8) | p[3]) + 1) * 4;
        if (len > size - pos) return RtcpParseError::LengthOverrun;
        size_t body = len - 4;
        if (padding) {
            size_t pad = p[len - 1];
            if (pad == 0 || pad > body) return RtcpParseError::BadPadding;
            body -= pad;
        }
        const uint8_t* b = p + 4;
        switch (type) {
        case kRtcpSR: {
            if (body < 24 + size_t(count) * 24) return RtcpParseError::BadBody;
            RtcpSenderReport sr;
            sr.ssrc = Get32(b);
            sr.ntpSeconds = Get32(b + 4);
            sr.ntpFraction = Get32(b + 8);
            sr.rtpTimestamp = Get32(b + 12);
            sr.packetCount = Get32(b + 16);
            sr.octetCount = Get32(b + 20);
            out.senderReports.push_back(sr);
            for (unsigned i = 0; i < count; ++i)
                out.reportBlocks.emplace_back(sr.ssrc, ReadBlock(b + 24 + i * 24));
            break;
        }
        case kRtcpRR: {
            if (body < 4 + size_t(count) * 24) return RtcpParseError::BadBody;
            uint32_t ssrc = Get32(b);
            for (unsigned i = 0; i < count; ++i) out.reportBlocks.emplace_back(ssrc, ReadBlock(b + 4 + i * 24));
            break;
        }
        case kRtcpSDES: {
            size_t q = 0;
            for (unsigned chunk = 0; chunk < count; ++chunk) {
                if (body - q < 4) return RtcpParseError::BadBody;
                uint32_t ssrc = Get32(b + q);
                q += 4;
                // Items until a zero type byte; the chunk then pads to a 32-bit boundary.
                for (;;) {
                    if (q >= body) return RtcpParseError::BadBody;
                    uint8_t itemType = b[q];
                    if (itemType == 0) {
                        q = (q + 4) & ~size_t(3);
                        break;
                    }
                    if (body - q < 2) return RtcpParseError::BadBody;
                    size_t itemLen = b[q + 1];
                    if (body - q - 2 < itemLen) return RtcpParseError::BadBody;
                    if (itemType == 1)
                        out.cnames.emplace_back(ssrc, std::string(reinterpret_cast<const char*>(b + q + 2), itemLen));
                    q += 2 + itemLen;
                }
                if (q > body) q = body;
            }
            break;
        }
        case kRtcpBYE:
            if (body < size_t(count) * 4) return RtcpParseError::BadBody;
            for (unsigned i = 0; i < count; ++i) out.byeSsrcs.push_back(Get32(b + i * 4));
            break;
        default:
            break;  // APP, XR and others: nothing a receiver needs
        }
        ++out.packets;
        pos += len;
    }
    return RtcpParseError::None;
}

const char* RtcpParseErrorText(RtcpParseError error) {
    switch (error) {
    case RtcpParseError::None: return "ok";
    case RtcpParseError::TooShort: return "shorter than an RTCP header";
    case RtcpParseError::BadVersion: return "not RTCP version 2";
    case RtcpParseError::LengthOverrun: return "packet length beyond the data";
    case RtcpParseError::BadPadding: return "bad padding count";
    case RtcpParseError::BadBody: return "packet body shorter than its counts";
    }
    return "?";
}

void RtcpBuilder::Put32(uint32_t v) {
    bytes_.push_back(uint8_t(v >> 24));
    bytes_.push_back(uint8_t(v >> 16));
    bytes_.push_back(uint8_t(v >> 8));
    bytes_.push_back(uint8_t(v));
}

void RtcpBuilder::FinishPacket(size_t start) {
    while ((bytes_.size() - start) % 4) bytes_.push_back(0);
    size_t words = (bytes_.size() - start) / 4 - 1;
    bytes_[start + 2] = uint8_t(words >> 8);
    bytes_[start + 3] = uint8_t(words);
}

void RtcpBuilder::AddReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, size_t count) {
    if (!blocks) count = 0;
    if (count > kMaxBlocks) count = kMaxBlocks;
    size_t start = bytes_.size();
    bytes_.push_back(uint8_t(0x80 | count));
    bytes_.push_back(kRtcpRR);
    bytes_.push_back(0);
    bytes_.push_back(0);
    Put32(ssrc);
    for (size_t i = 0; i < count; ++i) {
        const RtcpReportBlock& b = blocks[i];
        Put32(b.ssrc);
        int32_t lost = b.cumulativeLost;
        if (lost > 0x7FFFFF) lost = 0x7FFFFF;
        if (lost < -0x800000) lost = -0x800000;
        uint32_t lost24 = uint32_t(lost) & 0xFFFFFF;
        Put32((uint32_t(b.fractionLost) << 24) | lost24);
        Put32(b.extendedHighestSeq);
        Put32(b.jitter);
        Put32(b.lastSr);
        Put32(b.delaySinceLastSr);
    }
    FinishPacket(start);
}

void RtcpBuilder::AddSdesCname(uint32_t ssrc, const std::string& cname) {
    size_t start = bytes_.size();
    bytes_.push_back(0x81);
    bytes_.push_back(kRtcpSDES);
    bytes_.push_back(0);
    bytes_.push_back(0);
    Put32(ssrc);
    size_t n = cname.size() > 255 ? 255 : cname.size();
    bytes_.push_back(1);  // CNAME
    bytes_.push_back(uint8_t(n));
    bytes_.insert(bytes_.end(), cname.begin(), cname.begin() + n);
    // The item list ends with a zero byte and pads to 32 bits: always at least one zero.
    bytes_.push_back(0);
    FinishPacket(start);
}

void RtcpBuilder::AddBye(uint32_t ssrc, const std::string& reason) {
    size_t start = bytes_.size();
    bytes_.push_back(0x81);
    bytes_.push_back(kRtcpBYE);
    bytes_.push_back(0);
    bytes_.push_back(0);
    Put32(ssrc);
    if (!reason.empty()) {
        size_t n = reason.size() > 255 ? 255 : reason.size();
        bytes_.push_back(uint8_t(n));
        bytes_.insert(bytes_.end(), reason.begin(), reason.begin() + n);
    }
    FinishPacket(start);
}

int64_t RtcpNtpToUnixNanos(uint32_t seconds, uint32_t fraction) {
    int64_t s = int64_t(seconds);
    if (!(seconds & 0x80000000u)) s += 0x100000000LL;  // era 1 (from 2036-02-07)
    int64_t ns = int64_t((uint64_t(fraction) * 1000000000ULL) >> 32);
    return (s - kNtpUnixOffset) * 1000000000LL + ns;
}

void RtcpUnixNanosToNtp(int64_t unixNanos, uint32_t& seconds, uint32_t& fraction) {
    int64_t s = unixNanos / 1000000000LL;
    int64_t ns = unixNanos % 1000000000LL;
    if (ns < 0) {
        ns += 1000000000LL;
        --s;
    }
    seconds = uint32_t(uint64_t(s + kNtpUnixOffset));
    fraction = uint32_t((uint64_t(ns) << 32) / 1000000000ULL);
}

int64_t RtcpReportTimer::Spread(int64_t interval, double spread01) {
    if (!(spread01 >= 0)) spread01 = 0.5;  // NaN too
    if (spread01 > 1) spread01 = 1;
    return int64_t(double(interval) * (0.5 + spread01));
}

void RtcpReportTimer::Start(int64_t monoNanos, double spread01) {
    started_ = true;
    next_ = monoNanos + Spread(kIntervalNanos / 2, spread01);
}

void RtcpReportTimer::Sent(int64_t monoNanos, double spread01) {
    started_ = true;
    next_ = monoNanos + Spread(kIntervalNanos, spread01);
}

}  // namespace transport
