// Cost of turning NAL units into access units: ns per frame and bytes copied per received byte
// for 1080p and 4K streams with several slices per picture and B frames, beside a plain memcpy
// of the same bytes. Smoke mode (KORIDU_BENCH_SMOKE=1 or --smoke) runs a few groups only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/Clock.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/MediaBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Unit {
    Bytes bytes;
    uint64_t time;
};

// A slice with a real header (first_mb_in_slice, slice_type) and filler payload.
Bytes MakeSlice(uint8_t header, uint32_t firstMb, uint32_t sliceType, size_t size, uint32_t seed) {
    Bytes out{header};
    uint64_t bits = 0;
    int count = 0;
    auto put = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            bits = (bits << 1) | ((v >> i) & 1);
            if (++count == 8) {
                out.push_back(static_cast<uint8_t>(bits));
                bits = 0;
                count = 0;
            }
        }
    };
    auto ue = [&](uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        put(0, len);
        put(x, len + 1);
    };
    ue(firstMb);
    ue(sliceType);
    put(1, 1);
    while (count) put(0, 1);
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<uint8_t>((x >> 24) | 0x10));  // never 00: no start-code look-alikes
    }
    return out;
}

struct Stream {
    const char* name;
    int macroblocks;
    int slices;
    size_t iBytes, pBytes, bBytes;
};

// One group of pictures in decoding order: I P B B P B B ..., 30 pictures at 25 fps.
std::vector<Unit> MakeGop(const Stream& s, uint64_t baseTime, uint32_t seed) {
    std::vector<Unit> units;
    Bytes sps{0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04,
              0x00, 0x00, 0x03, 0x00, 0xCA, 0x3C, 0x60, 0xC6, 0x58};
    Bytes pps{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    const int pictures = 30;
    // decoding index -> presentation index
    std::vector<int> order{0};
    for (int p = 3; p < pictures; p += 3) {
        order.push_back(p);
        order.push_back(p - 2);
        order.push_back(p - 1);
    }
    while (static_cast<int>(order.size()) < pictures) order.push_back(static_cast<int>(order.size()));
    units.push_back({sps, 0});
    units.push_back({pps, 0});
    for (int d = 0; d < pictures; ++d) {
        int pres = order[d];
        char kind = d == 0 ? 'I' : (pres % 3 == 0 ? 'P' : 'B');
        size_t bytes = kind == 'I' ? s.iBytes : kind == 'P' ? s.pBytes : s.bBytes;
        uint8_t header = kind == 'I' ? 0x65 : kind == 'P' ? 0x41 : 0x01;
        uint32_t type = kind == 'I' ? 7 : kind == 'P' ? 5 : 6;
        for (int k = 0; k < s.slices; ++k) {
            uint32_t firstMb = static_cast<uint32_t>(k * (s.macroblocks / s.slices));
            units.push_back({MakeSlice(header, firstMb, type, bytes / s.slices, seed++), baseTime + pres * 40});
        }
    }
    return units;
}

void Run(const Stream& s, int gops) {
    std::vector<Unit> gop = MakeGop(s, 0, 1);
    uint64_t inputBytes = 0;
    for (const Unit& u : gop) inputBytes += u.bytes.size();
    const int pictures = 30;

    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    H264PacketHandler handler(&video);
    video.Grow(handler.OutputBufferSize(1920, 1080));
    // One group first so that buffers, frames and the pool reach their steady size.
    uint64_t frames = 0, handedBytes = 0;
    auto feed = [&](int rounds, uint64_t& out, uint64_t& count) {
        for (int g = 0; g < rounds; ++g) {
            uint64_t base = uint64_t(g) * pictures * 40;
            for (const Unit& u : gop) {
                std::memcpy(video.Data(), u.bytes.data(), u.bytes.size());
                uint32_t n = handler.HandleFrame(static_cast<uint32_t>(u.bytes.size()), u.time + base);
                if (n) {
                    out += n;
                    ++count;
                }
            }
        }
    };
    uint64_t warmOut = 0, warmCount = 0;
    feed(1, warmOut, warmCount);
    uint64_t copiedBefore = handler.CopiedBytes();
    int64_t t0 = ipcam::MonoNanos();
    feed(gops, handedBytes, frames);
    int64_t t1 = ipcam::MonoNanos();
    uint64_t copied = handler.CopiedBytes() - copiedBefore;

    // The same bytes once through memcpy into the buffer: the cost of receiving them at all.
    int64_t m0 = ipcam::MonoNanos();
    for (int g = 0; g < gops; ++g)
        for (const Unit& u : gop) std::memcpy(video.Data(), u.bytes.data(), u.bytes.size());
    int64_t m1 = ipcam::MonoNanos();

    uint64_t totalInput = inputBytes * gops;
    double handlerNs = double(t1 - t0) / double(frames ? frames : 1);
    double memcpyNs = double(m1 - m0) / double(uint64_t(gops) * pictures);
    // The timed loop receives each unit into the buffer as the session does; that memcpy is
    // measured alone as well, so the handler's own share is the difference.
    std::printf("%-24s frames %5llu  avg %7.0f B/frame  receive+handler %8.0f ns/frame  memcpy of the same bytes "
                "%7.0f ns/frame  handler alone %8.0f ns/frame  copies/byte %.3f\n",
                s.name, static_cast<unsigned long long>(frames), double(totalInput) / (double(gops) * pictures),
                handlerNs, memcpyNs, handlerNs - memcpyNs, double(copied) / double(totalInput));
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    int gops = smoke ? 3 : 60;
    const Stream streams[] = {
        {"1080p, 8 slices, IBBP", 8160, 8, 240000, 60000, 20000},
        {"4K, 16 slices, IBBP", 32400, 16, 900000, 220000, 70000},
    };
    std::printf("H.264 handler: NAL units to access units (%d groups of 30 pictures each%s)\n", gops,
                smoke ? ", smoke" : "");
    for (const Stream& s : streams) Run(s, gops);
    return 0;
}
