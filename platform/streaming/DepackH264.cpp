#include "platform/streaming/DepackH264.h"

namespace transport {

void DepackH264::Take(const DepackPacket& pk, bool lossBefore) {
    const uint8_t* p = pk.payload;
    const unsigned type = p[0] & 0x1F;
    EndOpenFragment(lossBefore, type == 28);
    if (type >= 1 && type <= 23) {
        Emit(p, pk.size, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
        return;
    }
    AggregateLayout stap;
    switch (type) {
    case 24:  // STAP-A
        TakeAggregate(pk, stap);
        return;
    case 25:  // STAP-B: the decoding order number is skipped
        stap.header = 3;
        TakeAggregate(pk, stap);
        return;
    case 28: {  // FU-A
        if (pk.size < 2) {
            DropBroken("fragment shorter than its headers");
            return;
        }
        const uint8_t header = p[1];
        const uint8_t nal = uint8_t((p[0] & 0xE0) | (header & 0x1F));
        TakeFragment(pk, &nal, 1, (header & 0x80) != 0, (header & 0x40) != 0, 2);
        return;
    }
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

}  // namespace transport
