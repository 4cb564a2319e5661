// NAL units from a hostile camera through the H.264 payload handler, as the session feeds them.
// Input: a flags byte, an optional sprop text up to the first 0xFF, then units as a 16-bit
// big-endian length followed by the unit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtsp/H264PacketHandler.h"
#include "rtsp/MediaBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t flags = data[0];
    size_t pos = 1;
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    MediaBuffer user("Userdata Buffer", 256, 65536, 256);
    H264PacketHandler handler(&video);
    if (flags & 1) handler.userDataBuffer = &user;
    if (flags & 2) {
        size_t end = pos;
        while (end < size && data[end] != 0xFF) ++end;
        handler.SetSpropParameterSets(reinterpret_cast<const char*>(data + pos), end - pos);
        pos = end < size ? end + 1 : end;
    }
    video.Grow(handler.OutputBufferSize(320, 240));
    uint64_t time = 1700000000000ull;
    while (pos + 2 <= size) {
        size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (length > size - pos) length = size - pos;
        if (video.Capacity() < length) video.Grow(static_cast<uint32_t>(length));
        if (video.Data() && length) std::memcpy(video.Data(), data + pos, length);
        pos += length;
        time += (flags & 4) ? 40 : uint64_t(int64_t(-40));
        uint32_t n = handler.HandleFrame(static_cast<uint32_t>(length), time);
        if (n > video.Capacity()) __builtin_trap();
        if (n && !(flags & 8)) {
            // A handed-out frame is Annex B from its first byte.
            const uint8_t* out = video.Data();
            if (n < 5 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1) __builtin_trap();
        }
        if (handler.FrameType() > 3) __builtin_trap();
        if (handler.width != -1 && (handler.width < 1 || handler.width > 16384)) __builtin_trap();
        if (handler.userDataReady && !handler.userDataBuffer) __builtin_trap();
    }
    handler.Reset();
    return 0;
}
