// The pass's wait over a descriptor list in which sessions' epoll instances are watched through
// an epoll instance of the wait's own.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/DescriptorSet.h"
#include "core/PollerWait.h"

namespace {

// A session's instance: an epoll descriptor watching one socket for reading.
struct Session {
    int epollFd = -1;
    int socket[2] = {-1, -1};
    void Open() {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, socket));
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epollFd, 0);
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = socket[0];
        ASSERT_EQ(0, epoll_ctl(epollFd, EPOLL_CTL_ADD, socket[0], &event));
    }
    void Send() { ASSERT_EQ(1, write(socket[1], "x", 1)); }
    void Take() {
        char c;
        ASSERT_EQ(1, read(socket[0], &c, 1));
    }
    void Close() {
        for (int* fd : {&epollFd, &socket[0], &socket[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
};

class PollerWaitTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Session& s : sessions_) s.Close();
        for (int fd : plain_) close(fd);
    }
    Session& NewSession() {
        sessions_.emplace_back();
        sessions_.back().Open();
        return sessions_.back();
    }
    std::pair<int, int> Plain() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        plain_.push_back(sv[0]);
        plain_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    int Wait(long nanos = 0) {
        struct timespec timeout = {0, nanos};
        return wait_.Wait(set_, &timeout);
    }

    ipcam::PollerWait wait_;
    ipcam::DescriptorSet set_;
    std::vector<Session> sessions_;
    std::vector<int> plain_;
};

TEST_F(PollerWaitTest, ReadinessOfPollersAndPlainDescriptorsAsPollWouldSayIt) {
    sessions_.reserve(8);
    Session& a = NewSession();
    Session& b = NewSession();
    Session& c = NewSession();
    const auto readable = Plain();
    const auto writable = Plain();
    ASSERT_EQ(1, write(readable.second, "y", 1));
    uint64_t identity = 100;
    for (int round = 0; round < 3; ++round) {
        set_.Clear();
        set_.AddPoller(a.epollFd, identity + 1);
        set_.Add(readable.first, ipcam::kWatchRead);
        set_.AddPoller(b.epollFd, identity + 2);
        set_.Add(writable.first, ipcam::kWatchRead);
        set_.AddPoller(c.epollFd, identity + 3);
        if (round == 1) b.Send();
        if (round == 2) {
            b.Take();
            a.Send();
            c.Send();
        }
        const int expected = round == 0 ? 1 : round == 1 ? 2 : 3;
        EXPECT_EQ(expected, Wait()) << round;
        EXPECT_TRUE(set_.Readable(readable.first));
        EXPECT_FALSE(set_.Readable(writable.first));
        EXPECT_EQ(round == 2, set_.Readable(a.epollFd)) << round;
        EXPECT_EQ(round == 1, set_.Readable(b.epollFd)) << round;
        EXPECT_EQ(round == 2, set_.Readable(c.epollFd)) << round;
        EXPECT_EQ(3u, wait_.RegisteredCount());
    }
    // A poller merged with what another object watches it for is listed, and still answered.
    set_.Clear();
    set_.AddPoller(a.epollFd, identity + 1);
    set_.Add(a.epollFd, ipcam::kWatchWrite);
    EXPECT_EQ(1, Wait());
    EXPECT_EQ(0u, wait_.RegisteredCount());
    EXPECT_TRUE(set_.Readable(a.epollFd));
}

TEST_F(PollerWaitTest, ANumberThatComesBackAsAnotherInstanceOrSocketIsWatchedAfresh) {
    sessions_.reserve(8);
    Session& first = NewSession();
    const int number = first.epollFd;
    set_.AddPoller(number, 1);
    EXPECT_EQ(0, Wait());
    EXPECT_EQ(1u, wait_.RegisteredCount());

    // Closed between two waits; a new session's instance gets the same number.
    first.Close();
    Session& second = NewSession();
    if (second.epollFd != number) {
        ASSERT_EQ(number, dup2(second.epollFd, number));
        close(second.epollFd);
        second.epollFd = number;
    }
    second.Send();
    set_.Clear();
    set_.AddPoller(number, 2);
    EXPECT_EQ(1, Wait());
    EXPECT_TRUE(set_.Readable(number));

    // Gone from the set: forgotten. The number as a plain socket is listed.
    second.Close();
    const auto plain = Plain();
    if (plain.first != number) {
        ASSERT_EQ(number, dup2(plain.first, number));
        plain_.push_back(number);
    }
    ASSERT_EQ(1, write(plain.second, "z", 1));
    set_.Clear();
    set_.Add(number, ipcam::kWatchRead);
    EXPECT_EQ(1, Wait());
    EXPECT_EQ(0u, wait_.RegisteredCount());
    EXPECT_TRUE(set_.Readable(number));
}

TEST_F(PollerWaitTest, NothingReadyWaitsOutTheTimeout) {
    sessions_.reserve(2);
    Session& s = NewSession();
    set_.AddPoller(s.epollFd, 7);
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(0, Wait(20000000L));
    clock_gettime(CLOCK_MONOTONIC, &after);
    const long elapsed = (after.tv_sec - before.tv_sec) * 1000000000L + (after.tv_nsec - before.tv_nsec);
    EXPECT_GE(elapsed, 15000000L);
    EXPECT_FALSE(set_.Readable(s.epollFd));
    // What arrives during the wait ends it.
    s.Send();
    EXPECT_EQ(1, Wait(500000000L));
    EXPECT_TRUE(set_.Readable(s.epollFd));
}

}  // namespace
