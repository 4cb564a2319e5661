// Audio depacketising (one payload per unit) of real ffmpeg captures of PCMU, PCMA, L16 and
// G726-32, each made from the recorded session description.
#include <gtest/gtest.h>

#include "platform/streaming/SdpSession.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using namespace rtpfixture;

namespace {

struct AudioCase {
    const char* fixture;
    const char* codec;
    size_t bytesPerSecond;  // of one second of 8 kHz mono
};

const AudioCase kCases[] = {
    {"pcmu_8k", "PCMU", 8000},
    {"pcma_8k", "PCMA", 8000},
    {"l16_8k", "L16", 16000},
    {"g726_32k", "G726-32", 4000},
};

TEST(DepackAudio, RecordedStreamsTable) {
    for (const AudioCase& c : kCases) {
        SCOPED_TRACE(c.fixture);
        transport::SdpSession sdp;
        ASSERT_TRUE(sdp.Parse(LoadSdp(c.fixture)));
        ASSERT_EQ(sdp.Media().size(), 1u);
        const transport::SdpMedia& m = sdp.Media()[0];
        EXPECT_EQ(m.CodecName(), c.codec);
        EXPECT_EQ(m.ClockRate(), 8000u);
        EXPECT_EQ(m.Channels(), 1u);
        std::vector<Bytes> packets = LoadPackets(c.fixture);
        Manifest manifest = LoadManifest(c.fixture);
        ASSERT_EQ(packets.size(), manifest.count);

        auto d = transport::CreateDepacketizer(m.CodecName(), &m);
        ASSERT_TRUE(d);
        transport::RtpReceiverConfig rc;
        rc.clockRate = m.ClockRate();
        rc.payloadType = m.PayloadType();
        transport::RtpReceiver rx(rc);

        // Clean: one unit per packet, each the payload itself; one second of audio in all.
        std::vector<Unit> units = RunPackets(packets, *d, rx);
        ASSERT_EQ(units.size(), packets.size());
        size_t total = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].bytes, Payload(packets[i]));
            EXPECT_EQ(units[i].timestamp, Ts(packets[i]));
            total += units[i].bytes.size();
        }
        EXPECT_NEAR(double(total), double(c.bytesPerSecond), double(c.bytesPerSecond) * 0.05);

        // Two lost, two swapped, one repeated: the repeat and the loss never reach the handler twice.
        std::vector<Bytes> damaged = packets;
        damaged.erase(damaged.begin() + 5);
        damaged.erase(damaged.begin() + 8);
        std::swap(damaged[2], damaged[3]);
        damaged.insert(damaged.begin() + 6, damaged[4]);
        auto d2 = transport::CreateDepacketizer(m.CodecName(), &m);
        transport::RtpReceiver rx2(rc);
        std::vector<Unit> got = RunPackets(damaged, *d2, rx2);
        ASSERT_EQ(got.size(), packets.size() - 2);
        EXPECT_EQ(rx2.Stats().lost, 2u);
        size_t afterLoss = 0;
        for (const Unit& u : got) afterLoss += (u.flags & transport::kDepackAfterLoss) ? 1 : 0;
        EXPECT_EQ(afterLoss, 2u);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(int32_t(got[i - 1].timestamp - got[i].timestamp), 0);
    }
}

TEST(DepackAudio, L16KeepsWholeSampleFrames) {
    transport::SdpSession sdp;
    ASSERT_TRUE(sdp.Parse("v=0\nm=audio 0 RTP/AVP 10\n"));  // static: L16/44100/2
    const transport::SdpMedia& m = sdp.Media()[0];
    EXPECT_EQ(m.CodecName(), "L16");
    EXPECT_EQ(m.Channels(), 2u);
    auto d = transport::CreateDepacketizer("L16", &m);
    Bytes payload(4 * 10 + 3, 0x11);  // ten stereo frames and three stray bytes
    transport::DepackPacket p;
    p.payload = payload.data();
    p.size = payload.size();
    d->Push(p);
    transport::DepackUnit u;
    ASSERT_TRUE(d->Next(u));
    EXPECT_EQ(u.size, 40u);
    Bytes tiny = {1, 2, 3};
    p.payload = tiny.data();
    p.size = tiny.size();
    p.sequence = 1;
    d->Push(p);
    EXPECT_FALSE(d->Next(u));
    EXPECT_EQ(d->Stats().malformed, 1u);
}

TEST(DepackAudio, CodecsWithoutADepacketiser) {
    for (const char* name : {"H263", "MPV", "h264", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(transport::CreateDepacketizer(name));
    }
    Bytes empty;
    auto d = transport::CreateDepacketizer("PCMU");
    transport::DepackPacket p;
    d->Push(p);
    transport::DepackUnit u;
    EXPECT_FALSE(d->Next(u));
    EXPECT_EQ(d->Stats().emptyPackets, 1u);
}

}  // namespace
