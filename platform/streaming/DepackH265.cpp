#include "platform/streaming/DepackH265.h"

namespace transport {

void DepackH265::Take(const DepackPacket& pk, bool lossBefore) {
    const uint8_t* p = pk.payload;
    if (pk.size < 2) {
        if (fu_.Active()) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit with a broken fragment");
        }
        NoteDrop(stats_.malformed, "payload shorter than its NAL unit header");
        return;
    }
    unsigned type = (p[0] >> 1) & 0x3F;
    if (lossBefore && fu_.Active()) {
        fu_.Abandon();
        NoteDrop(stats_.incompleteUnits, "fragmented NAL unit cut by packet loss");
    }
    if (type != 49 && fu_.Active()) {
        fu_.Abandon();
        NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
    }
    if (type <= 47) {
        Emit(p, pk.size, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
        return;
    }
    if (type == 48) {
        TakeAggregate(pk);
    } else if (type == 49) {
        TakeFragment(pk);
    } else {
        NoteDrop(stats_.unsupported, "PACI or reserved packet type");
    }
}

void DepackH265::TakeAggregate(const DepackPacket& pk) {
    const uint8_t* p = pk.payload;
    const size_t n = pk.size;
    // Check every size first: a packet whose sizes overrun it is dropped whole.
    size_t pos = 2;
    size_t count = 0;
    bool ok = true;
    while (pos < n) {
        size_t don = donl_ ? (count == 0 ? 2 : 1) : 0;
        if (n - pos < don + 2) {
            ok = false;
            break;
        }
        pos += don;
        size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        if (len < 2 || len > n - pos) {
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
    pos = 2;
    for (size_t i = 0; i < count; ++i) {
        pos += donl_ ? (i == 0 ? 2 : 1) : 0;
        size_t len = size_t((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        uint32_t flags = kDepackAggregated;
        if (i + 1 == count && pk.marker) flags |= kDepackMarker;
        Emit(p + pos, len, pk.timestamp, pk.sequence, flags);
        pos += len;
    }
}

void DepackH265::TakeFragment(const DepackPacket& pk) {
    const uint8_t* p = pk.payload;
    if (pk.size < 3) {
        if (fu_.Active()) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit with a broken fragment");
        }
        NoteDrop(stats_.malformed, "fragment shorter than its headers");
        return;
    }
    uint8_t fuHeader = p[2];
    bool start = (fuHeader & 0x80) != 0;
    bool end = (fuHeader & 0x40) != 0;
    uint8_t nal[2] = {uint8_t((p[0] & 0x81) | ((fuHeader & 0x3F) << 1)), p[1]};
    size_t skip = 3;
    if (start) {
        if (donl_) skip += 2;  // the decoding order number rides on the start fragment only
        if (pk.size < skip) {
            if (fu_.Active()) {
                fu_.Abandon();
                NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
            }
            NoteDrop(stats_.malformed, "fragment shorter than its headers");
            return;
        }
        if (fu_.Active()) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
        }
        fu_.Start(nal, 2, pk.timestamp);
    } else {
        if (!fu_.Active()) {
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
        if (fu_.Timestamp() != pk.timestamp || fu_.Data()[0] != nal[0] || fu_.Data()[1] != nal[1]) {
            fu_.Abandon();
            NoteDrop(stats_.incompleteUnits, "fragmented NAL unit without its end");
            NoteDrop(stats_.orphanFragments, "fragment without its start");
            return;
        }
    }
    if (!fu_.Append(p + skip, pk.size - skip)) {
        NoteDrop(stats_.oversizeUnits, "fragmented NAL unit beyond the frame cap");
        return;
    }
    if (end) {
        fu_.Finish();
        Emit(fu_.Data(), fu_.Size(), fu_.Timestamp(), pk.sequence,
             kDepackFragmented | (pk.marker ? kDepackMarker : 0));
    }
}

}  // namespace transport
