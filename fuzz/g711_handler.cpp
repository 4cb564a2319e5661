// Fuzzes the G.711 payload handler of an RTSP session with payloads of any size in a row, mu-law
// and A-law (the first byte chooses): a frame never claims more than the buffer granted, mu-law
// passes unchanged, A-law comes out as the table's mu-law, and the handler's format stays mu-law.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtsp/MediaBuffer.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool alaw = data[0] & 1;
    // A small cap, so that payloads beyond what the buffer may grant come up.
    MediaBuffer buffer("   Audio Buffer", 64, 4096, 1.05);
    PcmMuLawAudioPacketHandler handler(&buffer, alaw);
    for (size_t pos = 1; pos + 2 <= size;) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        // The session's source writes the payload at the buffer's start, as much as fits.
        uint32_t room = 0;
        uint8_t* at = buffer.GetBuffer(static_cast<uint32_t>(n), room);
        const size_t copied = at ? std::min<size_t>(n, room) : 0;
        if (copied) std::memcpy(at, data + pos, copied);
        const uint32_t frame = handler.HandleFrame(static_cast<uint32_t>(copied), pos);
        Check(frame == copied);
        for (uint32_t i = 0; i < frame; ++i)
            Check(buffer.Data()[i] == (alaw ? AlawToUlaw(data[pos + i]) : data[pos + i]));
        Check(handler.codecCode == 0);
        pos += n;
    }
    return 0;
}
