// RTP/JPEG payloads (main, restart-marker and quantization-table headers, fragments by offset)
// behind the RTP receiver and without it; RTCP reports and L16 audio on the side.
#include "platform/streaming/DepackJpeg.h"
#include "tests/streaming/fixtures/DepackFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The second one takes a description's size for pictures that give none.
    transport::DepackJpeg a, b(4096, 2160);
    return fuzzdepack::Run(data, size, a, b);
}
