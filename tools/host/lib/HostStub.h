#pragma once
// The stand-in recording host: loads a module, drives its seven exports the way the recording host
// does, and keeps everything the module sends through the call-back.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HostRecord.h"
#include "tools/host/lib/HostSink.h"

namespace hoststub {

struct ModuleExports {
    int (*Load)(void* context, void* info) = nullptr;
    int (*Unload)() = nullptr;
    int (*Open)() = nullptr;
    int (*Close)() = nullptr;
    int (*Read)() = nullptr;
    int (*Write)(void* request, void* reply) = nullptr;
    int (*IOCTL)(void* request, void* reply) = nullptr;
};

// What a Write or IOCTL did to its reply block.
struct HostReply {
    bool accepted = false;   // the reply word became 1
    bool untouched = true;   // every byte of the reply block is as the host prepared it
};

class HostStub {
public:
    static constexpr size_t kContextWords = 16;
    static constexpr size_t kRequestSize = 192;  // a record's layout starts at byte 8
    static constexpr size_t kReplySize = 64;

    explicit HostStub(uint8_t infoFill = 0, size_t infoSize = 256);
    // Tears down whatever is still up: Close, join Read, Unload, dlclose.
    ~HostStub();
    HostStub(const HostStub&) = delete;
    HostStub& operator=(const HostStub&) = delete;

    // dlopen (RTLD_NOW | RTLD_LOCAL) and resolve the seven exports; false with LastError().
    bool LoadModule(const std::string& path);
    bool ModuleLoaded() const { return handle_ != nullptr; }
    const ModuleExports& Exports() const { return exports_; }
    std::string LastError() const;

    // Load with this host's context and information block; this host becomes the one the
    // call-back serves (only one at a time in a process; false when another one is active).
    bool Load();
    int Open();
    int Close();
    // Runs Read on a thread of its own.
    void StartRead();
    // Waits for Read to return and joins its thread; false when it is still running at the timeout.
    bool JoinRead(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool ReadRunning() const;
    int Unload();
    void UnloadModule();  // dlclose
    // Close, JoinRead, Unload, dlclose, each only when still due; false when Read did not return.
    bool Shutdown(std::chrono::milliseconds readTimeout = std::chrono::seconds(30));

    // The blocks Load receives.
    uint32_t* Context() { return context_.data(); }
    std::vector<uint8_t>& InfoBlock() { return info_; }

    // Write: lends a buffer with the payload (source 0 is "not the module"); true when the reply
    // word at byte 20 became 1. A refused message's buffer stays the host's.
    bool Write(const std::string& payload, uint32_t type = ipcam::kTypeXml, uint32_t source = 0);
    // Write with the request fields as given (no buffer is lent).
    HostReply WriteRaw(uint32_t length, uint32_t address, uint32_t source, uint32_t type);
    // IOCTL: lends a buffer with the payload; true when the reply word at byte 16 became 1.
    bool Ioctl(uint32_t code, const std::string& payload);
    HostReply IoctlRaw(uint32_t code, uint32_t length, uint32_t address);
    // The configuration document (IOCTL code 2).
    bool SendConfig(const std::string& xml);
    bool SendConfigFile(const std::string& path);

    HostSink& Sink() { return sink_; }
    RecordStore& Records() { return sink_.Store(); }
    BufferLedger& Ledger() { return sink_.Ledger(); }
    CredentialService& Credentials() { return sink_.Credentials(); }

    bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
    std::vector<std::string> XmlTexts(uint32_t kind) const { return sink_.Store().XmlTexts(kind); }
    std::vector<LogLine> LogLines() const { return sink_.Store().LogLines(); }
    std::vector<StoredRecord> Frames(uint32_t source) const { return sink_.Store().Frames(source); }
    std::vector<StoredRecord> RecordsOfKind(uint32_t kind) const { return sink_.Store().Records(kind); }
    void ScriptCredentialAnswers(std::vector<int> answers) { sink_.Credentials().ScriptCredentialAnswers(std::move(answers)); }

    bool LedgerClean() const { return sink_.Ledger().Clean(); }
    std::vector<std::string> OutstandingBuffers() const { return sink_.Ledger().OutstandingBuffers(); }
    // Record checks, ledger errors, and host-side faults (records with no active host, Read not returning).
    std::vector<std::string> Errors() const;

    // The C call-back handed to the module in word 3 of the context.
    static int Callback(ipcam::HostRecord* record, int reserved);
    // Records that arrived while no host was active.
    static uint64_t OrphanRecords();

private:
    HostReply Call(int (*fn)(void*, void*), std::array<uint8_t, kRequestSize>& request, size_t replyWord);
    void SetError(const std::string& error);
    void Deactivate();

    HostSink sink_;
    void* handle_ = nullptr;
    ModuleExports exports_;
    std::array<uint32_t, kContextWords> context_{};
    std::vector<uint8_t> info_;
    bool loaded_ = false;  // Load called, Unload not yet

    mutable std::mutex mutex_;
    std::string lastError_;
    std::vector<std::string> hostErrors_;
    std::thread readThread_;
    bool readRunning_ = false;
};

}  // namespace hoststub
