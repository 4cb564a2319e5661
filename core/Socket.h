#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// Small socket helpers shared by the poll loop, the alarm server and the inputs. IPv4 only.

// The calling thread's last system error number (errno).
int LastSocketError();

// A non-blocking, close-on-exec socket: TCP or UDP, listening/bound (server) or connecting
// (client). A server binds to host when it is a numeric IPv4 address and to the wildcard address
// when host is empty; a TCP server listens with the given backlog and allows a quick re-bind after
// a restart (SO_REUSEADDR, which on Linux still refuses a port another socket listens on). A
// client resolves host and port, a TCP client starts connecting (the connection completes later),
// and address becomes the dotted form of the resolved address. The descriptor, or -1 (logged at
// 75).
int OpenSocket(const std::string& host, unsigned short port, bool tcp, bool server, std::string& address,
               int backlog = 5);

// Accepts one pending connection as a non-blocking, close-on-exec socket. peer is emptied, then
// set to the peer's dotted IPv4 address. The new descriptor, or -1 (errno tells why).
int AcceptConnection(int listenFd, std::string& peer);

// One recvfrom; peer becomes the sender's dotted address (0.0.0.0 when the call failed or the
// sender is not IPv4). What recvfrom returns.
ssize_t ReceiveFrom(int fd, void* buffer, size_t length, std::string& peer);

// The dotted local address (and port, when asked) of a socket; false when getsockname fails.
bool GetLocalAddress(int fd, std::string& address, unsigned short* port = nullptr);
