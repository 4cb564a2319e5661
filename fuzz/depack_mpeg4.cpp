// MPEG4-GENERIC payloads (AU-header sections of the field lengths the last input byte picks,
// fragmented units) and MP4V-ES / metadata payloads joined up to the marker bit, behind the RTP
// receiver and without it.
#include "platform/streaming/DepackJoined.h"
#include "platform/streaming/DepackMpeg4Generic.h"
#include "tests/streaming/fixtures/DepackFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transport::Mpeg4GenericConfig c;
    c.sizeLength = 13;
    c.indexLength = c.indexDeltaLength = 3;
    if (size > 1) {
        const uint8_t k = data[size - 1];
        if (k & 0x80) {
            c.sizeLength = k & 0x0F;  // 0: the payload is the unit
            c.indexLength = c.indexDeltaLength = (k >> 4) & 3;
            c.ctsDeltaLength = (k & 0x40) ? 7 : 0;
            c.dtsDeltaLength = (k & 0x20) ? 33 : 0;  // refused: longer than 32 bits
            c.randomAccessIndication = (k & 0x10) != 0;
            c.streamStateIndication = k & 3;
        }
    }
    transport::DepackMpeg4Generic a(c), b(c);
    int r = fuzzdepack::Run(data, size, a, b);
    transport::DepackJoined v("MP4V-ES"), m("VND.ONVIF.METADATA");
    return r | fuzzdepack::Run(data, size, v, m);
}
