// The host changing an input's stream settings through the built module's exports, against the
// camera simulator (RTSP on port 554 of its own 127.0.110.x address): the camera receives the
// matching encoder or JPEG request and the RTSP stream restarts once; the same configuration sent
// again and again afterwards sends the camera nothing and tears no stream down.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/input/LiveModule.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/HostStub.h"

namespace {

constexpr uint32_t kVideoAddress = 0x150100;  // device 1, input 0, stream 0

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

class LiveSettings : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testsupport::CamsimOptions options;
        options.address = name.rfind("LiveSize", 0) == 0 ? "127.0.110.2" : "127.0.110.1";
        options.rtspPort = 554;
        if (name.rfind("LiveSize", 0) == 0) options.extra = {"--model", "WV-SFV311"};
        setenv("KORIDU_ALARM_BIND", options.address.c_str(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ASSERT_TRUE(cam.Start(options));
        // New RTSP sessions get a clip of the size the encoder was set to.
        ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"set\", \"follow_encoder\": true}")));
        ASSERT_TRUE(livetest::StartModuleInHost(host, 2));
    }
    void TearDown() override {
        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }

    bool Configure(const std::string& channel) {
        return host.SendConfig(
            "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
            cam.Address() + "\" Port=\"" + std::to_string(cam.HttpPort()) +
            "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video><Codec>"
            "<Encoder Number=\"0\"><Channel Number=\"0\" " + channel + "/></Encoder></Codec></Device></Devices></Qelm>");
    }
    bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
        return host.WaitFor(done, std::chrono::seconds(seconds));
    }
    size_t VideoFrames() { return host.Frames(kVideoAddress).size(); }
    // Until the stream runs and the camera has answered everything for a while.
    bool Settle(size_t frames) {
        if (!WaitFor([&] { return VideoFrames() >= frames; }, 30)) return false;
        size_t seen = cam.AnsweredRequests().size();
        for (int quiet = 0; quiet < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const size_t now = cam.AnsweredRequests().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        return true;
    }
    // "GET /path?query" of the answered CGI requests from the first after index from.
    // The settings requests answered since from. A JPEG input also asks for its stream session
    // (getuid, then the stream itself): that is not a setting.
    std::vector<std::string> Since(size_t from) {
        std::vector<std::string> out;
        const std::vector<testsupport::CamsimRequest> all = cam.AnsweredRequests();
        for (size_t i = from; i < all.size(); ++i) {
            const std::string target = all[i].Get("target");
            if (target.compare(0, 15, "/cgi-bin/getuid") == 0 || target.compare(0, 13, "/cgi-bin/jpeg") == 0 ||
                target.compare(0, 19, "/cgi-bin/keep_alive") == 0)
                continue;
            out.push_back(all[i].method() + " " + target);
        }
        return out;
    }
    size_t Rtsp(const std::string& method) {
        size_t n = 0;
        for (const testsupport::CamsimRequest& r : cam.Requests(true))
            if (r.Get("proto") == "rtsp" && r.Get("event") == "rtsp" && r.method() == method) ++n;
        return n;
    }
    // The last configuration the module sent: an attribute of input 0's channel element.
    std::string Channel(const char* attribute) {
        std::string value;
        for (const std::string& text : host.XmlTexts(ipcam::kKindConfig)) {
            TiXmlDocument doc;
            doc.Parse(text.c_str());
            TiXmlHandle root(doc.RootElement());
            TiXmlElement* channel = root.FirstChild("Devices").FirstChild("Device").FirstChild("Codec")
                                        .FirstChild("Encoder").FirstChild("Channel").ToElement();
            if (channel && channel->Attribute(attribute)) value = channel->Attribute(attribute);
        }
        return value;
    }
    std::string Logs() {
        std::string out;
        for (const hoststub::LogLine& l : host.LogLines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }
    // One restart since the counts were taken: the old session torn down and one new one playing.
    void ExpectOneRestart(size_t teardowns, size_t plays) {
        EXPECT_TRUE(WaitFor([&] { return Rtsp("PLAY") >= plays + 1; })) << Logs();
        const size_t frames = VideoFrames();
        EXPECT_TRUE(Settle(frames + 30)) << Logs();
        EXPECT_EQ(teardowns + 1, Rtsp("TEARDOWN"));
        EXPECT_EQ(plays + 1, Rtsp("PLAY"));
    }

    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    hoststub::HostStub host;
};

TEST_F(LiveSettings, SizeQualityAndCodecReachTheCameraAndRestartTheStreamOnce) {
    ASSERT_TRUE(Configure("Standard=\"5\""));
    ASSERT_TRUE(Settle(30)) << Logs();
    ASSERT_EQ(1u, Rtsp("PLAY"));
    EXPECT_EQ("640", Channel("Width"));

    // A smaller picture on the same stream.
    size_t from = cam.AnsweredRequests().size();
    size_t teardowns = Rtsp("TEARDOWN"), plays = Rtsp("PLAY");
    const std::string small = "Standard=\"5\" Width=\"320\" Height=\"240\"";
    ASSERT_TRUE(Configure(small));
    ExpectOneRestart(teardowns, plays);
    // The first encoder request of the connection also sets the stream to one frame rate.
    EXPECT_EQ((std::vector<std::string>{"GET /cgi-bin/set_h264?h264_unimulti=uni&encode_type=1&nr_h264_resolution=320"
                                        "&f_priority=1&h264_bandwidth=1024&h264_Ivop=1&nr_framerate=15"}),
              Since(from));
    EXPECT_EQ("320", Channel("Width"));
    // The new session plays the camera's new picture size.
    bool followed = false;
    for (const testsupport::CamsimRequest& r : cam.Requests(true))
        if (r.Get("event") == "media_follow" && r.Get("media") == "h264_320x240") followed = true;
    EXPECT_TRUE(followed);
    EXPECT_FALSE(host.Records().HasLog("Adjusting stream", 0)) << Logs();

    // A higher quality: a higher bandwidth of the camera's list (512 .. 4608 over 256 .. 4096).
    from = cam.AnsweredRequests().size();
    teardowns = Rtsp("TEARDOWN");
    plays = Rtsp("PLAY");
    const std::string better = small + " Quality=\"9\"";
    ASSERT_TRUE(Configure(better));
    ExpectOneRestart(teardowns, plays);
    EXPECT_EQ((std::vector<std::string>{"GET /cgi-bin/set_h264?nr_h264_resolution=320&encode_type=1"
                                        "&nr_h264_bandwidth=2048&nr_framerate=15"}),
              Since(from));
    EXPECT_EQ("9", Channel("Quality"));

    // The same configuration a hundred times: nothing for the camera, no stream cut.
    from = cam.AnsweredRequests().size();
    teardowns = Rtsp("TEARDOWN");
    plays = Rtsp("PLAY");
    const size_t frames = VideoFrames();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Configure(better));
    ASSERT_TRUE(Settle(frames + 45)) << Logs();
    EXPECT_EQ(std::vector<std::string>{}, Since(from));
    EXPECT_EQ(teardowns, Rtsp("TEARDOWN"));
    EXPECT_EQ(plays, Rtsp("PLAY"));

    // JPEG: the camera's JPEG settings; the RTSP stream ends (JPEG comes over HTTP). Back to
    // H.264, the encoder is set again and one RTSP stream plays.
    from = cam.AnsweredRequests().size();
    ASSERT_TRUE(Configure("Standard=\"0\" Quality=\"9\""));
    ASSERT_TRUE(WaitFor([&] { return Rtsp("TEARDOWN") > teardowns && !Since(from).empty(); })) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<std::string> jpeg = Since(from);
    ASSERT_EQ(1u, jpeg.size()) << ::testing::PrintToString(jpeg);
    EXPECT_EQ(0u, jpeg[0].find("GET /cgi-bin/set_jpeg?jpeg_interval=15&jpeg_resolution=")) << jpeg[0];
    EXPECT_NE(std::string::npos, jpeg[0].find("&jpeg_quality=1")) << jpeg[0];
    EXPECT_EQ(plays, Rtsp("PLAY"));
    EXPECT_EQ("0", Channel("Standard"));

    from = cam.AnsweredRequests().size();
    ASSERT_TRUE(Configure("Standard=\"5\" Quality=\"9\""));
    // The JPEG input had no RTSP session to tear down: one new one plays.
    EXPECT_TRUE(WaitFor([&] { return Rtsp("PLAY") > plays; })) << Logs();
    ASSERT_TRUE(Settle(VideoFrames() + 30)) << Logs();
    EXPECT_EQ(teardowns + 1, Rtsp("TEARDOWN"));
    EXPECT_EQ(plays + 1, Rtsp("PLAY"));
    const std::vector<std::string> back = Since(from);
    ASSERT_EQ(1u, back.size()) << ::testing::PrintToString(back);
    EXPECT_EQ(0u, back[0].find("GET /cgi-bin/set_h264?nr_h264_resolution=")) << back[0];
    EXPECT_NE(std::string::npos, back[0].find("&nr_h264_bandwidth=2048")) << back[0];
    EXPECT_EQ("5", Channel("Standard"));
}

TEST_F(LiveSettings, LiveSizeModelTakesItsJpegSettingsThroughSetdata) {
    ASSERT_TRUE(Configure("Standard=\"5\""));
    ASSERT_TRUE(Settle(30)) << Logs();
    const size_t from = cam.AnsweredRequests().size();
    ASSERT_TRUE(Configure("Standard=\"0\" Quality=\"3\""));
    ASSERT_TRUE(WaitFor([&] { return Rtsp("TEARDOWN") >= 1 && !Since(from).empty(); })) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<std::string> sent = Since(from);
    ASSERT_EQ(1u, sent.size()) << ::testing::PrintToString(sent);
    EXPECT_EQ(0u, sent[0].find("GET /cgi-bin/setdata?LIVESIZE=")) << sent[0];
    EXPECT_NE(std::string::npos, sent[0].find("&LIVEQUAL1280=7&LIVEQUAL640=7&LIVEQUAL320=7")) << sent[0];
    EXPECT_EQ(1u, Rtsp("PLAY"));
}

}  // namespace
