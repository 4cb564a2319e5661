/*
 * Collects units into one pooled frame at a time and copies finished frames into the owner's video
 * buffer. A picture is finished only when the next one begins, so StartPicture and DropPicture
 * return the length of an earlier picture. Until a B picture is seen, a finished frame leaves at
 * once; after that it waits in held_ until its successor is finished and their times can be
 * compared.
 */
#include "rtsp/NalFramePipeline.h"

#include <cstring>
#include <utility>

#include "core/Log.h"

NalFramePipeline::NalFramePipeline(VideoMediaSessionPacketHandler& owner, const char* name)
    : owner_(owner), name_(name) {}

uint32_t NalFramePipeline::StartPicture(const uint8_t* unit, uint32_t size, uint8_t frameType) {
    // Finishing the previous picture overwrites the video buffer, so the unit is copied out first.
    firstUnitKept_ = firstUnit_.Keep(unit, size);
    if (firstUnitKept_) copiedBytes_ += size;
    const uint32_t result = FinishFrame();
    current_ = pool_.Take(frameType);
    // Set after FinishFrame, so the picture before the first B still goes out directly and the
    // hold-back starts with the B itself. Nothing in this class clears the flag again.
    if (frameType == kFrameTypeB) bFramesSeen_ = 1;
    return result;
}

void NalFramePipeline::AddFirstUnit(uint64_t time) {
    if (!current_) return;
    if (firstUnitKept_) Append(firstUnit_.Data(), firstUnit_.Size(), time);
    // Cleared so that a second call cannot add the same unit twice.
    firstUnitKept_ = false;
    current_->SetTimestamp(time);
    current_->SetTimeA(owner_.times);
}

bool NalFramePipeline::AddUnit(const uint8_t* unit, uint32_t size, uint64_t time) {
    if (!current_) return false;
    return Append(unit, size, time);
}

bool NalFramePipeline::Append(const uint8_t* unit, uint32_t size, uint64_t time) {
    if (!current_) return false;
    if (current_->Append(unit, size, time)) {
        copiedBytes_ += size + 4;
        return true;
    }
    // Only the first refusal is logged; later ones just raise the count. The frame stays current
    // without this unit.
    if (droppedUnits_++ == 0)
        LogMessage(50, "%s: unit of %u bytes dropped, frame would exceed %u bytes or memory ran out", name_, size,
                   QM::kMaxFrameBytes);
    return false;
}

uint32_t NalFramePipeline::DropPicture(bool beginsNewPicture) {
    const uint32_t result = beginsNewPicture ? FinishFrame() : 0;
    // FinishFrame always leaves current_ empty, so a frame is discarded here only when the bad
    // unit belongs to the picture being built. With current_ null, AddUnit then refuses the rest
    // of that picture.
    if (current_) {
        pool_.Recycle(std::move(current_));
        current_.reset();
    }
    return result;
}

void NalFramePipeline::NoteHandedOut(const QM::IMediaFrame& frame, bool takeTimeA) {
    owner_.frameType = frame.FrameType();
    owner_.timestamp = frame.Timestamp();
    if (takeTimeA) owner_.frameTimes = frame.GetTimeA();
    // The session forwards frames only once this is set, so it is set by the first key frame
    // actually handed out: a session joining mid-GOP never starts with a P or B frame.
    if (owner_.frameType == kFrameTypeKey) owner_.keyFrameSeen = 1;
}

uint32_t NalFramePipeline::FinishFrame() {
    if (!bFramesSeen_) {
        if (!current_) return 0;
        uint32_t length = CopyToOutput(current_->Data(), current_->Size());
        // Reads the frame's fields, so it has to run before Recycle gives the frame away.
        if (length) NoteHandedOut(*current_, true);
        pool_.Recycle(std::move(current_));
        current_.reset();
        return length;
    }
    // The first picture finished after B pictures appear only fills held_, so this call hands out
    // nothing.
    if (!held_) {
        held_ = std::move(current_);
        current_.reset();
        return 0;
    }
    if (!current_) return 0;
    // Pictures timed 120, 40, 80 in decoding order leave with 40, 80, 120: the first swaps with
    // the second and goes out as 40, the second now has 120, swaps with the third and goes out as
    // 80.
    if (static_cast<int64_t>(current_->Timestamp()) < static_cast<int64_t>(held_->Timestamp())) {
        // Decoding order stays; the smaller time goes out first so that handed-out times rise.
        uint64_t t = current_->Timestamp();
        current_->SetTimestamp(held_->Timestamp());
        held_->SetTimestamp(t);
        uint64_t a = current_->GetTimeA();
        current_->SetTimeA(held_->GetTimeA());
        held_->SetTimeA(a);
    }
    uint32_t length = CopyToOutput(held_->Data(), held_->Size());
    if (length) NoteHandedOut(*held_, false);
    pool_.Recycle(std::move(held_));
    held_ = std::move(current_);
    current_.reset();
    return length;
}

// On a result of 0 the callers skip NoteHandedOut, so a frame that did not fit leaves the owner's
// frameType, timestamp and keyFrameSeen as they were.
uint32_t NalFramePipeline::CopyToOutput(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0 || !owner_.outputBuffer) return 0;
    uint32_t granted = 0;
    uint8_t* out = owner_.outputBuffer->GetBuffer(length, granted);
    if (!out || granted < length) {
        // A cut access unit would not decode; drop it rather than hand on a short one.
        if (droppedFrames_++ == 0)
            LogMessage(50, "%s: frame of %u bytes dropped, video buffer granted %u", name_, length, granted);
        return 0;
    }
    std::memcpy(out, bytes, length);
    copiedBytes_ += length;
    return length;
}

void NalFramePipeline::CopyUserData(const uint8_t* unit, uint32_t size) {
    if (!owner_.userDataBuffer) return;
    uint32_t granted = 0;
    uint8_t* out = owner_.userDataBuffer->GetBuffer(size, granted);
    if (out && granted >= size) {
        std::memcpy(out, unit, size);
        owner_.userDataReady = 1;
    }
}

// formatChanged is only raised here, never lowered, so a change stays visible through later calls
// with the same format until the flag's reader clears it.
void NalFramePipeline::AdoptFormat(int32_t width, int32_t height, int32_t framesPerSecond) {
    if (width > 0 && height > 0) {
        if (width != owner_.width) {
            owner_.width = width;
            owner_.formatChanged = 1;
        }
        if (height != owner_.height) {
            owner_.height = height;
            owner_.formatChanged = 1;
        }
    }
    if (framesPerSecond != owner_.framesPerSecond) {
        owner_.framesPerSecond = framesPerSecond;
        owner_.formatChanged = 1;
    }
}
