#pragma once
// Splitting of a byte stream that carries RTSP messages and "$"-framed RTP/RTCP packets
// ("$", channel, 16-bit length, packet) one after the other, as on an RTSP TCP connection or
// in the body of a tunnel's GET.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UsageEnvironment;

namespace transport {

using RtspDataHandler = std::function<void(unsigned char* data, unsigned length)>;
using InterleavedFrameHandler = std::function<void(unsigned char channel, unsigned char* data, unsigned length)>;

// Hands every complete RTSP message (one call per message, head and body) to onRtsp and every
// complete frame to onRtcp or onRtp, and returns the first byte not consumed (where an
// incomplete message or frame begins). A frame is RTCP when its second byte is an RTCP packet
// type (192..223), RTP otherwise, whatever its channel. Bytes that are neither (a frame whose
// packet is not version 2, text that is no RTSP message, a malformed head) are dropped up to
// the next "$" or "RTSP/"; blank lines between messages are skipped. An RTSP message beyond a
// limit (a line, the header lines or the body, see RtspMessage.h) stops the pass at its start,
// undelivered: no server of ours sends one, and reading on would let a peer make us read and
// discard gigabytes; overLimit (when given) then says what it was. A handler that throws is
// logged, and the item counts as consumed. Empty handlers drop their items.
unsigned char* RtpDeInterleave(unsigned char* begin, unsigned char* end, RtspDataHandler onRtsp,
                               InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp,
                               std::string* overLimit = nullptr);

// The same with its own buffer, for a connection that receives in arbitrary pieces: keeps the
// incomplete tail and never holds more than maxBuffered bytes. The handlers see the items in
// place, in that buffer.
class InterleavedStream {
public:
    static constexpr size_t kDefaultMaxBuffered = 262144;

    explicit InterleavedStream(size_t maxBuffered = kDefaultMaxBuffered);
    ~InterleavedStream();
    InterleavedStream(const InterleavedStream&) = delete;
    InterleavedStream& operator=(const InterleavedStream&) = delete;
    void SetHandlers(RtspDataHandler onRtsp, InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp);
    // Lines about dropped bytes go through the environment's peer-line rate (none: each is logged).
    void SetEnvironment(UsageEnvironment* env) { env_ = env; }

    // Takes received bytes and hands out what is complete. False when the input went beyond a
    // limit: an RTSP message over its limits, or more than maxBuffered bytes without a complete
    // message or frame; LimitText() says which, everything held is dropped and the owner ends
    // the connection. A handler may call Reset (the rest of the input is then dropped) or
    // delete the stream; it must not call Feed.
    bool Feed(const unsigned char* data, size_t length);
    // The same for a reader that receives straight into the stream's buffer (one receive of a
    // large block, no copy): Space gives room for up to `want` bytes after the held tail (fewer
    // only where the limit leaves less), Commit takes the `length` bytes written there as Feed
    // takes its input. Space gives null when the held bytes already reach the limit (LimitText
    // says so, everything held is dropped). The room is valid until the next Space or Feed.
    unsigned char* Space(size_t want, size_t& room);
    bool Commit(size_t length);
    void Reset();
    size_t Buffered() const { return fill_ - offset_; }
    const std::string& LimitText() const { return limitText_; }

private:
    struct Handlers;
    struct PassSink;
    enum class PassEnd { kDone, kStartedOver, kFailed };
    // Takes `length` bytes written after the held ones and hands out what is complete.
    PassEnd Pass(size_t length);

    size_t maxBuffered_;
    std::vector<unsigned char> buffer_;  // its size is the room; held bytes are [offset_, fill_)
    size_t offset_ = 0;
    size_t fill_ = 0;
    unsigned resets_ = 0;
    UsageEnvironment* env_ = nullptr;
    std::string limitText_;
    size_t waitBytes_ = 0;      // held bytes needed before a pass can make progress
    bool waitLineBreak_ = false; // or a line break
    bool boundary_ = true;       // the held bytes start where a message may begin (not after garbage)
    std::shared_ptr<bool> alive_;
    std::shared_ptr<Handlers> handlers_;
};

}  // namespace transport
