#include "platform/streaming/MediaSink.h"

#include "platform/streaming/StreamingEnvironment.h"

MediaSink::MediaSink(UsageEnvironment& env) : Medium(env) {}

MediaSink::~MediaSink() { stopPlaying(); }

bool MediaSink::sourceIsCompatibleWithUs(FramedSource&) { return true; }

bool MediaSink::startPlaying(FramedSource& source, afterPlayingFunc* afterFunc, void* afterClientData) {
    if (source_) {
        transport::Log(50, "MediaSink: already playing");
        return false;
    }
    if (!sourceIsCompatibleWithUs(source)) {
        transport::Log(50, "MediaSink: source does not suit the sink");
        return false;
    }
    source_ = &source;
    afterFunc_ = afterFunc;
    afterClientData_ = afterClientData;
    if (!continuePlaying()) {
        onSourceClosure();
        return false;
    }
    return true;
}

void MediaSink::stopPlaying() {
    if (source_) source_->stopGettingFrames();
    source_ = nullptr;
    afterFunc_ = nullptr;
}

void MediaSink::onSourceClosure(void* clientData) {
    if (clientData) static_cast<MediaSink*>(clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure() {
    afterPlayingFunc* fn = afterFunc_;
    void* data = afterClientData_;
    source_ = nullptr;
    afterFunc_ = nullptr;
    if (fn) fn(data);
}

FrameCallbackSink* FrameCallbackSink::createNew(UsageEnvironment& env, unsigned bufferSize, FrameFunc fn) {
    return new FrameCallbackSink(env, bufferSize, std::move(fn));
}

FrameCallbackSink::FrameCallbackSink(UsageEnvironment& env, unsigned bufferSize, FrameFunc fn)
    : MediaSink(env), buffer_(bufferSize ? bufferSize : 1), fn_(std::move(fn)) {}

bool FrameCallbackSink::continuePlaying() {
    if (!source()) return false;
    source()->getNextFrame(buffer_.data(), static_cast<unsigned>(buffer_.size()), afterGettingFrame, this,
                           onSourceClosure, this);
    return true;
}

void FrameCallbackSink::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                          struct timeval presentationTime, unsigned durationInMicroseconds,
                                          struct timeval secondTime, ext::FrameFlags flags) {
    auto* sink = static_cast<FrameCallbackSink*>(clientData);
    ++sink->frames_;
    if (sink->fn_)
        sink->fn_(sink->buffer_.data(), frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds,
                  secondTime, flags);
    // The function may have stopped the sink.
    if (sink->isPlaying()) sink->continuePlaying();
}
