// The RTP datagram window of a pushed stream: datagrams held only in sequence, frames found from
// marker to marker, sent from a key frame on with start codes and FU-A undone, timed from the key
// frame, and what is purged after each frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "input/RtpDatagramWindow.h"
#include "tests/common/RecordCapture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes Datagram(uint16_t sequence, uint32_t timestamp, bool marker, const Bytes& payload, uint8_t type = 96) {
    Bytes d = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | type), static_cast<uint8_t>(sequence >> 8),
               static_cast<uint8_t>(sequence), static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
               static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp), 0x12, 0x34, 0x56, 0x78};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

class Window : public ::testing::Test {
protected:
    Window() : clock(1700000000), memory(RtpDatagramWindow::kSlots * RtpDatagramWindow::kSlotBytes) {
        ipcam::SetClockSource(&clock);
        window.Reset(memory.data());
    }
    ~Window() override { ipcam::SetClockSource(nullptr); }

    // Writes the datagram into the slot the window gives and offers it; the reason when refused.
    std::string Offer(const Bytes& d) {
        uint32_t index = 0;
        bool reset = false;
        uint8_t* slot = window.AcquireSlot(&index, &reset);
        const size_t n = std::min<size_t>(d.size(), RtpDatagramWindow::kSlotBytes);
        std::memcpy(slot, d.data(), n);
        bool first = false;
        uint8_t marker = 0;
        std::string message;
        const int ok = window.AcceptDatagram(index, static_cast<uint32_t>(d.size()), &first, &marker, message);
        return ok ? "held" : message;
    }
    bool Assemble(bool mpeg4 = false) {
        inUse = left = 0;
        return window.AssembleFrames(3, 1, 0, &inUse, &left, mpeg4);
    }
    std::vector<hoststub::StoredRecord> Frames() const { return capture.Records(ipcam::kKindVideoFrame); }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    std::vector<uint8_t> memory;
    RtpDatagramWindow window;
    uint32_t inUse = 0, left = 0;
};

TEST_F(Window, HeadersAndSequences) {
    struct Case {
        const char* name;
        Bytes datagram;
        const char* result;
    };
    Bytes extended = Datagram(1, 0, false, {0, 1, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA});
    extended[0] = 0x90;
    const Case refused[] = {
        {"payload type 97", Datagram(1, 0, false, {1}, 97), "ignoring datagram with invalid RTP header"},
        {"version 1", [] { Bytes d = Datagram(1, 0, false, {1}); d[0] = 0x40; return d; }(),
         "ignoring datagram with invalid RTP header"},
        {"shorter than its header", Bytes{0x80, 0x60, 0, 1}, "ignoring datagram with invalid RTP header"},
        {"no payload", Datagram(1, 0, false, {}), "ignoring datagram with invalid RTP header"},
        {"longer than a slot", Datagram(1, 0, false, Bytes(5000, 1)), "ignoring datagram with invalid RTP header"},
        {"extension beyond the datagram", [] { Bytes d = Datagram(1, 0, false, {0, 1, 0, 9}); d[0] = 0x90; return d; }(),
         "ignoring datagram with invalid RTP header"},
    };
    for (const Case& c : refused) EXPECT_EQ(Offer(c.datagram), c.result) << c.name;

    uint32_t header = 0;
    ASSERT_EQ(ParseRtpHeader(extended.data(), extended.size(), &header, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(header, 24u) << "extension length 2: the payload starts at byte 24";

    EXPECT_EQ(Offer(Datagram(10, 0, false, {1})), "held");
    EXPECT_EQ(Offer(Datagram(11, 0, false, {1})), "held");
    EXPECT_EQ(Offer(Datagram(13, 0, false, {1})), "missed RTP sequence - expected 0x000c, received 0x000d");
    EXPECT_EQ(Offer(Datagram(14, 0, false, {1})), "held");
    EXPECT_EQ(Offer(Datagram(16, 0, false, {1})), "missed RTP sequence - expected 0x000f, received 0x0010");
    EXPECT_EQ(Offer(Datagram(0x0200, 0, false, {1})), "ignoring datagram sequence 0x0200 out of window around 0x0010");
    EXPECT_EQ(Offer(Datagram(0x0201, 0, false, {1})), "restarting datagram processing") << "a jump that runs on";
    EXPECT_EQ(Offer(Datagram(0x0202, 0, false, {1})), "held");
    EXPECT_EQ(Offer(Datagram(0x0202, 0, false, {1})), "ignoring duplicate datagram sequence 0x0202");
}

TEST_F(Window, FramesFromMarkerToMarkerWithStartCodesAndFuA) {
    ASSERT_EQ(Offer(Datagram(5, 1000, true, {0x41, 0xEE})), "held");  // the end of the frame before
    ASSERT_EQ(Offer(Datagram(6, 9000, false, {0x09, 0x10})), "held");
    ASSERT_EQ(Offer(Datagram(7, 9000, false, {0x7C, 0x85, 0xA1, 0xA2})), "held");
    ASSERT_EQ(Offer(Datagram(8, 9000, false, {0x7C, 0x05, 0xB1})), "held");
    ASSERT_EQ(Offer(Datagram(9, 9000, true, {0x7C, 0x45, 0xC1, 0xC2})), "held");
    ASSERT_TRUE(Assemble());
    ASSERT_EQ(Frames().size(), 1u);
    const Bytes expected = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0xA1, 0xA2, 0xB1, 0xC1, 0xC2};
    const hoststub::StoredRecord key = Frames()[0];
    EXPECT_EQ(Bytes(key.payload.begin(), key.payload.end()), expected);
    EXPECT_EQ(key.header.frameType, 1);
    EXPECT_EQ(key.header.source, ipcam::InputFrameAddress(3, 1, 0));
    EXPECT_EQ(key.header.seconds, 1700000000u);
    EXPECT_EQ(left, 1u) << "5 to 8 purged, the marker datagram 9 stays";

    // A P frame straight after is timed from its timestamp; one after a gap waits.
    clock.AdvanceSeconds(5);
    ASSERT_EQ(Offer(Datagram(10, 9000 + 90 * 40, true, {0x09, 0x30})), "held");
    ASSERT_TRUE(Assemble());
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[1].header.frameType, 2);
    EXPECT_EQ(Frames()[1].header.seconds, 1700000000u);
    EXPECT_EQ(Frames()[1].header.milliseconds, 40);

    // A frame of one marker datagram is a frame too.
    window.motionFlag = 1;
    ASSERT_EQ(Offer(Datagram(11, 9000 + 90 * 80, true, {0x09, 0x30, 0x41})), "held");
    ASSERT_TRUE(Assemble());
    ASSERT_EQ(Frames().size(), 3u);
    EXPECT_EQ(Frames()[2].header.frameFlags & 0xC0, 0x80);
    EXPECT_EQ(Frames()[2].payload, std::string("\0\0\0\x01\x09\x30\x41", 7));
}

TEST_F(Window, FramesWaitForTheirPredecessorAndKeyFrames) {
    // The end of the frame before was never held: nothing found.
    ASSERT_EQ(Offer(Datagram(6, 0, false, {0x09, 0x10})), "held");
    ASSERT_EQ(Offer(Datagram(7, 0, true, {0x65, 1})), "held");
    EXPECT_FALSE(Assemble());
    EXPECT_EQ(left, 2u);

    // A P frame before any key frame is purged; a frame not led by a delimiter is never sent.
    window.Reset(memory.data());
    ASSERT_EQ(Offer(Datagram(20, 0, true, {0x41})), "held");
    ASSERT_EQ(Offer(Datagram(21, 0, true, {0x09, 0x30})), "held");
    ASSERT_EQ(Offer(Datagram(22, 0, true, {0x67, 0x42})), "held");
    EXPECT_FALSE(Assemble());
    EXPECT_TRUE(Frames().empty());

    // MPEG-4: the VOP type after the start code.
    window.Reset(memory.data());
    ASSERT_EQ(Offer(Datagram(30, 0, true, {0})), "held");
    ASSERT_EQ(Offer(Datagram(31, 0, true, {0, 0, 1, 0xB6, 0x10, 0x99})), "held");
    ASSERT_TRUE(Assemble(true));
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Frames()[0].payload, std::string("\0\0\x01\xB6\x10\x99", 6));
    EXPECT_EQ(Frames()[0].header.frameType, 1);

    // A full window starts over.
    window.Reset(memory.data());
    for (uint16_t s = 0; s < RtpDatagramWindow::kSlots; ++s) ASSERT_EQ(Offer(Datagram(s, 0, false, {1})), "held");
    uint32_t index = 7;
    bool reset = false;
    window.AcquireSlot(&index, &reset);
    EXPECT_TRUE(reset);
    EXPECT_EQ(index, 0u);
}

TEST_F(Window, AFrameWhoseDatagramsAnEarlierFramePurgedIsNotSentEmpty) {
    // The sequence jumps back within the window: 0 stays held, and once 0xFFFF arrives the frame
    // of 0 (found first, by slot) is purged, and its purge of 0xFF00..0xFFFF takes the key frame
    // found after it.
    ASSERT_EQ(Offer(Datagram(0x0000, 0, true, {0x09, 0x30, 0x41})), "held");
    EXPECT_NE(Offer(Datagram(0xFFF8, 0, false, {0x09, 0x30})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFF9, 0, true, {0x41})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFA, 3000, false, {0x09, 0x10})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFB, 3000, false, {0x7C, 0x85, 1})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFC, 3000, false, {0x7C, 0x05, 2})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFF - 2, 3000, false, {0x7C, 0x05, 3})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFF - 1, 3000, false, {0x7C, 0x05, 4})), "held");
    ASSERT_EQ(Offer(Datagram(0xFFFF, 3000, true, {0x7C, 0x45, 5})), "held");
    Assemble();
    for (const hoststub::StoredRecord& f : Frames()) EXPECT_FALSE(f.payload.empty()) << "an empty frame was sent";
    EXPECT_TRUE(Frames().empty());
}

}  // namespace
