// Audio payload handlers and the G.711 coders: G.726 repacking, L16 to mu-law, the AAC header,
// frame-length bookkeeping, short grants, and LinearToUlaw/LinearToAlaw over every input against
// sox.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "rtsp/AudioPacketHandlers.h"
#include "rtsp/G711.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"
#include "tests/common/PeerProcess.h"
#include "tests/rtsp/HandlerTestSupport.h"

using namespace handlertest;

namespace {

MediaBuffer AudioBuffer() { return MediaBuffer("   Audio Buffer", 1024, 65536, 1.05); }

uint32_t Push(AudioMediaSessionPacketHandler& h, QMRTSP::IMediaBuffer& buffer, const Bytes& payload) {
    Receive(buffer, payload);
    return h.HandleFrame(uint32_t(payload.size()), 0);
}

TEST(G726Handler, RepacksWholeGroups) {
    struct Case {
        unsigned bits;
        Bytes in, out;
    } cases[] = {
        {4, {0x12, 0x34}, {0x21, 0x43}},
        {2, {0x1B}, {0xE4}},                                 // codewords 0, 1, 2, 3
        {3, {0x05, 0x39, 0x77}, {0x88, 0xC6, 0xFA}},         // codewords 0 to 7
        {3, {0x05, 0x39, 0x77, 0x12}, {0x88, 0xC6, 0xFA, 0x12}},  // a partial group stays
        {5, {0xF8, 0x22, 0x34, 0x74, 0x3E}, {0x1F, 0xC4, 0x81, 0x7A, 0xF0}},
        {5, {0xF8, 0x22, 0x34, 0x74}, {0xF8, 0x22, 0x34, 0x74}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes b = c.in;
        G726AudioPacketHandler::Repack(b.data(), uint32_t(b.size()), c.bits);
        EXPECT_EQ(c.out, b);
    }
}

TEST(G726Handler, EachRateNotesItsSamplesAndBitRate) {
    MediaBuffer buffer = AudioBuffer();
    struct Case {
        std::function<AudioMediaSessionPacketHandler*()> make;
        const char* description;
        int32_t bitRate;
        int32_t samplesOf160;
    } cases[] = {
        {[&] { return new G726_16AudioPacketHandler(&buffer); }, "Generic G726-16 audio", 16000, 640},
        {[&] { return new G726_24AudioPacketHandler(&buffer); }, "G726-24", 24000, 426},
        {[&] { return new G726_32AudioPacketHandler(&buffer); }, "G726-32", 32000, 320},
        {[&] { return new G726_40AudioPacketHandler(&buffer); }, "G726-40", 40000, 256},
    };
    for (const Case& c : cases) {
        std::unique_ptr<AudioMediaSessionPacketHandler> h(c.make());
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.description, h->description);
        EXPECT_EQ(5, h->codecCode);
        EXPECT_EQ(1, h->formatChanged);
        EXPECT_EQ(0, h->bitRate);
        EXPECT_EQ(160u, Push(*h, buffer, Bytes(160, 0x12)));
        EXPECT_EQ(c.bitRate, h->bitRate);
        EXPECT_EQ(c.samplesOf160, h->samplesPerFrame);
    }
    // A move of 8 samples or fewer is no format change.
    G726_16AudioPacketHandler h(&buffer);
    h.formatChanged = 0;
    Push(h, buffer, Bytes(160, 0));
    EXPECT_EQ(640, h.samplesPerFrame);
    EXPECT_EQ(1, h.formatChanged);
    h.formatChanged = 0;
    Push(h, buffer, Bytes(161, 0));
    EXPECT_EQ(644, h.samplesPerFrame);
    EXPECT_EQ(0, h.formatChanged);
    Push(h, buffer, Bytes(170, 0));
    EXPECT_EQ(680, h.samplesPerFrame);
    EXPECT_EQ(1, h.formatChanged);
}

TEST(L16Handler, BecomesMuLawInPlace) {
    MediaBuffer buffer = AudioBuffer();
    L16AudioPacketHandler h(&buffer);
    EXPECT_EQ("L16", h.description);
    EXPECT_EQ(0, h.codecCode);
    EXPECT_EQ(0, h.formatChanged);
    const Bytes samples = {0x00, 0x00, 0x7F, 0xFF, 0x80, 0x00, 0xFF, 0xFF};
    ASSERT_EQ(4u, Push(h, buffer, samples));
    EXPECT_EQ((Bytes{0xFF, 0x80, 0x00, 0x7F}), Out(buffer, 4));
    // The noted length is the byte count of the linear samples.
    EXPECT_EQ(8, h.samplesPerFrame);

    Bytes tone(320);
    for (size_t i = 0; i < tone.size(); i += 2) {
        const int16_t s = int16_t((i % 40) * 800 - 16000);
        tone[i] = uint8_t(uint16_t(s) >> 8);
        tone[i + 1] = uint8_t(s);
    }
    ASSERT_EQ(160u, Push(h, buffer, tone));
    for (size_t i = 0; i < 160; ++i) {
        const int16_t s = int16_t((tone[2 * i] << 8) | tone[2 * i + 1]);
        ASSERT_EQ(LinearToUlaw(s), buffer.Data()[i]) << i;
    }
    EXPECT_EQ(320, h.samplesPerFrame);
    EXPECT_EQ(0u, Push(h, buffer, {0x12})) << "less than one sample";
}

TEST(AacHandler, PutsTheAuHeaderInFront) {
    MediaBuffer buffer = AudioBuffer();
    AACAudioPacketHandler h(&buffer);
    EXPECT_EQ("AAC", h.description);
    EXPECT_EQ(4, h.codecCode);
    Bytes au(300);
    for (size_t i = 0; i < au.size(); ++i) au[i] = uint8_t(i * 7);
    ASSERT_EQ(304u, Push(h, buffer, au));
    EXPECT_EQ(Cat({0x00, 0x10, 0x09, 0x60}, au), Out(buffer, 304));
    EXPECT_EQ(1024, h.samplesPerFrame) << "not changed";

    // The largest size the header can say.
    const Bytes big(8191, 0x33);
    ASSERT_EQ(8195u, Push(h, buffer, big));
    EXPECT_EQ((Bytes{0x00, 0x10, 0xFF, 0xF8}), Out(buffer, 4));
    EXPECT_EQ(big, Bytes(buffer.Data() + 4, buffer.Data() + 8195));
    // One more byte would be cut to 13 bits and lie about the unit; it is dropped instead.
    EXPECT_EQ(0u, Push(h, buffer, Bytes(8192, 0x33)));
    EXPECT_EQ(1u, h.DroppedUnits());
}

TEST(AacHandler, UnitThatFillsTheBufferKeepsItsBytes) {
    MediaBuffer buffer = AudioBuffer();
    buffer.Grow(1024);
    ASSERT_EQ(1024u, buffer.Capacity());
    AACAudioPacketHandler h(&buffer);
    Bytes au(1024);
    for (size_t i = 0; i < au.size(); ++i) au[i] = uint8_t(i ^ 0x5A);
    ASSERT_EQ(1028u, Push(h, buffer, au));
    EXPECT_GE(buffer.Capacity(), 1028u);
    EXPECT_EQ(Cat({0x00, 0x10, 0x20, 0x00}, au), Out(buffer, 1028));

    // A buffer that cannot grow gives nothing rather than a cut unit.
    LimitedBuffer fixed(1024, 1024);
    AACAudioPacketHandler g(&fixed);
    EXPECT_EQ(0u, Push(g, fixed, au));
    EXPECT_EQ(au, Out(fixed, 1024)) << "nothing written over the payload";
}

// Every handler given a buffer that grants less than the payload: nothing handed on.
TEST(AudioHandlers, ShortGrantGivesNothing) {
    LimitedBuffer buffer(400, 100);
    std::vector<std::unique_ptr<AudioMediaSessionPacketHandler>> handlers;
    handlers.emplace_back(new G726_32AudioPacketHandler(&buffer));
    handlers.emplace_back(new G726_16AudioPacketHandler(&buffer));
    handlers.emplace_back(new L16AudioPacketHandler(&buffer));
    handlers.emplace_back(new PcmMuLawAudioPacketHandler(&buffer, false));
    handlers.emplace_back(new PcmMuLawAudioPacketHandler(&buffer, true));
    handlers.emplace_back(new AACAudioPacketHandler(&buffer));
    for (auto& h : handlers) {
        SCOPED_TRACE(h->description);
        const Bytes payload(200, 0xD5);
        EXPECT_EQ(0u, Push(*h, buffer, payload));
        EXPECT_EQ(payload, Out(buffer, 200)) << "the payload is left alone";
        EXPECT_EQ(1024, h->samplesPerFrame);
        EXPECT_EQ(0u, h->HandleFrame(0, 0)) << "empty payload";
    }
    AACAudioPacketHandler none(nullptr);
    EXPECT_EQ(0u, none.HandleFrame(10, 0));
}

// ---- G.711 ----

TEST(G711, CodesOfTheEnds) {
    struct Case {
        int16_t x;
        uint8_t ulaw, alaw;
    } cases[] = {{0, 0xFF, 0xD5}, {-1, 0x7F, 0x55}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A}, {1, 0xFF, 0xD5},
                 {16, 0xFD, 0xD4}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.ulaw, LinearToUlaw(c.x)) << c.x;
        EXPECT_EQ(c.alaw, LinearToAlaw(c.x)) << c.x;
    }
    EXPECT_EQ(0xFE, AlawToUlaw(0xD5));
    EXPECT_EQ(0x7E, AlawToUlaw(0x55));
    // +x and -x-1 differ only in the sign bit.
    for (int x = 0; x < 32768; ++x) {
        ASSERT_EQ(LinearToUlaw(int16_t(x)) ^ 0x80, LinearToUlaw(int16_t(-x - 1))) << x;
        ASSERT_EQ(LinearToAlaw(int16_t(x)) ^ 0x80, LinearToAlaw(int16_t(-x - 1))) << x;
    }
}

TEST(G711, EncodersCountAndWorkInPlace) {
    int16_t samples[5] = {0, -1, 32767, -32768, 1000};
    uint8_t out[5] = {};
    EXPECT_EQ(2u, EncodeUlaw(out, samples, 5)) << "whole samples only";
    EXPECT_EQ(5u, EncodeAlaw(out, samples, 10));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(LinearToAlaw(samples[i]), out[i]);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(samples);
    EXPECT_EQ(5u, EncodeUlaw(bytes, samples, 10));
    EXPECT_EQ((Bytes{0xFF, 0x7F, 0x80, 0x00, LinearToUlaw(1000)}), Bytes(bytes, bytes + 5));
    uint8_t a[3] = {0xD5, 0x55, 0x2A};
    EXPECT_EQ(3u, TranscodeAlawToUlaw(a, a, 3));
    EXPECT_EQ(0xFE, a[0]);
    EXPECT_EQ(0u, EncodeUlaw(nullptr, samples, 10));
}

// sox codes a 16-bit sample after rounding it to the coder's 14 (mu-law) or 13 (A-law) bits, and
// takes the two's complement of negative 14-bit values. G.711 truncates, and its reference coder
// takes the one's complement (-x - 1) of negative samples. So each input goes to sox as the value
// the truncation leaves: for A-law x rounded down to a multiple of 8; for mu-law non-negative x
// rounded down to a multiple of 4, negative x as minus the multiple of 4 below -x - 1.
std::string RunSox(const std::string& dir, const std::vector<int16_t>& input, const char* encoding) {
    const std::string in = dir + "/in.raw", out = dir + std::string("/") + encoding + ".raw";
    std::string raw(input.size() * 2, '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        raw[2 * i] = char(uint16_t(input[i]) & 0xFF);
        raw[2 * i + 1] = char(uint16_t(input[i]) >> 8);
    }
    testsupport::WriteTextFile(in, raw);
    const int rc = testsupport::RunCommand({"sox", "-D", "-V1", "-t", "raw", "-e", "signed", "-b", "16", "-L", "-r",
                                            "8000", "-c", "1", in, "-t", "raw", "-e", encoding, "-b", "8", out},
                                           dir + "/sox.log");
    EXPECT_EQ(0, rc) << testsupport::ReadTextFile(dir + "/sox.log");
    return testsupport::ReadTextFile(out);
}

TEST(G711, EveryInputAgreesWithSox) {
    ASSERT_FALSE(testsupport::FindProgram("sox").empty()) << "sox is installed by scripts/setup";
    const std::string dir = testsupport::MakeTempDir("g711");
    std::vector<int16_t> forUlaw, forAlaw;
    for (int x = -32768; x < 32768; ++x) {
        forUlaw.push_back(int16_t(x >= 0 ? (x & ~3) : -4 * ((-x - 1) >> 2)));
        forAlaw.push_back(int16_t(x & ~7));
    }
    const std::string ulaw = RunSox(dir, forUlaw, "mu-law");
    const std::string alaw = RunSox(dir, forAlaw, "a-law");
    testsupport::RemoveTree(dir);
    ASSERT_EQ(65536u, ulaw.size());
    ASSERT_EQ(65536u, alaw.size());
    std::vector<int> ulawDiffers, alawDiffers;
    for (int x = -32768; x < 32768; ++x) {
        const size_t i = size_t(x + 32768);
        if (LinearToUlaw(int16_t(x)) != uint8_t(ulaw[i])) ulawDiffers.push_back(x);
        if (LinearToAlaw(int16_t(x)) != uint8_t(alaw[i])) alawDiffers.push_back(x);
    }
    // The only difference: -4 .. -1 have a one's-complement magnitude of 0 and stay negative
    // (0x7F), where sox, given 0, codes +0 (0xFF). The clipping ends agree: mu-law's top of
    // segment 7 (the formula's bound 32512) is where sox clips too.
    EXPECT_EQ((std::vector<int>{-4, -3, -2, -1}), ulawDiffers);
    for (int x : ulawDiffers) {
        EXPECT_EQ(0x7F, LinearToUlaw(int16_t(x)));
        EXPECT_EQ(0xFF, uint8_t(ulaw[size_t(x + 32768)]));
    }
    EXPECT_TRUE(alawDiffers.empty()) << alawDiffers.size() << " A-law codes differ, first at " << alawDiffers[0];
}

}  // namespace
