#pragma once
// Splitting of a byte stream that carries RTSP messages and "$"-framed RTP/RTCP packets
// ("$", channel, 16-bit length, packet) one after the other, as on an RTSP TCP connection or
// in the body of a tunnel's GET.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace transport {

using RtspDataHandler = std::function<void(unsigned char* data, unsigned length)>;
using InterleavedFrameHandler = std::function<void(unsigned char channel, unsigned char* data, unsigned length)>;

// Hands every complete RTSP message (one call per message, head and body) to onRtsp and every
// complete frame to onRtcp or onRtp, and returns the first byte not consumed (where an
// incomplete message or frame begins). A frame is RTCP when its second byte is an RTCP packet
// type (192..223), RTP otherwise, whatever its channel. Bytes that are neither (a frame whose
// packet is not version 2, text that is no RTSP message, a malformed head) are dropped up to
// the next "$" or "RTSP/"; blank lines between messages are skipped. A message whose body is
// over the limit reaches onRtsp as its head only. A handler that throws is logged, and the
// item counts as consumed. Empty handlers drop their items.
unsigned char* RtpDeInterleave(unsigned char* begin, unsigned char* end, RtspDataHandler onRtsp,
                               InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp);

// The same with its own buffer, for a connection that receives in arbitrary pieces: keeps
// the incomplete tail, skips the rest of an over-limit body exactly, and never holds more
// than maxBuffered bytes (beyond it the held bytes are dropped and framing starts over).
class InterleavedStream {
public:
    static constexpr size_t kDefaultMaxBuffered = 262144;

    explicit InterleavedStream(size_t maxBuffered = kDefaultMaxBuffered);
    ~InterleavedStream();
    InterleavedStream(const InterleavedStream&) = delete;
    InterleavedStream& operator=(const InterleavedStream&) = delete;
    void SetHandlers(RtspDataHandler onRtsp, InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp);

    // Takes received bytes and hands out what is complete. False when bytes had to be dropped
    // because the buffer limit was reached. A handler may call Reset (the rest of the input is
    // then dropped) or delete the stream; it must not call Feed.
    bool Feed(const unsigned char* data, size_t length);
    void Reset();
    size_t Buffered() const { return buffer_.size() - offset_; }

private:
    size_t maxBuffered_;
    std::vector<unsigned char> buffer_;
    size_t offset_ = 0;
    size_t skip_ = 0;
    unsigned resets_ = 0;
    size_t waitBytes_ = 0;      // held bytes needed before a pass can make progress
    bool waitLineBreak_ = false; // or a line break
    std::shared_ptr<bool> alive_;
    RtspDataHandler onRtsp_;
    InterleavedFrameHandler onRtcp_;
    InterleavedFrameHandler onRtp_;
};

}  // namespace transport
