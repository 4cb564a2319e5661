#include "platform/streaming/SocketSet.h"

#include <poll.h>

#include <cstddef>

void SocketSet::add(int fd, int conditions) {
    conditions &= kSocketReadable | kSocketWritable | kSocketException;
    if (fd < 0 || conditions == 0) return;
    entries_.push_back(Entry{fd, conditions, 0});
}

int SocketSet::highest() const {
    int highest = -1;
    for (const Entry& e : entries_)
        if (e.fd > highest) highest = e.fd;
    return highest;
}

void SocketSet::clearReady() {
    for (Entry& e : entries_) e.ready = 0;
}

int SocketSet::wait(int timeoutMillis) {
    std::vector<struct pollfd> fds;
    fds.reserve(entries_.size());
    for (const Entry& e : entries_) {
        struct pollfd p;
        p.fd = e.fd;
        p.events = static_cast<short>(((e.conditions & kSocketReadable) ? POLLIN : 0) |
                                      ((e.conditions & kSocketWritable) ? POLLOUT : 0) |
                                      ((e.conditions & kSocketException) ? POLLPRI : 0));
        p.revents = 0;
        fds.push_back(p);
    }
    clearReady();
    const int n = ::poll(fds.empty() ? nullptr : fds.data(), static_cast<nfds_t>(fds.size()), timeoutMillis);
    if (n <= 0) return n;
    for (size_t i = 0; i < fds.size(); ++i) {
        const short r = fds[i].revents;
        int ready = 0;
        if (r & POLLNVAL) {
            ready = entries_[i].conditions;
        } else {
            if (r & (POLLIN | POLLHUP | POLLERR)) ready |= kSocketReadable;
            if (r & (POLLOUT | POLLHUP | POLLERR)) ready |= kSocketWritable;
            if (r & POLLPRI) ready |= kSocketException;
        }
        entries_[i].ready = ready & entries_[i].conditions;
    }
    return n;
}
