#pragma once
// Task scheduler of the streaming layer: socket handlers, delayed tasks and event triggers,
// driven from outside by the owner's poll loop (fdset before the wait, perform after it).
// Everything runs on the thread that calls perform; nothing here is thread-safe.
#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/SocketSet.h"

// What the transports, clients and sources of the layer schedule on.
class TaskScheduler {
public:
    using TaskId = uint64_t;      // 0 is "no task"
    using TriggerId = uint32_t;   // 0 is "no trigger"
    using SocketHandler = std::function<void(int readyMask)>;

    virtual ~TaskScheduler() = default;

    // Runs fn once, delayMicros (<= 0: at the next pass) after now on the monotonic clock.
    // Tasks due at the same time run in the order they were scheduled.
    virtual TaskId scheduleDelayed(int64_t delayMicros, std::function<void()> fn) = 0;
    // Cancels a task that has not run yet and sets id to 0; unknown ids are ignored.
    virtual void cancelDelayed(TaskId& id) = 0;

    // An event trigger runs its function in the pass after triggerEvent (once, however often
    // it was fired in between).
    virtual TriggerId createEventTrigger(std::function<void()> fn) = 0;
    virtual void triggerEvent(TriggerId id) = 0;
    virtual void deleteEventTrigger(TriggerId id) = 0;

    // Installs (or replaces) the handler of a descriptor; conditions is a mask of kSocket*.
    // A negative descriptor is refused (false).
    virtual bool setSocketHandler(int fd, int conditions, SocketHandler handler) = 0;
    // Changes what a descriptor waits for without replacing its handler; false without one.
    virtual bool setSocketConditions(int fd, int conditions) = 0;
    virtual void clearSocketHandler(int fd) = 0;
};

// The scheduler driven by the owner's poll loop: fdset before the wait, perform after it.
class FdSetTaskScheduler : public TaskScheduler {
public:
    // How the owner's wait learns about the handled descriptors.
    enum class WaitMode {
        kEachDescriptor,  // fdset hands out every handled descriptor
        // The descriptors are kept in an epoll instance of the scheduler's own and fdset hands
        // out only that (and any descriptor epoll refuses): the owner's wait then costs the
        // same however many sockets the scheduler holds, and perform asks epoll which are
        // ready. Without epoll (none to be had) it works as kEachDescriptor.
        kEpoll,
    };
    static FdSetTaskScheduler* createNew(WaitMode mode = WaitMode::kEachDescriptor);
    ~FdSetTaskScheduler() override;

    FdSetTaskScheduler(const FdSetTaskScheduler&) = delete;
    FdSetTaskScheduler& operator=(const FdSetTaskScheduler&) = delete;

    // Appends every handled descriptor that waits for something, in ascending order, with its
    // conditions (with kEpoll: the epoll descriptor, readable, and the descriptors epoll
    // refused); returns the highest descriptor added, -1 when none.
    int fdset(SocketSet& sockets);

    // One pass after the wait: the handlers of the descriptors the set marks ready (in the set's
    // order, each with what it was ready for among its current conditions), the fired event
    // triggers, then the delayed tasks that are due. A null set counts as "nothing ready" (after
    // a failed wait). Nothing thrown by a task leaves here.
    void perform(const SocketSet* sockets);
    void perform(const SocketSet& sockets) { perform(&sockets); }

    // Microseconds until the earliest piece of work: 0 when a trigger is fired or a task is due,
    // -1 when nothing is scheduled. Lets a loop shorten its wait.
    int64_t nextTimeoutMicros() const;

    // A complete pass for loops of their own (tests, tools): fdset, poll waiting at most
    // maxWaitMicros (shortened to the next task), perform. Returns poll's result.
    int runOnce(int64_t maxWaitMicros);

    TaskId scheduleDelayed(int64_t delayMicros, std::function<void()> fn) override;
    void cancelDelayed(TaskId& id) override;
    TriggerId createEventTrigger(std::function<void()> fn) override;
    void triggerEvent(TriggerId id) override;
    void deleteEventTrigger(TriggerId id) override;
    bool setSocketHandler(int fd, int conditions, SocketHandler handler) override;
    bool setSocketConditions(int fd, int conditions) override;
    void clearSocketHandler(int fd) override;

    size_t socketHandlerCount() const { return sockets_.size(); }
    size_t delayedTaskCount() const { return tasks_.size(); }
    // The epoll descriptor, -1 when the scheduler hands out each descriptor.
    int epollDescriptor() const { return epollFd_; }
    // Unique in the process for this scheduler's epoll instance (0 without one): tells an
    // owner that watches the instance apart from another one under the same number.
    uint64_t epollIdentity() const { return epollIdentity_; }

private:
    explicit FdSetTaskScheduler(WaitMode mode);

    struct SocketEntry {
        int conditions;
        uint64_t generation;
        bool inEpoll;  // registered with the epoll instance (else handed out by fdset)
        // Shared, so that a pass takes its own reference to it cheaply: copying the function
        // itself would allocate at every ready socket.
        std::shared_ptr<const SocketHandler> handler;
    };
    struct TriggerEntry {
        std::function<void()> fn;
        bool fired;
    };
    // Ordered by due time, then by the order of scheduling.
    using TaskKey = std::pair<int64_t, TaskId>;
    struct ReadySocket {
        int fd;
        uint64_t generation;
        int mask;
    };

    void performPass(const SocketSet* sockets);
    // Brings the epoll registration of fd in line with its entry.
    void syncEpoll(int fd, SocketEntry& entry);
    void dropFromEpoll(int fd, SocketEntry& entry);
    void takeEpollReady(std::vector<ReadySocket>& ready);
    void runGuarded(const char* what, const std::function<void()>& fn);

    std::map<int, SocketEntry> sockets_;
    // What fdset hands out, in ascending order: rebuilt only after the handlers or their
    // conditions change, so that a pass copies a list instead of walking the map.
    std::vector<SocketSet::Entry> waiting_;
    bool waitingStale_ = false;
    // Set by triggerEvent, so that a pass without a fired trigger does not walk them.
    bool anyFired_ = false;
    // performPass's lists, kept for their memory (taken while a pass runs, so a nested pass has its own).
    std::vector<ReadySocket> readyScratch_;
    std::vector<TriggerId> firedScratch_;
    std::map<TriggerId, TriggerEntry> triggers_;
    std::map<TaskKey, std::function<void()>> tasks_;
    std::map<TaskId, int64_t> taskDue_;
    uint64_t nextGeneration_ = 1;
    TaskId nextTask_ = 1;
    TriggerId nextTrigger_ = 1;
    int64_t lastFaultLogNanos_ = INT64_MIN;
    unsigned suppressedFaults_ = 0;
    SocketSet ownPass_;  // runOnce's set, kept for its memory
    int epollFd_ = -1;
    uint64_t epollIdentity_ = 0;
    std::vector<struct epoll_event> epollEvents_;  // epoll_wait's buffer, kept for its memory
};
