#pragma once
// The read source of one RTP subsession: received packets go through the reorder window of an
// RtpReceiver and the codec's depacketiser, and come out one frame per getNextFrame (a whole NAL
// unit without start code for H.264/H.265, one payload for audio; the whole RTP payload for
// codecs without a depacketiser).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/BufferedPacket.h"
#include "platform/streaming/Depacketizer.h"
#include "platform/streaming/FramedSource.h"
#include "platform/streaming/RtcpPacket.h"
#include "platform/streaming/RtpReceiver.h"

namespace transport {

class SdpMedia;
struct SubsessionRecord;

struct RtpSourceStats {
    uint64_t framesDelivered = 0;
    uint64_t bytesDelivered = 0;
    uint64_t truncatedFrames = 0;
    uint64_t packetsRefused = 0;  // refused by the receiver (invalid, late, duplicate)
    uint64_t packetsDropped = 0;  // thrown away unread because the consumer stopped asking
};

class TransportRTPSource : public FramedSource {
public:
    // Packets kept for a consumer that is not asking for frames; beyond this the held ones are
    // thrown away (a consumer that stopped reading must not make the source grow without end).
    static constexpr unsigned kMaxBacklogPackets = 256;

    // codecName upper case; clockRate 0 takes 90000 for video and 8000 otherwise. Over a stream
    // connection (interleaved TCP, the tunnel) packets cannot be reordered, so nothing is held.
    static TransportRTPSource* createNew(UsageEnvironment& env, const SdpMedia& media, bool overStreamConnection);

    // Receiving. IncomingPacket takes the bytes of one RTP packet (they are copied). The buffered
    // form is for receivers that fill a packet themselves: take the free packet, reset and fill
    // it, and hand it back with ProcessPacket.
    void IncomingPacket(const unsigned char* data, unsigned length);
    TransportBufferedPacket* GetFreePacket() { return &packet_; }
    void ProcessPacket(TransportBufferedPacket* packet);

    // A sender report of this source's SSRC: later frames get the sender's clock.
    void OnSenderReport(const RtcpSenderReport& sr);
    // The last delivered frame's time came from the sender's clock.
    bool hasBeenSynchronizedUsingRTCP() const { return synced_; }
    // Reception report block for a receiver report; false before the first packet.
    bool MakeReportBlock(RtcpReportBlock& block);

    // Normal play time of a delivered presentation time, from the PLAY reply's range start,
    // scale and RTP-Info in record; 0 without RTP-Info or before the first frame.
    double NormalPlayTime(const struct timeval& presentationTime, const SubsessionRecord& record) const;

    bool isRTPSource() const override { return true; }
    unsigned timestampFrequency() const { return receiver_.ClockRate(); }
    uint32_t lastReceivedSSRC() const { return receiver_.Ssrc(); }
    const std::string& codecName() const { return codec_; }
    bool hasDepacketizer() const { return depack_ != nullptr; }
    const RtpReceiverStats& ReceiverStats() const { return receiver_.Stats(); }
    // Null without a depacketiser.
    const DepackStats* DepacketizerStats() const { return depack_ ? &depack_->Stats() : nullptr; }
    const RtpSourceStats& Stats() const { return stats_; }
    // Frames ready to be delivered without another packet (tests).
    bool HasPendingFrame();

protected:
    TransportRTPSource(UsageEnvironment& env, const SdpMedia& media, bool overStreamConnection);
    ~TransportRTPSource() override;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;

private:
    struct Frame {
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint32_t flags = 0;  // kDepack... flags
    };

    void Feed(const unsigned char* data, unsigned length, int64_t wallNanos, int64_t monoNanos);
    // Delivers while the consumer waits and frames are ready; never nested.
    void Pump();
    bool TakeFrame(Frame& frame);
    void Deliver(const Frame& frame);
    void ArmExpiry();
    void DropBacklog();
    void ScheduleWake();
    unsigned DurationMicros(size_t bytes) const;

    std::string codec_;
    unsigned channels_;
    bool audio_;
    RtpReceiver receiver_;
    std::unique_ptr<Depacketizer> depack_;
    TransportBufferedPacket packet_;
    // The payload of the packet being depacketised, in the receiver's packet last handed back
    // (kept until its next Next); frames point into it until the next Push.
    const uint8_t* payload_ = nullptr;
    size_t payloadSize_ = 0;
    bool havePayload_ = false;   // raw-payload codecs: payload_ holds an undelivered frame
    bool delivering_ = false;
    // Facts of the packet last taken from the receiver.
    int64_t presentationNanos_ = 0;
    int64_t arrivalWallNanos_ = 0;
    uint32_t timestamp_ = 0;
    bool packetSynced_ = false;
    bool packetMarker_ = false;
    bool pendingLoss_ = false;
    bool pendingRestart_ = false;
    // Facts of the frame last delivered.
    bool synced_ = false;
    bool haveDelivered_ = false;
    int64_t deliveredPresentationNanos_ = 0;
    uint32_t deliveredTimestamp_ = 0;

    Frame pending_;
    bool havePending_ = false;
    std::shared_ptr<bool> alive_;
    unsigned backlog_ = 0;        // packets fed since the consumer last took a frame
    bool backlogLogged_ = false;
    TaskScheduler::TaskId expiryTask_ = 0;
    int64_t expiryDue_ = -1;
    TaskScheduler::TaskId wakeTask_ = 0;
    RtpSourceStats stats_;
};

}  // namespace transport
