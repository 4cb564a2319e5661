#include "platform/streaming/RtpDeInterleave.h"

#include <cstring>
#include <exception>

#include "platform/streaming/RtspMessage.h"
#include "platform/streaming/StreamingEnvironment.h"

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
// the stop has `bytes` bytes, or (with lineBreak) once a line break arrives.
struct DeInterleaveWait {
    size_t bytes = 0;
    bool lineBreak = false;
};

namespace {

// The splitter itself. skipAfter (optional) receives the number of body bytes of an
// over-limit message that have not arrived yet; the pass stops there.
unsigned char* DeInterleave(unsigned char* begin, unsigned char* end, const RtspDataHandler& onRtsp,
                            const InterleavedFrameHandler& onRtcp, const InterleavedFrameHandler& onRtp,
                            size_t* skipAfter, const bool* abort, DeInterleaveWait* wait) {
    DeInterleaveWait unused;
    if (!wait) wait = &unused;
    *wait = DeInterleaveWait();
    unsigned char* p = begin;
    size_t dropped = 0;
    const char* why = nullptr;
    // Right after garbage only "$" and "RTSP/" count; a request line is looked for only where
    // a message may begin (checking it costs a line scan).
    bool boundary = true;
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
            const InterleavedFrameHandler& handler = rtcp ? onRtcp : onRtp;
            if (handler) Dispatch(rtcp ? "RTCP" : "RTP", [&] { handler(channel, packet, length); });
            if (abort && *abort) return p;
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
        if (scan.kind == RtspFrameScan::kMalformed) {
            transport::Log(50, "RtpDeInterleave: RTSP message dropped: %s", scan.reason);
            p += scan.consume;
            boundary = false;
            continue;
        }
        unsigned char* message = p;
        p += scan.consume;
        boundary = true;
        if (scan.bodyOverLimit) {
            transport::Log(50, "RtpDeInterleave: RTSP body of %zu bytes over the limit of %zu, not kept",
                           scan.bodyLength, kRtspMaxBody);
        }
        if (onRtsp) Dispatch("RTSP", [&] { onRtsp(message, static_cast<unsigned>(scan.deliver)); });
        if (abort && *abort) return p;
        if (scan.bodyOverLimit) {
            const size_t present = scan.consume - scan.headLength;
            if (present < scan.bodyLength && skipAfter) {
                *skipAfter = scan.bodyLength - present;
                break;
            }
        }
    }
    if (dropped) transport::Log(50, "RtpDeInterleave: %zu bytes dropped (%s)", dropped, why ? why : "unframed");
    return p;
}

}  // namespace

unsigned char* RtpDeInterleave(unsigned char* begin, unsigned char* end, RtspDataHandler onRtsp,
                               InterleavedFrameHandler onRtcp, InterleavedFrameHandler onRtp) {
    if (!begin || end <= begin) return begin ? begin : end;
    return DeInterleave(begin, end, onRtsp, onRtcp, onRtp, nullptr, nullptr, nullptr);
}

InterleavedStream::InterleavedStream(size_t maxBuffered)
    : maxBuffered_(maxBuffered < 70000 ? 70000 : maxBuffered), alive_(std::make_shared<bool>(true)) {}

InterleavedStream::~InterleavedStream() { *alive_ = false; }

void InterleavedStream::SetHandlers(RtspDataHandler onRtsp, InterleavedFrameHandler onRtcp,
                                    InterleavedFrameHandler onRtp) {
    onRtsp_ = std::move(onRtsp);
    onRtcp_ = std::move(onRtcp);
    onRtp_ = std::move(onRtp);
}

void InterleavedStream::Reset() {
    buffer_.clear();
    offset_ = 0;
    skip_ = 0;
    waitBytes_ = 0;
    waitLineBreak_ = false;
    ++resets_;
}

bool InterleavedStream::Feed(const unsigned char* data, size_t length) {
    bool ok = true;
    while (length > 0) {
        if (skip_ > 0) {
            // The rest of a body over the limit.
            const size_t k = length < skip_ ? length : skip_;
            skip_ -= k;
            data += k;
            length -= k;
            continue;
        }
        if (offset_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
            offset_ = 0;
        }
        if (buffer_.size() >= maxBuffered_) {
            // An incomplete message or frame this long is none of ours.
            transport::Log(50, "InterleavedStream: %zu bytes without a complete message dropped", buffer_.size());
            Reset();
            ok = false;
        }
        const size_t room = maxBuffered_ - buffer_.size();
        const size_t take = length < room ? length : room;
        const bool lineBreak = memchr(data, '\n', take) != nullptr;
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        length -= take;
        // Nothing can complete before the awaited bytes are in: a peer that sends a long head
        // a byte at a time does not make us scan it again for every byte.
        if (buffer_.size() < waitBytes_ && !(waitLineBreak_ && lineBreak)) continue;

        // A handler may reset this stream or delete it (closing the connection): the pass
        // stops after that handler, and nothing of this object is touched once it is gone.
        std::shared_ptr<bool> alive = alive_;
        const unsigned resets = resets_;
        bool abort = false;
        struct AfterCall {
            const std::shared_ptr<bool>& alive;
            const unsigned& current;
            unsigned before;
            bool& abort;
            ~AfterCall() {
                if (!*alive || current != before) abort = true;
            }
        };
        RtspDataHandler onRtsp = [&](unsigned char* d, unsigned n) {
            AfterCall check{alive, resets_, resets, abort};
            RtspDataHandler h = onRtsp_;
            if (h) h(d, n);
        };
        InterleavedFrameHandler onRtcp = [&](unsigned char ch, unsigned char* d, unsigned n) {
            AfterCall check{alive, resets_, resets, abort};
            InterleavedFrameHandler h = onRtcp_;
            if (h) h(ch, d, n);
        };
        InterleavedFrameHandler onRtp = [&](unsigned char ch, unsigned char* d, unsigned n) {
            AfterCall check{alive, resets_, resets, abort};
            InterleavedFrameHandler h = onRtp_;
            if (h) h(ch, d, n);
        };
        size_t skip = 0;
        unsigned char* begin = buffer_.data();
        DeInterleaveWait wait;
        unsigned char* stop =
            DeInterleave(begin, begin + buffer_.size(), onRtsp, onRtcp, onRtp, &skip, &abort, &wait);
        if (!*alive) return false;
        if (resets_ != resets) return ok;  // started over: the rest of this input goes too
        offset_ = static_cast<size_t>(stop - begin);
        waitBytes_ = wait.bytes;
        waitLineBreak_ = wait.lineBreak;
        if (offset_ >= buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
        }
        skip_ = skip;
    }
    return ok;
}

}  // namespace transport
