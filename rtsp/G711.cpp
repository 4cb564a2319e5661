/*
 * Converts between linear PCM, A-law and mu-law by arithmetic instead of lookup tables. The
 * single-sample functions split a magnitude into a segment (its power of two) and four mantissa
 * bits, then merge in the sign; the buffer functions loop over them and return the number of bytes
 * written, 0 for a null pointer.
 */
#include "rtsp/G711.h"

#include <cstring>

namespace {

// Position of the highest set bit of a non-zero value.
int HighestBit(uint32_t v) {
    int n = -1;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

// Negative values map to -x - 1, so -1 gives 0 and -32768 gives 32767 without overflow.
uint32_t Magnitude(int16_t x) { return x >= 0 ? uint32_t(x) : uint32_t(-(int32_t(x) + 1)); }

// Reads sample i through memcpy: the bytes may be shared with the output.
int16_t SampleAt(const int16_t* samples, uint32_t i) {
    int16_t s;
    std::memcpy(&s, reinterpret_cast<const uint8_t*>(samples) + 2 * size_t(i), sizeof s);
    return s;
}

template <uint8_t (*Code)(int16_t)>
uint32_t Encode(uint8_t* output, const int16_t* samples, uint32_t inputBytes) {
    if (!output || !samples) return 0;
    const uint32_t n = inputBytes / 2;
    // Going upwards makes in-place use work: byte i is written after sample i is read, and later
    // samples start at byte 2i + 2. An odd last input byte is ignored.
    for (uint32_t i = 0; i < n; ++i) output[i] = Code(SampleAt(samples, i));
    return n;
}

}  // namespace

uint8_t LinearToUlaw(int16_t x) {
    uint32_t b = Magnitude(x) + 132;
    // The top of segment 7: beyond it the exponent would need a ninth segment.
    if (b > 32512) b = 32512;
    // The added 132 keeps bit 7 or higher set, so the segment is at least 0. For x = 1000, b is
    // 1132, the segment 3 and the mantissa 1; code 0x31 becomes 0xCE.
    const int segment = HighestBit(b) - 7;
    const uint32_t mantissa = (b >> (segment + 3)) & 15;
    const uint8_t code = uint8_t(segment * 16 + mantissa);
    return uint8_t(code ^ (x >= 0 ? 0xFF : 0x7F));
}

uint8_t LinearToAlaw(int16_t x) {
    const uint32_t v = Magnitude(x) >> 3;
    // Segments 0 and 1 share a step size, hence the special shift below. For x = 1000, v is 125,
    // the segment 2 and the mantissa 15; code 0x2F becomes 0xFA.
    const int segment = v < 32 ? 0 : HighestBit(v) + 1 - 5;
    const uint32_t mantissa = segment < 2 ? (v >> 1) & 15 : (v >> segment) & 15;
    const uint8_t code = uint8_t(segment * 16 + mantissa);
    return uint8_t(code ^ (x >= 0 ? 0xD5 : 0x55));
}

uint8_t AlawToUlaw(uint8_t c) {
    // Undoes the A-law bit inversion, leaving a magnitude code from 0 to 127. The ranges below map
    // it to mu-law without ever decreasing, and several inputs can share one output: 24 and 25
    // both give 32.
    const uint8_t a = static_cast<uint8_t>((c & 0x7F) ^ 0x55);
    uint8_t u;
    if (a < 8)
        u = static_cast<uint8_t>(2 * a + 1);
    else if (a < 24)
        u = static_cast<uint8_t>(a + 8);
    else if (a < 32)
        u = static_cast<uint8_t>(a / 2 + 20);
    else if (a < 45)
        u = static_cast<uint8_t>(a + 4);
    else if (a < 47)
        u = static_cast<uint8_t>(a + 3);
    else if (a < 63)
        u = static_cast<uint8_t>(a + 2);
    else if (a < 79)
        u = static_cast<uint8_t>(a + 1);
    else
        u = a;
    // The sign bit means the same in both laws and is carried over. For c = 0xD5, a is 0 and u is
    // 1, giving 0xFE.
    return static_cast<uint8_t>((c & 0x80) ^ u ^ 0x7F);
}

uint32_t EncodeUlaw(uint8_t* output, const int16_t* samples, uint32_t inputBytes) {
    return Encode<LinearToUlaw>(output, samples, inputBytes);
}

uint32_t EncodeAlaw(uint8_t* output, const int16_t* samples, uint32_t inputBytes) {
    return Encode<LinearToAlaw>(output, samples, inputBytes);
}

uint32_t TranscodeAlawToUlaw(uint8_t* output, const uint8_t* input, uint32_t count) {
    if (!output || !input) return 0;
    // One byte in, one byte out, so output and input may be the same buffer.
    for (uint32_t i = 0; i < count; ++i) output[i] = AlawToUlaw(input[i]);
    return count;
}
