#include "platform/streaming/DepackMpeg4Generic.h"

namespace transport {
namespace {

// Bits of an AU-header section, most significant first.
class Bits {
public:
    Bits(const uint8_t* data, size_t bits) : data_(data), bits_(bits) {}
    bool Read(unsigned n, uint32_t& v) {
        if (n > bits_ - pos_) return false;
        v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return true;
    }
    size_t Left() const { return bits_ - pos_; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

}  // namespace

DepackMpeg4Generic::DepackMpeg4Generic(const Mpeg4GenericConfig& c) : Depacketizer("MPEG4-GENERIC"), config_(c) {
    valid_ = c.sizeLength <= kMaxFieldBits && c.indexLength <= kMaxFieldBits &&
             c.indexDeltaLength <= kMaxFieldBits && c.ctsDeltaLength <= kMaxFieldBits &&
             c.dtsDeltaLength <= kMaxFieldBits && c.streamStateIndication <= kMaxFieldBits;
}

void DepackMpeg4Generic::Take(const DepackPacket& pk, bool lossBefore) {
    if (!valid_) {
        NoteDrop(stats_.unsupported, "AU-header field longer than 32 bits");
        return;
    }
    if (lossBefore && joining_) {
        ResetState();
        NoteDrop(stats_.incompleteUnits, "fragmented access unit cut by packet loss");
    }
    const uint8_t* p = pk.payload;
    const size_t n = pk.size;
    if (config_.sizeLength == 0) {
        // No AU headers: each payload is one access unit.
        Emit(p, n, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
        return;
    }
    if (n < 2) {
        NoteDrop(stats_.malformed, "payload shorter than its AU-headers-length");
        return;
    }
    const size_t headerBits = size_t((p[0] << 8) | p[1]);
    const size_t headerBytes = (headerBits + 7) / 8;
    if (headerBytes > n - 2) {
        NoteDrop(stats_.badAggregates, "AU headers longer than their payload");
        if (joining_) ResetState();
        return;
    }
    Bits bits(p + 2, headerBits);
    aus_.clear();
    size_t dataPos = 2 + headerBytes;
    bool ok = true;
    while (bits.Left() > 0) {
        uint32_t size = 0, skip = 0;
        ok = bits.Read(config_.sizeLength, size) &&
             bits.Read(aus_.empty() ? config_.indexLength : config_.indexDeltaLength, skip);
        if (ok && config_.ctsDeltaLength) {
            uint32_t flag = 0;
            ok = bits.Read(1, flag) && (!flag || bits.Read(config_.ctsDeltaLength, skip));
        }
        if (ok && config_.dtsDeltaLength) {
            uint32_t flag = 0;
            ok = bits.Read(1, flag) && (!flag || bits.Read(config_.dtsDeltaLength, skip));
        }
        if (ok && config_.randomAccessIndication) ok = bits.Read(1, skip);
        if (ok && config_.streamStateIndication) ok = bits.Read(config_.streamStateIndication, skip);
        if (!ok) break;
        aus_.push_back(Au{dataPos, size});
        dataPos += size;
    }
    const size_t data = n - (2 + headerBytes);
    if (!ok || aus_.empty()) {
        NoteDrop(stats_.badAggregates, "AU-header section that does not parse");
        if (joining_) ResetState();
        return;
    }
    // One AU larger than the rest of the payload is a fragment of it.
    if (aus_.size() == 1 && aus_[0].size > data) {
        const uint32_t size = uint32_t(aus_[0].size);
        if (size > kMaxUnitBytes) {
            NoteDrop(stats_.oversizeUnits, "access unit beyond the frame cap");
            ResetState();
            return;
        }
        if (joining_ && (size != expected_ || pk.timestamp != timestamp_ || unit_.size() + data > size)) {
            ResetState();
            NoteDrop(stats_.incompleteUnits, "fragmented access unit without its end");
        }
        if (!joining_) {
            joining_ = true;
            expected_ = size;
            timestamp_ = pk.timestamp;
            unit_.clear();
        }
        unit_.insert(unit_.end(), p + 2 + headerBytes, p + n);
        if (unit_.size() == expected_) {
            joining_ = false;
            Emit(unit_.data(), unit_.size(), timestamp_, pk.sequence,
                 kDepackFragmented | (pk.marker ? kDepackMarker : 0));
        }
        return;
    }
    if (joining_) {
        ResetState();
        NoteDrop(stats_.incompleteUnits, "fragmented access unit without its end");
    }
    size_t total = 0;
    for (const Au& a : aus_) total += a.size;
    if (total > data) {
        NoteDrop(stats_.badAggregates, "AU sizes that overrun their payload");
        return;
    }
    for (size_t i = 0; i < aus_.size(); ++i) {
        uint32_t flags = aus_.size() > 1 ? kDepackAggregated : 0;
        if (i + 1 == aus_.size() && pk.marker) flags |= kDepackMarker;
        if (aus_[i].size) Emit(p + aus_[i].offset, aus_[i].size, pk.timestamp, pk.sequence, flags);
    }
}

}  // namespace transport
