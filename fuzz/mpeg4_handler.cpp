// Hostile MPEG-4 Visual and JPEG payloads through their payload handlers, as the session feeds
// them, with a video buffer that may be full or unable to grow. Input: a flags byte, an optional
// config text up to the first 0xFF, then payloads as a 16-bit big-endian length and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtsp/JpegPacketHandler.h"
#include "rtsp/MediaBuffer.h"
#include "rtsp/Mpeg4PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    size_t pos = 1;
    // A small maximum makes the config prepend meet a buffer that cannot grow.
    MediaBuffer video("   Video Buffer", 64, (flags & 1) ? 4096 : 4194304, 1.05);
    MediaBuffer user("Userdata Buffer", 16, 256, 256);
    Mpeg4PacketHandler mpeg4(&video);
    JpegPacketHandler jpeg(&video);
    if (flags & 2) mpeg4.userDataBuffer = &user;
    if (flags & 4) {
        size_t end = pos;
        while (end < size && data[end] != 0xFF) ++end;
        mpeg4.SetConfig(reinterpret_cast<const char*>(data + pos), static_cast<uint32_t>(end - pos));
        pos = end < size ? end + 1 : end;
    }
    size_t sum = 0;
    while (pos + 2 <= size) {
        size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (length > size - pos) length = size - pos;
        if (video.Capacity() < length) video.Grow(static_cast<uint32_t>(length));
        if (video.Capacity() < length) length = video.Capacity();
        if (video.Data() && length) std::memcpy(video.Data(), data + pos, length);
        pos += length;
        VideoMediaSessionPacketHandler& h = (flags & 8) ? static_cast<VideoMediaSessionPacketHandler&>(jpeg)
                                                        : static_cast<VideoMediaSessionPacketHandler&>(mpeg4);
        const uint32_t n = h.HandleFrame(static_cast<uint32_t>(length), 1);
        if (n > video.Capacity()) __builtin_trap();
        for (uint32_t i = 0; i < n; ++i) sum += video.Data()[i];
        if (mpeg4.userDataReady)
            for (uint32_t i = 0; i < user.Capacity() && i < length; ++i) sum += user.Data()[i];
        if (h.width == 0 && h.height == 0 && (flags & 8) == 0) __builtin_trap();
    }
    return sum == 0xFFFFFFFF ? 1 : 0;
}
