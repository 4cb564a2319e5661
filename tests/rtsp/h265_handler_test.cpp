// The H.265 payload handler: Annex B pictures from NAL units, parameter sets in front of every
// key frame, parameter sets kept by id, prefix SEI to user data, the B-picture hold-back, and
// libx265 streams that decode frame for frame after the handler as they did before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "platform/streaming/SdpSession.h"
#include "rtsp/H265PacketHandler.h"
#include "rtsp/MediaBuffer.h"
#include "tests/rtsp/h265_test_util.h"
#include "tests/rtsp/handler_session.h"

using namespace h265test;
using nalsession::Out;
using nalsession::Sprop;
using h264test::AnnexB;
using h264test::Cat;
using h264test::SplitNalUnits;
using Session = nalsession::Session<ipcam::H265PacketHandler>;

namespace {

Bytes Idr(uint8_t tag, bool first = true) { return BuildSlice(19, 2, 0, 0, tag, 6, first); }
Bytes Cra(uint8_t tag) { return BuildSlice(21, 2, 0, 0, tag); }
Bytes P(uint8_t tag, bool first = true) { return BuildSlice(1, 1, 0, 0, tag, 6, first); }
Bytes B(uint8_t tag, bool first = true) { return BuildSlice(0, 0, 0, 0, tag, 6, first); }
Bytes TrailI(uint8_t tag) { return BuildSlice(1, 2, 0, 0, tag); }
Bytes MakePicture(char kind, uint8_t tag) { return kind == 'I' ? Idr(tag) : kind == 'P' ? P(tag) : B(tag); }

Bytes Vps() { return BuildVps(VpsFields()); }
Bytes Sps1080() {
    SpsFields f;
    f.window = true;
    f.winB = 4;
    return BuildSps(f);
}
Bytes Sps360(bool timing25 = false) {
    SpsFields f;
    f.width = 640;
    f.height = 360;
    f.vui = f.timing = timing25;
    return BuildSps(f);
}
Bytes Pps(uint64_t id = 0, uint32_t extraBits = 0) {
    PpsFields f;
    f.id = id;
    f.extraBits = extraBits;
    return BuildPps(f);
}

// A session whose handler already holds VPS, SPS (1920 x 1080) and PPS from the description.
struct Described : Session {
    Described() {
        h.SetSpropParameterSets(Sprop({Vps()}));
        h.SetSpropParameterSets(Sprop({Sps1080()}));
        h.SetSpropParameterSets(Sprop({Pps()}));
    }
};

}  // namespace

TEST(H265PacketHandler, ConstructionSizesAndFrameTypes) {
    MediaBuffer video("   Video Buffer", 262144, 4194304, 1.05);
    ipcam::H265PacketHandler h(&video);
    EXPECT_EQ(h.GetStreamCode(), kStreamCodeH265);
    EXPECT_EQ(h.width, -1);
    EXPECT_EQ(h.height, -1);
    EXPECT_EQ(h.framesPerSecond, -1);
    EXPECT_EQ(h.formatChanged, 0);
    struct Size {
        int32_t w, h;
        uint32_t bytes;
    } sizes[] = {{1920, 1080, 414720}, {640, 360, 262144}, {0, 0, 262144}, {3840, 2160, 1658880}};
    for (const Size& s : sizes) EXPECT_EQ(h.OutputBufferSize(s.w, s.h), s.bytes) << s.w << "x" << s.h;
    const uint8_t types[] = {3, 2, 1, 0, 0};
    for (uint32_t t = 0; t < 5; ++t) EXPECT_EQ(H265SliceFrameType(t), types[t]) << t;
    EXPECT_EQ(H265SliceFrameType(255), 0);
    EXPECT_EQ(h.SliceTypeToFrameType(0), 2);  // the base's H.264 table stays as it is

    Described s;
    s.Feed(Idr(1), 0);
    s.Feed(P(2), 40);
    EXPECT_EQ(s.h.width, 1920);
    s.h.Reset();
    EXPECT_EQ(s.h.width, -1);
    EXPECT_EQ(s.h.keyFrameSeen, 0);
    EXPECT_EQ(s.h.FrameType(), 0);
    EXPECT_EQ(s.h.PpsUnits().size(), 1u);  // parameter sets survive
    s.Feed(Idr(3), 80);
    s.Feed(P(4), 120);
    EXPECT_EQ(s.out.back().bytes, AnnexB({Vps(), Sps1080(), Pps(), Idr(3)}));
}

TEST(H265PacketHandler, KeyFramesCarryEveryParameterSet) {
    Described s;
    const Bytes idrA = Idr(0xA1), idrB = Idr(0xA2, false), p1 = P(0xB1);
    EXPECT_EQ(s.Feed(idrA, 1000), 0u);
    EXPECT_EQ(s.Feed(idrB, 1000), 0u);
    const uint32_t n = s.Feed(p1, 1040);
    const Bytes key = AnnexB({Vps(), Sps1080(), Pps(), idrA, idrB});
    EXPECT_EQ(n, key.size());
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, key);
    EXPECT_EQ(s.out[0].type, 1);
    EXPECT_EQ(s.out[0].time, 1000u);
    EXPECT_EQ(s.h.keyFrameSeen, 1);
    EXPECT_EQ(s.h.width, 1920);
    EXPECT_EQ(s.h.height, 1080);
    EXPECT_EQ(s.h.framesPerSecond, 30);  // no timing information
    EXPECT_EQ(s.h.formatChanged, 1);

    // P frames carry no parameter sets; a CRA and an I picture that is no random-access point are
    // key frames with all the sets again, though the stream never repeated them.
    const Bytes cra = Cra(0xC1), trailI = TrailI(0xD1);
    s.Feed(cra, 1080);
    s.Feed(trailI, 1120);
    s.Feed(P(0xE1), 1160);
    ASSERT_EQ(s.out.size(), 4u);
    EXPECT_EQ(s.out[1].bytes, AnnexB({p1}));
    EXPECT_EQ(s.out[1].type, 2);
    EXPECT_EQ(s.out[2].bytes, AnnexB({Vps(), Sps1080(), Pps(), cra}));
    EXPECT_EQ(s.out[2].type, 1);
    EXPECT_EQ(s.out[3].bytes, AnnexB({Vps(), Sps1080(), Pps(), trailI}));
    EXPECT_EQ(s.out[3].type, 1);
    EXPECT_EQ(s.forwarded.size(), s.out.size());

    // Without a VPS nothing is written in front; a decoder could not start from the rest.
    Session noVps;
    noVps.h.SetSpropParameterSets(Sprop({Sps1080(), Pps()}));
    noVps.Feed(Idr(1), 0);
    noVps.Feed(P(2), 40);
    ASSERT_EQ(noVps.out.size(), 1u);
    EXPECT_EQ(noVps.out[0].bytes, AnnexB({Idr(1)}));
}

TEST(H265PacketHandler, ParameterSetsAreKeptByIdAndFollowTheirChanges) {
    Described s;
    s.Feed(Idr(1), 0);
    s.Feed(P(2), 40);
    // The same units again, as cameras send them before every key frame: nothing changes.
    s.h.formatChanged = 0;
    for (const Bytes& u : {Vps(), Sps1080(), Pps(), Vps(), Sps1080(), Pps()}) EXPECT_EQ(s.Feed(u, 0), 0u);
    EXPECT_EQ(s.h.formatChanged, 0);
    EXPECT_EQ(s.h.SpsUnits().size(), 1u);
    EXPECT_EQ(s.h.PpsUnits().size(), 1u);

    // A second PPS goes in by its id; a changed PPS 0 replaces the first.
    const Bytes pps2 = Pps(2, 1), pps0b = Pps(0, 3);
    s.Feed(pps2, 0);
    s.Feed(Idr(3), 80);
    s.Feed(P(4), 120);
    EXPECT_EQ(s.out.back().bytes, AnnexB({Vps(), Sps1080(), Pps(), pps2, Idr(3)}));
    s.Feed(pps0b, 0);
    EXPECT_EQ(s.h.Parser().Pps(0).num_extra_slice_header_bits, 3);
    const Bytes idr5 = BuildSlice(19, 2, 0, 3, 5);  // with the three extra bits PPS 0 now asks for
    s.Feed(idr5, 160);
    s.Feed(BuildSlice(1, 1, 2, 1, 6), 200);  // a P picture on PPS 2
    EXPECT_EQ(s.out.back().bytes, AnnexB({Vps(), Sps1080(), pps0b, pps2, idr5}));
    EXPECT_EQ(s.out.back().type, 1);

    // A changed SPS under the same id is read again: the size follows it from the next picture.
    s.h.formatChanged = 0;
    s.Feed(Sps360(true), 0);
    EXPECT_EQ(s.h.width, 640);
    EXPECT_EQ(s.h.height, 360);
    EXPECT_EQ(s.h.framesPerSecond, 25);
    EXPECT_EQ(s.h.formatChanged, 1);
    const Bytes idr7 = BuildSlice(19, 2, 0, 3, 7);
    s.Feed(idr7, 240);
    s.Feed(BuildSlice(1, 1, 0, 3, 8), 280);
    EXPECT_EQ(s.out.back().bytes, AnnexB({Vps(), Sps360(true), pps0b, pps2, idr7}));

    // A damaged SPS is refused: neither kept nor read.
    SpsFields absurd;
    absurd.width = 20000;
    s.Feed(BuildSps(absurd), 0);
    EXPECT_EQ(s.h.SpsUnits()[0], Sps360(true));
    EXPECT_EQ(s.h.width, 640);
}

TEST(H265PacketHandler, PicturesWithoutTheirParameterSetsAreDropped) {
    Session s;
    // Before any PPS no slice header can be read: nothing is assembled.
    for (const Bytes& u : {Idr(1), Idr(2, false), P(3), P(4, false)}) EXPECT_EQ(s.Feed(u, 0), 0u);
    for (const Bytes& u : {Vps(), Sps360(), Pps()}) s.Feed(u, 0);
    EXPECT_TRUE(s.out.empty());
    EXPECT_EQ(s.h.width, 640);
    const Bytes idr = Idr(5), pa = P(6), pb = P(7, false);
    s.Feed(idr, 40);
    s.Feed(pa, 80);
    s.Feed(pb, 80);
    // A picture naming a PPS that never came: the one before leaves whole, this one and its
    // further segments are dropped rather than joined to it.
    EXPECT_EQ(s.Feed(BuildSlice(1, 1, 9, 0, 8), 120), AnnexB({pa, pb}).size());
    s.Feed(P(9, false), 120);
    s.Feed(P(10), 160);
    s.Feed(P(11), 200);
    ASSERT_EQ(s.out.size(), 3u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({Vps(), Sps360(), Pps(), idr}));
    EXPECT_EQ(s.out[1].bytes, AnnexB({pa, pb}));
    EXPECT_EQ(s.out[2].bytes, AnnexB({P(10)}));
    EXPECT_EQ(s.out[2].time, 160u);
    EXPECT_GE(s.h.DroppedPictures(), 1u);
    // A slice_type other than B, P or I: dropped the same way.
    s.Feed(BuildSlice(1, 5, 0, 0, 12), 240);
    s.Feed(P(13), 280);
    EXPECT_EQ(s.out.back().bytes, AnnexB({P(11)}));
}

TEST(H265PacketHandler, OnlySlicesReachFramesAndPrefixSeiReachesUserData) {
    Described s;
    const Bytes prefixSei = Nal(39, Bytes{0x05, 0x04, 0xDC, 0x45, 0xE9, 0xBD, 0x80});
    EXPECT_EQ(s.Feed(prefixSei, 10), 0u);
    EXPECT_EQ(s.h.userDataReady, 1);
    EXPECT_EQ(Bytes(s.user.Data(), s.user.Data() + prefixSei.size()), prefixSei);
    s.Feed(Pps(), 0);
    EXPECT_EQ(s.h.userDataReady, 0);

    const Bytes idr = Idr(1), seg = Idr(2, false);
    s.Feed(idr, 0);
    // Suffix SEI, delimiters, end of sequence and bitstream, filler, reserved and payload-format
    // types between the segments of a picture.
    for (uint32_t type : {40u, 35u, 36u, 37u, 38u, 41u, 47u, 48u, 49u, 50u, 63u}) {
        EXPECT_EQ(s.Feed(Nal(type, Bytes{0x80, 0x11}), 0), 0u) << type;
        EXPECT_EQ(s.h.userDataReady, 0) << type;
    }
    s.Feed(prefixSei, 0);
    s.Feed(seg, 0);
    s.Feed(P(3), 40);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes, AnnexB({Vps(), Sps1080(), Pps(), idr, seg}));

    // An SEI the user-data buffer cannot hold whole is not passed on cut; without the buffer
    // SEI goes nowhere.
    Bytes huge = prefixSei;
    huge.resize(70000, 0x55);
    s.Feed(huge, 0);
    EXPECT_EQ(s.h.userDataReady, 0);
    Session none;
    none.h.userDataBuffer = nullptr;
    EXPECT_EQ(none.Feed(prefixSei, 0), 0u);
    EXPECT_EQ(none.h.userDataReady, 0);
}

TEST(H265PacketHandler, BPicturesAreHeldBackOnePicture) {
    Described s;
    nalsession::ExpectBPicturesHeldBack(s, MakePicture);
}

TEST(H265PacketHandler, SessionStartedMidGopForwardsAKeyFrameFirst) {
    for (bool withB : {false, true}) {
        Described s;
        const std::vector<Bytes> first = nalsession::ExpectKeyFrameForwardedFirst(s, withB, MakePicture);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front(), Vps());
    }
}

TEST(H265PacketHandler, CutUnitsDropTheirPicture) {
    Described s;
    const Bytes idr = Idr(1), p = P(2), seg = P(3, false);
    s.Feed(idr, 0);
    // The first slice of the next picture arrived cut: the key frame leaves, the cut picture and
    // its further segments do not.
    EXPECT_EQ(s.FeedCut(p, 5, 40), AnnexB({Vps(), Sps1080(), Pps(), idr}).size());
    s.Feed(seg, 40);
    s.Feed(P(4), 80);
    // A further segment arrived cut: its picture is dropped.
    s.Feed(P(5), 120);
    EXPECT_EQ(s.FeedCut(seg, 4, 120), 0u);
    s.Feed(P(6), 160);
    s.Feed(P(7), 200);
    ASSERT_EQ(s.out.size(), 3u);
    EXPECT_EQ(s.out[1].bytes, AnnexB({P(4)}));
    EXPECT_EQ(s.out[2].bytes, AnnexB({P(6)}));
    EXPECT_EQ(s.h.DroppedPictures(), 2u);
    // A cut parameter set or SEI is only not taken.
    const Bytes vps = Vps();
    EXPECT_EQ(s.FeedCut(vps, 3, 0), 0u);
    EXPECT_EQ(s.h.DroppedPictures(), 2u);
}

TEST(H265PacketHandler, PayloadsThatCannotBeUsed) {
    Described s;
    s.video.Release();
    s.video.Grow(1024);
    EXPECT_EQ(s.h.HandleFrame(2000, 0), 0u);  // more than the buffer holds
    EXPECT_EQ(s.h.HandleFrame(0, 0), 0u);
    EXPECT_EQ(s.h.HandleFrame(1, 0), 0u);
    EXPECT_EQ(s.Feed(Bytes{0x26, 0x01}, 0), 0u);  // a slice without its first header bit
    EXPECT_EQ(s.Feed(P(1, false), 0), 0u);       // a further segment with no picture begun
    EXPECT_TRUE(s.out.empty());
    MediaBuffer empty("   Video Buffer", 262144, 4194304, 1.05);
    ipcam::H265PacketHandler bare(&empty);
    EXPECT_EQ(bare.HandleFrame(10, 0), 0u);
    ipcam::H265PacketHandler nobuf(nullptr);
    EXPECT_EQ(nobuf.HandleFrame(10, 0), 0u);

    // A description with empty, damaged and too-short pieces keeps the good ones; every unit is
    // stored by its own type, whichever attribute brought it.
    Session odd;
    odd.h.SetSpropParameterSets(std::string(",") + Sprop({Pps()}) + ",,!!!,AA==,");
    odd.h.SetSpropParameterSets(Sprop({Sps1080(), Vps()}));
    EXPECT_EQ(odd.h.VpsUnits().size(), 1u);
    EXPECT_EQ(odd.h.SpsUnits().size(), 1u);
    EXPECT_EQ(odd.h.PpsUnits().size(), 1u);
    odd.h.SetSpropParameterSets(nullptr, 0);
}

namespace {

struct Picture {
    std::vector<Bytes> units;
    uint64_t timeMs = 0;
    char type = '?';  // ffprobe's pict_type of the decoded picture
};

// A libx265 clip made for the test (Matroska, so that every packet keeps its time) and its
// pictures in decoding order: units, presentation time and ffprobe's picture type.
std::vector<Picture> MakeStream(const std::string& name, const std::string& x265Params, std::string* mkvOut = nullptr) {
    const std::string mkv = TempPath(name + ".mkv"), hevc = TempPath(name + ".hevc");
    const std::string made = h264test::RunCommand(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=320x240:r=25 -frames:v 40 "
        "-c:v libx265 -x265-params log-level=error:pools=1:frame-threads=1:" + x265Params + " '" + mkv +
        "' 2>&1 && ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + mkv +
        "' -c copy -bsf:v hevc_mp4toannexb -f hevc '" + hevc + "' 2>&1");
    EXPECT_EQ(made, "");
    if (mkvOut) *mkvOut = mkv;
    std::vector<Picture> pics;
    bool sawSlice = false;
    for (const Bytes& u : SplitNalUnits(h264test::ReadFile(hevc))) {
        const bool slice = IsSlice(NalType(u));
        const bool first = slice && u.size() > 2 && (u[2] & 0x80);
        if (pics.empty() || (sawSlice && (!slice || first))) {
            pics.push_back({});
            sawSlice = false;
        }
        pics.back().units.push_back(u);
        if (slice) sawSlice = true;
    }
    std::istringstream packets(h264test::RunCommand("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" +
                                                    mkv + "'"));
    std::map<uint64_t, char> typeAt;
    std::istringstream frames(h264test::RunCommand(
        "ffprobe -v error -show_entries frame=pts_time,pict_type -of csv=p=0 '" + mkv + "'"));
    for (std::string line; std::getline(frames, line);) {
        double t = 0;
        char type = '?';
        if (std::sscanf(line.c_str(), "%lf,%c", &t, &type) == 2) typeAt[uint64_t(t * 1000 + 0.5)] = type;
    }
    for (Picture& p : pics) {
        double t = 0;
        packets >> t;
        p.timeMs = uint64_t(t * 1000 + 0.5);
        p.type = typeAt.count(p.timeMs) ? typeAt[p.timeMs] : '?';
    }
    return pics;
}

uint32_t UnitType(const Bytes& u) { return NalType(u); }
bool IsParameterSet(const Bytes& u) { return UnitType(u) >= 32 && UnitType(u) <= 34; }

struct RoundTrip {
    Session s;
    std::vector<Picture> pics;
};

// Feeds the pictures unit by unit; parameter sets after the first of each kind are left out
// unless keepRepeated, and all of them when dropAll.
void Feed(RoundTrip& rt, bool keepRepeated, bool dropAll = false) {
    std::vector<bool> seen(64, false);
    for (const Picture& p : rt.pics)
        for (const Bytes& u : p.units) {
            if (IsParameterSet(u)) {
                if (dropAll || (seen[UnitType(u)] && !keepRepeated)) continue;
                seen[UnitType(u)] = true;
            }
            rt.s.Feed(u, 1700000000000ull + p.timeMs);
        }
}

// The handed-out frames decode as the same pictures straight from the encoder do.
void ExpectSameDecoding(const RoundTrip& rt, const std::string& name) {
    Bytes ours, reference;
    for (size_t i = 0; i < rt.s.out.size(); ++i) {
        ours.insert(ours.end(), rt.s.out[i].bytes.begin(), rt.s.out[i].bytes.end());
        for (const Bytes& u : rt.pics[i].units) reference = Cat({reference, AnnexB({u})});
    }
    const std::string oursFile = TempPath(name + ".handler.h265"), refFile = TempPath(name + ".reference.h265");
    ASSERT_TRUE(h264test::WriteFile(oursFile, ours));
    ASSERT_TRUE(h264test::WriteFile(refFile, reference));
    const std::string hashOurs = h264test::FrameHashes(oursFile);
    EXPECT_EQ(h264test::Lines(hashOurs), rt.s.out.size()) << name;
    EXPECT_EQ(hashOurs, h264test::FrameHashes(refFile)) << name;
    const std::string probe = h264test::Probe(oursFile);
    EXPECT_EQ(probe, h264test::Probe(refFile)) << name;
    EXPECT_NE(probe.find("320,240,B"), std::string::npos) << name;
}

bool HaveFfmpeg() { return h264test::HaveProgram("ffmpeg") && h264test::HaveProgram("ffprobe"); }

}  // namespace

// A libx265 stream with B pictures, two slices per picture and open GOPs, its parameter sets
// sent only once: every frame handed out is the encoder's picture, key frames carry the sets,
// types are ffprobe's and the times rise.
TEST(H265PacketHandler, RealStreamDecodesFrameForFrame) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    struct Case {
        const char* name;
        const char* params;
        bool timesRise;
    } cases[] = {
        {"h265_b2_slices2", "keyint=12:bframes=2:b-pyramid=0:b-adapt=0:slices=2", true},
        {"h265_b3_pyramid", "keyint=15:bframes=3:b-pyramid=1:b-adapt=0", false},
    };
    for (const Case& c : cases) {
        RoundTrip rt;
        rt.pics = MakeStream(c.name, c.params);
        ASSERT_EQ(rt.pics.size(), 40u) << c.name;
        Feed(rt, false);
        const Session& s = rt.s;
        // Two pictures are still in the handler at the end (the held one and the current one).
        ASSERT_EQ(s.out.size(), rt.pics.size() - 2) << c.name;
        EXPECT_EQ(s.forwarded.size(), s.out.size()) << c.name;
        EXPECT_EQ(s.h.width, 320);
        EXPECT_EQ(s.h.height, 240);
        EXPECT_EQ(s.h.framesPerSecond, 25);
        EXPECT_TRUE(s.h.BFramesSeen());
        size_t keys = 0;
        for (size_t i = 0; i < s.out.size(); ++i) {
            const Out& o = s.out[i];
            const char expected = rt.pics[i].type;
            EXPECT_EQ(o.type, expected == 'I' ? 1 : expected == 'P' ? 2 : expected == 'B' ? 3 : 0)
                << c.name << " frame " << i << " type " << expected;
            const std::vector<Bytes> units = SplitNalUnits(o.bytes);
            for (const Bytes& u : units) EXPECT_TRUE(IsSlice(UnitType(u)) || IsParameterSet(u)) << c.name;
            if (o.type == 1) {
                ++keys;
                ASSERT_GE(units.size(), 4u);
                EXPECT_EQ(UnitType(units[0]), 32u);
                EXPECT_EQ(UnitType(units[1]), 33u);
                EXPECT_EQ(UnitType(units[2]), 34u);
            }
            // From the first B picture on (the third frame out) the times rise.
            if (c.timesRise && i > 2) {
                EXPECT_GE(o.time, s.out[i - 1].time) << c.name << " frame " << i;
            }
        }
        EXPECT_GE(keys, 3u) << c.name;
        ExpectSameDecoding(rt, c.name);
    }
}

// The parameter sets of the SDP that ffmpeg's RTP muxer writes for the clip are all a stream
// without in-band sets needs.
TEST(H265PacketHandler, SdpParameterSetsWithoutInBandSets) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    RoundTrip rt;
    std::string mkv;
    rt.pics = MakeStream("h265_sdp", "keyint=12:bframes=2:b-pyramid=0:b-adapt=0", &mkv);
    const std::string sdpFile = TempPath("h265_sdp.sdp");
    // The packets go to a loopback port nobody listens on; only the description is used.
    ASSERT_EQ(h264test::RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + mkv +
                                   "' -frames:v 1 -c copy -f rtp -sdp_file '" + sdpFile +
                                   "' rtp://127.0.0.1:9 2>&1"),
              "");
    const Bytes text = h264test::ReadFile(sdpFile);
    transport::SdpSession sdp;
    ASSERT_TRUE(sdp.Parse(std::string(text.begin(), text.end())));
    ASSERT_EQ(sdp.Media().size(), 1u);
    const transport::SdpMedia& media = sdp.Media()[0];
    EXPECT_EQ(media.CodecName(), "H265");
    for (const char* attribute : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
        const char* value = media.FmtpValue(attribute);
        ASSERT_NE(value, nullptr) << attribute;
        rt.s.h.SetSpropParameterSets(value, std::strlen(value));
    }
    Feed(rt, false, true);
    ASSERT_EQ(rt.s.out.size(), rt.pics.size() - 2);
    const std::vector<Bytes> first = SplitNalUnits(rt.s.out[0].bytes);
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(UnitType(first[0]), 32u);
    ExpectSameDecoding(rt, "h265_sdp");
}
