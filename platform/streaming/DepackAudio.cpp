#include "platform/streaming/DepackAudio.h"

namespace transport {

DepackAudio::DepackAudio(const std::string& codec, unsigned channels) : Depacketizer(codec) {
    if (channels < 1) channels = 1;
    if (channels > 255) channels = 255;
    frameBytes_ = codec == "L16" ? 2 * size_t(channels) : 1;
}

void DepackAudio::Take(const DepackPacket& pk, bool) {
    size_t n = pk.size - pk.size % frameBytes_;
    if (n == 0) {
        NoteDrop(stats_.malformed, "audio payload shorter than one sample");
        return;
    }
    Emit(pk.payload, n, pk.timestamp, pk.sequence, pk.marker ? kDepackMarker : 0);
}

}  // namespace transport
