// The poll pass's descriptor list: what is watched, what poll finds ready (read as select would
// have said it), descriptors far above select's limit, and the earliest wake-up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/DescriptorSet.h"

namespace {

using ipcam::DescriptorSet;
using ipcam::kWatchExcept;
using ipcam::kWatchRead;
using ipcam::kWatchWrite;

class Descriptors : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }
    // A connected stream pair.
    std::pair<int, int> Pair() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    std::vector<int> fds_;
};

TEST_F(Descriptors, AddMergesAndClearForgets) {
    DescriptorSet set;
    EXPECT_FALSE(set.Add(-1, kWatchRead));
    EXPECT_FALSE(set.Add(5, 0));
    EXPECT_TRUE(set.Empty());
    EXPECT_EQ(-1, set.Highest());
    EXPECT_TRUE(set.Add(9, kWatchRead));
    EXPECT_TRUE(set.Add(4, kWatchWrite));
    EXPECT_TRUE(set.Add(9, kWatchWrite | kWatchExcept));
    ASSERT_EQ(2u, set.Count());
    EXPECT_EQ(9, set.Highest());
    EXPECT_EQ(9, set.Entries()[0].fd);
    EXPECT_EQ(POLLIN | POLLOUT | POLLPRI, set.Entries()[0].events);
    EXPECT_EQ(POLLOUT, set.Entries()[1].events);
    set.WakeWithin(50);
    set.Clear();
    EXPECT_TRUE(set.Empty());
    EXPECT_FALSE(set.Contains(9));
    EXPECT_EQ(-1, set.WakeNanos());
    // The index holds nothing of the last pass: a descriptor added again is a new entry.
    EXPECT_TRUE(set.Add(4, kWatchRead));
    ASSERT_EQ(1u, set.Count());
    EXPECT_EQ(POLLIN, set.Entries()[0].events);
    EXPECT_FALSE(set.SetReady(9, POLLIN));
}

// The pass asks, per object, whether anything it added was found ready, by the positions the
// object's entries took; a merge into an entry that another object added is counted.
TEST_F(Descriptors, ReadinessOfWhatOneObjectAdded) {
    DescriptorSet set;
    set.Add(3, kWatchRead);  // the first object
    const size_t begin = set.Size();
    set.Add(8, kWatchRead);  // the second
    set.Add(9, kWatchRead | kWatchWrite);
    const size_t end = set.Size();
    EXPECT_EQ(0u, set.Merged());
    set.Add(12, kWatchRead);  // the third
    EXPECT_FALSE(set.AnyReady(begin, end));
    ASSERT_TRUE(set.SetReady(3, POLLIN));
    ASSERT_TRUE(set.SetReady(12, POLLHUP));
    EXPECT_FALSE(set.AnyReady(begin, end));
    ASSERT_TRUE(set.SetReady(9, POLLOUT));
    EXPECT_TRUE(set.AnyReady(begin, end));
    EXPECT_TRUE(set.AnyReady(end, end + 5));  // bounded by the list
    EXPECT_FALSE(set.AnyReady(end + 1, end + 5));
    set.Add(8, kWatchWrite);
    EXPECT_EQ(1u, set.Merged());
    set.Clear();
    EXPECT_EQ(0u, set.Merged());
}

// What poll returned, read as select would have: only among what was watched.
TEST_F(Descriptors, ReadinessFromPollEvents) {
    struct Case {
        const char* name;
        unsigned watch;
        short revents;
        unsigned ready;
    } cases[] = {
        {"data", kWatchRead | kWatchWrite, POLLIN, kWatchRead},
        {"room to write", kWatchRead | kWatchWrite, POLLOUT, kWatchWrite},
        {"write not watched", kWatchRead, POLLIN | POLLOUT, kWatchRead},
        {"error wakes a reader", kWatchRead, POLLERR, kWatchRead},
        {"error wakes a writer", kWatchWrite, POLLERR, kWatchWrite},
        {"hang-up", kWatchRead | kWatchWrite, POLLHUP, kWatchRead | kWatchWrite},
        {"urgent data", kWatchRead | kWatchExcept, POLLPRI, kWatchExcept},
        {"invalid descriptor", kWatchRead | kWatchExcept, POLLNVAL, kWatchRead | kWatchExcept},
        {"nothing", kWatchRead, 0, 0},
    };
    for (const Case& c : cases) {
        DescriptorSet set;
        ASSERT_TRUE(set.Add(7, c.watch));
        ASSERT_TRUE(set.SetReady(7, c.revents));
        EXPECT_EQ(c.ready, set.Ready(7)) << c.name;
        EXPECT_EQ(c.ready, ipcam::ReadyFromPoll(c.revents, c.watch)) << c.name;
        EXPECT_EQ(0u, set.Ready(8)) << c.name;
    }
}

TEST_F(Descriptors, WaitMarksReadyDescriptorsAndClearReadyForgets) {
    auto readable = Pair();
    auto quiet = Pair();
    auto gone = Pair();
    ASSERT_EQ(1, write(readable.second, "x", 1));
    close(gone.second);
    DescriptorSet set;
    set.Add(readable.first, kWatchRead);
    set.Add(quiet.first, kWatchRead);
    set.Add(gone.first, kWatchRead);
    EXPECT_EQ(2, set.Wait(1000));
    EXPECT_TRUE(set.Readable(readable.first));
    EXPECT_FALSE(set.Readable(quiet.first));
    EXPECT_TRUE(set.Readable(gone.first));  // the peer left: a read finds the end
    set.ClearReady();
    EXPECT_FALSE(set.Readable(readable.first));
}

// Numbers select could never take, also one beyond the index (looked up by a search).
TEST_F(Descriptors, DescriptorsFarAboveTheSelectLimit) {
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int high = 2000;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit";
    struct rlimit raised = old;
    raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, high + 1);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    auto p = Pair();
    ASSERT_EQ(high, dup2(p.first, high));
    fds_.push_back(high);
    ASSERT_EQ(1, write(p.second, "x", 1));
    DescriptorSet set;
    set.Add(high, kWatchRead);
    set.Add(p.second, kWatchWrite);
    EXPECT_EQ(2, set.Wait(1000));
    EXPECT_TRUE(set.Readable(high));
    EXPECT_TRUE(set.Writable(p.second));
    setrlimit(RLIMIT_NOFILE, &old);

    const int beyondIndex = (1 << 20) + 5;
    set.Clear();
    EXPECT_TRUE(set.Add(beyondIndex, kWatchRead));
    EXPECT_TRUE(set.Add(3, kWatchRead));
    EXPECT_TRUE(set.Add(beyondIndex, kWatchWrite));
    EXPECT_EQ(2u, set.Count());
    EXPECT_EQ(beyondIndex, set.Highest());
    ASSERT_TRUE(set.SetReady(beyondIndex, POLLOUT));
    EXPECT_EQ(kWatchWrite, set.Ready(beyondIndex));
    set.Clear();
    EXPECT_FALSE(set.Contains(beyondIndex));
}

TEST_F(Descriptors, EarliestWakeUpIsKept) {
    DescriptorSet set;
    EXPECT_EQ(-1, set.WakeNanos());
    set.WakeWithin(5000);
    set.WakeWithin(9000);
    EXPECT_EQ(5000, set.WakeNanos());
    set.WakeWithin(-20);  // already due
    EXPECT_EQ(0, set.WakeNanos());
}

}  // namespace
