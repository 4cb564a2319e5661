// The alarm server on real sockets: each test listens on its own 127.0.41.x address through the
// environment override (a free port), cameras are plain sockets of the test, and the poll pass is
// FillFdSets / select / Process as the manager runs it. Time rules run on the fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "alarm/AlarmManager.h"
#include "core/Socket.h"
#include "core/Clock.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"

namespace {

// Matched as part of a log line by Creations(). It marks an attempt to create the socket, so a
// failed attempt counts as well.
const std::string kCreating = "AlarmManager: Creating alarm server socket.";
const std::string kRetry = "AlarmManager: Failed to create alarm server socket - retry delayed.";

// A 20-byte motion message (type 0x41) with a valid time, and a longer one with a MAC item.
std::string Motion() {
    // The decoding test expects motion and sequence 9 from these bytes, so changing them means
    // changing its expectations too.
    const unsigned char m[] = {127, 0, 0, 1, 0x00, 0x09, 0x24, 0x02, 0x29, 0x12, 0x34, 0x56, 0x41, 0, 0, 0, 0, 0, 0, 0};
    // The explicit size matters because the message holds zero bytes: built from the pointer
    // alone, the string would end at the fifth byte and be 4 long.
    return std::string(reinterpret_cast<const char*>(m), sizeof m);
}
std::string WithMac(std::string message) {
    // The last six bytes are the MAC that tests expect as 00-80-45-AB-CD-EF. Added to Motion() the
    // item gives 30 bytes, the figure the segment and length tests build on.
    const unsigned char item[] = {0, 2, 0, 10, 0x00, 0x80, 0x45, 0xAB, 0xCD, 0xEF};
    return message + std::string(reinterpret_cast<const char*>(item), sizeof item);
}

int Count(const std::vector<std::string>& lines, const std::string& fragment) {
    // Counts matching lines, not occurrences, so a line holding the fragment twice still counts
    // once.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(fragment) != std::string::npos;
    }));
}

// A listening socket of the test (another program holding the port).
int Listener(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // The checks run left to right, so bind never sees a bad descriptor and listen runs only on a
    // bound socket. Whichever step fails, the descriptor is released and the caller gets -1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection (EOF or reset) within a second.
bool PeerClosed(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // Zero means nothing happened for a second: the connection is still open and silent, which
    // counts as not closed.
    if (::poll(&p, 1, 1000) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    // A waiting data byte gives n == 1 and so false, even if the peer closed after sending it. Use
    // this only on connections the server never writes to. A reset counts as closed because
    // closing a socket with unread input makes the kernel send one instead of an orderly end.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Each test gets a fresh manager, fake clock and log capture. The usual order is Pass() to make
// the server listen, Connect() to reach its port, then PassUntil() to let the server take in what
// the sockets sent. Nothing runs in the background: the server acts only inside a pass, so a test
// decides exactly how much has happened before it checks.
class AlarmServer : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock);
        // Tests run as separate processes at once: an address of its own from the test's name.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The remainder is 0 to 249, so the last octet is 1 to 250 and always a valid host number.
        // Two names may hash to the same octet; they then share an address, but port 0 still gives
        // each its own port.
        g_next = static_cast<int>(std::hash<std::string>()(name) % 250) + 1;
        address = "127.0.41." + std::to_string(g_next);
        cameraAddress = "127.0.42." + std::to_string(g_next);
        alarms.SetCameraAddresses({cameraAddress});
        setenv(AlarmManager::kBindVariable, address.c_str(), 1);
        // Port 0 leaves the choice to the kernel, so the real number is known only once the server
        // listens. Tests must therefore run a pass before they use alarms.Port() to connect.
        setenv(AlarmManager::kPortVariable, "0", 1);
    }
    void TearDown() override {
        // Every descriptor still in the list is closed here. One closed by hand must leave the
        // list first, as Hangup does, or this would close a number that may already belong to
        // something else.
        for (int fd : clients) ::close(fd);
        alarms.CloseAll();
        unsetenv(AlarmManager::kBindVariable);
        unsetenv(AlarmManager::kPortVariable);
        // The clock is a member of the fixture and dies with it, so the global clock source must
        // stop pointing at it before then.
        ipcam::SetClockSource(nullptr);
    }

    // One poll pass; the number poll returned (0 when nothing was watched).
    int Pass(int enabled = 1, int waitMillis = 20) {
        ipcam::DescriptorSet set;
        // The listening socket is created in this call: a new manager has nothing else to watch,
        // and with an empty set Process is not reached. With enabled at 0 the manager closes its
        // sockets here and leaves the set empty.
        alarms.FillFdSets(set, enabled);
        // Returns without waiting, so a disabled pass or one during the retry delay takes no real
        // time.
        if (set.Empty()) return 0;
        const int ready = set.Wait(waitMillis);
        // A wait that times out returns 0 and still runs Process; only a failed wait skips it.
        if (ready >= 0) alarms.Process(set);
        return ready;
    }
    // Passes until the condition holds (at most 3 s of real time).
    bool PassUntil(const std::function<bool()>& condition, int enabled = 1) {
        // The deadline uses the real clock because the fake one stands still until a test moves
        // it, and a condition that never came true would loop forever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            // The pass comes before the check, so at least one pass runs even when the condition
            // already holds.
            Pass(enabled);
            if (condition()) return true;
        }
        return condition();
    }
    // A connection to the server from the camera's address or another (kept until the test ends).
    int Connect(const std::string& from = std::string()) {
        // Blocking on purpose: connect returns when the kernel has finished the handshake, which
        // needs a listening server but no pass. The connection then waits in the accept queue.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in source = {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, (from.empty() ? cameraAddress : from).c_str(), &source.sin_addr);
        // Binding before connecting fixes the source address, by which the server tells cameras
        // from strangers. The port stays 0, so many connections can come from one address.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << errno;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(alarms.Port());
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
        clients.push_back(fd);
        return fd;
    }
    void Send(int fd, const std::string& bytes) {
        // A failed ASSERT leaves only this helper, and the test goes on. MSG_NOSIGNAL turns a send
        // to a closed connection into an error; otherwise SIGPIPE would end the test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Taking the descriptor off the list keeps TearDown from closing the same number again.
    void Hangup(int fd) {
        ::close(fd);
        clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
    }
    std::deque<AlarmTransaction>& Records() { return alarms.Transactions(); }
    size_t CompleteCount() {
        return std::count_if(Records().begin(), Records().end(), [](const AlarmTransaction& t) { return t.complete; });
    }
    int Creations() { return Count(capture.LogTexts(25), kCreating); }
    int CountShort() { return Count(capture.LogTexts(75), "Alarm message less than 20 bytes"); }

    static int g_next;
    // Members are destroyed in reverse order, so the manager, declared last, goes while the clock
    // and the log capture still exist.
    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    std::string address;
    std::string cameraAddress;  // the one camera address the server takes, unless a test adds more
    std::vector<int> clients;
    AlarmManager alarms;
};
int AlarmServer::g_next = 0;

TEST_F(AlarmServer, PortComesFromTheEnvironmentAndDefaultsTo1818) {
    unsetenv(AlarmManager::kPortVariable);
    EXPECT_EQ(alarms.Port(), 1818);
    // Two kinds of bad value: 70000 is above 65535, and 18x18 starts with digits but is refused
    // whole, not read as 18. Both fall back to 1818.
    setenv(AlarmManager::kPortVariable, "70000", 1);
    EXPECT_EQ(alarms.Port(), 1818);
    setenv(AlarmManager::kPortVariable, "18x18", 1);
    EXPECT_EQ(alarms.Port(), 1818);
    Pass();  // 1818 on the test's own address; it may be taken, the line is what counts
    EXPECT_TRUE(capture.HasLog("AlarmManager: KORIDU_ALARM_PORT \"18x18\" is not a port number - using 1818.", 50));
    // Disabling drops the listening socket, or the retry wait if 1818 was taken, so the next pass
    // creates a socket on the new port at once.
    Pass(0);

    const int port = testsupport::FreeTcpPort(address);
    setenv(AlarmManager::kPortVariable, std::to_string(port).c_str(), 1);
    EXPECT_EQ(alarms.Port(), port);
    Pass();
    ASSERT_TRUE(alarms.Listening());
    EXPECT_EQ(alarms.Port(), port);
    // One attempt for the pass on 1818 and one for the chosen port. Asking for Port() creates
    // nothing.
    EXPECT_EQ(Creations(), 2);
}

TEST_F(AlarmServer, MessageInSegmentsIsAssembledAndDecodedAtClose) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    EXPECT_NE(alarms.Port(), 0);
    const int camera = Connect();
    const std::string message = WithMac(Motion());
    // The 30 bytes go out as 7, 10 and 13. Waiting for 7 and then 17 stored bytes makes sure that
    // the server read them in separate pieces.
    Send(camera, message.substr(0, 7));
    ASSERT_TRUE(PassUntil([&] { return Records().size() == 1 && Records()[0].dataLength == 7; }));
    EXPECT_TRUE(Records()[0].peerAddress.rfind("127.", 0) == 0) << Records()[0].peerAddress;
    Send(camera, message.substr(7, 10));
    ASSERT_TRUE(PassUntil([&] { return Records()[0].dataLength == 17; }));
    Send(camera, message.substr(17));
    // Gives the last 13 bytes time to arrive, so that the check below would notice a record
    // completed merely because enough bytes were there.
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_FALSE(Records()[0].complete);  // decoded only when the camera closes
    Hangup(camera);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    const AlarmTransaction& t = Records()[0];
    // The record outlives its connection: the socket is gone, but the decoded data stays in the
    // list.
    EXPECT_EQ(t.socketFd, -1);
    EXPECT_EQ(t.dataLength, message.size());
    EXPECT_TRUE(t.motion);
    EXPECT_EQ(t.sequence, 9);
    EXPECT_EQ(t.macAddress, "00-80-45-AB-CD-EF");
    EXPECT_EQ(alarms.OpenConnections(), 0);
}

TEST_F(AlarmServer, RejectedAndBrokenConnectionsLeaveNoRecord) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    // No bytes at all.
    Hangup(Connect());
    ASSERT_TRUE(PassUntil([&] { return capture.HasLog("Alarm message less than 20 bytes", 75); }));
    EXPECT_TRUE(Records().empty());
    // A reset half-way through a message.
    const int camera = Connect();
    Send(camera, Motion().substr(0, 5));
    ASSERT_TRUE(PassUntil([&] { return Records().size() == 1 && Records()[0].dataLength == 5; }));
    // Linger switched on with a time of 0 makes close send a reset instead of an orderly end. The
    // server's receive then fails with ECONNRESET, which is 104 on Linux.
    struct linger reset = {1, 0};
    ::setsockopt(camera, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Hangup(camera);
    ASSERT_TRUE(PassUntil([&] { return Records().empty(); }));
    EXPECT_TRUE(capture.HasLog("): Receive error 104. Abandoning alarm transaction.", 75))
        << ::testing::PrintToString(capture.LogTexts());
}

TEST_F(AlarmServer, EmptyConnectionsFromTheCameraMakeOneLineAPeriod) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    // All 50 are opened and closed before the server accepts the first, so it finds finished
    // connections waiting in its queue.
    for (int i = 0; i < 50; ++i) Hangup(Connect());
    // One accept a pass, a pass or two to see each end.
    for (int i = 0; i < 200; ++i) Pass(1, 5);
    EXPECT_TRUE(Records().empty());
    // The fake clock does not move during the 200 passes, so all 50 ends fall into one report
    // period: the first is logged and 49 are only counted. The connection made 10 s later logs
    // again and carries that 49.
    EXPECT_EQ(CountShort(), 1) << ::testing::PrintToString(capture.LogTexts(75));
    clock.AdvanceSeconds(10);
    Hangup(Connect());
    ASSERT_TRUE(PassUntil([&] { return CountShort() == 2; }));
    EXPECT_TRUE(capture.HasLog("AlarmManager(" + cameraAddress +
                                   "): Alarm message less than 20 bytes. Ignoring alarm. (49 more since the last report)",
                               75))
        << ::testing::PrintToString(capture.LogTexts(75));
}

TEST_F(AlarmServer, AtMostOneAcceptPerPass) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    Connect();
    Connect();
    ::usleep(20000);  // both handshakes done in the kernel
    // Both connections are waiting, yet one pass makes one record. The second stays in the
    // kernel's queue and makes the next pass ready.
    ASSERT_GT(Pass(), 0);
    EXPECT_EQ(Records().size(), 1u);
    Pass();
    EXPECT_EQ(Records().size(), 2u);
}

TEST_F(AlarmServer, ABurstOfCamerasWaitsInTheAcceptQueue) {
    // Cameras of a site alarm together: their handshakes must complete while the pass is busy,
    // not be dropped into the kernel's seconds-long SYN retransmissions.
    const int kCameras = 100;  // below the smallest somaxconn of current kernels (128)
    std::vector<std::string> cameras;
    for (int i = 0; i < kCameras; ++i) cameras.push_back("127.0.43." + std::to_string(i + 1));
    alarms.SetCameraAddresses(cameras);
    Pass(kCameras);
    ASSERT_TRUE(alarms.Listening());
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(alarms.Port());
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    std::vector<struct pollfd> pending;
    for (int i = 0; i < kCameras; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        struct sockaddr_in source = {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, cameras[i].c_str(), &source.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        // A non-blocking connect normally reports EINPROGRESS; the result is read later through
        // SO_ERROR.
        ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
        pending.push_back({fd, POLLOUT, 0});
    }
    int connected = 0;
    // Half a second is shorter than the kernel's first SYN retransmission, about a second, so a
    // handshake dropped from a full queue cannot recover in time and shows up as a missing
    // connection.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (connected < kCameras && std::chrono::steady_clock::now() < end) {
        ::poll(pending.data(), pending.size(), 50);
        for (auto& p : pending) {
            // Finished entries have fd -1, which poll ignores, so no camera is counted or sent to
            // twice.
            if (p.fd < 0 || !(p.revents & POLLOUT)) continue;
            // Starts at -1 so that a getsockopt that fails and writes nothing does not pass for a
            // successful connect.
            int error = -1;
            socklen_t length = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            EXPECT_EQ(error, 0);
            // The shutdown that follows ends the sending side, which the server sees as the end of
            // the message, while the descriptor stays open for TearDown to close.
            Send(p.fd, Motion());
            ::shutdown(p.fd, SHUT_WR);
            p.fd = -1;
            ++connected;
        }
    }
    EXPECT_EQ(connected, kCameras);  // not one pass has run since the first connect
    // With one accept per pass this takes at least 100 passes, all within PassUntil's 3 s.
    EXPECT_TRUE(PassUntil([&] { return CompleteCount() == static_cast<size_t>(kCameras); }, kCameras));
}

TEST_F(AlarmServer, CameraSimulatorMessagesAreDecodedWithTheCamerasAddress) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    const std::string camera = "127.0.42." + std::to_string(g_next);
    const std::string to = address + ":" + std::to_string(alarms.Port());
    const std::string tool = std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/alarm.py";
    struct Case {
        std::vector<std::string> args;
        // The letters of the flags that must be set, in the order in which the loop below appends
        // them. An empty text means that none may be set.
        const char* flags;
        int supp;
        int ruleType;
        const char* mac;
    } cases[] = {
        {{"motion", "--number", "1", "--channel", "2"}, "m", 1, 0, ""},
        {{"terminal", "--number", "3", "--mac", "00:80:45:0a:0b:0c"}, "t", 3, 0, "00-80-45-0A-0B-0C"},
        {{"video_loss", "--number", "2"}, "l", 2, 0, ""},
        {{"video_recover", "--number", "4"}, "r", 4, 0, ""},
        {{"ivmd", "--rule", "line_cross", "--mac", "00:80:45:0a:0b:0c"}, "a", 3, 6, "00-80-45-0A-0B-0C"},
        {{"mac_only", "--mac", "00:80:45:0a:0b:0c"}, "", 0, 0, "00-80-45-0A-0B-0C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {"python3", tool, "--to", to, "--from", camera};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No pass runs during this call, so the simulator's connection and message wait in the
        // kernel until PassUntil below.
        ASSERT_EQ(testsupport::RunCommand(argv), 0);
        ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
        const AlarmTransaction& t = Records()[0];
        EXPECT_EQ(t.peerAddress, camera);
        std::string flags;
        if (t.motion) flags += 'm';
        if (t.inputTrigger) flags += 't';
        if (t.videoLoss) flags += 'l';
        if (t.videoRecovery) flags += 'r';
        if (t.analytic) flags += 'a';
        // Comparing the whole text also catches a flag set in addition to the expected one.
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(t.suppValue, c.supp);
        EXPECT_EQ(t.ruleType, c.ruleType);
        EXPECT_EQ(t.macAddress, c.mac);
        EXPECT_GT(t.alarmTime, 1700000000);  // the simulator stamps its own (real) clock
        // Complete records stay in the list, so it is emptied for the next case to start counting
        // at zero.
        Records().clear();
    }
}

TEST_F(AlarmServer, LongMessageIsCutAt255AndTheConnectionClosed) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    const int camera = Connect();
    // 20 + 10 + 270 = 300 bytes, so 45 lie beyond the 255 that are kept. The camera does not hang
    // up: the record completes because the server closes the connection itself.
    Send(camera, WithMac(Motion()) + std::string(270, 'z'));
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    EXPECT_EQ(Records()[0].dataLength, 255u);
    EXPECT_TRUE(Records()[0].motion);
    EXPECT_TRUE(capture.HasLog("): Alarm message longer than 255 bytes - the rest is ignored.", 50));
    EXPECT_TRUE(PeerClosed(camera));
}

TEST_F(AlarmServer, PortInUseIsRetriedAfterTenSeconds) {
    const int port = testsupport::FreeTcpPort(address);
    setenv(AlarmManager::kPortVariable, std::to_string(port).c_str(), 1);
    int blocker = Listener(address, port);
    ASSERT_GE(blocker, 0);
    Pass();
    EXPECT_FALSE(alarms.Listening());
    EXPECT_TRUE(capture.HasLog(kRetry, 50));
    EXPECT_EQ(Creations(), 1);
    // 9,900 ms here and 100 ms further down make exactly the 10 s of the retry delay. The passes
    // in between must not try again, although the wall clock jumps an hour ahead and then two
    // hours back.
    clock.AdvanceMillis(9900);
    clock.StepWallSeconds(3600);  // the wall clock moving does not shorten the wait
    Pass();
    clock.StepWallSeconds(-7200);
    Pass();
    EXPECT_EQ(Creations(), 1);
    ::close(blocker);
    clock.AdvanceMillis(100);
    Pass();
    EXPECT_EQ(Creations(), 2);
    EXPECT_TRUE(alarms.Listening());
    EXPECT_EQ(alarms.Port(), port);
}

TEST_F(AlarmServer, DisablingResetsTheRetryWaitAndDropsEverything) {
    const int port = testsupport::FreeTcpPort(address);
    setenv(AlarmManager::kPortVariable, std::to_string(port).c_str(), 1);
    int blocker = Listener(address, port);
    ASSERT_GE(blocker, 0);
    Pass();
    EXPECT_FALSE(alarms.Listening());
    // The clock is not advanced in this test, so only this disabled pass can explain why the next
    // one tries again at once.
    Pass(0);
    ::close(blocker);
    Pass();  // no wait after a disable
    EXPECT_EQ(Creations(), 2);
    ASSERT_TRUE(alarms.Listening());

    // Disabled half-way through a message: the camera is cut off and nothing survives.
    const int camera = Connect();
    Send(camera, Motion().substr(0, 8));
    ASSERT_TRUE(PassUntil([&] { return Records().size() == 1 && Records()[0].dataLength == 8; }));
    // Forgets earlier lines, so the two closing messages below must come from the disabling pass.
    capture.Clear();
    // The result 0 shows that nothing was left to watch. Process did not run, so the sockets were
    // closed while the set was being filled.
    EXPECT_EQ(Pass(0), 0);
    EXPECT_TRUE(Records().empty());
    EXPECT_FALSE(alarms.Listening());
    EXPECT_TRUE(capture.HasLog("AlarmManager: Closed camera socket.", 25));
    EXPECT_TRUE(capture.HasLog("AlarmManager: Closed server socket.", 25));
    EXPECT_TRUE(PeerClosed(camera));
}

TEST_F(AlarmServer, StrangersAreRefusedAtAcceptAndCountedAndTheCameraIsStillHeard) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    // 200 connections from an address of no camera, sending a byte now and then: each is closed
    // at once, before anything of it is read, and the refusals make one line.
    const std::string stranger = "127.0.45." + std::to_string(g_next);
    std::vector<int> strangers;
    for (int i = 0; i < 200; ++i) strangers.push_back(Connect(stranger));
    for (int fd : strangers) ::send(fd, "x", 1, MSG_NOSIGNAL);
    // At one accept per pass, the 200 refusals need 200 passes.
    ASSERT_TRUE(PassUntil([&] { return alarms.RefusedConnections() == 200; }));
    EXPECT_EQ(alarms.OpenConnections(), 0);
    EXPECT_TRUE(Records().empty());
    for (int fd : {strangers.front(), strangers.back()}) EXPECT_TRUE(PeerClosed(fd));
    EXPECT_EQ(Count(capture.LogTexts(50), "): Connection from an address of no enabled camera refused."), 1)
        << ::testing::PrintToString(capture.LogTexts(50));

    const int camera = Connect();
    Send(camera, Motion());
    Hangup(camera);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    EXPECT_TRUE(Records()[0].motion);
    EXPECT_EQ(Records()[0].peerAddress, cameraAddress);
    Records().clear();

    // The next refusal line, a report interval later, tells how many were left out.
    clock.AdvanceSeconds(10);
    Connect(stranger);
    ASSERT_TRUE(PassUntil([&] { return alarms.RefusedConnections() == 201; }));
    // Of the first 200 refusals one was logged and 199 were counted. The 201st, 10 s later, prints
    // that count.
    EXPECT_TRUE(capture.HasLog("AlarmManager(" + stranger +
                                   "): Connection from an address of no enabled camera refused. (199 more since the "
                                   "last report)",
                               50))
        << ::testing::PrintToString(capture.LogTexts(50));

    // A camera that is no longer enabled is a stranger too.
    alarms.SetCameraAddresses({});
    Connect();
    ASSERT_TRUE(PassUntil([&] { return alarms.RefusedConnections() == 202; }));
    EXPECT_TRUE(Records().empty());
}

TEST_F(AlarmServer, ACameraHoldsFourConnectionsAndTheQuietestGivesWay) {
    Pass();
    ASSERT_TRUE(alarms.Listening());
    // Four connections of the camera's address; all but the first have sent a byte since.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(Connect());
        // Waiting for each accept before moving the clock gives the connections different accept
        // times: 0, 100, 200 and 300 ms.
        ASSERT_TRUE(PassUntil([&] { return alarms.OpenConnections() == i + 1; })) << i;
        clock.AdvanceMillis(100);
    }
    for (size_t i = 1; i < held.size(); ++i) {
        Send(held[i], "\x01");
        // Records are in the order of acceptance, so index i belongs to held[i]. The bytes arrive
        // at 400, 500 and 600 ms, which leaves held[0] silent since 0.
        ASSERT_TRUE(PassUntil([&] { return Records()[i].dataLength == 1; }));
        clock.AdvanceMillis(100);
    }
    // A fifth: the first, quiet since its accept, is closed to make room.
    const int fifth = Connect();
    ASSERT_TRUE(PassUntil([&] { return alarms.DroppedConnections() == 1; }));
    EXPECT_EQ(alarms.OpenConnections(), 4);
    EXPECT_TRUE(PeerClosed(held[0]));
    EXPECT_TRUE(capture.HasLog("AlarmManager(" + cameraAddress +
                                   "): 4 alarm connections open from this address (limit 4) - the quietest one closed.",
                               50))
        << ::testing::PrintToString(capture.LogTexts(50));
    // The newest still delivers its message.
    Send(fifth, Motion());
    Hangup(fifth);
    ASSERT_TRUE(PassUntil([&] { return CompleteCount() == 1; }));
    // Searched for instead of indexed, because records of connections still open stand in the same
    // list.
    EXPECT_TRUE(std::find_if(Records().begin(), Records().end(), [](const AlarmTransaction& t) {
                    return t.complete && t.motion;
                }) != Records().end());

    // 30 s after its accept a connection without a complete message is closed; one line a camera.
    clock.AdvanceSeconds(29);
    clock.StepWallSeconds(3600);
    Pass();
    EXPECT_EQ(alarms.OpenConnections(), 3);
    clock.AdvanceSeconds(1);
    Pass();
    EXPECT_EQ(alarms.OpenConnections(), 0);
    EXPECT_EQ(Count(capture.LogTexts(50), "): No complete alarm message within 30 s - connection closed."), 1)
        << ::testing::PrintToString(capture.LogTexts(50));
}

TEST_F(AlarmServer, AllConnectionsTogetherStayWithinTheLimit) {
    // 17 cameras with 4 connections each would be 68: beyond 64 the quietest of all gives way.
    std::vector<std::string> cameras;
    for (int i = 0; i < 17; ++i) cameras.push_back("127.0.43." + std::to_string(i + 1));
    alarms.SetCameraAddresses(cameras);
    Pass();
    ASSERT_TRUE(alarms.Listening());
    ASSERT_EQ(alarms.ConnectionLimit(), 64);
    std::vector<int> held;
    for (int i = 0; i < 68; ++i) {
        // i / 4 gives camera 0 the connections 0 to 3 and camera 16 the connections 64 to 67. No
        // address exceeds its own limit of 4, so only the overall limit can act.
        held.push_back(Connect(cameras[i / 4]));
        ASSERT_TRUE(PassUntil([&] { return alarms.OpenConnections() == std::min(i + 1, 64); })) << i;
        // Each connection is 10 ms younger than the one before, so numbers 64 to 67 push out
        // held[0] to held[3] in turn. The whole run takes 680 ms of fake time, within one report
        // period, hence the single line below.
        clock.AdvanceMillis(10);
    }
    EXPECT_EQ(alarms.OpenConnections(), 64);
    EXPECT_EQ(alarms.DroppedConnections(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(PeerClosed(held[i])) << "the oldest, quietest ones go";
    EXPECT_EQ(Count(capture.LogTexts(50), "alarm connections open (limit 64) - the quietest one closed."), 1)
        << ::testing::PrintToString(capture.LogTexts(50));
    // Giving way to a newer connection is counted as dropped, not as refused.
    EXPECT_EQ(alarms.RefusedConnections(), 0u);
}

TEST_F(AlarmServer, ServesCamerasOnDescriptorsFarAboveTheSelectLimit) {
    // Every number below 2,000 is taken before the server listens: its listening socket and the
    // camera's connection land above it.
    constexpr int kTaken = 2000;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The soft limit cannot be raised above the hard one. The 64 extra numbers are room for the
    // sockets opened after the fillers.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kTaken + 64) GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = old;
    raised.rlim_cur = kTaken + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    for (;;) {
        // open returns the lowest free number, so once it returns 2,000 or more, nothing below is
        // free. That is well past the 1,024 descriptors an fd_set can hold.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= kTaken) break;
    }

    Pass();
    EXPECT_TRUE(alarms.Listening());
    for (int round = 0; round < 2 && alarms.Listening(); ++round) {
        const int camera = Connect();
        Send(camera, Motion());
        Hangup(camera);
        EXPECT_TRUE(PassUntil([&] { return CompleteCount() == 1; })) << round;
        Records().clear();
    }
    EXPECT_EQ(capture.LogTexts(50), std::vector<std::string>{});

    // The limit belongs to the whole process, so it is put back after the fillers are closed.
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(AlarmServer, UntakenRecordsAreReportedRarely) {
    // The record is made by hand with -1 for its socket, so the reporting is tested without a
    // server or a connection.
    AlarmTransaction t(-1, "192.0.2.50");
    alarms.ReportUntaken(t);
    t.macAddress = "00-80-45-AB-CD-EF";
    // The second report has another MAC but the same address and is still held back: a new MAC
    // does not start a new report period. The third, 10 s later, prints its own MAC and the one
    // left out.
    alarms.ReportUntaken(t);
    clock.AdvanceSeconds(10);
    alarms.ReportUntaken(t);
    const auto lines = capture.LogTexts(50);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "AlarmManager(192.0.2.50): Alarm (MAC none) taken by no device - ignored.");
    EXPECT_EQ(lines[1], "AlarmManager(192.0.2.50): Alarm (MAC 00-80-45-AB-CD-EF) taken by no device - ignored. (1 "
                        "more since the last report)");
}

TEST(SocketFunctions, UdpServerAndClient) {
    testsupport::RecordCapture capture;
    std::string out = "unchanged";
    // The third argument selects TCP (true) or UDP (false), the fourth a server that binds or a
    // client. With port 0 the kernel picks one, and GetLocalAddress reads it back.
    const int server = OpenSocket("127.0.41.200", 0, false, true, out);
    ASSERT_GE(server, 0);
    std::string local;
    unsigned short port = 0;
    ASSERT_TRUE(GetLocalAddress(server, local, &port));
    EXPECT_EQ(local, "127.0.41.200");
    EXPECT_NE(port, 0);
    EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);

    char buffer[16];
    std::string peer = "x";
    EXPECT_EQ(ReceiveFrom(server, buffer, sizeof buffer, peer), -1);  // nothing yet, non-blocking
    EXPECT_EQ(LastSocketError(), EAGAIN);
    // A failed receive overwrites the peer's address, so a caller never sees the one from an
    // earlier datagram.
    EXPECT_EQ(peer, "0.0.0.0");

    std::string resolved;
    const int client = OpenSocket("127.0.41.200", port, false, false, resolved);
    ASSERT_GE(client, 0);
    EXPECT_EQ(resolved, "127.0.41.200");
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.41.200", &to.sin_addr);
    ASSERT_EQ(::sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    // The server socket does not block, so the test waits for the datagram here; receiving at once
    // could fail with EAGAIN.
    struct pollfd p = {server, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(ReceiveFrom(server, buffer, sizeof buffer, peer), 4);
    EXPECT_EQ(peer.rfind("127.", 0), 0u) << peer;
    ::close(client);
    ::close(server);
    // A closed descriptor gives false. The port argument may be left out.
    EXPECT_FALSE(GetLocalAddress(server, local));
}

TEST(SocketFunctions, TcpClientConnectsAndBindFailuresAreLogged) {
    testsupport::RecordCapture capture;
    const std::string host = "127.0.41.201";
    const int port = testsupport::FreeTcpPort(host);
    std::string unused;
    const int server = OpenSocket(host, static_cast<unsigned short>(port), true, true, unused);
    ASSERT_GE(server, 0);

    // A second listener on the same port is refused even with address reuse.
    EXPECT_EQ(OpenSocket(host, static_cast<unsigned short>(port), true, true, unused), -1);
    // 98 is EADDRINUSE on Linux.
    EXPECT_TRUE(capture.HasLog(host + " bind socket port " + std::to_string(port) + " error 98", 75));
    // Servers bind only to literal addresses.
    EXPECT_EQ(OpenSocket("localhost", 0, true, true, unused), -1);

    std::string resolved;
    const int client = OpenSocket(host, static_cast<unsigned short>(port), true, false, resolved);
    ASSERT_GE(client, 0);
    EXPECT_EQ(resolved, host);
    struct pollfd p = {server, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    std::string peer = "stale";
    const int accepted = AcceptConnection(server, peer);
    ASSERT_GE(accepted, 0);
    std::string clientAddress;
    ASSERT_TRUE(GetLocalAddress(client, clientAddress));
    // The address reported by accept must be the one the client socket sees as its own.
    EXPECT_EQ(peer, clientAddress);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode or its
    // close-on-exec flag, so AcceptConnection has to set both itself.
    EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(AcceptConnection(server, peer), -1);  // nothing more pending
    // On failure the address is emptied, which removes the one from the accept before. ReceiveFrom
    // differs here: it leaves 0.0.0.0.
    EXPECT_EQ(peer, "");
    ::close(accepted);
    ::close(client);
    ::close(server);
}

}  // namespace
