// H.264 RTP payloads (single NAL, STAP-A/B, FU-A and the rest) behind the RTP receiver and
// without it; RTCP reports and L16 audio on the side.
#include "tests/streaming/fixtures/DepackFuzzDriver.h"
#include "platform/streaming/DepackH264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transport::DepackH264 a, b;
    return fuzzdepack::Run(data, size, a, b);
}
