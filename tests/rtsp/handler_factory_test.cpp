// The session's payload-handler factory: the handler made for each codec name of a description,
// with its buffers and the parameters taken from the description.
#include <gtest/gtest.h>

#include <functional>

#include "platform/streaming/StrUtil.h"
#include "rtsp/AudioPacketHandlers.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/H265PacketHandler.h"
#include "rtsp/JpegPacketHandler.h"
#include "rtsp/Mpeg4PacketHandler.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"
#include "tests/rtsp/RtspSessionSupport.h"

using namespace sessiontest;

namespace {

std::string ClosedUrl() {
    static const int port = testsupport::FreeTcpPort("127.0.0.1");
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
}

// A description with one video and one audio medium.
std::string Description(const std::string& videoLines, const std::string& audioLines) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Test\r\nt=0 0\r\na=control:*\r\n" + videoLines +
           "a=control:track1\r\n" + audioLines + "a=control:track2\r\n";
}

void SetUpSession(TestHandler& h, const std::string& sdp) {
    ASSERT_TRUE(h.Open(ClosedUrl()));
    TarvoRtspCommandHandler::OnOptionsResponse(h.client, 0, strDup("OPTIONS, DESCRIBE, SETUP, PLAY"));
    TarvoRtspCommandHandler::OnDescribeResponse(h.client, 0, strDup(sdp.c_str()));
    for (int i = 0; i < 10 && h.state == RtspSessionState::kSetupSent; ++i) TarvoRtspCommandHandler::OnSetupResponse(h.client, 0, strDup(""));
}

TEST(HandlerFactory, VideoHandlerForEachName) {
    const std::string audio = "m=audio 0 RTP/AVP 0\r\n";
    struct Case {
        const char* codec;
        std::string lines;
        std::function<void(TestHandler&)> check;
    } cases[] = {
        {"H264", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
         [](TestHandler& h) {
             auto* v = dynamic_cast<H264PacketHandler*>(h.videoHandler);
             ASSERT_NE(nullptr, v);
             EXPECT_EQ(&h.userDataBuffer, v->userDataBuffer);
         }},
        {"MP4V-ES", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 profile-level-id=1;config=000001B0F5\r\n",
         [](TestHandler& h) {
             auto* v = dynamic_cast<Mpeg4PacketHandler*>(h.videoHandler);
             ASSERT_NE(nullptr, v);
             EXPECT_EQ(&h.userDataBuffer, v->userDataBuffer);
             EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x01, 0xB0, 0xF5}), v->Config());
             EXPECT_EQ(6, v->GetStreamCode());
         }},
        {"MP4V-ES", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n",
         [](TestHandler& h) {
             auto* v = dynamic_cast<Mpeg4PacketHandler*>(h.videoHandler);
             ASSERT_NE(nullptr, v);
             EXPECT_TRUE(v->Config().empty());
         }},
        {"JPEG", "m=video 0 RTP/AVP 26\r\n",
         [](TestHandler& h) {
             auto* v = dynamic_cast<JpegPacketHandler*>(h.videoHandler);
             ASSERT_NE(nullptr, v);
             EXPECT_EQ(nullptr, v->userDataBuffer);
             EXPECT_EQ(4, v->GetStreamCode());
             EXPECT_EQ(30, v->framesPerSecond);
         }},
        // The parameter sets of the three sprop attributes, each stored by its own type.
        {"H265",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8kRAJ; "
         "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZZESSTK8BaAgAAAwACAAADADIQ; sprop-pps=RAHBcrRCQA==\r\n",
         [](TestHandler& h) {
             auto* v = dynamic_cast<ipcam::H265PacketHandler*>(h.videoHandler);
             ASSERT_NE(nullptr, v);
             EXPECT_EQ(&h.userDataBuffer, v->userDataBuffer);
             EXPECT_EQ(1u, v->VpsUnits().size());
             EXPECT_EQ(1u, v->SpsUnits().size());
             EXPECT_EQ(1u, v->PpsUnits().size());
             EXPECT_EQ(320, v->width);
             EXPECT_EQ(240, v->height);
         }},
        {"H263", "m=video 0 RTP/AVP 34\r\n", [](TestHandler& h) { EXPECT_EQ(nullptr, h.videoHandler); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TestHandler h;
        SetUpSession(h, Description(c.lines, audio));
        if (std::string(c.codec) != "H263") {
            ASSERT_NE(nullptr, h.videoHandler);
            EXPECT_EQ(c.codec, h.videoHandler->codecName);
            EXPECT_EQ(1, h.videoHandler->formatChanged);
            EXPECT_EQ(&h.videoBuffer, h.videoHandler->outputBuffer);
        }
        c.check(h);
    }
}

TEST(HandlerFactory, AudioHandlerForEachName) {
    const std::string video = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    struct Case {
        const char* codec;
        std::string lines;
        std::function<bool(MediaSessionPacketHandler*)> isIt;
        int32_t sampleRate, channels;
    } cases[] = {
        {"PCMU", "m=audio 0 RTP/AVP 0\r\n",
         [](MediaSessionPacketHandler* a) {
             auto* p = dynamic_cast<PcmMuLawAudioPacketHandler*>(a);
             return p && !p->isALaw;
         },
         8000, 1},
        {"PCMA", "m=audio 0 RTP/AVP 8\r\n",
         [](MediaSessionPacketHandler* a) {
             auto* p = dynamic_cast<PcmMuLawAudioPacketHandler*>(a);
             return p && p->isALaw;
         },
         8000, 1},
        {"L16", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000/2\r\n",
         [](MediaSessionPacketHandler* a) { return dynamic_cast<L16AudioPacketHandler*>(a) != nullptr; }, 16000, 2},
        {"G726-32", "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 G726-32/8000\r\n",
         [](MediaSessionPacketHandler* a) { return dynamic_cast<G726_32AudioPacketHandler*>(a) != nullptr; }, 8000,
         1},
        {"MPEG4-GENERIC",
         "m=audio 0 RTP/AVP 99\r\na=rtpmap:99 MPEG4-GENERIC/44100/1\r\n"
         "a=fmtp:99 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1208;sizelength=13;indexlength=3\r\n",
         [](MediaSessionPacketHandler* a) { return dynamic_cast<AACAudioPacketHandler*>(a) != nullptr; }, 44100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TestHandler h;
        SetUpSession(h, Description(video, c.lines));
        ASSERT_NE(nullptr, h.audioHandler);
        EXPECT_TRUE(c.isIt(h.audioHandler));
        EXPECT_EQ(c.codec, h.audioHandler->codecName);
        EXPECT_EQ(&h.audioBuffer, h.audioHandler->outputBuffer);
        auto* a = dynamic_cast<AudioMediaSessionPacketHandler*>(h.audioHandler);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(c.sampleRate, a->sampleRate);
        EXPECT_EQ(c.channels, a->channels);
        EXPECT_EQ(9, a->GetStreamCode());
    }
}

}  // namespace
