#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// RTCP (RFC 3550): receiver reports and SDES as a receiving client sends them, and the parts of
// a server's compound packets a receiver uses (sender reports for synchronisation, BYE).
namespace transport {

enum RtcpPacketType : uint8_t {
    kRtcpSR = 200,
    kRtcpRR = 201,
    kRtcpSDES = 202,
    kRtcpBYE = 203,
    kRtcpAPP = 204,
};

struct RtcpReportBlock {
    uint32_t ssrc = 0;            // the source reported on
    uint8_t fractionLost = 0;     // since the previous report, in 1/256
    int32_t cumulativeLost = 0;   // 24-bit signed on the wire
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;          // in timestamp units
    uint32_t lastSr = 0;          // middle 32 bits of the last SR's NTP time, 0 without one
    uint32_t delaySinceLastSr = 0;  // in 1/65536 s
};

struct RtcpSenderReport {
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

// What one compound packet carried.
struct RtcpCompound {
    std::vector<RtcpSenderReport> senderReports;
    // Reception report blocks of SR and RR packets, with the SSRC of the reporter.
    std::vector<std::pair<uint32_t, RtcpReportBlock>> reportBlocks;
    // SDES CNAME items as (SSRC, text).
    std::vector<std::pair<uint32_t, std::string>> cnames;
    std::vector<uint32_t> byeSsrcs;
    size_t packets = 0;  // RTCP packets read, of every type
};

enum class RtcpParseError {
    None,
    TooShort,       // less than a 4-byte header
    BadVersion,
    LengthOverrun,  // a packet's length word goes beyond the data
    BadPadding,
    BadBody         // a packet too short for what its count field says
};

// Parses a compound packet. Parsing stops at the first malformed packet; what the packets before
// it carried stays in out, and the error names the fault.
RtcpParseError ParseRtcpCompound(const uint8_t* data, size_t size, RtcpCompound& out);
const char* RtcpParseErrorText(RtcpParseError error);

// Builds compound packets into its own buffer.
class RtcpBuilder {
public:
    static constexpr size_t kMaxBlocks = 31;

    void Clear() { bytes_.clear(); }
    // RR with up to 31 report blocks (the rest are left out).
    void AddReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, size_t count);
    // SDES with one chunk carrying CNAME (cut to 255 bytes).
    void AddSdesCname(uint32_t ssrc, const std::string& cname);
    // BYE for one SSRC, with an optional reason (cut to 255 bytes).
    void AddBye(uint32_t ssrc, const std::string& reason = std::string());

    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Put32(uint32_t v);
    void FinishPacket(size_t start);
    std::vector<uint8_t> bytes_;
};

// NTP time (seconds since 1900 and a 32-bit fraction) to nanoseconds since 1970; NTP seconds with
// the top bit clear are taken as the era after February 2036.
int64_t RtcpNtpToUnixNanos(uint32_t seconds, uint32_t fraction);
void RtcpUnixNanosToNtp(int64_t unixNanos, uint32_t& seconds, uint32_t& fraction);
// The middle 32 bits of an NTP time, as report blocks carry it.
inline uint32_t RtcpNtpMiddle(uint32_t seconds, uint32_t fraction) {
    return (seconds << 16) | (fraction >> 16);
}

// When the next receiver report is due: the first after 2.5 s, then every 5 s, each interval
// spread by a caller-given factor in [0, 1] (0.5 to 1.5 times the interval) so that many clients
// do not report in step. Monotonic nanoseconds.
class RtcpReportTimer {
public:
    static constexpr int64_t kIntervalNanos = 5000000000LL;
    void Start(int64_t monoNanos, double spread01);
    bool Due(int64_t monoNanos) const { return started_ && monoNanos >= next_; }
    void Sent(int64_t monoNanos, double spread01);
    int64_t NextDue() const { return started_ ? next_ : -1; }

private:
    static int64_t Spread(int64_t interval, double spread01);
    int64_t next_ = 0;
    bool started_ = false;
};

}  // namespace transport
