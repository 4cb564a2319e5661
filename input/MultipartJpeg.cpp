#include "input/MultipartJpeg.h"

#include <cstring>

namespace {

const char kLengthHeader[] = "Content-length: ";
constexpr uint32_t kLengthHeaderSize = sizeof kLengthHeader - 1;

uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Offset of the first occurrence of the header in data[from, end), or end.
uint32_t FindHeader(const uint8_t* data, uint32_t from, uint32_t end) {
    if (end - from < kLengthHeaderSize) return end;
    for (uint32_t i = from; i + kLengthHeaderSize <= end; ++i)
        if (data[i] == 'C' && std::memcmp(data + i, kLengthHeader, kLengthHeaderSize) == 0) return i;
    return end;
}

}  // namespace

bool JpegPictureSize(const uint8_t* data, uint32_t size, int* width, int* height) {
    *width = *height = 0;
    uint32_t at = 2;
    // Each step moves on by at least 2 bytes, so the walk ends within size.
    while (at + 3 < size && data[at] == 0xFF) {
        const uint32_t length = Be16(data + at + 2);
        if (data[at + 1] == 0xC0 && length + 2 > 8) {
            if (at + 8 >= size) return false;
            *height = static_cast<int>(Be16(data + at + 5));
            *width = static_cast<int>(Be16(data + at + 7));
            return true;
        }
        at += length + 2;
    }
    return false;
}

JpegPart NextJpegPart(const uint8_t* data, uint32_t from, uint32_t fill, uint32_t capacity) {
    JpegPart part;
    if (fill < 3 || from > fill - 3) return part;
    uint32_t start = from;
    while (start <= fill - 3 && !(data[start] == 0xFF && data[start + 1] == 0xD8)) ++start;
    if (start > fill - 3) return part;
    part.start = start;

    const uint32_t header = FindHeader(data, from, start);
    if (header == start) {
        part.kind = JpegPart::kNoLength;
        return part;
    }
    const uint8_t* p = data + header + kLengthHeaderSize;
    const uint8_t* end = data + start;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // Computed in 64 bits and stopped once past the buffer, so no length wraps around.
    uint64_t length = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        length = length * 10 + static_cast<uint64_t>(*p - '0');
        if (length > capacity) break;
    }
    // The part's header stays in the buffer with its picture, so both must fit.
    if (!digits || length == 0 || length > capacity || (start - from) + length > capacity) {
        part.kind = JpegPart::kBadLength;
        return part;
    }
    part.length = static_cast<uint32_t>(length);
    if (static_cast<uint64_t>(start) + length > fill) {
        part.kind = JpegPart::kIncomplete;
        return part;
    }
    part.kind = JpegPart::kPicture;
    JpegPictureSize(data + start, part.length, &part.width, &part.height);
    return part;
}
