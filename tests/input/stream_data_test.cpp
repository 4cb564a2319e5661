// The multipart JPEG data path of an input, chunk by chunk: pictures cut at every chunk boundary,
// two in one chunk, a changed picture size adopted, and the hostile parts (no, zero, huge or
// non-numeric Content-length, pictures cut inside their segments, an overflowing buffer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/MultipartJpeg.h"
#include "tests/common/RecordCapture.h"

namespace {

// A small JPEG: SOI, an APP0 segment, SOF0 with the size, some entropy-coded bytes, EOI.
std::string Jpeg(int width, int height, char fill = 'x', bool sof = true) {
    std::string j("\xFF\xD8", 2);
    j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
    if (sof) {
        j += std::string("\xFF\xC0\x00\x11\x08", 5);
        j += static_cast<char>(height >> 8);
        j += static_cast<char>(height & 0xFF);
        j += static_cast<char>(width >> 8);
        j += static_cast<char>(width & 0xFF);
        j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    }
    j += std::string(40, fill);
    j += std::string("\xFF\xD9", 2);
    return j;
}

std::string Part(const std::string& picture, const std::string& lengthText = "") {
    return "--camsimframe\r\nContent-Type: image/jpeg\r\nContent-length: " +
           (lengthText.empty() ? std::to_string(picture.size()) : lengthText) + "\r\n\r\n" + picture + "\r\n";
}

class StreamData : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock);
        input = device.GetOrCreateInput(0, 0);
        input->codec = 0;
        input->width = 640;
        input->height = 360;
    }
    void TearDown() override { ipcam::SetClockSource(nullptr); }
    // Feeds the stream in chunks of the given sizes (the rest in one); true when it asked to close.
    bool Feed(const std::string& stream, std::vector<size_t> cuts = {}) {
        size_t at = 0;
        cuts.push_back(stream.size());
        for (size_t cut : cuts) {
            cut = std::min(cut, stream.size());
            if (cut < at) continue;
            input->OnStreamData(stream.data() + at, static_cast<unsigned>(cut - at));
            at = cut;
            if (input->closeRequested) return true;
        }
        return false;
    }
    std::vector<std::string> Pictures() const {
        std::vector<std::string> out;
        for (const hoststub::StoredRecord& r : capture.Frames(input->FrameAddress())) {
            EXPECT_EQ(static_cast<uint32_t>(ipcam::kKindVideoFrame), r.header.kind);
            EXPECT_EQ(8u, r.header.type & 0xFFu) << "JPEG";
            EXPECT_EQ(1u, r.header.frameType);
            out.push_back(r.payload);
        }
        return out;
    }
    size_t ConnectedReports() const {
        size_t n = 0;
        for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus))
            if (text.find("Connected=\"1\"") != std::string::npos) ++n;
        return n;
    }

    ipcam::FakeClock clock{1700000000};
    testsupport::RecordCapture capture;
    CDevice device{1, nullptr};
    CInput* input = nullptr;
};

TEST_F(StreamData, PicturesAreCutWhereverTheChunksEnd) {
    const std::string a = Jpeg(640, 360, 'a'), b = Jpeg(640, 360, 'b'), c = Jpeg(640, 360, 'c', false);
    const std::string stream = Part(a) + Part(b) + Part(c);
    // Every cut point: one chunk ends anywhere in a header, a picture or between parts.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        capture.Clear();
        input->receiveFill = 0;
        input->streaming = false;
        ASSERT_FALSE(Feed(stream, {cut})) << cut;
        ASSERT_EQ((std::vector<std::string>{a, b, c}), Pictures()) << "cut at " << cut;
        EXPECT_EQ(1u, ConnectedReports()) << cut;
        EXPECT_EQ(2u, input->receiveFill) << "only the closing CR LF is held";
    }
    // Byte by byte, and all three in one chunk.
    capture.Clear();
    std::vector<size_t> bytes;
    for (size_t i = 1; i < stream.size(); ++i) bytes.push_back(i);
    ASSERT_FALSE(Feed(stream, bytes));
    EXPECT_EQ((std::vector<std::string>{a, b, c}), Pictures());
    capture.Clear();
    ASSERT_FALSE(Feed(stream));
    EXPECT_EQ((std::vector<std::string>{a, b, c}), Pictures());
    EXPECT_EQ(0u, ConnectedReports()) << "connected is reported once per stream";
}

TEST_F(StreamData, FlagsAndAddressOfThePictures) {
    input->motionFrameFlag = true;
    input->recordFrameFlag = true;
    Feed(Part(Jpeg(640, 360)));
    const std::vector<hoststub::StoredRecord> frames = capture.Frames(0x150100);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0xC0, frames[0].header.frameFlags);
    EXPECT_EQ(1700000000u, frames[0].header.seconds);
}

TEST_F(StreamData, NewPictureSizeIsAdoptedAndThatPictureDropped) {
    const std::string big = Jpeg(1280, 960, 'b'), next = Jpeg(1280, 960, 'n');
    Feed(Part(big) + Part(next));
    EXPECT_TRUE(capture.HasLog("(Input 1): Switching JPEG resolution (expected 640x360, received 1280x960).", 50));
    EXPECT_EQ(1280, input->width);
    EXPECT_EQ(960, input->height);
    EXPECT_TRUE(input->formatAdopted);
    // The loop stopped with the switch; the next chunk delivers what followed.
    EXPECT_TRUE(Pictures().empty());
    Feed("");
    Feed(Part(Jpeg(1280, 960, 'z')));
    EXPECT_EQ((std::vector<std::string>{next, Jpeg(1280, 960, 'z')}), Pictures());
}

// Parts the stream cannot go on with: one line, the stream closes; nothing is read beyond the
// bytes held (the sanitizer build runs these too).
TEST_F(StreamData, HostileParts) {
    const std::string good = Jpeg(640, 360);
    std::string truncatedSof = good.substr(0, 2 + 18 + 6);  // SOF0 cut after its height's first byte
    std::string truncatedLength = good.substr(0, 2 + 18 + 3);  // cut inside SOF0's length
    struct Case {
        const char* name;
        std::string stream;
        const char* line;  // null: the stream goes on
        size_t pictures;
    };
    const Case cases[] = {
        {"no Content-length", "--b\r\nContent-Type: image/jpeg\r\n\r\n" + good, "(Input 1): plength failed", 0},
        {"lower-case header", "--b\r\ncontent-length: 71\r\n\r\n" + good, "(Input 1): plength failed", 0},
        {"zero", Part(good, "0"), "(Input 1): ImageLength failed", 0},
        {"not a number", Part(good, "x12"), "(Input 1): ImageLength failed", 0},
        {"beyond 32 bits", Part(good, "4294967397"), "(Input 1): ImageLength failed", 0},
        {"twenty digits", Part(good, "99999999999999999999"), "(Input 1): ImageLength failed", 0},
        {"more than the buffer", Part(good, "1048577"), "(Input 1): ImageLength failed", 0},
        {"header and picture more than the buffer", Part(good, "1048576"), "(Input 1): ImageLength failed", 0},
        {"picture cut inside SOF0", Part(truncatedSof) + Part(good), nullptr, 2},
        {"picture cut inside a segment length", Part(truncatedLength) + Part(good), nullptr, 2},
        {"segment length past the picture", Part(std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6)) + Part(good), nullptr, 2},
        {"SOI alone", Part(std::string("\xFF\xD8", 2)) + Part(good), nullptr, 2},
    };
    for (const Case& c : cases) {
        capture.Clear();
        input->receiveFill = 0;
        input->closeRequested = false;
        const bool closed = Feed(c.stream);
        EXPECT_EQ(closed, c.line != nullptr) << c.name;
        if (c.line) {
            EXPECT_TRUE(capture.HasLog(c.line, 25)) << c.name;
            EXPECT_TRUE(capture.HasLog("(Input 1) : Close input due to second stage processing", 25)) << c.name;
        }
        EXPECT_EQ(c.pictures, Pictures().size()) << c.name;
    }
}

TEST_F(StreamData, OverflowingBufferIsEmptiedAndTheStreamFindsItsNextPart) {
    // A part whose picture never ends within the buffer's room: the bytes are dropped, the
    // following part still arrives.
    const std::string good = Jpeg(640, 360, 'g');
    Feed("--b\r\nContent-length: 1000000\r\n\r\n" + std::string("\xFF\xD8", 2));
    const std::string filler(64 * 1024, 'f');
    for (int i = 0; i < 17; ++i) Feed(filler);
    EXPECT_FALSE(input->closeRequested);
    EXPECT_LT(input->receiveFill, CInput::kReceiveBufferBytes);
    Feed(Part(good));
    EXPECT_EQ((std::vector<std::string>{good}), Pictures());
}

TEST(MultipartJpeg, SizeWalkStaysInsideThePicture) {
    const std::string j = Jpeg(320, 240);
    int w = 0, h = 0;
    for (size_t n = 0; n < j.size(); ++n) {
        const bool found = JpegPictureSize(reinterpret_cast<const uint8_t*>(j.data()), static_cast<uint32_t>(n), &w, &h);
        // The size is known once SOF0's width is held (2 + 18 + 9 bytes).
        EXPECT_EQ(found, n >= 29) << n;
        if (found) EXPECT_EQ(320 * 1000 + 240, w * 1000 + h) << n;
    }
}

}  // namespace
