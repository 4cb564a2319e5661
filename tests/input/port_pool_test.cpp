// The UDP port pool, the analytic rule-type texts and the checked descriptor-set helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "input/AnalyticRules.h"
#include "core/Socket.h"
#include "input/UdpPortPool.h"
#include "tests/common/RecordCapture.h"

namespace {

// A new port lies two above the highest one in use, starting from the low end of the range. The
// pool sets the bool given to its constructor when it hands out a port and leaves clearing it to
// the caller.
TEST(UdpPortPool, HandsOutEvenPortsUpwardAndSetsTheFlag) {
    bool changed = false;
    UdpPortPool pool(&changed);
    EXPECT_EQ(pool.Allocate(1, 0), 554);
    EXPECT_TRUE(changed);
    changed = false;
    EXPECT_EQ(pool.Allocate(1, 1), 556);
    EXPECT_EQ(pool.Allocate(2, 0), 558);
    EXPECT_TRUE(changed);
    // Asking again moves the key above the highest port and frees its old one.
    EXPECT_EQ(pool.Allocate(1, 0), 560);
    // The move replaced the entry for (1, 0), so the pool holds 560, 556 and 558 while 554 is
    // free.
    EXPECT_EQ(pool.Ports().size(), 3u);
    EXPECT_EQ(pool.Ports().at(UdpPortPool::Key(1, 0)), 560);
}

TEST(UdpPortPool, OddPortSkipsToTheNextEvenOneAfterIt) {
    bool changed = false;
    UdpPortPool pool(&changed, 555, 1066);
    // The low bound is handed out as it stands, even when odd. The next candidate, 555 + 2 = 557,
    // is odd and moves up to 558.
    EXPECT_EQ(pool.Allocate(1, 0), 555);
    EXPECT_EQ(pool.Allocate(1, 1), 558);
}

TEST(UdpPortPool, WrapsToTheLowestGapAndEmptiesWhenFull) {
    bool changed = false;
    UdpPortPool pool(&changed, 554, 560);  // room for 554, 556, 558, 560
    EXPECT_EQ(pool.Allocate(1, 0), 554);
    EXPECT_EQ(pool.Allocate(1, 1), 556);
    EXPECT_EQ(pool.Allocate(1, 2), 558);
    EXPECT_EQ(pool.Allocate(1, 3), 560);
    // Over the top with everything taken: none left, and the asking key loses its port.
    changed = false;
    // The key's own 556 still counts as taken during the search, so 0 comes back; the entry goes
    // without setting the flag.
    EXPECT_EQ(pool.Allocate(1, 1), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(pool.Ports().count(UdpPortPool::Key(1, 1)), 0u);
    // The freed 556 is now the lowest gap.
    EXPECT_EQ(pool.Allocate(2, 0), 556);
    EXPECT_TRUE(changed);
}

TEST(UdpPortPool, FullPoolOfTheRealRange) {
    UdpPortPool pool;
    std::set<int> seen;
    int handed = 0;
    // 75 devices with four inputs make 300 requests under distinct keys: the first 257 use up the
    // range and the other 43 get 0.
    for (int device = 1; device <= 256 && handed < 300; ++device)
        for (int input = 0; input < 4 && handed < 300; ++input, ++handed) {
            int port = pool.Allocate(device, input);
            if (handed < 257) {
                ASSERT_GE(port, 554);
                ASSERT_LE(port, 1066);
                ASSERT_EQ(port % 2, 0);
                ASSERT_TRUE(seen.insert(port).second) << port;
            } else {
                EXPECT_EQ(port, 0) << handed;
            }
        }
    EXPECT_EQ(seen.size(), 257u);  // 554..1066 in steps of 2
}

TEST(UdpPortPool, KeysKeepEightBitsOfTheDeviceAndInput) {
    EXPECT_EQ(UdpPortPool::Key(3, 1), 0x0301);
    // 256 & 0xFF is 0, so the device byte is empty.
    EXPECT_EQ(UdpPortPool::Key(256, 2), 0x0002);  // device 256 shares no key with 1..255
    EXPECT_EQ(UdpPortPool::Key(1, 0x1FF), 0x01FF);
    UdpPortPool pool;
    EXPECT_TRUE(pool.Restore(4, 0, 700));
    EXPECT_FALSE(pool.Restore(4, 1, 701));   // odd
    EXPECT_FALSE(pool.Restore(4, 1, 2000));  // outside
    // The next port follows the restored 700, which shows that the refused 701 and 2000 left no
    // entry behind.
    EXPECT_EQ(pool.Allocate(5, 0), 702);
}

// Texts match exactly, with case and spaces significant. Digits do not equal types: "scenechg" is
// type 4 and has no digit here, so "4" gives 5 and "5" gives 6. Type 0 means unknown.
TEST(AnalyticRules, CameraTexts) {
    struct Case {
        const char* text;
        int type;
    } cases[] = {
        {"1", 1}, {"intruder", 1}, {"2", 2}, {"loitering", 2}, {"3", 3}, {"direction", 3}, {"scenechg", 4},
        {"4", 5}, {"object", 5},   {"5", 6}, {"crossline", 6}, {"6", 0}, {"Intruder", 0}, {"", 0},
        {" 1", 0}, {"1 ", 0},      {"intruder2", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseAnalyticRuleType(c.text), c.type) << '"' << c.text << '"';
    EXPECT_EQ(AnalyticRuleTypeName(4), "Scene Change");
    EXPECT_EQ(AnalyticRuleTypeName(7), "");
    EXPECT_EQ(AnalyticRuleShortName(0), "unknown analytic");
    EXPECT_EQ(AnalyticRuleShortName(6), "crossline");
    CameraRuleEntry entry(1, ParseAnalyticRuleType("object"), "object", "Gate");
    EXPECT_EQ(entry.type, kAnalyticObjectDetection);
}

TEST(Socket, LastSocketErrorIsTheSystemError) {
    // Cleared first so that an older error cannot pass for the one close sets.
    errno = 0;
    EXPECT_EQ(::close(-1), -1);
    EXPECT_EQ(LastSocketError(), EBADF);
}

}  // namespace
