/*
 * Drives one non-blocking TCP connection that carries RTSP requests out and replies and
 * interleaved packets in. Open starts the connect and leaves the rest to the scheduler, whose
 * readiness events reach OnSocket: it first settles the connect, then reads through stream_, which
 * hands replies to DeliverRtsp and frames to RouteFrame. Both send methods go through Queue into
 * out_, which Flush empties as far as the socket takes it. generation_ ties the parts together:
 * opening and closing raise it, so deferred work and code returning from a call-back can tell that
 * the connection they knew is gone. No locks are taken, so calls belong on the scheduler's thread.
 */
#include "platform/streaming/RtspTcpTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/streaming/NetUtil.h"
#include "platform/streaming/RtspClient.h"
#include "platform/streaming/StreamingEnvironment.h"

namespace transport {

namespace {
// Reads start small and double while they come back full, up to a chunk: a connection that
// carries only replies (media over UDP) keeps a small buffer.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadChunk = 65536;
}  // namespace

RtspTcpTransport::RtspTcpTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                                   std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus)
    : BaseTransport(env, uri, authenticator, std::move(options), std::move(onError), std::move(onStatus)),
      readSize_(kFirstRead) {
    // Both frame handlers end in RouteFrame, because the channel number alone decides who gets the
    // data. The raw this is fine here: stream_ is a member and its handlers go with it.
    stream_.SetHandlers([this](unsigned char* data, unsigned length) { DeliverRtsp(data, length); },
                        [this](unsigned char channel, unsigned char* data, unsigned length) {
                            RouteFrame(channel, data, length);
                        },
                        [this](unsigned char channel, unsigned char* data, unsigned length) {
                            RouteFrame(channel, data, length);
                        });
    stream_.SetEnvironment(&env_);
}

RtspTcpTransport::~RtspTcpTransport() {
    CloseSocket(true);
    TaskScheduler& s = env_.taskScheduler();
    // The pending task captures a plain this, so it must not outlive the object. The connect timer
    // does too; CloseSocket has already cancelled that one.
    if (laterTask_) s.cancelDelayed(laterTask_);
    for (auto& r : records_) r.reset();
}

// lock() gives an empty pointer where shared_from_this() would throw, so this also works for a
// transport without a shared owner and inside the destructor.
std::shared_ptr<RtspTcpTransport> RtspTcpTransport::Keep() { return weak_from_this().lock(); }

// One scheduler task serves a whole batch: the first call schedules it, later calls only append
// until it runs. Callers capture generation_ and compare it in fn, since closing the socket does
// not remove what is queued here.
void RtspTcpTransport::Later(std::function<void()> fn) {
    later_.push_back(std::move(fn));
    if (laterTask_) return;
    laterTask_ = env_.taskScheduler().scheduleDelayed(0, [this] {
        // Cleared before the batch runs, so that a function calling Later again schedules a new
        // task instead of waiting on one that is already spent.
        laterTask_ = 0;
        RunLater();
    });
}

void RtspTcpTransport::RunLater() {
    std::shared_ptr<RtspTcpTransport> keep = Keep();
    std::vector<std::function<void()>> batch;
    // Swapped out first: a running function may append to later_, which would invalidate the
    // iteration.
    batch.swap(later_);
    for (auto& fn : batch) fn();
}

int RtspTcpTransport::Open() {
    if (fd_ >= 0) {
        // Failed with the connection still there (the login was refused): it is usable again,
        // and the owner learns it the way it learns of any connection coming up.
        if (status_ == kConnectionFailed) {
            SetStatus(kConnectionUp, kConnectionErrorNone, false);
            const uint64_t gen = generation_;
            Later([this, gen] {
                if (gen == generation_ && status_ == kConnectionUp) ReportStatus(kConnectionUp, kConnectionErrorNone);
            });
        }
        return 0;  // connecting or up
    }
    // Any earlier Open counts, even one that failed to resolve. ResetTransport clears everOpened_,
    // so the next Open is treated as a first one.
    const bool reopen = everOpened_;
    everOpened_ = true;
    const uint64_t gen = ++generation_;
    peerLength_ = 0;
    memset(&peer_, 0, sizeof peer_);
    SetStatus(kConnectionConnecting, kConnectionErrorNone, false);
    if (reopen) {
        Later([this, gen] {
            // An attempt that fails inside Open has already left the connecting state when this
            // runs, so only its failure is reported, not the new start.
            if (gen == generation_ && status_ == kConnectionConnecting)
                ReportStatus(kConnectionStartingOver, kConnectionErrorNone);
        });
    }

    const uint16_t port = uri_.PortOr(554);
    std::string family;
    if (options_) options_->Find("IP", family);
    sockaddr_storage address;
    socklen_t length = 0;
    std::string error;
    if (!net::ResolveAddress(uri_.host, port, net::FamilyFromOption(family), address, length, error)) {
        const std::string text = "cannot resolve \"" + uri_.host + "\": " + error;
        // Set at once, while Fail waits for a task: the caller gets the return code before any
        // call-back runs. fd_ is still -1, so another Open makes a new attempt, and its higher
        // generation silences this failure.
        status_ = kConnectionFailed;
        Later([this, gen, text] {
            if (gen == generation_) Fail(kResultNoAddress, kConnectionErrorAddress, text);
        });
        return kResultNoAddress;
    }
    peerText_ = net::FormatAddress(reinterpret_cast<sockaddr*>(&address), length);

    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        const std::string text = std::string("no socket for ") + peerText_ + ": " + strerror(errno);
        status_ = kConnectionFailed;
        Later([this, gen, text] {
            if (gen == generation_) Fail(kResultNoSocket, kConnectionErrorAddress, text);
        });
        return kResultNoSocket;
    }
    int one = 1;
    // Without this, a small request could be held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    // An interrupted connect carries on in the background, so EINTR is handled like EINPROGRESS
    // and the outcome comes with the writable event.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        close(fd);
        status_ = kConnectionFailed;
        const std::string text = "connect to " + peerText_ + " failed: " + strerror(err);
        Later([this, gen, text] {
            if (gen == generation_) Fail(kResultConnectFailed, kConnectionErrorConnect, text);
        });
        return kResultConnectFailed;
    }
    fd_ = fd;
    // Known from here on, while the connect is still pending. CloseSocket leaves it in place; the
    // next Open clears it.
    memcpy(&peer_, &address, sizeof peer_);
    peerLength_ = length;
    std::weak_ptr<RtspTcpTransport> weak = weak_from_this();
    const bool shared = !weak.expired();
    // With a shared owner, the handler holds a strong reference for the whole of OnSocket, so a
    // call-back may drop the last outside one. Without an owner there is nothing to lock and the
    // call goes straight through.
    env_.taskScheduler().setSocketHandler(fd_, kSocketWritable, [this, weak, shared](int mask) {
        std::shared_ptr<RtspTcpTransport> keep;
        if (shared) {
            keep = weak.lock();
            if (!keep) return;
        }
        OnSocket(mask);
    });
    // An immediate connect takes the same route as a slow one, outside the caller's call. The
    // writable event may get there first; the status check then makes this task do nothing.
    if (rc == 0) {
        Later([this, gen] {
            if (gen == generation_ && status_ == kConnectionConnecting) ConnectDone(0);
        });
    }
    const int seconds = OptionSeconds("connect_timeout", kDefaultConnectTimeoutSeconds);
    // Widened before multiplying: in 32 bits, 2148 seconds in microseconds would already overflow.
    connectTimer_ = env_.taskScheduler().scheduleDelayed(static_cast<int64_t>(seconds) * 1000000, [this, gen] {
        connectTimer_ = 0;
        if (gen == generation_ && status_ == kConnectionConnecting) ConnectTimedOut();
    });
    return 0;
}

void RtspTcpTransport::OnSocket(int mask) {
    if (fd_ < 0) return;
    if (status_ == kConnectionConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the background connect. Zero without writability means it
        // is still under way, hence the return below.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0 && !(mask & kSocketWritable)) return;
        ConnectDone(err);
        return;
    }
    const uint64_t gen = generation_;
    if (mask & kSocketReadable) ReadAvailable();
    // Reading may have closed or replaced the connection, so the old mask counts only if the
    // generation is unchanged.
    if (gen == generation_ && fd_ >= 0 && (mask & kSocketWritable)) Flush();
}

void RtspTcpTransport::ConnectDone(int error) {
    // cancelDelayed also zeroes the id, so CloseSocket does not cancel it a second time.
    if (connectTimer_) env_.taskScheduler().cancelDelayed(connectTimer_);
    if (error != 0) {
        // ENOTCONN would read as the code of abandoned requests; a failed connect has its own.
        Fail(error == ETIMEDOUT ? kResultConnectTimeout : kResultConnectFailed, kConnectionErrorConnect,
             "connect to " + peerText_ + " failed: " + strerror(error));
        return;
    }
    sockaddr_storage local;
    socklen_t len = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        textA_ = net::FormatAddress(reinterpret_cast<sockaddr*>(&local), len);
    textB_ = peerText_;
    // Writability is asked for only with data waiting; an idle connected socket is nearly always
    // writable and would wake the loop on every pass.
    env_.taskScheduler().setSocketConditions(fd_, kSocketReadable | (outOffset_ < out_.size() ? kSocketWritable : 0));
    everUp_ = true;
    SetStatus(kConnectionUp, kConnectionErrorNone, false);
    // OnConnected may close or reset the transport, and then the connection must not be reported
    // as up.
    const uint64_t gen = generation_;
    OnConnected();
    if (gen == generation_) ReportStatus(kConnectionUp, kConnectionErrorNone);
}

void RtspTcpTransport::ConnectTimedOut() {
    const int seconds = OptionSeconds("connect_timeout", kDefaultConnectTimeoutSeconds);
    Fail(kResultConnectTimeout, kConnectionErrorConnect,
         "connect to " + peerText_ + " timed out after " + std::to_string(seconds) + " s");
}

// Ends a connection attempt. The generation is read after CloseSocket has raised it, so a change
// seen later comes from a call-back that reopened or reset the transport; the remaining reports
// would then describe the wrong connection and are skipped. Keep holds the object until the last
// report is done.
void RtspTcpTransport::Fail(int code, EConnectionErrorCode error, const std::string& text) {
    std::shared_ptr<RtspTcpTransport> keep = Keep();
    CloseSocket(false);
    status_ = kConnectionFailed;
    const uint64_t gen = generation_;
    transport::Log(50, "%s: %s", Name(), text.c_str());
    if (client_) client_->TransportFailed(code, text);
    if (gen != generation_) return;
    ReportError(code, text);
    if (gen != generation_) return;
    ReportStatus(kConnectionFailed, error);
}

// Counterpart of Fail for an established connection, with the same order and the same checks. The
// client hears ConnectionGoingAway instead of TransportFailed.
void RtspTcpTransport::Lost(const std::string& text) {
    std::shared_ptr<RtspTcpTransport> keep = Keep();
    CloseSocket(false);
    status_ = kConnectionFailed;
    const uint64_t gen = generation_;
    transport::Log(50, "%s: %s", Name(), text.c_str());
    if (client_) client_->ConnectionGoingAway(text);
    if (gen != generation_) return;
    ReportError(kResultConnectionLost, text);
    if (gen != generation_) return;
    ReportStatus(kConnectionFailed, kConnectionErrorLost);
}

// Stops at the read limit, a short read, an empty socket or a lost connection. Data left over
// after the limit keeps the socket readable, so the next pass continues with it.
void RtspTcpTransport::ReadAvailable() {
    const uint64_t gen = generation_;
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        // Received straight into the splitter's buffer, where the frames are split in place.
        size_t room = 0;
        unsigned char* to = stream_.Space(readSize_, room);
        if (!to) {
            // Reading on would only read and discard whatever the peer cares to send.
            Lost("connection to " + peerText_ + " closed: " + stream_.LimitText() + " from the server");
            return;
        }
        const ssize_t n = recv(fd_, to, room, MSG_DONTWAIT);
        if (n > 0) {
            const bool ok = stream_.Commit(static_cast<size_t>(n));
            // Comes before the check of ok, which speaks of the old connection: calling Lost now
            // could tear down one that a call-back has just opened.
            if (gen != generation_ || fd_ < 0) return;  // reset or closed by a call-back
            if (!ok) {
                Lost("connection to " + peerText_ + " closed: " + stream_.LimitText() + " from the server");
                return;
            }
            if (static_cast<size_t>(n) < room) return;  // drained
            // Four full reads take it from 4096 to 65536. It does not shrink again, not even for a
            // new connection.
            if (readSize_ < kReadChunk) readSize_ = std::min(kReadChunk, readSize_ * 2);
            continue;
        }
        if (n == 0) {
            Lost("connection to " + peerText_ + " closed by the server");
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Lost("connection to " + peerText_ + " failed: " + strerror(errno));
        return;
    }
}

// True means that the data was accepted, not that it has all left: when the socket is full, the
// rest stays in out_ and the writable event brings OnSocket back here. False means the connection
// broke.
bool RtspTcpTransport::Flush() {
    while (outOffset_ < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        const ssize_t n = send(fd_, out_.data() + outOffset_, out_.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outOffset_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            env_.taskScheduler().setSocketConditions(fd_, kSocketReadable | kSocketWritable);
            return true;
        }
        // Reported from a task: the sender may be in the middle of its own call.
        const std::string text = "connection to " + peerText_ + " failed: " + strerror(errno);
        const uint64_t gen = generation_;
        Later([this, gen, text] {
            if (gen == generation_ && fd_ >= 0) Lost(text);
        });
        return false;
    }
    out_.clear();
    outOffset_ = 0;
    env_.taskScheduler().setSocketConditions(fd_, kSocketReadable);
    return true;
}

// Takes a message whole or not at all, with head and data back to back, so the peer never sees a
// frame cut short by the limit.
bool RtspTcpTransport::Queue(const unsigned char* head, size_t headLength, const unsigned char* data, size_t length) {
    if (fd_ < 0 || status_ != kConnectionUp) return false;
    // Only unsent bytes count. With 1048000 waiting, a 600-byte packet and its 4-byte head make
    // 1048604, over the limit of 1048576, and are refused.
    if (out_.size() - outOffset_ + headLength + length > kMaxQueuedBytes) {
        transport::Log(50, "%s: %zu bytes waiting for %s, %zu more refused", Name(), out_.size() - outOffset_,
                       peerText_.c_str(), headLength + length);
        return false;
    }
    if (outOffset_ > 0 && outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
    }
    if (headLength) out_.append(reinterpret_cast<const char*>(head), headLength);
    if (length) out_.append(reinterpret_cast<const char*>(data), length);
    return Flush();
}

// Attaches the client even when there is nothing to send. The result is the full length or 0,
// never a partial count.
int RtspTcpTransport::SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) {
    if (client) AttachClient(client);
    if (!data || length == 0) return 0;
    return Queue(nullptr, 0, data, length) ? static_cast<int>(length) : 0;
}

int RtspTcpTransport::SendInterleaved(const unsigned char* data, unsigned length, unsigned char channel) {
    if (!data || length == 0 || length > 65535) return 0;
    // The length travels in two bytes, high byte first, hence the 65535 limit above. 1328 bytes
    // (0x0530) on channel 2 give '$', 2, 0x05, 0x30.
    const unsigned char head[4] = {'$', channel, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xFF)};
    return Queue(head, sizeof head, data, length) ? 1 : 0;
}

bool RtspTcpTransport::RegisterSubsession(std::shared_ptr<SubsessionRecord> record) {
    if (!record) return false;
    // Registering the same record twice keeps one entry and still succeeds. Different records
    // sharing a channel are both kept, and RouteFrame picks the earlier one.
    if (std::find(records_.begin(), records_.end(), record) == records_.end()) records_.push_back(std::move(record));
    return true;
}

void RtspTcpTransport::UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) {
    records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
}

// Delivers to the first record that matches and returns at once, so a sink that changes records_
// cannot upset the loop. A record with channels 0 and 1 gets a frame on 1 as RTCP; if both numbers
// are equal, it counts as RTP.
void RtspTcpTransport::RouteFrame(unsigned char channel, unsigned char* data, unsigned length) {
    for (size_t i = 0; i < records_.size(); ++i) {
        const SubsessionRecord& r = *records_[i];
        if (r.rtpChannel == channel || r.rtcpChannel == channel) {
            // A copy: the sink may unregister the record while it runs.
            std::shared_ptr<SubsessionRecord> hold = records_[i];
            if (hold->rtpChannel == channel)
                hold->DeliverRtp(data, length);
            else
                hold->DeliverRtcp(data, length);
            return;
        }
    }
    ++unrouted_;
    env_.logPeer(50, "%s: packets on interleaved channel %u from %s have no subsession; dropped", Name(), channel,
                 peerText_.c_str());
}

// Leaves status_ to the caller. The generation rises even without a socket, which also cancels the
// effect of failures still waiting in later_.
void RtspTcpTransport::CloseSocket(bool flushFirst) {
    if (connectTimer_) env_.taskScheduler().cancelDelayed(connectTimer_);
    if (fd_ >= 0) {
        // Whatever is queued (a TEARDOWN) gets one chance to leave.
        if (flushFirst && status_ == kConnectionUp && outOffset_ < out_.size())
            (void)send(fd_, out_.data() + outOffset_, out_.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Must precede close: once closed, the descriptor number may be given to another socket,
        // and the handler would be tied to that one.
        env_.taskScheduler().clearSocketHandler(fd_);
        close(fd_);
        fd_ = -1;
    }
    ++generation_;
    out_.clear();
    outOffset_ = 0;
    stream_.Reset();
}

void RtspTcpTransport::ResetTransport() {
    std::shared_ptr<RtspTcpTransport> keep = Keep();
    // Read before CloseSocket sets fd_ to -1. After Fail or Lost there is no socket left, so the
    // client is not told a second time.
    const bool hadConnection = fd_ >= 0;
    CloseSocket(true);
    CloseMedia();
    BaseTransport::ResetTransport();
    everOpened_ = false;
    // Comes last, when the state is already reset, so that the client may react by opening again.
    if (hadConnection && client_) client_->ConnectionGoingAway(std::string(Name()) + " reset");
}

}  // namespace transport
