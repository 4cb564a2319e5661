#pragma once
#include <cstdint>

// Reads H.264 and H.265 syntax straight from NAL unit bytes, dropping emulation-prevention bytes
// as they are loaded. Bits past the end read as 0, so damaged units give zero or saturated values
// instead of errors; Exhausted() tells a parser that wants to refuse such a unit.
class NalBitReader {
public:
    NalBitReader() = default;
    NalBitReader(const uint8_t* data, uint32_t size) { Init(data, size); }

    void Init(const uint8_t* data, uint32_t size);
    // The next raw byte (no emulation check), 0 at the end.
    uint8_t NextByte();
    // u(n), most significant bit first; for n above 32 the last 32 bits read.
    uint32_t ReadBits(uint32_t n);
    uint32_t ReadBit();
    uint32_t ReadUe();
    int32_t ReadSe();
    // ue(v) without 32-bit wrap-around: up to 2^33 - 2, or UINT64_MAX once 33 leading zeros are
    // read (no standard value has that many), so a limit check sees damage as out of range.
    uint64_t ReadUe64();
    // se(v) from ReadUe64; INT64_MIN for the UINT64_MAX case.
    int64_t ReadSe64();

    // Bytes loaded so far (emulation-prevention bytes included).
    uint32_t Position() const { return position_; }
    // True once a bit past the end of the data has been asked for.
    bool Exhausted() const { return exhausted_; }

private:
    void Load();

    uint32_t current_ = 0;
    uint32_t left_ = 0;
    uint32_t window_ = 0xFFFFFF;
    uint32_t size_ = 0;
    const uint8_t* data_ = nullptr;
    uint32_t position_ = 0;
    bool exhausted_ = false;
};
