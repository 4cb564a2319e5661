#include "tools/host/lib/RecordStore.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace hoststub {
namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

bool IsXmlKind(uint32_t kind) {
    return kind == ipcam::kKindStatus || kind == ipcam::kKindLog || kind == ipcam::kKindConfig;
}

bool IsFrameKind(uint32_t kind) { return kind == ipcam::kKindVideoFrame || kind == ipcam::kKindAudioFrame; }

// Appends the UTF-8 form of one code point; false for values XML does not allow.
bool AppendUtf8(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
}

}  // namespace

std::vector<std::string> CheckRecord(const ipcam::HostRecord& r, int reserved) {
    std::vector<std::string> e;
    const uint32_t kind = r.kind;
    auto bad = [&](const std::string& what) { e.push_back(Format("kind %u: ", kind) + what); };
    if (r.recordSize != sizeof(ipcam::HostRecord)) bad(Format("record size %u, expected 184", r.recordSize));
    if (r.recordCount != 1) bad(Format("record count %u, expected 1", r.recordCount));
    if (r.reserved != 0) bad(Format("reserved word at 20 is 0x%x, expected 0", r.reserved));
    if (reserved != 0) bad(Format("second call-back argument %d, expected 0", reserved));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);

    if (IsXmlKind(kind)) {
        if (r.type != ipcam::kTypeXml) bad(Format("type 0x%x, expected 0x1000010", r.type));
        if (r.source != ipcam::ModuleId) bad(Format("source 0x%x, expected the module id", r.source));
        if (r.payloadLength && !r.payload) bad("payload length without an address");
        if (!AllZero(bytes + 32, sizeof r - 32)) bad("bytes 32..183 of a document record are not zero");
    } else if (IsFrameKind(kind)) {
        if ((r.type >> 24) != 1) bad(Format("type 0x%x, expected 0x1000000 | codec", r.type));
        if ((r.source & 0x00FF0000u) != (ipcam::ModuleId & 0x00FF0000u))
            bad(Format("frame address 0x%08x does not carry the module id", r.source));
        if (r.partSize != 152) bad(Format("part size %u, expected 152", r.partSize));
        if (r.partCount != 1) bad(Format("part count %u, expected 1", r.partCount));
        if (r.dataLength != 0) bad(Format("data length %u on a frame", r.dataLength));
        if (r.payloadLength && !r.payload) bad("payload length without an address");
        if (kind == ipcam::kKindAudioFrame) {
            if (r.frameType || r.frameFlags || r.extensionLength || !AllZero(r.extension, sizeof r.extension))
                bad("audio frame carries frame type, flags or extension bytes");
        } else {
            if (r.frameFlags & 0x3F) bad(Format("frame flags 0x%x use bits other than 128 and 64", r.frameFlags));
            if (r.extensionLength > 128) {
                bad(Format("extension length %u beyond 128", r.extensionLength));
            } else if (!AllZero(r.extension + r.extensionLength, sizeof r.extension - r.extensionLength)) {
                bad("extension bytes beyond the extension length are not zero");
            }
        }
    } else if (kind == ipcam::kKindRelease) {
        if (r.type != 0) bad(Format("type 0x%x on a buffer return", r.type));
        if (r.source != ipcam::ModuleId) bad(Format("source 0x%x, expected the module id", r.source));
        if (r.payloadLength != 0) bad(Format("payload length %u on a buffer return", r.payloadLength));
        if (!r.payload) bad("buffer return without an address");
        if (!AllZero(bytes + 32, sizeof r - 32)) bad("bytes 32..183 of a buffer return are not zero");
    } else if (kind == ipcam::kKindCredential) {
        if (r.type != ipcam::kTypeEncrypt && r.type != ipcam::kTypeDecrypt)
            bad(Format("type 0x%x is neither encrypt nor decrypt", r.type));
        if (r.source != ipcam::ModuleId) bad(Format("source 0x%x, expected the module id", r.source));
        if (r.partSize != 152) bad(Format("part size %u, expected 152", r.partSize));
        if (r.partCount != 1) bad(Format("part count %u, expected 1", r.partCount));
        if (!r.payload || !r.payloadLength) bad("credential request without a buffer");
        if (r.dataLength > r.payloadLength)
            bad(Format("data length %u beyond the buffer capacity %u", r.dataLength, r.payloadLength));
        if (!AllZero(bytes + 44, sizeof r - 44)) bad("bytes 44..183 of a credential request are not zero");
    } else {
        bad("unknown record kind");
    }
    return e;
}

std::string XmlUnescape(const std::string& t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '&') {
            out += t[i++];
            continue;
        }
        size_t semi = t.find(';', i);
        if (semi == std::string::npos || semi - i > 12) {
            out += t[i++];
            continue;
        }
        std::string ent = t.substr(i + 1, semi - i - 1);
        bool done = true;
        if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "amp") out += '&';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            const bool hex = ent[1] == 'x' || ent[1] == 'X';
            const char* digits = ent.c_str() + (hex ? 2 : 1);
            char* end = nullptr;
            errno = 0;
            unsigned long cp = *digits ? std::strtoul(digits, &end, hex ? 16 : 10) : 0;
            done = *digits && end && *end == 0 && errno == 0 && AppendUtf8(out, cp);
        } else {
            done = false;
        }
        if (done) {
            i = semi + 1;
        } else {
            out += t[i++];
        }
    }
    return out;
}

bool ParseLogDocument(const std::string& xml, LogLine* line) {
    size_t open = xml.find("<log_msg");
    if (open == std::string::npos) return false;
    size_t tagEnd = xml.find('>', open);
    if (tagEnd == std::string::npos) return false;
    std::string tag = xml.substr(open, tagEnd - open);
    LogLine l;
    size_t at = tag.find("level=");
    if (at == std::string::npos || at + 6 >= tag.size()) return false;
    char quote = tag[at + 6];
    if (quote != '"' && quote != '\'') return false;
    size_t close = tag.find(quote, at + 7);
    if (close == std::string::npos) return false;
    std::string value = tag.substr(at + 7, close - at - 7);
    char* end = nullptr;
    errno = 0;
    long level = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end || errno || level < INT32_MIN || level > INT32_MAX) return false;
    l.level = static_cast<int>(level);
    if (!tag.empty() && tag.back() == '/') {  // <log_msg level="25"/>
        *line = l;
        return true;
    }
    size_t textEnd = xml.find("</log_msg>", tagEnd);
    if (textEnd == std::string::npos) return false;
    l.text = XmlUnescape(xml.substr(tagEnd + 1, textEnd - tagEnd - 1));
    *line = std::move(l);
    return true;
}

FrameStats& RecordStore::StatsFor(uint32_t source) {
    StatsSlot& slot = statsSlots_[((source * 2654435761u) >> 24) % kStatsSlots];
    if (slot.stats && slot.source == source) return *slot.stats;
    FrameStats& stats = frames_[source];
    slot.source = source;
    slot.stats = &stats;
    return stats;
}

uint64_t RecordStore::Add(StoredRecord& record) {
    std::string dumpPath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record.sequence = nextSequence_++;
        const uint32_t kind = record.header.kind;
        if (IsFrameKind(kind)) {
            FrameStats& s = StatsFor(record.header.source);
            if (s.count == 0) {
                s.source = record.header.source;
                s.kind = kind;
                s.firstSeconds = record.header.seconds;
                s.firstMilliseconds = record.header.milliseconds;
            }
            s.type = record.header.type;
            if (s.count > 0) {
                const int64_t step = (int64_t(record.header.seconds) - int64_t(s.lastSeconds)) * 1000 +
                                     (int64_t(record.header.milliseconds) - int64_t(s.lastMilliseconds));
                if (step > FrameStats::kSilenceMillis) {
                    ++s.silences;
                    s.silentMillis += static_cast<uint64_t>(step);
                }
            }
            ++s.count;
            s.bytes += record.header.payloadLength;
            if (kind == ipcam::kKindVideoFrame && record.header.frameType == 1) ++s.keyFrames;
            s.lastSeconds = record.header.seconds;
            s.lastMilliseconds = record.header.milliseconds;
            // Not kept, a frame is only counted: a long run must not grow by a record per frame.
            if (keepFrames_) records_.push_back(record);
        } else {
            records_.push_back(record);
        }
        if (IsXmlKind(kind) && !dumpDirectory_.empty())
            dumpPath = dumpDirectory_ + Format("/%06" PRIu64 "-kind%u.xml", record.sequence, kind);
    }
    if (!dumpPath.empty()) {
        FILE* f = std::fopen(dumpPath.c_str(), "wb");
        bool ok = f && std::fwrite(record.payload.data(), 1, record.payload.size(), f) == record.payload.size();
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) AddError("cannot write " + dumpPath + ": " + std::strerror(errno));
    }
    return record.sequence;
}

void RecordStore::AddError(const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errors_.size() < kMaxErrors) {
            errors_.push_back(error);
        } else {
            ++droppedErrors_;
        }
    }
}

void RecordStore::SetKeepFrames(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepFrames_ = keep;
}

bool RecordStore::SetDumpDirectory(const std::string& directory) {
    if (!directory.empty()) {
        struct stat st;
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    dumpDirectory_ = directory;
    return true;
}

std::vector<StoredRecord> RecordStore::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<StoredRecord> RecordStore::Records(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredRecord> out;
    for (const StoredRecord& r : records_)
        if (r.header.kind == kind) out.push_back(r);
    return out;
}

size_t RecordStore::Count(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const StoredRecord& r : records_)
        if (r.header.kind == kind) ++n;
    return n;
}

size_t RecordStore::Total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::vector<std::string> RecordStore::XmlTexts(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const StoredRecord& r : records_)
        if (r.header.kind == kind) out.push_back(r.payload);
    return out;
}

std::vector<LogLine> RecordStore::LogLines() const {
    std::vector<LogLine> out;
    for (const std::string& text : XmlTexts(ipcam::kKindLog)) {
        LogLine line;
        if (ParseLogDocument(text, &line)) {
            out.push_back(std::move(line));
        } else {
            out.push_back(LogLine{-1, text});  // kept visible rather than lost
        }
    }
    return out;
}

bool RecordStore::HasLog(const std::string& fragment, int level) const {
    for (const LogLine& l : LogLines())
        if ((level == 0 || l.level == level) && l.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::vector<StoredRecord> RecordStore::Frames(uint32_t source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredRecord> out;
    for (const StoredRecord& r : records_)
        if (IsFrameKind(r.header.kind) && r.header.source == source) out.push_back(r);
    return out;
}

std::map<uint32_t, FrameStats> RecordStore::FrameCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::string> RecordStore::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out = errors_;
    if (droppedErrors_) out.push_back(Format("... and %zu more errors", droppedErrors_));
    return out;
}

bool RecordStore::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    // Polling rather than a timed condition wait: with 64-bit time on i386 the timed wait is a
    // call valgrind's race detectors do not follow, and they would report races that are not.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool RecordStore::WaitForCount(uint32_t kind, size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Count(kind) >= count; }, timeout);
}

bool RecordStore::WaitForLog(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return HasLog(fragment); }, timeout);
}

void RecordStore::Clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        frames_.clear();
        statsSlots_.fill(StatsSlot());
        errors_.clear();
        droppedErrors_ = 0;
    }
}

}  // namespace hoststub
