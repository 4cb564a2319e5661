/*
 * Wraps the POSIX socket calls behind plain descriptors and dotted IPv4 strings. Opening a socket
 * prepares the peer or bind address first, then creates the descriptor, makes it non-blocking, and
 * binds or connects it. A returned descriptor belongs to the caller, while failed opens release
 * what they acquired. No state is kept here except errno, so callers read it straight after a
 * failure.
 */
#include "core/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Log.h"

int LastSocketError() { return errno; }

namespace {

std::string Dotted(const struct sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) std::snprintf(text, sizeof text, "0.0.0.0");
    return text;
}

std::string Dotted(const struct sockaddr* a, socklen_t length) {
    if (!a || a->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
        return "0.0.0.0";
    return Dotted(*reinterpret_cast<const struct sockaddr_in*>(a));
}

// Closes a socket that failed half-way, keeping the errno that is being reported.
void Discard(int fd) {
    // close() may overwrite errno, so the value is put back afterwards.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

// A server never calls the resolver, so resolved stays null and address is left untouched. A
// client owns the resolved list from getaddrinfo until one of its exits frees it. A UDP client is
// not connected here: the caller gets the descriptor and the resolved address as text.
int OpenSocket(const std::string& host, unsigned short port, bool tcp, bool server, std::string& address,
               int backlog) {
    const char* name = host.c_str();
    // The longest port text is "65535", five digits and a NUL, so it fits.
    char service[8];
    std::snprintf(service, sizeof service, "%hu", port);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;

    struct sockaddr_in bindAddress;
    std::memset(&bindAddress, 0, sizeof bindAddress);
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(port);
    // The wildcard is the default, and inet_pton below overwrites it only when the host is not
    // empty.
    bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);

    struct addrinfo* resolved = nullptr;
    if (!server) {
        const int rc = getaddrinfo(name, service, &hints, &resolved);
        if (rc != 0 || !resolved) {
            LogMessage(75, "%s getaddrinfo() error %d", name, rc);
            if (resolved) freeaddrinfo(resolved);
            return -1;
        }
    } else if (!host.empty() && inet_pton(AF_INET, name, &bindAddress.sin_addr) != 1) {
        // A server binds only to a literal address: a name lookup would stall the poll pass.
        LogMessage(75, "%s getaddrinfo() error %d", name, EAI_NONAME);
        return -1;
    }

    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) {
        LogMessage(75, "%s create socket error %d", name, LastSocketError());
        if (resolved) freeaddrinfo(resolved);
        return -1;
    }

    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        LogMessage(75, "%s enable non-blocking sockets error %d", name, LastSocketError());

    // A failed bind is only noted here and handled after the branches. Since this happens only to
    // a server, there is no resolved list to free on that path.
    bool bindFailed = false;
    if (server) {
        LogMessage(0, "%s connecting %s server socket on port %d.", name, tcp ? "TCP" : "UDP", port);
        // The option must be set before bind, which is where it takes effect.
        if (tcp) {
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
            bindFailed = true;
        } else if (tcp && ::listen(fd, backlog) != 0) {
            LogMessage(75, "%s listen socket port %d error %d", name, port, LastSocketError());
            Discard(fd);
            return -1;
        }
    } else if (tcp) {
        // On a non-blocking socket connect normally returns -1 with EINPROGRESS, which means the
        // handshake has started, not that it failed. Only the first resolved address is tried.
        if (::connect(fd, resolved->ai_addr, resolved->ai_addrlen) != 0 && errno != EAGAIN && errno != EINPROGRESS) {
            LogMessage(75, "%s connect socket error %d", name, LastSocketError());
            Discard(fd);
            freeaddrinfo(resolved);
            return -1;
        }
    }
    if (bindFailed) {
        LogMessage(75, "%s bind socket port %d error %d", name, port, LastSocketError());
        Discard(fd);
        return -1;
    }
    // Reached with a list only by a client. The text must be taken before the list is freed, as
    // ai_addr points into it.
    if (resolved) {
        address = Dotted(resolved->ai_addr, resolved->ai_addrlen);
        freeaddrinfo(resolved);
    }
    return fd;
}

int AcceptConnection(int listenFd, std::string& peer) {
    peer.clear();
    struct sockaddr_in from;
    // An in-out value: it enters as the room in from and comes back as the size of the address,
    // which Dotted checks.
    socklen_t length = sizeof from;
    std::memset(&from, 0, sizeof from);
    // Linux does not pass O_NONBLOCK on from the listening socket, so both flags are requested
    // again for the new one.
    const int fd = ::accept4(listenFd, reinterpret_cast<struct sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    peer = Dotted(reinterpret_cast<struct sockaddr*>(&from), length);
    return fd;
}

ssize_t ReceiveFrom(int fd, void* buffer, size_t length, std::string& peer) {
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    std::memset(&from, 0, sizeof from);
    const ssize_t n = ::recvfrom(fd, buffer, length, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLength);
    peer = n < 0 ? std::string("0.0.0.0") : Dotted(reinterpret_cast<struct sockaddr*>(&from), fromLength);
    return n;
}

// Both outputs stay untouched on failure. After a bind to port 0 this is how to learn which port
// the kernel picked.
bool GetLocalAddress(int fd, std::string& address, unsigned short* port) {
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    std::memset(&local, 0, sizeof local);
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return false;
    address = Dotted(reinterpret_cast<struct sockaddr*>(&local), length);
    if (port) *port = ntohs(local.sin_port);
    return true;
}
