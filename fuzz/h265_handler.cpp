// NAL units from a hostile camera through the H.265 payload handler, as the session feeds them
// (input layout in tests/rtsp/NalHandlerFuzzDriver.h).
#include "rtsp/H265PacketHandler.h"
#include "tests/rtsp/NalHandlerFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool keyOut = false;
    fuzzhandler::Run<ipcam::H265PacketHandler>(
        data, size, [&](const ipcam::H265PacketHandler& h, uint32_t n, const uint8_t* out, uint8_t) {
            if (n) {
                // Annex B from the first byte, and the first frame let through is a key frame.
                if (n < 6 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1) __builtin_trap();
                if (h.keyFrameSeen && !keyOut && h.frameType != 1) __builtin_trap();
                if (h.keyFrameSeen) keyOut = true;
            }
            if (h.width != -1 && (h.width < 1 || h.width > 16888)) __builtin_trap();
            if (h.framesPerSecond != -1 && (h.framesPerSecond < 1 || h.framesPerSecond > 300)) __builtin_trap();
        });
    return 0;
}
