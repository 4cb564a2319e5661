// H.264 depacketising of a 1080p stream (libx264 through ffmpeg, packetised here as single NAL
// units, STAP-A and FU-A of 1400 bytes): ns per packet and MB/s of payload, beside a plain memcpy
// of the same bytes, for the depacketiser alone, with each unit copied out as a frame source
// delivers it, and with the RTP receiver in front. Smoke mode (KORIDU_BENCH_SMOKE=1 or --smoke)
// uses the recorded 320x240 capture and a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/streaming/DepackH264.h"
#include "platform/streaming/RtpReceiver.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RtpPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty string, which the parsers below turn into no units
// or no packets, so main checks for an empty result instead of an error.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// NAL units of an Annex B stream.
std::vector<Bytes> SplitAnnexB(const std::string& s) {
    // start stays at npos until the first start code is found, so bytes ahead of it are dropped.
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    const size_t n = s.size();
    while (i + 3 <= n) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                // Zeros before a start code are padding or the first byte of its four-byte form,
                // not part of the unit. In 00 00 01 67 AA 00 00 00 01 the second match is at index
                // 6, end steps back to 5, and the unit is 67 AA.
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                units.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // No start code follows the last unit, so it runs to the end of the input, with its trailing
    // zeros left in.
    if (start != std::string::npos && start < n) units.emplace_back(s.begin() + long(start), s.end());
    return units;
}

// Packetises NAL units: parameter sets and SEI go together in a STAP-A, units up to mtu as they
// are, bigger ones as FU-A. A picture ends at each slice (one slice per picture from libx264).
std::vector<Bytes> Packetise(const std::vector<Bytes>& units, size_t mtu) {
    std::vector<Bytes> out;
    uint16_t seq = 1;
    uint32_t ts = 0;
    Bytes stap;
    // Sends the collected units as one packet and takes the next sequence number only if there is
    // something to send, so an empty flush leaves no gap.
    auto flushStap = [&]() {
        if (stap.empty()) return;
        Bytes p = testsupport::MakeRtp(seq++, ts, {}, false);
        p.push_back(24);
        p.insert(p.end(), stap.begin(), stap.end());
        out.push_back(p);
        stap.clear();
    };
    for (const Bytes& u : units) {
        unsigned type = u[0] & 0x1F;
        bool slice = type >= 1 && type <= 5;
        // The sum is the whole STAP-A payload: one header byte, the units already collected, and
        // this unit behind its two-byte big-endian length. A unit that would overflow it is sent
        // by the code below instead.
        if (!slice && u.size() + 2 + stap.size() + 1 <= mtu) {
            stap.push_back(uint8_t(u.size() >> 8));
            stap.push_back(uint8_t(u.size()));
            stap.insert(stap.end(), u.begin(), u.end());
            continue;
        }
        // Collected units came earlier in the stream, so they must take their sequence number
        // before this one does.
        flushStap();
        if (u.size() <= mtu) {
            Bytes p = testsupport::MakeRtp(seq++, ts, {}, slice);
            p.insert(p.end(), u.begin(), u.end());
            out.push_back(p);
        } else {
            // The NAL header byte is not sent as data, so pos starts at 1, and two bytes per
            // packet go to the FU headers. With an mtu of 1400, a 3000-byte unit splits into 1398,
            // 1398 and 203 bytes.
            for (size_t pos = 1; pos < u.size(); pos += mtu - 2) {
                size_t n = std::min(mtu - 2, u.size() - pos);
                bool last = pos + n == u.size();
                // The marker ends a picture, so it may be set on the final fragment of a slice but
                // not on earlier ones.
                Bytes p = testsupport::MakeRtp(seq++, ts, {}, slice && last);
                // The original header is spread over two bytes: its top three bits here, its type
                // in the next. For 0x65 this byte is 0x7C, followed by 0x85 on the first fragment,
                // 0x05 in the middle and 0x45 on the last.
                p.push_back(uint8_t((u[0] & 0xE0) | 28));
                p.push_back(uint8_t((pos == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | type));
                p.insert(p.end(), u.begin() + long(pos), u.begin() + long(pos + n));
                out.push_back(p);
            }
        }
        // One picture at 25 fps on the 90 kHz RTP video clock is 90000 / 25 = 3600 ticks.
        // Parameter sets that follow a slice therefore carry the next picture's timestamp.
        if (slice) ts += 3600;
    }
    flushStap();
    return out;
}

// Packets of a recorded capture (16-bit length, packet).
std::vector<Bytes> LoadCapture(const std::string& path) {
    std::string d = ReadFile(path);
    std::vector<Bytes> out;
    size_t i = 0;
    while (i + 2 <= d.size()) {
        // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended where char is
        // signed.
        size_t n = (size_t(uint8_t(d[i])) << 8) | uint8_t(d[i + 1]);
        // A record cut short at the end of the file stops the loop; the packets before it are
        // kept.
        if (i + 2 + n > d.size()) break;
        out.emplace_back(d.begin() + long(i + 2), d.begin() + long(i + 2 + n));
        i += 2 + n;
    }
    return out;
}

struct Figures {
    double nsPerPacket;
    double mbPerSecond;
};

template <typename F>
Figures Measure(const std::vector<Bytes>& packets, size_t payloadBytes, int rounds, F&& round) {
    // This call is not timed but does advance any counters that round captures, so round runs
    // rounds + 1 times in all.
    round();  // warm-up
    auto t0 = bench::Watch::now();
    for (int r = 0; r < rounds; ++r) round();
    double ns = bench::NanosSince(t0);
    double n = double(packets.size()) * rounds;
    // Megabytes are decimal. For 1000 packets holding 1.4 MB, 40 rounds in 40 ms give 1000 ns per
    // packet and 1400 MB/s.
    return Figures{ns / n, double(payloadBytes) * rounds / (ns / 1e9) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);

    std::vector<Bytes> packets;
    std::string source;
    std::string dir;
    if (!smoke && !testsupport::FindProgram("ffmpeg").empty()) {
        dir = testsupport::MakeTempDir("bench-depack");
        std::string file = dir + "/1080p.h264";
        int rc = testsupport::RunCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                          "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "4", "-c:v",
                                          "libx264", "-preset", "veryfast", "-b:v", "8M", "-g", "25", "-bf", "0",
                                          "-pix_fmt", "yuv420p", "-f", "h264", file});
        if (rc == 0) {
            packets = Packetise(SplitAnnexB(ReadFile(file)), 1400);
            source = "1080p libx264 at 8 Mbit/s, 4 s";
        }
        testsupport::RemoveTree(dir);
    }
    // Reached in smoke mode, without ffmpeg, or when encoding failed or gave no packets.
    if (packets.empty()) {
        packets = LoadCapture(std::string(KORIDU_SOURCE_DIR) + "/tests/streaming/fixtures/h264_320x240.rtp");
        source = "recorded 320x240 capture";
    }
    if (packets.empty()) {
        std::fprintf(stderr, "no packets to measure\n");
        return 1;
    }
    size_t payloadBytes = 0;
    // 12 is the fixed RTP header, so packets must be at least that long and carry no CSRC list or
    // extension. The memcpy loop and push rely on the same offset.
    for (const Bytes& p : packets) payloadBytes += p.size() - 12;
    const int rounds = smoke ? 3 : 40;

    Bytes sink(8 * 1024 * 1024);
    // Adding each round's total to a volatile makes it observable, so the compiler cannot discard
    // the work that computes it.
    volatile size_t keep = 0;

    Figures copy = Measure(packets, payloadBytes, rounds, [&]() {
        size_t at = 0;
        for (const Bytes& p : packets) {
            size_t n = p.size() - 12;
            // The sink is reused from its start when the next payload would not fit.
            if (at + n > sink.size()) at = 0;
            std::memcpy(sink.data() + at, p.data() + 12, n);
            at += n;
        }
        keep = keep + at;
    });

    transport::DepackH264 depack;
    // Shared by the next two measurements, as depack is, so numbering continues across rounds and
    // from one measurement to the other, wrapping from 65535 to 0.
    uint16_t seqBase = 0;
    // The sequence number comes from the caller because the same packets are replayed; timestamp
    // and marker are read from the packet's own header. The payload is passed as a pointer into p,
    // not copied.
    auto push = [&](const Bytes& p, uint16_t seq) {
        transport::DepackPacket dp;
        dp.payload = p.data() + 12;
        dp.size = p.size() - 12;
        dp.sequence = seq;
        dp.timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        dp.marker = (p[1] & 0x80) != 0;
        depack.Push(dp);
    };
    Figures alone = Measure(packets, payloadBytes, rounds, [&]() {
        size_t units = 0;
        for (const Bytes& p : packets) {
            push(p, seqBase++);
            // Units are drained after each push, since a packet may complete none, one or several.
            transport::DepackUnit u;
            while (depack.Next(u)) units += u.size;
        }
        keep = keep + units;
    });

    Figures copied = Measure(packets, payloadBytes, rounds, [&]() {
        size_t at = 0;
        for (const Bytes& p : packets) {
            push(p, seqBase++);
            transport::DepackUnit u;
            while (depack.Next(u)) {
                // Wrapping first leaves room for the whole unit, provided it is no larger than the
                // sink.
                if (at + u.size > sink.size()) at = 0;
                size_t truncated = 0;
                at += transport::DepackCopyOut(u, sink.data() + at, sink.size() - at, truncated);
            }
        }
        keep = keep + at;
    });

    transport::RtpReceiverConfig cfg;
    transport::RtpReceiver rx(cfg);
    transport::DepackH264 depack2;
    uint16_t rxSeq = 0;
    // A separate copy, because the loop rewrites sequence numbers in place.
    std::vector<Bytes> renumbered = packets;
    Figures full = Measure(packets, payloadBytes, rounds, [&]() {
        size_t at = 0;
        int64_t t = 0;
        for (Bytes& p : renumbered) {
            // Bytes 2 and 3 hold the big-endian sequence number. rxSeq runs on across rounds so
            // that a replayed packet does not repeat its earlier number.
            p[2] = uint8_t(rxSeq >> 8);
            p[3] = uint8_t(rxSeq);
            ++rxSeq;
            rx.Feed(p.data(), p.size(), t, t);
            t += 100000;
            transport::RtpDelivered d;
            // The receiver is emptied after each Feed, and each delivered packet's units are
            // copied out before the next delivery is requested.
            while (rx.Next(d)) {
                transport::DepackPacket dp;
                dp.payload = d.payload;
                dp.size = d.payloadSize;
                dp.sequence = d.sequence;
                dp.timestamp = d.timestamp;
                dp.marker = d.marker;
                depack2.Push(dp);
                transport::DepackUnit u;
                while (depack2.Next(u)) {
                    if (at + u.size > sink.size()) at = 0;
                    size_t truncated = 0;
                    at += transport::DepackCopyOut(u, sink.data() + at, sink.size() - at, truncated);
                }
            }
        }
        keep = keep + at;
    });

    std::printf("H.264 depacketising, %s: %zu packets, %.1f MB of payload, %d rounds%s\n", source.c_str(),
                packets.size(), double(payloadBytes) / 1e6, rounds, smoke ? " (smoke)" : "");
    std::printf("  %-44s %8.1f ns/packet %9.1f MB/s\n", "memcpy of the payloads", copy.nsPerPacket, copy.mbPerSecond);
    std::printf("  %-44s %8.1f ns/packet %9.1f MB/s\n", "depacketiser alone", alone.nsPerPacket, alone.mbPerSecond);
    std::printf("  %-44s %8.1f ns/packet %9.1f MB/s\n", "depacketiser, units copied out", copied.nsPerPacket,
                copied.mbPerSecond);
    std::printf("  %-44s %8.1f ns/packet %9.1f MB/s\n", "RTP receiver + depacketiser + copy-out", full.nsPerPacket,
                full.mbPerSecond);
    // The counts add up both depacketisers over all their rounds, the untimed ones included.
    std::printf("  units dropped: %llu incomplete, %llu orphan fragments\n",
                static_cast<unsigned long long>(depack.Stats().incompleteUnits + depack2.Stats().incompleteUnits),
                static_cast<unsigned long long>(depack.Stats().orphanFragments + depack2.Stats().orphanFragments));
    return 0;
}
