#include "platform/streaming/GroupsockTransport.h"

#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/streaming/NetUtil.h"
#include "platform/streaming/StreamingEnvironment.h"

namespace transport {

namespace {
// Room for the largest UDP payload, and one byte to see that a datagram was larger.
constexpr size_t kDatagramRoom = 65536;
// The kernel's receive-buffer cap is the same for every socket: say it once per process.
bool g_receiveCapLogged = false;

// Room for one recvmmsg call. Shared by every transport of the thread rather than held by each:
// a batch is 2 MiB, and only one drains at a time.
struct ReceiveBatch {
    // Not cleared: the kernel touches only the pages datagrams fill.
    std::unique_ptr<unsigned char[]> room{new unsigned char[kDatagramRoom * GroupsockTransport::kReceiveBatch]};
    mmsghdr messages[GroupsockTransport::kReceiveBatch];
    iovec slots[GroupsockTransport::kReceiveBatch];
    sockaddr_storage from[GroupsockTransport::kReceiveBatch];

    ReceiveBatch() {
        memset(messages, 0, sizeof messages);
        for (int k = 0; k < GroupsockTransport::kReceiveBatch; ++k) {
            slots[k].iov_base = Slot(k);
            slots[k].iov_len = kDatagramRoom;
            messages[k].msg_hdr.msg_iov = &slots[k];
            messages[k].msg_hdr.msg_iovlen = 1;
            messages[k].msg_hdr.msg_name = &from[k];
        }
    }
    unsigned char* Slot(int k) { return room.get() + static_cast<size_t>(k) * kDatagramRoom; }
    // Of the headers set up above, the kernel writes back only the address length (with the
    // flags and the received length, which it does not read): a drain resets just that.
    void Arm(unsigned count) {
        for (unsigned k = 0; k < count; ++k) messages[k].msg_hdr.msg_namelen = sizeof from[k];
    }
};

// Batches made once and kept: a sink that runs another drain from inside a delivery (a nested
// event loop) gets a batch of its own instead of overwriting the datagrams not yet handed on.
thread_local std::vector<std::unique_ptr<ReceiveBatch>> g_idleBatches;

class ReceiveBatchLease {
public:
    ReceiveBatchLease() {
        if (g_idleBatches.empty()) {
            batch_.reset(new ReceiveBatch);
        } else {
            batch_ = std::move(g_idleBatches.back());
            g_idleBatches.pop_back();
        }
    }
    ~ReceiveBatchLease() { g_idleBatches.push_back(std::move(batch_)); }
    ReceiveBatchLease(const ReceiveBatchLease&) = delete;
    ReceiveBatchLease& operator=(const ReceiveBatchLease&) = delete;
    ReceiveBatch& Get() { return *batch_; }

private:
    std::unique_ptr<ReceiveBatch> batch_;
};
}  // namespace

GroupsockTransport::GroupsockTransport(UsageEnvironment& env, const ContentStreamUri& uri,
                                       Authenticator& authenticator, std::shared_ptr<Options> options,
                                       ErrorCallback onError, StatusCallback onStatus)
    : RtspTcpTransport(env, uri, authenticator, std::move(options), std::move(onError), std::move(onStatus)) {}

GroupsockTransport::~GroupsockTransport() {
    for (auto& b : bindings_) Close(*b);
    bindings_.clear();
}

int GroupsockTransport::Family() const {
    if (HavePeer()) return peer_.ss_family;
    sockaddr_storage a;
    socklen_t len = 0;
    if (net::ParseNumericAddress(uri_.host, a, len)) return a.ss_family;
    std::string family;
    if (options_ && options_->Find("IP", family) && net::FamilyFromOption(family) == AF_INET6) return AF_INET6;
    return AF_INET;
}

GroupsockTransport::Binding* GroupsockTransport::Find(const SubsessionRecord* record) {
    for (auto& b : bindings_)
        if (b->record.get() == record) return b.get();
    return nullptr;
}

GroupsockTransport::Binding* GroupsockTransport::FindFd(int fd) {
    for (auto& b : bindings_)
        if (b->rtpFd == fd || b->rtcpFd == fd) return b.get();
    return nullptr;
}

int GroupsockTransport::OpenUdp(int family, uint16_t port, std::string& error) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        error = std::string("no UDP socket: ") + strerror(errno);
        return -1;
    }
    sockaddr_storage local;
    memset(&local, 0, sizeof local);
    socklen_t len;
    if (family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
        error = std::string("bind: ") + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool GroupsockTransport::Bind(Binding& b) {
    const int family = Family();
    std::string error = "no even port free";
    for (int attempt = 0; attempt < kPortPairAttempts; ++attempt) {
        int rtp = OpenUdp(family, 0, error);
        if (rtp < 0) {
            if (error.find("no UDP") == 0) break;
            continue;
        }
        sockaddr_storage local;
        socklen_t len = sizeof local;
        if (getsockname(rtp, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            close(rtp);
            continue;
        }
        const uint16_t port = net::AddressPort(reinterpret_cast<sockaddr*>(&local));
        // RTP takes the even port, RTCP the odd one above it.
        if (port == 0 || (port & 1) || port == 65535) {
            close(rtp);
            continue;
        }
        int rtcp = OpenUdp(family, static_cast<uint16_t>(port + 1), error);
        if (rtcp < 0) {
            close(rtp);
            if (error.find("no UDP") == 0) break;
            continue;
        }
        int64_t asked = kMinUdpReceiveBuffer;
        int64_t option = 0;
        if (options_ && options_->FindInt("RBuffSize", option) && option > asked && option <= 64 * 1024 * 1024)
            asked = option;
        granted_ = net::SetReceiveBuffer(rtp, static_cast<int>(asked));
        if (granted_ >= 0 && granted_ / 2 < asked && !g_receiveCapLogged) {
            g_receiveCapLogged = true;
            transport::Log(50,
                           "%s: receive buffer of %lld bytes asked for RTP sockets, the kernel grants %d "
                           "(net.core.rmem_max limits it)",
                           Name(), static_cast<long long>(asked), granted_ / 2);
        }
        b.rtpFd = rtp;
        b.rtcpFd = rtcp;
        b.record->clientRtpPort = port;
        b.record->clientRtcpPort = static_cast<uint16_t>(port + 1);
        Watch(rtp, false);
        Watch(rtcp, true);
        return true;
    }
    transport::Log(75, "%s: no UDP port pair for %s: %s", Name(), b.record->controlUrl.c_str(), error.c_str());
    return false;
}

void GroupsockTransport::Watch(int fd, bool rtcp) {
    std::weak_ptr<RtspTcpTransport> weak = weak_from_this();
    const bool shared = !weak.expired();
    env_.taskScheduler().setSocketHandler(fd, kSocketReadable, [this, weak, shared, fd, rtcp](int) {
        std::shared_ptr<RtspTcpTransport> keep;
        if (shared) {
            keep = weak.lock();
            if (!keep) return;
        }
        Drain(fd, rtcp);
    });
}

void GroupsockTransport::Drain(int fd, bool rtcp) {
    ReceiveBatchLease lease;
    ReceiveBatch& batch = lease.Get();
    int left = kMaxDatagramsPerPass;
    while (left > 0) {
        Binding* b = FindFd(fd);
        if (!b) return;  // closed by a sink
        const uint64_t id = b->id;
        const unsigned want = static_cast<unsigned>(std::min(left, kReceiveBatch));
        batch.Arm(want);
        const int got = recvmmsg(fd, batch.messages, want, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                --left;
                continue;
            }
            // EAGAIN: drained. Anything else (an ICMP error of an earlier send) is not fatal.
            return;
        }
        if (got == 0) return;
        left -= got;
        for (int k = 0; k < got; ++k) {
            // A sink may have closed the subsession, or its descriptor number gone to another one:
            // the rest of the batch belonged to the socket that is gone.
            if (k > 0) {
                b = FindFd(fd);
                if (!b || b->id != id) return;
            }
            const mmsghdr& m = batch.messages[k];
            Take(*b, rtcp, batch.Slot(k), m.msg_len, kDatagramRoom, batch.from[k], m.msg_hdr.msg_namelen);
        }
        if (got < static_cast<int>(want)) return;  // drained
    }
}

void GroupsockTransport::Take(Binding& b, bool rtcp, unsigned char* data, size_t length, size_t room,
                              const sockaddr_storage& from, socklen_t fromLength) {
    const sockaddr* f = reinterpret_cast<const sockaddr*>(&from);
    const bool fromServer = HavePeer() && net::SameHost(f, reinterpret_cast<const sockaddr*>(&peer_));
    const bool fromSource = b.sourceLength > 0 && net::SameHost(f, reinterpret_cast<sockaddr*>(&b.source));
    const size_t size = length > room ? room : length;
    bool take = fromServer || fromSource || b.latch.FromLatched(f);
    if (fromServer || fromSource) {
        if (!rtcp) b.latch.OnServerDatagram();
    } else if (!take && !rtcp &&
               b.latch.OnForeignRtp(f, data, size, env_.monoMillis()) == UdpSourceLatch::Verdict::kLatched) {
        transport::Log(50, "%s: the stream of %s comes from %s, not from the server's address %s; taken from there",
                       Name(), b.record->controlUrl.c_str(), net::FormatAddress(f, fromLength, false).c_str(),
                       net::FormatAddress(reinterpret_cast<const sockaddr*>(&peer_), peerLength_, false).c_str());
        take = true;
    }
    if (!take) {
        ++foreign_;
        env_.logPeer(50, "%s: datagram from %s on port %u dropped: the stream comes from %s", Name(),
                     net::FormatAddress(f, fromLength).c_str(),
                     rtcp ? b.record->clientRtcpPort : b.record->clientRtpPort,
                     b.sourceLength ? net::FormatAddress(reinterpret_cast<sockaddr*>(&b.source), b.sourceLength,
                                                         false).c_str()
                                    : net::FormatAddress(reinterpret_cast<const sockaddr*>(&peer_), peerLength_,
                                                         false).c_str());
        return;
    }
    if (length > room || length == 0) {
        if (length > 0)
            env_.logPeer(50, "%s: datagram of %zd bytes is larger than a packet may be; dropped", Name(),
                         static_cast<ssize_t>(length));
        return;
    }
    ++datagrams_;
    std::shared_ptr<SubsessionRecord> hold = b.record;
    if (rtcp)
        hold->DeliverRtcp(data, static_cast<unsigned>(length));
    else
        hold->DeliverRtp(data, static_cast<unsigned>(length));
}

void GroupsockTransport::Close(Binding& b) {
    TaskScheduler& s = env_.taskScheduler();
    if (b.rtpFd >= 0) {
        s.clearSocketHandler(b.rtpFd);
        close(b.rtpFd);
        b.rtpFd = -1;
    }
    if (b.rtcpFd >= 0) {
        s.clearSocketHandler(b.rtcpFd);
        close(b.rtcpFd);
        b.rtcpFd = -1;
    }
    if (b.record) {
        b.record->clientRtpPort = 0;
        b.record->clientRtcpPort = 0;
    }
}

bool GroupsockTransport::RegisterSubsession(std::shared_ptr<SubsessionRecord> record) {
    if (!record) return false;
    RtspTcpTransport::RegisterSubsession(record);
    if (record->streamUsingTcp) {
        // Moved onto the RTSP connection: its ports are not needed.
        for (size_t i = 0; i < bindings_.size(); ++i) {
            if (bindings_[i]->record == record) {
                Close(*bindings_[i]);
                bindings_.erase(bindings_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        return true;
    }
    Binding* b = Find(record.get());
    if (!b) {
        std::unique_ptr<Binding> fresh(new Binding);
        fresh->record = record;
        fresh->id = ++nextBindingId_;
        if (!Bind(*fresh)) return false;
        bindings_.push_back(std::move(fresh));
        b = bindings_.back().get();
    }
    b->sourceLength = 0;
    // What SETUP agreed on may have changed (its SSRC): the sender is found anew.
    b->latch.Reset(record->hasSsrc, record->ssrc);
    if (!record->sourceAddress.empty()) {
        sockaddr_storage a;
        socklen_t len = 0;
        if (net::ParseNumericAddress(record->sourceAddress, a, len)) {
            memcpy(&b->source, &a, sizeof a);
            b->sourceLength = len;
        } else {
            transport::Log(50, "%s: source address \"%s\" of %s is not a numeric address; only the server's is taken",
                           Name(), record->sourceAddress.c_str(), record->controlUrl.c_str());
        }
    }
    return true;
}

void GroupsockTransport::UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) {
    for (size_t i = 0; i < bindings_.size(); ++i) {
        if (bindings_[i]->record == record) {
            Close(*bindings_[i]);
            bindings_.erase(bindings_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    RtspTcpTransport::UnregisterSubsession(record);
}

int GroupsockTransport::SendSubsessionRtcp(const SubsessionRecord& record, const unsigned char* data,
                                           unsigned length) {
    if (record.streamUsingTcp) {
        if (record.rtcpChannel < 0 || record.rtcpChannel > 255) return 0;
        return SendInterleaved(data, length, static_cast<unsigned char>(record.rtcpChannel)) ? static_cast<int>(length)
                                                                                           : 0;
    }
    Binding* b = Find(&record);
    if (!b || b->rtcpFd < 0 || !HavePeer() || record.serverRtcpPort == 0 || !data || length == 0) return 0;
    sockaddr_storage to = peer_;
    net::SetAddressPort(to, record.serverRtcpPort);
    const ssize_t n = sendto(b->rtcpFd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                             peerLength_);
    return n > 0 ? static_cast<int>(n) : 0;
}

void GroupsockTransport::CloseMedia() {
    for (auto& b : bindings_) Close(*b);
    bindings_.clear();
}

}  // namespace transport
