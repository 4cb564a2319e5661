// The scheduler driven by a poll loop, and the usage environment.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Log.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"
#include "tests/common/RecordCapture.h"

namespace {

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock_);
        scheduler_.reset(FdSetTaskScheduler::createNew(Mode()));
    }
    virtual FdSetTaskScheduler::WaitMode Mode() const { return FdSetTaskScheduler::WaitMode::kEachDescriptor; }
    void TearDown() override {
        scheduler_.reset();
        for (int fd : fds_) close(fd);
        ipcam::SetClockSource(nullptr);
    }
    // A connected pair; the first end has a byte waiting to be read when ready is set.
    std::pair<int, int> Pair(bool ready) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        if (ready) {
            EXPECT_EQ(1, write(sv[1], "x", 1));
        }
        return {sv[0], sv[1]};
    }
    // fdset, a poll that does not wait, perform.
    int Pass() {
        SocketSet sockets;
        scheduler_->fdset(sockets);
        const int n = sockets.wait(0);
        scheduler_->perform(n > 0 ? &sockets : nullptr);
        return n;
    }

    ipcam::FakeClock clock_;
    std::unique_ptr<FdSetTaskScheduler> scheduler_;
    std::vector<int> fds_;
};

TEST_F(SchedulerTest, FdsetAddsByConditionAndReturnsHighest) {
    auto a = Pair(false);
    auto b = Pair(false);
    ASSERT_TRUE(scheduler_->setSocketHandler(a.first, kSocketReadable, [](int) {}));
    ASSERT_TRUE(scheduler_->setSocketHandler(b.first, kSocketWritable | kSocketException, [](int) {}));
    SocketSet sockets;
    EXPECT_EQ(std::max(a.first, b.first), scheduler_->fdset(sockets));
    ASSERT_EQ(2u, sockets.entries().size());
    // In ascending order, each with what it waits for.
    const int low = std::min(a.first, b.first);
    EXPECT_EQ(low, sockets.entries()[0].fd);
    for (const SocketSet::Entry& entry : sockets.entries()) {
        EXPECT_EQ(entry.fd == a.first ? kSocketReadable : kSocketWritable | kSocketException, entry.conditions);
        EXPECT_EQ(0, entry.ready);
    }
    // A handler that waits for nothing is not added.
    scheduler_->setSocketConditions(b.first, 0);
    sockets.clear();
    EXPECT_EQ(a.first, scheduler_->fdset(sockets));
    EXPECT_EQ(1u, sockets.entries().size());
    scheduler_->clearSocketHandler(a.first);
    scheduler_->clearSocketHandler(b.first);
    sockets.clear();
    EXPECT_EQ(-1, scheduler_->fdset(sockets));
    EXPECT_TRUE(sockets.empty());
}

// The socket handling, the same whether the owner waits on each descriptor or on the
// scheduler's epoll descriptor.
class SchedulerSockets : public SchedulerTest, public ::testing::WithParamInterface<FdSetTaskScheduler::WaitMode> {
protected:
    FdSetTaskScheduler::WaitMode Mode() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(WaitModes, SchedulerSockets,
                         ::testing::Values(FdSetTaskScheduler::WaitMode::kEachDescriptor,
                                           FdSetTaskScheduler::WaitMode::kEpoll),
                         [](const ::testing::TestParamInfo<FdSetTaskScheduler::WaitMode>& info) {
                             return info.param == FdSetTaskScheduler::WaitMode::kEpoll ? "Epoll" : "EachDescriptor";
                         });

TEST_P(SchedulerSockets, ReadyHandlersRunWithTheirMask) {
    auto ready = Pair(true);
    auto idle = Pair(false);
    std::vector<std::pair<int, int>> calls;
    scheduler_->setSocketHandler(ready.first, kSocketReadable | kSocketWritable,
                                 [&](int mask) { calls.emplace_back(1, mask); });
    scheduler_->setSocketHandler(idle.first, kSocketReadable, [&](int mask) { calls.emplace_back(2, mask); });
    Pass();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(1, calls[0].first);
    EXPECT_EQ(kSocketReadable | kSocketWritable, calls[0].second);
    // Only readability asked for: the writable end does not count.
    calls.clear();
    scheduler_->setSocketConditions(ready.first, kSocketReadable);
    Pass();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(kSocketReadable, calls[0].second);
}

TEST_P(SchedulerSockets, HandlerThatUnregistersItselfAndAnother) {
    auto a = Pair(true);
    auto b = Pair(true);
    int first = std::min(a.first, b.first), second = std::max(a.first, b.first);
    int firstCalls = 0, secondCalls = 0;
    scheduler_->setSocketHandler(first, kSocketReadable, [&](int) {
        ++firstCalls;
        // The running function is gone from the table while it still runs.
        scheduler_->clearSocketHandler(first);
        scheduler_->clearSocketHandler(second);
    });
    scheduler_->setSocketHandler(second, kSocketReadable, [&](int) { ++secondCalls; });
    Pass();
    Pass();
    EXPECT_EQ(1, firstCalls);
    EXPECT_EQ(0, secondCalls);
    EXPECT_EQ(0u, scheduler_->socketHandlerCount());
}

TEST_P(SchedulerSockets, ReplacedHandlerDoesNotGetTheOldReadiness) {
    auto a = Pair(true);
    auto b = Pair(true);
    int first = std::min(a.first, b.first), second = std::max(a.first, b.first);
    int oldCalls = 0, newCalls = 0;
    scheduler_->setSocketHandler(first, kSocketReadable, [&](int) {
        scheduler_->setSocketHandler(second, kSocketReadable, [&](int) { ++newCalls; });
        scheduler_->clearSocketHandler(first);
    });
    scheduler_->setSocketHandler(second, kSocketReadable, [&](int) { ++oldCalls; });
    Pass();
    EXPECT_EQ(0, oldCalls);
    EXPECT_EQ(0, newCalls);
    Pass();
    EXPECT_EQ(1, newCalls);
}

TEST_F(SchedulerTest, DelayedTasksRunInDueOrderWhenDue) {
    std::vector<std::string> order;
    scheduler_->scheduleDelayed(30000, [&] { order.push_back("30ms"); });
    scheduler_->scheduleDelayed(10000, [&] { order.push_back("10ms-a"); });
    scheduler_->scheduleDelayed(20000, [&] { order.push_back("20ms"); });
    scheduler_->scheduleDelayed(10000, [&] { order.push_back("10ms-b"); });
    TaskScheduler::TaskId cancelled = scheduler_->scheduleDelayed(15000, [&] { order.push_back("cancelled"); });
    scheduler_->cancelDelayed(cancelled);
    EXPECT_EQ(0u, cancelled);
    EXPECT_EQ(10000, scheduler_->nextTimeoutMicros());

    scheduler_->perform(nullptr);
    EXPECT_TRUE(order.empty());
    clock_.AdvanceMillis(20);
    scheduler_->perform(nullptr);
    EXPECT_EQ((std::vector<std::string>{"10ms-a", "10ms-b", "20ms"}), order);
    EXPECT_EQ(10000, scheduler_->nextTimeoutMicros());
    clock_.AdvanceMillis(10);
    scheduler_->perform(nullptr);
    EXPECT_EQ(4u, order.size());
    EXPECT_EQ(-1, scheduler_->nextTimeoutMicros());
    EXPECT_EQ(0u, scheduler_->delayedTaskCount());
}

TEST_F(SchedulerTest, TaskThatReschedulesItselfRunsOncePerPass) {
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        scheduler_->scheduleDelayed(0, again);
    };
    scheduler_->scheduleDelayed(0, again);
    scheduler_->perform(nullptr);
    EXPECT_EQ(1, runs);
    scheduler_->perform(nullptr);
    EXPECT_EQ(2, runs);
}

TEST_F(SchedulerTest, EventTriggers) {
    auto ready = Pair(true);
    int fired = 0, other = 0;
    TaskScheduler::TriggerId id = scheduler_->createEventTrigger([&] { ++fired; });
    TaskScheduler::TriggerId otherId = scheduler_->createEventTrigger([&] { ++other; });
    ASSERT_NE(0u, id);
    ASSERT_NE(id, otherId);
    // Fired twice before a pass: runs once.
    scheduler_->triggerEvent(id);
    scheduler_->triggerEvent(id);
    EXPECT_EQ(0, scheduler_->nextTimeoutMicros());
    scheduler_->perform(nullptr);
    EXPECT_EQ(1, fired);
    EXPECT_EQ(0, other);
    scheduler_->perform(nullptr);
    EXPECT_EQ(1, fired);
    // Fired by a socket handler: runs in the same pass.
    scheduler_->setSocketHandler(ready.first, kSocketReadable, [&](int) {
        scheduler_->triggerEvent(otherId);
        scheduler_->clearSocketHandler(ready.first);
    });
    Pass();
    EXPECT_EQ(1, other);
    // Fired by a trigger function: runs in the next pass, and is not lost there.
    TaskScheduler::TriggerId chained = scheduler_->createEventTrigger([&] { scheduler_->triggerEvent(otherId); });
    scheduler_->triggerEvent(chained);
    scheduler_->perform(nullptr);
    EXPECT_EQ(1, other);
    EXPECT_EQ(0, scheduler_->nextTimeoutMicros());
    scheduler_->perform(nullptr);
    EXPECT_EQ(2, other);
    EXPECT_EQ(-1, scheduler_->nextTimeoutMicros());
    // A deleted trigger no longer runs, and firing it is harmless.
    scheduler_->triggerEvent(id);
    scheduler_->deleteEventTrigger(id);
    scheduler_->triggerEvent(id);
    scheduler_->perform(nullptr);
    EXPECT_EQ(1, fired);
}

TEST_P(SchedulerSockets, DescriptorsFarAboveTheSelectLimitAreServed) {
    int calls = 0;
    EXPECT_FALSE(scheduler_->setSocketHandler(-1, kSocketReadable, [&](int) { ++calls; }));
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const int high = 2000;
    if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
        struct rlimit raised = lim;
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, high + 10);
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    auto p = Pair(true);
    ASSERT_EQ(high, dup2(p.first, high));
    fds_.push_back(high);
    ASSERT_TRUE(scheduler_->setSocketHandler(high, kSocketReadable, [&](int mask) {
        ++calls;
        EXPECT_EQ(kSocketReadable, mask);
    }));
    EXPECT_EQ(1, Pass());
    EXPECT_EQ(1, calls);
}

TEST_P(SchedulerSockets, NothingThrownLeavesPerform) {
    testsupport::RecordCapture capture;
    auto ready = Pair(true);
    std::vector<std::string> ran;
    scheduler_->setSocketHandler(ready.first, kSocketReadable, [&](int) {
        ran.push_back("socket");
        throw std::runtime_error("socket boom");
    });
    TaskScheduler::TriggerId t = scheduler_->createEventTrigger([&] {
        ran.push_back("trigger");
        throw 42;
    });
    scheduler_->triggerEvent(t);
    scheduler_->scheduleDelayed(0, [&] {
        ran.push_back("task1");
        throw std::logic_error("task boom");
    });
    scheduler_->scheduleDelayed(0, [&] { ran.push_back("task2"); });
    EXPECT_NO_THROW(Pass());
    EXPECT_EQ((std::vector<std::string>{"socket", "trigger", "task1", "task2"}), ran);
    // The throwing task is gone all the same.
    EXPECT_EQ(0u, scheduler_->delayedTaskCount());
    EXPECT_TRUE(capture.HasLog("socket boom", 75));
}

TEST_F(SchedulerTest, RunOnceWaitsForTheNextTaskAtMost) {
    ipcam::SetClockSource(nullptr);  // real time: runOnce really waits
    bool ran = false;
    scheduler_->scheduleDelayed(20000, [&] { ran = true; });
    int64_t start = ipcam::MonoNanos();
    for (int i = 0; i < 50 && !ran; ++i) scheduler_->runOnce(2000000);
    int64_t tookMs = (ipcam::MonoNanos() - start) / 1000000;
    EXPECT_TRUE(ran);
    EXPECT_LT(tookMs, 1000);
}

class SchedulerOnEpoll : public SchedulerTest {
protected:
    FdSetTaskScheduler::WaitMode Mode() const override { return FdSetTaskScheduler::WaitMode::kEpoll; }
    // What the owner's wait finds ready among what fdset handed out, without running anything.
    int ReadyForOwner() {
        SocketSet sockets;
        scheduler_->fdset(sockets);
        return sockets.wait(0);
    }
};

TEST_F(SchedulerOnEpoll, TheOwnerWaitsOnOneDescriptorAndHandlersRunInAscendingOrder) {
    ASSERT_GE(scheduler_->epollDescriptor(), 0);
    std::vector<int> order, expected;
    for (int i = 0; i < 5; ++i) {
        auto p = Pair(true);
        expected.push_back(p.first);
        ASSERT_TRUE(scheduler_->setSocketHandler(p.first, kSocketReadable, [&order, p](int mask) {
            EXPECT_EQ(kSocketReadable, mask);
            order.push_back(p.first);
            char c;
            EXPECT_EQ(1, read(p.first, &c, 1));
        }));
    }
    std::sort(expected.begin(), expected.end());
    SocketSet sockets;
    EXPECT_EQ(scheduler_->epollDescriptor(), scheduler_->fdset(sockets));
    ASSERT_EQ(1u, sockets.entries().size());
    EXPECT_EQ(scheduler_->epollDescriptor(), sockets.entries()[0].fd);
    EXPECT_EQ(kSocketReadable, sockets.entries()[0].conditions);
    EXPECT_EQ(1, Pass());
    EXPECT_EQ(expected, order);
    // Everything read: the owner's wait finds nothing.
    EXPECT_EQ(0, ReadyForOwner());
    // Nothing waited for: nothing handed out.
    for (int fd : expected) scheduler_->setSocketConditions(fd, 0);
    sockets.clear();
    EXPECT_EQ(-1, scheduler_->fdset(sockets));
    EXPECT_TRUE(sockets.empty());
}

TEST_F(SchedulerOnEpoll, ASocketClosedWhileHandledAndItsNumberTakenByAnother) {
    auto old = Pair(false);
    const int number = old.first;
    int oldCalls = 0, newCalls = 0;
    scheduler_->setSocketHandler(number, kSocketReadable, [&](int) { ++oldCalls; });
    // Closed without clearing its handler (epoll forgets it); another socket gets the number.
    auto next = Pair(false);
    ASSERT_EQ(number, dup2(next.first, number));
    // The same conditions as before: the registration must still follow the new socket.
    scheduler_->setSocketHandler(number, kSocketReadable, [&](int) { ++newCalls; });
    SocketSet sockets;
    scheduler_->fdset(sockets);
    ASSERT_EQ(1u, sockets.entries().size());
    EXPECT_EQ(scheduler_->epollDescriptor(), sockets.entries()[0].fd);
    ASSERT_EQ(1, write(next.second, "x", 1));
    Pass();
    EXPECT_EQ(0, oldCalls);
    EXPECT_EQ(1, newCalls);
}

TEST_F(SchedulerOnEpoll, NothingStaleKeepsTheOwnerAwake) {
    // Cleared after its socket was closed.
    auto gone = Pair(true);
    int calls = 0;
    scheduler_->setSocketHandler(gone.first, kSocketReadable, [&](int) { ++calls; });
    close(gone.first);
    fds_.erase(std::find(fds_.begin(), fds_.end(), gone.first));
    scheduler_->clearSocketHandler(gone.first);
    EXPECT_EQ(0, ReadyForOwner());
    // A hang-up on a socket that waits for nothing is not reported until it waits again.
    auto quiet = Pair(false);
    int mask = 0;
    scheduler_->setSocketHandler(quiet.first, kSocketReadable, [&](int m) {
        ++calls;
        mask = m;
    });
    scheduler_->setSocketConditions(quiet.first, 0);
    close(quiet.second);
    fds_.erase(std::find(fds_.begin(), fds_.end(), quiet.second));
    EXPECT_EQ(0, ReadyForOwner());
    Pass();
    EXPECT_EQ(0, calls);
    scheduler_->setSocketConditions(quiet.first, kSocketReadable);
    Pass();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(kSocketReadable, mask);
}

TEST_F(SchedulerOnEpoll, ADescriptorEpollRefusesIsHandedOutItself) {
    char path[] = "/tmp/scheduler-test-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    fds_.push_back(file);
    auto socket = Pair(true);
    std::vector<int> ran;
    scheduler_->setSocketHandler(file, kSocketReadable, [&](int mask) {
        EXPECT_EQ(kSocketReadable, mask);
        ran.push_back(file);
    });
    scheduler_->setSocketHandler(socket.first, kSocketReadable, [&](int) { ran.push_back(socket.first); });
    SocketSet sockets;
    scheduler_->fdset(sockets);
    std::vector<int> handedOut;
    for (const SocketSet::Entry& e : sockets.entries()) handedOut.push_back(e.fd);
    std::vector<int> expected{file, scheduler_->epollDescriptor()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, handedOut);
    Pass();
    std::vector<int> expectedRan{file, socket.first};
    std::sort(expectedRan.begin(), expectedRan.end());
    EXPECT_EQ(expectedRan, ran);
}

// A medium for the environment's bookkeeping.
class TestMedium : public Medium {
public:
    explicit TestMedium(UsageEnvironment& env, bool* closed) : Medium(env), closed_(closed) {}
    ~TestMedium() override { *closed_ = true; }

private:
    bool* closed_;
};

TEST(UsageEnvironment, OutputGoesToLevelZeroLinesNeverStdout) {
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew());
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    EXPECT_EQ(scheduler.get(), &env->taskScheduler());
    testing::internal::CaptureStdout();
    {
        testsupport::RecordCapture capture;
        *env << " Redirected to https " << "\n";
        *env << "code " << 404 << " after " << 2.5 << "s\r\n";
        // Level 0 is never sent to the host.
        EXPECT_EQ(0u, capture.LogLines().size());
    }
    std::vector<std::string> lines;
    env->setOutputSink([&](const std::string& line) { lines.push_back(line); });
    *env << "one\ntwo" << 7u << "\n" << "partial";
    env->flushOutput();
    *env << std::string(1200, 'x') << "\n";
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("one", lines[0]);
    EXPECT_EQ("two7", lines[1]);
    EXPECT_EQ("partial", lines[2]);
    // An over-long line comes out in pieces no longer than a log line.
    size_t total = 0;
    for (size_t i = 3; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), static_cast<size_t>(ipcam::kLogTextMax));
        total += lines[i].size();
    }
    EXPECT_EQ(1200u, total);
    env->setLastError("connect failed");
    EXPECT_EQ("connect failed", env->lastError());
    EXPECT_TRUE(env->reclaim());
}

TEST(UsageEnvironment, ReclaimWaitsForTheLastMedium) {
    testsupport::RecordCapture capture;
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew());
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    bool closed = false;
    TestMedium* medium = new TestMedium(*env, &closed);
    EXPECT_EQ(env, &medium->envir());
    EXPECT_EQ(1u, env->liveMediaCount());
    EXPECT_FALSE(env->reclaim());
    EXPECT_TRUE(capture.HasLog("still open", 50));
    Medium::close(medium);
    EXPECT_TRUE(closed);
    Medium::close(nullptr);
    EXPECT_EQ(0u, env->liveMediaCount());
    EXPECT_TRUE(env->reclaim());
}

}  // namespace
