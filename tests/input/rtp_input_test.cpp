// An RTP input of a camera that is not driven over RTSP, wired to its UDP receiver: once the
// camera granted the session the input listens on its pool port as part of the poll pass, takes
// the camera's datagrams (and no one else's), sends the frames and reports itself connected,
// closes the socket when the session stops, and gives its port back when it goes.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/DescriptorSet.h"
#include "core/HostRecord.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/ModuleServices.h"
#include "input/UdpPortPool.h"
#include "tests/common/RecordCapture.h"
#include "tests/input/PushedRtpStream.h"

namespace {

using namespace pushedrtp;

constexpr const char* kCamera = "127.0.27.30";
constexpr const char* kStranger = "127.0.27.31";

// An even UDP port that nothing holds at the moment.
int32_t FreeEvenPort() {
    // The system picks the port and getsockname reads it back; an odd one is dropped and another
    // tried. The socket is closed before the return because the input under test has to bind the
    // port itself. After 50 odd results the answer is 0, which SetUp rejects.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = BoundUdp("0.0.0.0");
        struct sockaddr_in a;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &n);
        const int port = ntohs(a.sin_port);
        ::close(fd);
        if (port % 2 == 0) return port;
    }
    return 0;
}

// Drives one input of device 27 by hand over real loopback sockets and a fake clock. A test calls
// Grant to give the input its session and port, sends datagrams from the camera or stranger
// socket, then calls Pass to let the input read them. Retry delays pass by advancing the clock,
// without waiting.
class RtpInput : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock);
        device.connection.host = kCamera;
        device.profile.rtspAvailable = false;
        device.profile.supportedCodecs = {0, 5};
        input = device.GetOrCreateInput(0, 0);
        input->codec = 5;
        input->cameraStreamNumber = 0;
        port = FreeEvenPort();
        ASSERT_NE(port, 0);
        // A range of a single port forces the input onto the one just found free, so the tests
        // know where to send.
        pool.reset(new UdpPortPool(nullptr, port, port));
        camera = BoundUdp(kCamera);
        stranger = BoundUdp(kStranger);
        ASSERT_GE(camera, 0);
        ASSERT_GE(stranger, 0);
    }
    void TearDown() override {
        ::close(camera);
        ::close(stranger);
        // The clock is a member of the fixture, so the global source must let go of it before the
        // fixture is destroyed.
        ipcam::SetClockSource(nullptr);
    }
    // The camera's UID answer, then the pass that opens the stream.
    void Grant() {
        // The answer makes the input take a port from the pool; UID 77 turns up again in the stop
        // request. The socket is opened later, by FillFdSets in the pass after the clock has moved
        // on.
        ASSERT_TRUE(input->HandleUidResponse("ImageFormat=H.264\r\nUID=77\r\n", queue, *pool));
        ASSERT_EQ(input->udpPort, port);
        clock.AdvanceSeconds(3);
        Fill();
    }
    // Returns the highest descriptor the input added, or a negative value when it has no socket
    // open, which is how the tests tell whether it listens.
    int Fill() {
        set.Clear();
        // Starts as true so that the check below proves the input wrote false.
        bool failed = true;
        const int highest = input->FillFdSets(set, kCamera, 80, true, &failed);
        EXPECT_FALSE(failed);
        return highest;
    }
    // One pass over what arrived.
    void Pass() {
        Fill();
        // Polls a copy of the entries, then carries the results back into the set, where
        // ProcessFdSets looks for them. The 300 ms limit lets a pass with no traffic end.
        std::vector<struct pollfd> fds(set.Entries(), set.Entries() + set.Count());
        ::poll(fds.data(), fds.size(), 300);
        for (const struct pollfd& p : fds) set.SetReady(p.fd, p.revents);
        bool failed = false;
        input->ProcessFdSets(set, &failed);
    }

    ipcam::FakeClock clock{1700000000};
    testsupport::RecordCapture capture;
    CDevice device{27, nullptr};
    CInput* input = nullptr;
    int32_t port = 0;
    std::unique_ptr<UdpPortPool> pool;
    CameraRequestQueue queue;
    ipcam::DescriptorSet set;
    // Stays -1 if SetUp stops early; TearDown still runs then, and closing -1 merely fails.
    int camera = -1;
    int stranger = -1;
};

TEST_F(RtpInput, ListensOnItsPortTakesOnlyTheCamerasFramesAndClosesOnStop) {
    Grant();
    ASSERT_GE(Fill(), 0) << "the receiver's socket joins the pass";
    const std::vector<AccessUnit> units = Stream();
    const std::vector<Datagram> datagrams = Packetise(units);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // The stranger sends the same datagram just ahead of the camera's own, so that the
        // sender's address is the difference between the two.
        if (i == 9) ASSERT_TRUE(SendTo(stranger, datagrams[i].bytes, "127.0.0.1", static_cast<unsigned short>(port)));
        ASSERT_TRUE(SendTo(camera, datagrams[i].bytes, "127.0.0.1", static_cast<unsigned short>(port)));
    }
    // All datagrams are already waiting in the socket, and several passes give the input room to
    // read them.
    for (int i = 0; i < 5; ++i) Pass();

    const std::vector<hoststub::StoredRecord> frames = capture.Frames(input->FrameAddress());
    // The frames are compared with units 1 to 8; unit 0 is not expected among the records.
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].payload, std::string(units[i + 1].frame.begin(), units[i + 1].frame.end())) << i;
    EXPECT_EQ(frames[0].header.type, ipcam::kTypeFrameBase + 64);
    EXPECT_TRUE(input->streaming);
    EXPECT_TRUE(capture.HasLog("(Input 1): Listening. Awaiting h.264 video stream data on UDP port " +
                               std::to_string(port) + "."));
    EXPECT_TRUE(capture.HasLog("(Input 1): Datagram from 127.0.27.31 on UDP port " + std::to_string(port) +
                               " ignored: not the camera's address."));

    // The stop goes to the camera and the socket closes: the port is free for a new bind.
    queue.clear();
    // The queue was emptied first so that its one entry must be the stop request, built from the
    // port and the UID of the grant.
    EXPECT_TRUE(input->ForceClose(true, queue));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().query, "connect=stop&my_port=" + std::to_string(port) + "&protocol=rtp&UID=77");
    EXPECT_LT(Fill(), 0);
    const int again = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    // Without SO_REUSEADDR this bind would fail with EADDRINUSE if the input still held the port.
    EXPECT_EQ(::bind(again, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ::close(again);
}

TEST_F(RtpInput, APortInUseIsTriedAgainAfterTheRetryDelay) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    const int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Holds the port on all addresses before the grant, so the input's first attempt to open it,
    // inside Grant, fails.
    ASSERT_EQ(::bind(busy, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    Grant();
    EXPECT_LT(Fill(), 0) << "nothing listens while another socket holds the port";
    EXPECT_TRUE(capture.HasLog("(Input 1): Failed to open UDP port " + std::to_string(port) + " for the video stream."));
    ::close(busy);
    // The port is free by now, but the input tries again only once its delay has passed on the
    // fake clock.
    clock.AdvanceSeconds(3);
    EXPECT_GE(Fill(), 0);
}

TEST_F(RtpInput, AnInputThatGoesGivesItsPortBack) {
    // This test uses the pool of the device's own services instead of the fixture's, since that is
    // where DeleteInputs gives the port back.
    UdpPortPool& shared = device.services->PortPool();
    CInput* other = device.GetOrCreateInput(3, 0);
    other->codec = 5;
    ASSERT_TRUE(other->HandleUidResponse("ImageFormat=H.264\r\nUID=5\r\n", queue, shared));
    const int32_t held = other->udpPort;
    ASSERT_NE(held, 0);
    // Confirms the entry for device 27, input 3 exists first, so that its absence afterwards means
    // it was released.
    ASSERT_EQ(shared.Ports().count(UdpPortPool::Key(27, 3)), 1u);
    device.DeleteInputs();
    EXPECT_EQ(shared.Ports().count(UdpPortPool::Key(27, 3)), 0u);
}

}  // namespace
