// H.264 depacketising of a real ffmpeg/libx264 RTP capture (single NAL units, STAP-A, FU-A),
// with loss, reordering and duplicates made from it, and crafted packets built from its units.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/streaming/DepackH264.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace rtpfixture;
using transport::DepackH264;
using transport::DepackPacket;
using transport::DepackUnit;
using transport::RtpReceiver;
using transport::RtpReceiverConfig;

namespace {

const char* kName = "h264_320x240";

unsigned Type(const Bytes& rtp) { return rtp[12] & 0x1F; }
bool FuStart(const Bytes& rtp) { return Type(rtp) == 28 && (rtp[13] & 0x80); }
bool FuEnd(const Bytes& rtp) { return Type(rtp) == 28 && (rtp[13] & 0x40); }

// Index of the first packet matching pred (at or after from).
size_t Find(const std::vector<Bytes>& p, std::function<bool(const Bytes&)> pred, size_t from = 0) {
    for (size_t i = from; i < p.size(); ++i)
        if (pred(p[i])) return i;
    return p.size();
}

std::vector<Bytes> Without(std::vector<Bytes> p, size_t i) {
    p.erase(p.begin() + long(i));
    return p;
}

std::vector<Unit> RunFixture(const std::vector<Bytes>& packets, DepackH264& d, unsigned window = 32) {
    RtpReceiverConfig c;
    c.reorderWindow = window;
    c.maxHoldNanos = 1000000000;  // arrival steps are 1 ms: only the window gives gaps up
    RtpReceiver rx(c);
    return RunPackets(packets, d, rx);
}

// Every unit of a damaged run is a whole unit of the clean run: nothing joined, nothing cut.
void ExpectSubsetOf(const std::vector<Unit>& got, const std::vector<Unit>& clean) {
    size_t j = 0;
    for (const Unit& u : got) {
        while (j < clean.size() && clean[j].bytes != u.bytes) ++j;
        ASSERT_LT(j, clean.size()) << "unit of " << u.bytes.size() << " bytes is not a clean unit";
        ++j;
    }
}

class H264Capture : public ::testing::Test {
protected:
    void SetUp() override {
        packets = LoadPackets(kName);
        ASSERT_GT(packets.size(), 20u);
        manifest = LoadManifest(kName);
        DepackH264 d;
        clean = RunFixture(packets, d, 32);
        ASSERT_FALSE(clean.empty());
    }
    std::vector<Bytes> packets;
    Manifest manifest;
    std::vector<Unit> clean;
};

TEST_F(H264Capture, CaptureHasEveryPacketKind) {
    EXPECT_LT(Find(packets, [](const Bytes& p) { return Type(p) == 24; }), packets.size()) << "STAP-A";
    EXPECT_LT(Find(packets, FuStart), packets.size());
    EXPECT_LT(Find(packets, [](const Bytes& p) { return Type(p) >= 1 && Type(p) <= 23; }), packets.size());
}

TEST_F(H264Capture, CleanRunDecodesAtTheEncodedSizeAndFrameCount) {
    for (const Unit& u : clean) {
        ASSERT_FALSE(u.bytes.empty());
        EXPECT_EQ(u.bytes[0] & 0x80, 0) << "forbidden bit";
        EXPECT_NE(u.bytes[0] & 0x1F, 28u) << "fragment header left in a unit";
    }
    // ffmpeg marks the last packet of every picture: one marked unit per frame.
    size_t marked = size_t(std::count_if(clean.begin(), clean.end(),
                                         [](const Unit& u) { return (u.flags & transport::kDepackMarker) != 0; }));
    EXPECT_EQ(marked, manifest.count);
    Probe p = ProbeAnnexB(AnnexB(clean), "h264");
    if (!p.ran) GTEST_SKIP() << "ffprobe not available or failed: " << p.output;
    EXPECT_EQ(p.width, manifest.a);
    EXPECT_EQ(p.height, manifest.b);
    EXPECT_EQ(p.frames, manifest.count);
}

struct DamageCase {
    const char* name;
    std::function<std::vector<Bytes>(const std::vector<Bytes>&)> make;
    bool sameAsClean;       // reordering and duplicates are undone by the receiver
    size_t unitsMissing;    // otherwise: how many clean units are gone
    uint64_t incomplete;    // depacketiser counters expected
    bool orphans;           // some fragments arrive without their start
    bool decodes;           // ffprobe still sees every frame
};

TEST_F(H264Capture, DamagedRunsTable) {
    const size_t fuS = Find(packets, FuStart);
    const size_t fuE = Find(packets, FuEnd, fuS);
    // The second STAP-A (the first one starts the capture, where a loss cannot be seen).
    const size_t stap0 = Find(packets, [](const Bytes& p) { return Type(p) == 24; });
    const size_t stap = Find(packets, [](const Bytes& p) { return Type(p) == 24; }, stap0 + 1);
    ASSERT_LT(stap, packets.size());
    const size_t slice = Find(packets, [](const Bytes& p) { return Type(p) == 1; }, fuE);
    ASSERT_LT(fuE, packets.size());
    ASSERT_GT(fuE - fuS, 1u) << "the capture needs an FU-A with a middle fragment";
    ASSERT_LT(slice, packets.size());
    const size_t stapUnits = [&] {
        size_t n = 0, pos = 13;
        const Bytes& p = packets[stap];
        while (pos + 2 <= p.size()) {
            pos += 2 + ((p[pos] << 8) | p[pos + 1]);
            ++n;
        }
        return n;
    }();

    const std::vector<DamageCase> cases = {
        {"adjacent pairs swapped",
         [](std::vector<Bytes> p) {
             for (size_t i = 0; i + 1 < p.size(); i += 2) std::swap(p[i], p[i + 1]);
             return p;
         },
         true, 0, 0, false, true},
        {"blocks of 8 reversed",
         [](std::vector<Bytes> p) {
             for (size_t i = 0; i + 8 <= p.size(); i += 8) std::reverse(p.begin() + long(i), p.begin() + long(i + 8));
             return p;
         },
         true, 0, 0, false, true},
        {"every 5th packet twice, and late copies",
         [](const std::vector<Bytes>& p) {
             std::vector<Bytes> out;
             for (size_t i = 0; i < p.size(); ++i) {
                 out.push_back(p[i]);
                 if (i % 5 == 0) out.push_back(p[i]);
                 if (i >= 3 && i % 7 == 0) out.push_back(p[i - 3]);
             }
             return out;
         },
         true, 0, 0, false, true},
        {"FU-A start lost", [&](const std::vector<Bytes>& p) { return Without(p, fuS); }, false, 1, 0, true, false},
        {"FU-A middle lost", [&](const std::vector<Bytes>& p) { return Without(p, fuS + 1); }, false, 1, 1, true, false},
        {"FU-A end lost", [&](const std::vector<Bytes>& p) { return Without(p, fuE); }, false, 1, 1, false, false},
        {"STAP-A lost", [&](const std::vector<Bytes>& p) { return Without(p, stap); }, false, stapUnits, 0, false, false},
        {"single-NAL slice lost", [&](const std::vector<Bytes>& p) { return Without(p, slice); }, false, 1, 0, false, false},
    };

    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        DepackH264 d;
        std::vector<Unit> got = RunFixture(c.make(packets), d, 32);
        if (c.sameAsClean) {
            ASSERT_EQ(got.size(), clean.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].bytes, clean[i].bytes) << "unit " << i;
        } else {
            EXPECT_EQ(got.size() + c.unitsMissing, clean.size());
            ExpectSubsetOf(got, clean);
            EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                    [](const Unit& u) { return (u.flags & transport::kDepackAfterLoss) != 0; }));
        }
        EXPECT_EQ(d.Stats().incompleteUnits, c.incomplete);
        EXPECT_EQ(d.Stats().orphanFragments > 0, c.orphans);
        EXPECT_EQ(d.Stats().oversizeUnits, 0u);
        if (c.decodes) {
            Probe p = ProbeAnnexB(AnnexB(got), "h264");
            if (p.ran) {
                EXPECT_EQ(p.frames, manifest.count);
                EXPECT_EQ(p.width, manifest.a);
            }
        }
    }
}

// Crafted packets around real units of the capture.
struct Pkt {
    Bytes payload;
    uint32_t ts = 9000;
    bool gapBefore = false;
    bool marker = false;
};

struct CraftCase {
    const char* name;
    std::vector<Pkt> packets;
    std::vector<Bytes> units;
    uint64_t badAggregates = 0, incomplete = 0, orphans = 0, unsupported = 0, malformed = 0;
};

std::vector<Bytes> Feed(DepackH264& d, const std::vector<Pkt>& pkts, std::vector<uint32_t>* flags = nullptr) {
    std::vector<Bytes> out;
    uint16_t seq = 100;
    for (const Pkt& p : pkts) {
        if (p.gapBefore) ++seq;
        DepackPacket dp;
        dp.payload = p.payload.data();
        dp.size = p.payload.size();
        dp.sequence = seq++;
        dp.timestamp = p.ts;
        dp.marker = p.marker;
        d.Push(dp);
        DepackUnit u;
        while (d.Next(u)) {
            out.emplace_back(u.data, u.data + u.size);
            if (flags) flags->push_back(u.flags);
        }
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes Be16(size_t n) { return Bytes{uint8_t(n >> 8), uint8_t(n)}; }

// FU-A payloads of one NAL unit in pieces of chunk bytes.
std::vector<Bytes> FuA(const Bytes& nal, size_t chunk) {
    std::vector<Bytes> out;
    uint8_t ind = uint8_t((nal[0] & 0xE0) | 28);
    for (size_t pos = 1; pos < nal.size(); pos += chunk) {
        size_t n = std::min(chunk, nal.size() - pos);
        uint8_t h = uint8_t(nal[0] & 0x1F);
        if (pos == 1) h |= 0x80;
        if (pos + n == nal.size()) h |= 0x40;
        Bytes p = {ind, h};
        p.insert(p.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
        out.push_back(p);
    }
    return out;
}

std::vector<Pkt> Pkts(const std::vector<Bytes>& payloads, uint32_t ts = 9000) {
    std::vector<Pkt> out;
    for (const Bytes& b : payloads) out.push_back(Pkt{b, ts, false, false});
    return out;
}

template <typename T>
std::vector<T> Join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(H264Capture, CraftedPacketsTable) {
    auto unitOfType = [&](unsigned t) {
        for (const Unit& u : clean)
            if ((u.bytes[0] & 0x1F) == t) return u.bytes;
        return Bytes();
    };
    const Bytes sps = unitOfType(7), pps = unitOfType(8), idr = unitOfType(5), slice = unitOfType(1);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    ASSERT_GT(idr.size(), 2001u);  // three fragments of 1000 bytes at least
    ASSERT_FALSE(slice.empty());
    const std::vector<Bytes> idrFu = FuA(idr, 1000);
    const std::vector<Bytes> idrFuNoEnd(idrFu.begin(), idrFu.end() - 1);
    Bytes bothSE = Cat({Bytes{uint8_t((sps[0] & 0xE0) | 28), uint8_t(0xC0 | (sps[0] & 0x1F))}, Bytes(sps.begin() + 1, sps.end())});

    std::vector<Pkt> tsChange = Pkts(idrFu);
    tsChange[1].ts = 12600;
    std::vector<Pkt> midLoss = Pkts(idrFu);
    midLoss.erase(midLoss.begin() + 1);
    midLoss[1].gapBefore = true;

    const std::vector<CraftCase> cases = {
        {"FU-A with both S and E set is a whole unit", Pkts({bothSE}), {sps}},
        {"STAP-A of SPS and PPS", Pkts({Cat({Bytes{24}, Be16(sps.size()), sps, Be16(pps.size()), pps})}), {sps, pps}},
        {"STAP-B skips its decoding order number",
         Pkts({Cat({Bytes{25, 0x12, 0x34}, Be16(sps.size()), sps})}), {sps}},
        {"STAP-A whose second size overruns it is dropped whole",
         Pkts({Cat({Bytes{24}, Be16(sps.size()), sps, Be16(pps.size() + 1), pps}), slice}), {slice}, 1},
        {"STAP-A with a cut size field", Pkts({Cat({Bytes{24}, Be16(sps.size()), sps, Bytes{0x00}})}), {}, 1},
        {"STAP-A with a zero size", Pkts({Cat({Bytes{24}, Be16(0), Be16(sps.size()), sps})}), {}, 1},
        {"STAP-A without units", Pkts({Bytes{24}}), {}, 1},
        {"FU-A of the IDR slice", Pkts(idrFu), {idr}},
        {"FU sequence without an end, then a single NAL", Pkts(Join(idrFuNoEnd, {sps})), {sps}, 0, 1},
        {"FU sequence without an end, then a new FU", Pkts(Join(idrFuNoEnd, idrFu)), {idr}, 0, 1},
        {"FU middle and end without their start", Pkts({idrFu[1], idrFu[2], sps}), {sps}, 0, 0, 2},
        {"FU middle lost", midLoss, {}, 0, 1, size_t(idrFu.size() - 2)},
        {"FU fragment with another timestamp", tsChange, {}, 0, 1, idrFu.size() - 1},
        {"MTAP16 and FU-B are refused", Pkts({Bytes{26, 0, 0, 0}, Bytes{29, 0x85, 0, 0}, sps}), {sps}, 0, 0, 0, 2},
        {"undefined NAL types 0, 30, 31", Pkts({Bytes{0, 1}, Bytes{30, 1}, Bytes{31, 1}}), {}, 0, 0, 0, 3},
        {"FU-A shorter than its headers", Pkts({Bytes{28}}), {}, 0, 0, 0, 0, 1},
    };
    for (const CraftCase& c : cases) {
        SCOPED_TRACE(c.name);
        DepackH264 d;
        EXPECT_EQ(Feed(d, c.packets), c.units);
        EXPECT_EQ(d.Stats().badAggregates, c.badAggregates);
        EXPECT_EQ(d.Stats().incompleteUnits, c.incomplete);
        EXPECT_EQ(d.Stats().orphanFragments, c.orphans);
        EXPECT_EQ(d.Stats().unsupported, c.unsupported);
        EXPECT_EQ(d.Stats().malformed, c.malformed);
    }
}

TEST(DepackH264, FragmentSequenceThatNeverEndsIsDroppedAtTheCap) {
    DepackH264 d;
    Bytes chunk(1400, 0xAB);
    std::vector<Pkt> pkts;
    pkts.push_back(Pkt{Cat({Bytes{0x7C, 0x85}, chunk}), 1, false, false});
    size_t fragments = transport::Depacketizer::kMaxUnitBytes / chunk.size() + 10;
    for (size_t i = 0; i < fragments; ++i) pkts.push_back(Pkt{Cat({Bytes{0x7C, 0x05}, chunk}), 1, false, false});
    pkts.push_back(Pkt{Cat({Bytes{0x7C, 0x45}, chunk}), 1, false, false});  // its end, after the cap
    pkts.push_back(Pkt{Bytes{0x7C, 0xC5, 0x01, 0x02}, 2, false, false});   // the next unit is fine
    std::vector<Bytes> units = Feed(d, pkts);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], (Bytes{0x65, 0x01, 0x02}));
    EXPECT_EQ(d.Stats().oversizeUnits, 1u);
    EXPECT_GT(d.Stats().orphanFragments, 0u);
}

TEST(DepackH264, UnitFlagsAndPacketOrder) {
    DepackH264 d;
    std::vector<uint32_t> flags;
    std::vector<Pkt> pkts = {
        {Bytes{0x67, 1}, 1, false, false},
        {Cat({Bytes{24}, Be16(2), Bytes{0x68, 1}, Be16(2), Bytes{0x06, 1}}), 1, false, true},
        {Bytes{0x41, 1}, 2, true, true},                     // after a lost packet
        {Bytes{0x7C, 0x81, 9}, 3, false, false},
        {Bytes{0x7C, 0x41, 8}, 3, false, true},
    };
    std::vector<Bytes> units = Feed(d, pkts, &flags);
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(flags[0], 0u);
    EXPECT_EQ(flags[1], transport::kDepackAggregated);
    EXPECT_EQ(flags[2], transport::kDepackAggregated | transport::kDepackMarker);
    EXPECT_EQ(flags[3], transport::kDepackMarker | transport::kDepackAfterLoss);
    EXPECT_EQ(flags[4], transport::kDepackFragmented | transport::kDepackMarker);
    EXPECT_EQ(units[4], (Bytes{0x61, 9, 8}));

    // A repeated sequence number never reaches the unit being joined.
    DepackH264 e;
    DepackPacket p;
    Bytes start = {0x7C, 0x81, 1}, end = {0x7C, 0x41, 2};
    p.payload = start.data();
    p.size = start.size();
    p.sequence = 7;
    e.Push(p);
    e.Push(p);
    p.payload = end.data();
    p.size = end.size();
    p.sequence = 8;
    e.Push(p);
    DepackUnit u;
    ASSERT_TRUE(e.Next(u));
    EXPECT_EQ(Bytes(u.data, u.data + u.size), (Bytes{0x61, 1, 2}));
    EXPECT_EQ(e.Stats().outOfOrder, 1u);
}

TEST(DepackH264, CopyOutReportsTruncatedBytes) {
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    DepackUnit u;
    u.data = data;
    u.size = sizeof data;
    uint8_t out[4];
    size_t truncated = 0;
    EXPECT_EQ(transport::DepackCopyOut(u, out, sizeof out, truncated), 4u);
    EXPECT_EQ(truncated, 6u);
    EXPECT_EQ(out[3], 4);
    uint8_t big[16];
    EXPECT_EQ(transport::DepackCopyOut(u, big, sizeof big, truncated), 10u);
    EXPECT_EQ(truncated, 0u);
}

}  // namespace
