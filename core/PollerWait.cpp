#include "core/PollerWait.h"

#include <unistd.h>

#include <cerrno>

#include "core/Log.h"

namespace ipcam {

PollerWait::~PollerWait() {
    if (epollFd_ >= 0) ::close(epollFd_);
}

void PollerWait::Sync(const DescriptorSet& set) {
    ++waits_;
    watched_.assign(set.Size(), 0);
    if (epollFd_ < 0 && !unavailable_ && !set.Pollers().empty()) {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) {
            unavailable_ = true;  // every descriptor is listed, as without pollers
            LogMessage(75, "Poll wait: epoll_create1 failed (errno %d), every descriptor is listed", errno);
        }
    }
    if (epollFd_ < 0) return;
    const struct pollfd* entries = set.Entries();
    for (const DescriptorSet::Poller& poller : set.Pollers()) {
        // Merged with what another object watches it for: listed.
        if (entries[poller.entry].events != POLLIN) continue;
        auto it = registered_.find(poller.fd);
        if (it == registered_.end() || it->second.identity != poller.identity) {
            // A number that another instance held: that one left the epoll instance when it was
            // closed (or goes now), and this one is registered afresh.
            if (it != registered_.end()) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, poller.fd, nullptr);
            struct epoll_event event = {};
            event.events = EPOLLIN;
            event.data.fd = poller.fd;
            int rc = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, poller.fd, &event);
            if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, poller.fd, &event);
            if (rc != 0) {
                if (it != registered_.end()) registered_.erase(it);
                continue;  // listed
            }
            it = registered_.insert_or_assign(poller.fd, Registered{poller.identity, 0}).first;
        }
        it->second.seen = waits_;
        watched_[poller.entry] = 1;
    }
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (it->second.seen == waits_) {
            ++it;
            continue;
        }
        // Gone from the set: its owner may close it at any time, and its number may come back
        // as something else.
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->first, nullptr);
        it = registered_.erase(it);
    }
}

int PollerWait::Wait(DescriptorSet& set, const struct timespec* timeout) {
    Sync(set);
    struct pollfd* entries = set.Entries();
    const size_t count = set.Size();
    listed_.clear();
    listedEntry_.clear();
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        if (watched_[i]) continue;
        listed_.push_back(entries[i]);
        listedEntry_.push_back(static_cast<uint32_t>(i));
    }
    const size_t own = listed_.size();
    int ready = 0;
    if (!registered_.empty()) {
        if (events_.size() < registered_.size()) events_.resize(registered_.size());
        // Busy streams leave something ready at almost every wait: asked first, the instance
        // answers at once, and poll(2) need not look through it (and each session's instance
        // within it) a second time.
        const int m = TakeReady(set);
        if (m > 0) {
            ready = m;
            if (own == 0) return ready;
            const struct timespec now = {0, 0};
            const int n = ::ppoll(listed_.data(), static_cast<nfds_t>(own), &now, nullptr);
            if (n > 0) ready += CopyListed(entries, own);
            return ready;
        }
        listed_.push_back(pollfd{epollFd_, POLLIN, 0});
    }
    const int n = ::ppoll(listed_.empty() ? nullptr : listed_.data(), static_cast<nfds_t>(listed_.size()), timeout, nullptr);
    if (n <= 0) return n;
    ready = CopyListed(entries, own);
    if (listed_.size() > own && listed_[own].revents) ready += TakeReady(set);
    return ready;
}

int PollerWait::CopyListed(struct pollfd* entries, size_t own) {
    int ready = 0;
    for (size_t k = 0; k < own; ++k) {
        entries[listedEntry_[k]].revents = listed_[k].revents;
        if (listed_[k].revents) ++ready;
    }
    return ready;
}

int PollerWait::TakeReady(DescriptorSet& set) {
    const int m = ::epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), 0);
    int ready = 0;
    for (int i = 0; i < m; ++i)
        if (set.SetReady(events_[i].data.fd, POLLIN)) ++ready;
    return ready;
}

}  // namespace ipcam
