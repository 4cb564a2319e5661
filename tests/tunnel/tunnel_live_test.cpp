// RTSP through the HTTP tunnel end to end: GStreamer's RTSP server takes tunnelled sessions on
// its RTSP port; the session runs on the camera HTTP channel's executor and the streaming
// scheduler in one loop, as in the module's poll pass. ffprobe over the same tunnel is the reference.
#include <gtest/gtest.h>

#include "platform/streaming/TunnelTransport.h"
#include "tests/http/HttpTestSupport.h"
#include "tests/rtsp/RtspSessionSupport.h"
#include "tunnel/CurlTransport.h"

using namespace sessiontest;

namespace {

class TunnelLive : public ::testing::Test {
protected:
    void SetUp() override { transport::RegisterCurlTransport(); }
    void TearDown() override { transport::SetTunnelTransportMaker(nullptr); }

    void Pass(TestHandler& h) {
        sessiontest::Pass({&h}, 2);
        http_.Pass(2);
    }
    bool RunUntil(TestHandler& h, const std::function<bool()>& done, int millis = 15000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pass(h);
        }
        return true;
    }

    httptest::HttpLoop http_;
};

long ProbeFrames(const std::string& bytes) {
    const std::string dir = testsupport::MakeTempDir("tunnelprobe");
    const std::string file = dir + "/video.h264";
    testsupport::WriteTextFile(file, bytes);
    const std::string out = testsupport::CommandOutput(
        "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
        file);
    testsupport::RemoveTree(dir);
    return atol(out.c_str());
}

TEST_F(TunnelLive, H264ThroughTheHttpTunnelOnTheServersRtspPort) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--video-only"}));
    TestObserver observer;
    TestHandler h(1, 0, 0, &observer);
    // The tunnel's port from "tunnelport"; the address itself names none.
    ASSERT_EQ(0, h.streamUri.ParseStreamAddress("rtsph://127.0.0.1/test#tunnelport=" + std::to_string(server.Port())));
    EXPECT_EQ(6, h.streamUri.transportType);
    h.Start();
    ASSERT_TRUE(RunUntil(h, [&] { return h.video.size() > 40 || !observer.errors.empty(); }))
        << server.Log() << h.ResultTexts();
    ASSERT_TRUE(observer.errors.empty()) << observer.errors[0].code << " " << observer.errors[0].text;
    ASSERT_FALSE(observer.statuses.empty());
    EXPECT_EQ(6, observer.statuses.back().second);
    EXPECT_EQ(1, h.video.front().type);
    EXPECT_GE(ProbeFrames(h.annexB), 40);
    // The server saw the requests come through the tunnel.
    EXPECT_GE(server.Count(" PLAY "), 1u) << server.Log();
    h.Stop();
}

TEST_F(TunnelLive, PortTextOfTheAddressAndDigestLogin) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--video-only", "--digest", "user:secret"}));
    {
        TestObserver observer;
        TestHandler h(1, 0, 0, &observer);
        ASSERT_TRUE(h.Open(server.Url("/test", "user:secret", "rtsph")));
        ASSERT_TRUE(RunUntil(h, [&] { return h.video.size() > 20 || !observer.errors.empty(); }))
            << server.Log();
        EXPECT_TRUE(observer.errors.empty());
        EXPECT_GT(h.video.size(), 20u) << h.ResultTexts();
        h.Stop();
    }
    {
        TestObserver observer;
        TestHandler h(1, 0, 0, &observer);
        ASSERT_TRUE(h.Open(server.Url("/test", "user:wrong", "rtsph")));
        ASSERT_TRUE(RunUntil(h, [&] { return h.HasResult(401) || !observer.errors.empty(); })) << server.Log();
        EXPECT_TRUE(h.video.empty());
        EXPECT_TRUE(h.HasResult(401) || observer.HasError(401)) << h.ResultTexts();
        h.Stop();
    }
}

TEST_F(TunnelLive, FfprobeOverTheSameTunnelIsTheReference) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--video-only"}));
    const std::string out = testsupport::CommandOutput(
        "timeout 30 ffprobe -v error -rtsp_transport http -select_streams v:0 -show_entries stream=codec_name "
        "-of csv=p=0 " + server.Url("/test"));
    EXPECT_NE(std::string::npos, out.find("h264")) << out;
}

// TLS in front of the server (tests/tunnel/tls_relay.py) and the camera's own certificate in "TlsCaFile".
class TlsRelay {
public:
    ~TlsRelay() { proc_.Stop(std::chrono::milliseconds(500)); }
    bool Start(const std::string& cert, const std::string& key, int targetPort, const std::string& log) {
        log_ = log;
        if (!proc_.Start({"/usr/bin/python3", httptest::SourcePath("tests/tunnel/tls_relay.py"), "--cert", cert, "--key", key,
                          "--target", "127.0.0.1:" + std::to_string(targetPort)},
                         log))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = testsupport::ReadTextFile(log_);
            const size_t at = text.find("PORT ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = atoi(text.c_str() + at + 5);
                return port_ > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int Port() const { return port_; }
    std::string Log() const { return testsupport::ReadTextFile(log_); }

private:
    testsupport::PeerProcess proc_;
    std::string log_;
    int port_ = 0;
};

TEST_F(TunnelLive, HttpsTunnelWithTheCamerasOwnCertificateAndDigest) {
    SessionServer server;
    ASSERT_TRUE(server.Start({"--video-only", "--digest", "user:secret"}));
    const std::string root = testsupport::MakeTempDir("tunneltls");
    ASSERT_EQ(0, testsupport::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", root + "/cam.key",
                                          "-out", root + "/cam.pem", "-days", "2", "-subj", "/CN=cam", "-addext",
                                          "subjectAltName=IP:127.0.0.1"},
                                         root + "/openssl.log"));
    TlsRelay relay;
    ASSERT_TRUE(relay.Start(root + "/cam.pem", root + "/cam.key", server.Port(), root + "/relay.log"));
    const std::string base = "rtsphs://user:secret@127.0.0.1:" + std::to_string(relay.Port()) + "/test";
    {
        TestObserver observer;
        TestHandler h(1, 0, 0, &observer);
        ASSERT_TRUE(h.Open(base + "#TlsCaFile=" + root + "/cam.pem"));
        EXPECT_EQ(7, h.streamUri.transportType);
        ASSERT_TRUE(RunUntil(h, [&] { return h.video.size() > 20 || !observer.errors.empty(); }))
            << server.Log() << relay.Log();
        EXPECT_TRUE(observer.errors.empty()) << observer.errors[0].code << " " << observer.errors[0].text;
        EXPECT_GE(ProbeFrames(h.annexB), 20);
        h.Stop();
    }
    {
        // Without the camera's certificate the handshake is refused, and nothing falls back to http.
        TestObserver observer;
        TestHandler h(1, 0, 0, &observer);
        ASSERT_TRUE(h.Open(base));
        ASSERT_TRUE(RunUntil(h, [&] { return !observer.errors.empty(); })) << relay.Log();
        EXPECT_EQ(60, observer.errors[0].code) << observer.errors[0].text;
        EXPECT_TRUE(h.video.empty());
        h.Stop();
    }
    testsupport::RemoveTree(root);
}

}  // namespace
