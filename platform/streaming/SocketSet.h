#pragma once
// The sockets a task scheduler waits on in one pass, and what each was found ready for: filled by
// FdSetTaskScheduler::fdset, marked by the owner's wait (poll, or whatever the owner's loop uses),
// handed to FdSetTaskScheduler::perform. It holds only what was added, so no descriptor number is
// too high.
#include <vector>

// Condition bits of a socket handler (what to wait for, and what was ready).
enum : int {
    kSocketReadable = 1,
    kSocketWritable = 2,
    kSocketException = 4,
};

class SocketSet {
public:
    struct Entry {
        int fd;
        int conditions;  // what it waits for
        int ready;       // what the wait found, among the conditions
    };

    void clear() { entries_.clear(); }
    // Appends fd (nothing for a negative one or empty conditions); nothing is ready yet.
    void add(int fd, int conditions);
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>& entries() { return entries_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // The highest descriptor added, -1 when none.
    int highest() const;
    // Forgets what a wait found.
    void clearReady();

    // poll(2) over the entries for at most timeoutMillis, then marks what each is ready for (an
    // error or hang-up counts as readable and writable, as select would say it). poll's result.
    int wait(int timeoutMillis);

private:
    std::vector<Entry> entries_;
};
