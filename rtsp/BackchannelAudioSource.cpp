/*
 * Buffers pushed audio and passes it to the sink one chunk per request. Push copies the bytes into
 * the queue, and delivery starts either from a frame request or from the event trigger; both paths
 * meet in deliverFrame, which fills the sink's buffer and fields and then calls afterGetting. The
 * source owns every queued chunk until it is delivered, dropped or freed by the destructor.
 */
#include "rtsp/BackchannelAudioSource.h"

#include <cstring>

#include "core/Clock.h"
#include "core/Log.h"
#include "rtsp/MediaBuffer.h"

namespace transport {
namespace {

struct timeval WallTimeval() {
    const int64_t ns = ipcam::WallNanos();
    struct timeval t {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    // Cuts to whole microseconds: 1234567891 ns become 1 s and 234567 us.
    t.tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
    return t;
}

}  // namespace

BackchannelAudioSource* BackchannelAudioSource::createNew(UsageEnvironment& env, int32_t timingMode,
                                                          uint32_t rateWord) {
    return new BackchannelAudioSource(env, timingMode, rateWord);
}

BackchannelAudioSource::BackchannelAudioSource(UsageEnvironment& env, int32_t timingMode, uint32_t rateWord)
    : FramedSource(env), timingMode_(timingMode), rateWord_(rateWord) {
    eventTrigger_ = env.taskScheduler().createEventTrigger([this] { deliverFrame0(this); });
}

BackchannelAudioSource::~BackchannelAudioSource() {
    // The trigger's callback holds this pointer, so it must be gone before the object is.
    if (eventTrigger_) envir().taskScheduler().deleteEventTrigger(eventTrigger_);
    for (AudioChunk* c : queue_) FreeChunk(c);
}

void BackchannelAudioSource::FreeChunk(AudioChunk* chunk) {
    if (!chunk) return;
    mem::Free(chunk->data);
    delete chunk;
}

void BackchannelAudioSource::Push(const uint8_t* bytes, uint32_t size) {
    AudioChunk* chunk = new AudioChunk;
    if (bytes && size) {
        chunk->data = static_cast<uint8_t*>(mem::Malloc(size));
        if (chunk->data) {
            std::memcpy(chunk->data, bytes, size);
            // Set only after a successful copy. A null, empty or unallocated chunk is still queued
            // with size 0 and later delivered as an empty frame.
            chunk->size = size;
        }
    }
    chunk->pushTime = WallTimeval();
    // Making room before the append keeps the queue at kMaxQueuedChunks or below.
    if (queue_.size() >= kMaxQueuedChunks) {
        FreeChunk(queue_.front());
        queue_.pop_front();
        if (dropped_++ == 0)
            LogMessage(50, "BackchannelAudioSource: %u chunks queued and none taken; the oldest are dropped",
                       static_cast<unsigned>(kMaxQueuedChunks));
    }
    queue_.push_back(chunk);
    // A lone chunk raises no event; it stays queued until the next Push or frame request.
    if (queue_.size() > 1 && eventTrigger_) envir().taskScheduler().triggerEvent(eventTrigger_);
}

void BackchannelAudioSource::deliverFrame0(void* clientData) {
    if (clientData) static_cast<BackchannelAudioSource*>(clientData)->deliverFrame();
}

void BackchannelAudioSource::OnFrameRequest() {
    if (!queue_.empty()) deliverFrame();
}

void BackchannelAudioSource::deliverFrame() {
    // The event may arrive when the sink is not waiting or the queue has already been emptied, so
    // both are checked here again.
    if (!isCurrentlyAwaitingData() || queue_.empty()) return;
    AudioChunk* chunk = queue_.front();
    // Taken off before afterGetting, so a request made from inside it finds the next chunk.
    queue_.pop_front();
    const uint32_t size = chunk->size;
    // A chunk of 1000 bytes for a sink with room for 600 delivers 600 and reports 400 as
    // truncated; the rest is not kept for the next request.
    fFrameSize = size <= fMaxSize ? size : fMaxSize;
    fNumTruncatedBytes = size - fFrameSize;
    fPresentationTime = timingMode_ == kTimingPushTime ? chunk->pushTime : WallTimeval();
    // A rate word of 0x1F400010 gives 0x1F40, which is 8000. A zero rate leaves the duration at 0
    // and avoids the division.
    const uint32_t bytesPerSecond = rateWord_ >> 16;
    // Single precision, the whole chunk counting also when it was cut. The volatile stores keep
    // x87 excess precision out (160 bytes at 8000 per second would come out 19999).
    fDurationInMicroseconds = 0;
    if (bytesPerSecond) {
        volatile float seconds = static_cast<float>(size) / static_cast<float>(bytesPerSecond);
        volatile float micros = seconds * 1000000.0f;
        fDurationInMicroseconds = static_cast<unsigned>(micros);
    }
    if (fFrameSize && fTo) std::memcpy(fTo, chunk->data, fFrameSize);
    // The sink may ask again, or close this source, from inside afterGetting.
    FreeChunk(chunk);
    // Must stay the last statement: this object may no longer exist when it returns.
    afterGetting(this);
}

}  // namespace transport
