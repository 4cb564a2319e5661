#pragma once
// The RTSP connection of the socket transports: a non-blocking TCP connection to the stream's
// host that carries the requests out and the replies and "$"-interleaved packets in. Received
// replies go to the attached client, interleaved packets to the subsession registered for
// their channel. Hold these transports by shared pointer: a call-back that drops the last
// reference while the transport is delivering is then safe.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/Transport.h"

namespace transport {

class RtspTcpTransport : public BaseTransport, public std::enable_shared_from_this<RtspTcpTransport> {
public:
    // Bytes waiting to go out beyond which requests and packets are refused.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
    // Reads of one ready pass (up to 64 KiB each), so one busy connection cannot hold up the others.
    static constexpr int kMaxReadsPerPass = 16;

    RtspTcpTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                     std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~RtspTcpTransport() override;

    int Open() override;
    int SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) override;
    bool RegisterSubsession(std::shared_ptr<SubsessionRecord> record) override;
    void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) override;
    int SendInterleaved(const unsigned char* data, unsigned length, unsigned char channel) override;
    void ResetTransport() override;

    // The server's address once connected (family AF_UNSPEC before).
    const sockaddr_storage& PeerAddress() const { return peer_; }
    socklen_t PeerLength() const { return peerLength_; }
    bool HavePeer() const { return peerLength_ > 0; }
    int Socket() const { return fd_; }
    size_t RegisteredSubsessions() const { return records_.size(); }
    // Interleaved packets on channels no subsession is registered for.
    uint64_t UnroutedFrames() const { return unrouted_; }

protected:
    // Derived transports release their media sockets here (reset); the connection is gone.
    virtual void CloseMedia() {}
    // Called once the connection is up, before the status is reported.
    virtual void OnConnected() {}
    // Runs fn from a task of its own (in order), never inside the caller's call.
    void Later(std::function<void()> fn);
    // A strong reference to this transport while a call-back runs (empty when it is not held by
    // a shared pointer).
    std::shared_ptr<RtspTcpTransport> Keep();

    std::vector<std::shared_ptr<SubsessionRecord>> records_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;

private:
    void OnSocket(int mask);
    void ConnectDone(int error);
    void ConnectTimedOut();
    void Fail(int code, EConnectionErrorCode error, const std::string& text);
    void Lost(const std::string& text);
    void ReadAvailable();
    bool Flush();
    bool Queue(const unsigned char* head, size_t headLength, const unsigned char* data, size_t length);
    void CloseSocket(bool flushFirst);
    void RouteFrame(unsigned char channel, unsigned char* data, unsigned length);
    void RunLater();

    int fd_ = -1;
    uint64_t generation_ = 0;   // counts connections; a stale event compares it
    bool everUp_ = false;
    bool everOpened_ = false;
    std::string out_;
    size_t outOffset_ = 0;
    InterleavedStream stream_;
    size_t readSize_;  // what the next read asks for
    std::string peerText_;
    TaskScheduler::TaskId connectTimer_ = 0;
    TaskScheduler::TaskId laterTask_ = 0;
    std::vector<std::function<void()>> later_;
    uint64_t unrouted_ = 0;
};

}  // namespace transport
