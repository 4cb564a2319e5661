// NAL units from a hostile camera through the H.264 payload handler, as the session feeds them
// (input layout in tests/rtsp/NalHandlerFuzzDriver.h; flag 8 lets byte-stream payloads through
// unchecked).
#include "rtsp/H264PacketHandler.h"
#include "tests/rtsp/NalHandlerFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhandler::Run<H264PacketHandler>(data, size,
                                        [](const H264PacketHandler& h, uint32_t n, const uint8_t* out, uint8_t flags) {
                                            if (n && !(flags & 8)) {
                                                // A handed-out frame is Annex B from its first byte.
                                                if (n < 5 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1)
                                                    __builtin_trap();
                                            }
                                            if (h.width != -1 && (h.width < 1 || h.width > 16384)) __builtin_trap();
                                        });
    return 0;
}
