// Hostile payloads through the G.726, L16 and AAC payload handlers, with an audio buffer that
// may be full or unable to grow. Input: a flags byte, then payloads as a 16-bit big-endian length
// and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "rtsp/AudioPacketHandlers.h"
#include "rtsp/MediaBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    MediaBuffer audio("   Audio Buffer", 1024, (flags & 0x10) ? 2048 : 65536, 1.05);
    std::unique_ptr<AudioMediaSessionPacketHandler> h;
    switch (flags & 7) {
        case 0: h.reset(new G726_16AudioPacketHandler(&audio)); break;
        case 1: h.reset(new G726_24AudioPacketHandler(&audio)); break;
        case 2: h.reset(new G726_32AudioPacketHandler(&audio)); break;
        case 3: h.reset(new G726_40AudioPacketHandler(&audio)); break;
        case 4: h.reset(new L16AudioPacketHandler(&audio)); break;
        default: h.reset(new AACAudioPacketHandler(&audio)); break;
    }
    size_t pos = 1, sum = 0;
    while (pos + 2 <= size) {
        size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (length > size - pos) length = size - pos;
        if (audio.Capacity() < length) audio.Grow(static_cast<uint32_t>(length));
        if (audio.Capacity() < length) length = audio.Capacity();
        if (audio.Data() && length) std::memcpy(audio.Data(), data + pos, length);
        pos += length;
        const uint32_t n = h->HandleFrame(static_cast<uint32_t>(length), 0);
        if (n > audio.Capacity()) __builtin_trap();
        // No handler makes a frame longer than the payload, except AAC by its 4-byte header.
        if (n > length + ((flags & 7) >= 5 ? 4 : 0)) __builtin_trap();
        for (uint32_t i = 0; i < n; ++i) sum += audio.Data()[i];
    }
    return sum == 0xFFFFFFFF ? 1 : 0;
}
