/*
 * Turns RTP packets into frames for one consumer. Feed hands each packet to the receiver, which
 * orders it, and Pump then delivers as long as the consumer is waiting: TakeFrame first empties
 * the depacketiser (or the raw payload) and only then takes the next packet, and Deliver fills the
 * frame fields and calls the consumer. Frames point into the packet last taken, so no further
 * packet may be taken while one of its frames is unread. Delivery also starts from two scheduler
 * tasks, a wake after a request and an expiry for gaps. The consumer may close the source during
 * delivery, which is what the alive_ flag is for.
 */
#include "platform/streaming/RtpSource.h"

#include "platform/streaming/SdpSession.h"
#include "platform/streaming/StreamingEnvironment.h"
#include "platform/streaming/Transport.h"

namespace transport {
namespace {

struct timeval NanosToTimeval(int64_t nanos) {
    struct timeval tv {};
    int64_t sec = nanos / 1000000000LL;
    int64_t rem = nanos % 1000000000LL;
    // Division truncates toward zero, but tv_usec must not be negative. So -1 ns becomes second -1
    // with 999999 microseconds, not second 0 with a negative rest.
    if (rem < 0) {
        rem += 1000000000LL;
        --sec;
    }
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(rem / 1000);
    return tv;
}

int64_t TimevalToNanos(const struct timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000000LL + int64_t(tv.tv_usec) * 1000LL;
}

bool IsAudioCodec(const std::string& codec) {
    return codec == "PCMU" || codec == "PCMA" || codec == "L16" || codec == "G726-32" || codec == "MPEG4-GENERIC";
}

}  // namespace

TransportRTPSource* TransportRTPSource::createNew(UsageEnvironment& env, const SdpMedia& media,
                                                  bool overStreamConnection) {
    return new TransportRTPSource(env, media, overStreamConnection);
}

// An SDP without a clock rate gets 8000 for audio and 90000 for anything else; the codec name also
// counts, so PCMU under another medium still gets 8000.
static RtpReceiverConfig MakeConfig(const SdpMedia& media, bool overStreamConnection) {
    RtpReceiverConfig c;
    uint32_t rate = media.ClockRate();
    if (rate == 0) rate = (media.Medium() == "audio" || IsAudioCodec(media.CodecName())) ? 8000 : 90000;
    c.clockRate = rate;
    // Cameras do not always send the payload type they announced; the port or channel is ours.
    c.payloadType = -1;
    if (overStreamConnection) c.reorderWindow = 1;
    return c;
}

TransportRTPSource::TransportRTPSource(UsageEnvironment& env, const SdpMedia& media, bool overStreamConnection)
    : FramedSource(env),
      codec_(media.CodecName()),
      channels_(media.Channels() ? media.Channels() : 1),
      audio_(media.Medium() == "audio" || IsAudioCodec(media.CodecName())),
      receiver_(MakeConfig(media, overStreamConnection)),
      depack_(CreateDepacketizer(media.CodecName(), &media)),
      alive_(std::make_shared<bool>(true)) {
    receiver_.SetEnvironment(&env);
}

// This can run inside Pump, called by the consumer. Functions further up the stack hold their own
// copy of alive_ and read false from it after this object is gone.
TransportRTPSource::~TransportRTPSource() {
    *alive_ = false;
    TaskScheduler& s = envir().taskScheduler();
    // Both tasks capture this, so neither may outlive the source.
    if (expiryTask_) s.cancelDelayed(expiryTask_);
    if (wakeTask_) s.cancelDelayed(wakeTask_);
}

void TransportRTPSource::IncomingPacket(const unsigned char* data, unsigned length) {
    Feed(data, length, transport::WallNanos(), transport::MonoNanos());
}

void TransportRTPSource::ProcessPacket(TransportBufferedPacket* packet) {
    if (!packet) return;
    int64_t wall = packet->arrivalWallNanos();
    int64_t mono = packet->arrivalMonoNanos();
    // Both times zero means the filler of the packet did not stamp it, so it counts as arriving
    // now.
    if (wall == 0 && mono == 0) {
        wall = transport::WallNanos();
        mono = transport::MonoNanos();
    }
    Feed(packet->data(), packet->dataSize(), wall, mono);
    packet->reset();
}

void TransportRTPSource::Feed(const unsigned char* data, unsigned length, int64_t wallNanos, int64_t monoNanos) {
    if (!data || length == 0) return;
    RtpReceiver::FeedResult r = receiver_.Feed(data, length, wallNanos, monoNanos);
    // A refused packet does not end the call: Pump and ArmExpiry still run, and it still counts
    // towards the backlog.
    if (r != RtpReceiver::FeedResult::Accepted) ++stats_.packetsRefused;
    // Packets count only while no request is open, and Deliver sets the count back to 0. The 257th
    // in a row without a frame taken triggers the drop.
    if (!isCurrentlyAwaitingData() && ++backlog_ > kMaxBacklogPackets) DropBacklog();
    std::shared_ptr<bool> alive = alive_;
    Pump();
    if (*alive) ArmExpiry();
}

void TransportRTPSource::OnSenderReport(const RtcpSenderReport& sr) {
    receiver_.OnSenderReport(sr, transport::MonoNanos());
}

bool TransportRTPSource::MakeReportBlock(RtcpReportBlock& block) {
    return receiver_.MakeReportBlock(transport::MonoNanos(), block);
}

// The signed 32-bit difference carries across timestamp wrap: 16 minus 0xFFFFFFF0 gives 32.
// Example at 90000 Hz, start 10, scale 2: the last frame lies 90000 ticks after the RTP-Info time
// and the asked time 0.5 s after that frame, so 135000 ticks are 1.5 s and the result is 13.
double TransportRTPSource::NormalPlayTime(const struct timeval& presentationTime, const SubsessionRecord& record) const {
    if (!record.haveRtpInfo || !haveDelivered_) return 0;
    const double rate = double(receiver_.ClockRate());
    // The timestamp that belongs to the presentation time, from the last delivered frame.
    const double ticks = double(TimevalToNanos(presentationTime) - deliveredPresentationNanos_) * rate / 1e9;
    const double sinceInfo = double(int32_t(deliveredTimestamp_ - record.rtpInfoTime)) + ticks;
    return record.playStart + sinceInfo / rate * record.playScale;
}

void TransportRTPSource::doGetNextFrame() {
    // Inside our own delivery loop the loop takes the request; from anywhere else a task does,
    // so that the consumer is not called from inside its own request.
    if (delivering_) return;
    ScheduleWake();
}

void TransportRTPSource::doStopGettingFrames() {
    if (wakeTask_) envir().taskScheduler().cancelDelayed(wakeTask_);
}

void TransportRTPSource::ScheduleWake() {
    if (wakeTask_) return;
    wakeTask_ = envir().taskScheduler().scheduleDelayed(0, [this] {
        // Cleared before Pump, since the consumer may close the source in there and no member may
        // be touched afterwards.
        wakeTask_ = 0;
        Pump();
    });
}

bool TransportRTPSource::HasPendingFrame() {
    // Only used outside delivery; a frame taken here is kept for the next request.
    if (havePending_) return true;
    havePending_ = TakeFrame(pending_);
    return havePending_;
}

// A consumer that asks for its next frame from within its callback is served by another turn of
// this loop, not by a nested call, so the stack does not grow with the number of frames.
void TransportRTPSource::Pump() {
    if (delivering_) return;
    delivering_ = true;
    std::shared_ptr<bool> alive = alive_;
    while (isCurrentlyAwaitingData()) {
        Frame f;
        bool got = true;
        // A frame taken early by HasPendingFrame goes first, or frames would come out of order.
        if (havePending_) {
            f = pending_;
            havePending_ = false;
        } else {
            got = TakeFrame(f);
        }
        // Returns without resetting delivering_, because the member no longer exists.
        if (!*alive) return;
        if (!got) break;
        Deliver(f);
        if (!*alive) return;  // closed by its consumer
    }
    delivering_ = false;
}

// Loops until a frame comes out or the receiver has no packet ready. One packet may yield several
// frames, or none when it holds only part of a unit.
bool TransportRTPSource::TakeFrame(Frame& frame) {
    std::shared_ptr<bool> alive = alive_;
    for (;;) {
        if (depack_) {
            DepackUnit u;
            if (depack_->Next(u)) {
                frame.data = u.data;
                frame.size = u.size;
                frame.flags = u.flags;
                return true;
            }
        } else if (havePayload_) {
            havePayload_ = false;
            frame.data = payload_;
            frame.size = payloadSize_;
            frame.flags = packetMarker_ ? kDepackMarker : 0;
            return true;
        }
        RtpDelivered p;
        if (!receiver_.Next(p)) return false;
        // No copy: the receiver keeps this packet until its next Next, which comes only once the
        // depacketiser's units (pointing into the payload) are all taken.
        payload_ = p.payload;
        payloadSize_ = p.payloadSize;
        presentationNanos_ = p.presentationNanos;
        arrivalWallNanos_ = p.arrivalWallNanos;
        timestamp_ = p.timestamp;
        packetSynced_ = p.synchronized;
        packetMarker_ = p.marker;
        // Loss and restart stay set until a frame is delivered, so a packet that yields no frame
        // passes them on to the next one that does.
        if (p.lostBefore) pendingLoss_ = true;
        if (p.afterRestart) pendingRestart_ = true;
        if (p.hasExtension && p.extension)
            deliverExtensionData(p.extension, static_cast<unsigned>(p.extensionSize), p.extensionProfile);
        if (!*alive) return false;  // closed by the extension function
        if (depack_) {
            DepackPacket dp;
            dp.payload = payload_;
            dp.size = payloadSize_;
            dp.sequence = p.sequence;
            dp.timestamp = p.timestamp;
            dp.marker = p.marker;
            dp.restart = p.afterRestart;
            depack_->Push(dp);
        } else if (payloadSize_ > 0) {
            // An empty payload makes no frame; the loop goes on to the next packet.
            havePayload_ = true;
        }
    }
}

// 160 bytes of PCMU at 8000 Hz are 160 samples, so 20000 microseconds; 80 bytes of G726-32 give
// the same at two samples a byte. 0 means unknown, as for video and MPEG4-GENERIC.
unsigned TransportRTPSource::DurationMicros(size_t bytes) const {
    if (!audio_) return 0;
    uint64_t samples = 0;
    if (codec_ == "PCMU" || codec_ == "PCMA")
        samples = bytes;
    else if (codec_ == "G726-32")
        samples = uint64_t(bytes) * 2;
    else if (codec_ == "L16")
        samples = bytes / (2 * uint64_t(channels_));
    else
        return 0;
    uint64_t rate = receiver_.ClockRate();
    if (rate == 0) return 0;
    return static_cast<unsigned>(samples * 1000000ULL / rate);
}

void TransportRTPSource::Deliver(const Frame& f) {
    DepackUnit u;
    u.data = f.data;
    u.size = f.size;
    size_t truncated = 0;
    size_t n = DepackCopyOut(u, fTo, fMaxSize, truncated);
    fFrameSize = static_cast<unsigned>(n);
    fNumTruncatedBytes = static_cast<unsigned>(truncated);
    fPresentationTime = NanosToTimeval(presentationNanos_);
    // Computed from the full size, so a frame cut to the consumer's buffer keeps its real
    // duration.
    fDurationInMicroseconds = DurationMicros(f.size);
    fSecondTime = NanosToTimeval(arrivalWallNanos_);
    ext::FrameFlags flags;
    if (f.flags & kDepackMarker) flags.Set(ext::FrameFlags::kMarker);
    if ((f.flags & kDepackAfterLoss) || pendingLoss_) flags.Set(ext::FrameFlags::kAfterLoss);
    if (f.flags & kDepackAggregated) flags.Set(ext::FrameFlags::kAggregated);
    if (f.flags & kDepackFragmented) flags.Set(ext::FrameFlags::kFragmented);
    if (pendingRestart_) flags.Set(ext::FrameFlags::kRestart);
    if (packetSynced_) flags.Set(ext::FrameFlags::kSynchronized);
    if (truncated) flags.Set(ext::FrameFlags::kTruncated);
    fFrameFlags = flags;
    // Only the first frame after a loss or restart carries the flag from here. All bookkeeping is
    // done before afterGetting, in which the consumer may ask again or close the source.
    pendingLoss_ = false;
    pendingRestart_ = false;

    synced_ = packetSynced_;
    haveDelivered_ = true;
    deliveredPresentationNanos_ = presentationNanos_;
    deliveredTimestamp_ = timestamp_;
    backlog_ = 0;
    ++stats_.framesDelivered;
    stats_.bytesDelivered += n;
    if (truncated) ++stats_.truncatedFrames;
    afterGetting(this);
}

// Takes the packets that are ready; those behind an open gap stay in the receiver. Next also
// releases the packet that payload_ and pending_ point into, so both are marked empty here.
void TransportRTPSource::DropBacklog() {
    uint64_t dropped = 0;
    RtpDelivered p;
    while (receiver_.Next(p)) ++dropped;
    if (depack_) {
        DepackUnit u;
        while (depack_->Next(u)) {
        }
        depack_->Reset();  // a fragment begun before the drop must not be joined to what follows
    }
    havePayload_ = false;
    havePending_ = false;
    // The next frame delivered is flagged as following a loss, as the receiver itself knows of
    // none.
    pendingLoss_ = true;
    backlog_ = 0;
    stats_.packetsDropped += dropped;
    if (!backlogLogged_) {
        backlogLogged_ = true;
        transport::Log(50, "RTP source (%s): frames not asked for; %llu packets dropped (logged once)", codec_.c_str(),
                       static_cast<unsigned long long>(dropped));
    }
}

void TransportRTPSource::ArmExpiry() {
    const int64_t due = receiver_.NextDeadline();
    if (due < 0) return;
    TaskScheduler& s = envir().taskScheduler();
    if (expiryTask_) {
        // An earlier timer may stay: when it fires, it arms the next one for whatever is still
        // due.
        if (expiryDue_ <= due) return;
        s.cancelDelayed(expiryTask_);
    }
    // Rounded up, so that the task does not run before the deadline: 1500 ns become 2
    // microseconds.
    int64_t delayMicros = (due - transport::MonoNanos() + 999) / 1000;
    if (delayMicros < 0) delayMicros = 0;
    expiryDue_ = due;
    expiryTask_ = s.scheduleDelayed(delayMicros, [this] {
        expiryTask_ = 0;
        expiryDue_ = -1;
        receiver_.Expire(transport::MonoNanos());
        std::shared_ptr<bool> alive = alive_;
        Pump();
        if (*alive) ArmExpiry();
    });
}

}  // namespace transport
