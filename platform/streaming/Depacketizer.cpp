#include "platform/streaming/Depacketizer.h"

#include <cstring>

#include "platform/streaming/DepackAudio.h"
#include "platform/streaming/DepackH264.h"
#include "platform/streaming/DepackH265.h"
#include "platform/streaming/DepackJoined.h"
#include "platform/streaming/DepackJpeg.h"
#include "platform/streaming/DepackMpeg4Generic.h"
#include "platform/streaming/RtpPacket.h"
#include "platform/streaming/SdpSession.h"
#include "platform/streaming/StreamingEnvironment.h"

namespace transport {

void Depacketizer::Push(const DepackPacket& packet) {
    if (read_ < units_.size()) stats_.unreadUnits += units_.size() - read_;
    units_.clear();
    read_ = 0;
    ++stats_.packets;
    bool loss = false;
    if (packet.restart && haveSeq_) {
        haveSeq_ = false;
        lossPending_ = false;
        ResetState();
    }
    if (haveSeq_) {
        if (packet.sequence == lastSeq_ || RtpSeqBefore(packet.sequence, lastSeq_)) {
            // Repeated or stepping back: never join it to what came after.
            NoteDrop(stats_.outOfOrder, "packet out of sequence order");
            return;
        }
        loss = packet.sequence != uint16_t(lastSeq_ + 1);
    }
    haveSeq_ = true;
    lastSeq_ = packet.sequence;
    if (loss) lossPending_ = true;
    if (!packet.payload || packet.size == 0) {
        NoteDrop(stats_.emptyPackets, "empty payload");
        return;
    }
    Take(packet, loss);
}

bool Depacketizer::Next(DepackUnit& unit) {
    if (read_ >= units_.size()) return false;
    unit = units_[read_++];
    return true;
}

void Depacketizer::Reset() {
    units_.clear();
    read_ = 0;
    haveSeq_ = false;
    lossPending_ = false;
    ResetState();
}

void Depacketizer::Emit(const uint8_t* data, size_t size, uint32_t timestamp, uint16_t sequence, uint32_t flags) {
    if (lossPending_) {
        flags |= kDepackAfterLoss;
        lossPending_ = false;
    }
    DepackUnit u;
    u.data = data;
    u.size = size;
    u.timestamp = timestamp;
    u.sequence = sequence;
    u.flags = flags;
    units_.push_back(u);
    ++stats_.units;
    stats_.bytes += size;
}

void Depacketizer::NoteDrop(uint64_t& counter, const char* what) {
    ++counter;
    size_t kind = size_t(reinterpret_cast<const char*>(&counter) - reinterpret_cast<const char*>(&stats_)) /
                  sizeof(uint64_t);
    uint32_t bit = kind < 32 ? (1u << kind) : 0;
    if (bit && !(loggedKinds_ & bit)) {
        loggedKinds_ |= bit;
        transport::Log(50, "%s depacketiser: dropped %s (logged once)", codec_.c_str(), what);
    } else {
        transport::Log(0, "%s depacketiser: dropped %s", codec_.c_str(), what);
    }
}

namespace {

Mpeg4GenericConfig Mpeg4GenericFromFmtp(const SdpMedia* media) {
    Mpeg4GenericConfig c;
    if (!media) return c;
    // The modes' fixed field lengths, for senders that leave them out.
    const char* mode = media->FmtpValue("mode");
    const std::string m = mode ? mode : "";
    if (m == "AAC-hbr" || m == "aac-hbr") {
        c.sizeLength = 13;
        c.indexLength = c.indexDeltaLength = 3;
    } else if (m == "AAC-lbr" || m == "aac-lbr") {
        c.sizeLength = 6;
        c.indexLength = c.indexDeltaLength = 2;
    }
    c.sizeLength = media->FmtpUnsigned("sizelength", c.sizeLength);
    c.indexLength = media->FmtpUnsigned("indexlength", c.indexLength);
    c.indexDeltaLength = media->FmtpUnsigned("indexdeltalength", c.indexDeltaLength);
    c.ctsDeltaLength = media->FmtpUnsigned("ctsdeltalength", 0);
    c.dtsDeltaLength = media->FmtpUnsigned("dtsdeltalength", 0);
    c.randomAccessIndication = media->FmtpUnsigned("randomaccessindication", 0) != 0;
    c.streamStateIndication = media->FmtpUnsigned("streamstateindication", 0);
    return c;
}

}  // namespace

std::unique_ptr<Depacketizer> CreateDepacketizer(const std::string& codecName, const SdpMedia* media) {
    if (codecName == "H264") return std::unique_ptr<Depacketizer>(new DepackH264());
    if (codecName == "H265") {
        // Decoding-order fields are present when the sender may reorder NAL units.
        bool donl = media && (media->FmtpUnsigned("sprop-max-don-diff", 0) > 0 ||
                              media->FmtpUnsigned("sprop-depack-buf-nalus", 0) > 0);
        return std::unique_ptr<Depacketizer>(new DepackH265(donl));
    }
    if (codecName == "JPEG")
        return std::unique_ptr<Depacketizer>(new DepackJpeg(media ? media->VideoWidth() : 0, media ? media->VideoHeight() : 0));
    if (codecName == "MP4V-ES" || codecName == "METADATA" || codecName == "VND.ONVIF.METADATA")
        return std::unique_ptr<Depacketizer>(new DepackJoined(codecName));
    if (codecName == "MPEG4-GENERIC") return std::unique_ptr<Depacketizer>(new DepackMpeg4Generic(Mpeg4GenericFromFmtp(media)));
    if (codecName == "PCMU" || codecName == "PCMA" || codecName == "G726-32" || codecName == "L16") {
        unsigned channels = media ? media->Channels() : 1;
        return std::unique_ptr<Depacketizer>(new DepackAudio(codecName, channels));
    }
    return nullptr;
}

size_t DepackCopyOut(const DepackUnit& unit, uint8_t* to, size_t capacity, size_t& truncated) {
    size_t n = unit.size;
    if (!to) capacity = 0;
    if (n > capacity) n = capacity;
    if (n) std::memcpy(to, unit.data, n);
    truncated = unit.size - n;
    return n;
}

}  // namespace transport
