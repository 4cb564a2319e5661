// Inputs streaming the other codecs live from the camera simulator's RTSP server (GStreamer):
// MPEG-4 Visual for an input assigned codec 4, a Motion JPEG stream where the input expected
// H.264, and A-law, L16, G.726-32 and AAC audio. Pictures decode at the expected size (ffprobe),
// decoded audio has the clip's 440 Hz tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/input/LiveInputSupport.h"

using namespace livetest;

namespace {

constexpr uint32_t kVideoMpeg4 = ipcam::kTypeFrameBase | 32;
constexpr uint32_t kVideoH264 = ipcam::kTypeFrameBase | 64;
constexpr uint32_t kAudio = ipcam::kTypeFrameBase | 128;

std::string Joined(const std::vector<hoststub::StoredRecord>& frames, size_t skip = 0) {
    std::string bytes;
    for (const hoststub::StoredRecord& r : frames) bytes += r.payload.substr(std::min(skip, r.payload.size()));
    return bytes;
}

// ffprobe of a stream of one format: width, height and the frames it decoded.
Probe ProbeFormat(const std::string& bytes, const std::string& format) {
    Probe p;
    const std::string dir = testsupport::MakeTempDir("liveprobe");
    const std::string file = dir + "/video";
    testsupport::WriteTextFile(file, bytes);
    const std::string out = testsupport::CommandOutput("ffprobe -v error -f " + format +
                                                       " -count_frames -select_streams v:0 -show_entries "
                                                       "stream=width,height,nb_read_frames -of csv=p=0 " + file);
    std::sscanf(out.c_str(), "%d,%d,%ld", &p.width, &p.height, &p.frames);
    testsupport::RemoveTree(dir);
    return p;
}

// Decodes audio with ffmpeg (input options such as "-f mulaw -ar 8000") and estimates its
// frequency from the zero crossings; 0 when nothing decoded.
double ToneFrequency(const std::string& bytes, const std::string& inputOptions) {
    const std::string dir = testsupport::MakeTempDir("livetone");
    testsupport::WriteTextFile(dir + "/in", bytes);
    testsupport::RunCommand({"/bin/sh", "-c",
                             "ffmpeg -hide_banner -v error " + inputOptions + " -i " + dir +
                                 "/in -f s16le -ac 1 -ar 8000 " + dir + "/out.raw"},
                            dir + "/ffmpeg.log");
    const std::string pcm = testsupport::ReadTextFile(dir + "/out.raw");
    testsupport::RemoveTree(dir);
    const size_t n = pcm.size() / 2;
    if (n < 8000) return 0;
    size_t crossings = 0;
    int16_t prev = 0;
    // The first half second may hold an encoder's start-up.
    for (size_t i = 4000; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, pcm.data() + 2 * i, 2);
        if (i > 4000 && ((prev < 0) != (s < 0))) ++crossings;
        prev = s;
    }
    return double(crossings) / 2.0 / (double(n - 4000) / 8000.0);
}

// AAC frames as the host receives them (the AU-header section of one AU, then the unit) as ADTS
// for ffmpeg: AAC-LC, 8 kHz, mono, as the simulator encodes them.
std::string AacToAdts(const std::vector<hoststub::StoredRecord>& frames) {
    std::string out;
    for (const hoststub::StoredRecord& r : frames) {
        if (r.payload.size() < 4) continue;
        const size_t auSize = (size_t(uint8_t(r.payload[2])) << 8 | uint8_t(r.payload[3])) >> 3;
        EXPECT_EQ(0x00, uint8_t(r.payload[0]));
        EXPECT_EQ(0x10, uint8_t(r.payload[1]));
        EXPECT_EQ(r.payload.size() - 4, auSize);
        const size_t len = auSize + 7;
        const uint8_t h[7] = {0xFF, 0xF1, uint8_t((1 << 6) | (11 << 2)), uint8_t((1 << 6) | (len >> 11)),
                              uint8_t(len >> 3), uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
        out.append(reinterpret_cast<const char*>(h), 7);
        out += r.payload.substr(4);
    }
    return out;
}

TEST(LiveCodecs, Mpeg4InputOpensItsPathAndDecodesAtItsSize) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.172.1", {}, "legacy_mpeg4"));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 2, cam.Address(), "", 320, 240);
    device->profile.supportedCodecs = {0, 4};
    device->FindInput(0, 0)->codec = 4;
    const uint32_t video = 0x150200;
    ASSERT_TRUE(loop.RunUntil([&] { return FramesOf(capture, ipcam::kKindVideoFrame, video).size() >= 30; },
                              std::chrono::seconds(20)));
    EXPECT_TRUE(capture.HasLog("(Input 1): Opening RTSP stream - rtsp://127.0.172.1/MediaInput/mpeg4/."));
    const std::vector<hoststub::StoredRecord> frames = FramesOf(capture, ipcam::kKindVideoFrame, video);
    EXPECT_EQ(1, frames.front().header.frameType);
    size_t keys = 0;
    for (const hoststub::StoredRecord& r : frames) {
        EXPECT_EQ(kVideoMpeg4, r.header.type);
        ASSERT_GE(r.payload.size(), 5u);
        EXPECT_EQ(std::string("\0\0\1", 3), r.payload.substr(0, 3));
        if (r.header.frameType == 1) {
            ++keys;
            // Every key frame carries the configuration headers.
            EXPECT_EQ(std::string("\0\0\1\xB0", 4), r.payload.substr(0, 4));
        } else {
            EXPECT_EQ(2, r.header.frameType);
        }
    }
    EXPECT_GE(keys, 2u);
    const Probe p = ProbeFormat(Joined(frames), "m4v");
    EXPECT_EQ(320, p.width);
    EXPECT_EQ(240, p.height);
    EXPECT_GE(p.frames, long(frames.size()) - 1);
    CInput* input = device->FindInput(0, 0);
    EXPECT_EQ(4, input->codec) << "nothing adopted: the stream is what the input asked for";
    EXPECT_FALSE(capture.HasLog("Adjusting stream"));
    EXPECT_TRUE(capture.Errors().empty());
}

TEST(LiveCodecs, AudioCodecsReachTheHostWithTheirTone) {
    struct Case {
        const char* codec;
        const char* decode;  // ffmpeg input options for the host's bytes
        size_t skip;         // bytes of each frame before the audio
    } cases[] = {
        {"pcma", "-f mulaw -ar 8000", 0},  // A-law arrives as mu-law
        {"l16", "-f mulaw -ar 8000", 0},   // so does L16
        // The simulator packs as RFC 3551 (first codeword in the low bits); the handler's repack
        // leaves the host the high-bits-first order.
        {"g726", "-f g726 -code_size 4 -ar 8000", 0},
        {"aac", "", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        ClockScope clock;
        testsupport::RecordCapture capture;
        testsupport::Camsim cam;
        const std::string address = "127.0.172." + std::to_string(10 + n++);
        ASSERT_TRUE(StartCamera(cam, address, {"--mount", std::string("/MediaInput/h264/=h264_320x240,audio=") + c.codec}));
        InputLoop loop;
        AddStreamingDevice(loop, 4, cam.Address(), "", 320, 240);
        const uint32_t video = 0x150400, audio = 0x150410;
        ASSERT_TRUE(loop.RunUntil([&] { return FramesOf(capture, ipcam::kKindAudioFrame, audio).size() >= 40; },
                                  std::chrono::seconds(25)));
        // Three seconds of sound at least.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(loop.RunUntil(
            [&] {
                std::string bytes = Joined(FramesOf(capture, ipcam::kKindAudioFrame, audio));
                return std::chrono::steady_clock::now() - start > std::chrono::seconds(3) && bytes.size() > 4000;
            },
            std::chrono::seconds(20)));
        const std::vector<hoststub::StoredRecord> sound = FramesOf(capture, ipcam::kKindAudioFrame, audio);
        for (const hoststub::StoredRecord& r : sound) EXPECT_EQ(kAudio, r.header.type);
        const std::string aac = std::string(c.codec) == "aac" ? AacToAdts(sound) : std::string();
        const double f = aac.empty() ? ToneFrequency(Joined(sound, c.skip), c.decode) : ToneFrequency(aac, "-f aac");
        EXPECT_NEAR(440.0, f, 25.0);
        EXPECT_FALSE(FramesOf(capture, ipcam::kKindVideoFrame, video).empty());
        for (const hoststub::StoredRecord& r : FramesOf(capture, ipcam::kKindVideoFrame, video))
            EXPECT_EQ(kVideoH264, r.header.type);
    }
}

// The input asked for H.264 and the camera's description announces JPEG. The session makes the
// JPEG handler, and its codec change restarts the session at once (before any picture); the input
// then adopts the stream's codec, JPEG, and closes the RTSP stream, since a JPEG input takes its
// pictures from the camera's HTTP stream. No JPEG picture reaches the host over RTSP.
TEST(LiveCodecs, JpegWhereH264WasExpectedIsAdoptedAndLeavesRtsp) {
    ClockScope clock;
    testsupport::RecordCapture capture;
    testsupport::Camsim cam;
    ASSERT_TRUE(StartCamera(cam, "127.0.172.2", {"--mount", "/MediaInput/h264/=mjpeg_320x240"}));
    InputLoop loop;
    CDevice* device = AddStreamingDevice(loop, 5, cam.Address());
    CInput* input = device->FindInput(0, 0);
    ASSERT_TRUE(loop.RunUntil([&] { return capture.HasLog("Adjusting stream"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(capture.HasLog("Input 1: setup video media session codec: JPEG control path: stream=0"));
    EXPECT_TRUE(capture.HasLog("(Input 1): Adjusting stream. Received JPEG/640x360, expected h.264/640x360.", 50));
    EXPECT_EQ(0, input->codec);
    EXPECT_TRUE(input->formatAdopted);
    EXPECT_GT(loop.configurationChanges, 0);
    loop.RunFor(std::chrono::seconds(3));
    EXPECT_EQ(nullptr, input->rtspInput) << "not reopened over RTSP";
    EXPECT_TRUE(FramesOf(capture, ipcam::kKindVideoFrame, 0x150500).empty());
}

}  // namespace
