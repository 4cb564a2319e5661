#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/MediaBuffer.h"
#include "rtsp/PacketHandler.h"
#include "tests/rtsp/h264_test_util.h"
#include "tests/rtsp/handler_session.h"

using namespace h264test;

namespace {

// A coded slice: header byte, first_mb_in_slice, slice_type and a payload tagged for recognition.
Bytes Slice(uint8_t header, uint32_t firstMb, uint32_t sliceType, uint8_t tag, size_t payload = 6) {
    BitWriter w;
    w.Ue(firstMb);
    w.Ue(sliceType);
    for (size_t i = 0; i < payload; ++i) w.Bits(tag, 8);
    w.Trailing();
    return Nal(header, w.Raw());
}
Bytes Idr(uint32_t firstMb, uint8_t tag) { return Slice(0x65, firstMb, 7, tag); }
Bytes P(uint32_t firstMb, uint8_t tag) { return Slice(0x41, firstMb, 5, tag); }
Bytes B(uint32_t firstMb, uint8_t tag) { return Slice(0x01, firstMb, 6, tag); }
Bytes NonIdrI(uint32_t firstMb, uint8_t tag) { return Slice(0x41, firstMb, 2, tag); }

Bytes Sps720(bool fixed25 = false) {
    SpsFields f;
    if (fixed25) {
        f.vui = true;
        f.timing = true;
        f.numUnitsInTick = 1;
        f.timeScale = 50;
        f.fixed = true;
    }
    return BuildSps(f);
}
Bytes Sps1080() {
    SpsFields f;
    f.widthMbsMinus1 = 119;
    f.heightMapUnitsMinus1 = 67;
    f.crop = true;
    f.cropB = 4;
    return BuildSps(f);
}
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};
const Bytes kPps2{0x68, 0xCE, 0x06, 0xE2};

using nalsession::Out;
using nalsession::Sprop;

Bytes MakePicture(char kind, uint8_t tag) { return kind == 'I' ? Idr(0, tag) : kind == 'P' ? P(0, tag) : B(0, tag); }
using Session = nalsession::Session<H264PacketHandler>;

// The NAL units of an Annex B frame.
std::vector<Bytes> UnitsOf(const Bytes& frame) { return SplitNalUnits(frame); }

}  // namespace

TEST(PacketHandlerBases, BufferSizesAndSliceTypes) {
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    H264PacketHandler h(&video);
    struct Case {
        int32_t w, h;
        uint32_t size;
    } cases[] = {{0, 0, 262144}, {640, 480, 262144}, {1920, 1080, 466560}, {3840, 2160, 1866240}};
    for (const Case& c : cases) EXPECT_EQ(h.OutputBufferSize(c.w, c.h), c.size) << c.w << "x" << c.h;
    // The shared formula for the other video handlers.
    EXPECT_EQ(VideoMediaSessionPacketHandler::ScaledBufferSize(1920, 1080, 0.2, 262144), 414720u);
    EXPECT_EQ(VideoMediaSessionPacketHandler::ScaledBufferSize(1920, 1080, 0.3, 76800), 622080u);
    EXPECT_EQ(VideoMediaSessionPacketHandler::ScaledBufferSize(1920, 1080, 0.375, 76800), 777600u);
    EXPECT_EQ(VideoMediaSessionPacketHandler::ScaledBufferSize(640, 480, 0.375, 76800), 115200u);
    EXPECT_EQ(VideoMediaSessionPacketHandler::ScaledBufferSize(0, 0, 0.375, 76800), 76800u);

    const uint8_t table[] = {2, 3, 1, 2, 1};
    for (int n = 0; n < 256; ++n) EXPECT_EQ(h.SliceTypeToFrameType(static_cast<uint8_t>(n)), table[n % 5]) << n;
    const uint8_t reduced[] = {2, 3, 1, 2, 1};
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(H264SliceFrameType(n), reduced[n]);
}

TEST(PacketHandlerBases, ConstructionResetAndStreamCodes) {
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    H264PacketHandler h(&video);
    EXPECT_EQ(h.GetStreamCode(), kStreamCodeH264);
    EXPECT_EQ(h.formatChanged, 0);
    EXPECT_EQ(h.width, -1);
    EXPECT_EQ(h.height, -1);
    EXPECT_EQ(h.framesPerSecond, -1);
    EXPECT_EQ(h.FrameType(), 0);
    EXPECT_TRUE(h.codecName.empty());
    EXPECT_EQ(h.userDataBuffer, nullptr);
    h.SetStreamCode(7);
    EXPECT_EQ(h.streamCode, 7);
    h.SetStreamCode(0);
    EXPECT_EQ(h.GetStreamCode(), 0);
    h.SetTimes(1234);
    EXPECT_EQ(h.times, 1234u);
    EXPECT_EQ(h.GetTimes(), 0u);

    h.SetSpropParameterSets(Sprop({Sps720(true), kPps}));
    video.Grow(262144);
    auto feed = [&](const Bytes& u, uint64_t t) {
        std::memcpy(video.Data(), u.data(), u.size());
        return h.HandleFrame(static_cast<uint32_t>(u.size()), t);
    };
    feed(Idr(0, 1), 10);
    EXPECT_NE(feed(P(0, 2), 20), 0u);
    EXPECT_EQ(h.width, 1280);
    EXPECT_EQ(h.framesPerSecond, 25);
    EXPECT_EQ(h.formatChanged, 1);
    h.Reset();
    EXPECT_EQ(h.FrameType(), 0);
    EXPECT_EQ(h.width, -1);
    EXPECT_EQ(h.height, -1);
    EXPECT_EQ(h.framesPerSecond, -1);
    EXPECT_EQ(h.keyFrameSeen, 0);
    EXPECT_EQ(h.formatChanged, 1);
    EXPECT_EQ(h.PpsList().size(), 1u);  // parameter sets survive

    MediaBuffer meta("Metadata Buffer", 8192, 65536, 1.05);
    MetadataPacketHandler m(&meta);
    EXPECT_EQ(m.GetStreamCode(), kStreamCodeMetadata);
    EXPECT_EQ(m.codecName, "METADATA");
    EXPECT_EQ(m.formatChanged, 1);
    EXPECT_EQ(m.HandleFrame(123, 5), 0u);  // no storage yet: nothing to claim
    meta.Grow(8192);
    meta.Data()[0] = 'x';
    EXPECT_EQ(m.HandleFrame(123, 5), 123u);
    EXPECT_EQ(meta.Data()[0], 'x');
    EXPECT_EQ(m.HandleFrame(100000, 5), 8192u);
    m.Reset();

    struct Pcm : AudioMediaSessionPacketHandler {
        explicit Pcm(QMRTSP::IMediaBuffer* b) : AudioMediaSessionPacketHandler(b, "PCM-MuLaw", 0, 0) {}
        uint32_t HandleFrame(uint32_t size, uint64_t) override { return size; }
    };
    MediaBuffer audio("   Audio Buffer", 1024, 65536, 1.05);
    Pcm a(&audio);
    EXPECT_EQ(a.GetStreamCode(), kStreamCodeAudio);
    EXPECT_EQ(a.sampleRate, 8000);
    EXPECT_EQ(a.samplesPerFrame, 1024);
    EXPECT_EQ(a.channels, 1);
    a.sampleRate = 16000;
    a.codecCode = 5;
    a.bitRate = 32000;
    a.channels = 2;
    a.Reset();
    EXPECT_EQ(a.sampleRate, 8000);
    EXPECT_EQ(a.codecCode, 0);
    EXPECT_EQ(a.bitRate, 0);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.description, "PCM-MuLaw");
}

TEST(H264PacketHandler, AccessUnitWithSdpParameterSets) {
    Session s;
    Bytes sps = Sps720();
    s.h.SetSpropParameterSets(Sprop({sps, kPps}));
    EXPECT_EQ(s.h.Sps(), sps);
    ASSERT_EQ(s.h.PpsList().size(), 1u);
    EXPECT_EQ(s.h.SpropList().size(), 2u);

    Bytes i0a = Idr(0, 0xA1), i0b = Idr(396, 0xA2), p1 = P(0, 0xB1);
    EXPECT_EQ(s.Feed(i0a, 1000), 0u);
    EXPECT_EQ(s.Feed(i0b, 1000), 0u);
    uint32_t n = s.Feed(p1, 1040);
    EXPECT_EQ(n, AnnexB({sps, kPps, i0a, i0b}).size());
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({sps, kPps, i0a, i0b}));
    EXPECT_EQ(s.out[0].type, 1);
    EXPECT_EQ(s.out[0].time, 1000u);
    EXPECT_EQ(s.h.keyFrameSeen, 1);
    EXPECT_EQ(s.h.width, 1280);
    EXPECT_EQ(s.h.height, 720);
    EXPECT_EQ(s.h.framesPerSecond, 30);  // no fixed rate in the VUI
    EXPECT_EQ(s.h.formatChanged, 1);

    // The P frame follows without parameter sets.
    s.Feed(P(0, 0xB2), 1080);
    ASSERT_EQ(s.out.size(), 2u);
    EXPECT_EQ(s.out[1].bytes, AnnexB({p1}));
    EXPECT_EQ(s.out[1].type, 2);
    EXPECT_EQ(s.out[1].time, 1040u);
}

TEST(H264PacketHandler, InBandParameterSets) {
    Session s;
    Bytes sps = Sps720();
    s.h.SetSpropParameterSets(Sprop({sps, kPps}));
    // In-band PPS P2: in front of the next key frame after P, once.
    s.Feed(kPps2, 0);
    s.Feed(kPps2, 0);  // the same PPS twice is stored once
    EXPECT_EQ(s.h.PpsList().size(), 2u);
    s.Feed(kPps, 0);
    EXPECT_EQ(s.h.PpsList().size(), 2u);
    Bytes i0 = Idr(0, 1), i1 = Idr(0, 2), i2 = Idr(0, 3);
    s.Feed(i0, 0);
    s.Feed(i1, 40);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({sps, kPps, kPps2, i0}));
    EXPECT_EQ(s.h.PpsList().size(), 1u);  // back to the SDP's
    s.Feed(i2, 80);
    ASSERT_EQ(s.out.size(), 2u);
    EXPECT_EQ(s.out[1].bytes, AnnexB({sps, kPps, i1}));

    // An in-band SPS replaces the stored one from the next key frame on.
    Bytes sps2 = Sps1080(), i3 = Idr(0, 4);
    s.Feed(sps2, 0);
    EXPECT_EQ(s.h.Sps(), sps2);
    s.Feed(i3, 120);
    EXPECT_EQ(s.out.back().bytes, AnnexB({sps, kPps, i2}));
    s.Feed(P(0, 5), 160);
    EXPECT_EQ(s.out.back().bytes, AnnexB({sps2, kPps, i3}));

    // Without any parameter set a key frame is just its slices.
    Session bare;
    bare.Feed(Idr(0, 5), 0);
    bare.Feed(P(0, 6), 40);
    ASSERT_EQ(bare.out.size(), 1u);
    EXPECT_EQ(bare.out[0].bytes, AnnexB({Idr(0, 5)}));
    // A sprop value with an empty or damaged piece keeps the good ones.
    Session odd;
    odd.h.SetSpropParameterSets(std::string(",") + Sprop({sps}) + ",,!!!," + Sprop({kPps}));
    EXPECT_EQ(odd.h.Sps(), sps);
    EXPECT_EQ(odd.h.PpsList().size(), 1u);
}

TEST(H264PacketHandler, NonIdrISliceIsAKeyFrame) {
    Session s;
    s.h.SetSpropParameterSets(Sprop({Sps720(), kPps}));
    Bytes i = NonIdrI(0, 7);
    s.Feed(i, 500);
    s.Feed(P(0, 8), 540);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].type, 1);
    EXPECT_EQ(s.out[0].bytes, AnnexB({Sps720(), kPps, i}));
    EXPECT_EQ(s.h.keyFrameSeen, 1);
    // slice_type above 9 counts as P; 5..9 as 0..4.
    s.Feed(Slice(0x41, 0, 12, 9), 580);
    EXPECT_EQ(s.out.back().type, 2);
    s.Feed(Slice(0x41, 0, 9, 10), 620);
    EXPECT_EQ(s.out.back().type, 2);  // the slice_type 12 picture went out as P
    s.Feed(P(0, 11), 660);
    EXPECT_EQ(s.out.back().type, 1);  // slice_type 9 is SI: a key frame
}

TEST(H264PacketHandler, BFramesAreHeldBackOnePicture) {
    Session s;
    s.h.SetSpropParameterSets(Sprop({Sps720(), kPps}));
    nalsession::ExpectBPicturesHeldBack(s, MakePicture);
}

TEST(H264PacketHandler, SeiGoesToUserData) {
    Session s;
    Bytes sei{0x06, 0x05, 0x10, 0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7, 0x96, 0x2C,
              0xD8, 0x20, 0xD9, 0x23, 0xEE, 0xEF, 0x80};
    EXPECT_EQ(s.Feed(sei, 10), 0u);
    EXPECT_EQ(s.h.userDataReady, 1);
    EXPECT_EQ(Bytes(s.user.Data(), s.user.Data() + sei.size()), sei);
    s.Feed(kPps, 0);
    EXPECT_EQ(s.h.userDataReady, 0);

    // A SEI larger than the user-data buffer may hold is not passed on cut.
    Bytes huge(70000, 0x55);
    huge[0] = 0x06;
    s.Feed(huge, 20);
    EXPECT_EQ(s.h.userDataReady, 0);
    // Without a user-data buffer SEI is dropped.
    Session none;
    none.h.userDataBuffer = nullptr;
    EXPECT_EQ(none.Feed(sei, 10), 0u);
    EXPECT_EQ(none.h.userDataReady, 0);
    // SEI never becomes part of a frame.
    s.Feed(Idr(0, 1), 0);
    s.Feed(sei, 0);
    s.Feed(P(0, 2), 40);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({kPps, Idr(0, 1)}));  // the in-band PPS from above, no SPS known
}

TEST(H264PacketHandler, ByteStreamPayloads) {
    Session s;
    Bytes sps = Sps720();
    Bytes au = AnnexB({sps, kPps, Idr(0, 1)});
    EXPECT_EQ(s.Feed(au, 777), au.size());
    EXPECT_EQ(s.out.back().bytes, au);  // handed on unchanged
    EXPECT_EQ(s.h.FrameType(), 1);
    EXPECT_EQ(s.h.Timestamp(), 777u);
    EXPECT_EQ(s.h.keyFrameSeen, 1);
    EXPECT_EQ(s.h.width, 1280);
    Bytes pau = AnnexB({P(0, 2)});
    EXPECT_EQ(s.Feed(pau, 800), pau.size());
    EXPECT_EQ(s.h.FrameType(), 2);

    Bytes three{0, 0, 1, 0x65, 0x88, 0x84};
    EXPECT_EQ(s.Feed(three, 1), 0u);
    Bytes two{0, 0, 0, 2, 0x65, 0x88, 0x84};
    EXPECT_EQ(s.Feed(two, 1), 0u);
    Bytes noSlice = AnnexB({sps, kPps});
    EXPECT_EQ(s.Feed(noSlice, 1), 0u);
    EXPECT_EQ(s.Feed(Bytes{0, 0, 0}, 1), 0u);
    EXPECT_EQ(s.h.Timestamp(), 800u);
}

TEST(H264PacketHandler, PayloadsThatCannotBeUsed) {
    Session s;
    // Larger than the buffer's capacity.
    s.video.Release();
    s.video.Grow(1024);
    Bytes big = Idr(0, 1);
    big.resize(2000, 0x11);
    EXPECT_EQ(s.h.HandleFrame(2000, 0), 0u);
    EXPECT_EQ(s.h.HandleFrame(0, 0), 0u);
    // Access unit delimiter, end of sequence, filler, reserved: dropped without a trace.
    for (uint8_t header : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x17, 0x1F}) EXPECT_EQ(s.Feed(Bytes{header, 0xF0}, 0), 0u);
    EXPECT_TRUE(s.out.empty());
    // A further slice with no picture begun is dropped.
    EXPECT_EQ(s.Feed(P(5, 1), 0), 0u);
    // No buffer storage at all.
    MediaBuffer empty("   Video Buffer", 262144, 4194304, 1.05);
    H264PacketHandler h(&empty);
    EXPECT_EQ(h.HandleFrame(10, 0), 0u);
    H264PacketHandler nobuf(nullptr);
    EXPECT_EQ(nobuf.HandleFrame(10, 0), 0u);
}

TEST(H264PacketHandler, FrameBoundariesComeFromFirstMbOnly) {
    Session s;
    // The first slice of picture 2 is lost: its other slices join picture 1.
    Bytes a0 = P(0, 1), a1 = P(100, 2), b1 = P(100, 3), c0 = P(0, 4);
    s.Feed(a0, 0);
    s.Feed(a1, 0);
    s.Feed(b1, 40);
    s.Feed(c0, 80);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({a0, a1, b1}));
    EXPECT_EQ(s.out[0].time, 40u);  // the time of the last slice appended
    // Data partitions count as first slices of P pictures.
    s.Feed(Bytes{0x42, 0xAA, 0xBB}, 120);
    ASSERT_EQ(s.out.size(), 2u);
    EXPECT_EQ(s.out[1].bytes, AnnexB({c0}));
}

TEST(H264PacketHandler, ResolutionChangeShowsAtTheNextKeyFrame) {
    Session s;
    s.h.SetSpropParameterSets(Sprop({Sps720(), kPps}));
    s.Feed(Idr(0, 1), 0);
    s.Feed(P(0, 2), 40);
    EXPECT_EQ(s.h.width, 1280);
    s.h.formatChanged = 0;
    s.Feed(Sps1080(), 0);
    s.Feed(P(0, 3), 80);
    EXPECT_EQ(s.h.formatChanged, 0);
    EXPECT_EQ(s.h.width, 1280);
    s.Feed(Idr(0, 4), 120);
    EXPECT_EQ(s.h.formatChanged, 1);
    EXPECT_EQ(s.h.width, 1920);
    EXPECT_EQ(s.h.height, 1080);
    // The same size again changes nothing.
    s.h.formatChanged = 0;
    s.Feed(Idr(0, 5), 160);
    EXPECT_EQ(s.h.formatChanged, 0);
    // An absurd size is never adopted; the rate still follows the SPS.
    SpsFields f;
    f.widthMbsMinus1 = 5000;
    f.vui = true;
    f.timing = true;
    f.numUnitsInTick = 1;
    f.timeScale = 50;
    f.fixed = true;
    s.Feed(BuildSps(f), 0);
    s.Feed(Idr(0, 6), 200);
    EXPECT_EQ(s.h.width, 1920);
    EXPECT_EQ(s.h.height, 1080);
    EXPECT_EQ(s.h.framesPerSecond, 25);
}

TEST(H264PacketHandler, SessionStartedMidGopForwardsAKeyFrameFirst) {
    for (bool withB : {false, true}) {
        Session s;
        s.h.SetSpropParameterSets(Sprop({Sps720(), kPps}));
        const std::vector<Bytes> first = nalsession::ExpectKeyFrameForwardedFirst(s, withB, MakePicture);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front(), Sps720());
    }
}

namespace {
size_t g_refuseAbove = SIZE_MAX;
bool RefuseLarge(size_t size) { return size > g_refuseAbove; }
}  // namespace

TEST(H264PacketHandler, ShortGrantHandsOutNothing) {
    Session s;
    mem::SetAllocRefusal(RefuseLarge);
    g_refuseAbove = 310000;  // the frame fits (300021 bytes); the buffer cannot grow for it
    Bytes a = P(0, 1), b = P(1, 2), c = P(2, 3);
    for (Bytes* u : {&a, &b, &c}) u->resize(100003, 0x33);
    s.Feed(a, 0);
    s.Feed(b, 0);
    s.Feed(c, 0);
    EXPECT_EQ(s.Feed(P(0, 4), 40), 0u);
    EXPECT_EQ(s.h.DroppedFrames(), 1u);
    EXPECT_EQ(s.video.Capacity(), 262144u);
    s.Feed(P(0, 5), 80);
    mem::SetAllocRefusal(nullptr);
    ASSERT_EQ(s.out.size(), 1u);  // the next, small frame goes out
    EXPECT_EQ(s.out[0].bytes, AnnexB({P(0, 4)}));
}

TEST(H264PacketHandler, FrameStopsAtFourMebibytes) {
    Session s;
    std::vector<Bytes> slices;
    for (uint32_t i = 0; i < 5; ++i) {
        Bytes u = P(i, static_cast<uint8_t>(i));
        u.resize(1000000, static_cast<uint8_t>(0x40 + i));
        slices.push_back(u);
        s.Feed(u, 0);
    }
    uint32_t n = s.Feed(P(0, 9), 40);
    EXPECT_EQ(n, 4u * 1000004u);  // the fifth slice did not fit
    EXPECT_LE(n, QM::kMaxFrameBytes);
}

namespace {

struct Picture {
    std::vector<Bytes> units;
    uint64_t time;
    bool key;
};

// Groups the units of a real stream into access units (a slice with first_mb_in_slice 0, or a
// non-slice unit after slices, begins the next) and gives each the time from the .pts file.
std::vector<Picture> LoadStream(const std::string& name) {
    std::vector<Bytes> units = SplitNalUnits(ReadFile(FixturePath(name + ".h264")));
    std::vector<Picture> pics;
    bool sawSlice = false;
    for (const Bytes& u : units) {
        uint8_t type = u[0] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool firstSlice = slice && (u[1] & 0x80);  // ue(v) 0 is the single bit 1
        if (pics.empty() || (sawSlice && (!slice || firstSlice))) {
            pics.push_back({});
            sawSlice = false;
        }
        pics.back().units.push_back(u);
        if (slice) sawSlice = true;
    }
    std::istringstream pts(std::string(reinterpret_cast<const char*>(ReadFile(FixturePath(name + ".pts")).data()),
                                       ReadFile(FixturePath(name + ".pts")).size()));
    for (Picture& p : pics) {
        int key = 0;
        pts >> p.time >> key;
        p.key = key != 0;
    }
    return pics;
}



}  // namespace

// A libx264 stream with B frames and several slices per picture, fed unit by unit: the access
// units handed out decode exactly like the same pictures taken straight from the encoder.
TEST(H264PacketHandler, RealStreamDecodesFrameForFrame) {
    for (const char* name : {"stream_b2_slices4", "stream_b3_pyramid"}) {
        std::vector<Picture> pics = LoadStream(name);
        ASSERT_EQ(pics.size(), 40u) << name;
        Session s;
        std::vector<size_t> pictureOfOutput;
        int userData = 0;
        for (size_t i = 0; i < pics.size(); ++i) {
            for (const Bytes& u : pics[i].units) {
                size_t before = s.out.size();
                s.Feed(u, 1700000000000ull + pics[i].time);
                userData += s.h.userDataReady;
                if (s.out.size() != before) pictureOfOutput.push_back(s.out.size() - 1);
            }
        }
        // Two pictures are still in the handler at the end (the held one and the current one).
        ASSERT_EQ(s.out.size(), pics.size() - 2) << name;
        EXPECT_EQ(userData, 1) << name;  // libx264's SEI
        EXPECT_EQ(s.h.width, 320);
        EXPECT_EQ(s.h.height, 240);
        EXPECT_EQ(s.h.framesPerSecond, 25);
        EXPECT_TRUE(s.h.BFramesSeen());
        Bytes ours, reference;
        for (size_t i = 0; i < s.out.size(); ++i) {
            const Out& o = s.out[i];
            EXPECT_EQ(o.type == 1, pics[i].key) << name << " frame " << i;
            std::vector<Bytes> units = UnitsOf(o.bytes);
            ASSERT_FALSE(units.empty());
            // Four-byte start codes only, no SEI or delimiter, parameter sets on key frames.
            for (size_t k = 0; k + 3 <= o.bytes.size(); ++k) {
                if (o.bytes[k] == 0 && o.bytes[k + 1] == 0 && o.bytes[k + 2] == 1) {
                    EXPECT_TRUE(k > 0 && o.bytes[k - 1] == 0) << name << " frame " << i;
                }
            }
            for (const Bytes& u : units) {
                EXPECT_NE(u[0] & 0x1F, 6);
                EXPECT_NE(u[0] & 0x1F, 9);
            }
            if (o.type == 1) {
                EXPECT_EQ(units[0][0] & 0x1F, 7);
                EXPECT_EQ(units[1][0] & 0x1F, 8);
            }
            ours.insert(ours.end(), o.bytes.begin(), o.bytes.end());
            for (const Bytes& u : pics[i].units) reference = Cat({reference, AnnexB({u})});
        }
        EXPECT_EQ(s.forwarded.size(), s.out.size());  // the stream starts with a key frame
        if (std::string(name) == "stream_b2_slices4") {
            for (size_t i = 3; i < s.out.size(); ++i) EXPECT_GT(s.out[i].time, s.out[i - 1].time) << i;
        }
        if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) {
            std::cout << "ffprobe/ffmpeg missing: decoding not checked\n";
            continue;
        }
        std::string dir = std::string(KORIDU_BINARY_DIR) + "/";
        std::string oursFile = dir + name + ".handler.h264", refFile = dir + name + ".reference.h264";
        ASSERT_TRUE(WriteFile(oursFile, ours));
        ASSERT_TRUE(WriteFile(refFile, reference));
        std::string probeOurs = Probe(oursFile), probeRef = Probe(refFile);
        EXPECT_EQ(Lines(probeOurs), s.out.size()) << name;
        EXPECT_EQ(probeOurs, probeRef) << name;
        EXPECT_NE(probeOurs.find("1,320,240,I"), std::string::npos);
        EXPECT_NE(probeOurs.find("0,320,240,B"), std::string::npos);
        std::string hashOurs = FrameHashes(oursFile);
        EXPECT_EQ(Lines(hashOurs), s.out.size()) << name;
        EXPECT_EQ(hashOurs, FrameHashes(refFile)) << name;
        // Key frames sit where the encoder put them.
        size_t keys = 0;
        for (const Picture& p : std::vector<Picture>(pics.begin(), pics.begin() + s.out.size())) keys += p.key;
        EXPECT_EQ(static_cast<size_t>(std::count(probeOurs.begin(), probeOurs.end(), 'I')), keys) << name;
    }
}

// Joining the same stream in the middle of its first group of pictures: the first frame passed on
// is a key frame, and what is passed on decodes without a reference missing.
TEST(H264PacketHandler, RealStreamJoinedMidGop) {
    std::vector<Picture> pics = LoadStream("stream_b2_slices4");
    Session s;
    for (size_t i = 5; i < pics.size(); ++i)
        for (const Bytes& u : pics[i].units) s.Feed(u, pics[i].time);
    ASSERT_FALSE(s.forwarded.empty());
    EXPECT_EQ(s.forwarded.front().type, 1);
    EXPECT_LT(s.forwarded.size(), s.out.size());
    if (!HaveProgram("ffprobe")) return;
    Bytes passed;
    for (const Out& o : s.forwarded) passed.insert(passed.end(), o.bytes.begin(), o.bytes.end());
    std::string file = std::string(KORIDU_BINARY_DIR) + "/stream_b2_slices4.midgop.h264";
    ASSERT_TRUE(WriteFile(file, passed));
    std::string errors = RunCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(Lines(Probe(file)), s.forwarded.size());
}
