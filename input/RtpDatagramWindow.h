#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// Rebuilds video frames from an RTP stream the camera pushes (H.264 with access unit delimiters,
// or MPEG-4), without an RTSP session. Up to 128 datagrams are held in fixed 4096-byte slots of
// memory the input owns; only datagrams in exact sequence order are kept, and a frame goes to the
// host once its marker datagram and the end of the frame before it are held. A frame is sent only
// from a key frame on, or straight after the frame sent last.
class RtpDatagramWindow {
public:
    static constexpr uint32_t kSlots = 128;
    static constexpr uint32_t kSlotBytes = 4096;
    static constexpr uint32_t kFrameBytes = 524288;

    RtpDatagramWindow();

    // Takes the slot memory (kSlots x kSlotBytes) and starts over: every slot free, no frame sent.
    void Reset(uint8_t* slotMemory);
    // Where the next datagram goes (at most kSlotBytes). A full window starts over first.
    uint8_t* AcquireSlot(uint32_t* index, bool* wasReset);
    // 1 when the datagram just written into slot index is held; 0 with the reason otherwise.
    int AcceptDatagram(uint32_t index, uint32_t length, bool* firstOfSync, uint8_t* marker, std::string& message);
    // Sends the frames that are complete; true when one was sent. slotsLeft is what stays held.
    bool AssembleFrames(int deviceNumber, int inputIndex, int streamIndex, uint32_t* slotsInUse, uint32_t* slotsLeft,
                        bool mpeg4);

    // Frame flags of the input (0x80 motion, 0x40 record action).
    uint8_t motionFlag = 0;
    uint8_t recordFlag = 0;

private:
    struct Slot {
        const uint8_t* payload = nullptr;  // null: free
        uint32_t length = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        uint8_t marker = 0;
    };
    struct Frame {
        uint16_t first = 0, last = 0;
        uint32_t length = 0;
        uint32_t timestamp = 0;
        uint32_t slot = 0;
        bool key = false;
    };

    int FindSlot(uint16_t sequence) const;
    void Purge(uint16_t last, uint32_t* slotsLeft);

    uint32_t baseTimestamp_ = 0;
    int64_t baseTime_ = 0;
    uint8_t* memory_ = nullptr;
    Slot slots_[kSlots];
    Frame lastFrame_;
    bool lastValid_ = false;
    std::unique_ptr<uint8_t[]> frame_;
    uint32_t frameLength_ = 0;
    uint16_t previous_ = 0;
    uint16_t expected_ = 0;
    bool synchronised_ = false;
};

// The fixed RTP header of a datagram as the window takes it (version 2, no padding or CSRC,
// payload type 96 or 98, an optional header extension): 1, or 0 for anything else. The header
// must fit the datagram.
int ParseRtpHeader(const uint8_t* data, size_t size, uint32_t* headerLength, uint32_t* timestamp, uint16_t* sequence,
                   uint8_t* marker, uint32_t* ssrc);
// The VOP coding type (1 I, 2 P, 3 B, 4 S) after the first VOP start code.
bool FindMpeg4VopType(const uint8_t* data, size_t length, int* type);
// The picture type of a leading H.264 access unit delimiter: 1 I (0x10), 2 P (0x30).
bool GetH264AudType(const uint8_t* data, size_t length, int* type);
const uint8_t* FindBytes(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength);
