#pragma once
// Captures the records module code sends while it runs in the test process without a manager:
// while an instance lives, every record goes to it (copied during the call), credential requests
// are answered by the stand-in host's service, and buffer returns can be checked against buffers
// the test lent. Instances nest: the innermost one receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/HostRecord.h"
#include "tools/host/lib/HostSink.h"

namespace testsupport {

class RecordCapture {
public:
    RecordCapture();
    ~RecordCapture();
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    std::vector<hoststub::StoredRecord> All() const { return sink_.Store().All(); }
    std::vector<hoststub::StoredRecord> Records(uint32_t kind) const { return sink_.Store().Records(kind); }
    size_t Count(uint32_t kind) const { return sink_.Store().Count(kind); }
    std::vector<std::string> XmlTexts(uint32_t kind) const { return sink_.Store().XmlTexts(kind); }
    std::vector<hoststub::LogLine> LogLines() const { return sink_.Store().LogLines(); }
    // The texts of the log lines (of one level, or all when level is 0).
    std::vector<std::string> LogTexts(int level = 0) const;
    bool HasLog(const std::string& fragment, int level = 0) const { return sink_.Store().HasLog(fragment, level); }
    std::vector<hoststub::StoredRecord> Frames(uint32_t frameAddress) const { return sink_.Store().Frames(frameAddress); }
    bool WaitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return sink_.Store().WaitFor(predicate, timeout);
    }
    // Forgets the records, errors and credential history (lent buffers stay accounted), and the
    // rates of rate-limited lines.
    void Clear();

    // Credential requests: counts, history, scripted answers.
    hoststub::CredentialService& Credentials() { return sink_.Credentials(); }

    // A host buffer holding the text, for code that takes host messages; from the first one on,
    // every buffer return is checked against the lent buffers.
    void* LendBuffer(const std::string& text);
    bool LedgerClean() const { return sink_.Ledger().Clean(); }
    std::vector<std::string> OutstandingBuffers() const { return sink_.Ledger().OutstandingBuffers(); }

    // Records that broke the layout, and wrong buffer returns.
    std::vector<std::string> Errors() const { return sink_.Errors(); }

    hoststub::HostSink& Sink() { return sink_; }

private:
    static int Trampoline(ipcam::HostRecord* record, int reserved);

    hoststub::HostSink sink_;
    RecordCapture* previous_ = nullptr;
};

}  // namespace testsupport
