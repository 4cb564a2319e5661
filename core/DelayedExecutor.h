#pragma once
#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Process-wide timers and posted calls. The module has no timer thread: the poll loop runs the
// posted calls once per pass and, after its wait, the timers that are due (a bounded number).
// Single-threaded by design (everything runs on the host's Read thread); only the creation of
// the process-wide instance is guarded.

// Snapshot of the executor's counters.
struct DelayedExecutorStatistics {
    uint32_t pending;    // tasks pending now
    uint32_t cancelled;
    uint32_t peakPending;
    uint32_t taskLimit;
    uint32_t scheduled;
    uint32_t executed;
};

namespace ipcam {

using ::DelayedExecutorStatistics;

// Thrown by callers whose task the executor refused at its limit; the text names the place.
class ScheduledTaskLimitReached : public std::runtime_error {
public:
    explicit ScheduledTaskLimitReached(const std::string& place) : std::runtime_error(place) {}
    explicit ScheduledTaskLimitReached(const char* place) : std::runtime_error(place) {}
};

class IDelayedExecution {
public:
    typedef boost::function<void()> Task;
    typedef boost::function<bool()> PostedCall;
    typedef std::chrono::steady_clock::time_point TimePoint;

    // Only the low 32 bits are kept.
    virtual void SetTaskLimit(uint64_t limit) = 0;
    // Each schedule returns the task id, or -1 (and drops the function) at the task limit.
    virtual int32_t ScheduleAfterMs(uint32_t delayMs, Task task) = 0;
    virtual int32_t ScheduleNow(Task task) = 0;
    virtual int32_t ScheduleAfter(int64_t delayNanos, Task task) = 0;
    virtual int32_t ScheduleAt(TimePoint due, Task task) = 0;
    // Runs the first task when it is due.
    virtual void RunOneDue() = 0;
    // Runs every task due at the moment of the call, in (due time, sequence) order.
    virtual void RunAllDue() = 0;
    // The same, but no more than limit tasks (a task that keeps scheduling itself due at once
    // cannot hold the caller); the number run.
    virtual size_t RunDue(size_t limit) = 0;
    // Drops the task without running it; unknown ids are ignored.
    virtual void Cancel(int32_t id) = 0;
    virtual TimePoint Now() = 0;
    // Snapshot; the cancelled, scheduled and executed counts then restart from 0.
    virtual DelayedExecutorStatistics GetStatistics() = 0;
    virtual bool HasTasks() = 0;
    // The call runs at the next RunPosted.
    virtual void Post(PostedCall call) = 0;
    // Runs the calls posted so far (not those they post); true when one of them returned true.
    virtual bool RunPosted() = 0;
    virtual ~IDelayedExecution() {}
};

class CDelayedExecutor : public IDelayedExecution {
public:
    static const uint32_t kDefaultTaskLimit = 1024;

    CDelayedExecutor();
    ~CDelayedExecutor() override;
    CDelayedExecutor(const CDelayedExecutor&) = delete;
    CDelayedExecutor& operator=(const CDelayedExecutor&) = delete;

    void SetTaskLimit(uint64_t limit) override;
    int32_t ScheduleAfterMs(uint32_t delayMs, Task task) override;
    int32_t ScheduleNow(Task task) override;
    int32_t ScheduleAfter(int64_t delayNanos, Task task) override;
    int32_t ScheduleAt(TimePoint due, Task task) override;
    void RunOneDue() override;
    void RunAllDue() override;
    size_t RunDue(size_t limit) override;
    void Cancel(int32_t id) override;
    TimePoint Now() override;
    DelayedExecutorStatistics GetStatistics() override;
    bool HasTasks() override;
    void Post(PostedCall call) override;
    bool RunPosted() override;

    // Teardown: drops every pending task and posted call without running them. The ids go back
    // to the free queue and the tasks count as cancelled.
    void CancelAll();
    // Number of posted calls waiting for RunPosted.
    size_t PostedCount() const { return posted_.size(); }
    // Nanoseconds until the earliest pending task is due (0 when one is due now); -1 when none is
    // pending. The poll pass waits no longer than this.
    int64_t NanosUntilNextDue();

private:
    struct Key {
        int64_t due;      // monotonic nanoseconds
        uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    struct Entry {
        int32_t id;
        Task task;
        bool running;
    };
    typedef std::map<Key, Entry> TaskMap;

    int32_t Add(int64_t due, Task& task);
    // Runs one entry and removes it (unless it cancelled itself).
    void RunEntry(TaskMap::iterator it);
    int64_t NowNanos();

    TaskMap tasks_;
    int32_t nextId_;
    std::deque<int32_t> freeIds_;
    uint64_t sequence_;
    uint32_t cancelled_;
    uint32_t peakPending_;
    uint32_t taskLimit_;
    uint32_t scheduled_;
    uint32_t executed_;
    std::vector<PostedCall> posted_;
};

}  // namespace ipcam

// The process-wide executor, created on first use (safe against concurrent first calls) and
// destroyed at process exit.
ipcam::CDelayedExecutor* GetDelayedExecutor();

namespace ipcam {
using ::GetDelayedExecutor;
}
