#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The C allocator behind media buffers, frames and unit copies. Tests install a refusal hook to
// show how each owner survives exhaustion; production code never sets one.
namespace mem {
using AllocRefusal = bool (*)(size_t size);
// Null restores the plain allocator. Not thread-safe: set it before the objects are used.
void SetAllocRefusal(AllocRefusal hook);
void* Malloc(size_t size);
void* Realloc(void* p, size_t size);
void Free(void* p);
}  // namespace mem

namespace QMRTSP {

// A growable receive buffer of an RTSP session. It records only its capacity: what is stored
// in it is whatever its last writer left there.
class IMediaBuffer {
public:
    // Makes room for `requested` bytes if it can; `granted` is how many bytes the caller may use
    // from the returned start (never more than the capacity).
    virtual uint8_t* GetBuffer(uint32_t requested, uint32_t& granted) = 0;
    // GetBuffer with the granted size discarded.
    virtual uint8_t* Grow(uint32_t size) = 0;
    virtual uint8_t* Data() = 0;
    virtual uint32_t Capacity() const = 0;
    // Frees the storage; the next request allocates again.
    virtual void Release() = 0;
    virtual ~IMediaBuffer() = default;
};

}  // namespace QMRTSP

class MediaBuffer : public QMRTSP::IMediaBuffer {
public:
    // Growth asks for the request times `factor` (single precision, truncated).
    MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, float factor);
    // Growth asks for the request plus `step`.
    MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, uint32_t step);
    // Literals pick their constructor by type: 1.05 is a factor, 256 a step.
    MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, double factor)
        : MediaBuffer(name, minimum, maximum, static_cast<float>(factor)) {}
    MediaBuffer(const std::string& name, uint32_t minimum, uint32_t maximum, int step)
        : MediaBuffer(name, minimum, maximum, static_cast<uint32_t>(step < 0 ? 0 : step)) {}
    ~MediaBuffer() override;
    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;

    uint8_t* GetBuffer(uint32_t requested, uint32_t& granted) override;
    uint8_t* Grow(uint32_t size) override;
    uint8_t* Data() override { return data_; }
    uint32_t Capacity() const override { return capacity_; }
    void Release() override;

    const std::string& Name() const { return name_; }
    uint32_t Minimum() const { return minimum_; }
    uint32_t Maximum() const { return maximum_; }
    float Factor() const { return factor_; }
    uint32_t Step() const { return step_; }

private:
    uint32_t GrowthTarget(uint32_t requested) const;

    std::string name_;
    uint32_t minimum_;
    uint32_t maximum_;
    float factor_;
    uint32_t step_;
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
};
