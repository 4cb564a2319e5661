// Session descriptions: media, encodings, fmtp parameters, control URLs, ranges and limits.
#include <gtest/gtest.h>

#include "platform/streaming/SdpSession.h"
#include "platform/streaming/SpropParameterSets.h"
#include "tests/streaming/fixtures/RtpFixture.h"

using transport::SdpMedia;
using transport::SdpSession;

namespace {

const char* kCamera =
    "v=0\r\n"
    "o=- 1700000000 1 IN IP4 192.168.0.10\r\n"
    "s=Media Presentation\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=AS:4096\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; profile-level-id=42E01F;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
    "a=control:trackID=1\r\n"
    "a=framerate:25\r\n"
    "a=x-dimensions:1920,1080\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=2\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "a=control:rtsp://192.168.0.10:554/Streaming/track3\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 pcma/8000\r\n"
    "a=sendonly\r\n";

TEST(Sdp, CameraDescriptionWithSeveralMedia) {
    SdpSession s;
    std::string err;
    ASSERT_TRUE(s.Parse(kCamera, &err)) << err;
    EXPECT_EQ(s.SessionName(), "Media Presentation");
    EXPECT_EQ(s.ControlPath(), "*");
    EXPECT_EQ(s.RangeStart(), 0);
    EXPECT_EQ(s.RangeEnd(), -1);
    ASSERT_EQ(s.Media().size(), 4u);

    const SdpMedia& v = s.Media()[0];
    EXPECT_EQ(v.Medium(), "video");
    EXPECT_EQ(v.CodecName(), "H264");
    EXPECT_EQ(v.PayloadType(), 96);
    EXPECT_EQ(v.ClockRate(), 90000u);
    EXPECT_EQ(v.ControlPath(), "trackID=1");
    EXPECT_EQ(v.BandwidthKbps(), 4096u);
    EXPECT_EQ(v.VideoWidth(), 1920u);
    EXPECT_EQ(v.VideoHeight(), 1080u);
    EXPECT_EQ(v.FrameRate(), 25);
    EXPECT_EQ(v.RangeStart(), 0) << "inherits the session range";
    EXPECT_STREQ(v.attrVal_str("sprop-parameter-sets"), "Z0IAH5WoFAFuQA==,aM48gA==");
    EXPECT_STREQ(v.attrVal_str("SPROP-Parameter-Sets"), "Z0IAH5WoFAFuQA==,aM48gA==") << "keys ignore case";
    EXPECT_STREQ(v.attrVal_str("profile-level-id"), "42E01F") << "values keep their case";
    EXPECT_EQ(v.FmtpUnsigned("packetization-mode", 9), 1u);
    EXPECT_STREQ(v.attrVal_str("sprop-vps"), "");
    EXPECT_EQ(v.FmtpValue("sprop-vps"), nullptr);
    EXPECT_EQ(v.ConnectionAddress(), "0.0.0.0");

    const SdpMedia& a = s.Media()[1];
    EXPECT_EQ(a.Medium(), "audio");
    EXPECT_EQ(a.CodecName(), "PCMU") << "static payload type without rtpmap";
    EXPECT_EQ(a.ClockRate(), 8000u);
    EXPECT_EQ(a.Channels(), 1u);

    const SdpMedia& m = s.Media()[2];
    EXPECT_EQ(m.Medium(), "application");
    EXPECT_EQ(m.CodecName(), "VND.ONVIF.METADATA");

    const SdpMedia& b = s.Media()[3];
    EXPECT_EQ(b.CodecName(), "PCMA");
    EXPECT_EQ(b.Direction(), "sendonly");
    EXPECT_EQ(b.ControlPath(), "");

    const std::string base = "rtsp://192.168.0.10:554/Streaming/Channels/101/";
    EXPECT_EQ(s.SessionUrl(base), base);
    EXPECT_EQ(s.MediaUrl(v, base), base + "trackID=1");
    EXPECT_EQ(s.MediaUrl(m, base), "rtsp://192.168.0.10:554/Streaming/track3");
    EXPECT_EQ(s.MediaUrl(b, base), base) << "no control: the session URL";
}

TEST(Sdp, ControlUrlTable) {
    struct Case {
        const char* base;
        const char* sessionControl;  // null: no session-level attribute
        const char* mediaControl;    // null: no media-level attribute
        const char* sessionUrl;
        const char* mediaUrl;
    };
    const Case cases[] = {
        {"rtsp://cam/live/", "*", "trackID=1", "rtsp://cam/live/", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live", nullptr, "trackID=1", "rtsp://cam/live", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", nullptr, "/track2", "rtsp://cam/live/", "rtsp://cam/live/track2"},
        {"rtsp://cam/live", nullptr, "/track2", "rtsp://cam/live", "rtsp://cam/live/track2"},
        {"rtsp://cam/live?ch=1&sub=0", nullptr, "trackID=2", "rtsp://cam/live?ch=1&sub=0",
         "rtsp://cam/live?ch=1&sub=0/trackID=2"},
        {"rtsp://cam/live", nullptr, "RTSP://10.1.1.1:8554/x/track1", "rtsp://cam/live", "RTSP://10.1.1.1:8554/x/track1"},
        {"rtsp://cam/live", "rtsp://cam:554/aggregate/", "video", "rtsp://cam:554/aggregate/",
         "rtsp://cam:554/aggregate/video"},
        {"rtsp://cam/live", "session", "video", "rtsp://cam/live/session", "rtsp://cam/live/session/video"},
        {"rtsp://cam/live", nullptr, nullptr, "rtsp://cam/live", "rtsp://cam/live"},
        {"rtsp://cam/live", nullptr, "*", "rtsp://cam/live", "rtsp://cam/live"},
        {"rtsp://cam/live", nullptr, "1://notascheme", "rtsp://cam/live", "rtsp://cam/live/1://notascheme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " | " + (c.sessionControl ? c.sessionControl : "-") + " | " +
                     (c.mediaControl ? c.mediaControl : "-"));
        std::string text = "v=0\r\ns=x\r\n";
        if (c.sessionControl) text += std::string("a=control:") + c.sessionControl + "\r\n";
        text += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        if (c.mediaControl) text += std::string("a=control:") + c.mediaControl + "\r\n";
        SdpSession s;
        ASSERT_TRUE(s.Parse(text));
        ASSERT_EQ(s.Media().size(), 1u);
        EXPECT_EQ(s.SessionUrl(c.base), c.sessionUrl);
        EXPECT_EQ(s.MediaUrl(s.Media()[0], c.base), c.mediaUrl);
    }
}

TEST(Sdp, EncodingsTable) {
    struct Case {
        const char* media;  // "m=" line and attributes
        const char* codec;
        uint32_t rate;
        unsigned channels;
        int pt;
    };
    const Case cases[] = {
        {"m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\n", "H264", 90000, 1, 96},
        {"m=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\n", "H265", 90000, 1, 98},
        {"m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/2\n", "MPEG4-GENERIC", 16000, 2, 97},
        {"m=audio 0 RTP/AVP 97\na=rtpmap:97 g726-32/8000\n", "G726-32", 8000, 1, 97},
        {"m=audio 0 RTP/AVP 96\n", "", 0, 1, 96},                       // dynamic, no rtpmap
        {"m=audio 0 RTP/AVP 96\na=rtpmap:97 PCMA/8000\n", "", 0, 1, 96}, // rtpmap of another type
        {"m=audio 0 RTP/AVP 8\n", "PCMA", 8000, 1, 8},
        {"m=audio 0 RTP/AVP 11\n", "L16", 44100, 1, 11},
        {"m=video 0 RTP/AVP 26\n", "JPEG", 90000, 1, 26},
        {"m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/16000\n", "PCMU", 16000, 1, 0},  // rtpmap wins
        {"m=audio 0 RTP/AVP 97 0\na=rtpmap:97 L16/8000/0\n", "L16", 8000, 1, 97},  // first format, 0 channels
        {"m=video 0 RTP/AVP xyz 96\na=rtpmap:96 JPEG/90000\n", "JPEG", 90000, 1, 96},
        {"m=application 0 RTP/AVP\n", "", 0, 1, -1},
        {"m=video 0 RTP/AVP 96\na=rtpmap:96 H264/99999999999999\n", "H264", 0xFFFFFFFFu, 1, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        SdpSession s;
        ASSERT_TRUE(s.Parse(std::string("v=0\n") + c.media));
        ASSERT_EQ(s.Media().size(), 1u);
        const SdpMedia& m = s.Media()[0];
        EXPECT_EQ(m.CodecName(), c.codec);
        EXPECT_EQ(m.ClockRate(), c.rate);
        EXPECT_EQ(m.Channels(), c.channels);
        EXPECT_EQ(m.PayloadType(), c.pt);
    }
}

TEST(Sdp, FmtpAndAttributes) {
    SdpSession s;
    ASSERT_TRUE(s.Parse("v=0\n"
                        "m=video 0 RTP/AVP 96 97\n"
                        "a=rtpmap:96 MP4V-ES/90000\n"
                        "a=fmtp:97 config=FFFF\n"
                        "a=fmtp:96 profile-level-id=1;config=000001B0F5; ;=x;flag;config=dup\n"
                        "a=framesize:96 640-480\n"
                        "a=range:npt=10.5-20\n"
                        "a=x-custom:hello:world\n"));
    const SdpMedia& m = s.Media()[0];
    EXPECT_STREQ(m.fmtp_config(), "000001B0F5") << "fmtp of the chosen payload type, first value wins";
    EXPECT_TRUE(m.HasFmtp("flag"));
    EXPECT_STREQ(m.attrVal_str("flag"), "");
    EXPECT_EQ(m.FmtpParams().size(), 3u);
    EXPECT_EQ(m.VideoWidth(), 640u);
    EXPECT_EQ(m.VideoHeight(), 480u);
    EXPECT_DOUBLE_EQ(m.RangeStart(), 10.5);
    EXPECT_DOUBLE_EQ(m.RangeEnd(), 20);
    ASSERT_NE(m.Attribute("x-custom"), nullptr);
    EXPECT_STREQ(m.Attribute("x-custom"), "hello:world");
    EXPECT_EQ(m.PayloadTypes(), (std::vector<int>{96, 97}));
}

TEST(Sdp, NptRangeTable) {
    struct Case {
        const char* text;
        bool ok;
        double start, end;
    };
    const Case cases[] = {
        {"npt=0-", true, 0, -1},        {"npt=now-", true, 0, -1},   {"npt=12.25-30", true, 12.25, 30},
        {"npt=00:01:02.5-", true, 62.5, -1}, {"npt = 5 - 7", true, 5, 7}, {"npt=5", true, 5, -1},
        {"clock=19961108T142300Z-", false, 0, 0}, {"npt=-", false, 0, 0}, {"npt=1:99:00-", false, 0, 0},
        {"npt=abc-", false, 0, 0},      {"npt=1-x", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double s = 99, e = 99;
        EXPECT_EQ(transport::SdpParseNptRange(c.text, s, e), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s, c.start);
            EXPECT_DOUBLE_EQ(e, c.end);
        }
    }
}

TEST(Sdp, MalformedLinesAreSkipped) {
    std::string text = "v=0\n"
                       "garbage without equals\n"
                       "x\n"
                       "m=\n"
                       "a=rtpmap:96 H264/90000\n"  // belongs to the broken media: ignored
                       "m=video 0 RTP/AVP 96\r\n"
                       "a=rtpmap:abc H265/90000\n"
                       "a=rtpmap:300 H265/90000\n"
                       "a=fmtp:96\n"
                       "a=rtpmap:96 H264/90000";   // no final line feed
    text.push_back('\0');
    text += "\nm=audio 0 RTP/AVP 0\n";
    SdpSession s;
    ASSERT_TRUE(s.Parse(text));
    ASSERT_EQ(s.Media().size(), 2u);
    EXPECT_EQ(s.Media()[0].CodecName(), "H264");
    EXPECT_EQ(s.Media()[1].CodecName(), "PCMU");
    EXPECT_GE(s.LinesSkipped(), 5u);

    EXPECT_TRUE(s.Parse(""));
    EXPECT_TRUE(s.Media().empty());
    EXPECT_TRUE(s.Parse(nullptr, 0));
}

TEST(Sdp, Limits) {
    // Exactly at the size limit: parsed; one byte more: refused.
    std::string head = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    std::string filler = "a=x-pad:";
    std::string text = head + filler;
    text += std::string(SdpSession::kMaxBytes - text.size() - 2, 'p') + "\r\n";
    ASSERT_EQ(text.size(), SdpSession::kMaxBytes);
    SdpSession s;
    std::string err;
    EXPECT_TRUE(s.Parse(text, &err));
    EXPECT_EQ(s.Media().size(), 1u);
    text += "x";
    EXPECT_FALSE(s.Parse(text, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(s.Media().empty());

    // 33 media: the first 32 are kept; the attributes of the 33rd change nothing.
    std::string many = "v=0\n";
    for (int i = 0; i < 33; ++i)
        many += "m=audio 0 RTP/AVP 0\na=control:track" + std::to_string(i) + "\n";
    ASSERT_TRUE(s.Parse(many));
    ASSERT_EQ(s.Media().size(), SdpSession::kMaxMedia);
    EXPECT_EQ(s.MediaDropped(), 1u);
    EXPECT_EQ(s.Media().back().ControlPath(), "track31");
}

TEST(Sdp, RecordedDescriptionsOfTheFixtures) {
    struct Case {
        const char* name;
        const char* medium;
        const char* codec;
        uint32_t rate;
    };
    const Case cases[] = {
        {"h264_320x240", "video", "H264", 90000}, {"h265_320x240", "video", "H265", 90000},
        {"pcmu_8k", "audio", "PCMU", 8000},       {"pcma_8k", "audio", "PCMA", 8000},
        {"l16_8k", "audio", "L16", 8000},         {"g726_32k", "audio", "G726-32", 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdpSession s;
        ASSERT_TRUE(s.Parse(rtpfixture::LoadSdp(c.name)));
        ASSERT_EQ(s.Media().size(), 1u);
        EXPECT_EQ(s.Media()[0].Medium(), c.medium);
        EXPECT_EQ(s.Media()[0].CodecName(), c.codec);
        EXPECT_EQ(s.Media()[0].ClockRate(), c.rate);
        EXPECT_EQ(s.Media()[0].ConnectionAddress(), "127.0.0.1");
    }
}

TEST(SpropParameterSets, Table) {
    using Units = std::vector<std::vector<unsigned char>>;
    const std::vector<unsigned char> sps = {0x67, 0x42, 0x00, 0x1f, 0x95, 0xa8, 0x14, 0x01, 0x6e, 0x40};
    const std::vector<unsigned char> pps = {0x68, 0xce, 0x3c, 0x80};
    struct Case {
        const char* text;
        Units units;
    };
    const std::vector<Case> cases = {
        {"Z0IAH5WoFAFuQA==,aM48gA==", {sps, pps}},
        {"Z0IAH5WoFAFuQA,aM48gA", {sps, pps}},          // padding left out
        {",,Z0IAH5WoFAFuQA==,,aM48gA==,", {sps, pps}},   // empty pieces
        {" Z0IAH5Wo FAFuQA== , aM48gA==", {sps, pps}},   // blanks
        {"Z0IA*H5WoFAFuQA==,aM48gA==", {pps}},           // not base64: that piece is left out
        {"aM48gA==x", {}},                               // text after padding
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSPropParameterSets(c.text), c.units);
    }
    EXPECT_TRUE(parseSPropParameterSets(nullptr).empty());
    // Length-bounded: no terminator needed.
    const char raw[] = {'a', 'M', '4', '8', 'g', 'A', '=', '=', ',', 'Z'};
    EXPECT_EQ(parseSPropParameterSets(raw, 8), (Units{pps}));
}

}  // namespace
