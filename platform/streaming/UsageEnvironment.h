#pragma once
// The environment every object of the streaming layer lives in: its scheduler, its text output
// and the last error text. Media (clients, sessions, sources, sinks) are created on one and
// closed with Medium::close; the environment is released with reclaim once none is left.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/streaming/Scheduler.h"

class UsageEnvironment {
public:
    UsageEnvironment(const UsageEnvironment&) = delete;
    UsageEnvironment& operator=(const UsageEnvironment&) = delete;

    TaskScheduler& taskScheduler() const { return scheduler_; }

    // Deletes the environment when no medium is alive on it and returns true. With media
    // still open it stays (they refer to it) and false is returned.
    bool reclaim();

    // Text output: collected into lines, each line goes out as a level-0 log line (never to
    // stdout); a line longer than a log line is cut into pieces.
    UsageEnvironment& operator<<(const char* text);
    UsageEnvironment& operator<<(const std::string& text);
    UsageEnvironment& operator<<(int value);
    UsageEnvironment& operator<<(unsigned value);
    UsageEnvironment& operator<<(long value);
    UsageEnvironment& operator<<(unsigned long value);
    UsageEnvironment& operator<<(long long value);
    UsageEnvironment& operator<<(unsigned long long value);
    UsageEnvironment& operator<<(double value);
    // Sends a partial line out now.
    void flushOutput();
    // Tests: lines go to this function instead of the log (empty restores the log).
    void setOutputSink(std::function<void(const std::string& line)> sink);

    // A log line that the peer can cause (one per packet, read or reply): each kind of line (its
    // format) goes at once, then at most once per kPeerLineMillis, and the next one that goes ends
    // with how many were left out. The environment lives as long as its session, reconnects
    // included, so a server cannot flood the log by reconnecting either.
    static constexpr int64_t kPeerLineMillis = 10000;
    void logPeer(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlogPeer(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // The monotonic clock the layer's objects read (milliseconds, arbitrary origin).
    int64_t monoMillis() const;

    // The last error text of an operation of the layer (what failed and why).
    void setLastError(const std::string& text) { lastError_ = text; }
    const std::string& lastError() const { return lastError_; }

    unsigned liveMediaCount() const { return media_; }

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler);
    virtual ~UsageEnvironment();

private:
    friend class Medium;
    void append(const char* data, size_t length);
    void emit(const std::string& line);

    TaskScheduler& scheduler_;
    std::string line_;
    std::string lastError_;
    std::function<void(const std::string&)> sink_;
    unsigned media_ = 0;
    struct PeerLine {
        int64_t lastMillis = 0;
        uint64_t skipped = 0;
    };
    std::map<const char*, PeerLine> peerLines_;
};

// A peer-caused line through env's rate; without an environment (parsers driven by tests and
// fuzzers) every line goes as it comes.
void LogPeerLine(UsageEnvironment* env, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

class BasicUsageEnvironment : public UsageEnvironment {
public:
    static BasicUsageEnvironment* createNew(TaskScheduler& scheduler);

protected:
    explicit BasicUsageEnvironment(TaskScheduler& scheduler) : UsageEnvironment(scheduler) {}
    ~BasicUsageEnvironment() override = default;
};

// Base of every long-lived object of the layer. Deleted only through close().
class Medium {
public:
    // Deletes the medium; null is ignored.
    static void close(Medium* medium);

    UsageEnvironment& envir() const { return env_; }

    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

protected:
    explicit Medium(UsageEnvironment& env);
    virtual ~Medium();

private:
    UsageEnvironment& env_;
};
