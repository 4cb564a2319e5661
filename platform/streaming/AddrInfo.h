#pragma once
// A socket address as the layer passes it around: who sent a packet, where a report goes. A
// default-constructed one is "no address" (packets that came over the RTSP connection or a
// tunnel have no sender of their own).
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace transport {

class AddrInfo {
public:
    AddrInfo() = default;
    // Copies the address; a null or over-long one gives "no address".
    AddrInfo(const sockaddr* address, socklen_t length);

    bool IsSet() const { return length_ != 0; }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t Length() const { return length_; }
    int Family() const { return IsSet() ? storage_.ss_family : AF_UNSPEC; }
    // 0 without an address.
    uint16_t Port() const;
    // "a.b.c.d:port", "[v6]:port"; "-" without an address.
    std::string ToString() const;
    // Same family, host and port.
    bool operator==(const AddrInfo& other) const;
    bool operator!=(const AddrInfo& other) const { return !(*this == other); }

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

}  // namespace transport
