#pragma once
// Socket helpers of the streaming transports: address resolution, address texts and comparison,
// receive buffers.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace transport {
namespace net {

// Resolves host (a literal, with or without IPv6 brackets, or a name) and port. family: AF_INET,
// AF_INET6 or AF_UNSPEC (only names are resolved by it; literals stand for themselves). Names
// are resolved through the system resolver and may block for its time-out.
bool ResolveAddress(const std::string& host, uint16_t port, int family, sockaddr_storage& out, socklen_t& length,
                    std::string& error);
// A numeric literal only (no resolver); IPv4-mapped forms are accepted.
bool ParseNumericAddress(const std::string& text, sockaddr_storage& out, socklen_t& length);
// "a.b.c.d:port" or "[v6]:port"; without the port when withPort is false.
std::string FormatAddress(const sockaddr* address, socklen_t length, bool withPort = true);
uint16_t AddressPort(const sockaddr* address);
void SetAddressPort(sockaddr_storage& address, uint16_t port);
// Same host (the port is not compared); an IPv4 address equals its IPv4-mapped IPv6 form.
bool SameHost(const sockaddr* a, const sockaddr* b);
// Asks for a receive buffer of at least bytes and returns what the kernel granted (as it counts
// it: twice the payload room it reserves), -1 when it could not be read back.
int SetReceiveBuffer(int fd, int bytes);
// The family option ("IP": "V4", "V6") as an address family; AF_UNSPEC for anything else.
int FamilyFromOption(const std::string& value);

}  // namespace net
}  // namespace transport
