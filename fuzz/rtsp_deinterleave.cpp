// Fuzzes the splitting of interleaved RTP/RTCP and RTSP text, in one piece and in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/RtspMessage.h"

using namespace transport;

namespace {
void Check(bool ok) {
    if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece sizes of the stream form.
    const size_t piece = 1 + (data[0] % 64) * 37;
    data += 1;
    size -= 1;

    std::vector<unsigned char> buf(data, data + size);
    unsigned char* begin = buf.data();
    unsigned char* end = begin + size;
    size_t items = 0;
    auto inside = [&](unsigned char* d, unsigned n) { Check(d >= begin && d + n <= end); };
    RtspDataHandler onRtsp = [&](unsigned char* d, unsigned n) {
        inside(d, n);
        ++items;
        RtspMessage m;
        ParseRtspMessage(reinterpret_cast<char*>(d), n, m);
    };
    InterleavedFrameHandler onFrame = [&](unsigned char, unsigned char* d, unsigned n) {
        inside(d, n);
        Check(n > 0 && n <= 65535 && (d[0] >> 6) == 2);
        ++items;
    };
    unsigned char* stop = RtpDeInterleave(begin, end, onRtsp, onFrame, onFrame);
    Check(stop >= begin && stop <= end);

    // The stream form, fed in pieces; its handlers see pointers into its own buffer.
    InterleavedStream stream(70000);
    stream.SetHandlers(
        [](unsigned char* d, unsigned n) {
            RtspMessage m;
            ParseRtspMessage(reinterpret_cast<char*>(d), n, m);
        },
        [](unsigned char, unsigned char* d, unsigned n) { Check(n > 0 && (d[0] >> 6) == 2); },
        [](unsigned char, unsigned char* d, unsigned n) { Check(n > 0 && (d[0] >> 6) == 2); });
    for (size_t pos = 0; pos < size; pos += piece) {
        const size_t n = size - pos < piece ? size - pos : piece;
        stream.Feed(data + pos, n);
        Check(stream.Buffered() <= 70000);
    }
    return 0;
}
