#include "platform/streaming/RtpReceiver.h"

#include <algorithm>
#include <cstring>

#include "platform/streaming/StreamingEnvironment.h"
#include "platform/streaming/UsageEnvironment.h"

namespace transport {

// ---- RtpTimeline ----

void RtpTimeline::SetClockRate(uint32_t clockRate) {
    if (clockRate < 1) {
        transport::Log(50, "RTP: clock rate 0 replaced by 90000");
        clockRate = 90000;
    }
    rate_ = clockRate;
}

void RtpTimeline::Reset() {
    anchored_ = false;
    lastTs_ = 0;
    extTs_ = 0;
    baseWall_ = 0;
    haveSr_ = false;
    srTs_ = 0;
    srNanos_ = 0;
}

int64_t RtpTimeline::TicksToNanos(int64_t ticks) const {
    // Split so that the product cannot overflow for any 64-bit tick count seen in practice.
    int64_t secs = ticks / int64_t(rate_);
    int64_t rem = ticks % int64_t(rate_);
    return secs * 1000000000LL + rem * 1000000000LL / int64_t(rate_);
}

int64_t RtpTimeline::Presentation(uint32_t timestamp, int64_t wallNanos, bool& synced) {
    if (!anchored_) {
        anchored_ = true;
        lastTs_ = timestamp;
        extTs_ = 0;
        baseWall_ = wallNanos;
    } else {
        extTs_ += int32_t(timestamp - lastTs_);
        lastTs_ = timestamp;
    }
    if (haveSr_) {
        synced = true;
        return srNanos_ + TicksToNanos(int32_t(timestamp - srTs_));
    }
    synced = false;
    return baseWall_ + TicksToNanos(extTs_);
}

void RtpTimeline::OnSenderReport(uint32_t rtpTimestamp, int64_t senderUnixNanos) {
    haveSr_ = true;
    srTs_ = rtpTimestamp;
    srNanos_ = senderUnixNanos;
}

// ---- RtpReceiver ----

RtpReceiver::RtpReceiver(const RtpReceiverConfig& config) : config_(config), timeline_(config.clockRate) {
    if (config_.reorderWindow < 1) config_.reorderWindow = 1;
    if (config_.reorderWindow > kMaxWindow) config_.reorderWindow = kMaxWindow;
    if (config_.maxHoldNanos < 0) config_.maxHoldNanos = 0;
    slots_.resize(config_.reorderWindow);
    ready_.reserve(64);
}

void RtpReceiver::Reset() {
    for (Slot& s : slots_) {
        s.used = false;
        Recycle(s.bytes);
    }
    for (size_t i = readPos_; i < ready_.size(); ++i) Recycle(ready_[i].bytes);
    ready_.clear();
    readPos_ = 0;
    Recycle(current_.bytes);
    stats_ = RtpReceiverStats();
    timeline_.Reset();
    started_ = false;
    ssrc_ = 0;
    next_ = 0;
    maxExt_ = -1;
    baseExt_ = 0;
    badSeq_ = -1;
    held_ = 0;
    pendingLost_ = 0;
    pendingRestart_ = false;
    lastSynced_ = false;
    startHold_ = false;
    startCount_ = 0;
    haveTransit_ = false;
    jitter_ = 0;
    received_ = expectedPrior_ = receivedPrior_ = 0;
    haveSr_ = false;
}

std::vector<uint8_t> RtpReceiver::TakeBuffer() {
    if (pool_.empty()) return std::vector<uint8_t>();
    std::vector<uint8_t> b = std::move(pool_.back());
    pool_.pop_back();
    return b;
}

void RtpReceiver::Recycle(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() == 0) return;
    if (pool_.size() < slots_.size() + 8) pool_.push_back(std::move(buffer));
    buffer = std::vector<uint8_t>();
}

void RtpReceiver::StartSource(uint32_t ssrc, uint16_t seq, int64_t monoNanos) {
    if (started_) {
        ++stats_.sourceChanges;
        LogPeerLine(env_, 25, "RTP: source 0x%08x replaces 0x%08x", ssrc, ssrc_);
        Flush();
        timeline_.Reset();
        haveTransit_ = false;
        jitter_ = 0;
        received_ = expectedPrior_ = receivedPrior_ = 0;
    }
    started_ = true;
    ssrc_ = ssrc;
    next_ = seq;
    maxExt_ = int64_t(seq) - 1;
    baseExt_ = seq;
    badSeq_ = -1;
    pendingRestart_ = stats_.accepted > 0;
    startHold_ = slots_.size() > 1;
    startMono_ = monoNanos;
    startCount_ = 0;
    // A sender report that came before the first packet of this source still counts.
    if (haveSr_ && srSsrc_ == ssrc) timeline_.OnSenderReport(srRtp_, srNanos_);
    else haveSr_ = false;
}

void RtpReceiver::RestartSequence(uint16_t seq) {
    ++stats_.restarts;
    LogPeerLine(env_, 25, "RTP: source 0x%08x restarted its sequence at %u", ssrc_, unsigned(seq));
    Flush();
    // Keep the extended numbering rising so that report figures stay monotonic.
    int64_t ext = (maxExt_ + 1) & ~int64_t(0xFFFF);
    ext += seq;
    if (ext <= maxExt_) ext += 0x10000;
    // The jump itself is no loss: move the report base along with it.
    baseExt_ += ext - (maxExt_ + 1);
    next_ = ext;
    maxExt_ = ext - 1;
    badSeq_ = -1;
    pendingLost_ = 0;
    pendingRestart_ = true;
}

void RtpReceiver::MakeReady(Slot& slot) {
    slot.used = false;
    --held_;
    if (ready_.size() - readPos_ >= kMaxReady) {
        ++stats_.overflow;
        Recycle(slot.bytes);
        return;
    }
    slot.lostBefore = pendingLost_;
    pendingLost_ = 0;
    slot.afterRestart = pendingRestart_;
    pendingRestart_ = false;
    slot.presentation = timeline_.Presentation(slot.timestamp, slot.wall, slot.synced);
    ready_.push_back(std::move(slot));
    slot.bytes = std::vector<uint8_t>();
}

size_t RtpReceiver::SlotOf(int64_t ext) const {
    // A packet that overtook the first one across the wrap has a number below 0: the slot is the
    // remainder taken upwards. A window of a power of two (32, or 1 on TCP) masks instead of
    // dividing in 64 bits per packet.
    const size_t w = slots_.size();
    if ((w & (w - 1)) == 0) return size_t(uint32_t(uint64_t(ext)) & uint32_t(w - 1));
    const int64_t r = ext % int64_t(w);
    return size_t(r < 0 ? r + int64_t(w) : r);
}

void RtpReceiver::ReleaseContiguous() {
    for (;;) {
        Slot& s = slots_[SlotOf(next_)];
        if (!s.used || s.ext != next_) break;
        MakeReady(s);
        ++next_;
    }
}

void RtpReceiver::SkipTo(int64_t ext) {
    while (next_ < ext) {
        Slot& s = slots_[SlotOf(next_)];
        if (s.used && s.ext == next_) {
            MakeReady(s);
        } else {
            ++stats_.lost;
            ++pendingLost_;
        }
        ++next_;
    }
}

bool RtpReceiver::OldestHeld(int64_t& ext, int64_t& mono) const {
    if (held_ == 0) return false;
    bool found = false;
    for (const Slot& s : slots_) {
        if (!s.used) continue;
        if (!found || s.ext < ext) {
            ext = s.ext;
            mono = s.mono;
            found = true;
        }
    }
    return found;
}

void RtpReceiver::UpdateJitter(uint32_t timestamp, int64_t monoNanos) {
    if (haveTransit_) {
        double arrivalTicks = double(monoNanos - lastArrivalMono_) * double(timeline_.ClockRate()) / 1e9;
        double d = arrivalTicks - double(int32_t(timestamp - lastArrivalTs_));
        if (d < 0) d = -d;
        jitter_ += (d - jitter_) / 16.0;
        if (jitter_ > 4e9) jitter_ = 4e9;
    }
    haveTransit_ = true;
    lastArrivalTs_ = timestamp;
    lastArrivalMono_ = monoNanos;
}

RtpReceiver::FeedResult RtpReceiver::Feed(const uint8_t* data, size_t size, int64_t wallNanos, int64_t monoNanos) {
    ++stats_.datagrams;
    RtpHeader h;
    RtpParseError err = ParseRtpPacket(data, size, h);
    if (err != RtpParseError::None) {
        if (stats_.invalid++ == 0 || stats_.invalid % 1000 == 0)
            LogPeerLine(env_, 50, "RTP: packet of %zu bytes dropped: %s (%llu so far)", size, RtpParseErrorText(err),
                        static_cast<unsigned long long>(stats_.invalid));
        return FeedResult::Invalid;
    }
    if (config_.payloadType >= 0 && h.payloadType != config_.payloadType) {
        if (stats_.wrongPayloadType++ == 0)
            LogPeerLine(env_, 50, "RTP: payload type %u dropped, expecting %d", unsigned(h.payloadType),
                        config_.payloadType);
        return FeedResult::WrongPayloadType;
    }
    if (!started_ || h.ssrc != ssrc_) StartSource(h.ssrc, h.sequence, monoNanos);

    int delta = int16_t(uint16_t(h.sequence - uint16_t(next_)));
    int64_t ext = next_ + delta;
    if (ext <= maxExt_ - kMaxMisorder || ext > maxExt_ + kMaxDropout) {
        // Far outside: a stray packet, or the sender started over. Two packets in a row confirm it.
        if (badSeq_ >= 0 && h.sequence == uint16_t(badSeq_)) {
            RestartSequence(h.sequence);
            ext = next_;
            delta = 0;
        } else {
            badSeq_ = uint16_t(h.sequence + 1);
            ++stats_.late;
            return FeedResult::Late;
        }
    } else if (delta < 0) {
        if (startHold_ && maxExt_ - ext < int64_t(slots_.size())) {
            // Overtaken at the start: it becomes the first packet.
            next_ = ext;
            if (ext < baseExt_) baseExt_ = ext;
        } else {
            ++stats_.late;
            return FeedResult::Late;
        }
    }
    badSeq_ = -1;

    const size_t w = slots_.size();
    if (ext - next_ >= int64_t(w)) {
        EndStartHold();
        SkipTo(ext - int64_t(w) + 1);
    }
    Slot& slot = slots_[SlotOf(ext)];
    if (slot.used) {
        ++stats_.duplicates;
        return FeedResult::Duplicate;
    }

    if (slot.bytes.capacity() == 0) slot.bytes = TakeBuffer();
    if (slot.bytes.size() < size) slot.bytes.resize(size);
    std::memcpy(slot.bytes.data(), data, size);
    slot.used = true;
    slot.ext = ext;
    slot.size = size;
    slot.wall = wallNanos;
    slot.mono = monoNanos;
    slot.payloadOffset = size_t(h.payload - data);
    slot.payloadSize = h.payloadSize;
    slot.hasExt = h.hasExtension;
    slot.extProfile = h.extensionProfile;
    slot.extOffset = h.extension ? size_t(h.extension - data) : 0;
    slot.extSize = h.extensionSize;
    slot.timestamp = h.timestamp;
    slot.payloadType = h.payloadType;
    slot.marker = h.marker;
    ++held_;
    ++stats_.accepted;
    ++received_;
    if (ext < maxExt_) ++stats_.reordered;
    if (ext > maxExt_) maxExt_ = ext;
    UpdateJitter(h.timestamp, monoNanos);

    if (startHold_ && ++startCount_ >= std::min<size_t>(w / 2, 16)) EndStartHold();
    if (!startHold_) ReleaseContiguous();
    Expire(monoNanos);
    return FeedResult::Accepted;
}

void RtpReceiver::EndStartHold() {
    if (!startHold_) return;
    startHold_ = false;
    ReleaseContiguous();
}

void RtpReceiver::Expire(int64_t monoNanos) {
    if (startHold_ && monoNanos - startMono_ >= config_.maxHoldNanos) EndStartHold();
    if (startHold_) return;
    int64_t ext = 0, mono = 0;
    while (OldestHeld(ext, mono) && ext > next_ && monoNanos - mono >= config_.maxHoldNanos) {
        SkipTo(ext);
        ReleaseContiguous();
    }
}

void RtpReceiver::Flush() {
    EndStartHold();
    int64_t ext = 0, mono = 0;
    while (OldestHeld(ext, mono)) {
        SkipTo(ext);
        ReleaseContiguous();
    }
}

int64_t RtpReceiver::NextDeadline() const {
    if (startHold_) return startMono_ + config_.maxHoldNanos;
    int64_t ext = 0, mono = 0;
    if (!OldestHeld(ext, mono)) return -1;
    return mono + config_.maxHoldNanos;
}

bool RtpReceiver::Next(RtpDelivered& out) {
    Recycle(current_.bytes);
    if (readPos_ >= ready_.size()) {
        ready_.clear();
        readPos_ = 0;
        return false;
    }
    current_ = std::move(ready_[readPos_]);
    ready_[readPos_].bytes = std::vector<uint8_t>();
    if (++readPos_ == ready_.size()) {
        ready_.clear();
        readPos_ = 0;
    }
    const Slot& s = current_;
    out = RtpDelivered();
    out.payload = s.bytes.data() + s.payloadOffset;
    out.payloadSize = s.payloadSize;
    out.sequence = uint16_t(s.ext);
    out.extendedSequence = uint32_t(uint64_t(s.ext));
    out.timestamp = s.timestamp;
    out.ssrc = ssrc_;
    out.payloadType = s.payloadType;
    out.marker = s.marker;
    out.lostBefore = s.lostBefore;
    out.afterRestart = s.afterRestart;
    out.arrivalWallNanos = s.wall;
    out.presentationNanos = s.presentation;
    out.synchronized = s.synced;
    out.hasExtension = s.hasExt;
    out.extensionProfile = s.extProfile;
    out.extension = s.hasExt ? s.bytes.data() + s.extOffset : nullptr;
    out.extensionSize = s.extSize;
    lastSynced_ = s.synced;
    ++stats_.delivered;
    return true;
}

void RtpReceiver::OnSenderReport(const RtcpSenderReport& sr, int64_t monoNanos) {
    if (started_ && sr.ssrc != ssrc_) return;
    haveSr_ = true;
    srSsrc_ = sr.ssrc;
    srMiddle_ = RtcpNtpMiddle(sr.ntpSeconds, sr.ntpFraction);
    srMono_ = monoNanos;
    srRtp_ = sr.rtpTimestamp;
    srNanos_ = RtcpNtpToUnixNanos(sr.ntpSeconds, sr.ntpFraction);
    if (started_) {
        timeline_.OnSenderReport(srRtp_, srNanos_);
        ++stats_.senderReports;
    }
}

bool RtpReceiver::MakeReportBlock(int64_t monoNanos, RtcpReportBlock& b) {
    if (!started_) return false;
    b = RtcpReportBlock();
    b.ssrc = ssrc_;
    int64_t highest = maxExt_ < baseExt_ ? baseExt_ - 1 : maxExt_;
    uint64_t expected = uint64_t(highest - baseExt_ + 1);
    int64_t lost = int64_t(expected) - int64_t(received_);
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    b.cumulativeLost = int32_t(lost);
    uint64_t expectedInterval = expected - expectedPrior_;
    uint64_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
    if (expectedInterval > 0 && lostInterval > 0)
        b.fractionLost = uint8_t((uint64_t(lostInterval) << 8) / expectedInterval);
    b.extendedHighestSeq = uint32_t(uint64_t(highest < 0 ? 0 : highest));
    b.jitter = uint32_t(jitter_);
    if (haveSr_ && srSsrc_ == ssrc_) {
        b.lastSr = srMiddle_;
        int64_t delay = monoNanos - srMono_;
        if (delay < 0) delay = 0;
        uint64_t d = (uint64_t(delay) << 16) / 1000000000ULL;
        b.delaySinceLastSr = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(d);
    }
    return true;
}

void RtpReceiver::SetPlayInfo(double playStart, double scale, bool haveRtpInfo, uint16_t, uint32_t rtpTime) {
    playStart_ = playStart;
    scale_ = scale;
    haveRtpInfo_ = haveRtpInfo;
    rtpInfoTime_ = rtpTime;
}

double RtpReceiver::NormalPlayTime(uint32_t timestamp) const {
    if (!haveRtpInfo_) return 0;
    double offset = double(int32_t(timestamp - rtpInfoTime_)) / double(timeline_.ClockRate());
    return playStart_ + offset * scale_;
}

}  // namespace transport
