#include "platform/streaming/RtpDeInterleave.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/streaming/RtspMessage.h"
#include "platform/streaming/StreamingEnvironment.h"
#include "platform/streaming/UsageEnvironment.h"

namespace transport {
namespace {


template <typename Fn>
void Dispatch(const char* what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        transport::Log(75, "RtpDeInterleave: %s handler failed: %s", what, e.what());
    } catch (...) {
        transport::Log(75, "RtpDeInterleave: %s handler failed", what);
    }
}

// The next position at or after p where framing can start again: a "$" or "RTSP/".
unsigned char* NextCandidate(unsigned char* p, unsigned char* end) {
    while (p < end) {
        if (*p == '$') return p;
        if (*p == 'R') {
            const size_t n = static_cast<size_t>(end - p);
            const size_t k = n < 5 ? n : 5;
            if (memcmp(p, "RTSP/", k) == 0) return p;
        }
        ++p;
    }
    return end;
}

}  // namespace

// When a pass that stopped at an incomplete item can make progress again: once the tail from
// the stop has `bytes` bytes, or (with lineBreak) once a line break arrives. boundary is the
// framing state at the stop (false right after garbage), for the next pass to start from.
struct DeInterleaveWait {
    size_t bytes = 0;
    bool lineBreak = false;
    bool boundary = true;
};

namespace {

// The splitter itself, calling sink.Rtsp(message, length) and sink.Frame(rtcp, channel, packet,
// length) for the items; either returns true when the pass must stop after it (the owner was
// reset or deleted by the handler). An over-limit message stops the pass at its start with
// overLimit set.
template <typename Sink>
unsigned char* DeInterleave(unsigned char* begin, unsigned char* end, Sink& sink, std::string* overLimit,
                            DeInterleaveWait* wait, UsageEnvironment* env, bool boundaryAtStart = true) {
    DeInterleaveWait unused;
    if (!wait) wait = &unused;
    *wait = DeInterleaveWait();
    unsigned char* p = begin;
    size_t dropped = 0;
    const char* why = nullptr;
    // Right after garbage only "$" and "RTSP/" count; a request line is looked for only where
    // a message may begin (checking it costs a line scan). A pass that goes on from where the
    // last one stopped takes its state: the items must not depend on where the reads end.
    bool boundary = boundaryAtStart;
    while (p < end) {
        const size_t n = static_cast<size_t>(end - p);
        if (*p == '$') {
            if (n < 4) {
                wait->bytes = 4;
                break;
            }
            const unsigned length = (static_cast<unsigned>(p[2]) << 8) | p[3];
            if (length == 0) {
                p += 4;
                boundary = true;
                continue;
            }
            if (n < 5) {
                wait->bytes = 5;
                break;
            }
            if ((p[4] >> 6) != 2) {
                // Not an RTP or RTCP packet: this "$" is no frame start.
                why = "a \"$\" without an RTP packet";
                {
                    unsigned char* next = NextCandidate(p + 1, end);
                    dropped += static_cast<size_t>(next - p);
                    p = next;
                }
                boundary = false;
                continue;
            }
            if (n < 4 + static_cast<size_t>(length)) {
                wait->bytes = 4 + static_cast<size_t>(length);
                break;
            }
            unsigned char channel = p[1];
            unsigned char* packet = p + 4;
            const bool rtcp = length >= 2 && packet[1] >= 192 && packet[1] <= 223;
            p += 4 + length;
            boundary = true;
            if (sink.Frame(rtcp, channel, packet, length)) return p;
            continue;
        }
        if (*p == '\r' || *p == '\n') {
            ++p;
            continue;
        }
        RtspStart start = RtspStart::kNotStart;
        if (boundary) {
            start = ClassifyRtspStart(p, n);
        } else if (n < 5) {
            start = memcmp(p, "RTSP/", n) == 0 ? RtspStart::kNeedMore : RtspStart::kNotStart;
        } else if (memcmp(p, "RTSP/", 5) == 0) {
            start = RtspStart::kReply;
        }
        if (start == RtspStart::kNeedMore) {
            wait->bytes = n + 1;
            break;
        }
        if (start == RtspStart::kNotStart) {
            unsigned char* next = NextCandidate(p + 1, end);
            dropped += static_cast<size_t>(next - p);
            why = "text that is no RTSP message";
            p = next;
            boundary = false;
            continue;
        }
        const RtspFrameScan scan = ScanRtspMessage(p, n);
        if (scan.kind == RtspFrameScan::kNeedMore) {
            if (scan.headLength > 0) {
                wait->bytes = scan.headLength + scan.bodyLength;
            } else {
                // The head goes on only with a line break, or fails once its open line is too long.
                wait->bytes = scan.openLine + kRtspMaxLine;
                wait->lineBreak = true;
            }
            break;
        }
        if (scan.overLimit) {
            if (overLimit) {
                char text[160];
                if (scan.bodyOverLimit)
                    snprintf(text, sizeof text, "RTSP message with a body of %llu bytes, over the limit of %zu",
                             static_cast<unsigned long long>(scan.declaredBodyLength), kRtspMaxBody);
                else
                    snprintf(text, sizeof text, "RTSP message beyond its limits: %s", scan.reason);
                *overLimit = text;
            }
            break;
        }
        if (scan.kind == RtspFrameScan::kMalformed) {
            LogPeerLine(env, 50, "RtpDeInterleave: RTSP message dropped: %s", scan.reason);
            p += scan.consume;
            boundary = false;
            continue;
        }
        unsigned char* message = p;
        p += scan.consume;
        boundary = true;
        if (sink.Rtsp(message, static_cast<unsigned>(scan.deliver))) return p;
    }
    if (dropped) LogPeerLine(env, 50, "RtpDeInterleave: %zu bytes dropped (%s)", dropped, why ? why : "unframed");
    wait->boundary = boundary;
    return p;
}

// The stateless form's sink: the caller's handlers, never stopping.
struct FunctionSink {
    const RtspDataHandler& onRtsp;
    const InterleavedFrameHandler& onRtcp;
    const InterleavedFrameHandler& onRtp;
    bool Rtsp(unsigned char* message, unsigned length) {
        if (onRtsp) Dispatch("RTSP", [&] { onRtsp(message, length); });
        return false;
    }
    bool Frame(bool rtcp, unsigned char channel, unsigned char* packet, unsigned length) {
        const InterleavedFrameHandler& handler = rtcp ? onRtcp : onRtp;
        if (handler) Dispatch(rtcp ? "RTCP" : "RTP", [&] { handler(channel, packet, length); });
        return false;
    }
};

}  // namespace

unsigned char* RtpDeInterleave(unsigned char* begin, unsigned char* end, RtspDataHandler onRtsp,
                               InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp,
                               std::string* overLimit) {
    if (!begin || end <= begin) return begin ? begin : end;
    FunctionSink sink{onRtsp, onRtcp, onRtp};
    return DeInterleave(begin, end, sink, overLimit, nullptr, nullptr);
}

// The handlers of a stream, shared so that a pass keeps the ones it calls alive when a handler
// replaces them or deletes the stream.
struct InterleavedStream::Handlers {
    RtspDataHandler onRtsp;
    InterleavedFrameHandler onRtcp;
    InterleavedFrameHandler onRtp;
};

// The stream's sink: its handlers, stopping the pass once a handler deleted or reset the stream.
struct InterleavedStream::PassSink {
    InterleavedStream* stream;
    const Handlers& handlers;
    const bool& alive;
    unsigned resets;
    bool Stopped() const { return !alive || stream->resets_ != resets; }
    bool Rtsp(unsigned char* message, unsigned length) {
        if (handlers.onRtsp) Dispatch("RTSP", [&] { handlers.onRtsp(message, length); });
        return Stopped();
    }
    bool Frame(bool rtcp, unsigned char channel, unsigned char* packet, unsigned length) {
        const InterleavedFrameHandler& handler = rtcp ? handlers.onRtcp : handlers.onRtp;
        if (handler) Dispatch(rtcp ? "RTCP" : "RTP", [&] { handler(channel, packet, length); });
        return Stopped();
    }
};

InterleavedStream::InterleavedStream(size_t maxBuffered)
    : maxBuffered_(maxBuffered < 70000 ? 70000 : maxBuffered),
      alive_(std::make_shared<bool>(true)),
      handlers_(std::make_shared<Handlers>()) {}

InterleavedStream::~InterleavedStream() { *alive_ = false; }

void InterleavedStream::SetHandlers(RtspDataHandler onRtsp, InterleavedFrameHandler onRtcp,
                                    InterleavedFrameHandler onRtp) {
    // A new set: a pass under way keeps calling the one it holds.
    handlers_ = std::make_shared<Handlers>(Handlers{std::move(onRtsp), std::move(onRtcp), std::move(onRtp)});
}

void InterleavedStream::Reset() {
    offset_ = 0;
    fill_ = 0;
    waitBytes_ = 0;
    waitLineBreak_ = false;
    boundary_ = true;
    ++resets_;
}

unsigned char* InterleavedStream::Space(size_t want, size_t& room) {
    room = 0;
    limitText_.clear();
    const size_t held = fill_ - offset_;
    if (held >= maxBuffered_) {
        // An incomplete message or frame this long is none of ours.
        limitText_ = std::to_string(held) + " bytes without a complete message or frame";
        LogPeerLine(env_, 50, "InterleavedStream: %zu bytes without a complete message dropped", held);
        Reset();
        return nullptr;
    }
    if (want == 0) want = 1;
    const size_t take = std::min(want, maxBuffered_ - held);
    if (buffer_.size() - fill_ < take) {
        // The held tail moves to the front; the buffer grows only when that is not room enough.
        if (offset_ > 0) {
            if (held) memmove(buffer_.data(), buffer_.data() + offset_, held);
            offset_ = 0;
            fill_ = held;
        }
        if (buffer_.size() < held + take) buffer_.resize(held + take);
    }
    room = take;
    return buffer_.data() + fill_;
}

bool InterleavedStream::Commit(size_t length) { return Pass(length) != PassEnd::kFailed; }

InterleavedStream::PassEnd InterleavedStream::Pass(size_t length) {
    if (length > buffer_.size() - fill_) length = buffer_.size() - fill_;
    const unsigned char* added = buffer_.data() + fill_;
    fill_ += length;
    // Nothing can complete before the awaited bytes are in: a peer that sends a long head a
    // byte at a time does not make us scan it again for every byte.
    if (fill_ - offset_ < waitBytes_ && !(waitLineBreak_ && memchr(added, '\n', length) != nullptr))
        return PassEnd::kDone;

    // A handler may reset this stream or delete it (closing the connection): the pass stops
    // after that handler, and nothing of this object is touched once it is gone.
    std::shared_ptr<bool> alive = alive_;
    std::shared_ptr<Handlers> handlers = handlers_;
    PassSink sink{this, *handlers, *alive, resets_};
    std::string overLimit;
    unsigned char* begin = buffer_.data() + offset_;
    DeInterleaveWait wait;
    unsigned char* stop = DeInterleave(begin, buffer_.data() + fill_, sink, &overLimit, &wait, env_, boundary_);
    if (!*alive) return PassEnd::kFailed;
    if (resets_ != sink.resets) return PassEnd::kStartedOver;  // the rest of this input goes too
    if (!overLimit.empty()) {
        limitText_ = overLimit;
        Reset();
        return PassEnd::kFailed;
    }
    offset_ += static_cast<size_t>(stop - begin);
    waitBytes_ = wait.bytes;
    waitLineBreak_ = wait.lineBreak;
    boundary_ = wait.boundary;
    if (offset_ >= fill_) offset_ = fill_ = 0;
    return PassEnd::kDone;
}

bool InterleavedStream::Feed(const unsigned char* data, size_t length) {
    limitText_.clear();
    while (length > 0) {
        size_t room = 0;
        unsigned char* to = Space(length, room);
        if (!to) return false;
        memcpy(to, data, room);
        data += room;
        length -= room;
        const PassEnd end = Pass(room);
        if (end == PassEnd::kFailed) return false;
        if (end == PassEnd::kStartedOver) return true;
    }
    return true;
}

}  // namespace transport
