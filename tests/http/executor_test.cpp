// The transfer executor on its own: slot ids, growth and limits, and how finished transfers reach
// their completions. Handles without a URL finish at their first perform (curl 3), which is all
// these cases need; real transfers are in the channel tests.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "http/HttpRequestExecutor.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"

namespace {

// The deleter is curl_easy_cleanup, so the easy handle lives until the last shared pointer to it
// goes, whether a test or the executor holds that one.
boost::shared_ptr<CURL> NewHandle() { return boost::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup); }

// Records the result code of each completion that runs. The callbacks capture this, so the object
// must stay in place for as long as one of them may still be called.
struct Completions {
    std::vector<CURLcode> codes;
    ipcam::TransferCompletion Make(bool result = false) {
        // The chosen result comes back through RunPosted, so a test that passes true can tell a
        // completion that ran from one that was suppressed.
        return [this, result](CURLcode code) {
            codes.push_back(code);
            return result;
        };
    }
};

class ExecutorTest : public ::testing::Test {
protected:
    // The delayed executor is shared by all the tests. A call left over from an earlier one would
    // make PostedCount nonzero, and PerformUntilPosted would then return without performing
    // anything.
    void SetUp() override { GetDelayedExecutor()->CancelAll(); }
    void TearDown() override { GetDelayedExecutor()->CancelAll(); }
    // Performs until the executor has posted at least one completion.
    void PerformUntilPosted(ipcam::CCurlHttpRequestExe& executor) {
        // The bound of 200 passes turns a transfer that never finishes into a failed assertion
        // instead of a hang.
        for (int i = 0; i < 200 && GetDelayedExecutor()->PostedCount() == 0; ++i) {
            executor.Perform();
        }
        ASSERT_GT(GetDelayedExecutor()->PostedCount(), 0u);
    }
};

TEST_F(ExecutorTest, IdleExecutorTouchesNothing) {
    ipcam::CCurlHttpRequestExe executor;
    ipcam::DescriptorSet set;
    // With no transfers there is no descriptor to watch and no timer to wait for, and both are
    // reported as -1.
    EXPECT_EQ(-1, executor.FdSet(set));
    EXPECT_TRUE(set.Empty());
    EXPECT_EQ(-1, set.WakeNanos());
    EXPECT_FALSE(executor.Perform());
    EXPECT_FALSE(executor.PerformAfterSelect(set));
    // The multi handle does not exist until a transfer is added; IdsGrowthReuseAndLimit sees it
    // appear after the first one.
    EXPECT_EQ(nullptr, executor.MultiHandle());
    // Ids start at 1, so 0 and -5 are out of range while 1 is a valid id that nobody holds.
    // Removing any of them must be harmless.
    executor.RemoveRequest(0);
    executor.RemoveRequest(1);
    executor.RemoveRequest(-5);
}

// libcurl starts a new transfer from its timer: the pass is asked not to wait, and the transfer
// finishes through Perform alone, without a socket ever being ready.
TEST_F(ExecutorTest, NewTransferWakesThePassAtOnce) {
    ipcam::CCurlHttpRequestExe executor;
    Completions done;
    ASSERT_EQ(1, executor.AddRequest(NewHandle(), done.Make()));
    ipcam::DescriptorSet set;
    executor.FdSet(set);
    // Zero means do not wait at all, unlike the -1 of an idle executor, which sets no deadline.
    EXPECT_EQ(0, set.WakeNanos());
    PerformUntilPosted(executor);
    GetDelayedExecutor()->RunPosted();
    EXPECT_EQ(std::vector<CURLcode>{CURLE_URL_MALFORMAT}, done.codes);
    // The set still carries the zero wait from the first pass, so it is emptied before the
    // finished executor fills it again.
    set.Clear();
    EXPECT_EQ(-1, executor.FdSet(set));
    EXPECT_EQ(-1, set.WakeNanos());
}

TEST_F(ExecutorTest, IdsGrowthReuseAndLimit) {
    Completions done;
    // Declared outside the inner block, so the handles and the recorder both outlive the executor
    // that uses them.
    std::vector<boost::shared_ptr<CURL>> handles;
    {
        ipcam::CCurlHttpRequestExe executor;
        auto add = [&]() {
            handles.push_back(NewHandle());
            return executor.AddRequest(handles.back(), done.Make());
        };
        EXPECT_EQ(1, add());
        EXPECT_NE(nullptr, executor.MultiHandle());
        ExecutorStatistics stats;
        executor.GetStatistics(stats);
        EXPECT_EQ(64u, stats.slotCount);
        for (int expected = 2; expected <= 64; ++expected) ASSERT_EQ(expected, add());
        // The first 64 ids fill the initial table, so the 65th transfer makes it grow by 16, from
        // 64 to 80 slots.
        EXPECT_EQ(65, add());
        executor.GetStatistics(stats);
        EXPECT_EQ(80u, stats.slotCount);
        EXPECT_EQ(65u, stats.active);

        // A freed id is handed out again before new ones.
        executor.RemoveRequest(3);
        EXPECT_EQ(3, add());

        // Up to 4096 transfers, then -1 and nothing changes.
        while (static_cast<int>(handles.size()) < 4096 + 1) ASSERT_GT(add(), 0) << handles.size();
        handles.push_back(NewHandle());
        EXPECT_EQ(-1, executor.AddRequest(handles.back(), done.Make()));
        executor.GetStatistics(stats);
        EXPECT_EQ(4096u, stats.slotCount);
        EXPECT_EQ(4096u, stats.maximumSlots);
        EXPECT_EQ(4096u, stats.active);
        EXPECT_EQ(4096u, stats.peak);
        EXPECT_EQ(4096u, stats.usedSlots);
        // Statistics number the slots from 0 while ids start at 1, so id 1 is slot 0 and id 4096
        // is slot 4095.
        EXPECT_EQ(0u, stats.lowestUsed);
        EXPECT_EQ(4095u, stats.highestUsed);

        executor.RemoveRequest(1);
        executor.RemoveRequest(4096);
        executor.GetStatistics(stats);
        // Freeing the ids at both ends moves the bounds inward, to slots 1 and 4094, while the
        // peak keeps its highest value.
        EXPECT_EQ(1u, stats.lowestUsed);
        EXPECT_EQ(4094u, stats.highestUsed);
        EXPECT_EQ(4096u, stats.peak);
    }
    // Destroyed with transfers pending: none of them completes.
    EXPECT_TRUE(done.codes.empty());
    EXPECT_EQ(0u, GetDelayedExecutor()->PostedCount());
}

TEST_F(ExecutorTest, SlotLimits) {
    ipcam::CCurlHttpRequestExe executor;
    executor.SetSlotLimits(3, 20);  // an initial count below 16 becomes 16
    Completions done;
    std::vector<boost::shared_ptr<CURL>> handles;
    for (int i = 1; i <= 20; ++i) {
        handles.push_back(NewHandle());
        ASSERT_EQ(i, executor.AddRequest(handles.back(), done.Make()));
    }
    ExecutorStatistics stats;
    executor.GetStatistics(stats);
    // The 17th transfer finds 16 slots full, and growth stops at the limit of 20.
    EXPECT_EQ(20u, stats.slotCount);  // 16, then grown by the 4 left
    handles.push_back(NewHandle());
    EXPECT_EQ(-1, executor.AddRequest(handles.back(), done.Make()));
}

TEST_F(ExecutorTest, CompletionRunsOnlyFromRunPosted) {
    ipcam::CCurlHttpRequestExe executor;
    Completions done;
    auto handle = NewHandle();
    int id = executor.AddRequest(handle, done.Make(true));
    ASSERT_EQ(1, id);
    PerformUntilPosted(executor);
    EXPECT_TRUE(done.codes.empty()) << "completion ran inside Perform";
    ExecutorStatistics stats;
    executor.GetStatistics(stats);
    EXPECT_EQ(1u, stats.active);  // still in its slot until the posted call runs

    EXPECT_TRUE(GetDelayedExecutor()->RunPosted());  // the completion's result
    ASSERT_EQ(1u, done.codes.size());
    EXPECT_EQ(CURLE_URL_MALFORMAT, done.codes[0]);
    executor.GetStatistics(stats);
    EXPECT_EQ(0u, stats.active);
    EXPECT_EQ(0u, stats.usedSlots);
    // The queue is empty now, so a completion is delivered once and its result is not reported
    // again.
    EXPECT_FALSE(GetDelayedExecutor()->RunPosted());
}

TEST_F(ExecutorTest, RemovalBeforeThePostedCallSuppressesTheCompletion) {
    ipcam::CCurlHttpRequestExe executor;
    Completions done;
    auto handle = NewHandle();
    int id = executor.AddRequest(handle, done.Make(true));
    PerformUntilPosted(executor);
    executor.RemoveRequest(id);
    // The completion would have returned true, so false shows that the posted call found its
    // transfer gone and skipped it.
    EXPECT_FALSE(GetDelayedExecutor()->RunPosted());
    EXPECT_TRUE(done.codes.empty());
}

TEST_F(ExecutorTest, StaleDoneForAReAddedHandleIsIgnored) {
    ipcam::CCurlHttpRequestExe executor;
    Completions first, second;
    auto handle = NewHandle();
    ASSERT_EQ(1, executor.AddRequest(handle, first.Make(true)));
    PerformUntilPosted(executor);
    // The same handle goes in again, into the same slot, before the old end is delivered.
    executor.RemoveRequest(1);
    // Handle and id are both the same as before, so neither can tell the old transfer from the new
    // one. The posted end has to be tied to the particular add it came from.
    ASSERT_EQ(1, executor.AddRequest(handle, second.Make(true)));
    EXPECT_FALSE(GetDelayedExecutor()->RunPosted());
    EXPECT_TRUE(first.codes.empty());
    EXPECT_TRUE(second.codes.empty()) << "the old transfer's end reached the new one";

    // Ignoring the stale end must not cost the new transfer its own, which still arrives once and
    // goes to the second recorder.
    PerformUntilPosted(executor);
    EXPECT_TRUE(GetDelayedExecutor()->RunPosted());
    EXPECT_EQ(1u, second.codes.size());
    EXPECT_TRUE(first.codes.empty());
}

TEST_F(ExecutorTest, AHandleAlreadyInTheMultiGetsNoSlot) {
    ipcam::CCurlHttpRequestExe executor;
    Completions done;
    auto handle = NewHandle();
    ASSERT_EQ(1, executor.AddRequest(handle, done.Make()));
    EXPECT_EQ(-1, executor.AddRequest(handle, done.Make()));  // libcurl refuses it
    ExecutorStatistics stats;
    executor.GetStatistics(stats);
    EXPECT_EQ(1u, stats.active);
    // The refused add must give back any slot it took, leaving only the first transfer's slot in
    // use.
    EXPECT_EQ(1u, stats.usedSlots);
}

TEST_F(ExecutorTest, ThrowingCompletionIsCaughtAndLogged) {
    ipcam::CCurlHttpRequestExe executor;
    std::vector<std::string> sink;
    executor.logSink = [&sink](const std::string& text) { sink.push_back(text); };
    auto handle = NewHandle();
    executor.AddRequest(handle, [](CURLcode) -> bool { throw std::runtime_error("boom"); });
    PerformUntilPosted(executor);
    // The exception stops inside the posted call, which then counts as a false result.
    EXPECT_FALSE(GetDelayedExecutor()->RunPosted());
    ASSERT_EQ(1u, sink.size());
    EXPECT_EQ("Error 'boom' processing HTTP response.", sink[0]);
    ExecutorStatistics stats;
    executor.GetStatistics(stats);
    // The slot is freed even though the completion threw; otherwise each failing completion would
    // use up a slot for good.
    EXPECT_EQ(0u, stats.active);
}

TEST_F(ExecutorTest, PostedEndThatOutlivesTheExecutorDoesNothing) {
    Completions done;
    auto handle = NewHandle();
    {
        ipcam::CCurlHttpRequestExe executor;
        executor.AddRequest(handle, done.Make(true));
        PerformUntilPosted(executor);
    }
    // The posted call is still queued after the executor is destroyed, so it must notice that and
    // not touch the dead object.
    EXPECT_FALSE(GetDelayedExecutor()->RunPosted());
    EXPECT_TRUE(done.codes.empty());
}

TEST_F(ExecutorTest, GetCurlHttpRequestExeNeedsARegisteredExecutor) {
    ipcam::SetHttpExecutorOverride(nullptr);
    // Without an override there is no executor to refer to, and the getter returns a reference, so
    // it throws instead of handing back null.
    EXPECT_THROW(GetCurlHttpRequestExe(), std::bad_cast);
    std::unique_ptr<ipcam::IHttpRequestExecutor> executor(CreateHttpRequestExecutor("curl"));
    ipcam::SetHttpExecutorOverride(executor.get());
    EXPECT_EQ(executor.get(), &GetCurlHttpRequestExe());
    // The override is a raw pointer and the unique_ptr keeps ownership, so it is cleared before
    // the executor is destroyed and cannot dangle into later tests.
    ipcam::SetHttpExecutorOverride(nullptr);
}

}  // namespace
