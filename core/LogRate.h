#pragma once
// Log lines that a peer can cause (a camera's bytes, a stranger's connection, a broken packet)
// are held to a rate, or a peer could flood the host's log: per kind of line and per subject
// (the device, stream or address the line names) the first line goes at once, then at most one
// per kLogRateMillis, and the next line that goes ends with how many were left out.
#include <cstdint>
#include <string>

namespace ipcam {

constexpr int64_t kLogRateMillis = 10000;

// The rate of one kind of line for one subject.
class LogRate {
public:
    // True when a line may go at nowMillis (monotonic); suppressed then tells how many were left
    // out since the last one. A clock that went back lets the line go.
    bool Due(int64_t nowMillis, uint64_t& suppressed, int64_t intervalMillis = kLogRateMillis);

private:
    bool used_ = false;
    int64_t last_ = 0;
    uint64_t skipped_ = 0;
};

// " (N more since the last report)", or "" for none.
std::string SuppressedText(uint64_t suppressed);

// LogMessage through the process-wide table of rates: the kind is the format (one per site),
// the subject what the line is about. The table holds at most kLogRateSubjects entries; further
// subjects of a kind share one rate.
constexpr size_t kLogRateSubjects = 4096;
void LogLimited(const std::string& subject, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Forgets every rate (when the host's sink changes: a loaded module starts with a clean slate).
void ResetLogRates();

}  // namespace ipcam
