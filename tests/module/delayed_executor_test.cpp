// Timers and posted calls of the delayed executor, all on a fake monotonic clock.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "tests/common/RecordCapture.h"

namespace {

class DelayedExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { ipcam::SetClockSource(&clock_); }
    void TearDown() override { ipcam::SetClockSource(nullptr); }

    // A task that appends its label to the run log.
    ipcam::IDelayedExecution::Task Note(const std::string& label) {
        return [this, label] { ran_.push_back(label); };
    }

    ipcam::FakeClock clock_;
    ipcam::CDelayedExecutor exec_;
    std::vector<std::string> ran_;
};

TEST_F(DelayedExecutorTest, EqualDueTimesRunInScheduleOrder) {
    exec_.ScheduleAfterMs(5, Note("a"));
    exec_.ScheduleAfterMs(5, Note("b"));
    exec_.ScheduleAfterMs(5, Note("c"));
    exec_.ScheduleAfterMs(1, Note("early"));
    clock_.AdvanceMillis(4);
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"early"}));
    clock_.AdvanceMillis(1);
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"early", "a", "b", "c"}));
    EXPECT_FALSE(exec_.HasTasks());
}

TEST_F(DelayedExecutorTest, IdsAreRecycledOldestFirst) {
    EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("1")), 1);
    EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("2")), 2);
    EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("3")), 3);
    exec_.Cancel(2);
    EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("2b")), 2);
    EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("4")), 4);
    // Cancelling ids that are not pending changes nothing.
    exec_.Cancel(-1);
    exec_.Cancel(0);
    exec_.Cancel(99);
    clock_.AdvanceMillis(10);
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"1", "3", "2b", "4"}));
    exec_.Cancel(1);  // already ran
    // Freed in run order 1, 3, 2, 4: handed out again in that order.
    EXPECT_EQ(exec_.ScheduleNow(Note("x")), 1);
    EXPECT_EQ(exec_.ScheduleNow(Note("y")), 3);
    EXPECT_EQ(exec_.ScheduleNow(Note("z")), 2);
}

TEST_F(DelayedExecutorTest, TaskLimitRefusesAndRecovers) {
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(exec_.ScheduleAfterMs(static_cast<uint32_t>(i), Note("t")), i + 1);
    bool refusedRan = false;
    EXPECT_EQ(exec_.ScheduleNow([&] { refusedRan = true; }), -1);
    EXPECT_EQ(exec_.ScheduleAfter(0, Note("t")), -1);
    EXPECT_EQ(exec_.ScheduleAt(exec_.Now(), Note("t")), -1);
    exec_.RunOneDue();  // the task with id 1 (due now)
    EXPECT_EQ(ran_.size(), 1u);
    EXPECT_EQ(exec_.ScheduleNow(Note("t")), 1);
    clock_.AdvanceSeconds(2);
    exec_.RunAllDue();
    EXPECT_FALSE(refusedRan);
    DelayedExecutorStatistics s = exec_.GetStatistics();
    EXPECT_EQ(s.peakPending, 1024u);
    EXPECT_EQ(s.taskLimit, 1024u);
    EXPECT_EQ(s.scheduled, 1025u);

    // Only the low 32 bits of a new limit count.
    exec_.SetTaskLimit((uint64_t(1) << 32) | 2u);
    EXPECT_EQ(exec_.GetStatistics().taskLimit, 2u);
    EXPECT_GT(exec_.ScheduleNow(Note("t")), 0);
    EXPECT_GT(exec_.ScheduleNow(Note("t")), 0);
    EXPECT_EQ(exec_.ScheduleNow(Note("t")), -1);
}

TEST_F(DelayedExecutorTest, RunOneDueRunsOnlyTheEarliest) {
    exec_.ScheduleAfterMs(2, Note("second"));
    exec_.ScheduleAfterMs(1, Note("first"));
    exec_.ScheduleAfterMs(50, Note("later"));
    exec_.RunOneDue();
    EXPECT_TRUE(ran_.empty());  // nothing due yet
    clock_.AdvanceMillis(2);
    exec_.RunOneDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"first"}));
    exec_.RunOneDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second"}));
    exec_.RunOneDue();
    EXPECT_EQ(ran_.size(), 2u);

    ran_.clear();
    exec_.ScheduleNow(Note("p"));
    exec_.ScheduleNow(Note("q"));
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"p", "q"}));
    EXPECT_TRUE(exec_.HasTasks());  // "later" still waits
}

TEST_F(DelayedExecutorTest, RunAllDueUsesOneReadingOfTheClock) {
    // A task scheduled from a running task: due at the reading joins this pass, later waits.
    exec_.ScheduleNow([this] {
        ran_.push_back("outer");
        exec_.ScheduleNow(Note("same-time"));
        exec_.ScheduleAfterMs(1, Note("next-ms"));
    });
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"outer", "same-time"}));
    clock_.AdvanceMillis(1);
    exec_.RunAllDue();
    EXPECT_EQ(ran_.back(), "next-ms");

    // A task that cancels the next one in line: it never runs.
    ran_.clear();
    int victim = -1;
    exec_.ScheduleNow([&] { exec_.Cancel(victim); ran_.push_back("canceller"); });
    victim = exec_.ScheduleNow(Note("victim"));
    exec_.ScheduleNow(Note("after"));
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"canceller", "after"}));
}

TEST_F(DelayedExecutorTest, SelfCancelKeepsFunctionAliveAndFreesIdOnce) {
    struct Payload {
        std::string text = "still here";
    };
    auto payload = std::make_shared<Payload>();
    int self = -1;
    std::string seen;
    self = exec_.ScheduleNow([&, payload] {
        exec_.Cancel(self);
        // The lambda's captures must survive its own cancellation.
        seen = payload->text;
        // The freed id may be handed to a new task; that task must not be removed with us.
        EXPECT_EQ(exec_.ScheduleAfterMs(10, Note("reuser")), self);
    });
    ASSERT_EQ(self, 1);
    exec_.RunAllDue();
    EXPECT_EQ(seen, "still here");
    EXPECT_TRUE(exec_.HasTasks());
    EXPECT_EQ(payload.use_count(), 1);  // the function is gone once it returned

    // The id sits in the free queue exactly once: two new tasks get two different ids.
    clock_.AdvanceMillis(10);
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"reuser"}));
    int a = exec_.ScheduleNow(Note("a"));
    int b = exec_.ScheduleNow(Note("b"));
    EXPECT_NE(a, b);
    DelayedExecutorStatistics s = exec_.GetStatistics();
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.cancelled, 1u);
}

TEST_F(DelayedExecutorTest, ThrowingTasksAreLoggedAndRemoved) {
    testsupport::RecordCapture capture;
    exec_.ScheduleNow([] { throw std::runtime_error("boom"); });
    exec_.ScheduleNow([] { throw 42; });
    exec_.ScheduleNow(Note("survivor"));
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"survivor"}));
    EXPECT_FALSE(exec_.HasTasks());
    EXPECT_TRUE(capture.HasLog("boom", 75));
    EXPECT_EQ(capture.LogTexts(75).size(), 2u);

    exec_.ScheduleNow([] { throw std::logic_error("once"); });
    exec_.RunOneDue();
    EXPECT_FALSE(exec_.HasTasks());
    EXPECT_EQ(exec_.GetStatistics().executed, 4u);
}

TEST_F(DelayedExecutorTest, HugeDelaysSaturate) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    exec_.ScheduleAfter(max, Note("never"));
    exec_.ScheduleAfter(max - 1, Note("never2"));
    exec_.ScheduleAfterMs(std::numeric_limits<uint32_t>::max(), Note("in-49-days"));
    exec_.ScheduleAfter(std::numeric_limits<int64_t>::min(), Note("past"));
    exec_.RunAllDue();
    // Overflow would have wrapped the far ones into the past.
    EXPECT_EQ(ran_, (std::vector<std::string>{"past"}));
    clock_.AdvanceMillis(int64_t(std::numeric_limits<uint32_t>::max()));
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"past", "in-49-days"}));
    EXPECT_TRUE(exec_.HasTasks());
}

TEST_F(DelayedExecutorTest, ScheduleAtUsesTheGivenTime) {
    auto at = exec_.Now() + std::chrono::milliseconds(30);
    exec_.ScheduleAt(at, Note("at"));
    exec_.ScheduleAt(exec_.Now() - std::chrono::seconds(1), Note("overdue"));
    exec_.RunAllDue();
    EXPECT_EQ(ran_, (std::vector<std::string>{"overdue"}));
    clock_.AdvanceMillis(30);
    exec_.RunOneDue();
    EXPECT_EQ(ran_.back(), "at");
}

TEST_F(DelayedExecutorTest, PostedCallsRunOncePerPass) {
    EXPECT_FALSE(exec_.RunPosted());
    int runs = 0;
    exec_.Post([&] {
        ++runs;
        exec_.Post([&] { ++runs; return true; });
        return false;
    });
    exec_.Post([&] { ++runs; return false; });
    EXPECT_FALSE(exec_.RunPosted());
    EXPECT_EQ(runs, 2);  // the call posted inside waits for the next pass
    EXPECT_TRUE(exec_.RunPosted());
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(exec_.RunPosted());

    // One true among several is enough.
    exec_.Post([] { return false; });
    exec_.Post([] { return true; });
    exec_.Post([] { return false; });
    EXPECT_TRUE(exec_.RunPosted());
}

TEST_F(DelayedExecutorTest, ThrowingPostedCallDoesNotDropTheRest) {
    testsupport::RecordCapture capture;
    int after = 0;
    exec_.Post([]() -> bool { throw std::runtime_error("posted boom"); });
    exec_.Post([&] { ++after; return true; });
    EXPECT_TRUE(exec_.RunPosted());
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(capture.HasLog("posted boom", 75));
    EXPECT_EQ(exec_.PostedCount(), 0u);
}

TEST_F(DelayedExecutorTest, StatisticsRestartAfterEachSnapshot) {
    for (int i = 0; i < 5; ++i) exec_.ScheduleAfterMs(static_cast<uint32_t>(i), Note("t"));
    clock_.AdvanceMillis(2);
    exec_.RunAllDue();  // due at 0, 1, 2
    exec_.Cancel(4);
    DelayedExecutorStatistics s = exec_.GetStatistics();
    EXPECT_EQ(s.pending, 1u);
    EXPECT_EQ(s.cancelled, 1u);
    EXPECT_EQ(s.peakPending, 5u);
    EXPECT_EQ(s.taskLimit, 1024u);
    EXPECT_EQ(s.scheduled, 5u);
    EXPECT_EQ(s.executed, 3u);
    s = exec_.GetStatistics();
    EXPECT_EQ(s.pending, 1u);
    EXPECT_EQ(s.cancelled, 0u);
    EXPECT_EQ(s.scheduled, 0u);
    EXPECT_EQ(s.executed, 0u);
    EXPECT_EQ(s.peakPending, 5u);
}

TEST_F(DelayedExecutorTest, CancelAllDropsEverythingUnrun) {
    bool ran = false;
    auto owned = std::make_shared<int>(7);
    exec_.ScheduleNow([&ran, owned] { ran = true; });
    exec_.ScheduleAfterMs(1000, [&ran] { ran = true; });
    exec_.Post([&ran] { ran = true; return true; });
    exec_.CancelAll();
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_FALSE(exec_.HasTasks());
    EXPECT_FALSE(exec_.RunPosted());
    clock_.AdvanceSeconds(5);
    exec_.RunAllDue();
    EXPECT_FALSE(ran);
    EXPECT_EQ(exec_.GetStatistics().cancelled, 2u);
    // Their ids are free again.
    EXPECT_EQ(exec_.ScheduleNow(Note("a")), 1);
    EXPECT_EQ(exec_.ScheduleNow(Note("b")), 2);
}

TEST_F(DelayedExecutorTest, SubclassClockDrivesScheduling) {
    // "Now" is virtual: a subclass can run the executor on its own time.
    struct Manual : ipcam::CDelayedExecutor {
        TimePoint t{std::chrono::seconds(5)};
        TimePoint Now() override { return t; }
    } manual;
    int runs = 0;
    manual.ScheduleAfterMs(100, [&] { ++runs; });
    clock_.AdvanceSeconds(10);  // the process clock does not matter to it
    manual.RunAllDue();
    EXPECT_EQ(runs, 0);
    manual.t += std::chrono::milliseconds(100);
    manual.RunAllDue();
    EXPECT_EQ(runs, 1);
}

TEST(DelayedExecutorInstance, ProcessWideInstanceIsOne) {
    ipcam::CDelayedExecutor* a = GetDelayedExecutor();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, GetDelayedExecutor());
    EXPECT_EQ(a, ipcam::GetDelayedExecutor());
    ipcam::IDelayedExecution* asInterface = a;
    EXPECT_EQ(asInterface->GetStatistics().taskLimit, 1024u);
}

}  // namespace
