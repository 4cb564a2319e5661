// The socket transports against peers of the test itself on 127.0.0.0/8: connect failures, a
// server that never answers, interleaved routing, UDP source checks and read bounds, the
// select limit, reset and detach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RtspSessionHarness.h"
#include "tests/common/RecordCapture.h"
#include "tests/common/RtpPacket.h"

using rtsptest::Session;

namespace {

// A TCP peer on 127.0.0.1: listens, accepts when told, reads and writes bytes.
class ScriptedPeer {
public:
    ScriptedPeer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 8);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() {
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    int Port() const { return port_; }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    bool Accept() {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return conn_ >= 0;
    }
    // What arrived so far (non-blocking).
    std::string Read() {
        std::string s;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        received_ += s;
        return s;
    }
    void Write(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
    const std::string& Received() const { return received_; }
    int Socket() const { return conn_; }
    void CloseConnection() {
        close(conn_);
        conn_ = -1;
    }

private:
    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::string received_;
};

std::string Frame(unsigned char channel, const std::string& packet) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>((packet.size() >> 8) & 0xFF);
    f += static_cast<char>(packet.size() & 0xFF);
    return f + packet;
}
std::string RtpPacket(uint16_t seq, unsigned payload = 20) {
    return testsupport::MakeRtpText(seq, 0x55555555, testsupport::Bytes(payload, 0x55), false, 0x55555555);
}
std::string RtcpSenderReport() {
    std::string p(28, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(200);
    p[3] = 6;
    return p;
}

int UdpFrom(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
void SendTo(int fd, uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A plain connect failure has its own code (never the abandoned one), for the error call-back
// and for the requests that were waiting.
TEST(TransportConnect, RefusedConnectionHasItsOwnCode) {
    const int port = testsupport::FreeTcpPort("127.0.0.1");
    Session s;
    ASSERT_TRUE(s.Create("rtsp://127.0.0.1:" + std::to_string(port) + "/x", 1));
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.Await(1, 5000));
    EXPECT_EQ(transport::kResultConnectFailed, s.replies[0].code);
    EXPECT_NE(std::string::npos, s.replies[0].text.find("Connection refused")) << s.replies[0].text;
    ASSERT_EQ(1u, s.errors.size());
    EXPECT_EQ(transport::kResultConnectFailed, s.errors[0].code);
    ASSERT_EQ(1u, s.statuses.size());
    EXPECT_EQ(std::make_pair(3, 1), s.statuses[0]);
    EXPECT_NE(transport::kResultAbandoned, s.replies[0].code);
}

// A host name is resolved (through the hosts file here), in the family the "IP" option names.
TEST(TransportConnect, HostNameResolvedInTheOptionsFamily) {
    ScriptedPeer peer;
    Session s;
    ASSERT_TRUE(s.Create("rtsp://localhost:" + std::to_string(peer.Port()) + "/x", 1, "IP=V4"));
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    EXPECT_EQ(0u, s.transport()->GetBaseTextB().find("127.0.0.1:")) << s.transport()->GetBaseTextB();
    EXPECT_EQ(0u, s.transport()->GetBaseTextA().find("127.0.0.1:"));
}

// A server that accepts and never answers: the request times out with a clear error.
TEST(TransportConnect, SilentServerTimesOut) {
    ScriptedPeer peer;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 1, "IP=V4,reply_timeout=1"));
    s.client()->sendDescribeCommand(&Session::OnReply);
    ASSERT_TRUE(s.Await(1, 5000));
    EXPECT_EQ(transport::kResultReplyTimeout, s.replies[0].code);
    EXPECT_EQ("no reply to DESCRIBE within 1 s", s.replies[0].text);
    EXPECT_EQ(1u, s.statuses.size());  // up, and nothing else
    EXPECT_TRUE(s.errors.empty());
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(0u, peer.Read().find("DESCRIBE rtsp://127.0.0.1:"));
}

// Replies and frames mixed on one connection reach the client and the subsession of each
// channel; frames of a channel nobody registered are dropped with one log line.
TEST(TransportInterleaved, RoutesByChannel) {
    ScriptedPeer peer;
    testsupport::RecordCapture capture;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 1));
    auto rec = std::make_shared<transport::SubsessionRecord>();
    rec->controlUrl = "track1";
    int rtp = 0, rtcp = 0;
    rec->onRtp = [&](unsigned char* d, unsigned n) { rtp += n == 32 && d[1] == 96; };
    rec->onRtcp = [&](unsigned char* d, unsigned n) { rtcp += n == 28 && d[1] == 200; };
    s.client()->sendSetupCommand(rec, &Session::OnReply, false, true);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(s.RunUntil([&] { return peer.Read().size() || peer.Received().size(); }, 3000));
    EXPECT_NE(std::string::npos, peer.Received().find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"));

    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: s1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
    peer.Write(Frame(0, RtpPacket(1)) + reply.substr(0, 20));
    peer.Write(reply.substr(20) + Frame(1, RtcpSenderReport()) + Frame(4, RtpPacket(9)) + Frame(4, RtpPacket(10)) +
               Frame(0, RtpPacket(2)));
    ASSERT_TRUE(s.RunUntil([&] { return rtp == 2 && rtcp == 1 && s.replies.size() == 1; }, 3000));
    EXPECT_EQ(0, s.replies[0].code);
    auto* t = dynamic_cast<transport::StreamsockTransport*>(s.transport().get());
    EXPECT_EQ(2u, t->UnroutedFrames());
    size_t lines = 0;
    for (const std::string& l : capture.LogTexts(50)) lines += l.find("interleaved channel 4") != std::string::npos;
    EXPECT_EQ(1u, lines);

    // RTCP of the subsession goes out interleaved on its channel.
    const std::string report = RtcpSenderReport();
    EXPECT_EQ(28, s.transport()->SendSubsessionRtcp(*rec, reinterpret_cast<const unsigned char*>(report.data()), 28));
    const size_t before = peer.Received().size();
    ASSERT_TRUE(s.RunUntil([&] { return peer.Read(), peer.Received().size() >= before + 32; }, 2000));
    EXPECT_EQ(std::string("$\x01\x00\x1c", 4), peer.Received().substr(before, 4));
    EXPECT_EQ(report, peer.Received().substr(before + 4));
}

// A burst far larger than one read, of frames up to the largest size: the connection's reads
// (small at first, growing while they come back full) cut frames at arbitrary bytes, and every
// packet still arrives whole and in order.
TEST(TransportInterleaved, BurstOfLargeFramesArrivesWholeAndInOrder) {
    ScriptedPeer peer;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 1));
    auto rec = std::make_shared<transport::SubsessionRecord>();
    rec->controlUrl = "track1";
    std::vector<std::string> got;
    rec->onRtp = [&](unsigned char* d, unsigned n) { got.emplace_back(reinterpret_cast<char*>(d), n); };
    s.client()->sendSetupCommand(rec, &Session::OnReply, false, true);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(s.RunUntil([&] { return peer.Read().size() || peer.Received().size(); }, 3000));
    std::string burst = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: s1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
    std::vector<std::string> sent;
    for (uint16_t seq = 1; seq <= 40; ++seq) {
        const unsigned payload = seq % 3 == 0 ? 65535 - 12 : seq % 3 == 1 ? 1400 + seq : 9000 + 37 * seq;
        std::string packet = RtpPacket(seq, payload);
        for (size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<char>(seq * 7 + i);
        sent.push_back(packet);
        burst += Frame(0, packet);
    }
    size_t pos = 0;
    ASSERT_TRUE(s.RunUntil(
        [&] {
            while (pos < burst.size()) {
                const ssize_t n = send(peer.Socket(), burst.data() + pos, burst.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                pos += static_cast<size_t>(n);
            }
            return got.size() == sent.size();
        },
        5000));
    EXPECT_EQ(sent, got);
    ASSERT_EQ(1u, s.replies.size());
    EXPECT_EQ(0, s.replies[0].code);
}

// Closing the client while the server still sends: nothing reaches the client or its
// subsessions, nothing crashes, the transport knows no client.
TEST(TransportInterleaved, ClosedClientReceivesNothing) {
    ScriptedPeer peer;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 1));
    auto rec = std::make_shared<transport::SubsessionRecord>();
    int rtp = 0;
    rec->onRtp = [&](unsigned char*, unsigned) { ++rtp; };
    s.client()->sendSetupCommand(rec, &Session::OnReply, false, true);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    ASSERT_TRUE(peer.Accept());
    s.client()->sendGetParameterCommand("", &Session::OnReply, nullptr);
    peer.Write(Frame(0, RtpPacket(1)));
    ASSERT_TRUE(s.RunUntil([&] { return rtp == 1; }, 3000));
    auto transport = s.transport();
    s.Close();
    auto* t = dynamic_cast<transport::StreamsockTransport*>(transport.get());
    EXPECT_EQ(nullptr, t->RegisteredClient());
    EXPECT_EQ(0u, t->RegisteredSubsessions());
    peer.Write("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + Frame(0, RtpPacket(2)));
    s.RunFor(300);
    EXPECT_EQ(1, rtp);
    EXPECT_TRUE(s.replies.empty());
}

// A reset abandons what waits for a reply (-107); the next request opens a new connection.
TEST(TransportInterleaved, ResetAbandonsOutstandingRequests) {
    ScriptedPeer peer;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 1));
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    s.transport()->ResetTransport();
    EXPECT_EQ(transport::kConnectionNotStarted, s.transport()->ConnectionStatus());
    ASSERT_TRUE(s.Await(1, 2000));
    EXPECT_EQ(transport::kResultAbandoned, s.replies[0].code);
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 2; }, 3000));
    int ups = 0;
    for (auto& st : s.statuses) ups += st.first == 2;
    EXPECT_EQ(2, ups);
}

// UDP: only the server's address (or the SETUP reply's source) gets through, a drop is logged
// once, and one pass reads at most the bound of a socket.
TEST(TransportUdp, SourceCheckAndReadBound) {
    ScriptedPeer peer;
    testsupport::RecordCapture capture;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 2, "IP=V4,Protocol=tcp,RBuffSize=50000"));
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    auto* g = dynamic_cast<transport::GroupsockTransport*>(s.transport().get());
    auto rec = std::make_shared<transport::SubsessionRecord>();
    int rtp = 0, rtcp = 0;
    rec->onRtp = [&](unsigned char*, unsigned) { ++rtp; };
    rec->onRtcp = [&](unsigned char*, unsigned) { ++rtcp; };
    ASSERT_TRUE(s.transport()->RegisterSubsession(rec));
    ASSERT_NE(0, rec->clientRtpPort);
    EXPECT_EQ(0, rec->clientRtpPort % 2);
    EXPECT_EQ(rec->clientRtpPort + 1, rec->clientRtcpPort);

    // The receive buffer asked is at least 2 MiB; the kernel may cap it at rmem_max.
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    ASSERT_GT(rmemMax, 0);
    EXPECT_EQ(std::min<long>(transport::kMinUdpReceiveBuffer, rmemMax), g->GrantedReceiveBuffer() / 2);

    const int stranger = UdpFrom("127.0.0.2");
    const int server = UdpFrom("127.0.0.1");
    const int source = UdpFrom("127.0.0.3");
    ASSERT_GE(stranger, 0);
    ASSERT_GE(source, 0);
    for (int i = 0; i < 3; ++i) SendTo(stranger, rec->clientRtpPort, RtpPacket(static_cast<uint16_t>(i)));
    s.RunUntil([&] { return g->ForeignDatagrams() == 3; }, 2000);
    EXPECT_EQ(3u, g->ForeignDatagrams());
    EXPECT_EQ(0, rtp);
    size_t lines = 0;
    for (const std::string& l : capture.LogTexts(50)) lines += l.find("127.0.0.2") != std::string::npos;
    EXPECT_EQ(1u, lines);

    // 150 datagrams from the server: one pass takes the bound, the next ones the rest.
    for (int i = 0; i < 150; ++i) SendTo(server, rec->clientRtpPort, RtpPacket(static_cast<uint16_t>(i)));
    SendTo(server, rec->clientRtcpPort, RtcpSenderReport());
    usleep(50000);
    SocketSet sockets;
    s.scheduler()->fdset(sockets);
    ASSERT_GT(sockets.wait(-1), 0);
    s.scheduler()->perform(sockets);
    EXPECT_EQ(transport::GroupsockTransport::kMaxDatagramsPerPass, rtp);
    EXPECT_EQ(1, rtcp);
    ASSERT_TRUE(s.RunUntil([&] { return rtp == 150; }, 2000));

    // The SETUP reply's source address is taken as well.
    SendTo(source, rec->clientRtpPort, RtpPacket(1));
    s.RunFor(100);
    EXPECT_EQ(150, rtp);
    rec->sourceAddress = "127.0.0.3";
    ASSERT_TRUE(s.transport()->RegisterSubsession(rec));
    SendTo(source, rec->clientRtpPort, RtpPacket(2));
    ASSERT_TRUE(s.RunUntil([&] { return rtp == 151; }, 2000));
    EXPECT_EQ(4u, g->ForeignDatagrams());

    // RTCP towards the server's RTCP port leaves from the subsession's RTCP port.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    rec->serverRtcpPort = ntohs(a.sin_port);
    const std::string report = RtcpSenderReport();
    EXPECT_EQ(28, s.transport()->SendSubsessionRtcp(*rec, reinterpret_cast<const unsigned char*>(report.data()), 28));
    char buf[64];
    sockaddr_in from{};
    len = sizeof from;
    EXPECT_EQ(28, recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len));
    EXPECT_EQ(rec->clientRtcpPort, ntohs(from.sin_port));

    // Unregistered: the ports are released and nothing is delivered.
    const uint16_t port = rec->clientRtpPort;
    s.transport()->UnregisterSubsession(rec);
    EXPECT_EQ(0, rec->clientRtpPort);
    EXPECT_EQ(0u, g->BoundPairs());
    SendTo(server, port, RtpPacket(3));
    s.RunFor(100);
    EXPECT_EQ(151, rtp);
    close(stranger);
    close(server);
    close(source);
}

// A burst several receive batches long, a stranger's datagrams among the server's and one of the
// largest size UDP carries: every datagram of the server reaches the subsession whole and in the
// order sent, each of the stranger's is judged and dropped on its own.
TEST(TransportUdp, BurstAcrossBatchesKeepsOrderAndSenderChecks) {
    ScriptedPeer peer;
    testsupport::RecordCapture capture;
    Session s;
    ASSERT_TRUE(s.Create(peer.Url(), 2, "IP=V4,Protocol=tcp"));
    s.client()->sendOptionsCommand(&Session::OnReply);
    ASSERT_TRUE(s.RunUntil([&] { return s.pendingSent == 1; }, 3000));
    auto* g = dynamic_cast<transport::GroupsockTransport*>(s.transport().get());
    auto rec = std::make_shared<transport::SubsessionRecord>();
    std::vector<std::string> got;
    rec->onRtp = [&](unsigned char* data, unsigned size) { got.emplace_back(reinterpret_cast<char*>(data), size); };
    ASSERT_TRUE(s.transport()->RegisterSubsession(rec));

    const int stranger = UdpFrom("127.0.0.2");
    const int server = UdpFrom("127.0.0.1");
    ASSERT_GE(stranger, 0);
    ASSERT_GE(server, 0);
    const int kBurst = 3 * transport::GroupsockTransport::kReceiveBatch + 5;
    std::vector<std::string> sent;
    int foreign = 0;
    for (int i = 0; i < kBurst; ++i) {
        if (i % 4 == 1) {
            SendTo(stranger, rec->clientRtpPort, RtpPacket(static_cast<uint16_t>(1000 + i), 30));
            ++foreign;
        }
        // Sizes differ so that a datagram handed on with a neighbour's length or slot shows.
        const unsigned payload = i == 40 ? 65507 - 12 : 20 + static_cast<unsigned>(i) * 13;
        sent.push_back(RtpPacket(static_cast<uint16_t>(i), payload));
        SendTo(server, rec->clientRtpPort, sent.back());
    }
    ASSERT_EQ(65507u, sent[40].size());
    ASSERT_TRUE(s.RunUntil([&] { return got.size() == sent.size(); }, 3000));
    s.RunFor(50);
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i;
    EXPECT_EQ(static_cast<uint64_t>(foreign), g->ForeignDatagrams());
    EXPECT_EQ(sent.size(), g->Datagrams());
    close(stranger);
    close(server);
}

// With every descriptor number below 2,000 taken, the RTSP connection and the RTP/RTCP pair land
// above it and carry the session as they would anywhere else.
TEST(TransportLimits, DescriptorsFarAboveTheSelectLimitCarrySessions) {
    constexpr int kTaken = 2000;
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kTaken + 64) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = old;
    raised.rlim_cur = kTaken + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    ScriptedPeer peer;
    testsupport::RecordCapture capture;
    std::vector<int> fillers;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
        if (fd >= kTaken) break;
    }
    {
        Session tcp;
        ASSERT_TRUE(tcp.Create(peer.Url(), 1));
        tcp.client()->sendOptionsCommand(&Session::OnReply);
        ASSERT_TRUE(tcp.RunUntil([&] { return tcp.pendingSent == 1; }, 3000));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(tcp.RunUntil([&] { return !peer.Read().empty() || !peer.Received().empty(); }, 3000));
        EXPECT_EQ(0u, peer.Received().find("OPTIONS "));
        peer.Write("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
        ASSERT_TRUE(tcp.Await(1, 3000));
        EXPECT_EQ(0, tcp.replies[0].code) << tcp.replies[0].text;

        Session udp;
        ASSERT_TRUE(udp.Create(peer.Url(), 2, "IP=V4,Protocol=tcp"));
        udp.client()->sendOptionsCommand(&Session::OnReply);
        ASSERT_TRUE(udp.RunUntil([&] { return udp.pendingSent == 1; }, 3000));
        auto rec = std::make_shared<transport::SubsessionRecord>();
        int rtp = 0;
        rec->onRtp = [&](unsigned char*, unsigned) { ++rtp; };
        ASSERT_TRUE(udp.transport()->RegisterSubsession(rec));
        ASSERT_NE(0, rec->clientRtpPort);
        const int server = UdpFrom("127.0.0.1");
        ASSERT_GE(server, 0);
        EXPECT_GT(server, kTaken);
        for (int i = 0; i < 3; ++i) SendTo(server, rec->clientRtpPort, RtpPacket(static_cast<uint16_t>(i)));
        EXPECT_TRUE(udp.RunUntil([&] { return rtp == 3; }, 2000));
        close(server);
    }
    EXPECT_EQ(capture.LogTexts(50), std::vector<std::string>{});
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
