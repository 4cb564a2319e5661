/*
 * Collects the descriptors of one poll pass, waits on them with poll(2) and translates between the
 * watch mask and poll's event bits. Adds fill the list, a wait writes revents into it, and the
 * ready queries read those until ClearReady or Clear. Entries are only appended until Clear, so
 * the positions held in the index and in the poller records stay valid, while a pointer from Find
 * may dangle after the next Add.
 */
#include "core/DescriptorSet.h"

namespace ipcam {

short PollEventsFor(unsigned watch) {
    short events = 0;
    if (watch & kWatchRead) events |= POLLIN;
    if (watch & kWatchWrite) events |= POLLOUT;
    if (watch & kWatchExcept) events |= POLLPRI;
    return events;
}

unsigned ReadyFromPoll(short revents, unsigned watch) {
    unsigned ready = 0;
    if (revents & POLLNVAL) return watch;
    if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= kWatchRead;
    if (revents & (POLLOUT | POLLHUP | POLLERR)) ready |= kWatchWrite;
    if (revents & POLLPRI) ready |= kWatchExcept;
    // poll reports errors and hang-ups unasked, so the result is cut down to the watch mask: a
    // write-only watch (2) with POLLERR gives 3 above and 2 here.
    return ready & watch;
}

unsigned WatchFromPoll(short events) {
    unsigned watch = 0;
    if (events & POLLIN) watch |= kWatchRead;
    if (events & POLLOUT) watch |= kWatchWrite;
    if (events & POLLPRI) watch |= kWatchExcept;
    return watch;
}

void DescriptorSet::Clear() {
    // Resets only the slots in use, so the cost follows the entries and not the index size. It
    // must come before entries_ is cleared, which is where the descriptors are read from.
    for (const struct pollfd& entry : entries_)
        if (entry.fd < kIndexedDescriptors) slotOf_[entry.fd] = 0;
    entries_.clear();
    pollers_.clear();
    highest_ = -1;
    wakeNanos_ = -1;
    merged_ = 0;
}

const struct pollfd* DescriptorSet::Find(int fd) const {
    if (fd < 0) return nullptr;
    if (fd < kIndexedDescriptors) {
        if (static_cast<size_t>(fd) >= slotOf_.size() || slotOf_[fd] == 0) return nullptr;
        return &entries_[slotOf_[fd] - 1];
    }
    for (const struct pollfd& entry : entries_)
        if (entry.fd == fd) return &entry;
    return nullptr;
}

bool DescriptorSet::Add(int fd, unsigned watch) {
    const short events = PollEventsFor(watch);
    if (fd < 0 || events == 0) return false;
    if (struct pollfd* entry = Find(fd)) {
        entry->events |= events;
        ++merged_;
        return true;
    }
    if (fd < kIndexedDescriptors) {
        if (static_cast<size_t>(fd) >= slotOf_.size()) slotOf_.resize(static_cast<size_t>(fd) + 1, 0);
        // Set before the push, so size() + 1 is already the new entry's position plus one: the
        // first descriptor added gets slot 1, which Find turns into entries_[0].
        slotOf_[fd] = static_cast<uint32_t>(entries_.size() + 1);
    }
    struct pollfd entry;
    entry.fd = fd;
    entry.events = events;
    entry.revents = 0;
    entries_.push_back(entry);
    if (fd > highest_) highest_ = fd;
    return true;
}

bool DescriptorSet::AddPoller(int fd, uint64_t identity) {
    // Taken before Add, after which Find would succeed for any accepted descriptor. One that was
    // already listed is merged but gets no poller record.
    const bool fresh = fd >= 0 && !Find(fd);
    if (!Add(fd, kWatchRead)) return false;
    if (fresh && identity != 0) pollers_.push_back(Poller{fd, identity, static_cast<uint32_t>(entries_.size() - 1)});
    return true;
}

unsigned DescriptorSet::Ready(int fd) const {
    const struct pollfd* entry = Find(fd);
    // The watch mask comes from the merged entry, so a caller also sees conditions that another
    // Add asked for on the same fd.
    return entry ? ReadyFromPoll(entry->revents, WatchFromPoll(entry->events)) : 0;
}

bool DescriptorSet::AnyReady(size_t begin, size_t end) const {
    if (end > entries_.size()) end = entries_.size();
    for (size_t i = begin; i < end; ++i)
        if (entries_[i].revents != 0) return true;
    return false;
}

void DescriptorSet::ClearReady() {
    for (struct pollfd& entry : entries_) entry.revents = 0;
}

bool DescriptorSet::SetReady(int fd, short pollEvents) {
    struct pollfd* entry = Find(fd);
    if (!entry) return false;
    entry->revents = pollEvents;
    return true;
}

void DescriptorSet::WakeWithin(int64_t nanos) {
    // Clamped so that -1 keeps meaning no wake-up: requests of 5000, 2000 and -3 leave 5000, 2000
    // and then 0.
    if (nanos < 0) nanos = 0;
    if (wakeNanos_ < 0 || nanos < wakeNanos_) wakeNanos_ = nanos;
}

int DescriptorSet::Wait(int timeoutMillis) {
    // Drops the previous results first, so a poll that fails does not leave old ones looking
    // ready. Only timeoutMillis bounds the wait; WakeNanos is not consulted.
    ClearReady();
    return ::poll(Entries(), Count(), timeoutMillis);
}

}  // namespace ipcam
