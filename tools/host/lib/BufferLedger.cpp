#include "tools/host/lib/BufferLedger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/HostRecord.h"

namespace hoststub {
namespace {
std::string Describe(uint32_t address, size_t size, uint64_t number, const std::string& preview) {
    char head[96];
    std::snprintf(head, sizeof head, "buffer 0x%08x (%zu bytes, lent #%llu)", address, size,
                  static_cast<unsigned long long>(number));
    return preview.empty() ? std::string(head) : std::string(head) + ": " + preview;
}

std::string Preview(const std::string& bytes) {
    std::string p;
    for (char c : bytes.substr(0, 48)) p += (c >= 0x20 && c < 0x7F) ? c : '.';
    if (bytes.size() > 48) p += "...";
    return p;
}
}  // namespace

void BufferLedger::AddError(std::string error) {
    if (errors_.size() < kMaxErrors) errors_.push_back(std::move(error));
}

BufferLedger::~BufferLedger() {
    for (auto& [address, entry] : entries_) std::free(entry.data);
}

void* BufferLedger::Lend(const std::string& bytes) {
    const size_t size = bytes.empty() ? 1 : bytes.size();
    char* data = static_cast<char*>(std::malloc(size));
    if (!data) throw std::bad_alloc();
    if (bytes.empty()) {
        data[0] = 0;
    } else {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[ipcam::HostAddress(data)];
    e.data = data;
    e.size = bytes.size();
    e.number = ++lent_;
    e.state = State::Out;
    e.preview = Preview(bytes);
    return data;
}

void BufferLedger::Refused(const void* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(ipcam::HostAddress(buffer));
    if (it != entries_.end() && it->second.state == State::Out) it->second.state = State::Refused;
}

bool BufferLedger::Return(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "return of unknown buffer 0x%08x", address);
        AddError(msg);
        return false;
    }
    Entry& e = it->second;
    switch (e.state) {
        case State::Out:
            e.state = State::Returned;
            ++returned_;
            // Anything the module still reads from here on is visibly stale.
            std::memset(e.data, 0xDD, e.size ? e.size : 1);
            return true;
        case State::Returned:
            AddError(Describe(address, e.size, e.number, e.preview) + " returned twice");
            return false;
        case State::Refused:
            AddError(Describe(address, e.size, e.number, e.preview) +
                              " returned although its message was refused");
            return false;
    }
    return false;
}

bool BufferLedger::Clean() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!errors_.empty()) return false;
    for (const auto& [address, e] : entries_)
        if (e.state == State::Out) return false;
    return true;
}

std::vector<std::string> BufferLedger::OutstandingBuffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [address, e] : entries_)
        if (e.state == State::Out) out.push_back(Describe(address, e.size, e.number, e.preview));
    return out;
}

size_t BufferLedger::OutstandingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [address, e] : entries_)
        if (e.state == State::Out) ++n;
    return n;
}

std::vector<std::string> BufferLedger::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

size_t BufferLedger::LentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_;
}

size_t BufferLedger::ReturnedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
}

}  // namespace hoststub
