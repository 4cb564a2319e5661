// H.265 RTP payloads (single NAL, AP, FU, with and without decoding-order fields) behind the RTP
// receiver and without it; RTCP reports and L16 audio on the side.
#include "tests/streaming/fixtures/DepackFuzzDriver.h"
#include "platform/streaming/DepackH265.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool donl = size > 0 && (data[0] & 0x80);
    transport::DepackH265 a(donl), b(!donl);
    return fuzzdepack::Run(data, size, a, b);
}
