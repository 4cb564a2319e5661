#include "platform/streaming/DepackH264.h"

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

void DepackH264::Take(const DepackPacket& pk, bool lossBefore) {
    const uint8_t* p = pk.payload;
    unsigned type = p[0] & 0x1F;
    if (lossBefore && fu_.Active()) {
        fu_.Abandon();
        NoteDrop(stats_.incompleteUnits, "fragmented NAL unit cut by packet loss");
    }
    if (type != 28 && fu_.Active()) {
        fu_.Abandon();
        NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
    }
    if (type >= 1 && type <= 23) {
        Emit(p, pk.size, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
        return;
    }
    switch (type) {
    case 24: TakeAggregate(pk, 1, lossBefore); return;   // STAP-A
    case 25: TakeAggregate(pk, 3, lossBefore); return;   // STAP-B: decoding order number skipped
    case 28: TakeFragment(pk, lossBefore); return;       // FU-A
    case 26:
    case 27:
    case 29:
        NoteDrop(stats_.unsupported, "interleaved-mode packet (MTAP or FU-B)");
        return;
    default:
        NoteDrop(stats_.unsupported, "NAL unit of undefined type");
        return;
    }
}

void DepackH264::TakeAggregate(const DepackPacket& pk, size_t skip, bool) {
    const uint8_t* p = pk.payload;
    const size_t n = pk.size;
    // Check every size first: a packet whose sizes overrun it is dropped whole.
    size_t pos = skip;
    size_t count = 0;
    bool ok = n > skip;
    while (ok && pos < n) {
        if (n - pos < 2) {
            ok = false;
            break;
        }
        size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        if (len == 0 || len > n - pos) {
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
    pos = skip;
    for (size_t i = 0; i < count; ++i) {
        size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        uint32_t flags = kDepackAggregated;
        if (i + 1 == count && pk.marker) flags |= kDepackMarker;
        Emit(p + pos, len, pk.timestamp, pk.sequence, flags);
        pos += len;
    }
}

void DepackH264::TakeFragment(const DepackPacket& pk, bool) {
    const uint8_t* p = pk.payload;
    if (pk.size < 2) {
        if (fu_.Active()) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit with a broken fragment");
        }
        NoteDrop(stats_.malformed, "fragment shorter than its headers");
        return;
    }
    uint8_t indicator = p[0];
    uint8_t header = p[1];
    bool start = (header & 0x80) != 0;
    bool end = (header & 0x40) != 0;
    uint8_t nal = uint8_t((indicator & 0xE0) | (header & 0x1F));
    if (start) {
        if (fu_.Active()) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
        }
        fu_.Start(&nal, 1, pk.timestamp);
    } else {
        if (!fu_.Active()) {
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
        if (fu_.Timestamp() != pk.timestamp || fu_.Data()[0] != nal) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
    }
    if (!fu_.Append(p + 2, pk.size - 2)) {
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
