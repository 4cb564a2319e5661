// JPEG and MPEG-4 Visual payload handlers: picture sizes from real ffmpeg pictures and streams,
// the configuration headers in front of intra VOPs, VOL parsing, user data, and what a buffer that
// cannot hold the result does to them.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/JpegPacketHandler.h"
#include "rtsp/Mpeg4PacketHandler.h"
#include "tests/rtsp/HandlerTestSupport.h"
#include "tests/rtsp/h264_test_util.h"

using namespace handlertest;

namespace {

// The path starts at the source tree's root, so the working directory of the test run does not
// matter.
Bytes Fixture(const std::string& name) {
    return h264test::ReadFile(std::string(KORIDU_SOURCE_DIR) + "/tests/rtsp/fixtures/" + name);
}

// ---- JPEG ----

// Drops the marker segment that starts at the first FF <marker>.
Bytes WithoutSegment(Bytes p, uint8_t marker) {
    // The search starts behind the two SOI bytes and stops early enough that both length bytes can
    // be read. A picture without the marker comes back unchanged.
    for (size_t i = 2; i + 3 < p.size(); ++i)
        if (p[i] == 0xFF && p[i + 1] == marker) {
            // The big-endian length counts its own two bytes but not the marker. An APP0 with
            // length 00 10 is 16, so 16 + 2 = 18 bytes go.
            const size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
            p.erase(p.begin() + long(i), p.begin() + long(i + 2 + len));
            break;
        }
    return p;
}

// Changes the marker byte of the first match only and leaves the segment's length and contents
// alone. Turning C0 into C2 therefore gives a picture whose frame header is intact but is no
// longer a baseline one.
Bytes Replaced(Bytes p, uint8_t from, uint8_t to) {
    for (size_t i = 2; i + 1 < p.size(); ++i)
        if (p[i] == 0xFF && p[i + 1] == from) {
            p[i + 1] = to;
            break;
        }
    return p;
}

TEST(JpegHandler, SizeFromRealPicturesAndNoneFromOthers) {
    const Bytes jpeg = Fixture("jpeg_352x288.jpg");
    ASSERT_GT(jpeg.size(), 1000u);
    // SOF0 stores the height before the width: 02 D0 is 720 and 05 00 is 1280. The array ends
    // right after the width, so dropping one byte is enough to make the size incomplete.
    const Bytes small = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00,
                         0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0xD0, 0x05, 0x00};
    Bytes notJfif = small;
    notJfif[8] = 'X';
    struct Case {
        const char* what;
        Bytes picture;
        int32_t width, height;  // -1: unchanged
    } cases[] = {
        {"ffmpeg JFIF picture", jpeg, 352, 288},
        {"hand-made header", small, 1280, 720},
        {"without APP0", WithoutSegment(jpeg, 0xE0), -1, -1},
        {"APP0 not JFIF", notJfif, -1, -1},
        {"progressive (SOF2 only)", Replaced(jpeg, 0xC0, 0xC2), -1, -1},
        {"starts with EOI", Cat({0xFF, 0xD9}, Bytes(jpeg.begin() + 2, jpeg.end())), -1, -1},
        {"SOF0 cut before its size", Bytes(small.begin(), small.end() - 1), -1, -1},
        {"shorter than a header", Bytes(small.begin(), small.begin() + 10), -1, -1},
    };
    // The buffer and the handler are new for each case, so a size found in one picture cannot hide
    // a missing one in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaBuffer buffer("video", 1024, 1 << 20, 1.05);
        JpegPacketHandler h(&buffer);
        EXPECT_EQ(1, h.formatChanged);
        // The flag is already 1 after construction. It is cleared here so that the check below
        // sees only what this picture caused.
        h.formatChanged = 0;
        Receive(buffer, c.picture);
        const uint32_t n = h.HandleFrame(uint32_t(c.picture.size()), 1234);
        ASSERT_EQ(c.picture.size(), n);
        EXPECT_EQ(c.picture, Out(buffer, n)) << "the picture itself is not changed";
        EXPECT_EQ(c.width, h.width);
        EXPECT_EQ(c.height, h.height);
        // The change flag must rise exactly when a size was read. A picture without a readable
        // size is still handed on as a key frame, with the size left at -1.
        EXPECT_EQ(c.width != -1, h.formatChanged == 1);
        EXPECT_EQ(1, h.FrameType());
        EXPECT_EQ(1, h.keyFrameSeen);
        EXPECT_EQ(1234u, h.Timestamp());
        EXPECT_EQ(30, h.framesPerSecond);
    }
}

// The first picture sets the size and the flag is then cleared by hand, so a 1 after the second,
// identical picture could only come from a false change.
TEST(JpegHandler, SameSizeAgainIsNoChangeAndEveryFrameIsKey) {
    const Bytes jpeg = Fixture("jpeg_352x288.jpg");
    MediaBuffer buffer("video", 1024, 1 << 20, 1.05);
    JpegPacketHandler h(&buffer);
    Receive(buffer, jpeg);
    h.HandleFrame(uint32_t(jpeg.size()), 1);
    h.formatChanged = 0;
    Receive(buffer, jpeg);
    EXPECT_EQ(jpeg.size(), h.HandleFrame(uint32_t(jpeg.size()), 2));
    EXPECT_EQ(0, h.formatChanged);
    for (uint8_t code : {0, 1, 2, 0x40, 0xFF}) EXPECT_EQ(1, h.SliceTypeToFrameType(code));
    EXPECT_EQ(76800u, h.OutputBufferSize(0, 0));
    // 1920 x 1080 is 2073600 pixels, and 622080 is three tenths of a byte for each. With no size
    // known the answer is the fixed 76800.
    EXPECT_EQ(622080u, h.OutputBufferSize(1920, 1080));
}

// The buffer's second limit is one byte below the picture's size. Nothing may be handed on then,
// and the handler's state must stay untouched too: no key frame seen and no size taken from a
// picture that nobody receives.
TEST(JpegHandler, ShortGrantHandsNothingOn) {
    const Bytes jpeg = Fixture("jpeg_352x288.jpg");
    LimitedBuffer buffer(uint32_t(jpeg.size()), uint32_t(jpeg.size() - 1));
    JpegPacketHandler h(&buffer);
    Receive(buffer, jpeg);
    EXPECT_EQ(0u, h.HandleFrame(uint32_t(jpeg.size()), 1));
    EXPECT_EQ(0, h.keyFrameSeen);
    EXPECT_EQ(-1, h.width);
}

// ---- MPEG-4 ----

const Bytes kVop = {0x00, 0x00, 0x01, 0xB6};

// The top two bits of the coding byte are the VOP type: 0x10 is I (00), 0x50 is P (01), 0x90 is B
// (10) and 0xD0 is S (11). The 0x5A filler can never form a start code. With the default body a
// VOP is 4 + 1 + 20 = 25 bytes.
Bytes Vop(uint8_t coding, size_t body = 20) {
    Bytes v = kVop;
    v.push_back(coding);
    v.insert(v.end(), body, 0x5A);
    return v;
}

// A VOL header (start code 00 00 01 20) of a rectangular layer.
Bytes Vol(unsigned width, unsigned height, unsigned resolution, bool fixedRate, unsigned increment) {
    // The fields must be written in exactly this order and width, because the format has no
    // separators: one bit too many or too few shifts the size and the rate behind it.
    h264test::BitWriter w;
    w.Bits(0, 1);   // random_accessible_vol
    w.Bits(1, 8);   // simple object
    w.Bits(1, 1);   // is_object_layer_identifier
    w.Bits(2, 4);   // verid
    w.Bits(1, 3);   // priority
    w.Bits(15, 4);  // extended PAR
    w.Bits(12, 8);
    w.Bits(11, 8);
    w.Bits(1, 1);   // vol_control_parameters
    w.Bits(1, 2);
    w.Bits(1, 1);
    w.Bits(1, 1);   // vbv_parameters: 79 bits follow
    // Alternating bits keep long runs of zeros, which could look like a start code, out of the
    // filler.
    for (int i = 0; i < 79; ++i) w.Bit(i & 1);
    w.Bits(0, 2);   // rectangular
    w.Bits(1, 1);
    w.Bits(resolution, 16);
    w.Bits(1, 1);
    w.Bits(fixedRate, 1);
    unsigned bits = 0;
    // The increment field is as wide as resolution - 1 needs: 30000 gives 29999 and 15 bits, 25
    // gives 24 and 5 bits. A resolution of 1 gives no bits, which is raised to 1 below. The
    // resolution must not be 0, since the subtraction would wrap.
    for (unsigned v = resolution - 1; v; v >>= 1) ++bits;
    if (fixedRate) w.Bits(increment, bits < 1 ? 1 : bits);
    w.Bits(1, 1);
    // Width and height have 13 bits each, so 8191 is the largest value that fits. The single 1
    // bits around them are marker bits.
    w.Bits(width, 13);
    w.Bits(1, 1);
    w.Bits(height, 13);
    w.Bits(1, 1);
    w.Bits(0x5, 3);
    return Cat({0x00, 0x00, 0x01, 0x20}, w.Raw());
}

// The elementary stream of ffmpeg's encoder cut into what the streaming layer delivers: one VOP
// with the headers sent before it.
std::vector<Bytes> SplitAtVops(const Bytes& es) {
    std::vector<Bytes> out;
    size_t start = 0;
    for (size_t i = 0; i + 4 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6) {
            // The VOP runs up to the next start code of whatever kind. If none is found before the
            // last three bytes, the rest of the stream belongs to this VOP.
            size_t end = i + 4;
            while (end + 3 < es.size() && !(es[end] == 0 && es[end + 1] == 0 && es[end + 2] == 1)) ++end;
            if (end + 3 >= es.size()) end = es.size();
            // The slice begins where the previous one ended, not at the VOP, and so takes in the
            // headers in between.
            out.emplace_back(es.begin() + long(start), es.begin() + long(end));
            start = end;
            // The loop's own increment then lands on the first byte behind this VOP.
            i = end - 1;
        }
    }
    // Bytes behind the last VOP are not returned, since a slice is only made when a VOP is found.
    return out;
}

// The buffers are declared before the handler because it is built with the address of the first
// one; members are constructed in this order.
struct Mpeg4Fixture {
    MediaBuffer buffer{"video", 4096, 1 << 20, 1.05};
    MediaBuffer userData{"user", 256, 65536, 1.05};
    Mpeg4PacketHandler h{&buffer};
    Mpeg4Fixture() { h.userDataBuffer = &userData; }
    // Puts the payload into the video buffer as if it had just arrived and lets the handler work
    // on it in place. The result is the number of bytes handed on, 0 if there are none.
    uint32_t Push(const Bytes& payload, uint64_t time = 0) {
        Receive(buffer, payload);
        return h.HandleFrame(uint32_t(payload.size()), time);
    }
};

// The first payload carries its own headers, so its bytes must come out without a second copy in
// front. The size is read from those headers.
TEST(Mpeg4Handler, RealStreamGivesItsSizeAndIntraFramesCarryTheHeaders) {
    const std::vector<Bytes> payloads = SplitAtVops(Fixture("mpeg4_176x144_2997.m4v"));
    ASSERT_EQ(3u, payloads.size());
    Mpeg4Fixture f;
    // VOS first, as the payloader sends an I frame: handed on whole.
    ASSERT_EQ(payloads[0].size(), f.Push(payloads[0], 10));
    EXPECT_EQ(payloads[0], Out(f.buffer, uint32_t(payloads[0].size())));
    EXPECT_EQ(1, f.h.FrameType());
    EXPECT_EQ(1, f.h.keyFrameSeen);
    EXPECT_EQ(176, f.h.width);
    EXPECT_EQ(144, f.h.height);
    EXPECT_EQ(-1, f.h.framesPerSecond) << "ffmpeg sets no fixed_vop_rate";
    EXPECT_EQ(1, f.h.formatChanged);
    EXPECT_EQ(10u, f.h.Timestamp());
    // A P VOP as it came.
    ASSERT_EQ(payloads[1].size(), f.Push(payloads[1], 20));
    EXPECT_EQ(payloads[1], Out(f.buffer, uint32_t(payloads[1].size())));
    EXPECT_EQ(2, f.h.FrameType());
}

// Two things are told apart here: the frame type comes from the VOP, while keyFrameSeen also needs
// headers in front of an I VOP. P, B and S VOPs pass unchanged and leave size and rate at -1. An I
// VOP without a VOL to read falls back to 640 x 480 at 30.
TEST(Mpeg4Handler, PayloadForms) {
    // The rate is a whole number: 30000 / 1001 is 29.97 and is cut to 29.
    const Bytes vol = Vol(320, 240, 30000, true, 1001);
    const Bytes vos = {0x00, 0x00, 0x01, 0xB0, 0xF5};
    const Bytes vo = {0x00, 0x00, 0x01, 0x00};
    const Bytes gov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07};
    // The field frame is what must stand in the buffer afterwards, and config what the handler has
    // stored by then. A VOL in front of a VOP becomes the config and also stays in the payload, so
    // with an I VOP it appears twice.
    struct Case {
        const char* what;
        const char* sdpConfig;
        Bytes payload;
        Bytes frame;  // empty: nothing handed on
        uint8_t frameType;
        bool key;
        Bytes config;
        int32_t width, height, rate;
    } cases[] = {
        {"I VOP gets the SDP config", "000001B0F5", Vop(0x10), Cat(vos, Vop(0x10)), 1, true, vos, 640, 480, 30},
        {"P VOP unchanged", "000001B0F5", Vop(0x50), Vop(0x50), 2, false, vos, -1, -1, -1},
        {"B VOP", "000001B0F5", Vop(0x90), Vop(0x90), 3, false, vos, -1, -1, -1},
        {"S VOP", "000001B0F5", Vop(0xD0), Vop(0xD0), 4, false, vos, -1, -1, -1},
        {"I VOP without config: no key frame", "", Vop(0x10), Vop(0x10), 1, false, {}, 640, 480, 30},
        {"VOL first: config from the stream, headers twice", "", Cat(vol, Vop(0x10)),
         Cat(vol, Cat(vol, Vop(0x10))), 1, true, vol, 320, 240, 29},
        {"VOL first with a P VOP", "", Cat(vol, Vop(0x50)), Cat(vol, Vop(0x50)), 2, false, vol, -1, -1, -1},
        {"VOL without a VOP", "", vol, {}, 0, false, {}, -1, -1, -1},
        {"VO, VOL, VOP", "", Cat(vo, Cat(vol, Vop(0x10))), Cat(vo, Cat(vol, Vop(0x10))), 1, true, {}, 320, 240,
         29},
        {"VO then VOP: headers kept, nothing on", "", Cat(vo, Vop(0x10)), {}, 1, false, vo, -1, -1, -1},
        {"VOS and VOP", "", Cat(vos, Vop(0x10)), Cat(vos, Vop(0x10)), 1, true, {}, 640, 480, 30},
        {"VOS alone becomes the config", "", Cat(vos, vol), {}, 0, false, Cat(vos, vol), -1, -1, -1},
        {"GOV and I VOP get the config", "000001B0F5", Cat(gov, Vop(0x10)), Cat(vos, Cat(gov, Vop(0x10))), 1, true,
         vos, 640, 480, 30},
        {"GOV without config", "", Cat(gov, Vop(0x10)), {}, 0, false, {}, -1, -1, -1},
        {"GOV and P VOP", "000001B0F5", Cat(gov, Vop(0x50)), {}, 0, false, vos, -1, -1, -1},
        {"VOS end", "", {0x00, 0x00, 0x01, 0xB1, 0x00}, {}, 0, false, {}, -1, -1, -1},
        {"no start code", "", {0x00, 0x01, 0xB6, 0x10, 0x00}, {}, 0, false, {}, -1, -1, -1},
        {"start code alone", "", kVop, {}, 0, false, {}, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new handler for each case, since a stored config would carry over to the next payload.
        Mpeg4Fixture f;
        f.h.SetConfig(c.sdpConfig, uint32_t(strlen(c.sdpConfig)));
        const uint32_t n = f.Push(c.payload, 77);
        EXPECT_EQ(c.frame.size(), n);
        if (n) EXPECT_EQ(c.frame, Out(f.buffer, n));
        EXPECT_EQ(c.frameType, f.h.FrameType());
        EXPECT_EQ(c.key, f.h.keyFrameSeen == 1);
        EXPECT_EQ(c.config, f.h.Config());
        EXPECT_EQ(c.width, f.h.width);
        EXPECT_EQ(c.height, f.h.height);
        EXPECT_EQ(c.rate, f.h.framesPerSecond);
    }
}

// The rate is resolution / increment without the fraction, so 60000 / 2400 gives 25. Without a
// fixed rate the stream has no increment, and the handler's rate stays at -1.
TEST(Mpeg4Handler, VolFieldsAndFrameRate) {
    struct Case {
        unsigned resolution;
        bool fixed;
        unsigned increment;
        int32_t rate;
    } cases[] = {{30000, true, 1001, 29}, {25, true, 1, 25}, {60000, true, 2400, 25}, {30000, false, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolution);
        const Bytes vol = Vol(704, 576, c.resolution, c.fixed, c.increment);
        Mpeg4VolParser p;
        // The parser expects the bits behind the start code, hence the 4 bytes skipped.
        p.Parse(vol.data() + 4, uint32_t(vol.size() - 4));
        EXPECT_EQ(704u, p.video_object_layer_width);
        EXPECT_EQ(576u, p.video_object_layer_height);
        EXPECT_EQ(c.resolution, p.vop_time_increment_resolution);
        EXPECT_EQ(c.increment, p.fixed_vop_time_increment);
        Mpeg4Fixture f;
        f.Push(Cat(vol, Vop(0x10)));
        EXPECT_EQ(c.rate, f.h.framesPerSecond);
    }
    // Reading past the end gives zeros, never more.
    const Bytes vol = Vol(704, 576, 30000, true, 1001);
    Mpeg4VolParser cut;
    // Three bytes are 24 bits and end inside the pixel aspect ratio, well before the width, which
    // must therefore read as 0.
    cut.Parse(vol.data() + 4, 3);
    EXPECT_EQ(0u, cut.video_object_layer_width);
    Mpeg4VolParser none;
    // A null pointer has to count as no data even though the length says 100.
    none.Parse(nullptr, 100);
    EXPECT_EQ(0u, none.vop_time_increment_resolution);
}

// User data is copied with its start code to the separate buffer and adds nothing to the video,
// hence the result 0. With no such buffer set the payload is dropped and the flag stays down.
TEST(Mpeg4Handler, UserDataGoesToItsBuffer) {
    Mpeg4Fixture f;
    const Bytes data = {0x00, 0x00, 0x01, 0xB2, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(0u, f.Push(data));
    EXPECT_EQ(1, f.h.userDataReady);
    EXPECT_EQ(data, Out(f.userData, uint32_t(data.size())));
    EXPECT_EQ(Vop(0x50).size(), f.Push(Vop(0x50)));  // every payload clears the flag
    EXPECT_EQ(0, f.h.userDataReady);
    f.h.userDataBuffer = nullptr;
    EXPECT_EQ(0u, f.Push(data));
    EXPECT_EQ(0, f.h.userDataReady);
}

TEST(Mpeg4Handler, SetConfigTakesHexOnly) {
    Mpeg4PacketHandler h(nullptr);
    // Digits of either case are taken in pairs. The fifth digit has no partner and is dropped,
    // leaving two bytes.
    h.SetConfig("0A1b2", 5);
    EXPECT_EQ((Bytes{0x0A, 0x1B}), h.Config());
    h.SetConfig("000001B0F5", 10);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0xB0, 0xF5}), h.Config());
    // A character that is not a digit leaves no config, so nothing wrong goes in front.
    for (const char* bad : {"000001B0G5", "00 001B0F5", "0x01", "zz"}) {
        // A bad string also removes the config stored before it. In the first one the fault comes
        // late, and the good bytes ahead of it are not kept either.
        h.SetConfig(bad, uint32_t(strlen(bad)));
        EXPECT_TRUE(h.Config().empty()) << bad;
    }
    Mpeg4Fixture f;
    f.h.SetConfig("00000-B0F5", 10);
    // With the config refused, the I VOP goes on exactly as it came.
    EXPECT_EQ(Vop(0x10).size(), f.Push(Vop(0x10)));
    EXPECT_EQ(Vop(0x10), Out(f.buffer, uint32_t(Vop(0x10).size())));
    // The value for a character that is no digit lies above 15, so it cannot be mistaken for a
    // real one.
    EXPECT_EQ(48, Mpeg4PacketHandler::HexDigitValue('g'));
    // This handler starts with the flag at 0, unlike the JPEG handler, and setting a config does
    // not raise it.
    EXPECT_EQ(0, h.formatChanged);
}

TEST(Mpeg4Handler, ConfigInFrontOfAPayloadThatFillsTheBuffer) {
    const Bytes vol = Vol(320, 240, 25, true, 1);
    // The payload fills the buffer: it grows and keeps the payload.
    MediaBuffer buffer("video", 64, 1 << 20, 1.05);
    buffer.Grow(64);
    Mpeg4PacketHandler h(&buffer);
    h.SetConfig("000001B0F5", 10);
    // A VOP is 5 bytes longer than its body, so this one is exactly as long as the buffer and
    // leaves no room for the 5 config bytes.
    const Bytes full = Vop(0x10, buffer.Capacity() - 5);
    Receive(buffer, full);
    const uint32_t n = h.HandleFrame(uint32_t(full.size()), 0);
    ASSERT_EQ(full.size() + 5, n);
    EXPECT_EQ(Cat({0x00, 0x00, 0x01, 0xB0, 0xF5}, full), Out(buffer, n));
    EXPECT_EQ(1, h.keyFrameSeen);

    // A buffer that cannot grow: the picture goes on as it came, without the headers and without
    // counting as the first key frame; nothing is written past the buffer.
    LimitedBuffer fixed(200, 200);
    Mpeg4PacketHandler g(&fixed);
    g.SetConfig("000001B0F5", 10);
    // 195 + 5 bytes fill the 200 completely.
    const Bytes whole = Vop(0x10, 195);
    Receive(fixed, whole);
    EXPECT_EQ(whole.size(), g.HandleFrame(uint32_t(whole.size()), 0));
    EXPECT_EQ(whole, Out(fixed, uint32_t(whole.size())));
    EXPECT_EQ(0, g.keyFrameSeen);
    // Memory refused while growing: the same.
    MediaBuffer refused("video", 64, 1 << 20, 1.05);
    refused.Grow(64);
    Mpeg4PacketHandler r(&refused);
    r.SetConfig("000001B0F5", 10);
    const Bytes alsoFull = Vop(0x10, refused.Capacity() - 5);
    Receive(refused, alsoFull);
    // Refusal starts only after the payload is in place, so that it hits the growth inside
    // HandleFrame. It is lifted right after the call, before the checks, which may need memory
    // themselves.
    mem::SetAllocRefusal([](size_t) { return true; });
    const uint32_t m = r.HandleFrame(uint32_t(alsoFull.size()), 0);
    mem::SetAllocRefusal(nullptr);
    EXPECT_EQ(alsoFull.size(), m);
    EXPECT_EQ(alsoFull, Out(refused, m));
    EXPECT_EQ(0, r.keyFrameSeen);
}

// Reset forgets what was learned from the stream but not the config. It was handed in once from
// outside, and without it later I VOPs would go on without headers and not count as key frames.
TEST(Mpeg4Handler, ResetKeepsTheConfig) {
    Mpeg4Fixture f;
    f.h.SetConfig("000001B0F5", 10);
    f.Push(Vop(0x10));
    f.h.Reset();
    EXPECT_EQ(0, f.h.FrameType());
    EXPECT_EQ(0, f.h.keyFrameSeen);
    EXPECT_EQ(-1, f.h.width);
    EXPECT_EQ(5u, f.h.Config().size());
    EXPECT_EQ(76800u, f.h.OutputBufferSize(0, 0));
    // 640 x 480 is 307200 pixels, and 115200 is three eighths of a byte for each, more than the
    // JPEG handler asks for.
    EXPECT_EQ(115200u, f.h.OutputBufferSize(640, 480));
    EXPECT_EQ(777600u, f.h.OutputBufferSize(1920, 1080));
}

}  // namespace
