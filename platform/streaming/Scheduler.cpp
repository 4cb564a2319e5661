#include "platform/streaming/Scheduler.h"

#include <cerrno>
#include <climits>
#include <exception>
#include <vector>

#include "platform/streaming/StreamingEnvironment.h"

namespace {
// A handler that keeps throwing on every pass must not flood the host's log.
constexpr int64_t kFaultLogIntervalNanos = 1000000000LL;
}  // namespace

FdSetTaskScheduler* FdSetTaskScheduler::createNew() { return new FdSetTaskScheduler(); }

FdSetTaskScheduler::FdSetTaskScheduler() = default;
FdSetTaskScheduler::~FdSetTaskScheduler() = default;

TaskScheduler::TaskId FdSetTaskScheduler::scheduleDelayed(int64_t delayMicros, std::function<void()> fn) {
    if (!fn) return 0;
    if (delayMicros < 0) delayMicros = 0;
    // Saturate instead of overflowing for absurd delays.
    const int64_t now = transport::MonoNanos();
    int64_t due = (delayMicros > (INT64_MAX - now) / 1000) ? INT64_MAX : now + delayMicros * 1000;
    TaskId id = nextTask_++;
    tasks_.emplace(TaskKey(due, id), std::move(fn));
    taskDue_.emplace(id, due);
    return id;
}

void FdSetTaskScheduler::cancelDelayed(TaskId& id) {
    auto it = taskDue_.find(id);
    if (it != taskDue_.end()) {
        tasks_.erase(TaskKey(it->second, id));
        taskDue_.erase(it);
    }
    id = 0;
}

TaskScheduler::TriggerId FdSetTaskScheduler::createEventTrigger(std::function<void()> fn) {
    if (!fn) return 0;
    TriggerId id = nextTrigger_++;
    if (id == 0) id = nextTrigger_++;  // wrapped
    triggers_[id] = TriggerEntry{std::move(fn), false};
    return id;
}

void FdSetTaskScheduler::triggerEvent(TriggerId id) {
    auto it = triggers_.find(id);
    if (it == triggers_.end()) return;
    it->second.fired = true;
    anyFired_ = true;
}

void FdSetTaskScheduler::deleteEventTrigger(TriggerId id) { triggers_.erase(id); }

bool FdSetTaskScheduler::setSocketHandler(int fd, int conditions, SocketHandler handler) {
    if (fd < 0) return false;
    if (!handler) {
        clearSocketHandler(fd);
        return true;
    }
    sockets_[fd] = SocketEntry{conditions & (kSocketReadable | kSocketWritable | kSocketException),
                               nextGeneration_++, std::make_shared<const SocketHandler>(std::move(handler))};
    waitingStale_ = true;
    return true;
}

bool FdSetTaskScheduler::setSocketConditions(int fd, int conditions) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return false;
    const int masked = conditions & (kSocketReadable | kSocketWritable | kSocketException);
    if (it->second.conditions != masked) waitingStale_ = true;
    it->second.conditions = masked;
    return true;
}

void FdSetTaskScheduler::clearSocketHandler(int fd) {
    if (sockets_.erase(fd)) waitingStale_ = true;
}

int FdSetTaskScheduler::fdset(SocketSet& sockets) {
    if (waitingStale_) {
        waiting_.clear();
        for (const auto& entry : sockets_)
            if (entry.second.conditions != 0) waiting_.push_back(SocketSet::Entry{entry.first, entry.second.conditions, 0});
        waitingStale_ = false;
    }
    if (waiting_.empty()) return -1;
    sockets.entries().insert(sockets.entries().end(), waiting_.begin(), waiting_.end());
    return waiting_.back().fd;  // the map is in ascending order
}

void FdSetTaskScheduler::runGuarded(const char* what, const std::function<void()>& fn) {
    std::string text;  // a copy: the exception is gone once its handler ends
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown exception";
    }
    // Throttled: a task that throws on every pass logs once a second, with the count it hid.
    const int64_t now = transport::MonoNanos();
    if (lastFaultLogNanos_ == INT64_MIN || now - lastFaultLogNanos_ >= kFaultLogIntervalNanos) {
        if (suppressedFaults_)
            transport::Log(75, "FdSetTaskScheduler: %s failed: %s (%u more failures not logged)", what, text.c_str(),
                           suppressedFaults_);
        else
            transport::Log(75, "FdSetTaskScheduler: %s failed: %s", what, text.c_str());
        lastFaultLogNanos_ = now;
        suppressedFaults_ = 0;
    } else {
        ++suppressedFaults_;
    }
}

void FdSetTaskScheduler::perform(const SocketSet* sockets) {
    // Every task is guarded on its own; this catches what the bookkeeping itself might throw
    // (memory), so that nothing leaves the poll loop's call.
    try {
        performPass(sockets);
    } catch (const std::exception& e) {
        transport::Log(75, "FdSetTaskScheduler: pass failed: %s", e.what());
    } catch (...) {
        transport::Log(75, "FdSetTaskScheduler: pass failed");
    }
}

void FdSetTaskScheduler::performPass(const SocketSet* sockets) {
    // 1. Ready sockets. The readiness is taken for every descriptor first: a handler may remove
    // or replace others (or itself), and a replaced handler must not get the old readiness.
    std::vector<ReadySocket> ready;
    ready.swap(readyScratch_);
    ready.clear();
    if (sockets) {
        for (const SocketSet::Entry& e : sockets->entries()) {
            if (!e.ready) continue;
            auto it = sockets_.find(e.fd);
            if (it == sockets_.end()) continue;
            const int mask = e.ready & it->second.conditions;
            if (mask) ready.push_back(ReadySocket{e.fd, it->second.generation, mask});
        }
    }
    for (const ReadySocket& r : ready) {
        auto it = sockets_.find(r.fd);
        if (it == sockets_.end() || it->second.generation != r.generation) continue;
        // Held: the handler may clear or replace its own entry while it runs.
        const std::shared_ptr<const SocketHandler> fn = it->second.handler;
        const int mask = r.mask;
        runGuarded("socket handler", [&fn, mask] { (*fn)(mask); });
    }
    ready.clear();
    ready.swap(readyScratch_);

    // 2. Fired triggers (those fired by the socket handlers above included). A trigger fired
    // by a trigger function runs in the next pass.
    if (anyFired_) {
        anyFired_ = false;
        std::vector<TriggerId> fired;
        fired.swap(firedScratch_);
        fired.clear();
        for (auto& entry : triggers_) {
            if (entry.second.fired) {
                entry.second.fired = false;
                fired.push_back(entry.first);
            }
        }
        for (TriggerId id : fired) {
            auto it = triggers_.find(id);
            if (it == triggers_.end()) continue;
            std::function<void()> fn = it->second.fn;
            runGuarded("event trigger", fn);
        }
        fired.clear();
        fired.swap(firedScratch_);
    }

    // 3. Due tasks, in due order. Only tasks that existed when this step began: one that
    // schedules itself again with no delay runs in the next pass, not in a loop here.
    if (tasks_.empty()) return;
    const int64_t now = transport::MonoNanos();
    const TaskId limit = nextTask_;
    while (!tasks_.empty()) {
        auto it = tasks_.begin();
        while (it != tasks_.end() && it->first.first <= now && it->first.second >= limit) ++it;
        if (it == tasks_.end() || it->first.first > now) break;
        std::function<void()> fn = std::move(it->second);
        taskDue_.erase(it->first.second);
        tasks_.erase(it);  // removed before it runs, so a throwing task is gone all the same
        runGuarded("delayed task", fn);
    }
}

int64_t FdSetTaskScheduler::nextTimeoutMicros() const {
    if (anyFired_)
        for (const auto& entry : triggers_)
            if (entry.second.fired) return 0;
    if (tasks_.empty()) return -1;
    const int64_t due = tasks_.begin()->first.first;
    const int64_t now = transport::MonoNanos();
    if (due <= now) return 0;
    return (due - now + 999) / 1000;
}

int FdSetTaskScheduler::runOnce(int64_t maxWaitMicros) {
    ownPass_.clear();
    fdset(ownPass_);
    int64_t wait = maxWaitMicros < 0 ? 0 : maxWaitMicros;
    int64_t next = nextTimeoutMicros();
    if (next >= 0 && next < wait) wait = next;
    // Rounded up: waking before the task is due would only make another pass.
    const int64_t millis = (wait + 999) / 1000;
    const int n = ownPass_.wait(static_cast<int>(millis > INT32_MAX ? INT32_MAX : millis));
    perform(n > 0 ? &ownPass_ : nullptr);
    return n;
}
