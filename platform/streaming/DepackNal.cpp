#include "platform/streaming/DepackNal.h"

#include <cstring>

namespace transport {

void DepackFragmentBuffer::Start(const uint8_t* header, size_t headerSize, uint32_t timestamp) {
    bytes_.clear();
    bytes_.insert(bytes_.end(), header, header + headerSize);
    timestamp_ = timestamp;
    active_ = true;
}

bool DepackFragmentBuffer::Append(const uint8_t* data, size_t size) {
    if (size > Depacketizer::kMaxUnitBytes - bytes_.size()) {
        Abandon();
        return false;
    }
    bytes_.insert(bytes_.end(), data, data + size);
    return true;
}

void NalDepacketizer::AbandonOpen(const char* why) {
    if (!fu_.Active()) return;
    fu_.Abandon();
    NoteDrop(stats_.incompleteUnits, why);
}

void NalDepacketizer::EndOpenFragment(bool lossBefore, bool fragment) {
    if (lossBefore) AbandonOpen("fragmented NAL unit cut by packet loss");
    if (!fragment) AbandonOpen("fragmented NAL unit without its end");
}

void NalDepacketizer::DropBroken(const char* what) {
    AbandonOpen("fragmented NAL unit with a broken fragment");
    NoteDrop(stats_.malformed, what);
}

void NalDepacketizer::TakeAggregate(const DepackPacket& pk, const AggregateLayout& layout) {
    const uint8_t* p = pk.payload;
    const size_t n = pk.size;
    // Check every size first: a packet whose sizes overrun it is dropped whole.
    size_t pos = layout.header;
    size_t count = 0;
    bool ok = n > layout.header;
    while (ok && pos < n) {
        const size_t order = count == 0 ? layout.firstOrderBytes : layout.laterOrderBytes;
        if (n - pos < order + 2) {
            ok = false;
            break;
        }
        pos += order;
        const size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        if (len < layout.minUnit || len > n - pos) {
            ok = false;
            break;
        }
        pos += len;
        ++count;
    }
    if (!ok || count == 0) {
        NoteDrop(stats_.badAggregates, "aggregation packet whose unit sizes overrun it");
        return;
    }
    pos = layout.header;
    for (size_t i = 0; i < count; ++i) {
        pos += i == 0 ? layout.firstOrderBytes : layout.laterOrderBytes;
        const size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        uint32_t flags = kDepackAggregated;
        if (i + 1 == count && pk.marker) flags |= kDepackMarker;
        Emit(p + pos, len, pk.timestamp, pk.sequence, flags);
        pos += len;
    }
}

void NalDepacketizer::TakeFragment(const DepackPacket& pk, const uint8_t* nal, size_t headerSize, bool start,
                                   bool end, size_t payloadOffset) {
    if (pk.size < payloadOffset) {
        DropBroken("fragment shorter than its headers");
        return;
    }
    if (start) {
        AbandonOpen("fragmented NAL unit without its end");
        fu_.Start(nal, headerSize, pk.timestamp);
    } else {
        if (!fu_.Active()) {
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
        if (fu_.Timestamp() != pk.timestamp || std::memcmp(fu_.Data(), nal, headerSize) != 0) {
            AbandonOpen("fragmented NAL unit without its end");
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
    }
    if (!fu_.Append(pk.payload + payloadOffset, pk.size - payloadOffset)) {
        NoteDrop(stats_.oversizeUnits, "fragmented NAL unit beyond the frame cap");
        return;
    }
    // A start fragment that is also the end carries a whole unit; it is taken as such.
    if (end) {
        fu_.Finish();
        Emit(fu_.Data(), fu_.Size(), fu_.Timestamp(), pk.sequence,
             kDepackFragmented | (pk.marker ? kDepackMarker : 0));
    }
}

}  // namespace transport
