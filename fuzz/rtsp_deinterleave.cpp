// Fuzzes the splitting of interleaved RTP/RTCP and RTSP text, in one piece and in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/RtspMessage.h"

using namespace transport;

namespace {
void Check(bool ok) {
    if (!ok) abort();
}

std::string Item(const char* kind, unsigned char channel, const unsigned char* d, unsigned n) {
    return kind + std::string(1, static_cast<char>(channel)) + std::string(reinterpret_cast<const char*>(d), n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the read sizes of the stream form.
    const size_t piece = 1 + (data[0] % 64) * 37;
    data += 1;
    size -= 1;

    std::vector<unsigned char> buf(data, data + size);
    unsigned char* begin = buf.data();
    unsigned char* end = begin + size;
    std::vector<std::string> whole;
    auto inside = [&](unsigned char* d, unsigned n) { Check(d >= begin && d + n <= end); };
    RtspDataHandler onRtsp = [&](unsigned char* d, unsigned n) {
        inside(d, n);
        whole.push_back(Item("T", 0, d, n));
        RtspMessage m;
        ParseRtspMessage(reinterpret_cast<char*>(d), n, m);
    };
    InterleavedFrameHandler onFrame = [&](unsigned char channel, unsigned char* d, unsigned n) {
        inside(d, n);
        Check(n > 0 && n <= 65535 && (d[0] >> 6) == 2);
        whole.push_back(Item("F", channel, d, n));
    };
    unsigned char* stop = RtpDeInterleave(begin, end, onRtsp, onFrame, onFrame);
    Check(stop >= begin && stop <= end);

    // The stream form, received in pieces straight into its buffer as a connection reads: the
    // handlers see the items among the bytes it holds, and the same items as the one-piece pass
    // unless the stream dropped what outgrew its limit.
    InterleavedStream stream(70000);
    std::vector<std::string> pieces;
    const unsigned char* lo = nullptr;
    const unsigned char* hi = nullptr;
    stream.SetHandlers(
        [&](unsigned char* d, unsigned n) {
            Check(d >= lo && d + n <= hi);
            pieces.push_back(Item("T", 0, d, n));
            RtspMessage m;
            ParseRtspMessage(reinterpret_cast<char*>(d), n, m);
        },
        [&](unsigned char channel, unsigned char* d, unsigned n) {
            Check(d >= lo && d + n <= hi && n > 0 && (d[0] >> 6) == 2);
            pieces.push_back(Item("F", channel, d, n));
        },
        [&](unsigned char channel, unsigned char* d, unsigned n) {
            Check(d >= lo && d + n <= hi && n > 0 && (d[0] >> 6) == 2);
            pieces.push_back(Item("F", channel, d, n));
        });
    bool dropped = false;
    size_t reads = 0;
    for (size_t pos = 0; pos < size && !dropped;) {
        const size_t want = piece + (reads++ * 977) % 5000;
        size_t room = 0;
        unsigned char* to = stream.Space(want, room);
        if (!to) break;
        Check(room > 0 && room <= want);
        const size_t n = std::min(room, size - pos);
        memcpy(to, data + pos, n);
        lo = to - stream.Buffered();
        hi = to + n;
        dropped = !stream.Commit(n);
        pos += n;
        Check(stream.Buffered() <= 70000);
    }
    if (!dropped && stream.LimitText().empty()) Check(pieces == whole);
    return 0;
}
