// Fuzzes the sample-based audio depacketiser (PCMU, PCMA, G726-32, L16 with 1..4 channels, the
// first byte chooses) behind the RTP receiver and without it, as the depacketiser driver does,
// and checks each unit taken straight from it: never empty, never more than its payload, and for
// L16 whole sample frames only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/streaming/DepackAudio.h"
#include "tests/streaming/fixtures/DepackFuzzDriver.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

const char* const kCodecs[] = {"PCMU", "PCMA", "G726-32", "L16"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string codec = kCodecs[data[0] & 3];
    const unsigned channels = 1 + ((data[0] >> 2) & 3);
    const size_t frame = codec == "L16" ? 2 * channels : 1;
    transport::DepackAudio a(codec, channels), b(codec, channels);
    fuzzdepack::Run(data, size, a, b);

    transport::DepackAudio direct(codec, channels);
    uint16_t seq = 0;
    for (size_t pos = 1; pos + 2 <= size;) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        transport::DepackPacket p;
        p.payload = data + pos;
        p.size = n;
        p.sequence = seq;
        seq = static_cast<uint16_t>(seq + 1 + (n & 1));
        p.marker = (n & 2) != 0;
        p.restart = (n & 0x40) != 0;
        direct.Push(p);
        transport::DepackUnit u;
        size_t units = 0;
        while (direct.Next(u)) {
            ++units;
            Check(u.size > 0 && u.size <= n && u.size % frame == 0);
            Check(u.data >= p.payload && u.data + u.size <= p.payload + n);
        }
        Check(units <= 1);
        Check(units == 1 || n < frame);
        pos += n;
    }
    return 0;
}
