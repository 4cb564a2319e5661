#pragma once
// RTSP over TCP with the media on UDP: each registered subsession gets an even/odd pair of
// client ports (RTP, RTCP). Datagrams are taken only from the server's address, or from the
// "source=" address its SETUP reply named, or from the one other address a subsession latched
// onto (see UdpSourceLatch); a ready socket is read until it is empty, at most
// kMaxDatagramsPerPass datagrams per pass, kReceiveBatch datagrams per system call.
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "platform/streaming/RtspTcpTransport.h"
#include "platform/streaming/UdpSourceLatch.h"

namespace transport {

class GroupsockTransport : public RtspTcpTransport {
public:
    static constexpr int kMaxDatagramsPerPass = 64;
    static constexpr int kPortPairAttempts = 64;
    static constexpr int kReceiveBatch = 32;

    GroupsockTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                       std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~GroupsockTransport() override;

    const char* Name() const override { return "GroupsockTransport"; }
    bool StreamOverTcp() const override { return false; }
    bool NeedsClientPorts() const override { return true; }
    bool CanSendInterleaved() const override { return false; }

    // Binds the record's port pair when it streams over UDP and has none; registering it again
    // takes the source address of its SETUP reply.
    bool RegisterSubsession(std::shared_ptr<SubsessionRecord> record) override;
    void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) override;
    // To the server's RTCP port from the subsession's RTCP socket (interleaved when the SETUP
    // reply moved the subsession onto the RTSP connection).
    int SendSubsessionRtcp(const SubsessionRecord& record, const unsigned char* data, unsigned length) override;

    // Datagrams dropped because they came from another address.
    uint64_t ForeignDatagrams() const { return foreign_; }
    // Datagrams taken (of every subsession).
    uint64_t Datagrams() const { return datagrams_; }
    size_t BoundPairs() const { return bindings_.size(); }
    // The receive buffer the kernel granted the last RTP socket (as it counts it), 0 before.
    int GrantedReceiveBuffer() const { return granted_; }

protected:
    void CloseMedia() override;

private:
    struct Binding {
        std::shared_ptr<SubsessionRecord> record;
        int rtpFd = -1;
        int rtcpFd = -1;
        sockaddr_storage source{};
        socklen_t sourceLength = 0;
        UdpSourceLatch latch;
        // Tells a binding apart from a later one that took its descriptor number.
        uint64_t id = 0;
    };
    Binding* Find(const SubsessionRecord* record);
    Binding* FindFd(int fd);
    bool Bind(Binding& binding);
    int OpenUdp(int family, uint16_t port, std::string& error);
    void Watch(int fd, bool rtcp);
    void Drain(int fd, bool rtcp);
    // One received datagram: the sender checks, then to the subsession. length is the datagram's
    // own length, which may exceed room.
    void Take(Binding& b, bool rtcp, unsigned char* data, size_t length, size_t room, const sockaddr_storage& from,
              socklen_t fromLength);
    void Close(Binding& binding);
    int Family() const;

    std::vector<std::unique_ptr<Binding>> bindings_;
    uint64_t foreign_ = 0;
    uint64_t datagrams_ = 0;
    uint64_t nextBindingId_ = 0;
    int granted_ = 0;
};

}  // namespace transport
