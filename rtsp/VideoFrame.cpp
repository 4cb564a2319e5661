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

std::shared_ptr<QM::IMediaFrame> FramePool::Take(uint8_t frameType) {
    std::shared_ptr<QM::IMediaFrame> frame;
    auto it = queues_.find(frameType);
    if (it == queues_.end()) {
        it = queues_.emplace(frameType, std::make_shared<Queue>()).first;
    } else if (!it->second->empty()) {
        frame = it->second->front();
        it->second->pop_front();
    }
    if (!frame) frame = factory_(frameType);
    if (frame) frame->ClearSize();
    return frame;
}

void FramePool::Recycle(const std::shared_ptr<QM::IMediaFrame>& frame) {
    if (!frame) return;
    auto it = queues_.find(frame->FrameType());
    if (it == queues_.end()) it = queues_.emplace(frame->FrameType(), std::make_shared<Queue>()).first;
    it->second->push_back(frame);
}

size_t FramePool::Spare(uint8_t frameType) const {
    auto it = queues_.find(frameType);
    return it == queues_.end() ? 0 : it->second->size();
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
