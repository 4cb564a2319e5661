#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtsp/MediaBuffer.h"
#include "rtsp/VideoFrame.h"

namespace {

// Allocation seam: counts requests and refuses those at or above a size.
size_t g_refuseFrom = SIZE_MAX;
int g_allocations = 0;
bool Refuse(size_t size) {
    ++g_allocations;
    return size >= g_refuseFrom;
}

class AllocSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_refuseFrom = SIZE_MAX;
        g_allocations = 0;
        mem::SetAllocRefusal(Refuse);
    }
    void TearDown() override { mem::SetAllocRefusal(nullptr); }
};

using MediaBufferTest = AllocSeam;
using VideoFrameTest = AllocSeam;

MediaBuffer VideoBuffer() { return MediaBuffer("   Video Buffer", 262144, 4194304, 1.05); }

}  // namespace

TEST_F(MediaBufferTest, GrowthTable) {
    struct Case {
        const char* what;
        uint32_t minimum, maximum;
        bool byFactor;
        float factor;
        uint32_t step;
        uint32_t before;   // request made first (0: none)
        uint32_t request;
        uint32_t capacity;  // afterwards
        uint32_t granted;
    } cases[] = {
        {"first small request takes the minimum", 1024, 65536, true, 1.05f, 0, 0, 100, 1024, 100},
        {"video buffer starts at its minimum", 262144, 4194304, true, 1.05f, 0, 0, 262144, 262144, 262144},
        {"300000 x 1.05 in single precision is 315000", 262144, 4194304, true, 1.05f, 0, 262144, 300000, 315000,
         300000},
        {"beyond the maximum: clamped and granted the maximum", 262144, 4194304, true, 1.05f, 0, 262144, 5000000,
         4194304, 4194304},
        {"headroom past the maximum is clamped", 262144, 4194304, true, 1.05f, 0, 0, 4000000, 4194304, 4000000},
        {"fixed step: 1000 + 256", 256, 65536, false, 0, 256, 0, 1000, 1256, 1000},
        {"fixed step below the minimum", 256, 65536, false, 0, 256, 0, 100, 256, 100},
        {"fixed step clamped", 256, 65536, false, 0, 256, 0, 65500, 65536, 65500},
        {"cut audio payload grows to the maximum", 1024, 65536, true, 1.05f, 0, 1024, 70000, 65536, 65536},
        {"a request within the capacity allocates nothing", 1024, 65536, true, 1.05f, 0, 4000, 3000, 4200, 3000},
        {"a factor below 1 still covers the grant", 1024, 65536, true, 0.5f, 0, 0, 2000, 2000, 2000},
    };
    for (const Case& c : cases) {
        MediaBuffer b = c.byFactor ? MediaBuffer("b", c.minimum, c.maximum, c.factor)
                                   : MediaBuffer("b", c.minimum, c.maximum, c.step);
        uint32_t granted = 0;
        if (c.before) b.GetBuffer(c.before, granted);
        uint8_t* before = b.Data();
        g_allocations = 0;
        uint8_t* p = b.GetBuffer(c.request, granted);
        EXPECT_EQ(b.Capacity(), c.capacity) << c.what;
        EXPECT_EQ(granted, c.granted) << c.what;
        EXPECT_EQ(p, b.Data()) << c.what;
        EXPECT_LE(granted, b.Capacity()) << c.what;
        if (before && c.request <= b.Capacity() && c.before >= c.request) {
            EXPECT_EQ(p, before) << c.what;
            EXPECT_EQ(g_allocations, 0) << c.what;
        }
    }
}

TEST_F(MediaBufferTest, LiteralsChooseFactorOrStep) {
    MediaBuffer byFactor("f", 256, 65536, 1.05);
    MediaBuffer byStep("s", 256, 65536, 256);
    EXPECT_FLOAT_EQ(byFactor.Factor(), 1.05f);
    EXPECT_EQ(byFactor.Step(), 0u);
    EXPECT_EQ(byStep.Step(), 256u);
    EXPECT_EQ(byStep.Factor(), 0.0f);
    EXPECT_EQ(byStep.Name(), "s");
}

TEST_F(MediaBufferTest, FailingAllocatorKeepsOldStorage) {
    MediaBuffer b = VideoBuffer();
    uint32_t granted = 0;
    uint8_t* first = b.GetBuffer(262144, granted);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5A, 262144);
    g_refuseFrom = 300000;
    uint8_t* again = b.GetBuffer(300000, granted);
    EXPECT_EQ(again, first);
    EXPECT_EQ(b.Capacity(), 262144u);
    EXPECT_EQ(granted, 262144u);
    EXPECT_EQ(first[262143], 0x5A);  // the old storage is still there and ours
    EXPECT_EQ(b.Grow(400000), first);

    // With no storage at all a refused first allocation grants nothing.
    MediaBuffer empty = VideoBuffer();
    g_refuseFrom = 1;
    EXPECT_EQ(empty.GetBuffer(100, granted), nullptr);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(empty.Capacity(), 0u);
}

TEST_F(MediaBufferTest, ReleaseStartsOver) {
    MediaBuffer b("Userdata Buffer", 256, 65536, 256);
    b.Grow(1000);
    EXPECT_EQ(b.Capacity(), 1256u);
    b.Release();
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
    uint32_t granted = 7;
    b.GetBuffer(10, granted);
    EXPECT_EQ(b.Capacity(), 256u);
    EXPECT_EQ(granted, 10u);
}

TEST_F(VideoFrameTest, AppendAtAndBeyondTheCap) {
    std::vector<uint8_t> big(QM::kMaxFrameBytes, 0x11);
    {
        QM::VideoFrame f(1);
        EXPECT_FALSE(f.Append(big.data(), 4194301, 5));
        EXPECT_EQ(f.Size(), 0u);
        EXPECT_EQ(f.Capacity(), 0u);
        EXPECT_EQ(f.Timestamp(), 5u);  // stored even when refused
        EXPECT_TRUE(f.Append(big.data(), 4194300, 6));
        EXPECT_EQ(f.Size(), QM::kMaxFrameBytes);
        EXPECT_EQ(f.Capacity(), QM::kMaxFrameBytes);
        // Full: even an empty unit (4 more bytes of start code) is refused and changes nothing.
        EXPECT_FALSE(f.Append(big.data(), 0, 7));
        EXPECT_EQ(f.Size(), QM::kMaxFrameBytes);
        EXPECT_EQ(f.Data()[4], 0x11);
    }
    {
        // Size arithmetic does not wrap.
        QM::VideoFrame f(2);
        ASSERT_TRUE(f.Append(big.data(), 10, 0));
        EXPECT_FALSE(f.Append(big.data(), 0xFFFFFFF0u, 0));
        EXPECT_EQ(f.Size(), 14u);
    }
}

TEST_F(VideoFrameTest, AppendWritesStartCodesAndKeepsLastTime) {
    auto f = CreateVideoFrame(2);
    EXPECT_EQ(f->FrameType(), 2);
    EXPECT_EQ(f->Size(), 0u);
    EXPECT_EQ(f->Data(), nullptr);
    EXPECT_EQ(f->Timestamp(), 0u);
    EXPECT_EQ(f->GetTimeA(), 0u);
    const uint8_t a[] = {0x41, 0xAA};
    const uint8_t b[] = {0x41, 0xBB, 0xCC};
    ASSERT_TRUE(f->Append(a, 2, 100));
    ASSERT_TRUE(f->Append(b, 3, 133));
    const std::vector<uint8_t> expect{0, 0, 0, 1, 0x41, 0xAA, 0, 0, 0, 1, 0x41, 0xBB, 0xCC};
    EXPECT_EQ(std::vector<uint8_t>(f->Data(), f->Data() + f->Size()), expect);
    EXPECT_EQ(f->Timestamp(), 133u);
    EXPECT_EQ(f->Capacity(), expect.size());  // exactly what was needed
    f->SetTimeA(77);
    EXPECT_EQ(f->GetTimeA(), 77u);
    f->ClearSize();
    EXPECT_EQ(f->Size(), 0u);
    EXPECT_EQ(f->Capacity(), expect.size());
    ASSERT_TRUE(f->Append(a, 2, 1));
    EXPECT_EQ(f->Capacity(), expect.size());  // reused, not reallocated
}

TEST_F(VideoFrameTest, NullUnitAndFailedGrowthDropTheData) {
    const uint8_t a[] = {1, 2, 3};
    QM::VideoFrame f(1);
    ASSERT_TRUE(f.Append(a, 3, 0));
    EXPECT_FALSE(f.Append(nullptr, 3, 0));
    EXPECT_EQ(f.Size(), 0u);
    EXPECT_EQ(f.Capacity(), 0u);
    EXPECT_EQ(f.Data(), nullptr);

    ASSERT_TRUE(f.Append(a, 3, 0));
    g_refuseFrom = 8;
    EXPECT_FALSE(f.Append(a, 3, 0));
    EXPECT_EQ(f.Size(), 0u);
    EXPECT_EQ(f.Capacity(), 0u);
    g_refuseFrom = SIZE_MAX;
    EXPECT_TRUE(f.Append(a, 3, 0));
    EXPECT_EQ(f.Size(), 7u);
}

TEST_F(VideoFrameTest, FramePoolReusesFramesByType) {
    FramePool pool;
    auto b = pool.Take(3);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->FrameType(), 3);
    const uint8_t unit[] = {0x01, 0x9E};
    b->Append(unit, 2, 10);
    QM::IMediaFrame* raw = b.get();
    pool.Recycle(b);
    EXPECT_EQ(pool.Spare(3), 1u);
    b.reset();

    auto key = pool.Take(1);
    EXPECT_NE(key.get(), raw);
    EXPECT_EQ(key->FrameType(), 1);
    EXPECT_EQ(pool.Spare(3), 1u);

    auto again = pool.Take(3);
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->Size(), 0u);
    EXPECT_EQ(pool.Spare(3), 0u);

    // A frame goes back under its own type, whatever queue it came from.
    pool.Recycle(key);
    pool.Recycle(again);
    pool.Recycle(nullptr);
    EXPECT_EQ(pool.Spare(1), 1u);
    EXPECT_EQ(pool.Spare(3), 1u);
    auto second = pool.Take(3);
    auto fresh = pool.Take(3);
    EXPECT_NE(second.get(), fresh.get());
}

TEST_F(VideoFrameTest, RawFrameCacheKeepsAndFails) {
    RawFrameCache cache;
    const uint8_t a[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(cache.Keep(a, 5));
    EXPECT_EQ(cache.Size(), 5u);
    EXPECT_EQ(cache.Capacity(), 5u);
    EXPECT_EQ(std::memcmp(cache.Data(), a, 5), 0);
    ASSERT_TRUE(cache.Keep(a + 1, 2));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Capacity(), 5u);
    EXPECT_EQ(cache.Data()[0], 2);
    g_refuseFrom = 6;
    std::vector<uint8_t> longer(6, 9);
    EXPECT_FALSE(cache.Keep(longer.data(), 6));
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Capacity(), 0u);
    EXPECT_EQ(cache.Data(), nullptr);
}
