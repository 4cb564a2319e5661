// JPEG depacketising (RFC 2435) of real payloader output: ffmpeg's RTP muxer (4:2:0, in-band
// tables) and GStreamer's rtpjpegpay (4:2:2 with restart markers); the rebuilt pictures decode
// at their size and, for the GStreamer pictures, to the same pixels as the originals. Crafted
// packets for the Q tables, the types and the damage a network does.
#include <gtest/gtest.h>

#include "platform/streaming/DepackJpeg.h"
#include "platform/streaming/SdpSession.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace rtpfixture;
using transport::DepackJpeg;
using transport::DepackPacket;
using transport::DepackUnit;
using transport::RtpReceiver;
using transport::RtpReceiverConfig;

namespace {

std::vector<Unit> Depack(const std::vector<Bytes>& packets, transport::Depacketizer& d) {
    RtpReceiverConfig c;
    c.clockRate = 90000;
    c.reorderWindow = 32;
    c.maxHoldNanos = 1000000000;
    RtpReceiver rx(c);
    return RunPackets(packets, d, rx);
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Concat(const std::vector<Unit>& units) {
    Bytes out;
    for (const Unit& u : units) out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    return out;
}

// MD5 of the decoded pixels of a picture, from ffmpeg.
std::string DecodedMd5(const Bytes& jpeg) {
    const std::string dir = testsupport::MakeTempDir("jpegmd5");
    const std::string file = dir + "/p.jpg";
    testsupport::WriteTextFile(file, std::string(jpeg.begin(), jpeg.end()));
    const std::string out = testsupport::CommandOutput("ffmpeg -hide_banner -v error -i " + file + " -f md5 - 2>&1");
    testsupport::RemoveTree(dir);
    return out;
}

Bytes ReadFixture(const std::string& name) {
    const std::string s = ReadFile(Dir() + name);
    return Bytes(s.begin(), s.end());
}

// The bytes of a picture from the first byte after its SOS segment.
Bytes ScanOf(const Bytes& jpeg) {
    for (size_t i = 2; i + 4 < jpeg.size();) {
        const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA) return Bytes(jpeg.begin() + long(i + 2 + len), jpeg.end());
        i += 2 + len;
    }
    return Bytes();
}

// The segment of a marker (without FF and the marker), empty when absent.
Bytes Segment(const Bytes& jpeg, uint8_t marker, int which = 0) {
    for (size_t i = 2; i + 4 < jpeg.size();) {
        const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == marker && which-- == 0) return Bytes(jpeg.begin() + long(i + 2), jpeg.begin() + long(i + 2 + len));
        if (jpeg[i + 1] == 0xDA) break;
        i += 2 + len;
    }
    return Bytes();
}

TEST(DepackJpeg, RecordedStreamsDecodeAtTheirSize) {
    struct Case {
        const char* fixture;
        uint8_t type;
    } cases[] = {{"jpeg_320x240", 1}, {"gst_jpeg_restart", 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::vector<Bytes> packets = LoadPackets(c.fixture);
        const Manifest m = LoadManifest(c.fixture);
        ASSERT_GT(packets.size(), m.count) << "pictures come in several fragments";
        EXPECT_EQ(c.type, packets[0][12 + 4]);
        transport::SdpSession sdp;
        ASSERT_TRUE(sdp.Parse(LoadSdp(c.fixture)));
        auto d = transport::CreateDepacketizer(sdp.Media()[0].CodecName(), &sdp.Media()[0]);
        ASSERT_TRUE(d);
        const std::vector<Unit> units = Depack(packets, *d);
        ASSERT_EQ(m.count, units.size());
        for (const Unit& u : units) {
            EXPECT_EQ(0xFF, u.bytes[0]);
            EXPECT_EQ(0xD8, u.bytes[1]);
            EXPECT_EQ(0xD9, u.bytes.back());
            EXPECT_TRUE(u.flags & transport::kDepackMarker);
            EXPECT_TRUE(u.flags & transport::kDepackFragmented);
        }
        const Probe p = ProbeAnnexB(Concat(units), "mjpeg");
        ASSERT_TRUE(p.ran) << p.output;
        EXPECT_EQ(m.a, p.width);
        EXPECT_EQ(m.b, p.height);
        EXPECT_EQ(m.count, p.frames);
        EXPECT_EQ(0u, d->Stats().malformed + d->Stats().unsupported + d->Stats().incompleteUnits);
    }
}

TEST(DepackJpeg, RestartPicturesDecodeToTheOriginalPixels) {
    DepackJpeg d;
    const std::vector<Unit> units = Depack(LoadPackets("gst_jpeg_restart"), d);
    ASSERT_EQ(5u, units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes original = ReadFixture("gst_jpeg_restart_" + std::to_string(i + 1) + ".jpg");
        EXPECT_EQ(ScanOf(original), ScanOf(units[i].bytes));
        EXPECT_EQ(Segment(original, 0xDD), Segment(units[i].bytes, 0xDD)) << "restart interval";
        // cjpeg writes the standard Huffman tables, one segment each.
        Bytes dht;
        for (int t = 0; t < 4; ++t) {
            Bytes s = Segment(original, 0xC4, t);
            dht.insert(dht.end(), s.begin() + 2, s.end());
        }
        const Bytes ours = Segment(units[i].bytes, 0xC4);
        EXPECT_EQ(dht, Bytes(ours.begin() + 2, ours.end()));
        const std::string md5 = DecodedMd5(original);
        ASSERT_NE(std::string::npos, md5.find("MD5=")) << md5;
        EXPECT_EQ(md5, DecodedMd5(units[i].bytes));
    }
}

// RTP/JPEG packets of one picture made from a JPEG file: its scan cut into fragments.
struct Crafted {
    uint8_t type = 64, q = 60, width = 22, height = 18;
    uint16_t restart = 22;
    Bytes tables;            // sent in the first packet when q >= 128
    bool tablesHeader = true;
    uint8_t precision = 0;
};

std::vector<Bytes> Packets(const Crafted& c, const Bytes& scan, uint16_t seq, uint32_t ts, size_t fragment = 500,
                           bool marker = true) {
    std::vector<Bytes> out;
    for (size_t off = 0; off < scan.size(); off += fragment) {
        Bytes p = {0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), c.type, c.q, c.width, c.height};
        if (c.type >= 64) {
            p.push_back(uint8_t(c.restart >> 8));
            p.push_back(uint8_t(c.restart));
            p.push_back(0xFF);
            p.push_back(0xFF);
        }
        if (off == 0 && c.q >= 128 && c.tablesHeader) {
            p.push_back(0);
            p.push_back(c.precision);
            p.push_back(uint8_t(c.tables.size() >> 8));
            p.push_back(uint8_t(c.tables.size()));
            p.insert(p.end(), c.tables.begin(), c.tables.end());
        }
        const size_t n = std::min(fragment, scan.size() - off);
        p.insert(p.end(), scan.begin() + long(off), scan.begin() + long(off + n));
        out.push_back(MakeRtp(seq++, ts, p, marker && off + n == scan.size()));
    }
    return out;
}

std::vector<Bytes> Join(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DepackJpeg, QuantizationTablesFromQ) {
    // cjpeg's quality 60 uses the standard tables scaled as RFC 2435 scales them for Q 60.
    const Bytes original = ReadFixture("gst_jpeg_restart_1.jpg");
    uint8_t luma[64], chroma[64];
    DepackJpeg::MakeTables(60, luma, chroma);
    EXPECT_EQ(Segment(original, 0xDB, 0), Cat({0, 67, 0}, Bytes(luma, luma + 64)));
    EXPECT_EQ(Segment(original, 0xDB, 1), Cat({0, 67, 1}, Bytes(chroma, chroma + 64)));
    DepackJpeg::MakeTables(50, luma, chroma);
    EXPECT_EQ(16, luma[0]);   // Q 50 is the standard table itself
    EXPECT_EQ(99, chroma[63]);
    DepackJpeg::MakeTables(1, luma, chroma);
    EXPECT_EQ(255, luma[63]);  // clamped
    DepackJpeg::MakeTables(99, luma, chroma);
    EXPECT_EQ(1, luma[0]);

    // The picture sent with Q 60 and no tables decodes like the original.
    DepackJpeg d;
    Crafted c;
    const std::vector<Unit> units = Depack(Packets(c, ScanOf(original), 1, 9000), d);
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(DecodedMd5(original), DecodedMd5(units[0].bytes));
}

Bytes Inband(const Bytes& jpeg) {
    Bytes t = Segment(jpeg, 0xDB, 0);
    Bytes c = Segment(jpeg, 0xDB, 1);
    return Cat(Bytes(t.begin() + 3, t.end()), Bytes(c.begin() + 3, c.end()));
}

TEST(DepackJpeg, CraftedPacketsTable) {
    const Bytes original = ReadFixture("gst_jpeg_restart_1.jpg");
    const Bytes scan = ScanOf(original);
    Crafted inband;
    inband.q = 200;
    inband.tables = Inband(original);
    Crafted cachedOnly = inband;
    cachedOnly.tables.clear();
    Crafted q255 = inband;
    q255.q = 255;
    Crafted q255Empty = q255;
    q255Empty.tables.clear();
    Crafted type2;
    type2.type = 2;
    Crafted sixteenBit = inband;
    sixteenBit.precision = 1;
    Crafted noSize;
    noSize.width = 0;
    Crafted tablesTooLong = inband;
    tablesTooLong.tables.resize(192);
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        size_t pictures;
        uint64_t transport::DepackStats::*counter;  // the drop that was counted, or null
    } cases[] = {
        {"Q 200 with tables, then without: the tables are kept",
         Join(Packets(inband, scan, 1, 0), Packets(cachedOnly, scan, 100, 3000)), 2, nullptr},
        {"Q 200 never sent", Packets(cachedOnly, scan, 1, 0), 0, &transport::DepackStats::malformed},
        {"Q 255 tables each time", Join(Packets(q255, scan, 1, 0), Packets(q255, scan, 100, 3000)), 2, nullptr},
        {"Q 255 without tables", Join(Packets(q255, scan, 1, 0), Packets(q255Empty, scan, 100, 3000)), 1,
         &transport::DepackStats::malformed},
        {"type 2", Packets(type2, scan, 1, 0), 0, &transport::DepackStats::unsupported},
        {"16-bit tables", Packets(sixteenBit, scan, 1, 0), 0, &transport::DepackStats::unsupported},
        {"three tables", Packets(tablesTooLong, scan, 1, 0), 0, &transport::DepackStats::unsupported},
        {"no size and none in the description", Packets(noSize, scan, 1, 0), 0,
         &transport::DepackStats::unsupported},
        {"middle fragment lost", [&] {
             std::vector<Bytes> p = Packets(inband, scan, 1, 0);
             p.erase(p.begin() + 2);
             return Join(p, Packets(inband, scan, 100, 3000));
         }(), 1, &transport::DepackStats::incompleteUnits},
        {"first fragment lost", [&] {
             std::vector<Bytes> p = Packets(inband, scan, 1, 0);
             p.erase(p.begin());
             return p;
         }(), 0, &transport::DepackStats::orphanFragments},
        {"marker left off: the next picture ends it",
         Join(Packets(inband, scan, 1, 0, 500, false), Packets(inband, scan, uint16_t(1 + scan.size() / 500 + 1), 3000)),
         2, nullptr},
        {"header cut", {MakeRtp(1, 0, {0, 0, 0, 0, 64, 60})}, 0, &transport::DepackStats::malformed},
        {"restart header cut", {MakeRtp(1, 0, {0, 0, 0, 0, 64, 60, 22, 18, 0})}, 0,
         &transport::DepackStats::malformed},
        {"tables longer than the packet", {MakeRtp(1, 0, {0, 0, 0, 0, 1, 255, 22, 18, 0, 0, 0, 128, 1, 2})}, 0,
         &transport::DepackStats::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DepackJpeg d;
        const std::vector<Unit> units = Depack(c.packets, d);
        EXPECT_EQ(c.pictures, units.size());
        for (const Unit& u : units) EXPECT_EQ(DecodedMd5(original), DecodedMd5(u.bytes));
        if (c.counter) EXPECT_GT(d.Stats().*c.counter, 0u);
    }
}

TEST(DepackJpeg, SizeFromTheDescriptionWhenThePacketHasNone) {
    const Bytes original = ReadFixture("gst_jpeg_restart_1.jpg");
    transport::SdpSession sdp;
    ASSERT_TRUE(sdp.Parse("v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\na=x-dimensions:176,144\r\n"));
    auto d = transport::CreateDepacketizer("JPEG", &sdp.Media()[0]);
    Crafted c;
    c.width = 0;
    c.height = 0;
    const std::vector<Unit> units = Depack(Packets(c, ScanOf(original), 1, 0), *d);
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(DecodedMd5(original), DecodedMd5(units[0].bytes));
}

TEST(DepackJpeg, PictureBeyondTheFrameCapIsDropped) {
    DepackJpeg d;
    Crafted c;
    const Bytes huge(transport::Depacketizer::kMaxUnitBytes + 1000, 0x11);
    std::vector<Bytes> packets = Packets(c, huge, 1, 0, 60000);
    const std::vector<Unit> units = Depack(packets, d);
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(1u, d.Stats().oversizeUnits);
}

}  // namespace
