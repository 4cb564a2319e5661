#include "input/RtpReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/LogRate.h"
#include "core/Socket.h"

namespace {

std::string Dotted(const struct sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

RtpReceiver::RtpReceiver(std::string name, std::string subject) : name_(std::move(name)), subject_(std::move(subject)) {}

RtpReceiver::~RtpReceiver() { Close(); }

bool RtpReceiver::Open(unsigned short port, const std::vector<std::string>& senders, const std::string& bindAddress) {
    Close();
    std::string unused;
    const int fd = OpenSocket(bindAddress, port, false, true, unused);
    if (fd < 0) {
        LogMessage(75, "(%s): Failed to open UDP port %u for the video stream.", name_.c_str(), port);
        return false;
    }
    const int bytes = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    fd_ = fd;
    port_ = port;
    GetLocalAddress(fd_, unused, &port_);
    SetSenders(senders);
    unassembled_ = false;
    return true;
}

void RtpReceiver::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

void RtpReceiver::SetSenders(const std::vector<std::string>& senders) {
    senders_.clear();
    for (const std::string& s : senders) {
        struct in_addr a;
        if (inet_pton(AF_INET, s.c_str(), &a) == 1) senders_.push_back(a);
    }
}

bool RtpReceiver::FromCamera(const struct sockaddr_in& from) const {
    if (from.sin_family != AF_INET) return false;
    for (const struct in_addr& a : senders_)
        if (a.s_addr == from.sin_addr.s_addr) return true;
    return false;
}

int RtpReceiver::FillFdSets(ipcam::DescriptorSet& set) const {
    if (fd_ < 0 || !set.Add(fd_, ipcam::kWatchRead)) return -1;
    return fd_;
}

uint32_t RtpReceiver::ProcessFdSets(const ipcam::DescriptorSet& set, RtpDatagramWindow& window,
                                    const Assemble& assemble) {
    if (fd_ < 0 || !set.Readable(fd_)) return 0;
    return Receive(window, assemble);
}

uint32_t RtpReceiver::Receive(RtpDatagramWindow& window, const Assemble& assemble) {
    uint32_t fromCamera = 0;
    if (fd_ < 0) return 0;
    for (int n = 0; n < kDatagramsPerPass; ++n) {
        // The sender first, so that a stranger's datagram never reaches the window.
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        std::memset(&from, 0, sizeof from);
        const ssize_t size = ::recvfrom(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                                        reinterpret_cast<struct sockaddr*>(&from), &fromLength);
        if (size < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ipcam::LogLimited(subject_, 50, "(%s): UDP receive error %d on port %u.", name_.c_str(), errno, port_);
            break;
        }
        if (!FromCamera(from)) {
            ::recv(fd_, nullptr, 0, MSG_DONTWAIT);
            ++counters_.foreign;
            ipcam::LogLimited(subject_, 50, "(%s): Datagram from %s on UDP port %u ignored: not the camera's address.",
                              name_.c_str(), Dotted(from).c_str(), port_);
            continue;
        }
        uint32_t index = 0;
        uint8_t* slot = NextSlot(window, &index);
        // MSG_TRUNC gives the datagram's real length, so one beyond a slot is refused, not cut.
        const ssize_t got = ::recv(fd_, slot, RtpDatagramWindow::kSlotBytes, MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ++fromCamera;
        Take(window, index, static_cast<size_t>(got), assemble);
    }
    if (unassembled_) {
        unassembled_ = false;
        assemble();
    }
    return fromCamera;
}

void RtpReceiver::Offer(const uint8_t* data, size_t length, RtpDatagramWindow& window, const Assemble& assemble) {
    uint32_t index = 0;
    uint8_t* slot = NextSlot(window, &index);
    if (data && length) std::memcpy(slot, data, std::min<size_t>(length, RtpDatagramWindow::kSlotBytes));
    Take(window, index, length, assemble);
    if (unassembled_) {
        unassembled_ = false;
        assemble();
    }
}

uint8_t* RtpReceiver::NextSlot(RtpDatagramWindow& window, uint32_t* index) {
    bool wasReset = false;
    uint8_t* slot = window.AcquireSlot(index, &wasReset);
    if (wasReset) {
        ++counters_.windowResets;
        ipcam::LogLimited(subject_, 50, "(%s): RTP datagram window full - starting over.", name_.c_str());
    }
    return slot;
}

void RtpReceiver::Take(RtpDatagramWindow& window, uint32_t index, size_t length, const Assemble& assemble) {
    ++counters_.datagrams;
    const uint32_t bounded = length > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(length);
    bool firstOfSync = false;
    uint8_t marker = 0;
    std::string message;
    if (!window.AcceptDatagram(index, bounded, &firstOfSync, &marker, message)) {
        ++counters_.refused;
        if (!message.empty()) ipcam::LogLimited(subject_, 50, "(%s): %s.", name_.c_str(), message.c_str());
        return;
    }
    ++counters_.accepted;
    unassembled_ = true;
    // A frame can only have become complete with its last datagram; the others wait for the
    // pass's end.
    if (marker) {
        unassembled_ = false;
        assemble();
    }
}
