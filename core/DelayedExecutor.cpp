#include "core/DelayedExecutor.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <limits>

namespace ipcam {
namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

}  // namespace

CDelayedExecutor::CDelayedExecutor()
    : nextId_(1), sequence_(0), cancelled_(0), peakPending_(0), taskLimit_(kDefaultTaskLimit),
      scheduled_(0), executed_(0) {}

CDelayedExecutor::~CDelayedExecutor() {
    // Destroy the functions while the members still exist: a bound object's destructor may
    // still talk to the executor.
    TaskMap tasks;
    tasks.swap(tasks_);
    std::vector<PostedCall> posted;
    posted.swap(posted_);
}

void CDelayedExecutor::SetTaskLimit(uint64_t limit) { taskLimit_ = static_cast<uint32_t>(limit); }

int64_t CDelayedExecutor::NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

IDelayedExecution::TimePoint CDelayedExecutor::Now() {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(MonoNanos())));
}

int32_t CDelayedExecutor::ScheduleAfterMs(uint32_t delayMs, Task task) {
    return Add(SaturatingAdd(NowNanos(), static_cast<int64_t>(delayMs) * 1000000LL), task);
}

int32_t CDelayedExecutor::ScheduleNow(Task task) { return Add(NowNanos(), task); }

int32_t CDelayedExecutor::ScheduleAfter(int64_t delayNanos, Task task) {
    return Add(SaturatingAdd(NowNanos(), delayNanos), task);
}

int32_t CDelayedExecutor::ScheduleAt(TimePoint due, Task task) {
    return Add(std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count(), task);
}

int32_t CDelayedExecutor::Add(int64_t due, Task& task) {
    if (tasks_.size() >= taskLimit_) return -1;
    int32_t id;
    if (!freeIds_.empty()) {
        id = freeIds_.front();
        freeIds_.pop_front();
    } else {
        if (nextId_ == std::numeric_limits<int32_t>::max()) return -1;
        id = nextId_++;
    }
    Key key = {due, sequence_++};
    Entry& entry = tasks_[key];
    entry.id = id;
    entry.task.swap(task);
    entry.running = false;
    ++scheduled_;
    if (tasks_.size() > peakPending_) peakPending_ = static_cast<uint32_t>(tasks_.size());
    return id;
}

void CDelayedExecutor::RunEntry(TaskMap::iterator it) {
    const Key key = it->first;
    const int32_t id = it->second.id;
    // The function is moved out first: if it cancels its own task, the entry goes but the
    // function being run stays alive until it returns.
    Task task;
    task.swap(it->second.task);
    it->second.running = true;
    try {
        if (task) task();
    } catch (const std::exception& e) {
        LogMessage(75, "DelayedExecutor: task %d failed: %s", static_cast<int>(id), e.what());
    } catch (...) {
        LogMessage(75, "DelayedExecutor: task %d failed with an unknown exception", static_cast<int>(id));
    }
    ++executed_;
    // Found again by key, not by id: a self-cancelled task may have handed its id to a new task.
    TaskMap::iterator again = tasks_.find(key);
    if (again != tasks_.end()) {
        freeIds_.push_back(id);
        tasks_.erase(again);
    }
}

void CDelayedExecutor::RunOneDue() {
    const int64_t now = NowNanos();
    for (TaskMap::iterator it = tasks_.begin(); it != tasks_.end() && it->first.due <= now; ++it) {
        // A task that is running (a nested call from inside it) is not run again.
        if (it->second.running) continue;
        RunEntry(it);
        return;
    }
}

void CDelayedExecutor::RunAllDue() { RunDue(std::numeric_limits<size_t>::max()); }

size_t CDelayedExecutor::RunDue(size_t limit) {
    const int64_t now = NowNanos();
    size_t run = 0;
    TaskMap::iterator it = tasks_.begin();
    while (run < limit && it != tasks_.end() && it->first.due <= now) {
        if (it->second.running) {
            ++it;
            continue;
        }
        const Key key = it->first;
        RunEntry(it);
        ++run;
        // The task may have scheduled or cancelled others: look again after it returned.
        it = tasks_.upper_bound(key);
    }
    return run;
}

void CDelayedExecutor::Cancel(int32_t id) {
    if (id < 1) return;
    for (TaskMap::iterator it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second.id != id) continue;
        Task dead;
        dead.swap(it->second.task);
        freeIds_.push_back(id);
        tasks_.erase(it);
        ++cancelled_;
        return;  // dead is destroyed here, after the entry has left the map
    }
}

DelayedExecutorStatistics CDelayedExecutor::GetStatistics() {
    DelayedExecutorStatistics s;
    s.pending = static_cast<uint32_t>(tasks_.size());
    s.cancelled = cancelled_;
    s.peakPending = peakPending_;
    s.taskLimit = taskLimit_;
    s.scheduled = scheduled_;
    s.executed = executed_;
    cancelled_ = 0;
    scheduled_ = 0;
    executed_ = 0;
    return s;
}

bool CDelayedExecutor::HasTasks() { return !tasks_.empty(); }

int64_t CDelayedExecutor::NanosUntilNextDue() {
    for (const auto& kv : tasks_) {
        if (kv.second.running) continue;
        const int64_t left = kv.first.due - NowNanos();
        return left > 0 ? left : 0;
    }
    return -1;
}

void CDelayedExecutor::Post(PostedCall call) {
    posted_.push_back(PostedCall());
    posted_.back().swap(call);
}

bool CDelayedExecutor::RunPosted() {
    if (posted_.empty()) return false;
    // Taken out in one step: calls posted while these run wait for the next pass.
    std::vector<PostedCall> calls;
    calls.swap(posted_);
    bool any = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        try {
            if (calls[i] && calls[i]()) any = true;
        } catch (const std::exception& e) {
            LogMessage(75, "DelayedExecutor: posted call failed: %s", e.what());
        } catch (...) {
            LogMessage(75, "DelayedExecutor: posted call failed with an unknown exception");
        }
    }
    return any;
}

void CDelayedExecutor::CancelAll() {
    TaskMap tasks;
    tasks.swap(tasks_);
    std::vector<PostedCall> posted;
    posted.swap(posted_);
    for (TaskMap::iterator it = tasks.begin(); it != tasks.end(); ++it) {
        freeIds_.push_back(it->second.id);
        ++cancelled_;
    }
    // The functions are destroyed here, unrun, after the executor no longer holds them.
}

}  // namespace ipcam

ipcam::CDelayedExecutor* GetDelayedExecutor() {
    static ipcam::CDelayedExecutor instance;
    return &instance;
}
