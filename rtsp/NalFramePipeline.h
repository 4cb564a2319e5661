#pragma once
#include <cstdint>
#include <memory>

#include "rtsp/PacketHandler.h"
#include "rtsp/VideoFrame.h"

// The part of the H.264 and H.265 handlers that turns slices into Annex B frames: one pooled
// frame per picture, a private copy of each picture's first unit (the finished frame is written
// over the buffer that unit arrived in), the hand-out into the owner's video buffer, and, once B
// pictures occur, a hold-back of one picture so that the handed-out times rise. As frames leave
// it sets the owner's frameType, timestamp, frameTimes and keyFrameSeen.
class NalFramePipeline {
public:
    // name begins the log lines ("H264PacketHandler").
    NalFramePipeline(VideoMediaSessionPacketHandler& owner, const char* name);

    // A unit that begins a new picture of a frame type (1 key, 2 P, 3 B): it is copied out, the
    // picture before it is finished and a new frame begun. The result is the length of a frame
    // now at the start of the video buffer, or 0. The caller then appends the parameter sets of
    // a key frame and calls AddFirstUnit.
    uint32_t StartPicture(const uint8_t* unit, uint32_t size, uint8_t frameType);
    // Adds the unit kept by StartPicture with its time; the frame takes the owner's times as
    // its time A. A unit that could not be kept is left out.
    void AddFirstUnit(uint64_t time);
    // A further unit of the picture being built; dropped (false) when none is being built.
    bool AddUnit(const uint8_t* unit, uint32_t size, uint64_t time);
    // Appends a unit to the frame being built (parameter sets); false when refused.
    bool Append(const uint8_t* unit, uint32_t size, uint64_t time);
    // The picture being built can never be whole and is dropped, with its further units. When
    // the unit that showed it begins a new picture, the picture before is finished first; the
    // result is then what StartPicture would give.
    uint32_t DropPicture(bool beginsNewPicture);

    // Copies an SEI unit into the owner's user-data buffer and sets userDataReady; a unit the
    // buffer cannot take whole is not passed on cut.
    void CopyUserData(const uint8_t* unit, uint32_t size);
    // Takes a picture size (not while unknown, 0) and a frame rate into the owner's format
    // fields; a change sets formatChanged.
    void AdoptFormat(int32_t width, int32_t height, int32_t framesPerSecond);

    QM::IMediaFrame* Current() const { return current_.get(); }
    bool BFramesSeen() const { return bFramesSeen_ != 0; }
    uint32_t DroppedFrames() const { return droppedFrames_; }
    uint64_t CopiedBytes() const { return copiedBytes_; }

private:
    uint32_t FinishFrame();
    uint32_t CopyToOutput(const uint8_t* bytes, uint32_t length);
    void NoteHandedOut(const QM::IMediaFrame& frame, bool takeTimeA);

    VideoMediaSessionPacketHandler& owner_;
    const char* name_;
    FramePool pool_;
    uint8_t bFramesSeen_ = 0;
    std::shared_ptr<QM::IMediaFrame> current_;
    std::shared_ptr<QM::IMediaFrame> held_;
    RawFrameCache firstUnit_;
    bool firstUnitKept_ = false;
    uint32_t droppedFrames_ = 0;
    uint32_t droppedUnits_ = 0;
    uint64_t copiedBytes_ = 0;
};
