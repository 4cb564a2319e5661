// The data path of a JPEG or pushed RTP stream: chunks of the camera's multipart JPEG answer are
// cut into pictures, datagrams the receiver wrote into the datagram window become frames.
#include <cstring>

#include "core/Clock.h"
#include "core/HostDocuments.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/Status.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/MultipartJpeg.h"

namespace {

constexpr uint32_t kCodecJpeg = 8;

}  // namespace

bool CInput::OnStreamData(const char* data, unsigned length) {
    LogAwaitingStream();
    lastDataTime = ipcam::WallSeconds();
    bool close = false, switched = false;
    ProcessStreamData(data, length, &close, &switched);
    if (close) {
        LogMessage(25, "(%s) : Close input due to second stage processing", name.c_str());
        // Not here: the channel is inside its own call-back.
        closeRequested = true;
    }
    return false;
}

void CInput::LogAwaitingStream() {
    if (device && device->profile.rtspAvailable) {
        const int highest = device->profile.supportedCodecs.empty() ? -1 : *device->profile.supportedCodecs.rbegin();
        if (codec == highest) return;
    }
    if (firstDataState == 0) {
        if (IsJpegStream()) {
            firstDataState = 1;
        } else {
            firstDataState = 2;
            std::memset(ReceiveBuffer(), 0, kReceiveBufferBytes);
            receiveFill = 0;
            LogMessage(25, "(%s): Listening. Awaiting %s video stream data on UDP port %d.", name.c_str(),
                       codec == 6 ? "h.265" : codec == 5 ? "h.264" : "MPEG-4", udpPort);
        }
    } else if (firstDataState == 1) {
        firstDataState = 2;
        LogMessage(25, "(%s): Connected. Awaiting JPEG video stream data.", name.c_str());
    }
}

void CInput::MarkStreaming() {
    if (streaming) return;
    streaming = true;
    SendConnectionState(statusTarget, StatusConnected(), 1);
    if (device) device->ClearUnknownVideoLoss(inputNumber);
}

void CInput::ProcessStreamData(const char* data, unsigned length, bool* closeStream, bool* sizeSwitched) {
    *closeStream = false;
    *sizeSwitched = false;
    if (!IsJpegStream()) {
        // An RTP stream's datagrams are written into the window's slots by its receiver; the
        // buffer is that slot memory and takes no chunk.
        OnPushedDatagrams();
        return;
    }
    uint8_t* buffer = ReceiveBuffer();
    if (length > kReceiveBufferBytes - receiveFill) {
        // Lost: the stream goes on and finds its next part.
        receiveFill = 0;
        return;
    }
    if (length == 0 || !data) return;
    std::memcpy(buffer + receiveFill, data, length);
    receiveFill += length;

    uint32_t consumed = 0;
    while (receiveFill - consumed > 2) {
        const JpegPart part = NextJpegPart(buffer, consumed, receiveFill, kReceiveBufferBytes);
        if (part.kind == JpegPart::kNone || part.kind == JpegPart::kIncomplete) break;
        if (part.kind == JpegPart::kNoLength) {
            LogMessage(25, "(%s): plength failed", name.c_str());
            *closeStream = true;
            return;
        }
        if (part.kind == JpegPart::kBadLength) {
            LogMessage(25, "(%s): ImageLength failed", name.c_str());
            *closeStream = true;
            return;
        }
        consumed = part.start + part.length;
        if (part.width != 0 && part.height != 0 && (part.width != width || part.height != height)) {
            LogMessage(50, "(%s): Switching JPEG resolution (expected %dx%d, received %dx%d).", name.c_str(), width,
                       height, part.width, part.height);
            *sizeSwitched = true;
            width = part.width;
            height = part.height;
            formatAdopted = true;
            bandwidthLow = 512;
            bandwidthHigh = 4096;
            break;
        }
        const int64_t millis = ipcam::WallMillis();
        SendVideoFrame(buffer + part.start, part.length, FrameAddress(), millis / 1000,
                       static_cast<uint16_t>(millis % 1000), kCodecJpeg, 1, FrameFlags(), 0, nullptr);
        MarkStreaming();
    }
    if (consumed > 0) {
        std::memmove(buffer, buffer + consumed, receiveFill - consumed);
        receiveFill -= consumed;
    }
}

void CInput::OnPushedDatagrams() {
    LogAwaitingStream();
    lastDataTime = ipcam::WallSeconds();
    datagramWindow.motionFlag = motionFrameFlag ? 1 : 0;
    datagramWindow.recordFlag = recordFrameFlag ? 1 : 0;
    uint32_t slotsInUse = 0, count = 0;
    const bool sent = datagramWindow.AssembleFrames(device ? device->Number() : 0, inputNumber, streamIndex, &slotsInUse,
                                                    &count, codec == 4);
    if (sent) MarkStreaming();
    const uint32_t tenths = count * 10 / 128;
    const uint32_t previous = static_cast<uint32_t>(previousSlotCount) * 10 / 128;
    if (10 * tenths >= 60 && tenths > previous)
        LogMessage(25, "(%s): Highwater warning (%d%% - %d frames) while processing frames.", name.c_str(),
                   static_cast<int>(10 * tenths), static_cast<int>(count));
    previousSlotCount = static_cast<int32_t>(count);
}
