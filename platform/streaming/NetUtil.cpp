#include "platform/streaming/NetUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace transport {
namespace net {

namespace {

std::string StripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool Lookup(const std::string& host, uint16_t port, int family, int flags, sockaddr_storage& out,
            socklen_t& length, std::string* error) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0 || !result) {
        if (error) *error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        if (result) freeaddrinfo(result);
        return false;
    }
    bool ok = false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof out) {
            memset(&out, 0, sizeof out);
            memcpy(&out, ai->ai_addr, ai->ai_addrlen);
            length = static_cast<socklen_t>(ai->ai_addrlen);
            ok = true;
            break;
        }
    }
    freeaddrinfo(result);
    if (!ok && error) *error = "no IPv4 or IPv6 address";
    return ok;
}

}  // namespace

bool ParseNumericAddress(const std::string& text, sockaddr_storage& out, socklen_t& length) {
    const std::string host = StripBrackets(text);
    if (host.empty()) return false;
    return Lookup(host, 0, AF_UNSPEC, AI_NUMERICHOST | AI_NUMERICSERV, out, length, nullptr);
}

bool ResolveAddress(const std::string& hostText, uint16_t port, int family, sockaddr_storage& out,
                    socklen_t& length, std::string& error) {
    const std::string host = StripBrackets(hostText);
    if (host.empty()) {
        error = "no host";
        return false;
    }
    if (Lookup(host, port, AF_UNSPEC, AI_NUMERICHOST | AI_NUMERICSERV, out, length, nullptr)) return true;
    return Lookup(host, port, family, AI_ADDRCONFIG | AI_NUMERICSERV, out, length, &error);
}

std::string FormatAddress(const sockaddr* address, socklen_t length, bool withPort) {
    char text[INET6_ADDRSTRLEN] = "";
    if (!address) return std::string();
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        std::string s = text;
        if (withPort) s += ":" + std::to_string(ntohs(in->sin_port));
        return s;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        if (!withPort) return text;
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

uint16_t AddressPort(const sockaddr* address) {
    if (!address) return 0;
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

void SetAddressPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
}

namespace {
// The IPv4 address of an AF_INET or IPv4-mapped AF_INET6 address.
bool V4Of(const sockaddr* a, uint32_t& v4) {
    if (a->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&x)) {
            memcpy(&v4, x.s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}
}  // namespace

bool SameHost(const sockaddr* a, const sockaddr* b) {
    if (!a || !b) return false;
    uint32_t va = 0, vb = 0;
    const bool a4 = V4Of(a, va), b4 = V4Of(b, vb);
    if (a4 || b4) return a4 && b4 && va == vb;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

int SetReceiveBuffer(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return -1;
    return granted;
}

int FamilyFromOption(const std::string& value) {
    if (value == "V4" || value == "v4") return AF_INET;
    if (value == "V6" || value == "v6") return AF_INET6;
    return AF_UNSPEC;
}

}  // namespace net
}  // namespace transport
