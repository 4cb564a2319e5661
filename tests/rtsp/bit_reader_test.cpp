#include <gtest/gtest.h>

#include "rtsp/H264BitReader.h"
#include "tests/rtsp/h264_test_util.h"

using h264test::BitWriter;
using h264test::Bytes;

namespace {

Bytes FromBits(const char* bits) {
    BitWriter w;
    w.Str(bits);
    return w.Raw();
}

}  // namespace

TEST(H264BitReader, UeAndSeTables) {
    struct Case {
        const char* bits;
        uint32_t ue;
        int32_t se;
    } cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"00111", 6, -3},
        {"0001000", 7, 4},
        {"000000011111111", 254, -127},
        // 31 zeros: the largest value with room to spare.
        {"0000000000000000000000000000000" "1" "0000000000000000000000000000000", 2147483647u, 1073741824},
        // 32 zeros and 32 ones: 2^32 - 1 + (2^32 - 1) wraps to 4294967294.
        {"00000000000000000000000000000000" "1" "11111111111111111111111111111111", 4294967294u, -2147483647},
        // A 33rd zero stops the count: the next 32 bits minus 1.
        {"000000000000000000000000000000000" "00000000000000000000000000000101", 4u, -2},
    };
    for (const Case& c : cases) {
        Bytes data = FromBits(c.bits);
        H264BitReader r(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(r.ReadUe(), c.ue) << c.bits;
        H264BitReader s(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(s.ReadSe(), c.se) << c.bits;
    }
}

TEST(H264BitReader, UeSeRoundTripInMixedStream) {
    const uint32_t ues[] = {0, 1, 2, 5, 15, 16, 255, 256, 65535, 1000000, 0x7FFFFFFE, 0xFFFFFFFE};
    const int32_t ses[] = {0, 1, -1, 127, -128, 32767, -32768, 1000000, -1000000, 2147483647};
    BitWriter w;
    for (uint32_t v : ues) {
        w.Ue(v);
        w.Bits(5, 3);
    }
    for (int32_t v : ses) w.Se(v);
    w.Trailing();
    Bytes data = w.Raw();
    H264BitReader r(data.data(), static_cast<uint32_t>(data.size()));
    for (uint32_t v : ues) {
        EXPECT_EQ(r.ReadUe(), v);
        EXPECT_EQ(r.ReadBits(3), 5u);
    }
    for (int32_t v : ses) EXPECT_EQ(r.ReadSe(), v);
    EXPECT_EQ(r.ReadBit(), 1u);  // the stop bit
    EXPECT_FALSE(r.Exhausted());
}

TEST(H264BitReader, EmulationPreventionBytesAreDropped) {
    struct Case {
        Bytes in;
        Bytes expect;  // bytes as read 8 bits at a time
    } cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
        {{0, 0, 3, 3}, {0, 0, 3}},            // only the first 03 is an escape
        {{0, 3, 0, 3}, {0, 3, 0, 3}},         // one zero is not enough
        {{0, 0, 0, 3, 2}, {0, 0, 0, 2}},
        {{0x12, 0, 0, 3, 0, 0, 3, 0, 0x34}, {0x12, 0, 0, 0, 0, 0, 0x34}},
        {{0, 0, 3}, {0, 0}},                   // an escape at the very end
    };
    for (const Case& c : cases) {
        H264BitReader r(c.in.data(), static_cast<uint32_t>(c.in.size()));
        Bytes got;
        for (size_t i = 0; i < c.expect.size(); ++i) got.push_back(static_cast<uint8_t>(r.ReadBits(8)));
        EXPECT_EQ(got, c.expect);
    }
    // The drop also works in the middle of a multi-byte read.
    Bytes in{0, 0, 3, 1};
    H264BitReader r(in.data(), 4);
    EXPECT_EQ(r.ReadBits(24), 0x000001u);
    // NextByte itself reads raw bytes.
    H264BitReader raw(in.data(), 4);
    EXPECT_EQ(raw.NextByte(), 0);
    EXPECT_EQ(raw.NextByte(), 0);
    EXPECT_EQ(raw.NextByte(), 3);
    EXPECT_EQ(raw.NextByte(), 1);
    EXPECT_EQ(raw.NextByte(), 0);
}

TEST(H264BitReader, ReadsPastTheEndGiveZeros) {
    Bytes one{0xA5};
    {
        H264BitReader r(one.data(), 1);
        EXPECT_EQ(r.ReadBits(8), 0xA5u);
        EXPECT_FALSE(r.Exhausted());
        EXPECT_EQ(r.ReadBits(8), 0u);
        EXPECT_TRUE(r.Exhausted());
    }
    {
        H264BitReader r(one.data(), 1);
        EXPECT_EQ(r.ReadBits(16), 0xA500u);
    }
    {
        H264BitReader r(one.data(), 1);
        EXPECT_EQ(r.ReadBits(4), 0xAu);
        EXPECT_EQ(r.ReadBits(12), 0x500u);
    }
    {
        H264BitReader r(nullptr, 100);
        EXPECT_EQ(r.ReadUe(), 4294967295u);
        EXPECT_EQ(r.ReadSe(), -2147483647 - 1);
        EXPECT_EQ(r.ReadBits(32), 0u);
        EXPECT_EQ(r.NextByte(), 0);
    }
    {
        // ue(v) running off the end saturates.
        Bytes z{0x00, 0x00};
        H264BitReader r(z.data(), 2);
        EXPECT_EQ(r.ReadUe(), 4294967295u);
    }
    {
        H264BitReader r(one.data(), 1);
        EXPECT_EQ(r.ReadBits(0), 0u);
        EXPECT_EQ(r.ReadBits(8), 0xA5u);
    }
}

TEST(H264BitReader, LongReadsKeepTheLast32Bits) {
    Bytes data{0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A};
    H264BitReader r(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(r.ReadBits(40), 0x12345678u);
    EXPECT_EQ(r.ReadBits(8), 0x9Au);
    // A huge count skips to the end without looping over every bit.
    H264BitReader big(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(big.ReadBits(0xFFFFFFFFu), 0u);
    EXPECT_TRUE(big.Exhausted());
}
