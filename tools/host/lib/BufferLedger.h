#pragma once
// Every payload buffer the host lends through Write or IOCTL must come back exactly once in a
// kind-512 record. The ledger owns the buffers and never frees one while it lives, so an address
// is never reused and a late or second return is always recognised.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hoststub {

class BufferLedger {
public:
    BufferLedger() = default;
    ~BufferLedger();
    BufferLedger(const BufferLedger&) = delete;
    BufferLedger& operator=(const BufferLedger&) = delete;

    // A buffer of exactly the text's length (one byte for an empty text), without a terminator,
    // so a module that reads past the payload length is caught by the sanitizer build.
    void* Lend(const std::string& bytes);
    // The module refused the message (reply untouched): the host keeps the buffer. A buffer the
    // module already handed back while refusing stays returned.
    void Refused(const void* buffer);
    // A kind-512 record for this address; false (and an error kept) for an unknown address or a
    // second return.
    bool Return(uint32_t address);

    bool Clean() const;  // nothing out and no error
    std::vector<std::string> OutstandingBuffers() const;
    size_t OutstandingCount() const;
    std::vector<std::string> Errors() const;
    size_t LentCount() const;
    size_t ReturnedCount() const;

private:
    enum class State { Out, Returned, Refused };
    struct Entry {
        char* data = nullptr;
        size_t size = 0;
        uint64_t number = 0;
        State state = State::Out;
        std::string preview;
    };

    static constexpr size_t kMaxErrors = 1000;
    void AddError(std::string error);  // with the lock held

    mutable std::mutex mutex_;
    std::map<uint32_t, Entry> entries_;
    std::vector<std::string> errors_;
    uint64_t lent_ = 0;
    uint64_t returned_ = 0;
};

}  // namespace hoststub
