#pragma once
// The environment every object of the streaming layer lives in: its scheduler, its text output
// and the last error text. Media (clients, sessions, sources, sinks) are created on one and
// closed with Medium::close; the environment is released with reclaim once none is left.
#include <cstdint>
#include <functional>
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
};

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
