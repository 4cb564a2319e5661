#pragma once
// Consumers that pull frames from a FramedSource until it ends or they are stopped.
#include <functional>
#include <vector>

#include "platform/streaming/FramedSource.h"
#include "platform/streaming/UsageEnvironment.h"

class MediaSink : public Medium {
public:
    typedef void(afterPlayingFunc)(void* clientData);

    // Starts pulling from source; afterFunc is called once when the source ends (or continuePlaying
    // fails). False when already playing or the source does not suit the sink.
    bool startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
    // Stops pulling; afterFunc is not called.
    virtual void stopPlaying();

    FramedSource* source() const { return source_; }
    bool isPlaying() const { return source_ != nullptr; }

protected:
    explicit MediaSink(UsageEnvironment& env);
    ~MediaSink() override;

    virtual bool sourceIsCompatibleWithUs(FramedSource& source);
    // Asks the source for the next frame; false when that cannot be done.
    virtual bool continuePlaying() = 0;
    // The source ended: playing stops and afterFunc is called.
    static void onSourceClosure(void* clientData);
    void onSourceClosure();

private:
    FramedSource* source_ = nullptr;
    afterPlayingFunc* afterFunc_ = nullptr;
    void* afterClientData_ = nullptr;
};

// Hands every frame to a function: a sink for tools and tests.
class FrameCallbackSink : public MediaSink {
public:
    using FrameFunc = std::function<void(const unsigned char* data, unsigned size, unsigned truncated,
                                         struct timeval presentationTime, unsigned durationInMicroseconds,
                                         struct timeval secondTime, ext::FrameFlags flags)>;
    static FrameCallbackSink* createNew(UsageEnvironment& env, unsigned bufferSize, FrameFunc fn);

    unsigned long long framesReceived() const { return frames_; }

protected:
    FrameCallbackSink(UsageEnvironment& env, unsigned bufferSize, FrameFunc fn);
    bool continuePlaying() override;

private:
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds,
                                  struct timeval secondTime, ext::FrameFlags flags);
    std::vector<unsigned char> buffer_;
    FrameFunc fn_;
    unsigned long long frames_ = 0;
};
