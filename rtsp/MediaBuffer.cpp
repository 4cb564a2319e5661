#include "rtsp/MediaBuffer.h"

#include <cstdlib>

namespace mem {
namespace {
AllocRefusal g_refusal = nullptr;
}
void SetAllocRefusal(AllocRefusal hook) { g_refusal = hook; }
void* Malloc(size_t size) {
    if (g_refusal && g_refusal(size)) return nullptr;
    return std::malloc(size ? size : 1);
}
void* Realloc(void* p, size_t size) {
    if (g_refusal && g_refusal(size)) return nullptr;
    return std::realloc(p, size ? size : 1);
}
void Free(void* p) { std::free(p); }
}  // namespace mem

MediaBuffer::MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, float factor)
    : name_(name), minimum_(minimum), maximum_(maximum), factor_(factor > 0 ? factor : 0), step_(0) {}

MediaBuffer::MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, uint32_t step)
    : name_(name), minimum_(minimum), maximum_(maximum), factor_(0), step_(step) {}

MediaBuffer::~MediaBuffer() { Release(); }

uint32_t MediaBuffer::GrowthTarget(uint32_t requested) const {
    // The product is rounded to single precision on purpose (300000 x 1.05 gives 315000). The
    // volatile store keeps x87 excess precision out of it on i386.
    volatile float target;
    if (factor_ > 0)
        target = static_cast<float>(requested) * factor_;
    else
        target = static_cast<float>(static_cast<uint64_t>(requested) + step_);
    float t = target;
    if (!(t >= 0.0f)) return 0;
    if (t >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(t);
}

uint8_t* MediaBuffer::GetBuffer(uint32_t requested, uint32_t& granted) {
    if (requested <= capacity_) {
        granted = requested;
        return data_;
    }
    uint32_t wanted;
    if (requested <= minimum_) {
        wanted = minimum_;
    } else {
        uint32_t target = GrowthTarget(requested);
        wanted = target <= maximum_ ? target : maximum_;
    }
    // A factor below 1 must still leave room for what is granted.
    uint32_t grant = requested < maximum_ ? requested : maximum_;
    if (wanted < grant) wanted = grant;
    if (wanted > capacity_) {
        uint8_t* fresh = static_cast<uint8_t*>(mem::Malloc(wanted));
        if (!fresh) {
            // Keep what we have; the caller may use only the old capacity.
            granted = capacity_;
            return data_;
        }
        // Received bytes are not carried over: callers copy out what they still need first.
        mem::Free(data_);
        data_ = fresh;
        capacity_ = wanted;
    }
    granted = grant < capacity_ ? grant : capacity_;
    return data_;
}

uint8_t* MediaBuffer::Grow(uint32_t size) {
    uint32_t granted = 0;
    return GetBuffer(size, granted);
}

void MediaBuffer::Release() {
    mem::Free(data_);
    data_ = nullptr;
    capacity_ = 0;
}
