// Media sessions, subsessions, RTP read sources, RTCP instances, framed sources and sinks, on a
// transport of the test's own (no sockets) and a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/RtpFixture.h"
#include "core/Clock.h"
#include "platform/streaming/AddrInfo.h"
#include "platform/streaming/BufferedPacket.h"
#include "platform/streaming/DepackH264.h"
#include "platform/streaming/FramedSource.h"
#include "platform/streaming/MediaSession.h"
#include "platform/streaming/MediaSink.h"
#include "platform/streaming/RtcpPacket.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"

using rtpfixture::Bytes;
using transport::SubsessionRecord;
using transport::TransportMediaSession;
using transport::TransportMediaSubsession;

namespace {

// A transport that records what the media layer asks of it.
class FakeTransport : public transport::BaseTransport {
public:
    struct Kind {
        bool overTcp = true;
        bool tunnel = false;
        bool needsPorts = false;
        bool refusePorts = false;
    };
    FakeTransport(UsageEnvironment& env, Kind kind, std::shared_ptr<transport::Options> options)
        : BaseTransport(env, Uri(), Auth(), std::move(options), nullptr, nullptr), kind_(kind) {}

    const char* Name() const override { return "FakeTransport"; }
    int Open() override { return 0; }
    int SendRequest(const unsigned char*, unsigned length, transport::TransportRTSPClient*) override {
        return static_cast<int>(length);
    }
    bool RegisterSubsession(std::shared_ptr<SubsessionRecord> record) override {
        ++registrations;
        if (kind_.needsPorts && !record->streamUsingTcp) {
            if (kind_.refusePorts) return false;
            if (record->clientRtpPort == 0) {
                record->clientRtpPort = nextPort_;
                record->clientRtcpPort = static_cast<uint16_t>(nextPort_ + 1);
                nextPort_ = static_cast<uint16_t>(nextPort_ + 2);
            }
        }
        if (std::find(records.begin(), records.end(), record) == records.end()) records.push_back(record);
        return true;
    }
    void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) override {
        records.erase(std::remove(records.begin(), records.end(), record), records.end());
    }
    int SendInterleaved(const unsigned char*, unsigned, unsigned char) override { return 1; }
    bool StreamOverTcp() const override { return kind_.overTcp || kind_.tunnel; }
    bool NeedsClientPorts() const override { return kind_.needsPorts; }
    bool CanSendInterleaved() const override { return kind_.overTcp || kind_.tunnel; }
    bool IsTunnel() const override { return kind_.tunnel; }
    int SendSubsessionRtcp(const SubsessionRecord&, const unsigned char* data, unsigned length) override {
        rtcp.emplace_back(data, data + length);
        return static_cast<int>(length);
    }

    std::vector<std::shared_ptr<SubsessionRecord>> records;
    std::vector<Bytes> rtcp;
    int registrations = 0;

private:
    static transport::ContentStreamUri& Uri() {
        static transport::ContentStreamUri uri;
        return uri;
    }
    static Authenticator& Auth() {
        static Authenticator auth;
        return auth;
    }
    Kind kind_;
    uint16_t nextPort_ = 50000;
};

const char kFiveMedia[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Camera\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 h264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==;profile-level-id=42001f\r\n"
    "a=control:trackID=1\r\n"
    "a=framerate:25\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:rtsp://cam.example/stream/trackID=2\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 L16/16000/2\r\n"
    "a=control:trackID=3\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "m=video 0 RTP/AVP 98\r\n"
    "a=rtpmap:98 MP4V-ES/90000\r\n"
    "a=fmtp:98 profile-level-id=1;config=000001B0F5\r\n"
    "a=control:trackID=5\r\n";

class MediaLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock_);
        scheduler_ = FdSetTaskScheduler::createNew();
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
    }
    void TearDown() override {
        Medium::close(session_);
        session_ = nullptr;
        transport_.reset();
        EXPECT_TRUE(env_->reclaim());
        delete scheduler_;
        ipcam::SetClockSource(nullptr);
    }

    std::shared_ptr<FakeTransport> MakeTransport(FakeTransport::Kind kind = FakeTransport::Kind(),
                                                 const std::string& options = "") {
        transport_ = std::make_shared<FakeTransport>(*env_, kind, std::make_shared<transport::Options>(options));
        return transport_;
    }
    TransportMediaSession* MakeSession(const std::string& sdp, FakeTransport::Kind kind = FakeTransport::Kind(),
                                       const std::string& options = "") {
        MakeTransport(kind, options);
        session_ = TransportMediaSession::createNew(*env_, transport_, sdp.c_str());
        return session_;
    }
    void Pass() { scheduler_->perform(nullptr); }
    void Advance(int64_t ms) {
        // In steps, so every timer due on the way runs.
        for (int64_t t = 0; t < ms; t += 50) {
            clock_.AdvanceMillis(50);
            Pass();
        }
    }

    ipcam::FakeClock clock_{1700000000, 5000};
    FdSetTaskScheduler* scheduler_ = nullptr;
    BasicUsageEnvironment* env_ = nullptr;
    std::shared_ptr<FakeTransport> transport_;
    TransportMediaSession* session_ = nullptr;
};

// ---- the session model ----

TEST_F(MediaLayer, SubsessionsFollowTheDescription) {
    ASSERT_NE(nullptr, MakeSession(kFiveMedia));
    ASSERT_EQ(5u, session_->numSubsessions());
    EXPECT_STREQ("Camera", session_->sessionName());
    EXPECT_DOUBLE_EQ(0, session_->playStartTime());

    struct Expect {
        const char* medium;
        const char* codec;
        const char* control;
        unsigned rate;
        unsigned channels;
    };
    const Expect rows[] = {
        {"video", "H264", "trackID=1", 90000, 1},
        {"audio", "PCMU", "rtsp://cam.example/stream/trackID=2", 8000, 1},  // static payload type
        {"audio", "L16", "trackID=3", 16000, 2},
        {"application", "VND.ONVIF.METADATA", "", 90000, 1},
        {"video", "MP4V-ES", "trackID=5", 90000, 1},
    };
    MediaSubsessionIterator it(*session_);
    for (const Expect& e : rows) {
        TransportMediaSubsession* s = it.next();
        ASSERT_NE(nullptr, s);
        EXPECT_STREQ(e.medium, s->mediumName());
        EXPECT_STREQ(e.codec, s->codecName());
        EXPECT_STREQ(e.control, s->controlPath());
        EXPECT_EQ(e.rate, s->rtpTimestampFrequency()) << e.codec;
        EXPECT_EQ(e.channels, s->numChannels()) << e.codec;
        EXPECT_EQ(std::string("m=") + e.medium, std::string(s->savedSDPLines()).substr(0, 2 + strlen(e.medium)));
    }
    EXPECT_EQ(nullptr, it.next());
    EXPECT_EQ(nullptr, it.next());
    it.reset();
    TransportMediaSubsession* video = it.next();
    ASSERT_EQ(session_->subsession(0), video);

    EXPECT_STREQ("Z0IAH5WoFAFuQA==,aM48gA==", video->attrVal_str("sprop-parameter-sets"));
    EXPECT_STREQ("Z0IAH5WoFAFuQA==,aM48gA==", video->attrVal_str("SPROP-Parameter-Sets"));
    EXPECT_STREQ("", video->attrVal_str("sprop-vps"));
    EXPECT_EQ(1u, video->attrVal_int("packetization-mode"));
    EXPECT_STREQ("", video->fmtp_config());
    EXPECT_STREQ("000001B0F5", session_->subsession(4)->fmtp_config());
    EXPECT_DOUBLE_EQ(25, video->videoFPS());
    // A media's own lines only.
    const std::string lines = video->savedSDPLines();
    EXPECT_NE(std::string::npos, lines.find("a=framerate:25\r\n"));
    EXPECT_EQ(std::string::npos, lines.find("m=audio"));
    EXPECT_EQ(std::string::npos, lines.find("a=range"));
}

TEST_F(MediaLayer, ControlUrlsForSetup) {
    struct Row {
        const char* sessionControl;  // null: none
        const char* mediaControl;    // null: none
        const char* expect;
    };
    const Row rows[] = {
        {"*", "trackID=1", "trackID=1"},
        {nullptr, "trackID=1", "trackID=1"},
        {"rtsp://cam.example/live/", "track1", "rtsp://cam.example/live/track1"},
        {"rtsp://cam.example/live", "rtsp://other.example/x", "rtsp://other.example/x"},
        {"live", "track1", "live/track1"},
        {"*", nullptr, ""},
    };
    for (const Row& r : rows) {
        std::string sdp = "v=0\r\ns=x\r\nt=0 0\r\n";
        if (r.sessionControl) sdp += std::string("a=control:") + r.sessionControl + "\r\n";
        sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        if (r.mediaControl) sdp += std::string("a=control:") + r.mediaControl + "\r\n";
        Medium::close(session_);
        ASSERT_NE(nullptr, MakeSession(sdp));
        TransportMediaSubsession* s = session_->subsession(0);
        ASSERT_TRUE(s->initiate());
        EXPECT_EQ(r.expect, s->Record()->controlUrl) << (r.sessionControl ? r.sessionControl : "-") << " "
                                                     << (r.mediaControl ? r.mediaControl : "-");
    }
}

TEST_F(MediaLayer, DescriptionsThatGiveNoSession) {
    MakeTransport();
    std::string huge = "v=0\r\ns=x\r\n" + std::string(70 * 1024, 'a');
    EXPECT_EQ(nullptr, TransportMediaSession::createNew(*env_, transport_, huge.c_str()));
    EXPECT_NE(std::string::npos, env_->lastError().find("too long"));

    // Without media: a session without subsessions (the caller shuts down).
    session_ = TransportMediaSession::createNew(*env_, transport_, nullptr);
    ASSERT_NE(nullptr, session_);
    EXPECT_FALSE(session_->hasSubsessions());
    MediaSubsessionIterator it(*session_);
    EXPECT_EQ(nullptr, it.next());
}

// ---- initiation ----

TEST_F(MediaLayer, InitiationBindsPortsWhenTheTransportNeedsThem) {
    FakeTransport::Kind udp;
    udp.overTcp = false;
    udp.needsPorts = true;
    ASSERT_NE(nullptr, MakeSession(kFiveMedia, udp));
    TransportMediaSubsession* video = session_->subsession(0);
    ASSERT_TRUE(video->initiate(-1));
    ASSERT_NE(nullptr, video->rtpSource());
    ASSERT_NE(nullptr, video->rtcpInstance());
    EXPECT_EQ(video->rtpSource(), video->readSource());
    // The transport finds the receivers through the record (the tunnel fills packets itself).
    EXPECT_EQ(video->rtpSource(), video->Record()->rtpSource);
    EXPECT_EQ(video->rtcpInstance(), video->Record()->rtcpInstance);
    EXPECT_EQ(1u, transport_->records.size());
    EXPECT_EQ(0, video->clientPortNum() % 2);
    EXPECT_EQ(video->clientPortNum() + 1, video->Record()->clientRtcpPort);
    // Again: nothing new.
    transport::TransportRTPSource* source = video->rtpSource();
    ASSERT_TRUE(video->initiate());
    EXPECT_EQ(source, video->rtpSource());
    EXPECT_EQ(1, transport_->registrations);

    // Closing the session takes the routing away.
    Medium::close(session_);
    session_ = nullptr;
    EXPECT_TRUE(transport_->records.empty());
}

TEST_F(MediaLayer, InitiationFailsWithoutPortsOrTransport) {
    FakeTransport::Kind refusing;
    refusing.overTcp = false;
    refusing.needsPorts = true;
    refusing.refusePorts = true;
    ASSERT_NE(nullptr, MakeSession(kFiveMedia, refusing));
    TransportMediaSubsession* audio = session_->subsession(1);
    EXPECT_FALSE(audio->initiate(-1));
    EXPECT_EQ(nullptr, audio->rtpSource());
    EXPECT_EQ(nullptr, audio->readSource());
    EXPECT_NE(std::string::npos, env_->lastError().find("audio"));
    EXPECT_FALSE(audio->Register());

    Medium::close(session_);
    session_ = TransportMediaSession::createNew(*env_, nullptr, kFiveMedia);
    ASSERT_NE(nullptr, session_);
    EXPECT_FALSE(session_->subsession(0)->initiate());
}

// ---- frame delivery ----

struct Collector {
    FramedSource* source = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(256 * 1024);
    std::vector<Bytes> frames;
    std::vector<unsigned> truncated;
    std::vector<timeval> times;
    std::vector<ext::FrameFlags> flags;
    std::vector<unsigned> durations;
    int depth = 0;
    int maxDepth = 0;
    bool again = true;
    size_t closeAfter = 0;  // close this medium after that many frames
    Medium* toClose = nullptr;

    void Ask() { source->getNextFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &After, this, nullptr, nullptr); }
    static void After(void* data, unsigned size, unsigned trunc, timeval pt, unsigned duration, timeval, ext::FrameFlags f) {
        auto* c = static_cast<Collector*>(data);
        ++c->depth;
        c->maxDepth = std::max(c->maxDepth, c->depth);
        c->frames.emplace_back(c->buffer.begin(), c->buffer.begin() + size);
        c->truncated.push_back(trunc);
        c->times.push_back(pt);
        c->flags.push_back(f);
        c->durations.push_back(duration);
        if (c->toClose && c->frames.size() == c->closeAfter) {
            Medium* m = c->toClose;
            c->toClose = nullptr;
            Medium::close(m);
            --c->depth;
            return;
        }
        if (c->again) c->Ask();
        --c->depth;
    }
};

TEST_F(MediaLayer, H264NalUnitsComeOneByOneFromTheSchedulerAndDecode) {
    const std::vector<Bytes> packets = rtpfixture::LoadPackets("h264_320x240");
    ASSERT_FALSE(packets.empty());
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    ASSERT_TRUE(s->Register());
    for (const Bytes& p : packets) {
        Bytes copy = p;
        ASSERT_TRUE(s->Record()->DeliverRtp(copy.data(), static_cast<unsigned>(copy.size())));
    }

    Collector c;
    c.source = s->readSource();
    c.Ask();
    EXPECT_TRUE(c.frames.empty());  // never from inside the request
    Pass();
    // All of them in one pass, each asked for from the previous one's call-back, none nested.
    transport::DepackH264 depack;
    transport::RtpReceiverConfig cfg;
    cfg.reorderWindow = 1;
    transport::RtpReceiver rx(cfg);
    const std::vector<rtpfixture::Unit> expect = rtpfixture::RunPackets(packets, depack, rx);
    ASSERT_EQ(expect.size(), c.frames.size());
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(expect[i].bytes, c.frames[i]) << i;
    EXPECT_EQ(1, c.maxDepth);
    for (unsigned t : c.truncated) EXPECT_EQ(0u, t);

    // No start codes; each unit is a NAL unit of its own, and the units decode.
    for (const Bytes& f : c.frames) ASSERT_NE(0, f[0] & 0x1F);
    const rtpfixture::Manifest m = rtpfixture::LoadManifest("h264_320x240");
    const rtpfixture::Probe probe = rtpfixture::ProbeAnnexB(rtpfixture::AnnexB(expect), "h264");
    if (probe.ran) {
        EXPECT_EQ(m.a, probe.width);
        EXPECT_EQ(m.count, probe.frames);
    }

    // Times: our wall clock at the first packet plus the timestamp distance.
    const uint32_t ts0 = rtpfixture::Ts(packets[0]);
    const uint32_t tsLast = rtpfixture::Ts(packets.back());
    const double first = double(c.times.front().tv_sec) + c.times.front().tv_usec / 1e6;
    const double last = double(c.times.back().tv_sec) + c.times.back().tv_usec / 1e6;
    EXPECT_NEAR(1700000000.0, first, 1e-6);
    EXPECT_NEAR(double(tsLast - ts0) / 90000.0, last - first, 1e-5);
    EXPECT_FALSE(s->hasBeenSynchronizedUsingRTCP());
    EXPECT_EQ(0u, s->rtpSource()->ReceiverStats().lost);
}

TEST_F(MediaLayer, PacketsArrivingWhileTheConsumerWaitsAreDeliveredAtOnce) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    ASSERT_TRUE(s->Register());
    Collector c;
    c.source = s->readSource();
    c.Ask();
    Pass();
    EXPECT_TRUE(c.frames.empty());
    // A single NAL unit, and a STAP-A with two: delivered from the packet's own handler.
    Bytes single = rtpfixture::MakeRtp(100, 9000, {0x41, 0x9a, 0x01, 0x02}, true);
    s->Record()->DeliverRtp(single.data(), static_cast<unsigned>(single.size()));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(Bytes({0x41, 0x9a, 0x01, 0x02}), c.frames[0]);
    EXPECT_TRUE(c.flags[0].Has(ext::FrameFlags::kMarker));
    Bytes stap = rtpfixture::MakeRtp(101, 12600, {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}, true);
    s->Record()->DeliverRtp(stap.data(), static_cast<unsigned>(stap.size()));
    ASSERT_EQ(3u, c.frames.size());
    EXPECT_EQ(Bytes({0x67, 0x42}), c.frames[1]);
    EXPECT_EQ(Bytes({0x68, 0xce}), c.frames[2]);
    EXPECT_TRUE(c.flags[1].Has(ext::FrameFlags::kAggregated));
    EXPECT_EQ(1, c.maxDepth);
    // A gap shows on the next frame.
    Bytes after = rtpfixture::MakeRtp(104, 16200, {0x41, 0x9a}, true);
    s->Record()->DeliverRtp(after.data(), static_cast<unsigned>(after.size()));
    ASSERT_EQ(4u, c.frames.size());
    EXPECT_TRUE(c.flags[3].Has(ext::FrameFlags::kAfterLoss));
    EXPECT_FALSE(c.flags[1].Has(ext::FrameFlags::kAfterLoss));
}

TEST_F(MediaLayer, PacketsNobodyAsksForAreNotKeptWithoutEnd) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    const unsigned n = transport::TransportRTPSource::kMaxBacklogPackets * 3;
    for (unsigned i = 0; i < n; ++i) {
        Bytes p = rtpfixture::MakeRtp(uint16_t(i), i * 3000, Bytes(1000, 0x41), true);
        s->Record()->DeliverRtp(p.data(), static_cast<unsigned>(p.size()));
    }
    const uint64_t dropped = s->rtpSource()->Stats().packetsDropped;
    EXPECT_GE(dropped, n - transport::TransportRTPSource::kMaxBacklogPackets);
    // What is left is the newest, and the first frame says that something was lost.
    Collector c;
    c.source = s->readSource();
    c.Ask();
    Pass();
    ASSERT_FALSE(c.frames.empty());
    EXPECT_LE(c.frames.size(), transport::TransportRTPSource::kMaxBacklogPackets);
    EXPECT_EQ(n, dropped + c.frames.size());
    EXPECT_TRUE(c.flags[0].Has(ext::FrameFlags::kAfterLoss));
}

TEST_F(MediaLayer, FramesLargerThanTheBufferAreCutAndReported) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    Collector c;
    c.buffer.resize(3);
    c.source = s->readSource();
    c.Ask();
    Bytes single = rtpfixture::MakeRtp(7, 0, {0x41, 1, 2, 3, 4, 5, 6}, true);
    s->Record()->DeliverRtp(single.data(), static_cast<unsigned>(single.size()));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(Bytes({0x41, 1, 2}), c.frames[0]);
    EXPECT_EQ(4u, c.truncated[0]);
    EXPECT_TRUE(c.flags[0].Has(ext::FrameFlags::kTruncated));
    EXPECT_EQ(1u, s->rtpSource()->Stats().truncatedFrames);
}

TEST_F(MediaLayer, AudioPayloadsCarryTheirDuration) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("l16_8k")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_STREQ("L16", s->codecName());
    ASSERT_TRUE(s->initiate());
    Collector c;
    c.source = s->readSource();
    c.Ask();
    // 160 samples of 16-bit mono at 8 kHz: 20 ms; a trailing odd byte is no sample.
    Bytes payload(321, 0x11);
    Bytes p = rtpfixture::MakeRtp(1, 0, payload);
    p[1] = 97;
    s->Record()->DeliverRtp(p.data(), static_cast<unsigned>(p.size()));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(320u, c.frames[0].size());
    EXPECT_EQ(20000u, c.durations[0]);
}

TEST_F(MediaLayer, ConsumerMayCloseTheSessionFromItsCallback) {
    const std::vector<Bytes> packets = rtpfixture::LoadPackets("h264_320x240");
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    ASSERT_TRUE(s->Register());
    auto record = s->Record();
    Collector c;
    c.source = s->readSource();
    c.closeAfter = 3;
    c.toClose = session_;
    c.Ask();
    for (size_t i = 0; i < 20 && i < packets.size(); ++i) {
        Bytes copy = packets[i];
        record->DeliverRtp(copy.data(), static_cast<unsigned>(copy.size()));
        if (c.toClose == nullptr) session_ = nullptr;  // it closed itself
    }
    EXPECT_EQ(3u, c.frames.size());
    EXPECT_EQ(nullptr, session_);
    // The record stays with the transport but reaches nothing any more.
    Bytes copy = packets[0];
    EXPECT_FALSE(record->DeliverRtp(copy.data(), static_cast<unsigned>(copy.size())));
    EXPECT_EQ(nullptr, record->rtpSource);
    EXPECT_EQ(nullptr, record->rtcpInstance);
}

TEST_F(MediaLayer, HeaderExtensionsReachTheExtensionFunctionFirst) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    std::vector<std::string> events;
    s->readSource()->setExtensionDataFunc([&](const unsigned char* data, unsigned length, uint16_t profile) {
        events.push_back("ext " + std::to_string(profile) + " " + std::to_string(length) + " " +
                         std::to_string(data[0]));
        return length;
    });
    Collector c;
    c.source = s->readSource();
    c.Ask();
    // X bit, extension profile 0xABAC with one word, then a single NAL unit.
    Bytes p = {0x90, 0xE0, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xAB, 0xAC, 0x00, 0x01, 9, 8, 7, 6, 0x41, 0x9a};
    s->Record()->DeliverRtp(p.data(), static_cast<unsigned>(p.size()));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("ext 43948 4 9", events[0]);
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(Bytes({0x41, 0x9a}), c.frames[0]);
}

TEST_F(MediaLayer, TunnelStylePacketsThroughTheBufferedPacket) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    Collector c;
    c.source = s->readSource();
    c.Ask();
    transport::TransportBufferedPacket* packet = s->rtpSource()->GetFreePacket();
    ASSERT_NE(nullptr, packet);
    packet->reset();
    Bytes p = rtpfixture::MakeRtp(1, 0, {0x41, 0x9a, 0x55}, true);
    ASSERT_LT(p.size(), packet->bytesAvailable());
    ASSERT_TRUE(packet->appendData(p.data(), static_cast<unsigned>(p.size())));
    EXPECT_EQ(p.size(), packet->dataSize());
    s->rtpSource()->ProcessPacket(packet);
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(Bytes({0x41, 0x9a, 0x55}), c.frames[0]);

    // Room is checked: nothing is appended beyond the buffer.
    transport::TransportBufferedPacket small(8);
    EXPECT_TRUE(small.appendData(p.data(), 8));
    EXPECT_FALSE(small.appendData(p.data(), 1));
    EXPECT_EQ(8u, small.dataSize());
    small.reset();
    EXPECT_EQ(8u, small.bytesAvailable());
}

// ---- RTCP ----

Bytes SenderReport(uint32_t ssrc, int64_t unixNanos, uint32_t rtpTs) {
    uint32_t sec = 0, frac = 0;
    transport::RtcpUnixNanosToNtp(unixNanos, sec, frac);
    Bytes b = {0x80, 200, 0, 6};
    for (uint32_t w : {ssrc, sec, frac, rtpTs, 10u, 1000u})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(w >> shift));
    return b;
}

Bytes Bye(uint32_t ssrc) {
    return {0x81, 203, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
}

TEST_F(MediaLayer, SenderReportPutsFramesOnTheSendersClock) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    ASSERT_TRUE(s->Register());
    Collector c;
    c.source = s->readSource();
    c.Ask();
    Bytes p1 = rtpfixture::MakeRtp(1, 90000, {0x41, 1}, true, 0x1234);
    s->Record()->DeliverRtp(p1.data(), static_cast<unsigned>(p1.size()));
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(1700000000, c.times[0].tv_sec);
    EXPECT_FALSE(c.flags[0].Has(ext::FrameFlags::kSynchronized));

    // A report of another source changes nothing; ours does.
    Bytes other = SenderReport(0x9999, 1600000000500000000LL, 90000);
    s->Record()->DeliverRtcp(other.data(), static_cast<unsigned>(other.size()));
    Bytes sr = SenderReport(0x1234, 1600000000500000000LL, 90000);
    s->Record()->DeliverRtcp(sr.data(), static_cast<unsigned>(sr.size()));
    EXPECT_EQ(1u, s->rtcpInstance()->Stats().senderReports);

    Bytes p2 = rtpfixture::MakeRtp(2, 90000 + 45000, {0x41, 2}, true, 0x1234);
    s->Record()->DeliverRtp(p2.data(), static_cast<unsigned>(p2.size()));
    ASSERT_EQ(2u, c.frames.size());
    EXPECT_EQ(1600000001, c.times[1].tv_sec);  // 0.5 s after the report's time
    EXPECT_EQ(0, c.times[1].tv_usec);
    EXPECT_TRUE(c.flags[1].Has(ext::FrameFlags::kSynchronized));
    EXPECT_TRUE(s->hasBeenSynchronizedUsingRTCP());

    // Normal play time from the PLAY reply's RTP-Info.
    SubsessionRecord& rec = *s->Record();
    EXPECT_DOUBLE_EQ(0, s->getNormalPlayTime(c.times[1]));
    rec.haveRtpInfo = true;
    rec.rtpInfoTime = 90000;
    rec.playStart = 10;
    rec.playScale = 1;
    EXPECT_NEAR(10.5, s->getNormalPlayTime(c.times[1]), 1e-6);
    timeval later = c.times[1];
    later.tv_sec += 2;
    EXPECT_NEAR(12.5, s->getNormalPlayTime(later), 1e-6);
}

TEST_F(MediaLayer, MalformedRtcpIsCountedAndIgnored) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    const Bytes bad[] = {{0x80}, {0x40, 200, 0, 6, 1, 2, 3, 4}, {0x80, 200, 0x7F, 0xFF, 0, 0, 0, 0}};
    for (Bytes b : bad) s->rtcpInstance()->injectReport(b.data(), static_cast<unsigned>(b.size()), transport::AddrInfo());
    EXPECT_EQ(3u, s->rtcpInstance()->Stats().malformed);
    EXPECT_EQ(0u, s->rtcpInstance()->Stats().senderReports);
    EXPECT_FALSE(s->byeReceived());
}

TEST_F(MediaLayer, ByeEndsTheStreamAndTheHandlerMayCloseTheSession) {
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240")));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    Bytes p = rtpfixture::MakeRtp(1, 0, {0x41, 1}, true, 0x1234);
    s->Record()->DeliverRtp(p.data(), static_cast<unsigned>(p.size()));
    int byes = 0;
    s->setByeHandler([&] {
        ++byes;
        Medium::close(session_);
        session_ = nullptr;
    });
    auto record = s->Record();
    Bytes other = Bye(0x5555);
    record->DeliverRtcp(other.data(), static_cast<unsigned>(other.size()));
    EXPECT_EQ(0, byes);
    EXPECT_FALSE(s->byeReceived());
    Bytes ours = Bye(0x1234);
    record->DeliverRtcp(ours.data(), static_cast<unsigned>(ours.size()));
    EXPECT_EQ(1, byes);
    EXPECT_EQ(nullptr, session_);
}

struct ReportRow {
    const char* name;
    bool overTcp;
    bool tunnel;
    bool needsPorts;
    bool flag;
    const char* options;
    bool expectReports;
};

class ReceiverReports : public MediaLayer, public ::testing::WithParamInterface<ReportRow> {};

TEST_P(ReceiverReports, GoWhereThePolicySays) {
    const ReportRow row = GetParam();
    FakeTransport::Kind kind;
    kind.overTcp = row.overTcp;
    kind.tunnel = row.tunnel;
    kind.needsPorts = row.needsPorts;
    ASSERT_NE(nullptr, MakeSession(rtpfixture::LoadSdp("h264_320x240"), kind, row.options));
    TransportMediaSubsession* s = session_->subsession(0);
    ASSERT_TRUE(s->initiate());
    s->setReceiverReportFlag(row.flag);
    EXPECT_EQ(row.flag, s->receiverReportFlag());
    ASSERT_TRUE(s->Register());
    for (uint16_t seq = 10; seq < 20; ++seq) {
        Bytes p = rtpfixture::MakeRtp(seq, seq * 3000u, {0x41, 1}, true, 0xCAFE);
        s->Record()->DeliverRtp(p.data(), static_cast<unsigned>(p.size()));
    }
    // The first report answers the first sender report; the timer sends the later ones.
    Bytes sr = SenderReport(0xCAFE, 1600000000000000000LL, 30000);
    s->Record()->DeliverRtcp(sr.data(), static_cast<unsigned>(sr.size()));
    const size_t afterSr = transport_->rtcp.size();
    Advance(12000);
    if (!row.expectReports) {
        EXPECT_TRUE(transport_->rtcp.empty());
        EXPECT_EQ(0u, s->rtcpInstance()->Stats().reportsSent);
        EXPECT_GT(s->rtcpInstance()->Stats().reportsNotSent, 0u);
        return;
    }
    EXPECT_EQ(1u, afterSr);
    EXPECT_GE(transport_->rtcp.size(), 3u);  // the answer, then about every 5 s
    EXPECT_LE(transport_->rtcp.size(), 5u);

    transport::RtcpCompound c;
    const Bytes& first = transport_->rtcp.front();
    ASSERT_EQ(transport::RtcpParseError::None, transport::ParseRtcpCompound(first.data(), first.size(), c));
    ASSERT_EQ(1u, c.reportBlocks.size());
    EXPECT_EQ(s->rtcpInstance()->ssrc(), c.reportBlocks[0].first);
    EXPECT_EQ(0xCAFEu, c.reportBlocks[0].second.ssrc);
    EXPECT_EQ(19u, c.reportBlocks[0].second.extendedHighestSeq & 0xFFFF);
    EXPECT_EQ(0, c.reportBlocks[0].second.cumulativeLost);
    EXPECT_NE(0u, c.reportBlocks[0].second.lastSr);
    ASSERT_EQ(1u, c.cnames.size());
    EXPECT_EQ(s->rtcpInstance()->ssrc(), c.cnames[0].first);
    EXPECT_EQ(s->rtcpInstance()->cname(), c.cnames[0].second);

    // Closing says goodbye.
    const size_t before = transport_->rtcp.size();
    Medium::close(session_);
    session_ = nullptr;
    ASSERT_EQ(before + 1, transport_->rtcp.size());
    transport::RtcpCompound bye;
    transport::ParseRtcpCompound(transport_->rtcp.back().data(), transport_->rtcp.back().size(), bye);
    ASSERT_EQ(1u, bye.byeSsrcs.size());
}

INSTANTIATE_TEST_SUITE_P(
    Policy, ReceiverReports,
    ::testing::Values(ReportRow{"Udp", false, false, true, false, "", true},
                      ReportRow{"UdpWithFlag", false, false, true, true, "", true},
                      ReportRow{"TcpWithoutFlag", true, false, false, false, "", false},
                      ReportRow{"TcpWithFlag", true, false, false, true, "", true},
                      ReportRow{"TcpPostOptionIgnored", true, false, false, true, "post_receiver_reports=false", true},
                      ReportRow{"TunnelWithFlag", false, true, false, true, "", true},
                      ReportRow{"TunnelPostTrue", false, true, false, true, "post_receiver_reports=true", true},
                      ReportRow{"TunnelPostFalse", false, true, false, true, "post_receiver_reports=false", false},
                      ReportRow{"TunnelWithoutFlag", false, true, false, false, "", false}),
    [](const ::testing::TestParamInfo<ReportRow>& info) { return std::string(info.param.name); });

// ---- framed source base and sinks ----

// Hands out counted frames at once when asked (as the back-channel source does).
class CountingSource : public FramedSource {
public:
    explicit CountingSource(UsageEnvironment& env, unsigned limit) : FramedSource(env), limit_(limit) {}
    ~CountingSource() override = default;
    unsigned served = 0;
    int requestsDuringDelivery = 0;

protected:
    void doGetNextFrame() override {
        if (served >= limit_) {
            handleClosure();
            return;
        }
        const unsigned n = std::min(fMaxSize, 4u);
        for (unsigned i = 0; i < n; ++i) fTo[i] = static_cast<unsigned char>(served);
        fFrameSize = n;
        fNumTruncatedBytes = 4 - n;
        fDurationInMicroseconds = 20000;
        ++served;
        afterGetting(this);
    }

private:
    unsigned limit_;
};

TEST_F(MediaLayer, ReadyFramesOfASourceAreHandedOverFromTheNextPass) {
    auto* source = new CountingSource(*env_, 100);
    Collector c;
    c.source = source;
    c.again = false;
    c.Ask();
    EXPECT_TRUE(c.frames.empty());
    // Asking again while one is outstanding is refused.
    c.Ask();
    Pass();
    ASSERT_EQ(1u, c.frames.size());
    EXPECT_EQ(Bytes({0, 0, 0, 0}), c.frames[0]);
    EXPECT_EQ(1u, source->served);

    // A request dropped before its pass is never answered.
    c.Ask();
    source->stopGettingFrames();
    Pass();
    EXPECT_EQ(1u, c.frames.size());
    EXPECT_FALSE(source->isCurrentlyAwaitingData());
    Medium::close(source);
}

TEST_F(MediaLayer, SinkPullsUntilTheSourceEnds) {
    auto* source = new CountingSource(*env_, 5);
    std::vector<unsigned> sizes;
    auto* sink = FrameCallbackSink::createNew(*env_, 2,
                                              [&](const unsigned char*, unsigned size, unsigned truncated, timeval,
                                                  unsigned, timeval, ext::FrameFlags) {
                                                  sizes.push_back(size);
                                                  EXPECT_EQ(2u, truncated);
                                              });
    int ended = 0;
    ASSERT_TRUE(sink->startPlaying(*source, [](void* d) { ++*static_cast<int*>(d); }, &ended));
    EXPECT_FALSE(sink->startPlaying(*source, nullptr, nullptr));
    for (int i = 0; i < 10; ++i) Pass();
    EXPECT_EQ(5u, sizes.size());
    EXPECT_EQ(1, ended);
    EXPECT_FALSE(sink->isPlaying());
    EXPECT_EQ(5u, sink->framesReceived());
    Medium::close(sink);
    Medium::close(source);
}

TEST_F(MediaLayer, StoppedSinkGetsNothingMore) {
    auto* source = new CountingSource(*env_, 100);
    int frames = 0;
    auto* sink = FrameCallbackSink::createNew(*env_, 16, [&](const unsigned char*, unsigned, unsigned, timeval,
                                                             unsigned, timeval, ext::FrameFlags) { ++frames; });
    int ended = 0;
    ASSERT_TRUE(sink->startPlaying(*source, [](void* d) { ++*static_cast<int*>(d); }, &ended));
    Pass();
    Pass();
    const int seen = frames;
    EXPECT_GT(seen, 0);
    sink->stopPlaying();
    Pass();
    Pass();
    EXPECT_EQ(seen, frames);
    EXPECT_EQ(0, ended);
    Medium::close(sink);
    Medium::close(source);
}

// ---- addresses ----

TEST(AddrInfo, FormatsAndCompares) {
    transport::AddrInfo none;
    EXPECT_FALSE(none.IsSet());
    EXPECT_EQ("-", none.ToString());
    EXPECT_EQ(0, none.Port());

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(554);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    transport::AddrInfo a(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    EXPECT_EQ("127.0.0.1:554", a.ToString());
    EXPECT_EQ(554, a.Port());

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8554);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    transport::AddrInfo b(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_EQ("[::1]:8554", b.ToString());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, transport::AddrInfo(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    v4.sin_port = htons(555);
    EXPECT_NE(a, transport::AddrInfo(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    // Too short for its family: no address.
    EXPECT_FALSE(transport::AddrInfo(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in)).IsSet());
}

}  // namespace
