#include "platform/streaming/DepackH265.h"

namespace transport {

void DepackH265::Take(const DepackPacket& pk, bool lossBefore) {
    const uint8_t* p = pk.payload;
    if (pk.size < 2) {
        DropBroken("payload shorter than its NAL unit header");
        return;
    }
    const unsigned type = (p[0] >> 1) & 0x3F;
    EndOpenFragment(lossBefore, type == 49);
    if (type <= 47) {
        Emit(p, pk.size, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
        return;
    }
    if (type == 48) {
        AggregateLayout ap;
        ap.header = 2;
        ap.firstOrderBytes = donl_ ? 2 : 0;  // DONL, then DOND before every further unit
        ap.laterOrderBytes = donl_ ? 1 : 0;
        ap.minUnit = 2;
        TakeAggregate(pk, ap);
    } else if (type == 49) {
        if (pk.size < 3) {
            DropBroken("fragment shorter than its headers");
            return;
        }
        const uint8_t fuHeader = p[2];
        const bool start = (fuHeader & 0x80) != 0;
        const uint8_t nal[2] = {uint8_t((p[0] & 0x81) | ((fuHeader & 0x3F) << 1)), p[1]};
        // The decoding order number rides on the start fragment only.
        TakeFragment(pk, nal, 2, start, (fuHeader & 0x40) != 0, start && donl_ ? 5 : 3);
    } else {
        NoteDrop(stats_.unsupported, "PACI or reserved packet type");
    }
}

}  // namespace transport
