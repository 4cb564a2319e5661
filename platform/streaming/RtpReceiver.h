#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/streaming/RtcpPacket.h"
#include "platform/streaming/RtpPacket.h"

class UsageEnvironment;

// Receiving side of one RTP stream without I/O: the caller feeds datagrams (or interleaved frames)
// with their arrival time and takes the packets back in sequence order, with presentation times,
// loss counts and the figures of its receiver reports.
namespace transport {

// Presentation times of one source. Before a sender report: the wall clock at the first packet plus
// the timestamp distance over the clock rate (timestamps followed through 32-bit wrap); from the
// first sender report on: the sender's NTP clock.
class RtpTimeline {
public:
    explicit RtpTimeline(uint32_t clockRate = 90000) { SetClockRate(clockRate); }
    void SetClockRate(uint32_t clockRate);
    uint32_t ClockRate() const { return rate_; }
    // Nanoseconds since 1970 of a packet with this timestamp; the first call anchors the local
    // base at wallNanos. synced tells whether the time came from a sender report.
    int64_t Presentation(uint32_t timestamp, int64_t wallNanos, bool& synced);
    void OnSenderReport(uint32_t rtpTimestamp, int64_t senderUnixNanos);
    bool Synced() const { return haveSr_; }
    void Reset();

private:
    int64_t TicksToNanos(int64_t ticks) const;
    uint32_t rate_ = 90000;
    bool anchored_ = false;
    uint32_t lastTs_ = 0;
    int64_t extTs_ = 0;      // timestamps followed through wrap, relative to the first packet
    int64_t baseWall_ = 0;
    bool haveSr_ = false;
    uint32_t srTs_ = 0;
    int64_t srNanos_ = 0;
};

struct RtpReceiverConfig {
    uint32_t clockRate = 90000;
    int payloadType = -1;        // packets of other payload types are dropped; < 0 takes any
    unsigned reorderWindow = 32; // packets held while a gap waits to be filled; 1 for TCP
    int64_t maxHoldNanos = 150000000;  // a gap older than this is given up as loss
};

// One packet handed back in order. The pointers stay valid until the next call of Next or Reset
// (Feed, Expire and Flush leave the packet last handed back alone).
struct RtpDelivered {
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    uint16_t sequence = 0;
    uint32_t extendedSequence = 0;  // cycles << 16 | sequence
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    bool marker = false;
    uint32_t lostBefore = 0;        // packets given up right before this one
    bool afterRestart = false;      // first packet of a new source or a sequence restart
    int64_t arrivalWallNanos = 0;
    int64_t presentationNanos = 0;  // see RtpTimeline
    bool synchronized = false;      // presentation time from the sender's clock
    bool hasExtension = false;
    uint16_t extensionProfile = 0;
    const uint8_t* extension = nullptr;
    size_t extensionSize = 0;
};

struct RtpReceiverStats {
    uint64_t datagrams = 0;       // everything fed
    uint64_t accepted = 0;        // valid packets taken into the window
    uint64_t delivered = 0;
    uint64_t lost = 0;            // sequence numbers given up
    uint64_t duplicates = 0;
    uint64_t late = 0;            // arrived after their place was delivered or given up
    uint64_t reordered = 0;       // arrived after a later packet, still in time
    uint64_t invalid = 0;         // failed header checks
    uint64_t wrongPayloadType = 0;
    uint64_t sourceChanges = 0;   // a new SSRC took over
    uint64_t restarts = 0;        // sequence jumps taken as a restart of the same source
    uint64_t overflow = 0;        // dropped because the caller did not take packets
    uint64_t senderReports = 0;   // sender reports applied
};

class RtpReceiver {
public:
    enum class FeedResult { Accepted, Duplicate, Late, Invalid, WrongPayloadType };

    static constexpr int kMaxDropout = 3000;  // forward jump still taken as loss
    static constexpr int kMaxMisorder = 100;  // backward step still taken as a late packet
    static constexpr size_t kMaxReady = 4096; // packets waiting for the caller
    static constexpr size_t kMaxWindow = 1024;

    explicit RtpReceiver(const RtpReceiverConfig& config = RtpReceiverConfig());

    // One datagram with its arrival time (wall clock for presentation times, monotonic for
    // jitter and hold times).
    FeedResult Feed(const uint8_t* data, size_t size, int64_t wallNanos, int64_t monoNanos);
    // The next packet in order, if any.
    bool Next(RtpDelivered& out);
    // Gives up gaps held longer than the hold time; call it when NextDeadline has passed.
    void Expire(int64_t monoNanos);
    // Gives up every gap (end of stream): everything held becomes ready.
    void Flush();
    // Monotonic time at which Expire has work, -1 when nothing waits behind a gap.
    int64_t NextDeadline() const;

    // A sender report of the RTCP channel; reports of other sources are ignored.
    void OnSenderReport(const RtcpSenderReport& sr, int64_t monoNanos);
    // Whether the last delivered packet's time came from the sender's clock.
    bool HasBeenSynchronizedUsingRtcp() const { return lastSynced_; }

    // Reception report block for our next receiver report; moves the interval counters on.
    // False before the first packet.
    bool MakeReportBlock(int64_t monoNanos, RtcpReportBlock& block);

    // Play position of the stream: the start of the PLAY range, the scale and, when the PLAY
    // reply had RTP-Info, the sequence number and timestamp it named.
    void SetPlayInfo(double playStart, double scale, bool haveRtpInfo, uint16_t seq, uint32_t rtpTime);
    // Normal play time of a delivered packet; 0 without RTP-Info.
    double NormalPlayTime(uint32_t timestamp) const;

    bool HaveSource() const { return started_; }
    uint32_t Ssrc() const { return ssrc_; }
    uint32_t ClockRate() const { return timeline_.ClockRate(); }
    const RtpReceiverStats& Stats() const { return stats_; }
    void Reset();
    // The sender's oddities (broken packets, changes of source) are logged through env's
    // peer-line rate (none: each as it comes).
    void SetEnvironment(UsageEnvironment* env) { env_ = env; }

private:
    struct Slot {
        bool used = false;
        int64_t ext = 0;
        std::vector<uint8_t> bytes;
        size_t size = 0;
        int64_t wall = 0;
        int64_t mono = 0;
        size_t payloadOffset = 0;
        size_t payloadSize = 0;
        size_t extOffset = 0;
        size_t extSize = 0;
        uint16_t extProfile = 0;
        bool hasExt = false;
        uint32_t timestamp = 0;
        uint8_t payloadType = 0;
        bool marker = false;
        // Filled when the packet becomes ready.
        uint32_t lostBefore = 0;
        bool afterRestart = false;
        int64_t presentation = 0;
        bool synced = false;
    };

    void StartSource(uint32_t ssrc, uint16_t seq, int64_t monoNanos);
    void EndStartHold();
    void RestartSequence(uint16_t seq);
    size_t SlotOf(int64_t ext) const;
    void MakeReady(Slot& slot);
    void ReleaseContiguous();
    void SkipTo(int64_t ext);  // gives up everything before ext
    bool OldestHeld(int64_t& ext, int64_t& mono) const;
    std::vector<uint8_t> TakeBuffer();
    void Recycle(std::vector<uint8_t>& buffer);
    void UpdateJitter(uint32_t timestamp, int64_t monoNanos);

    RtpReceiverConfig config_;
    RtpTimeline timeline_;
    std::vector<Slot> slots_;
    std::vector<Slot> ready_;
    size_t readPos_ = 0;
    Slot current_;
    std::vector<std::vector<uint8_t>> pool_;
    RtpReceiverStats stats_;
    UsageEnvironment* env_ = nullptr;

    bool started_ = false;
    uint32_t ssrc_ = 0;
    int64_t next_ = 0;       // extended sequence of the next packet to hand back
    int64_t maxExt_ = -1;    // highest extended sequence accepted
    int64_t baseExt_ = 0;    // first extended sequence of the source
    int badSeq_ = -1;        // sequence that would confirm a restart
    size_t held_ = 0;
    uint32_t pendingLost_ = 0;
    bool pendingRestart_ = false;
    bool lastSynced_ = false;
    // At the start of a source nothing is handed back until a few packets (or the hold time) have
    // come, so that a packet overtaken by the first one is still put in front of it.
    bool startHold_ = false;
    int64_t startMono_ = 0;
    unsigned startCount_ = 0;

    // Jitter (RFC 3550 A.8) and report intervals (A.3).
    bool haveTransit_ = false;
    uint32_t lastArrivalTs_ = 0;
    int64_t lastArrivalMono_ = 0;
    double jitter_ = 0;
    uint64_t received_ = 0;
    uint64_t expectedPrior_ = 0;
    uint64_t receivedPrior_ = 0;

    // Last sender report of our source.
    bool haveSr_ = false;
    uint32_t srSsrc_ = 0;
    uint32_t srMiddle_ = 0;
    int64_t srMono_ = 0;
    uint32_t srRtp_ = 0;
    int64_t srNanos_ = 0;

    double playStart_ = 0;
    double scale_ = 1;
    bool haveRtpInfo_ = false;
    uint32_t rtpInfoTime_ = 0;
};

}  // namespace transport
