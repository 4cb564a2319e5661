#include "tools/host/lib/HostSink.h"

#include <cstdio>
#include <cstring>

namespace hoststub {
namespace {
const void* Pointer(uint32_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }
}  // namespace

void HostSink::SetListener(std::function<void(const StoredRecord&)> listener) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    const Listener* set = nullptr;
    if (listener) {
        listeners_.emplace_back(new Listener(std::move(listener)));
        set = listeners_.back().get();
    }
    listener_.store(set, std::memory_order_release);
}

void HostSink::SetCheckReturns(bool check) { checkReturns_.store(check, std::memory_order_relaxed); }

int HostSink::Handle(ipcam::HostRecord* record, int reserved) {
    if (!record) {
        store_.AddError("call-back called with a null record");
        return -1;
    }
    // The record is built in a buffer kept per thread, so that copying a frame's payload reuses
    // the room of the frames before it instead of allocating per record; a record that arrives
    // while one is handled on the same thread (a listener calling into the module) gets its own.
    thread_local StoredRecord t_scratch;
    thread_local bool t_scratchBusy = false;
    StoredRecord fresh;
    const bool useScratch = !t_scratchBusy;
    StoredRecord& stored = useScratch ? t_scratch : fresh;
    struct ScratchGuard {
        bool active;
        StoredRecord& record;
        ~ScratchGuard() {
            if (!active) return;
            // Emptied for the next record; the payload keeps its capacity.
            record.sequence = 0;
            record.payload.clear();
            record.result = 0;
            record.answer.clear();
            t_scratchBusy = false;
        }
    } guard{useScratch, stored};
    if (useScratch) t_scratchBusy = true;

    std::memcpy(&stored.header, record, sizeof stored.header);
    stored.thread = std::this_thread::get_id();
    const ipcam::HostRecord& h = stored.header;

    std::vector<std::string> problems = CheckRecord(h, reserved);
    const bool checkReturns = checkReturns_.load(std::memory_order_relaxed);
    const Listener* listener = listener_.load(std::memory_order_acquire);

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
    if (listener) (*listener)(stored);
    return stored.result;
}

std::vector<std::string> HostSink::Errors() const {
    std::vector<std::string> out = store_.Errors();
    for (const std::string& e : ledger_.Errors()) out.push_back(e);
    return out;
}

bool HostSink::Clean() const { return store_.Errors().empty() && ledger_.Clean(); }

}  // namespace hoststub
