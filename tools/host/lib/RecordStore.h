#pragma once
// What the stand-in host keeps of the records the module sends: copies taken during the call-back,
// grouped by kind, with the checks every record has to pass.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HostRecord.h"

namespace hoststub {

// One record as it arrived; the payload bytes are copied because they live only for the call.
struct StoredRecord {
    uint64_t sequence = 0;          // arrival order, from 1
    ipcam::HostRecord header{};     // the 184 bytes as received (credential requests: before the answer)
    std::string payload;            // documents and frames: the payload; credential requests: the input text
    std::thread::id thread;         // the thread that made the call
    int result = 0;                 // what the call-back returned
    std::string answer;             // credential requests: the text written back
};

struct LogLine {
    int level = 0;
    std::string text;
};

// Per FrameAddress: what arrived of one input's stream.
struct FrameStats {
    uint32_t source = 0;
    uint32_t kind = 0;
    uint32_t type = 0;             // the type of the last frame
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t keyFrames = 0;
    uint32_t firstSeconds = 0, lastSeconds = 0;
    uint16_t firstMilliseconds = 0, lastMilliseconds = 0;
    // Steps of more than kSilenceMillis from one frame's time to the next (a stream that stopped
    // and came back), and the time they span.
    static constexpr int64_t kSilenceMillis = 1000;
    uint32_t silences = 0;
    uint64_t silentMillis = 0;
};

// Every violation of the record layout found in one record (empty when it is sound).
std::vector<std::string> CheckRecord(const ipcam::HostRecord& record, int reserved);

// Parses a "log_msg" document; false when the text is not one.
bool ParseLogDocument(const std::string& xml, LogLine* line);
// Resolves the five named entities and numeric character references of XML text.
std::string XmlUnescape(const std::string& text);

class RecordStore {
public:
    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Takes a copy of one record and numbers it (the number is also written into the argument);
    // frames are kept only while KeepFrames is on, and counted in FrameCounts either way.
    uint64_t Add(StoredRecord& record);
    void AddError(const std::string& error);

    // Long runs only count frames instead of keeping them.
    void SetKeepFrames(bool keep);
    // Writes every XML payload that arrives from now on as DIR/<sequence>-kind<kind>.xml.
    bool SetDumpDirectory(const std::string& directory);

    std::vector<StoredRecord> All() const;
    std::vector<StoredRecord> Records(uint32_t kind) const;
    size_t Count(uint32_t kind) const;
    size_t Total() const;
    std::vector<std::string> XmlTexts(uint32_t kind) const;
    std::vector<LogLine> LogLines() const;
    // True when a log line holds the fragment (at any level when level is 0).
    bool HasLog(const std::string& fragment, int level = 0) const;
    std::vector<StoredRecord> Frames(uint32_t source) const;
    std::map<uint32_t, FrameStats> FrameCounts() const;
    std::vector<std::string> Errors() const;

    // Waits until the predicate holds, checking it every few milliseconds. The predicate runs
    // without the store's lock, so it may call the accessors.
    bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
    bool WaitForCount(uint32_t kind, size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForLog(const std::string& fragment, std::chrono::milliseconds timeout) const;

    // Forgets records, frame counts and errors (the dump directory and settings stay).
    void Clear();

private:
    static constexpr size_t kMaxErrors = 1000;

    // Each frame finds its address's counts through a table indexed by a hash of the address, in
    // one look instead of a walk down the map (whose nodes the module's work between two frames
    // has pushed out of the cache). The map's nodes stay put until Clear, which empties the table.
    struct StatsSlot {
        uint32_t source = 0;
        FrameStats* stats = nullptr;
    };
    static constexpr size_t kStatsSlots = 256;
    FrameStats& StatsFor(uint32_t source);

    mutable std::mutex mutex_;
    uint64_t nextSequence_ = 1;
    std::vector<StoredRecord> records_;
    std::map<uint32_t, FrameStats> frames_;
    std::array<StatsSlot, kStatsSlots> statsSlots_{};
    std::vector<std::string> errors_;
    size_t droppedErrors_ = 0;
    bool keepFrames_ = true;
    std::string dumpDirectory_;
};

}  // namespace hoststub
