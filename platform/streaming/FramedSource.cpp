#include "platform/streaming/FramedSource.h"

#include "platform/streaming/StreamingEnvironment.h"

FramedSource::FramedSource(UsageEnvironment& env) : Medium(env) {}

FramedSource::~FramedSource() {
    if (deferred_) envir().taskScheduler().cancelDelayed(deferred_);
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                                void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData) {
    if (awaiting_ || deferred_) {
        // Two consumers (or one asking twice) would have the first buffer overwritten unseen.
        transport::Log(50, "FramedSource: frame asked for while a request is outstanding; refused");
        return;
    }
    fTo = to;
    fMaxSize = to ? maxSize : 0;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fPresentationTime = timeval{};
    fDurationInMicroseconds = 0;
    fSecondTime = timeval{};
    fFrameFlags = ext::FrameFlags();
    afterGettingFunc_ = afterGettingFunc;
    afterGettingClientData_ = afterGettingClientData;
    onCloseFunc_ = onCloseFunc;
    onCloseClientData_ = onCloseClientData;
    awaiting_ = true;
    ++inGetNextFrame_;
    try {
        doGetNextFrame();
    } catch (...) {
        --inGetNextFrame_;
        throw;
    }
    --inGetNextFrame_;
}

void FramedSource::stopGettingFrames() {
    awaiting_ = false;
    if (deferred_) envir().taskScheduler().cancelDelayed(deferred_);
    doStopGettingFrames();
}

void FramedSource::afterGetting(FramedSource* source) {
    if (!source || !source->awaiting_) return;
    source->awaiting_ = false;
    if (source->inGetNextFrame_ > 0) {
        // The frame was ready at once; the consumer hears of it from the next task pass.
        source->deferred_ = source->envir().taskScheduler().scheduleDelayed(0, [source] {
            source->deferred_ = 0;
            source->complete();
        });
        return;
    }
    source->complete();
}

void FramedSource::complete() {
    afterGettingFunc* fn = afterGettingFunc_;
    void* data = afterGettingClientData_;
    if (fn) fn(data, fFrameSize, fNumTruncatedBytes, fPresentationTime, fDurationInMicroseconds, fSecondTime, fFrameFlags);
}

void FramedSource::handleClosure(void* clientData) {
    if (clientData) static_cast<FramedSource*>(clientData)->handleClosure();
}

void FramedSource::handleClosure() {
    awaiting_ = false;
    if (deferred_) envir().taskScheduler().cancelDelayed(deferred_);
    onCloseFunc* fn = onCloseFunc_;
    void* data = onCloseClientData_;
    onCloseFunc_ = nullptr;
    if (fn) fn(data);
}

void FramedSource::deliverExtensionData(const unsigned char* data, unsigned length, uint16_t profile) {
    if (extensionDataFunc_) extensionDataFunc_(data, length, profile);
}
