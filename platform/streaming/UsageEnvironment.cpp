/*
 * Collects streamed text in one line buffer and hands finished lines to the sink or the log, and
 * counts open media so that the environment cannot be released under them. The number operators
 * format into a local buffer and end in append, which does the splitting. Medium's constructor and
 * destructor keep the count that reclaim checks.
 */
#include "platform/streaming/UsageEnvironment.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/streaming/StreamingEnvironment.h"

UsageEnvironment::UsageEnvironment(TaskScheduler& scheduler) : scheduler_(scheduler) {}

UsageEnvironment::~UsageEnvironment() { flushOutput(); }

bool UsageEnvironment::reclaim() {
    if (media_ != 0) {
        // Deleting it now would leave the open media pointing at freed memory.
        transport::Log(50, "UsageEnvironment: not released, %u media still open", media_);
        return false;
    }
    // Requires an environment made with new, as createNew does. After true is returned the caller
    // must not touch it again.
    delete this;
    return true;
}

void UsageEnvironment::setOutputSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

void UsageEnvironment::emit(const std::string& line) {
    // The text goes to the log as an argument, so a percent sign in it is not read as a format.
    if (sink_)
        sink_(line);
    else
        transport::Log(0, "%s", line.c_str());
}

void UsageEnvironment::append(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {
            // Strips one carriage return right before the newline: "ab\r\n" goes out as "ab".
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            emit(line_);
            line_.clear();
            continue;
        }
        line_ += c;
        // Bounds the buffer when text arrives without newlines.
        if (line_.size() >= static_cast<size_t>(transport::kLogLineMax)) {
            emit(line_);
            line_.clear();
        }
    }
}

void UsageEnvironment::flushOutput() {
    if (!line_.empty()) {
        emit(line_);
        line_.clear();
    }
}

UsageEnvironment& UsageEnvironment::operator<<(const char* text) {
    if (text) append(text, strlen(text));
    return *this;
}

UsageEnvironment& UsageEnvironment::operator<<(const std::string& text) {
    append(text.data(), text.size());
    return *this;
}

UsageEnvironment& UsageEnvironment::operator<<(int value) { return *this << static_cast<long long>(value); }
UsageEnvironment& UsageEnvironment::operator<<(unsigned value) { return *this << static_cast<unsigned long long>(value); }
UsageEnvironment& UsageEnvironment::operator<<(long value) { return *this << static_cast<long long>(value); }
UsageEnvironment& UsageEnvironment::operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }

UsageEnvironment& UsageEnvironment::operator<<(long long value) {
    // The longest value, -9223372036854775808, has 20 characters, so n stays below the buffer size
    // and append reads just what was written.
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", value);
    append(buf, static_cast<size_t>(n));
    return *this;
}

UsageEnvironment& UsageEnvironment::operator<<(unsigned long long value) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%llu", value);
    append(buf, static_cast<size_t>(n));
    return *this;
}

UsageEnvironment& UsageEnvironment::operator<<(double value) {
    char buf[64];
    // Six significant digits: 1234567.0 prints as 1.23457e+06.
    int n = snprintf(buf, sizeof buf, "%g", value);
    append(buf, static_cast<size_t>(n));
    return *this;
}

BasicUsageEnvironment* BasicUsageEnvironment::createNew(TaskScheduler& scheduler) {
    return new BasicUsageEnvironment(scheduler);
}

Medium::Medium(UsageEnvironment& env) : env_(env) { ++env_.media_; }

// Runs after the derived destructor, so a reclaim called from inside that one still counts this
// medium and refuses.
Medium::~Medium() { --env_.media_; }

void Medium::close(Medium* medium) { delete medium; }
