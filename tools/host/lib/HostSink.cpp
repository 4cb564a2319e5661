#include "tools/host/lib/HostSink.h"

#include <cstdio>
#include <cstring>

namespace hoststub {
namespace {
const void* Pointer(uint32_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }
}  // namespace

void HostSink::SetListener(std::function<void(const StoredRecord&)> listener) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    listener_ = std::move(listener);
}

void HostSink::SetCheckReturns(bool check) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    checkReturns_ = check;
}

int HostSink::Handle(ipcam::HostRecord* record, int reserved) {
    if (!record) {
        store_.AddError("call-back called with a null record");
        return -1;
    }
    StoredRecord stored;
    std::memcpy(&stored.header, record, sizeof stored.header);
    stored.thread = std::this_thread::get_id();
    const ipcam::HostRecord& h = stored.header;

    std::vector<std::string> problems = CheckRecord(h, reserved);
    bool checkReturns;
    std::function<void(const StoredRecord&)> listener;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        checkReturns = checkReturns_;
        listener = listener_;
    }

    switch (h.kind) {
        case ipcam::kKindVideoFrame:
        case ipcam::kKindAudioFrame:
        case ipcam::kKindStatus:
        case ipcam::kKindLog:
        case ipcam::kKindConfig:
            if (h.payloadLength > kMaxPayload) {
                problems.push_back("payload of " + std::to_string(h.payloadLength) + " bytes is implausible");
            } else if (h.payload && h.payloadLength) {
                stored.payload.assign(static_cast<const char*>(Pointer(h.payload)), h.payloadLength);
            }
            break;
        case ipcam::kKindRelease:
            if (checkReturns && h.payload && !ledger_.Return(h.payload)) {
                // The ledger keeps its own error; nothing more to say here.
            }
            break;
        case ipcam::kKindCredential: {
            uint8_t* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(h.payload));
            uint32_t dataLength = record->dataLength;
            CredentialRequest request;
            stored.result = credentials_.Answer(h.type, buffer, h.payloadLength, &dataLength, &request);
            stored.payload = std::move(request.input);
            stored.answer = std::move(request.answer);
            if (stored.result == 0) record->dataLength = dataLength;
            break;
        }
        default:
            break;
    }

    for (const std::string& p : problems) store_.AddError(p);
    store_.Add(stored);
    if (listener) listener(stored);
    return stored.result;
}

std::vector<std::string> HostSink::Errors() const {
    std::vector<std::string> out = store_.Errors();
    for (const std::string& e : ledger_.Errors()) out.push_back(e);
    return out;
}

bool HostSink::Clean() const { return store_.Errors().empty() && ledger_.Clean(); }

}  // namespace hoststub
