#pragma once
// Sources of frames: a consumer asks for one frame at a time with getNextFrame and is called back
// once the frame is in its buffer. The call-back always comes from the scheduler's perform, never
// from inside getNextFrame, so a consumer may ask for the next frame from its own call-back.
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"

namespace ext {

// What the classic call-back has no room for: facts about the delivered frame.
struct FrameFlags {
    enum : uint32_t {
        kMarker = 1u << 0,        // the packet that completed the frame had the RTP marker bit
        kAfterLoss = 1u << 1,     // packets were lost since the previous frame
        kSynchronized = 1u << 2,  // the presentation time is on the sender's clock (RTCP)
        kAggregated = 1u << 3,    // taken out of an aggregation packet
        kFragmented = 1u << 4,    // joined from fragments
        kRestart = 1u << 5,       // first frame of a new source or a restarted sequence
        kTruncated = 1u << 6,     // did not fit the consumer's buffer
    };
    uint32_t bits = 0;

    bool Has(uint32_t flag) const { return (bits & flag) != 0; }
    void Set(uint32_t flag) { bits |= flag; }
};

}  // namespace ext

class FramedSource : public Medium {
public:
    // secondTime: the wall-clock time at which the frame's last packet arrived ({0, 0} when the
    // source has no such time).
    typedef void(afterGettingFunc)(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds,
                                   struct timeval secondTime, ext::FrameFlags flags);
    typedef void(onCloseFunc)(void* clientData);
    // RTP header-extension data of a received packet (profile word, then the data after the
    // length word); called before the frames of that packet are delivered.
    using ExtensionDataFunc = std::function<unsigned(const unsigned char* data, unsigned length, uint16_t profile)>;

    // Asks for the next frame into to (maxSize bytes). A frame larger than maxSize is cut and the
    // rest reported as truncated. A second request while one is outstanding is refused (logged).
    void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                      void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData);
    // Drops the outstanding request (the call-back will not come).
    void stopGettingFrames();
    bool isCurrentlyAwaitingData() const { return awaiting_; }

    // The source has ended: the on-close call-back of the outstanding request is called.
    static void handleClosure(void* clientData);
    void handleClosure();

    void setExtensionDataFunc(ExtensionDataFunc fn) { extensionDataFunc_ = std::move(fn); }

    virtual bool isRTPSource() const { return false; }
    // Largest frame the source may deliver (0: no known limit).
    virtual unsigned maxFrameSize() const { return 0; }

protected:
    explicit FramedSource(UsageEnvironment& env);
    ~FramedSource() override;

    // A request has been made: deliver through afterGetting when a frame is ready, now or later.
    virtual void doGetNextFrame() = 0;
    virtual void doStopGettingFrames() {}

    // Completes the outstanding request with the frame described by the f* fields. Called from
    // inside getNextFrame it is put off to a task of the scheduler, so the consumer is never
    // called back re-entrantly.
    static void afterGetting(FramedSource* source);

    // Passes a packet's header extension to the function set by setExtensionDataFunc, if any.
    void deliverExtensionData(const unsigned char* data, unsigned length, uint16_t profile);

    // Filled by the derived source before afterGetting.
    unsigned char* fTo = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    struct timeval fPresentationTime {};
    unsigned fDurationInMicroseconds = 0;
    struct timeval fSecondTime {};
    ext::FrameFlags fFrameFlags;

private:
    void complete();

    afterGettingFunc* afterGettingFunc_ = nullptr;
    void* afterGettingClientData_ = nullptr;
    onCloseFunc* onCloseFunc_ = nullptr;
    void* onCloseClientData_ = nullptr;
    ExtensionDataFunc extensionDataFunc_;
    bool awaiting_ = false;
    int inGetNextFrame_ = 0;
    TaskScheduler::TaskId deferred_ = 0;
};
