#pragma once
#include <cstdint>
#include <string>

#include "rtsp/MediaBuffer.h"

// Kinds of stream a payload handler produces; the session hands frames on only while the code
// is not 0.
constexpr int32_t kStreamCodeJpeg = 4;
constexpr int32_t kStreamCodeMpeg4 = 6;
constexpr int32_t kStreamCodeH264 = 7;
constexpr int32_t kStreamCodeH265 = 8;
constexpr int32_t kStreamCodeAudio = 9;
constexpr int32_t kStreamCodeMetadata = 10;

// Video frame types.
constexpr uint8_t kFrameTypeKey = 1;
constexpr uint8_t kFrameTypeP = 2;
constexpr uint8_t kFrameTypeB = 3;
constexpr uint8_t kFrameTypeS = 4;

class VideoMediaSessionPacketHandler;
class AudioMediaSessionPacketHandler;

// Turns the payloads of one subsession, received into the session's buffer, into finished frames
// in that same buffer. The session and its input read and clear the public fields directly.
class MediaSessionPacketHandler {
public:
    explicit MediaSessionPacketHandler(QMRTSP::IMediaBuffer* outputBuffer, int32_t streamCode = 0);
    virtual ~MediaSessionPacketHandler();
    MediaSessionPacketHandler(const MediaSessionPacketHandler&) = delete;
    MediaSessionPacketHandler& operator=(const MediaSessionPacketHandler&) = delete;

    // The payload is the first `size` bytes at the output buffer's Data; the result is the
    // length of a finished frame now at the buffer's start, or 0.
    virtual uint32_t HandleFrame(uint32_t size, uint64_t timestamp) = 0;
    virtual void Reset() = 0;
    virtual int32_t GetStreamCode() { return streamCode; }
    virtual void SetStreamCode(const int32_t& code) {
        if (code != streamCode) streamCode = code;
    }
    // This handler as a video or an audio handler, or null: asked on every frame, where a
    // dynamic_cast would walk the type information each time.
    virtual VideoMediaSessionPacketHandler* AsVideo() { return nullptr; }
    virtual AudioMediaSessionPacketHandler* AsAudio() { return nullptr; }

    QMRTSP::IMediaBuffer* outputBuffer;  // not owned
    std::string codecName;
    int32_t streamCode;
    uint8_t formatChanged = 0;
    // Names the stream in the handler's rate-limited lines about what the camera sent.
    std::string logSubject;
};

class VideoMediaSessionPacketHandler : public MediaSessionPacketHandler {
public:
    VideoMediaSessionPacketHandler(QMRTSP::IMediaBuffer* outputBuffer, int32_t streamCode);

    void Reset() override;
    VideoMediaSessionPacketHandler* AsVideo() override { return this; }
    // Initial size the session asks of the video buffer for a picture of w x h.
    virtual uint32_t OutputBufferSize(int32_t width, int32_t height) = 0;
    virtual uint8_t FrameType() { return frameType; }
    virtual uint64_t Timestamp() { return timestamp; }
    virtual void SetTimes(uint64_t value) { times = value; }
    virtual uint64_t GetTimes() { return frameTimes; }
    // H.264 slice_type numbering: P 2, B 3, I 1, SP 2, SI 1.
    virtual uint8_t SliceTypeToFrameType(uint8_t code);
    // The payload at the output buffer's Data was cut by the receiver (only its first `size`
    // bytes arrived): the picture it belongs to is dropped, so no cut frame is ever handed out.
    // Returns what HandleFrame would: the length of an earlier, whole frame now finished, or 0.
    virtual uint32_t DropPicture(uint32_t /*size*/, uint64_t /*timestamp*/) { return 0; }

    // max(floor, w x h x factor): the product taken as 32-bit unsigned, scaled in double, truncated.
    static uint32_t ScaledBufferSize(int32_t width, int32_t height, double factor, uint32_t floor);

    uint8_t frameType = 0;                           // of the last frame handed out
    uint64_t timestamp = 0;                          // Unix ms of the last frame handed out
    QMRTSP::IMediaBuffer* userDataBuffer = nullptr;  // not owned; SEI and user data go here
    uint8_t userDataReady = 0;
    uint64_t times = 0;
    uint64_t frameTimes = 0;
    uint8_t keyFrameSeen = 0;
    int32_t width = -1;
    int32_t height = -1;
    int32_t framesPerSecond = -1;
};

class AudioMediaSessionPacketHandler : public MediaSessionPacketHandler {
public:
    AudioMediaSessionPacketHandler(QMRTSP::IMediaBuffer* outputBuffer, const std::string& description,
                                   int32_t codecCode, uint8_t formatChanged);

    void Reset() override;
    AudioMediaSessionPacketHandler* AsAudio() override { return this; }

    std::string description;
    int32_t bitRate = 0;
    int32_t sampleRate = 8000;
    int32_t codecCode;              // 0 G.711 mu-law, 4 AAC, 5 G.726
    int32_t samplesPerFrame = 1024;
    int32_t channels = 1;

protected:
    // The received payload of `size` bytes at the buffer's start, or null when the buffer cannot
    // grant all of it: a short grant would hand on a cut frame, so the handler then returns 0.
    uint8_t* ClaimPayload(uint32_t size);
    // Stores a frame length; a move of more than 8 counts as a format change.
    void NoteFrameLength(int32_t length);
};

inline VideoMediaSessionPacketHandler* AsVideoHandler(MediaSessionPacketHandler* h) {
    return h ? h->AsVideo() : nullptr;
}
inline AudioMediaSessionPacketHandler* AsAudioHandler(MediaSessionPacketHandler* h) {
    return h ? h->AsAudio() : nullptr;
}

// Metadata documents stay in the buffer as received.
class MetadataPacketHandler : public MediaSessionPacketHandler {
public:
    explicit MetadataPacketHandler(QMRTSP::IMediaBuffer* metadataBuffer);
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    void Reset() override {}
};
