// The tunnel's parts without a network: status lines, header blocks across a login round on
// scripted channels, the GET and POST request set-ups, the POST body, and the receiving path fed
// a recorded byte stream cut everywhere.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/make_shared.hpp>
#include <random>

#include "core/Convert.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/UsageEnvironment.h"
#include "rtsp/QmContentStreamUri.h"
#include "tunnel/CurlTransport.h"

using namespace transport;

namespace {

// A channel that only records what it is asked to do.
class ScriptedChannel : public ipcam::IHttpChannel {
public:
    void SetOption(int, bool) override {}
    void SetCredential(int, const std::string&) override {}
    void Execute(std::string url, long connect, long timeout, const ipcam::HttpSetup& s, const ipcam::HttpHeaderCallback& h,
                 const ipcam::HttpResponseCallback& r, const ipcam::HttpErrorCallback& e) override {
        ++executes;
        this->url = url;
        connectTimeout = connect;
        transferTimeout = timeout;
        setup = s;
        header = h;
        response = r;
        error = e;
    }
    void Cancel() override { ++cancels; }
    int GetReadPauseCode() override { return CURL_READFUNC_PAUSE; }
    int Resume() override { return ++resumes, 0; }
    const std::string& GetLocalAddress() override { return empty; }
    bool WasRedirected() override { return false; }
    bool IsConnectError(unsigned short) override { return false; }
    boost::shared_ptr<ipcam::IPutData> CreatePutData() override { return {}; }
    boost::shared_ptr<ipcam::IPostData> CreatePostData() override {
        post = boost::make_shared<ipcam::CCurlPostData>();
        return post;
    }
    boost::shared_ptr<ipcam::IHttpHeaders> CreateHeaders(const std::vector<std::string>&) override { return {}; }
    void SetTlsCaFile(const std::string&) override {}
    const std::string& GetEffectiveUrl() override { return empty; }
    const std::string& GetPrimaryAddress() override { return empty; }
    bool IsIdle() const override { return executes == 0; }

    // Runs the set-up on a real easy handle, as the channel would.
    void RunSetup() {
        CURL* curl = curl_easy_init();
        if (setup) setup(curl);
        curl_easy_cleanup(curl);
    }
    void Lines(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) header(l.data(), static_cast<unsigned>(l.size()));
    }

    int executes = 0, cancels = 0, resumes = 0;
    long connectTimeout = -1, transferTimeout = -1;
    std::string url, empty;
    ipcam::HttpSetup setup;
    ipcam::HttpHeaderCallback header;
    ipcam::HttpResponseCallback response;
    ipcam::HttpErrorCallback error;
    boost::shared_ptr<ipcam::CCurlPostData> post;
};

// Keeps the RTSP text it would hand to the client.
class TapTransport : public CurlTransport {
public:
    using CurlTransport::CurlTransport;
    std::vector<std::string> replies;

protected:
    void OnRtspData(unsigned char* data, unsigned length) override {
        replies.emplace_back(reinterpret_cast<char*>(data), length);
    }
};

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler_ = FdSetTaskScheduler::createNew();
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
    }
    void TearDown() override {
        transport_.reset();
        EXPECT_TRUE(env_->reclaim());
        delete scheduler_;
        CurlTransport::fillRandom = saved_;
    }
    TapTransport& Make(const std::string& address = "rtsph://user:pw@cam.example/live/ch1", const std::string& options = "",
                       uint16_t tunnelPort = 0) {
        uri_.ParseStreamAddress(address);
        transport_ = std::make_shared<TapTransport>(
            *env_, uri_, tunnelPort, auth_, std::make_shared<Options>(options),
            [this](int code, const std::string& text) { errors.emplace_back(code, text); },
            [this](EConnectionStatus s, EConnectionErrorCode e) { statuses.emplace_back(int(s), int(e)); });
        transport_->SetChannelMaker([this](const PlainCredentials&, int) {
            channels.push_back(new ScriptedChannel);
            return channels.back();
        });
        return *transport_;
    }
    ScriptedChannel& Get() { return *channels[channels.size() - 2]; }
    ScriptedChannel& Post() { return *channels.back(); }

    FdSetTaskScheduler* scheduler_ = nullptr;
    BasicUsageEnvironment* env_ = nullptr;
    ContentStreamFragmentUri uri_;
    Authenticator auth_;
    std::shared_ptr<TapTransport> transport_;
    std::vector<ScriptedChannel*> channels;  // owned by the transport
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::pair<int, int>> statuses;
    bool (*saved_)(unsigned char*, size_t) = CurlTransport::fillRandom;
};

TEST(ResponseStatusLine, Table) {
    struct Case {
        const char* line;
        int protocol, version, code;
        const char* reason;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\n", 1, 0, 200, "OK"},
        {"HTTP/1.1 401 Unauthorized\r\n", 0, 1, 401, "Unauthorized"},
        {"HTTP/1.0 404 Not Found\r\n", 0, 0, 404, "Not Found"},
        {"HTTP/1.1 200\r\n", 0, 0, 0, ""},               // one blank only
        {"HTTP/1.1 200 OK", 0, 0, 0, ""},                // no CR LF
        {"HTTP/1.1 200 OK\n", 0, 0, 0, ""},              // LF alone is no CR LF
        {"ICY 200 OK\r\n", 0, 0, 200, "OK"},             // no "/": HTTP 1.0
        {"HTTP/2 200 OK\r\n", 0, 0, 200, "OK"},
        {"HTTP/1.1 70000 Big\r\n", 0, 1, 70000 & 0xFFFF, "Big"},
        {"HTTP/1.1 abc x\r\n", 0, 1, 0, "x"},
        {"HTTP/1.1 302 \r\n", 0, 1, 302, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ipcam::ResponseStatus s = ipcam::ParseResponseStatus(c.line, unsigned(strlen(c.line)));
        EXPECT_EQ(c.protocol, s.protocol);
        EXPECT_EQ(c.version, s.version);
        EXPECT_EQ(c.code, s.statusCode);
        EXPECT_EQ(c.reason, s.reason);
    }
    EXPECT_EQ(0, ipcam::ParseResponseStatus(nullptr, 5).statusCode);
}

TEST_F(Tunnel, OpenBuildsTheUrlFromTunnelPortPortTextOrTheTypesDefault) {
    struct Case {
        const char* address;
        const char* options;
        uint16_t tunnelPort;
        const char* url;
    } cases[] = {
        {"rtsph://cam/p", "secure=false", 0, "http://cam:80/p"},
        {"rtsphs://cam/p", "secure=true", 0, "https://cam:443/p"},
        {"rtsph://cam:554/p", "", 8080, "http://cam:8080/p"},
        {"rtsph://cam:554/p", "", 0, "http://cam:554/p"},
        {"rtsphs://cam:0/p", "secure=true", 0, "https://cam:443/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Make(c.address, c.options, c.tunnelPort);
        EXPECT_EQ(c.url, transport_->BuildTunnelUrl());
    }
}

TEST_F(Tunnel, OneCookiePerTunnelInTheGetAndPostHeaderLists) {
    TapTransport& t = Make("rtsph://user:pw@cam/live", "user_agent=Cam Client,post_receiver_reports=true");
    ASSERT_EQ(0, t.Open());
    EXPECT_EQ(kConnectionConnecting, t.ConnectionStatus());
    const std::string cookie = t.Cookie();
    ASSERT_EQ(22u, cookie.size());
    EXPECT_EQ("http://cam:80/live", Get().url);
    EXPECT_EQ(9, Get().connectTimeout);
    EXPECT_EQ(0, Get().transferTimeout);
    Get().RunSetup();
    const std::vector<std::string> getLines = {"User-Agent: Cam Client", "CSeq: 1", "x-sessioncookie: " + cookie,
                                               "Accept: application/x-rtsp-tunnelled", "Pragma: no-cache",
                                               "Cache-Control: no-cache"};
    EXPECT_EQ(getLines, t.GetHeaderLines());

    // Answered with an HTTP/1.0 200: the POST starts with the first request.
    Get().Lines({"HTTP/1.0 200 OK\r\n", "Content-Type: application/x-rtsp-tunnelled\r\n", "\r\n"});
    ASSERT_EQ((std::vector<std::pair<int, int>>{{2, 0}}), statuses);
    EXPECT_EQ(0, Post().executes);
    const std::string r1 = "OPTIONS rtsp://cam/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string r2 = "DESCRIBE rtsp://cam/live RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    EXPECT_EQ(int(Base64Encode(r1).size()), t.SendRequest((const unsigned char*)r1.data(), unsigned(r1.size()), nullptr));
    EXPECT_GT(t.SendRequest((const unsigned char*)r2.data(), unsigned(r2.size()), nullptr), 0);
    ASSERT_EQ(1, Post().executes);
    EXPECT_EQ("http://cam:80/live", Post().url);
    Post().RunSetup();
    ASSERT_TRUE(Post().post);
    const std::vector<std::string> postLines = {
        "Host:", "Content-Length: 9995999", "Transfer-Encoding:", "Expires: Sun, 9 Jan 1972 00:00:00 GMT",
        "Pragma: no-cache", "Cache-Control: no-cache", "Accept:", "CSeq: 1", "Expect:",
        "User-Agent: e (LIVE555 Streaming Media v2016.11.28)", "x-sessioncookie: " + cookie,
        "Content-Type: application/x-rtsp-tunnelled", "Pragma: no-cache", "Cache-Control: no-cache",
        "Expires: Sun, 9 Jan 1972 00:00:00 GMT"};
    EXPECT_EQ(postLines, Post().post->lines);
    EXPECT_EQ(9995999u, Post().post->size);

    // The body: the texts in order, read in small pieces, then a pause until the next text.
    std::string body;
    char buffer[7];
    for (;;) {
        const size_t n = ipcam::CRtspOverHttpPostChannel::OnRead(buffer, 1, sizeof buffer, Post().post->user);
        if (n == CURL_READFUNC_PAUSE) break;
        ASSERT_GT(n, 0u);
        body.append(buffer, n);
    }
    EXPECT_EQ(Base64Encode(r1) + Base64Encode(r2), body);
    const int resumes = Post().resumes;
    const unsigned char frame[10] = {0x80, 0xC9, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(1, t.SendInterleaved(frame, sizeof frame, 1));
    EXPECT_EQ(resumes + 1, Post().resumes);
    char big[64];
    const size_t n = ipcam::CRtspOverHttpPostChannel::OnRead(big, 1, sizeof big, Post().post->user);
    EXPECT_EQ("JAEACg==" + Base64Encode(frame, sizeof frame), std::string(big, n));
    EXPECT_EQ(CURL_SEEKFUNC_CANTSEEK, ipcam::CRtspOverHttpPostChannel::OnSeek(Post().post->user, 0, SEEK_SET));

    // A new tunnel after a reset: a new cookie; the old transfers are cancelled.
    t.ResetTransport();
    EXPECT_GE(Get().cancels, 1);
    ASSERT_EQ(0, t.Open());
    EXPECT_NE(cookie, t.Cookie());
}

TEST_F(Tunnel, LoginRoundPrefersDigestAndASecondChallengeRefusesTheCredentials) {
    TapTransport& t = Make();
    ASSERT_EQ(0, t.Open());
    // Header names in any case; all challenges are looked at.
    Get().Lines({"HTTP/1.1 401 Unauthorized\r\n", "www-authenticate: Basic realm=\"c\"\r\n",
                 "WWW-Authenticate:  Digest realm=\"c\", nonce=\"1\"  \r\n", "Content-Length: 0\r\n", "\r\n"});
    EXPECT_EQ(2, t.GetSide()->authenticationKind);
    EXPECT_EQ("Basic realm=\"c\"", t.GetSide()->Headers().at("WWW-Authenticate"));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}}), statuses);
    // The next block holds only its own fields; a bare LF ends it. A 13-byte "HTTP/" line is a header line.
    Get().Lines({"HTTP/1.1 200 OK\r\n", "HTTP/1.1 20\r\n", "Server: x\r\n", "\n"});
    EXPECT_EQ(1u, t.GetSide()->Headers().size());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {2, 0}}), statuses);
    EXPECT_EQ(1, t.PostSide()->serverHttpVersion);
    Get().Lines({"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Basic realm=\"c\"\r\n", "\r\n"});
    EXPECT_EQ(1, t.GetSide()->authenticationKind);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {2, 0}, {3, 4}}), statuses);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(401, errors[0].first);
    EXPECT_EQ("Unauthorized", errors[0].second);
    // A restarted GET has its first challenge again.
    ASSERT_EQ(0, t.Open());
    EXPECT_EQ(2, Get().executes);
    Get().Lines({"HTTP/1.1 401 Unauthorized\r\n", "\r\n"});
    EXPECT_EQ(0, statuses.back().first);
}

TEST_F(Tunnel, OtherAnswersAndErrors) {
    TapTransport& t = Make();
    ASSERT_EQ(0, t.Open());
    // A redirect is followed inside the transfer: nothing is reported for it.
    Get().Lines({"HTTP/1.1 302 Found\r\n", "Location:   http://cam:8080/live  \r\n", "\r\n"});
    EXPECT_EQ("http://cam:8080/live", t.GetSide()->Headers().at("location"));
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(errors.empty());
    Get().Lines({"HTTP/1.1 404 Not Found\r\n", "\r\n"});
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(404, errors[0].first);
    EXPECT_EQ("Curl Transport Get Response : Not Found", errors[0].second);
    // libcurl's codes reach the transport; statuses at the end of the transfer do not.
    Get().error(404, "x", 1);
    Get().error(7, "Failed to connect", 17);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(7, errors[1].first);
    EXPECT_EQ(kConnectionFailed, t.ConnectionStatus());

    // The POST ending is reported once, and nothing is queued after it.
    const std::string r = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_GT(t.SendRequest((const unsigned char*)r.data(), unsigned(r.size()), nullptr), 0);
    Post().error(56, "Recv failure", 12);
    ASSERT_EQ(3u, errors.size());
    EXPECT_EQ(56, errors[2].first);
    EXPECT_EQ(0, t.SendRequest((const unsigned char*)r.data(), unsigned(r.size()), nullptr));
    EXPECT_TRUE(t.PostSide()->Queue().empty());
    Post().response("", 0);
    EXPECT_EQ(3u, errors.size());
}

TEST_F(Tunnel, InterleavedFramesNeedAFlagAndFitSixteenBits) {
    TapTransport& t = Make("rtsph://cam/live", "post_receiver_reports=false,backchannel_audio=unsupported");
    ASSERT_EQ(0, t.Open());
    std::vector<unsigned char> frame(10, 0x80);
    EXPECT_EQ(0, t.SendInterleaved(frame.data(), 10, 1));
    Make("rtsph://cam/live", "post_receiver_reports=false,backchannel_audio=supported");
    ASSERT_EQ(0, transport_->Open());
    EXPECT_EQ(1, transport_->SendInterleaved(frame.data(), 10, 1));
    frame.resize(65536);
    EXPECT_EQ(0, transport_->SendInterleaved(frame.data(), 65536, 1));
}

TEST_F(Tunnel, SecureModeUsesHttp11AndPostIgnoresTheServersVersion) {
    TapTransport& t = Make("rtsphs://cam/live", "secure=true,http_version=1.0");
    ASSERT_EQ(0, t.Open());
    EXPECT_EQ("https://cam:443/live", Get().url);
    Get().RunSetup();
    EXPECT_EQ("User-Agent: e (LIVE555 Streaming Media v2016.11.28)", t.GetHeaderLines().front());
    Get().Lines({"RTSP/1.0 200 OK\r\n", "\r\n"});
    EXPECT_EQ(0, t.PostSide()->serverHttpVersion);
    const std::string r = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_GT(t.SendRequest((const unsigned char*)r.data(), unsigned(r.size()), nullptr), 0);
    Post().RunSetup();
    EXPECT_EQ("Content-Length: 9995999", Post().post->lines.front());
}

TEST_F(Tunnel, AFailingRandomSourceFailsOpenWithoutAChannel) {
    CurlTransport::fillRandom = [](unsigned char*, size_t) {
        errno = EIO;
        return false;
    };
    TapTransport& t = Make();
    EXPECT_LT(t.Open(), 0);
    EXPECT_TRUE(channels.empty());
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].second.find("getrandom"));
}

// A recorded GET answer: replies with and without bodies, RTP on channel 0, RTCP on 1, a frame
// on a channel nobody registered, and (in the long form) frames near the 16-bit limit.
struct Recording {
    std::string bytes;
    std::vector<std::string> replies;
    std::vector<std::string> rtp, rtcp;
};

Recording Record(bool large, std::mt19937& rng) {
    Recording r;
    auto frame = [&](unsigned char channel, std::string packet) {
        r.bytes += '$';
        r.bytes += char(channel);
        r.bytes += char(packet.size() >> 8);
        r.bytes += char(packet.size() & 0xFF);
        r.bytes += packet;
    };
    auto packet = [&](bool rtcp, size_t size) {
        std::string p(size, '\0');
        for (char& c : p) c = char(rng());
        p[0] = char(0x80);
        p[1] = rtcp ? char(200) : char(96);
        return p;
    };
    const std::string reply1 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: DESCRIBE, SETUP\r\n\r\n";
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n";
    const std::string reply2 = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    r.bytes += reply1;
    r.replies.push_back(reply1);
    r.bytes += reply2;
    r.replies.push_back(reply2);
    for (int i = 0; i < (large ? 12 : 6); ++i) {
        const size_t size = large ? (i % 3 == 0 ? 65535 : 1 + rng() % 40000) : 12 + rng() % 60;
        std::string p = packet(false, size);
        frame(0, p);
        r.rtp.push_back(p);
        if (i % 2 == 0) {
            std::string c = packet(true, 28);
            frame(1, c);
            r.rtcp.push_back(c);
        }
        if (i == 3) frame(4, packet(false, 40));  // nobody's channel
    }
    const std::string reply3 = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1234\r\n\r\n";
    r.bytes += reply3;
    r.replies.push_back(reply3);
    return r;
}

struct Received {
    std::vector<std::string> rtp, rtcp;
};

std::shared_ptr<SubsessionRecord> Subsession(Received& got) {
    auto record = std::make_shared<SubsessionRecord>();
    record->rtpChannel = 0;
    record->rtcpChannel = 1;
    record->onRtp = [&got](unsigned char* d, unsigned n) { got.rtp.emplace_back((char*)d, n); };
    record->onRtcp = [&got](unsigned char* d, unsigned n) { got.rtcp.emplace_back((char*)d, n); };
    return record;
}

TEST_F(Tunnel, ReceivingPathCutAtEveryOffset) {
    std::mt19937 rng(7);
    const Recording rec = Record(false, rng);
    for (size_t cut = 0; cut <= rec.bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        Received got;
        TapTransport& t = Make();
        ASSERT_TRUE(t.RegisterSubsession(Subsession(got)));
        t.OnGetData(rec.bytes.data(), unsigned(cut));
        t.OnGetData(rec.bytes.data() + cut, unsigned(rec.bytes.size() - cut));
        ASSERT_EQ(rec.replies, t.replies);
        ASSERT_EQ(rec.rtp, got.rtp);
        ASSERT_EQ(rec.rtcp, got.rtcp);
        ASSERT_EQ(0u, t.HeldBytes());
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(Tunnel, ReceivingPathInRandomPiecesUpToTheReceiveBuffer) {
    std::mt19937 rng(11);
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        const Recording rec = Record(true, rng);
        Received got;
        TapTransport& t = Make();
        ASSERT_TRUE(t.RegisterSubsession(Subsession(got)));
        size_t at = 0;
        while (at < rec.bytes.size()) {
            size_t n = 1 + rng() % (run % 2 ? 120000 : 300);
            if (n > rec.bytes.size() - at) n = rec.bytes.size() - at;
            t.OnGetData(rec.bytes.data() + at, unsigned(n));
            at += n;
        }
        ASSERT_EQ(rec.replies, t.replies);
        ASSERT_EQ(rec.rtp, got.rtp);
        ASSERT_EQ(rec.rtcp, got.rtcp);
        ASSERT_EQ(0u, t.HeldBytes());
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(Tunnel, ReceivingPathReportsAStreamWithoutEnd) {
    TapTransport& t = Make();
    // A head that never ends holds more than the bound: reported, and the stream starts over.
    std::string head = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 40; ++i) head += "X-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
    t.OnGetData(head.data(), unsigned(head.size()));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(kResultBadReply, errors[0].first);
    EXPECT_LE(t.HeldBytes(), CurlTransport::kMaxHeldBytes);
}

}  // namespace
