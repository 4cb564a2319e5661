#pragma once
// The poll pass's wait when many of its descriptors are epoll instances of their own (one per
// streaming session): those are kept in one epoll instance of the wait's, registered once, and
// poll(2) gets the rest and that one descriptor. A pass then costs the kernel the same however
// many sessions are quiet, where listing every session's instance costs a look at each of them.
// The instance is asked first without waiting; only when nothing in it is ready does poll(2) wait.
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/DescriptorSet.h"

namespace ipcam {

class PollerWait {
public:
    PollerWait() = default;
    ~PollerWait();
    PollerWait(const PollerWait&) = delete;
    PollerWait& operator=(const PollerWait&) = delete;

    // As ppoll(set.Entries(), set.Count(), timeout, nullptr): the entries' revents say what each
    // is ready for; returns how many are ready, -1 with errno on a failed wait.
    int Wait(DescriptorSet& set, const struct timespec* timeout);

    // Pollers now registered (tests).
    size_t RegisteredCount() const { return registered_.size(); }

private:
    struct Registered {
        uint64_t identity;
        uint64_t seen;  // the last wait whose set held it
    };
    // Registers the set's pollers that are new or another instance under an old number, and
    // forgets those no longer in the set; marks in watched_ the entries the epoll instance watches.
    void Sync(const DescriptorSet& set);
    // The ready pollers marked in the set (epoll_wait without waiting); how many were marked.
    int TakeReady(DescriptorSet& set);
    // poll(2)'s answers for the listed descriptors copied to their entries; how many are ready.
    int CopyListed(struct pollfd* entries, size_t own);

    int epollFd_ = -1;
    bool unavailable_ = false;
    uint64_t waits_ = 0;
    std::unordered_map<int, Registered> registered_;
    std::vector<char> watched_;               // by entry position
    std::vector<struct pollfd> listed_;       // what poll(2) gets
    std::vector<uint32_t> listedEntry_;       // the set's entry of each of them
    std::vector<struct epoll_event> events_;  // epoll_wait's buffer
};

}  // namespace ipcam
