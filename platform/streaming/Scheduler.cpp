#include "platform/streaming/Scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <vector>

#include "platform/streaming/StreamingEnvironment.h"

namespace {
// A handler that keeps throwing on every pass must not flood the host's log.
constexpr int64_t kFaultLogIntervalNanos = 1000000000LL;

uint32_t EpollEventsFor(int conditions) {
    return ((conditions & kSocketReadable) ? EPOLLIN : 0u) | ((conditions & kSocketWritable) ? EPOLLOUT : 0u) |
           ((conditions & kSocketException) ? EPOLLPRI : 0u);
}

// As poll's answer is read: an error or hang-up counts as readable and writable.
int ConditionsFromEpoll(uint32_t events) {
    int ready = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ready |= kSocketReadable;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= kSocketWritable;
    if (events & EPOLLPRI) ready |= kSocketException;
    return ready;
}
}  // namespace

FdSetTaskScheduler* FdSetTaskScheduler::createNew(WaitMode mode) { return new FdSetTaskScheduler(mode); }

FdSetTaskScheduler::FdSetTaskScheduler(WaitMode mode) {
    if (mode != WaitMode::kEpoll) return;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    static uint64_t lastIdentity = 0;
    if (epollFd_ >= 0) epollIdentity_ = ++lastIdentity;
    if (epollFd_ < 0)
        transport::Log(75, "FdSetTaskScheduler: epoll_create1 failed (errno %d), every socket is waited on by the owner",
                       errno);
}

FdSetTaskScheduler::~FdSetTaskScheduler() {
    if (epollFd_ >= 0) close(epollFd_);
}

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
    auto it = sockets_.find(fd);
    const bool inEpoll = it != sockets_.end() && it->second.inEpoll;
    SocketEntry& entry = sockets_[fd];
    entry = SocketEntry{conditions & (kSocketReadable | kSocketWritable | kSocketException), nextGeneration_++,
                        inEpoll, std::make_shared<const SocketHandler>(std::move(handler))};
    syncEpoll(fd, entry);
    waitingStale_ = true;
    return true;
}

bool FdSetTaskScheduler::setSocketConditions(int fd, int conditions) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return false;
    const int masked = conditions & (kSocketReadable | kSocketWritable | kSocketException);
    if (it->second.conditions == masked) return true;
    it->second.conditions = masked;
    syncEpoll(fd, it->second);
    waitingStale_ = true;
    return true;
}

void FdSetTaskScheduler::clearSocketHandler(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    dropFromEpoll(fd, it->second);
    sockets_.erase(it);
    waitingStale_ = true;
}

void FdSetTaskScheduler::syncEpoll(int fd, SocketEntry& entry) {
    if (epollFd_ < 0) return;
    // Registered only while it waits for something: epoll would report errors and hang-ups
    // of a descriptor that asked for nothing.
    if (entry.conditions == 0) {
        dropFromEpoll(fd, entry);
        return;
    }
    struct epoll_event event = {};
    event.events = EpollEventsFor(entry.conditions);
    event.data.fd = fd;
    int rc = epoll_ctl(epollFd_, entry.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    // A socket closed while registered leaves epoll by itself, and its number may now be
    // another socket's: registered afresh. One registered by an earlier handler is changed.
    if (rc != 0 && entry.inEpoll && errno == ENOENT)
        rc = epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    else if (rc != 0 && !entry.inEpoll && errno == EEXIST)
        rc = epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
    // What epoll refuses (a descriptor of a kind it cannot watch) fdset hands out itself.
    entry.inEpoll = rc == 0;
}

void FdSetTaskScheduler::dropFromEpoll(int fd, SocketEntry& entry) {
    if (!entry.inEpoll) return;
    // Fails harmlessly for a socket already closed: that left epoll with it.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    entry.inEpoll = false;
}

void FdSetTaskScheduler::takeEpollReady(std::vector<ReadySocket>& ready) {
    const size_t room = std::max<size_t>(16, sockets_.size());
    if (epollEvents_.size() < room) epollEvents_.resize(room);
    const int n = epoll_wait(epollFd_, epollEvents_.data(), static_cast<int>(epollEvents_.size()), 0);
    for (int i = 0; i < n; ++i) {
        const int fd = epollEvents_[i].data.fd;
        auto it = sockets_.find(fd);
        if (it == sockets_.end() || !it->second.inEpoll) {
            // Not ours any more: it must not keep the epoll descriptor ready.
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        const int mask = ConditionsFromEpoll(epollEvents_[i].events) & it->second.conditions;
        if (mask) ready.push_back(ReadySocket{fd, it->second.generation, mask});
    }
}

int FdSetTaskScheduler::fdset(SocketSet& sockets) {
    if (waitingStale_) {
        waiting_.clear();
        bool anyInEpoll = false;
        for (const auto& entry : sockets_) {
            if (entry.second.inEpoll)
                anyInEpoll = true;
            else if (entry.second.conditions != 0)
                waiting_.push_back(SocketSet::Entry{entry.first, entry.second.conditions, 0});
        }
        if (anyInEpoll) {
            const SocketSet::Entry poller{epollFd_, kSocketReadable, 0};
            waiting_.insert(std::lower_bound(waiting_.begin(), waiting_.end(), poller,
                                             [](const SocketSet::Entry& a, const SocketSet::Entry& b) { return a.fd < b.fd; }),
                            poller);
        }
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
        bool epollReady = false;
        for (const SocketSet::Entry& e : sockets->entries()) {
            if (!e.ready) continue;
            if (e.fd == epollFd_ && epollFd_ >= 0) {
                epollReady = true;
                continue;
            }
            auto it = sockets_.find(e.fd);
            if (it == sockets_.end()) continue;
            const int mask = e.ready & it->second.conditions;
            if (mask) ready.push_back(ReadySocket{e.fd, it->second.generation, mask});
        }
        // In ascending order of descriptors, as the owner's list would have had them.
        if (epollReady) {
            takeEpollReady(ready);
            std::sort(ready.begin(), ready.end(), [](const ReadySocket& a, const ReadySocket& b) { return a.fd < b.fd; });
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
