/*
 * Turns the bytes of a NAL unit into fixed-width and Exp-Golomb values. Reads of every kind end in
 * ReadBits, which drains current_ from its top bit and calls Load for the next payload byte once
 * left_ is 0. The signed reads only remap the unsigned results.
 */
#include "rtsp/NalBitReader.h"

#include <cstdint>

void NalBitReader::Init(const uint8_t* data, uint32_t size) {
    data_ = data;
    size_ = data ? size : 0;
    current_ = 0;
    left_ = 0;
    window_ = 0xFFFFFF;
    position_ = 0;
    exhausted_ = false;
}

uint8_t NalBitReader::NextByte() {
    if (position_ >= size_) return 0;
    uint8_t b = data_[position_++];
    // The newest byte enters at the top of the 24-bit window, so 00 00 03 in stream order gives
    // 0x030000. The 0xFFFFFF set by Init keeps the first bytes from matching early.
    window_ = (uint32_t(b) << 16) | (window_ >> 8);
    return b;
}

void NalBitReader::Load() {
    if (position_ >= size_) exhausted_ = true;
    uint8_t b = NextByte();
    // 00 00 03 just loaded: the 03 only keeps the payload from looking like a start code.
    if (window_ == 0x030000) {
        if (position_ >= size_) exhausted_ = true;
        b = NextByte();
    }
    current_ = b;
    left_ = 8;
}

uint32_t NalBitReader::ReadBits(uint32_t n) {
    if (n > 32) {
        // Skip all but the last 32 bits; once past the end everything is zero anyway.
        uint32_t skip = n - 32;
        while (skip) {
            if (left_ == 0) {
                if (position_ >= size_) {
                    exhausted_ = true;
                    left_ = 0;
                    current_ = 0;
                    break;
                }
                Load();
            }
            uint32_t take = skip < left_ ? skip : left_;
            left_ -= take;
            current_ &= left_ ? ((1u << left_) - 1) : 0;
            skip -= take;
        }
        n = 32;
    }
    uint32_t value = 0;
    while (n) {
        if (left_ == 0) Load();
        uint32_t take = n < left_ ? n : left_;
        uint32_t shift = left_ - take;
        uint32_t bits = (current_ >> shift) & ((1u << take) - 1);
        value = take == 32 ? bits : ((value << take) | bits);
        left_ = shift;
        // Keeps just the unread low bits: after 3 bits of 0xB4 the value is 5, current_ is 0x14
        // and left_ is 5.
        current_ &= shift ? ((1u << shift) - 1) : 0;
        n -= take;
    }
    return value;
}

uint32_t NalBitReader::ReadBit() { return ReadBits(1); }

uint32_t NalBitReader::ReadUe() {
    uint32_t zeros = 0;
    // The bits 00101 count two zeros and give 3 + 1 = 4. Past the end each bit reads as 0, so the
    // limit of 33 is what ends this loop; the result is then 0xFFFFFFFF.
    while (ReadBit() == 0) {
        if (++zeros == 33) return ReadBits(32) - 1u;
    }
    uint64_t value = (uint64_t(1) << zeros) - 1 + ReadBits(zeros);
    return static_cast<uint32_t>(value);
}

int32_t NalBitReader::ReadSe() {
    uint32_t k = ReadUe();
    int64_t magnitude = (int64_t(k) + 1) / 2;
    // Odd k is positive, even k negative or zero: 3 gives 2, 4 gives -2.
    int64_t value = (k & 1) ? magnitude : -magnitude;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

uint64_t NalBitReader::ReadUe64() {
    uint32_t zeros = 0;
    while (ReadBit() == 0) {
        if (++zeros == 33) return UINT64_MAX;
    }
    return ((uint64_t(1) << zeros) - 1) + ReadBits(zeros);
}

int64_t NalBitReader::ReadSe64() {
    uint64_t k = ReadUe64();
    // Must precede k + 1, which would wrap to 0 and turn the damage marker into a plausible zero.
    if (k == UINT64_MAX) return INT64_MIN;
    int64_t magnitude = static_cast<int64_t>((k + 1) / 2);
    return (k & 1) ? magnitude : -magnitude;
}
