// MPEG-4 depacketising of real payloader output: MP4V-ES from ffmpeg's RTP muxer and from
// GStreamer's rtpmp4vpay (joined up to the marker bit, decoding at the clip's size), AAC in
// MPEG4-GENERIC from both (AU headers taken off, fragments joined, each unit an AAC frame), and
// metadata documents joined up to the marker bit; crafted packets for the damage a network does.
#include <gtest/gtest.h>

#include <utility>

#include "platform/streaming/DepackJoined.h"
#include "platform/streaming/DepackMpeg4Generic.h"
#include "platform/streaming/SdpSession.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace rtpfixture;
using transport::DepackJoined;
using transport::DepackMpeg4Generic;
using transport::DepackStats;
using transport::Mpeg4GenericConfig;

namespace {

std::vector<Unit> Depack(const std::vector<Bytes>& packets, transport::Depacketizer& d) {
    transport::RtpReceiverConfig c;
    c.reorderWindow = 32;
    c.maxHoldNanos = 1000000000;
    transport::RtpReceiver rx(c);
    return RunPackets(packets, d, rx);
}

std::unique_ptr<transport::Depacketizer> FromSdp(const std::string& fixture) {
    transport::SdpSession sdp;
    if (!sdp.Parse(LoadSdp(fixture)) || sdp.Media().empty()) return nullptr;
    return transport::CreateDepacketizer(sdp.Media()[0].CodecName(), &sdp.Media()[0]);
}

Bytes Concat(const std::vector<Unit>& units, const Bytes& head = Bytes()) {
    Bytes out = head;
    for (const Unit& u : units) out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    return out;
}

Bytes Hex(const std::string& text) {
    Bytes b;
    for (size_t i = 0; i + 1 < text.size(); i += 2) b.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return b;
}

// ---- MP4V-ES ----

TEST(DepackMp4v, RecordedStreamsDecodeAtTheirSize) {
    for (const char* fixture : {"mpeg4_320x240", "gst_mp4v"}) {
        SCOPED_TRACE(fixture);
        const std::vector<Bytes> packets = LoadPackets(fixture);
        const Manifest m = LoadManifest(fixture);
        auto d = FromSdp(fixture);
        ASSERT_TRUE(d);
        EXPECT_EQ("MP4V-ES", d->CodecName());
        const std::vector<Unit> units = Depack(packets, *d);
        ASSERT_EQ(m.count, units.size());
        for (const Unit& u : units) {
            ASSERT_GE(u.bytes.size(), 5u);
            EXPECT_EQ(Bytes({0, 0, 1}), Bytes(u.bytes.begin(), u.bytes.begin() + 3));
            EXPECT_TRUE(u.flags & transport::kDepackMarker);
        }
        // The description's config goes first, as the payload handler would put it.
        transport::SdpSession sdp;
        sdp.Parse(LoadSdp(fixture));
        const Probe p = ProbeAnnexB(Concat(units, Hex(sdp.Media()[0].fmtp_config())), "m4v");
        ASSERT_TRUE(p.ran) << p.output;
        EXPECT_EQ(m.a, p.width);
        EXPECT_EQ(m.b, p.height);
        EXPECT_EQ(m.count, p.frames);
    }
}

TEST(DepackMp4v, LossDropsOnlyTheVopItCut) {
    const std::vector<Bytes> packets = LoadPackets("gst_mp4v");
    DepackJoined clean("MP4V-ES");
    const std::vector<Unit> all = Depack(packets, clean);
    // A packet in the middle of a VOP of several packets.
    size_t lost = 0;
    for (size_t i = 1; i + 1 < packets.size() && !lost; ++i)
        if (!(packets[i - 1][1] & 0x80) && !(packets[i][1] & 0x80)) lost = i;
    ASSERT_GT(lost, 0u);
    std::vector<Bytes> damaged = packets;
    damaged.erase(damaged.begin() + long(lost));
    DepackJoined d("MP4V-ES");
    const std::vector<Unit> got = Depack(damaged, d);
    EXPECT_EQ(all.size() - 1, got.size());
    size_t j = 0;
    for (const Unit& u : got) {
        while (j < all.size() && all[j].bytes != u.bytes) ++j;
        ASSERT_LT(j, all.size()) << "a unit that is no clean VOP";
        ++j;
    }
    EXPECT_EQ(1u, d.Stats().incompleteUnits);
}

TEST(DepackJoinedUnits, CraftedTable) {
    struct Pk {
        uint16_t seq;
        uint32_t ts;
        Bytes payload;
        bool marker;
    };
    struct Case {
        const char* what;
        std::vector<Pk> packets;
        std::vector<Bytes> units;
        uint64_t DepackStats::*counter;
    } cases[] = {
        {"three packets, marker on the last", {{1, 0, {1, 2}, false}, {2, 0, {3}, false}, {3, 0, {4, 5}, true}},
         {{1, 2, 3, 4, 5}}, nullptr},
        {"one packet each", {{1, 0, {1}, true}, {2, 9, {2}, true}}, {{1}, {2}}, nullptr},
        {"no marker: the next timestamp ends the unit", {{1, 0, {1}, false}, {2, 0, {2}, false}, {3, 9, {3}, true}},
         {{1, 2}, {3}}, nullptr},
        {"loss inside a unit drops it and the rest of it",
         {{1, 0, {1}, false}, {3, 0, {3}, false}, {4, 0, {4}, true}, {5, 9, {5}, true}}, {{5}},
         &DepackStats::incompleteUnits},
        {"loss of a unit's head", {{1, 0, {1}, true}, {3, 9, {3}, true}, {4, 18, {4}, true}}, {{1}, {4}},
         &DepackStats::orphanFragments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> packets;
        for (const Pk& p : c.packets) packets.push_back(MakeRtp(p.seq, p.ts, p.payload, p.marker));
        DepackJoined d("VND.ONVIF.METADATA");
        std::vector<Bytes> got;
        for (const Unit& u : Depack(packets, d)) got.push_back(u.bytes);
        EXPECT_EQ(c.units, got);
        if (c.counter) { EXPECT_GT(d.Stats().*c.counter, 0u); }
    }
}

TEST(DepackJoinedUnits, UnitBeyondTheFrameCapIsDropped) {
    DepackJoined d("MP4V-ES");
    std::vector<Bytes> packets;
    const Bytes big(60000, 7);
    uint16_t seq = 1;
    for (size_t n = 0; n <= transport::Depacketizer::kMaxUnitBytes; n += big.size()) packets.push_back(MakeRtp(seq++, 0, big));
    packets.push_back(MakeRtp(seq++, 0, big, true));
    packets.push_back(MakeRtp(seq++, 90, {0, 0, 1, 0xB6}, true));
    const std::vector<Unit> units = Depack(packets, d);
    ASSERT_EQ(1u, units.size()) << "only the unit after the oversized one";
    EXPECT_EQ(4u, units[0].bytes.size());
    EXPECT_EQ(1u, d.Stats().oversizeUnits);
}

// ---- MPEG4-GENERIC ----

// ADTS header for an AAC-LC frame (AudioSpecificConfig object type, rate index and channels).
Bytes Adts(const Bytes& config, size_t frameBytes) {
    const unsigned objectType = config[0] >> 3;
    const unsigned rateIndex = ((config[0] & 7) << 1) | (config[1] >> 7);
    const unsigned channels = (config[1] >> 3) & 15;
    const size_t len = frameBytes + 7;
    return {0xFF, 0xF1, uint8_t(((objectType - 1) << 6) | (rateIndex << 2) | (channels >> 2)),
            uint8_t(((channels & 3) << 6) | (len >> 11)), uint8_t(len >> 3), uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
}

TEST(DepackAac, RecordedStreamsGiveWholeAacFrames) {
    for (const char* fixture : {"aac_16k", "gst_aac"}) {
        SCOPED_TRACE(fixture);
        transport::SdpSession sdp;
        ASSERT_TRUE(sdp.Parse(LoadSdp(fixture)));
        const transport::SdpMedia& m = sdp.Media()[0];
        EXPECT_EQ(13u, m.FmtpUnsigned("sizelength", 0));
        auto d = transport::CreateDepacketizer(m.CodecName(), &m);
        ASSERT_TRUE(d);
        const std::vector<Bytes> packets = LoadPackets(fixture);
        const std::vector<Unit> units = Depack(packets, *d);
        ASSERT_GE(units.size(), 15u) << "a second of 16 kHz audio is 16 frames";
        // Each unit is one AAC frame: wrapped in ADTS, ffprobe reads exactly that many.
        const Bytes config = Hex(m.fmtp_config());
        ASSERT_EQ(5u, config.size());
        Bytes adts;
        for (const Unit& u : units) {
            const Bytes h = Adts(config, u.bytes.size());
            adts.insert(adts.end(), h.begin(), h.end());
            adts.insert(adts.end(), u.bytes.begin(), u.bytes.end());
        }
        const std::string dir = testsupport::MakeTempDir("aac");
        testsupport::WriteTextFile(dir + "/a.aac", std::string(adts.begin(), adts.end()));
        const std::string probe = testsupport::CommandOutput(
            "ffprobe -v error -f aac -count_frames -select_streams a:0 -show_entries stream=sample_rate,nb_read_frames "
            "-of csv=p=0 " + dir + "/a.aac");
        testsupport::RemoveTree(dir);
        EXPECT_EQ("16000," + std::to_string(units.size()), probe.substr(0, probe.find_first_of("\r\n")));
        EXPECT_EQ(0u, d->Stats().badAggregates + d->Stats().incompleteUnits + d->Stats().malformed);
    }
    // ffmpeg's stream fragments its larger units over two packets.
    DepackMpeg4Generic hbr(Mpeg4GenericConfig{13, 3, 3, 0, 0, false, 0});
    bool fragmented = false;
    for (const Unit& u : Depack(LoadPackets("aac_16k"), hbr)) fragmented |= (u.flags & transport::kDepackFragmented) != 0;
    EXPECT_TRUE(fragmented);
}

// An AU-header section of 13-bit sizes and 3-bit indexes, then the data.
Bytes HbrPacket(const std::vector<size_t>& sizes, const Bytes& data, size_t declaredBits = 0) {
    Bytes headers;
    for (size_t s : sizes) {
        const uint16_t h = uint16_t(s << 3);
        headers.push_back(uint8_t(h >> 8));
        headers.push_back(uint8_t(h));
    }
    const size_t bits = declaredBits ? declaredBits : headers.size() * 8;
    // The length prefix goes in front of the headers (an insert after a two-byte list draws a
    // false out-of-bounds warning from GCC 12).
    headers.insert(headers.begin(), {uint8_t(bits >> 8), uint8_t(bits)});
    Bytes p = std::move(headers);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes Seq(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

TEST(DepackAac, CraftedTable) {
    const Mpeg4GenericConfig hbr{13, 3, 3, 0, 0, false, 0};
    struct Case {
        const char* what;
        Mpeg4GenericConfig config;
        std::vector<Bytes> packets;
        std::vector<Bytes> units;
        uint64_t DepackStats::*counter;
    } cases[] = {
        {"one AU", hbr, {MakeRtp(1, 0, HbrPacket({3}, Seq(3, 1)), true)}, {Seq(3, 1)}, nullptr},
        {"three AUs in one packet", hbr, {MakeRtp(1, 0, HbrPacket({2, 1, 3}, Seq(6, 1)), true)},
         {Seq(2, 1), Seq(1, 3), Seq(3, 4)}, nullptr},
        {"sizes overrun the payload", hbr, {MakeRtp(1, 0, HbrPacket({2, 5}, Seq(6, 1)), true)}, {},
         &DepackStats::badAggregates},
        {"headers longer than the payload", hbr, {MakeRtp(1, 0, HbrPacket({2}, {}, 4000), true)}, {},
         &DepackStats::badAggregates},
        {"headers not whole", hbr, {MakeRtp(1, 0, HbrPacket({2}, Seq(2, 1), 12), true)}, {},
         &DepackStats::badAggregates},
        {"fragments joined", hbr,
         {MakeRtp(1, 0, HbrPacket({5}, Seq(2, 1))), MakeRtp(2, 0, HbrPacket({5}, Seq(3, 3)), true)}, {Seq(5, 1)},
         nullptr},
        {"fragment lost", hbr,
         {MakeRtp(1, 0, HbrPacket({9}, Seq(3, 1))), MakeRtp(3, 0, HbrPacket({9}, Seq(3, 7)), true),
          MakeRtp(4, 1024, HbrPacket({1}, {9}), true)},
         {{9}}, &DepackStats::incompleteUnits},
        {"fragment followed by another unit", hbr,
         {MakeRtp(1, 0, HbrPacket({9}, Seq(3, 1))), MakeRtp(2, 1024, HbrPacket({1}, {9}), true)}, {{9}},
         &DepackStats::incompleteUnits},
        {"no sizeLength: the payload is the unit", Mpeg4GenericConfig{}, {MakeRtp(1, 0, Seq(4, 1), true)},
         {Seq(4, 1)}, nullptr},
        {"field longer than 32 bits", Mpeg4GenericConfig{40, 3, 3, 0, 0, false, 0},
         {MakeRtp(1, 0, HbrPacket({1}, {1}), true)}, {}, &DepackStats::unsupported},
        {"shorter than AU-headers-length", hbr, {MakeRtp(1, 0, {0x00}, true)}, {}, &DepackStats::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DepackMpeg4Generic d(c.config);
        std::vector<Bytes> got;
        for (const Unit& u : Depack(c.packets, d)) got.push_back(u.bytes);
        EXPECT_EQ(c.units, got);
        if (c.counter) { EXPECT_GT(d.Stats().*c.counter, 0u); }
    }
}

TEST(DepackAac, FieldsOfTheModeAndTheDescription) {
    struct Case {
        const char* fmtp;
        Bytes payload;
        Bytes unit;
    } cases[] = {
        // AAC-lbr: 6-bit size, 2-bit index.
        {"mode=AAC-lbr", {0x00, 0x08, 0x0C, 7, 8, 9}, {7, 8, 9}},
        // CTS and DTS deltas and the random-access flag after the size (8 bits) and index (2).
        {"mode=generic;sizelength=8;indexlength=2;ctsdeltalength=4;dtsdeltalength=4;randomaccessindication=1",
         {0x00, 0x11, 0x02, 0x3E, 0x80, 5, 6}, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmtp);
        transport::SdpSession sdp;
        ASSERT_TRUE(sdp.Parse(std::string("v=0\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\n"
                                          "a=rtpmap:97 MPEG4-GENERIC/16000\r\na=fmtp:97 ") +
                              c.fmtp + "\r\n"));
        auto d = transport::CreateDepacketizer("MPEG4-GENERIC", &sdp.Media()[0]);
        const std::vector<Unit> units = Depack({MakeRtp(1, 0, c.payload, true)}, *d);
        ASSERT_EQ(1u, units.size());
        EXPECT_EQ(c.unit, units[0].bytes);
    }
}

}  // namespace
