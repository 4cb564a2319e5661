#include "platform/streaming/AddrInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace transport {

AddrInfo::AddrInfo(const sockaddr* address, socklen_t length) {
    if (!address || length == 0 || length > sizeof storage_) return;
    if (address->sa_family == AF_INET && length < sizeof(sockaddr_in)) return;
    if (address->sa_family == AF_INET6 && length < sizeof(sockaddr_in6)) return;
    std::memcpy(&storage_, address, length);
    length_ = length;
}

uint16_t AddrInfo::Port() const {
    if (!IsSet()) return 0;
    if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
    if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
    return 0;
}

std::string AddrInfo::ToString() const {
    char text[INET6_ADDRSTRLEN] = {0};
    if (storage_.ss_family == AF_INET && IsSet()) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage_);
        if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return "-";
        return std::string(text) + ":" + std::to_string(Port());
    }
    if (storage_.ss_family == AF_INET6 && IsSet()) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage_);
        if (!inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text)) return "-";
        return "[" + std::string(text) + "]:" + std::to_string(Port());
    }
    return "-";
}

bool AddrInfo::operator==(const AddrInfo& other) const {
    if (!IsSet() || !other.IsSet()) return IsSet() == other.IsSet();
    if (storage_.ss_family != other.storage_.ss_family || Port() != other.Port()) return false;
    if (storage_.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(storage_).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(other.storage_).sin_addr.s_addr;
    if (storage_.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(storage_).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(other.storage_).sin6_addr, sizeof(in6_addr)) == 0;
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

}  // namespace transport
