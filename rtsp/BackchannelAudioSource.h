#pragma once
// The source of an audio back-channel subsession: chunks of audio pushed to it are queued and
// handed one by one to the sink that plays to the camera, whenever the sink asks for a frame.
// Used on the session's event-loop thread only; the queue is not locked.
#include <sys/time.h>

#include <cstdint>
#include <deque>

#include "platform/streaming/FramedSource.h"

namespace transport {

struct AudioChunk {
    uint8_t* data = nullptr;  // null (and size 0) when the copy could not be allocated
    uint32_t size = 0;
    struct timeval pushTime {};
};

class BackchannelAudioSource : public FramedSource {
public:
    // A sink that stopped asking must not make the queue grow without end: beyond this the oldest
    // chunk is dropped (live audio is better late-trimmed than ever later).
    static constexpr size_t kMaxQueuedChunks = 256;
    // timingMode 2: a chunk's presentation time is its push time; otherwise its delivery time.
    static constexpr int32_t kTimingPushTime = 2;

    // rateWord: bytes per second in the high 16 bits (the sample rate of 8-bit G.711), the
    // session's sample size in the low 16 bits (kept, not used here).
    static BackchannelAudioSource* createNew(UsageEnvironment& env, int32_t timingMode, uint32_t rateWord);

    // Queues a copy of one chunk; a second queued chunk wakes a waiting sink through the trigger.
    void Push(const uint8_t* bytes, uint32_t size);
    // The sink asks for the next frame: the oldest chunk goes at once when one is queued.
    void OnFrameRequest();
    static void deliverFrame0(void* clientData);
    // Hands the oldest chunk to a waiting sink; nothing without a waiting sink or a chunk.
    void deliverFrame();

    size_t QueuedChunks() const { return queue_.size(); }
    uint64_t DroppedChunks() const { return dropped_; }
    TaskScheduler::TriggerId EventTrigger() const { return eventTrigger_; }

protected:
    BackchannelAudioSource(UsageEnvironment& env, int32_t timingMode, uint32_t rateWord);
    ~BackchannelAudioSource() override;
    void doGetNextFrame() override { OnFrameRequest(); }

private:
    static void FreeChunk(AudioChunk* chunk);

    TaskScheduler::TriggerId eventTrigger_ = 0;
    int32_t timingMode_;
    uint32_t rateWord_;
    std::deque<AudioChunk*> queue_;
    uint64_t dropped_ = 0;
};

}  // namespace transport
