// The receiver of a pushed RTP stream, fed real datagrams over loopback: a stream of H.264 access
// units (delimiter, parameter sets, FU-A key slices, single-NAL P slices) sent as a camera sends
// it, then lost, reordered, duplicated, forged by another sender and mixed with broken datagrams.
// Whatever happens, every frame the host gets is one the camera sent, whole and in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "core/LogRate.h"
#include "input/RtpReceiver.h"
#include "tests/common/RecordCapture.h"
#include "tests/common/RtpPacket.h"
#include "tests/input/PushedRtpStream.h"

namespace {

using testsupport::Bytes;
using namespace pushedrtp;

constexpr const char* kLocal = "127.0.27.1";
constexpr const char* kCamera = "127.0.27.2";
constexpr const char* kStranger = "127.0.27.3";

class Receiver : public ::testing::Test {
protected:
    Receiver()
        : clock(1700000000),
          memory(RtpDatagramWindow::kSlots * RtpDatagramWindow::kSlotBytes),
          receiver("Input 1", "3/0/0") {
        ipcam::SetClockSource(&clock);
        window.Reset(memory.data());
        ipcam::ResetLogRates();
        camera = BoundUdp(kCamera);
        stranger = BoundUdp(kStranger);
    }
    ~Receiver() override {
        receiver.Close();
        if (camera >= 0) ::close(camera);
        if (stranger >= 0) ::close(stranger);
        ipcam::SetClockSource(nullptr);
    }
    void SetUp() override {
        ASSERT_GE(camera, 0);
        ASSERT_GE(stranger, 0);
        ASSERT_TRUE(receiver.Open(0, {kCamera, "camera.example"}, kLocal));
        ASSERT_NE(receiver.Port(), 0);
    }

    void Send(int fd, const Bytes& d) { ASSERT_TRUE(SendTo(fd, d, kLocal, receiver.Port())); }
    // Reads everything sent so far, as the poll pass would.
    void Drain() {
        for (;;) {
            struct pollfd p = {receiver.Descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) return;
            ipcam::DescriptorSet set;
            set.Add(receiver.Descriptor(), ipcam::kWatchRead);
            set.SetReady(receiver.Descriptor(), POLLIN);
            receiver.ProcessFdSets(set, window, [this] {
                uint32_t inUse = 0, left = 0;
                window.AssembleFrames(3, 0, 0, &inUse, &left, false);
            });
        }
    }
    // The access units the host got, by their index in the stream; -1 for a frame that matches none.
    std::vector<int> Delivered(const std::vector<AccessUnit>& units) const {
        std::vector<int> got;
        for (const hoststub::StoredRecord& r : capture.Records(ipcam::kKindVideoFrame)) {
            int which = -1;
            for (size_t i = 0; i < units.size(); ++i)
                if (r.payload == std::string(units[i].frame.begin(), units[i].frame.end())) which = int(i);
            got.push_back(which);
        }
        return got;
    }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    std::vector<uint8_t> memory;
    RtpDatagramWindow window;
    RtpReceiver receiver;
    int camera = -1;
    int stranger = -1;
};

TEST_F(Receiver, FramesInOrderWithStartCodesFuARebuiltAndTimedFromTheKeyFrame) {
    const std::vector<AccessUnit> units = Stream();
    for (const Datagram& d : Packetise(units)) Send(camera, d.bytes);
    Drain();
    EXPECT_EQ(Delivered(units), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    const std::vector<hoststub::StoredRecord> frames = capture.Records(ipcam::kKindVideoFrame);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[0].header.frameType, 1);
    EXPECT_EQ(frames[1].header.frameType, 2);
    EXPECT_EQ(frames[0].header.source, ipcam::InputFrameAddress(3, 0, 0));
    EXPECT_EQ(frames[0].header.seconds, 1700000000u);
    EXPECT_EQ(frames[0].header.milliseconds, 0);
    EXPECT_EQ(frames[3].header.milliseconds, 100) << "three frames of 3000 ticks after the key frame";
    EXPECT_EQ(receiver.Stats().refused, 0u);
    EXPECT_EQ(receiver.Stats().foreign, 0u);
}

TEST_F(Receiver, LossReorderingAndDuplicatesWaitForTheNextKeyFrame) {
    const std::vector<AccessUnit> units = Stream();
    // Datagrams of the stream by position: 0-1 unit 0, 2-7 unit 1 (key), 8-9 unit 2, 10-11 unit 3,
    // 12-13 unit 4, 14-19 unit 5 (key), 20-25 units 6 to 8.
    struct Case {
        const char* name;
        std::function<std::vector<Datagram>(std::vector<Datagram>)> change;
        std::vector<int> delivered;
    };
    const Case cases[] = {
        {"in order", [](std::vector<Datagram> d) { return d; }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"the delimiter of unit 3 lost",
         [](std::vector<Datagram> d) { d.erase(d.begin() + 10); return d; }, {1, 2, 5, 6, 7, 8}},
        {"a key fragment of unit 1 lost",
         [](std::vector<Datagram> d) { d.erase(d.begin() + 6); return d; }, {5, 6, 7, 8}},
        {"unit 3's two datagrams swapped",
         [](std::vector<Datagram> d) { std::swap(d[10], d[11]); return d; }, {1, 2, 5, 6, 7, 8}},
        {"two FU-A fragments of unit 5 swapped",
         [](std::vector<Datagram> d) { std::swap(d[17], d[18]); return d; }, {1, 2, 3, 4}},
        {"the end of unit 2 twice",
         [](std::vector<Datagram> d) { d.insert(d.begin() + 10, d[9]); return d; }, {1, 2, 5, 6, 7, 8}},
        {"a fragment of unit 1 twice",
         [](std::vector<Datagram> d) { d.insert(d.begin() + 6, d[5]); return d; }, {5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        capture.Clear();
        ASSERT_TRUE(receiver.Open(0, {kCamera}, kLocal)) << c.name;
        window.Reset(memory.data());
        for (const Datagram& d : c.change(Packetise(units))) Send(camera, d.bytes);
        Drain();
        EXPECT_EQ(Delivered(units), c.delivered) << c.name;
    }
}

TEST_F(Receiver, AnotherSenderIsDroppedCountedAndLoggedOnce) {
    const std::vector<AccessUnit> units = Stream();
    const std::vector<Datagram> datagrams = Packetise(units);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // The stranger sends the camera's next datagram ahead of it, and one of its own making:
        // taken, either would break the camera's sequence.
        if (i % 5 == 3) {
            Send(stranger, datagrams[i].bytes);
            Send(stranger, testsupport::MakeRtp(0x1111, 0, {0x09, 0x10}, true));
        }
        Send(camera, datagrams[i].bytes);
    }
    Drain();
    EXPECT_EQ(Delivered(units), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(receiver.Stats().foreign, 10u);
    size_t lines = 0;
    for (const std::string& t : capture.LogTexts())
        if (t.find("Datagram from 127.0.27.3 on UDP port") != std::string::npos && t.find("not the camera's address") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(Receiver, ShortOversizedAndEmptyDatagramsAreRefusedAndTheStreamGoesOn) {
    const std::vector<AccessUnit> units = Stream();
    const std::vector<Datagram> datagrams = Packetise(units);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (i == 4 || i == 12) {
            // Each carries the sequence number the camera's next datagram has: one taken would
            // put that datagram out of order.
            const Bytes& next = datagrams[i].bytes;
            Send(camera, Bytes(next.begin(), next.begin() + 7));    // shorter than its header
            Send(camera, Bytes(next.begin(), next.begin() + 12));   // header, no payload
            Bytes big(next.begin(), next.begin() + 12);
            big.resize(RtpDatagramWindow::kSlotBytes + 900, 0x7C);  // beyond a slot
            Send(camera, big);
            Send(camera, Bytes());                                  // nothing at all
        }
        Send(camera, datagrams[i].bytes);
    }
    Drain();
    EXPECT_EQ(Delivered(units), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(receiver.Stats().refused, 8u);
    EXPECT_TRUE(capture.HasLog("(Input 1): ignoring datagram with invalid RTP header."));
}

TEST_F(Receiver, AKeyFrameBurstLargerThanTheWindowFitsAndClosingFreesThePort) {
    // 40 frames of 6 datagrams waiting in the socket at once: more than the window's slots.
    std::vector<AccessUnit> units;
    for (int round = 0; round < 5; ++round)
        for (const AccessUnit& u : Stream()) units.push_back(u);
    uint32_t ts = 0;
    for (AccessUnit& u : units) u.timestamp = (ts += 3000);
    const std::vector<Datagram> datagrams = Packetise(units);
    ASSERT_GT(datagrams.size(), RtpDatagramWindow::kSlots);
    for (const Datagram& d : datagrams) Send(camera, d.bytes);
    Drain();
    EXPECT_EQ(receiver.Stats().windowResets, 0u) << "assembled at every frame's end, not at the pass's";
    EXPECT_EQ(capture.Count(ipcam::kKindVideoFrame), units.size() - 1);

    const unsigned short port = receiver.Port();
    receiver.Close();
    EXPECT_FALSE(receiver.IsOpen());
    RtpReceiver again("Input 2", "3/1/0");
    EXPECT_TRUE(again.Open(port, {kCamera}, kLocal)) << "the port is free again once closed";
}

}  // namespace
