// Frame records: the 184-byte layout, extension lengths, and audio frames without video fields.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/HostRecord.h"

namespace {
std::vector<std::vector<uint8_t>> g_records;
int Capture(ipcam::HostRecord* r, int) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    g_records.emplace_back(p, p + sizeof *r);
    return 0;
}
uint32_t U32(const std::vector<uint8_t>& r, size_t off) {
    return r[off] | (r[off + 1] << 8) | (r[off + 2] << 16) | (uint32_t(r[off + 3]) << 24);
}
}  // namespace

TEST(FrameRecord, ExtensionLengths) {
    ipcam::SetHostCallbackOverride(&Capture);
    uint8_t ext[256];
    for (int i = 0; i < 256; ++i) ext[i] = static_cast<uint8_t>(i + 1);
    const uint8_t data[3] = {0, 0, 1};
    struct { int32_t len; uint32_t stored; } cases[] = {{0, 0}, {5, 5}, {127, 127}, {128, 128}, {200, 128}, {-1, 0}};
    for (auto c : cases) {
        g_records.clear();
        SendVideoFrame(data, 3, 0x10150102, 0x1234567890LL, 999, 5, 1, 0xC0, c.len, ext);
        ASSERT_EQ(g_records.size(), 1u);
        const auto& r = g_records[0];
        EXPECT_EQ(U32(r, 0), 184u);
        EXPECT_EQ(U32(r, 4), 1u);
        EXPECT_EQ(U32(r, 8), 3u);
        EXPECT_EQ(U32(r, 16), 0x10150102u);
        EXPECT_EQ(U32(r, 20), 0u);
        EXPECT_EQ(U32(r, 24), 1u);
        EXPECT_EQ(U32(r, 28), 0x1000005u);
        EXPECT_EQ(U32(r, 32), 152u);
        EXPECT_EQ(U32(r, 36), 1u);
        EXPECT_EQ(U32(r, 40), 0u);
        EXPECT_EQ(U32(r, 44), 0x34567890u);
        EXPECT_EQ(r[48] | (r[49] << 8), 999);
        EXPECT_EQ(r[50], 1);
        EXPECT_EQ(r[51], 0xC0);
        EXPECT_EQ(U32(r, 52), c.stored) << c.len;
        for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(r[56 + i], i < c.stored ? ext[i] : 0) << c.len << " at " << i;
    }
    // A null extension pointer is never read.
    g_records.clear();
    SendVideoFrame(data, 3, 1, 0, 0, 5, 0, 0, 64, nullptr);
    EXPECT_EQ(U32(g_records[0], 52), 0u);
    ipcam::SetHostCallbackOverride(nullptr);
}

TEST(FrameRecord, AudioCarriesNoVideoFields) {
    ipcam::SetHostCallbackOverride(&Capture);
    g_records.clear();
    const uint8_t data[160] = {};
    SendAudioFrame(data, 160, 0x150110, 77, 12, 3);
    ASSERT_EQ(g_records.size(), 1u);
    const auto& r = g_records[0];
    EXPECT_EQ(U32(r, 24), 2u);
    EXPECT_EQ(U32(r, 28), 0x1000003u);
    EXPECT_EQ(U32(r, 44), 77u);
    for (size_t i = 50; i < 184; ++i) EXPECT_EQ(r[i], 0) << i;
    ipcam::SetHostCallbackOverride(nullptr);
}

TEST(FrameRecord, BufferReturn) {
    ipcam::SetHostCallbackOverride(&Capture);
    g_records.clear();
    char buf[4];
    ReleaseHostBuffer(buf);
    const auto& r = g_records[0];
    EXPECT_EQ(U32(r, 12), ipcam::HostAddress(buf));
    EXPECT_EQ(U32(r, 16), ipcam::ModuleId);
    EXPECT_EQ(U32(r, 24), 512u);
    for (size_t i = 28; i < 184; ++i) EXPECT_EQ(r[i], 0) << i;
    ipcam::SetHostCallbackOverride(nullptr);
    EXPECT_EQ(GetSecondsPerConnect(), 300);
}
