#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace QM {

// One assembled frame: a sequence of units, each behind the start code 00 00 00 01.
class IMediaFrame {
public:
    virtual uint8_t* Data() = 0;
    // Stores the timestamp, then appends the start code and the unit; false when refused.
    virtual bool Append(const uint8_t* unit, uint32_t length, uint64_t timestamp) = 0;
    virtual uint32_t Size() const = 0;
    virtual uint8_t FrameType() const = 0;
    virtual uint64_t Timestamp() const = 0;
    virtual void SetTimestamp(const uint64_t& timestamp) = 0;
    virtual void SetTimeA(const uint64_t& timeA) = 0;
    virtual uint64_t GetTimeA() const = 0;
    // Empties the frame and keeps its allocation for reuse.
    virtual void ClearSize() = 0;
    virtual ~IMediaFrame() = default;
};

// No frame grows beyond this; it is also the video buffer's maximum.
constexpr uint32_t kMaxFrameBytes = 4194304;

class VideoFrame : public IMediaFrame {
public:
    explicit VideoFrame(uint8_t frameType) : frameType_(frameType) {}
    ~VideoFrame() override;
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    uint8_t* Data() override { return data_; }
    bool Append(const uint8_t* unit, uint32_t length, uint64_t timestamp) override;
    uint32_t Size() const override { return size_; }
    uint8_t FrameType() const override { return frameType_; }
    uint64_t Timestamp() const override { return timestamp_; }
    void SetTimestamp(const uint64_t& timestamp) override { timestamp_ = timestamp; }
    void SetTimeA(const uint64_t& timeA) override { timeA_ = timeA; }
    uint64_t GetTimeA() const override { return timeA_; }
    void ClearSize() override { size_ = 0; }
    uint32_t Capacity() const { return capacity_; }

private:
    void Drop();

    uint64_t timeA_ = 0;
    uint64_t timestamp_ = 0;
    uint8_t frameType_;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
    uint8_t* data_ = nullptr;
};

}  // namespace QM

// A new empty frame of the given type (1 key, 2 P, 3 B).
std::shared_ptr<QM::VideoFrame> CreateVideoFrame(uint8_t frameType);

// Spare frames per frame type, so that their allocations are reused from picture to picture.
class FramePool {
public:
    using Factory = std::function<std::shared_ptr<QM::IMediaFrame>(uint8_t)>;
    FramePool();
    explicit FramePool(Factory factory);

    // A frame of that type with size 0 (a spare one when there is one).
    std::shared_ptr<QM::IMediaFrame> Take(uint8_t frameType);
    // Puts a finished frame back under its own type.
    void Recycle(std::shared_ptr<QM::IMediaFrame> frame);
    // Spare frames of a type.
    size_t Spare(uint8_t frameType) const;

private:
    // A handful of frame types, each with a frame or two spare: a short list searched in order
    // and a stack per type, taken and given back per picture without a tree walk or allocation.
    struct Spares {
        uint8_t frameType;
        std::vector<std::shared_ptr<QM::IMediaFrame>> frames;
    };
    Spares& SparesOf(uint8_t frameType);
    std::vector<Spares> spares_;
    Factory factory_;
};

// A private copy of one received unit, kept while the buffer it came from is overwritten.
class RawFrameCache {
public:
    RawFrameCache() = default;
    virtual ~RawFrameCache();
    RawFrameCache(const RawFrameCache&) = delete;
    RawFrameCache& operator=(const RawFrameCache&) = delete;

    // Copies the unit in; false (and nothing kept, storage freed) when memory runs out.
    bool Keep(const uint8_t* unit, uint32_t length);
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }
    uint32_t Capacity() const { return capacity_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};
