#pragma once
// A camera's pushed H.264 stream for the receiver tests: access units (delimiter, parameter sets,
// FU-A key slices, single-NAL P slices), the frames the host must get for them, their datagrams,
// and UDP sockets bound on loopback addresses to send them from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/common/RtpPacket.h"

namespace pushedrtp {

using testsupport::Bytes;

inline int BoundUdp(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

// One access unit as the camera sends it, and the frame the host must get for it.
struct AccessUnit {
    bool key = false;
    uint32_t timestamp = 0;
    std::vector<Bytes> payloads;
    Bytes frame;
};

// Frame 0 is a P frame (the window needs the end of a frame before the first one it sends, so it
// is never sent); 1 and 5 are key frames, the others P frames, 3000 ticks (33 ms) apart.
inline std::vector<AccessUnit> Stream() {
    std::vector<AccessUnit> units;
    for (int i = 0; i < 9; ++i) {
        AccessUnit u;
        u.key = (i == 1 || i == 5);
        u.timestamp = 90000 + 3000u * i;
        auto single = [&](const Bytes& nal) {
            u.payloads.push_back(nal);
            u.frame.insert(u.frame.end(), {0, 0, 0, 1});
            u.frame.insert(u.frame.end(), nal.begin(), nal.end());
        };
        if (u.key) {
            single({0x09, 0x10});
            single({0x67, 0x42, 0xC0, 0x1E, uint8_t(i)});
            single({0x68, 0xCE, 0x3C, 0x80});
            // An IDR slice in three FU-A fragments: start, middle, end.
            Bytes slice(3000);
            for (size_t k = 0; k < slice.size(); ++k) slice[k] = uint8_t(k * 7 + i);
            const size_t cut[] = {0, 1200, 2400, slice.size()};
            u.frame.insert(u.frame.end(), {0, 0, 0, 1, 0x65});
            for (int f = 0; f < 3; ++f) {
                Bytes p = {0x7C, uint8_t((f == 0 ? 0x80 : 0) | (f == 2 ? 0x40 : 0) | 5)};
                p.insert(p.end(), slice.begin() + cut[f], slice.begin() + cut[f + 1]);
                u.payloads.push_back(p);
                u.frame.insert(u.frame.end(), slice.begin() + cut[f], slice.begin() + cut[f + 1]);
            }
        } else {
            single({0x09, 0x30});
            single({0x41, 0x9A, uint8_t(i), 0x55, 0x66});
        }
        units.push_back(u);
    }
    return units;
}

struct Datagram {
    int unit;
    Bytes bytes;
};

inline std::vector<Datagram> Packetise(const std::vector<AccessUnit>& units, uint16_t firstSequence = 0xFFF0) {
    std::vector<Datagram> out;
    uint16_t seq = firstSequence;  // runs over 0xFFFF on the way
    for (size_t i = 0; i < units.size(); ++i)
        for (size_t k = 0; k < units[i].payloads.size(); ++k)
            out.push_back({int(i), testsupport::MakeRtp(seq++, units[i].timestamp, units[i].payloads[k],
                                                        k + 1 == units[i].payloads.size(), 0xCAFE)});
    return out;
}

// Sends d from fd to address:port.
inline bool SendTo(int fd, const Bytes& d, const char* address, unsigned short port) {
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

}  // namespace pushedrtp
