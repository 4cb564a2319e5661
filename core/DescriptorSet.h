#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipcam {

// What a descriptor is watched for, and what it was found ready for (a mask of these).
enum : unsigned {
    kWatchRead = 1,
    kWatchWrite = 2,
    kWatchExcept = 4,
};

// The descriptors one poll pass waits on. Before the wait every object of the pass adds its own
// (Add); poll(2) fills in what each one is ready for; after the wait each object asks about its
// own (Ready). Any descriptor number the process may hold can be added: the list holds only what
// was added, and an index by number finds an entry again without a search.
//
// An object whose work falls due at a time rather than on a descriptor (libcurl's timer) asks the
// pass not to wait past it (WakeWithin).
class DescriptorSet {
public:
    // Empties the list and forgets the wake-up; the index keeps its memory for the next pass.
    void Clear();
    // Watches fd for the conditions of watch (merged with what was added for it before). False,
    // and nothing added, for a negative descriptor or an empty mask.
    bool Add(int fd, unsigned watch);
    bool Contains(int fd) const { return Find(fd) != nullptr; }
    // Watches fd for reading, fd being an epoll instance that its owner keeps open, under this
    // number, for as long as identity (unique in the process, never 0) stands for it: a wait
    // may then watch it through an epoll instance of its own instead of listing it every time
    // (PollerWait). Otherwise as Add(fd, kWatchRead).
    bool AddPoller(int fd, uint64_t identity);
    struct Poller {
        int fd;
        uint64_t identity;
        uint32_t entry;  // its position in the list
    };
    // In the order they were added.
    const std::vector<Poller>& Pollers() const { return pollers_; }

    // After the wait: what fd was found ready for, only among what it was watched for. As select
    // would say it: an error or hang-up counts as readable and writable, urgent data as the
    // exception; a descriptor that poll calls invalid is ready for everything it was watched for,
    // so that its owner finds out by its next call on it.
    unsigned Ready(int fd) const;
    bool Readable(int fd) const { return (Ready(fd) & kWatchRead) != 0; }
    bool Writable(int fd) const { return (Ready(fd) & kWatchWrite) != 0; }
    // Forgets what the last wait found (after a failed wait nothing is ready).
    void ClearReady();
    // Marks fd ready as a wait would have (tests and loops that wait by other means). False when
    // fd was not added.
    bool SetReady(int fd, short pollEvents);

    // Adds that found their descriptor in the list already (merged into its entry) since Clear.
    size_t Merged() const { return merged_; }
    // True when the wait found any of the entries at positions [begin, end) ready: what one
    // object added, taken as Size() before and after it added its own.
    bool AnyReady(size_t begin, size_t end) const;

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    // The highest descriptor added, -1 when none.
    int Highest() const { return highest_; }

    // The entries as poll(2) takes them; their revents are what the wait found.
    struct pollfd* Entries() { return entries_.empty() ? nullptr : entries_.data(); }
    const struct pollfd* Entries() const { return entries_.empty() ? nullptr : entries_.data(); }
    nfds_t Count() const { return static_cast<nfds_t>(entries_.size()); }

    // Keeps the earliest of the wake-ups asked for in this pass; nanos <= 0 means at once.
    void WakeWithin(int64_t nanos);
    // Nanoseconds until the earliest wake-up asked for, -1 when none was.
    int64_t WakeNanos() const { return wakeNanos_; }

    // poll(2) over the entries for at most timeoutMillis (negative: no limit); its result, with
    // errno set when it is -1. For loops of their own; the module's pass waits through its seam.
    int Wait(int timeoutMillis);

private:
    // Past this a descriptor is looked up by a search instead of the index, so that a wild
    // number cannot make the index huge. Well above any descriptor limit a host sets.
    static constexpr int kIndexedDescriptors = 1 << 20;

    const struct pollfd* Find(int fd) const;
    struct pollfd* Find(int fd) { return const_cast<struct pollfd*>(static_cast<const DescriptorSet*>(this)->Find(fd)); }

    std::vector<struct pollfd> entries_;
    std::vector<Poller> pollers_;
    std::vector<uint32_t> slotOf_;  // by descriptor: entry position + 1, 0 when not added
    int highest_ = -1;
    int64_t wakeNanos_ = -1;
    size_t merged_ = 0;
};

// The poll(2) events for a watch mask, and the ready mask (as Ready describes it) for what poll
// returned on an entry watched for watch.
short PollEventsFor(unsigned watch);
// The watch mask poll(2) events stand for (the inverse of PollEventsFor).
unsigned WatchFromPoll(short events);
unsigned ReadyFromPoll(short revents, unsigned watch);

}  // namespace ipcam
