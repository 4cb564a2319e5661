// H.265 depacketising of a real ffmpeg/libx265 RTP capture (single NAL units, AP, FU), with loss,
// reordering and duplicates made from it, and crafted packets built from its units.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/streaming/DepackH265.h"
#include "platform/streaming/SdpSession.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace rtpfixture;
using transport::DepackH265;
using transport::DepackPacket;
using transport::DepackUnit;
using transport::RtpReceiver;
using transport::RtpReceiverConfig;

namespace {

const char* kName = "h265_320x240";

unsigned Type(const Bytes& rtp) { return (rtp[12] >> 1) & 0x3F; }
bool FuStart(const Bytes& rtp) { return Type(rtp) == 49 && (rtp[14] & 0x80); }
bool FuEnd(const Bytes& rtp) { return Type(rtp) == 49 && (rtp[14] & 0x40); }
unsigned UnitType(const Bytes& nal) { return (nal[0] >> 1) & 0x3F; }

size_t Find(const std::vector<Bytes>& p, std::function<bool(const Bytes&)> pred, size_t from = 0) {
    for (size_t i = from; i < p.size(); ++i)
        if (pred(p[i])) return i;
    return p.size();
}

std::vector<Bytes> Without(std::vector<Bytes> p, size_t i) {
    p.erase(p.begin() + long(i));
    return p;
}

std::vector<Unit> RunFixture(const std::vector<Bytes>& packets, DepackH265& d) {
    RtpReceiverConfig c;
    c.maxHoldNanos = 1000000000;
    RtpReceiver rx(c);
    return RunPackets(packets, d, rx);
}

class H265Capture : public ::testing::Test {
protected:
    void SetUp() override {
        packets = LoadPackets(kName);
        ASSERT_GT(packets.size(), 20u);
        manifest = LoadManifest(kName);
        DepackH265 d;
        clean = RunFixture(packets, d);
        ASSERT_FALSE(clean.empty());
    }
    std::vector<Bytes> packets;
    Manifest manifest;
    std::vector<Unit> clean;
};

TEST_F(H265Capture, DepacketiserComesFromTheRecordedDescription) {
    transport::SdpSession sdp;
    ASSERT_TRUE(sdp.Parse(LoadSdp(kName)));
    ASSERT_EQ(sdp.Media().size(), 1u);
    auto d = transport::CreateDepacketizer(sdp.Media()[0].CodecName(), &sdp.Media()[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->CodecName(), "H265");
    EXPECT_LT(Find(packets, [](const Bytes& p) { return Type(p) == 48; }), packets.size()) << "AP";
    EXPECT_LT(Find(packets, FuStart), packets.size());
}

TEST_F(H265Capture, CleanRunDecodesAtTheEncodedSizeAndFrameCount) {
    for (const Unit& u : clean) {
        ASSERT_GE(u.bytes.size(), 2u);
        EXPECT_LT(UnitType(u.bytes), 48u) << "payload-format header left in a unit";
    }
    size_t marked = size_t(std::count_if(clean.begin(), clean.end(),
                                         [](const Unit& u) { return (u.flags & transport::kDepackMarker) != 0; }));
    EXPECT_EQ(marked, manifest.count);
    Probe p = ProbeAnnexB(AnnexB(clean), "hevc");
    if (!p.ran) GTEST_SKIP() << "ffprobe not available or failed: " << p.output;
    EXPECT_EQ(p.width, manifest.a);
    EXPECT_EQ(p.height, manifest.b);
    EXPECT_EQ(p.frames, manifest.count);
}

TEST_F(H265Capture, DamagedRunsTable) {
    const size_t fuS = Find(packets, FuStart);
    const size_t fuE = Find(packets, FuEnd, fuS);
    const size_t ap0 = Find(packets, [](const Bytes& p) { return Type(p) == 48; });
    const size_t ap = Find(packets, [](const Bytes& p) { return Type(p) == 48; }, ap0 + 1);
    ASSERT_LT(fuE, packets.size());
    ASSERT_GT(fuE - fuS, 1u);
    ASSERT_LT(ap, packets.size());

    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(const std::vector<Bytes>&)> make;
        bool sameAsClean;
        uint64_t incomplete;
        bool orphans;
    };
    const std::vector<Case> cases = {
        {"adjacent pairs swapped",
         [](std::vector<Bytes> p) {
             for (size_t i = 0; i + 1 < p.size(); i += 2) std::swap(p[i], p[i + 1]);
             return p;
         },
         true, 0, false},
        {"every 3rd packet twice",
         [](const std::vector<Bytes>& p) {
             std::vector<Bytes> out;
             for (size_t i = 0; i < p.size(); ++i) {
                 out.push_back(p[i]);
                 if (i % 3 == 0) out.push_back(p[i]);
             }
             return out;
         },
         true, 0, false},
        {"FU start lost", [&](const std::vector<Bytes>& p) { return Without(p, fuS); }, false, 0, true},
        {"FU middle lost", [&](const std::vector<Bytes>& p) { return Without(p, fuS + 1); }, false, 1, true},
        {"FU end lost", [&](const std::vector<Bytes>& p) { return Without(p, fuE); }, false, 1, false},
        {"AP lost", [&](const std::vector<Bytes>& p) { return Without(p, ap); }, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackH265 d;
        std::vector<Unit> got = RunFixture(c.make(packets), d);
        if (c.sameAsClean) {
            ASSERT_EQ(got.size(), clean.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].bytes, clean[i].bytes) << "unit " << i;
            Probe p = ProbeAnnexB(AnnexB(got), "hevc");
            if (p.ran) {
                EXPECT_EQ(p.frames, manifest.count);
            }
        } else {
            ASSERT_LT(got.size(), clean.size());
            size_t j = 0;
            for (const Unit& u : got) {
                while (j < clean.size() && clean[j].bytes != u.bytes) ++j;
                ASSERT_LT(j, clean.size()) << "a unit that is not a clean unit";
                ++j;
            }
        }
        EXPECT_EQ(d.Stats().incompleteUnits, c.incomplete);
        EXPECT_EQ(d.Stats().orphanFragments > 0, c.orphans);
    }
}

struct Pkt {
    Bytes payload;
    uint32_t ts = 9000;
};

std::vector<Bytes> Feed(DepackH265& d, const std::vector<Pkt>& pkts) {
    std::vector<Bytes> out;
    uint16_t seq = 65530;  // through the wrap
    for (const Pkt& p : pkts) {
        DepackPacket dp;
        dp.payload = p.payload.data();
        dp.size = p.payload.size();
        dp.sequence = seq++;
        dp.timestamp = p.ts;
        d.Push(dp);
        DepackUnit u;
        while (d.Next(u)) out.emplace_back(u.data, u.data + u.size);
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes Be16(size_t n) { return Bytes{uint8_t(n >> 8), uint8_t(n)}; }

// FU payloads of one NAL unit; donl puts a decoding order number on the start fragment.
std::vector<Pkt> Fu(const Bytes& nal, size_t chunk, bool donl = false) {
    std::vector<Pkt> out;
    uint8_t h0 = uint8_t((nal[0] & 0x81) | (49 << 1)), h1 = nal[1];
    for (size_t pos = 2; pos < nal.size(); pos += chunk) {
        size_t n = std::min(chunk, nal.size() - pos);
        uint8_t fu = uint8_t(UnitType(nal));
        if (pos == 2) fu |= 0x80;
        if (pos + n == nal.size()) fu |= 0x40;
        Bytes p = {h0, h1, fu};
        if (donl && pos == 2) p.insert(p.end(), {0x00, 0x07});
        p.insert(p.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
        out.push_back(Pkt{p});
    }
    return out;
}

TEST_F(H265Capture, CraftedPacketsTable) {
    auto unitOfType = [&](unsigned t) {
        for (const Unit& u : clean)
            if (UnitType(u.bytes) == t) return u.bytes;
        return Bytes();
    };
    const Bytes vps = unitOfType(32), sps = unitOfType(33), pps = unitOfType(34);
    Bytes idr;
    for (unsigned t : {19u, 20u, 21u})
        if (idr.empty()) idr = unitOfType(t);
    ASSERT_FALSE(vps.empty());
    ASSERT_FALSE(pps.empty());
    ASSERT_GT(idr.size(), 1000u);
    const Bytes apHdr = {uint8_t(48 << 1), 1};
    std::vector<Pkt> fu = Fu(idr, 500);
    std::vector<Pkt> fuNoEnd(fu.begin(), fu.end() - 1);
    std::vector<Pkt> fuThenNew = fuNoEnd;
    fuThenNew.insert(fuThenNew.end(), fu.begin(), fu.end());
    std::vector<Pkt> bothSE = {Pkt{Cat({Bytes{uint8_t((vps[0] & 0x81) | (49 << 1)), vps[1], uint8_t(0xC0 | 32)},
                                        Bytes(vps.begin() + 2, vps.end())})}};

    struct Case {
        const char* name;
        bool donl;
        std::vector<Pkt> packets;
        std::vector<Bytes> units;
        uint64_t bad = 0, incomplete = 0, orphans = 0, unsupported = 0, malformed = 0;
    };
    const std::vector<Case> cases = {
        {"AP of VPS, SPS, PPS", false,
         {Pkt{Cat({apHdr, Be16(vps.size()), vps, Be16(sps.size()), sps, Be16(pps.size()), pps})}}, {vps, sps, pps}},
        {"AP with DONL and DOND", true,
         {Pkt{Cat({apHdr, Be16(1), Be16(vps.size()), vps, Bytes{1}, Be16(pps.size()), pps})}}, {vps, pps}},
        {"AP whose last size overruns it", false,
         {Pkt{Cat({apHdr, Be16(vps.size()), vps, Be16(pps.size() + 1), pps})}, Pkt{pps}}, {pps}, 1},
        {"AP with a unit shorter than a NAL header", false, {Pkt{Cat({apHdr, Be16(1), Bytes{0x40}})}}, {}, 1},
        {"AP without units", false, {Pkt{apHdr}}, {}, 1},
        {"FU with both S and E set", false, bothSE, {vps}},
        {"FU of the IRAP slice", false, fu, {idr}},
        {"FU with DONL on its start", true, Fu(idr, 500, true), {idr}},
        {"FU without an end, then a new FU", false, fuThenNew, {idr}, 0, 1},
        {"FU without an end, then a single unit", false, {fuNoEnd[0], fuNoEnd[1], Pkt{pps}}, {pps}, 0, 1},
        {"FU middle without its start", false, {fu[1], Pkt{pps}}, {pps}, 0, 0, 1},
        {"PACI and reserved types refused", false, {Pkt{Bytes{100, 1, 0, 0}}, Pkt{Bytes{126, 1, 0}}}, {}, 0, 0, 0, 2},
        {"payload shorter than a NAL header", false, {Pkt{Bytes{0x40}}}, {}, 0, 0, 0, 0, 1},
        {"FU shorter than its headers", false, {Pkt{Bytes{98, 1}}}, {}, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackH265 d(c.donl);
        EXPECT_EQ(Feed(d, c.packets), c.units);
        EXPECT_EQ(d.Stats().badAggregates, c.bad);
        EXPECT_EQ(d.Stats().incompleteUnits, c.incomplete);
        EXPECT_EQ(d.Stats().orphanFragments, c.orphans);
        EXPECT_EQ(d.Stats().unsupported, c.unsupported);
        EXPECT_EQ(d.Stats().malformed, c.malformed);
    }
}

TEST(DepackH265, FragmentSequenceThatNeverEndsIsDroppedAtTheCap) {
    DepackH265 d;
    Bytes chunk(1400, 0x5A);
    std::vector<Pkt> pkts;
    pkts.push_back(Pkt{Cat({Bytes{98, 1, 0x80 | 19}, chunk}), 1});
    for (size_t i = 0; i < transport::Depacketizer::kMaxUnitBytes / chunk.size() + 2; ++i)
        pkts.push_back(Pkt{Cat({Bytes{98, 1, 19}, chunk}), 1});
    pkts.push_back(Pkt{Bytes{98, 1, 0xC0 | 1, 7}, 2});
    std::vector<Bytes> units = Feed(d, pkts);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], (Bytes{2, 1, 7}));
    EXPECT_EQ(d.Stats().oversizeUnits, 1u);
}

TEST(DepackH265, DonlFromTheDescription) {
    transport::SdpSession sdp;
    ASSERT_TRUE(sdp.Parse("v=0\r\nm=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n"
                          "a=fmtp:98 sprop-max-don-diff=2\r\n"));
    auto d = transport::CreateDepacketizer("H265", &sdp.Media()[0]);
    ASSERT_TRUE(d);
    Bytes ap = {96, 1, 0, 5, 0, 3, 0x40, 1, 9};  // DONL 5, one unit of 3 bytes
    DepackPacket p;
    p.payload = ap.data();
    p.size = ap.size();
    d->Push(p);
    DepackUnit u;
    ASSERT_TRUE(d->Next(u));
    EXPECT_EQ(Bytes(u.data, u.data + u.size), (Bytes{0x40, 1, 9}));
}

}  // namespace
