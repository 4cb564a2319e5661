#include "rtsp/VideoFrame.h"

#include <cstring>

#include "rtsp/MediaBuffer.h"

namespace QM {

VideoFrame::~VideoFrame() { mem::Free(data_); }

void VideoFrame::Drop() {
    mem::Free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool VideoFrame::Append(const uint8_t* unit, uint32_t length, uint64_t timestamp) {
    timestamp_ = timestamp;
    uint64_t newSize = uint64_t(size_) + 4 + length;
    if (newSize > kMaxFrameBytes) return false;
    if (capacity_ < newSize) {
        // Exactly what is needed: frames are recycled, so the allocation settles at the
        // largest picture of its type.
        void* grown = mem::Realloc(data_, static_cast<size_t>(newSize));
        if (!grown) {
            Drop();
            return false;
        }
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = static_cast<uint32_t>(newSize);
    }
    if (!unit) {
        Drop();
        return false;
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(data_ + size_, kStartCode, 4);
    if (length) std::memcpy(data_ + size_ + 4, unit, length);
    size_ = static_cast<uint32_t>(newSize);
    return true;
}

}  // namespace QM

std::shared_ptr<QM::VideoFrame> CreateVideoFrame(uint8_t frameType) {
    return std::make_shared<QM::VideoFrame>(frameType);
}

FramePool::FramePool() : factory_([](uint8_t type) -> std::shared_ptr<QM::IMediaFrame> { return CreateVideoFrame(type); }) {}

FramePool::FramePool(Factory factory) : factory_(std::move(factory)) {}

FramePool::Spares& FramePool::SparesOf(uint8_t frameType) {
    for (Spares& s : spares_)
        if (s.frameType == frameType) return s;
    spares_.push_back(Spares{frameType, {}});
    return spares_.back();
}

std::shared_ptr<QM::IMediaFrame> FramePool::Take(uint8_t frameType) {
    std::shared_ptr<QM::IMediaFrame> frame;
    Spares& spares = SparesOf(frameType);
    if (!spares.frames.empty()) {
        frame = std::move(spares.frames.back());
        spares.frames.pop_back();
    }
    if (!frame) frame = factory_(frameType);
    if (frame) frame->ClearSize();
    return frame;
}

void FramePool::Recycle(std::shared_ptr<QM::IMediaFrame> frame) {
    if (!frame) return;
    SparesOf(frame->FrameType()).frames.push_back(std::move(frame));
}

size_t FramePool::Spare(uint8_t frameType) const {
    for (const Spares& s : spares_)
        if (s.frameType == frameType) return s.frames.size();
    return 0;
}

RawFrameCache::~RawFrameCache() { mem::Free(data_); }

bool RawFrameCache::Keep(const uint8_t* unit, uint32_t length) {
    if (length > capacity_) {
        void* grown = mem::Realloc(data_, length);
        if (!grown) {
            mem::Free(data_);
            data_ = nullptr;
            size_ = 0;
            capacity_ = 0;
            return false;
        }
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = length;
    }
    if (length && !unit) {
        size_ = 0;
        return false;
    }
    if (length) std::memcpy(data_, unit, length);
    size_ = length;
    return true;
}
