#pragma once
// Test support for payload handlers: an output buffer that grants at most a set number of bytes,
// and placing a payload into a buffer the way the session receives it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtsp/MediaBuffer.h"

namespace handlertest {

using Bytes = std::vector<uint8_t>;

// Holds a fixed storage and grants min(request, limit): a buffer that cannot grow any further.
class LimitedBuffer : public QMRTSP::IMediaBuffer {
public:
    LimitedBuffer(uint32_t capacity, uint32_t limit) : storage_(capacity, 0xEE), limit_(limit) {}
    uint8_t* GetBuffer(uint32_t requested, uint32_t& granted) override {
        granted = requested < limit_ ? requested : limit_;
        if (granted > storage_.size()) granted = static_cast<uint32_t>(storage_.size());
        return storage_.data();
    }
    uint8_t* Grow(uint32_t size) override {
        uint32_t g = 0;
        return GetBuffer(size, g);
    }
    uint8_t* Data() override { return storage_.data(); }
    uint32_t Capacity() const override { return static_cast<uint32_t>(storage_.size()); }
    void Release() override {}

private:
    Bytes storage_;
    uint32_t limit_;
};

// Puts a payload at the buffer's start as the receiver would; the buffer grows first when needed.
inline void Receive(QMRTSP::IMediaBuffer& buffer, const Bytes& payload) {
    if (buffer.Capacity() < payload.size()) buffer.Grow(static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(buffer.Data(), payload.data(), payload.size());
}

inline Bytes Out(QMRTSP::IMediaBuffer& buffer, uint32_t n) { return Bytes(buffer.Data(), buffer.Data() + n); }

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace handlertest
