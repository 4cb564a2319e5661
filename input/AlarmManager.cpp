#include "input/AlarmManager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/Socket.h"
#include "core/Clock.h"
#include "core/Convert.h"
#include "core/Log.h"

namespace {

// " (N more since the last report)" when lines were left out, else "".
std::string Skipped(int skipped) {
    if (skipped <= 0) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, " (%d more since the last report)", skipped);
    return text;
}

bool AllDigits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

bool AlarmManager::Limiter::Due(int& skippedOut) {
    const int64_t now = ipcam::MonoMillis();
    if (used && now - last < kReportMillis) {
        ++skipped;
        return false;
    }
    used = true;
    last = now;
    skippedOut = skipped;
    skipped = 0;
    return true;
}

AlarmManager::AlarmManager() = default;

AlarmManager::~AlarmManager() { CloseAll(); }

void AlarmManager::ListenTarget(std::string& host, unsigned short& port, bool log) {
    host.clear();
    port = kAlarmPort;
    const char* bind = std::getenv(kBindVariable);
    if (bind && *bind) {
        struct in_addr parsed;
        if (inet_pton(AF_INET, bind, &parsed) == 1)
            host = bind;
        else if (log)
            LogMessage(50, "AlarmManager: %s \"%s\" is not an IPv4 address - listening on all addresses.",
                       kBindVariable, bind);
    }
    const char* text = std::getenv(kPortVariable);
    if (text && *text) {
        int64_t value = -1;
        if (AllDigits(text) && TryStoll(value, text) && value >= 0 && value <= 65535)
            port = static_cast<unsigned short>(value);
        else if (log)
            LogMessage(50, "AlarmManager: %s \"%s\" is not a port number - using %d.", kPortVariable, text, kAlarmPort);
    }
}

unsigned short AlarmManager::Port() const {
    if (serverSocket != -1) return boundPort;
    std::string host;
    unsigned short port = kAlarmPort;
    ListenTarget(host, port, false);
    return port;
}

int AlarmManager::ConnectionLimit() const {
    return std::max(enabledDevices + kSpareConnections, kMinimumConnections);
}

int AlarmManager::OpenConnections() const {
    int open = 0;
    for (const AlarmTransaction& t : transactions)
        if (t.socketFd != -1) ++open;
    return open;
}

bool AlarmManager::CreateServerSocket() {
    LogMessage(25, "%s", "AlarmManager: Creating alarm server socket.");
    std::string host, unused;
    unsigned short port = kAlarmPort;
    ListenTarget(host, port, true);
    const int fd = OpenSocket(host, port, true, true, unused, kListenBacklog);
    if (fd == -1) {
        LogMessage(50, "%s", "AlarmManager: Failed to create alarm server socket - retry delayed.");
        return false;
    }
    serverSocket = fd;
    std::string address;
    if (!GetLocalAddress(fd, address, &boundPort)) boundPort = port;
    LogMessage(25, "AlarmManager: Listening on port %d.", boundPort);
    return true;
}

int AlarmManager::FillFdSets(ipcam::DescriptorSet& set, int enabled) {
    if (enabled <= 0) {
        if (serverSocket != -1 || !transactions.empty()) CloseAll();
        // The next enable creates the socket at once.
        lastAttempt = 0;
        enabledDevices = 0;
        acceptPausedUntil = 0;
        return -1;
    }
    enabledDevices = enabled;
    DropIdle();

    if (serverSocket == -1) {
        const int64_t now = ipcam::MonoMillis();
        if (lastAttempt == 0 || now - lastAttempt >= kRetryMillis) {
            CreateServerSocket();
            lastAttempt = std::max<int64_t>(ipcam::MonoMillis(), 1);
        }
    }

    int highest = -1;
    if (serverSocket != -1 && ipcam::MonoMillis() >= acceptPausedUntil && set.Add(serverSocket, ipcam::kWatchRead))
        highest = serverSocket;
    for (const AlarmTransaction& t : transactions)
        if (t.socketFd != -1 && set.Add(t.socketFd, ipcam::kWatchRead)) highest = std::max(highest, t.socketFd);
    return highest;
}

void AlarmManager::DropIdle() {
    const int64_t now = ipcam::MonoMillis();
    for (auto it = transactions.begin(); it != transactions.end();) {
        if (it->socketFd != -1 && now - it->acceptedMillis >= kIdleMillis) {
            int skipped = 0;
            if (idle.Due(skipped))
                LogMessage(50, "AlarmManager(%s): No complete alarm message within %d s - connection closed.%s",
                           it->peerAddress.c_str(), static_cast<int>(kIdleMillis / 1000), Skipped(skipped).c_str());
            CloseCamera(*it);
            it = transactions.erase(it);
            continue;
        }
        ++it;
    }
}

void AlarmManager::Process(const ipcam::DescriptorSet& set) {
    for (auto it = transactions.begin(); it != transactions.end();) {
        if (it->socketFd != -1 && set.Readable(it->socketFd) && !Receive(*it)) {
            it = transactions.erase(it);
            continue;
        }
        ++it;
    }
    if (serverSocket != -1 && set.Readable(serverSocket)) AcceptOne();
}

void AlarmManager::AcceptOne() {
    std::string peer;
    const int fd = AcceptConnection(serverSocket, peer);
    if (fd == -1) {
        const int error = LastSocketError();
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        // Out of descriptors the listening socket stays readable: rest it instead of spinning.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            acceptPausedUntil = ipcam::MonoMillis() + 1000;
        int skipped = 0;
        if (acceptErrors.Due(skipped))
            LogMessage(75, "AlarmManager: Failed to accept new alarm transaction - error %d.%s", error,
                       Skipped(skipped).c_str());
        return;
    }
    const int open = OpenConnections();
    if (open >= ConnectionLimit()) {
        ::close(fd);
        int skipped = 0;
        if (refusals.Due(skipped))
            LogMessage(50, "AlarmManager(%s): %d alarm connections open (limit %d) - connection refused.%s",
                       peer.c_str(), open, ConnectionLimit(), Skipped(skipped).c_str());
        return;
    }
    AlarmTransaction record(fd, peer);
    record.acceptedMillis = ipcam::MonoMillis();
    transactions.push_back(record);
}

void AlarmManager::CloseCamera(AlarmTransaction& record) {
    if (record.socketFd == -1) return;
    if (::close(record.socketFd) != 0) LogMessage(75, "AlarmManager: Camera socket close error %d.", LastSocketError());
    record.socketFd = -1;
}

bool AlarmManager::Receive(AlarmTransaction& record) {
    const char* peer = record.peerAddress.c_str();
    if (record.dataLength > AlarmTransaction::kWindowBytes) record.dataLength = AlarmTransaction::kWindowBytes;
    const uint32_t room = AlarmTransaction::kWindowBytes - record.dataLength;
    ssize_t n = 0;
    if (room > 0) {
        n = ::recv(record.socketFd, record.data + record.dataLength, room, 0);
        if (n < 0) {
            const int error = LastSocketError();
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
            LogMessage(75, "AlarmManager(%s): Receive error %d. Abandoning alarm transaction.", peer, error);
            CloseCamera(record);
            return false;
        }
    }
    if (n > 0) {
        LogMessage(0, "AlarmManager(%s): Received %d bytes at offset %d.", peer, static_cast<int>(n),
                   static_cast<int>(record.dataLength));
        record.dataLength += static_cast<uint32_t>(n);
        if (record.dataLength < AlarmTransaction::kWindowBytes) return true;
        // A full window ends the message: the first 255 bytes are all that is read of it.
        unsigned char more;
        if (::recv(record.socketFd, &more, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            LogMessage(50, "AlarmManager(%s): Alarm message longer than %u bytes - the rest is ignored.", peer,
                       AlarmTransaction::kWindowBytes);
    } else if (record.dataLength == 0) {
        LogMessage(0, "AlarmManager(%s): Camera disconnected without sending any bytes.", peer);
    }
    record.complete = true;
    CloseCamera(record);
    record.data[record.dataLength] = 0;
    return ParseAlarm(record);
}

bool AlarmManager::ParseAlarm(AlarmTransaction& record) { return record.Decode(ipcam::WallSeconds()); }

void AlarmManager::ReportUntaken(const AlarmTransaction& record) {
    int skipped = 0;
    if (untaken.Due(skipped))
        LogMessage(50, "AlarmManager(%s): Alarm (MAC %s) taken by no device - ignored.%s", record.peerAddress.c_str(),
                   record.macAddress.empty() ? "none" : record.macAddress.c_str(), Skipped(skipped).c_str());
}

void AlarmManager::CloseAll() {
    if (serverSocket != -1) {
        if (::close(serverSocket) != 0)
            LogMessage(75, "AlarmManager: Server socket close error %d.", LastSocketError());
        else
            LogMessage(25, "%s", "AlarmManager: Closed server socket.");
        serverSocket = -1;
    }
    for (AlarmTransaction& t : transactions) {
        if (t.socketFd == -1) continue;
        if (::close(t.socketFd) != 0)
            LogMessage(75, "AlarmManager: Camera socket close error %d.", LastSocketError());
        else
            LogMessage(25, "%s", "AlarmManager: Closed camera socket.");
        t.socketFd = -1;
    }
    transactions.clear();
}
