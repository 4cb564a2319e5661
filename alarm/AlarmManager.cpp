/*
 * Serves alarm connections from inside a caller's wait loop. FillFdSets opens or closes the
 * listener, drops connections that ran out of time and registers the descriptors to watch; after
 * the wait, Process reads the ready connections and then accepts. Each accepted connection becomes
 * a record in the transactions deque, which Receive fills until the peer closes or the window is
 * full, then closes and decodes. A record whose socketFd is -1 is finished and stays in the deque
 * for the caller to take, so loops over open connections have to skip it.
 */
#include "alarm/AlarmManager.h"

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
#include "core/LogRate.h"

namespace {

// Refuses signs, blanks and an empty text, so "-1" or " 80" does not reach the conversion in
// ListenTarget.
bool AllDigits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

AlarmManager::AlarmManager() = default;

AlarmManager::~AlarmManager() { CloseAll(); }

// Both outputs get their defaults first, so a rejected variable leaves the default standing; an
// empty host stands for all addresses. Port() passes log as false so that a mere query writes no
// lines.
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
        // Digits alone do not bound the value: "70000" passes AllDigits but fails the 65535 test,
        // which keeps the cast below from truncating.
        if (AllDigits(text) && TryStoll(value, text) && value >= 0 && value <= 65535)
            port = static_cast<unsigned short>(value);
        else if (log)
            LogMessage(50, "AlarmManager: %s \"%s\" is not a port number - using %d.", kPortVariable, text, kAlarmPort);
    }
}

unsigned short AlarmManager::Port() const {
    if (serverSocket != -1) return boundPort;
    // Not listening: the environment is read anew, so the answer can be 0 when the variable asks
    // for any free port.
    std::string host;
    unsigned short port = kAlarmPort;
    ListenTarget(host, port, false);
    return port;
}

int AlarmManager::ConnectionLimit() const {
    // 10 devices give max(26, 64) = 64 and 100 give 116; the device count starts to matter at 49
    // (65).
    return std::max(enabledDevices + kSpareConnections, kMinimumConnections);
}

// Finished records still waiting in the deque have no socket and do not count against the limit.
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
    // A requested port of 0 lets the system choose, so the real port has to be asked from the
    // socket; the requested one is the fallback.
    if (!GetLocalAddress(fd, address, &boundPort)) boundPort = port;
    LogMessage(25, "AlarmManager: Listening on port %d.", boundPort);
    return true;
}

int AlarmManager::FillFdSets(ipcam::DescriptorSet& set, int enabled) {
    if (enabled <= 0) {
        // The test keeps repeated passes while disabled from closing and logging again.
        if (serverSocket != -1 || !transactions.empty()) CloseAll();
        // The next enable creates the socket at once.
        lastAttempt = 0;
        enabledDevices = 0;
        acceptPausedUntil = 0;
        return -1;
    }
    enabledDevices = enabled;
    // Runs before the descriptors are added, so a connection closed here is not put in the set.
    DropIdle();

    if (serverSocket == -1) {
        const int64_t now = ipcam::MonoMillis();
        if (lastAttempt == 0 || now - lastAttempt >= kRetryMillis) {
            CreateServerSocket();
            // Stamped after the attempt, so the time it took does not shorten the delay. The floor
            // of 1 keeps a clock reading of 0 from passing for "no attempt yet". CloseAll leaves
            // the stamp alone, so a listener closed that way while enabled reopens no sooner than
            // kRetryMillis after this.
            lastAttempt = std::max<int64_t>(ipcam::MonoMillis(), 1);
        }
    }

    int highest = -1;
    // During an accept pause the listener is left out of the set while camera connections are
    // still watched, so their closing can free descriptors.
    if (serverSocket != -1 && ipcam::MonoMillis() >= acceptPausedUntil && set.Add(serverSocket, ipcam::kWatchRead))
        highest = serverSocket;
    for (const AlarmTransaction& t : transactions)
        if (t.socketFd != -1 && set.Add(t.socketFd, ipcam::kWatchRead)) highest = std::max(highest, t.socketFd);
    return highest;
}

// Replaces the whole list; connections already open from an address that is gone are not closed
// here.
void AlarmManager::SetCameraAddresses(const std::vector<std::string>& addresses) {
    std::vector<uint32_t> parsed;
    parsed.reserve(addresses.size());
    for (const std::string& text : addresses) {
        struct in_addr a;
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) parsed.push_back(a.s_addr);
    }
    // Network-order values do not sort in numeric address order, but binary_search needs just the
    // same order on both sides. unique needs the sort before it, to bring duplicates together.
    std::sort(parsed.begin(), parsed.end());
    parsed.erase(std::unique(parsed.begin(), parsed.end()), parsed.end());
    cameraAddresses.swap(parsed);
}

// With an empty list each peer is refused, so the addresses have to be set before connections are
// accepted.
bool AlarmManager::IsCameraAddress(const std::string& peer) const {
    struct in_addr a;
    if (inet_pton(AF_INET, peer.c_str(), &a) != 1) return false;
    return std::binary_search(cameraAddresses.begin(), cameraAddresses.end(), a.s_addr);
}

void AlarmManager::DropIdle() {
    const int64_t now = ipcam::MonoMillis();
    for (auto it = transactions.begin(); it != transactions.end();) {
        // The time runs from the accept, not from the last byte: a connection that sent something
        // at 29 s is still closed at 30 s.
        if (it->socketFd != -1 && now - it->acceptedMillis >= kIdleMillis) {
            ipcam::LogLimited(it->peerAddress, 50,
                              "AlarmManager(%s): No complete alarm message within %d s - connection closed.",
                              it->peerAddress.c_str(), static_cast<int>(kIdleMillis / 1000));
            CloseCamera(*it);
            // Erasing from a deque invalidates its other iterators, so the loop goes on from the
            // one returned.
            it = transactions.erase(it);
            continue;
        }
        ++it;
    }
}

// Reads come before the accept. An accept can evict a connection and be given its descriptor
// number, which the set may still mark readable for the old one. Reading first also frees places
// that finished messages held, so fewer connections need evicting.
void AlarmManager::Process(const ipcam::DescriptorSet& set) {
    for (auto it = transactions.begin(); it != transactions.end();) {
        // A true result keeps the record, whether it is still open or complete; false means its
        // socket is already closed and it can go.
        if (it->socketFd != -1 && set.Readable(it->socketFd) && !Receive(*it)) {
            it = transactions.erase(it);
            continue;
        }
        ++it;
    }
    if (serverSocket != -1 && set.Readable(serverSocket)) AcceptOne();
}

void AlarmManager::AcceptOne() {
    // Only refusals repeat the loop; a taken connection or a failed accept ends it, so one pass
    // adds at most one record.
    for (int refusals = 0; refusals < kRefusalsPerPass; ++refusals) {
        std::string peer;
        const int fd = AcceptConnection(serverSocket, peer);
        if (fd == -1) {
            const int error = LastSocketError();
            // Nothing is waiting, or a signal interrupted the call: a later pass tries again and
            // no line is logged.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
            // Out of descriptors the listening socket stays readable: rest it instead of spinning.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                acceptPausedUntil = ipcam::MonoMillis() + 1000;
            ipcam::LogLimited("", 75, "AlarmManager: Failed to accept new alarm transaction - error %d.", error);
            return;
        }
        if (!IsCameraAddress(peer)) {
            // Checked before anything is read: a stranger holds no room a camera needs.
            ::close(fd);
            ++refused;
            ipcam::LogLimited("", 50, "AlarmManager(%s): Connection from an address of no enabled camera refused.",
                              peer.c_str());
            continue;
        }
        int fromPeer = 0;
        for (const AlarmTransaction& t : transactions)
            if (t.socketFd != -1 && t.peerAddress == peer) ++fromPeer;
        // One eviction is enough in either branch. With 4 open from this peer, one of its own is
        // closed and the new one brings it back to 4; the total does not grow either, so the
        // overall limit needs no second test.
        if (fromPeer >= kConnectionsPerCamera) {
            ipcam::LogLimited(peer, 50,
                              "AlarmManager(%s): %d alarm connections open from this address (limit %d) - the "
                              "quietest one closed.", peer.c_str(), fromPeer, kConnectionsPerCamera);
            DropQuietest(&peer);
        } else if (OpenConnections() >= ConnectionLimit()) {
            ipcam::LogLimited("", 50, "AlarmManager(%s): %d alarm connections open (limit %d) - the quietest one closed.",
                              peer.c_str(), OpenConnections(), ConnectionLimit());
            DropQuietest(nullptr);
        }
        AlarmTransaction record(fd, peer);
        // acceptedMillis stays fixed for DropIdle, while activeMillis moves with each receive and
        // decides who DropQuietest picks.
        record.acceptedMillis = ipcam::MonoMillis();
        record.activeMillis = record.acceptedMillis;
        transactions.push_back(record);
        return;
    }
}

void AlarmManager::DropQuietest(const std::string* peer) {
    auto quietest = transactions.end();
    for (auto it = transactions.begin(); it != transactions.end(); ++it) {
        // Finished records are passed over: closing them would free no connection and would lose
        // an alarm not yet taken.
        if (it->socketFd == -1 || (peer && it->peerAddress != *peer)) continue;
        // On equal times the strict comparison keeps the one nearer the front, which was accepted
        // earlier.
        if (quietest == transactions.end() || it->activeMillis < quietest->activeMillis) quietest = it;
    }
    if (quietest == transactions.end()) return;
    CloseCamera(*quietest);
    transactions.erase(quietest);
    ++dropped;
}

void AlarmManager::CloseCamera(AlarmTransaction& record) {
    if (record.socketFd == -1) return;
    if (::close(record.socketFd) != 0) LogMessage(75, "AlarmManager: Camera socket close error %d.", LastSocketError());
    // The number is given up even when close failed, since a second close could hit a descriptor
    // opened in the meantime.
    record.socketFd = -1;
}

// True means keep the record: more bytes are to come, or the message is complete and decoded. On
// false the socket is closed and the caller must erase the record, which this method does not do
// itself.
bool AlarmManager::Receive(AlarmTransaction& record) {
    const char* peer = record.peerAddress.c_str();
    if (record.dataLength > AlarmTransaction::kWindowBytes) record.dataLength = AlarmTransaction::kWindowBytes;
    const uint32_t room = AlarmTransaction::kWindowBytes - record.dataLength;
    ssize_t n = 0;
    if (room > 0) {
        // A message may arrive in pieces. Chunks of 12 and 40 bytes land at offsets 0 and 12, and
        // the 0 returned once the peer closes ends the message with dataLength 52.
        n = ::recv(record.socketFd, record.data + record.dataLength, room, 0);
        if (n < 0) {
            const int error = LastSocketError();
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
            ipcam::LogLimited(record.peerAddress, 75, "AlarmManager(%s): Receive error %d. Abandoning alarm transaction.",
                              peer, error);
            CloseCamera(record);
            return false;
        }
    }
    if (n > 0) {
        LogMessage(0, "AlarmManager(%s): Received %d bytes at offset %d.", peer, static_cast<int>(n),
                   static_cast<int>(record.dataLength));
        record.dataLength += static_cast<uint32_t>(n);
        record.activeMillis = ipcam::MonoMillis();
        if (record.dataLength < AlarmTransaction::kWindowBytes) return true;
        // A full window ends the message: the first 255 bytes are all that is read of it.
        unsigned char more;
        // Tells a message of exactly 255 bytes from a longer one. The peek does not wait, so a
        // rest still on its way goes unreported.
        if (::recv(record.socketFd, &more, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            ipcam::LogLimited(record.peerAddress, 50,
                              "AlarmManager(%s): Alarm message longer than %u bytes - the rest is ignored.", peer,
                              AlarmTransaction::kWindowBytes);
    } else if (record.dataLength == 0) {
        LogMessage(0, "AlarmManager(%s): Camera disconnected without sending any bytes.", peer);
    }
    record.complete = true;
    CloseCamera(record);
    // dataLength can be 255 here, so the buffer must have room for one byte more than the window.
    record.data[record.dataLength] = 0;
    // An empty connection comes here too and is rejected as too short, which makes Process erase
    // its record.
    return ParseAlarm(record);
}

bool AlarmManager::ParseAlarm(AlarmTransaction& record) { return record.Decode(ipcam::WallSeconds()); }

void AlarmManager::ReportUntaken(const AlarmMessage& record) {
    ipcam::LogLimited(record.peerAddress, 50, "AlarmManager(%s): Alarm (MAC %s) taken by no device - ignored.",
                      record.peerAddress.c_str(), record.macAddress.empty() ? "none" : record.macAddress.c_str());
}

// Complete records that were not yet taken are lost as well. Camera addresses, counters and the
// accept pause stay as they are.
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
