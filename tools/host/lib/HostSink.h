#pragma once
// Everything the host does with one record: check it, copy it, account for returned buffers and
// answer credential requests. Shared by the stand-in host (records from a loaded module) and the
// in-process capture of the unit tests.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/HostRecord.h"
#include "tools/host/lib/BufferLedger.h"
#include "tools/host/lib/CredentialService.h"
#include "tools/host/lib/RecordStore.h"

namespace hoststub {

class HostSink {
public:
    // Payloads beyond this are refused as implausible (a frame is at most 4 MiB).
    static constexpr uint32_t kMaxPayload = 64u << 20;

    HostSink() = default;
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    // The call-back's work; returns what the call-back returns (0 except for credential requests).
    int Handle(ipcam::HostRecord* record, int reserved);

    // Called for every record after it was stored, on the thread of the call, outside every lock
    // of the sink. Set it before records arrive.
    void SetListener(std::function<void(const StoredRecord&)> listener);
    // Buffer returns are matched against the ledger (on by default; in-process tests that hand
    // out their own buffers switch it off).
    void SetCheckReturns(bool check);

    RecordStore& Store() { return store_; }
    const RecordStore& Store() const { return store_; }
    BufferLedger& Ledger() { return ledger_; }
    const BufferLedger& Ledger() const { return ledger_; }
    CredentialService& Credentials() { return credentials_; }
    const CredentialService& Credentials() const { return credentials_; }

    // Record-check and ledger errors together.
    std::vector<std::string> Errors() const;
    // No record failed its checks, no buffer came back wrongly and none is still out.
    bool Clean() const;

private:
    using Listener = std::function<void(const StoredRecord&)>;

    RecordStore store_;
    BufferLedger ledger_;
    CredentialService credentials_;
    // The settings are read on every record without a lock or a copy of the listener: a listener
    // once set stays alive (in listeners_) until the sink goes, so a call-back that read the
    // pointer just before a SetListener still calls a valid one.
    std::mutex settingsMutex_;
    std::vector<std::unique_ptr<const Listener>> listeners_;
    std::atomic<const Listener*> listener_{nullptr};
    std::atomic<bool> checkReturns_{true};
};

}  // namespace hoststub
