#pragma once
// Drives an H.264 or H.265 payload handler from fuzz input as the session feeds it. Input: a
// flags byte, an optional sprop text up to the first 0xFF, then units as a 16-bit big-endian
// length followed by the unit. Flags: 1 a user-data buffer, 2 the sprop text, 4 rising times
// (else falling), 16 some units arrive cut. check(handler, n) runs after every unit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtsp/MediaBuffer.h"

namespace fuzzhandler {

template <typename Handler, typename Check>
void Run(const uint8_t* data, size_t size, Check check) {
    if (size < 1) return;
    const uint8_t flags = data[0];
    size_t pos = 1;
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    MediaBuffer user("Userdata Buffer", 256, 65536, 256);
    Handler handler(&video);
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
        const bool cut = (flags & 16) && length > 3 && (data[pos - 1] & 7) == 0;
        const uint32_t n = cut ? handler.DropPicture(static_cast<uint32_t>(length / 2), time)
                               : handler.HandleFrame(static_cast<uint32_t>(length), time);
        if (n > video.Capacity()) __builtin_trap();
        if (handler.FrameType() > 3) __builtin_trap();
        if (handler.userDataReady && !handler.userDataBuffer) __builtin_trap();
        check(handler, n, video.Data(), flags);
    }
    handler.Reset();
}

}  // namespace fuzzhandler
