// The RTSP client's protocol rules, driven through a scripted transport: what it sends, and what
// it makes of replies written by the team (logins, matching, sessions, URLs, failures).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/RtspClient.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/Transport.h"
#include "platform/streaming/UsageEnvironment.h"

namespace {

using transport::TransportRTSPClient;

// A transport that records what the client sends and takes replies from the test.
class ScriptTransport : public transport::BaseTransport {
public:
    // The call-backs write to vectors that are constructed after BaseTransport, so they may run
    // only once the base constructor has finished.
    ScriptTransport(UsageEnvironment& env, const transport::ContentStreamUri& uri, Authenticator& auth,
                    std::shared_ptr<transport::Options> options)
        : BaseTransport(env, uri, auth, std::move(options), [this](int c, const std::string& t) { errors.push_back({c, t}); },
                        [this](transport::EConnectionStatus s, transport::EConnectionErrorCode e) {
                            statuses.push_back({s, e});
                        }) {}
    const char* Name() const override { return "ScriptTransport"; }
    int Open() override {
        ++opens;
        status_ = transport::kConnectionConnecting;
        return 0;
    }
    void Up() { SetStatus(transport::kConnectionUp, transport::kConnectionErrorNone, true); }
    // Sets the status without going through SetStatus, so no entry is added to statuses and tests
    // can count the reported changes without it.
    void Down() { status_ = transport::kConnectionConnecting; }
    // The client is attached even when nothing can go out, so the transport knows where to deliver
    // replies. A result of 0 means that no byte was taken, which is how refuseSends makes a send
    // fail.
    int SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) override {
        if (client) AttachClient(client);
        if (status_ != transport::kConnectionUp || refuseSends) return 0;
        sent.emplace_back(reinterpret_cast<const char*>(data), length);
        return static_cast<int>(length);
    }
    // The client registers a record before SETUP and again with the reply, so it can stand in
    // records twice. The port check keeps the second call from touching ports that are already
    // set, and a TCP record gets none.
    bool RegisterSubsession(std::shared_ptr<transport::SubsessionRecord> r) override {
        ++registrations;
        if (!r->streamUsingTcp && r->clientRtpPort == 0) {
            r->clientRtpPort = 5000;
            r->clientRtcpPort = 5001;
        }
        records.push_back(r);
        return true;
    }
    // Removes every entry of the record, as it can be there twice. The i-- steps back because the
    // next entry moves into the gap; at index 0 the unsigned value wraps, and the ++i of the loop
    // brings it back to 0.
    void UnregisterSubsession(const std::shared_ptr<transport::SubsessionRecord>& r) override {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i] == r) records.erase(records.begin() + static_cast<long>(i--));
    }
    int SendInterleaved(const unsigned char*, unsigned, unsigned char) override { return 0; }
    bool StreamOverTcp() const override { return true; }
    bool NeedsClientPorts() const override { return false; }
    bool CanSendInterleaved() const override { return true; }
    // DeliverRtsp takes writable bytes, so it works on a copy that lives until the call returns.
    // Reply handlers run inside this call.
    void Inject(const std::string& text) {
        std::string copy = text;
        DeliverRtsp(reinterpret_cast<unsigned char*>(&copy[0]), static_cast<unsigned>(copy.size()));
    }

    std::vector<std::string> sent;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::pair<int, int>> statuses;
    std::vector<std::shared_ptr<transport::SubsessionRecord>> records;
    int opens = 0;
    int registrations = 0;
    bool refuseSends = false;
};

struct Got {
    int code;
    std::string text;
};
// The handler is a bare function without user data, so replies are sorted by client pointer. The
// pointer is only a key here: entries stay readable after the client is closed, until TearDown
// clears them.
std::map<TransportRTSPClient*, std::vector<Got>> g_replies;
TransportRTSPClient* g_closeInHandler = nullptr;

// The handler owns text and has to free it with delete[], after the copy into Got. Closing the
// client comes last, as c must not be used afterwards; the global is reset first so that the close
// happens once.
void OnReply(TransportRTSPClient* c, int code, char* text) {
    g_replies[c].push_back(Got{code, text});
    delete[] text;
    if (c == g_closeInHandler) {
        g_closeInHandler = nullptr;
        Medium::close(c);
    }
}

// The leading line break makes the name match only at the start of a header line. A missing header
// gives an empty string, which the tests use to check that a header was not sent.
std::string Header(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t p = request.find(key);
    if (p == std::string::npos) return std::string();
    const size_t start = p + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
}
unsigned CSeqOf(const std::string& request) { return static_cast<unsigned>(atoi(Header(request, "CSeq").c_str())); }
std::string Reply(unsigned cseq, const std::string& status = "200 OK", const std::string& extra = "",
                  const std::string& body = "") {
    std::string s = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

class ClientProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler_ = FdSetTaskScheduler::createNew();
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
        transport::ContentStreamUri uri;
        ASSERT_EQ(0, uri.ParseStreamAddress("rtsp://cam.example:8554/live/main"));
        options_ = std::make_shared<transport::Options>("IP=V4,Protocol=tcp,RBuffSize=50000,user_agent=TestAgent");
        transport_ = std::make_shared<ScriptTransport>(*env_, uri, auth_, options_);
        client_ = TransportRTSPClient::createNew(*env_, transport_, 0, "app");
        ASSERT_NE(nullptr, client_);
    }
    // The client goes first because closing it still uses the transport and the environment; the
    // scheduler goes last because the environment was built on it. The raw pointers are not reset,
    // so a test that calls this in the middle must call SetUp before it goes on. client_ is null
    // when a test has closed it itself.
    void TearDown() override {
        if (client_) Medium::close(client_);
        g_replies.clear();
        transport_.reset();
        env_->reclaim();
        delete scheduler_;
    }
    // Two steps, because the transport coming up does not send the queue by itself;
    // SendPendingRequests does.
    void Up() {
        transport_->Up();
        client_->SendPendingRequests();
    }
    void Pass() { scheduler_->perform(nullptr); }
    std::vector<Got>& Replies() { return g_replies[client_]; }
    const std::string& Last() { return transport_->sent.back(); }

    FdSetTaskScheduler* scheduler_ = nullptr;
    BasicUsageEnvironment* env_ = nullptr;
    Authenticator auth_;
    std::shared_ptr<transport::Options> options_;
    std::shared_ptr<ScriptTransport> transport_;
    TransportRTSPClient* client_ = nullptr;
};

TEST_F(ClientProtocol, RequestsWaitForTheTransportAndKeepTheirOrder) {
    // A send call returns non-zero for an accepted request even when it only waits in the queue.
    // The first one opens the transport; while the connection is being made, the next must not
    // open it again.
    EXPECT_NE(0u, client_->sendOptionsCommand(&OnReply));
    EXPECT_EQ(1, transport_->opens);
    EXPECT_NE(0u, client_->sendDescribeCommand(&OnReply));
    EXPECT_EQ(1, transport_->opens);  // opened once
    EXPECT_TRUE(transport_->sent.empty());
    transport_->Up();
    // Up but the queue not sent yet: a new request waits behind it.
    EXPECT_NE(0u, client_->sendGetParameterCommand("", &OnReply, nullptr));
    EXPECT_TRUE(transport_->sent.empty());
    EXPECT_EQ(3u, client_->SendPendingRequests());
    ASSERT_EQ(3u, transport_->sent.size());
    EXPECT_EQ(0u, transport_->sent[0].find("OPTIONS rtsp://cam.example:8554/live/main RTSP/1.0\r\n"));
    EXPECT_EQ(0u, transport_->sent[1].find("DESCRIBE "));
    EXPECT_EQ(0u, transport_->sent[2].find("GET_PARAMETER "));
    EXPECT_LT(CSeqOf(transport_->sent[0]), CSeqOf(transport_->sent[1]));
    EXPECT_EQ("application/sdp", Header(transport_->sent[1], "Accept"));
    EXPECT_EQ("TestAgent", Header(transport_->sent[0], "User-Agent"));
    // Sent requests leave the queue but count as outstanding until their reply comes, so a second
    // call finds nothing and must not send them again.
    EXPECT_EQ(0u, client_->SendPendingRequests());
    EXPECT_EQ(3u, client_->OutstandingRequests());
}

TEST_F(ClientProtocol, RepliesAreMatchedByCSeqWhateverTheirOrderAndCut) {
    Up();
    client_->sendOptionsCommand(&OnReply);
    client_->sendGetParameterCommand("", nullptr, nullptr);  // a keep-alive: no handler
    client_->sendDescribeCommand(&OnReply);
    ASSERT_EQ(3u, transport_->sent.size());
    const unsigned o = CSeqOf(transport_->sent[0]), k = CSeqOf(transport_->sent[1]), d = CSeqOf(transport_->sent[2]);
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    // Two replies in one piece, out of order, then one cut at every third byte, then a stray one.
    transport_->Inject(Reply(d, "200 OK", "Content-Type: application/sdp\r\n", sdp) +
                       Reply(k, "200 OK"));
    const std::string opt = Reply(o, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, GET_PARAMETER\r\n");
    // Pieces of three bytes split names, numbers and line ends, so the client has to keep a
    // partial message between calls.
    for (size_t i = 0; i < opt.size(); i += 3) transport_->Inject(opt.substr(i, 3));
    transport_->Inject(Reply(999));
    // Three requests were answered but the keep-alive has no handler, so there are two entries, in
    // the order the replies came in and not in the order of sending. On success the text is the
    // body for DESCRIBE and the Public value for OPTIONS.
    ASSERT_EQ(2u, Replies().size());
    EXPECT_EQ(0, Replies()[0].code);
    EXPECT_EQ(sdp, Replies()[0].text);
    EXPECT_EQ(0, Replies()[1].code);
    EXPECT_EQ("OPTIONS, DESCRIBE, SETUP, GET_PARAMETER", Replies()[1].text);
    EXPECT_TRUE(transport::ListHasMethod(client_->PublicMethods(), "GET_PARAMETER"));
    EXPECT_EQ(0u, client_->OutstandingRequests());
}

TEST_F(ClientProtocol, FailedRepliesCarryTheirStatusAndReason) {
    Up();
    client_->sendDescribeCommand(&OnReply);
    transport_->Inject(Reply(CSeqOf(Last()), "404 Stream Not Found"));
    ASSERT_EQ(1u, Replies().size());
    EXPECT_EQ(404, Replies()[0].code);
    EXPECT_EQ("Stream Not Found", Replies()[0].text);
}

struct UrlCase {
    const char* headers;
    const char* base;
    const char* control;
    const char* setupUrl;
};

TEST_F(ClientProtocol, ControlUrlsResolveAgainstTheDescribeReply) {
    // Content-Base goes before Content-Location, and without either the request's URL is the base.
    // A control value is appended, with a slash put in where the base has none: other and track2
    // give other/track2, while ordinary URL resolution would replace other. A full URL stands for
    // itself, and * means the base.
    const UrlCase cases[] = {
        {"Content-Base: rtsp://cam.example:8554/live/main/\r\n", "rtsp://cam.example:8554/live/main/", "trackID=1",
         "rtsp://cam.example:8554/live/main/trackID=1"},
        {"Content-Location: rtsp://10.0.0.1/other\r\n", "rtsp://10.0.0.1/other", "track2", "rtsp://10.0.0.1/other/track2"},
        {"Content-Base: rtsp://cam.example:8554/b/\r\nContent-Location: rtsp://x/y\r\n", "rtsp://cam.example:8554/b/",
         "rtsp://abs.example/v", "rtsp://abs.example/v"},
        {"", "rtsp://cam.example:8554/live/main", "*", "rtsp://cam.example:8554/live/main"},
    };
    Up();
    // One client serves all rows, so each DESCRIBE reply has to replace the base of the one
    // before; the last row shows that it falls back to the request URL.
    for (const UrlCase& c : cases) {
        client_->sendDescribeCommand(&OnReply);
        transport_->Inject(Reply(CSeqOf(Last()), "200 OK", c.headers, "v=0\r\n"));
        EXPECT_EQ(c.base, client_->BaseUrl()) << c.headers;
        auto rec = std::make_shared<transport::SubsessionRecord>();
        rec->controlUrl = c.control;
        ASSERT_NE(0u, client_->sendSetupCommand(rec, &OnReply, false, true));
        EXPECT_EQ(0u, Last().find(std::string("SETUP ") + c.setupUrl + " RTSP/1.0")) << Last();
        transport_->Inject(Reply(CSeqOf(Last()), "200 OK", "Session: abc\r\n"));
    }
}

TEST_F(ClientProtocol, SetupTakesSessionChannelsPortsAndSource) {
    Up();
    auto video = std::make_shared<transport::SubsessionRecord>();
    video->controlUrl = "rtsp://cam.example:8554/live/main/track1";
    auto audio = std::make_shared<transport::SubsessionRecord>();
    audio->controlUrl = "rtsp://cam.example:8554/live/main/track2";

    ASSERT_NE(0u, client_->sendSetupCommand(video, &OnReply, false, true));
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=0-1", Header(Last(), "Transport"));
    EXPECT_EQ("", Header(Last(), "Session"));
    // The server moves us to other channels; the record follows, and the session has no timeout.
    transport_->Inject(Reply(CSeqOf(Last()), "200 OK",
                             "Session: 12345678\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7;ssrc=0A0B0C0D\r\n"));
    // The channels of the reply replace the proposed 0-1, since the server will send with its own
    // numbers. The ssrc is read as hexadecimal.
    EXPECT_EQ(6, video->rtpChannel);
    EXPECT_EQ(7, video->rtcpChannel);
    EXPECT_TRUE(video->hasSsrc);
    EXPECT_EQ(0x0A0B0C0Du, video->ssrc);
    EXPECT_TRUE(video->setUp);
    EXPECT_EQ("12345678", client_->sessionId());
    // 60 s is the RTSP default when the Session header names no timeout; the reply to the second
    // SETUP brings 30 and replaces it.
    EXPECT_EQ(60u, client_->sessionTimeoutParameter());

    ASSERT_NE(0u, client_->sendSetupCommand(audio, &OnReply, false, false));
    // The ports come from RegisterSubsession, so the record must be registered before the
    // Transport header is written.
    EXPECT_EQ("RTP/AVP;unicast;client_port=5000-5001", Header(Last(), "Transport"));
    EXPECT_EQ("12345678", Header(Last(), "Session"));
    transport_->Inject(Reply(CSeqOf(Last()), "200 OK",
                             "Session: 12345678;timeout=30\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
                             "server_port=6970-6971;source=192.0.2.7\r\n"));
    EXPECT_FALSE(audio->streamUsingTcp);
    EXPECT_EQ(6970, audio->serverRtpPort);
    EXPECT_EQ(6971, audio->serverRtcpPort);
    EXPECT_EQ("192.0.2.7", audio->sourceAddress);
    EXPECT_EQ(30u, client_->sessionTimeoutParameter());
    // Registered before the request and again with the reply.
    EXPECT_EQ(4, transport_->registrations);

    // PLAY: RTP-Info per subsession, the range start.
    client_->sendPlayCommand("", &OnReply);
    // An empty URL means the whole session, so PLAY goes to the presentation URL and not to a
    // track.
    EXPECT_EQ(0u, Last().find("PLAY rtsp://cam.example:8554/live/main RTSP/1.0"));
    EXPECT_EQ("", Header(Last(), "Range"));
    EXPECT_EQ("", Header(Last(), "Scale"));
    transport_->Inject(Reply(CSeqOf(Last()), "200 OK",
                             "Range: npt=12.5-\r\nRTP-Info: url=rtsp://cam.example:8554/live/main/track1;seq=100;"
                             "rtptime=900000,url=track2;seq=7;rtptime=160\r\n"));
    ASSERT_EQ(3u, Replies().size());
    EXPECT_EQ(0, Replies()[2].code);
    // The comma parts the streams. The first url equals the video's control URL; the second is
    // relative and has to be matched to the audio's, which ends in track2.
    EXPECT_TRUE(video->haveRtpInfo);
    EXPECT_EQ(100, video->rtpInfoSeq);
    EXPECT_EQ(900000u, video->rtpInfoTime);
    EXPECT_TRUE(audio->haveRtpInfo);
    EXPECT_EQ(7, audio->rtpInfoSeq);
    EXPECT_DOUBLE_EQ(12.5, video->playStart);

    // TEARDOWN carries the session, later requests do not.
    client_->sendTeardownCommand("", &OnReply);
    EXPECT_EQ("12345678", Header(Last(), "Session"));
    client_->sendOptionsCommand(&OnReply);
    // The reply to TEARDOWN has not come yet: the session is forgotten as soon as the request is
    // sent.
    EXPECT_EQ("", Header(Last(), "Session"));
}

TEST_F(ClientProtocol, PlayWithRangeScaleAndNoRateControl) {
    Up();
    client_->sendPlayCommand("rtsp://cam.example/x", &OnReply, "20240101T000000Z", "20240101T001000Z", 2.0f, 4.0f, false);
    EXPECT_EQ("clock=20240101T000000Z-20240101T001000Z", Header(Last(), "Range"));
    EXPECT_EQ("2.000", Header(Last(), "Scale"));
    EXPECT_EQ("4.000", Header(Last(), "Speed"));
    EXPECT_EQ("no", Header(Last(), "Rate-Control"));
    EXPECT_EQ("rtsp://cam.example/x", client_->SessionUrl());
}

// An empty name gives a request without a body, which is the form used as a keep-alive. The last
// call has its line break in the URL, where it would start a header line of its own, so the call
// returns 0.
TEST_F(ClientProtocol, ParametersGoInTheBodyOnlyWhenNamed) {
    Up();
    client_->sendGetParameterCommand("", &OnReply, nullptr);
    EXPECT_EQ(std::string::npos, Last().find("Content-Length"));
    client_->sendGetParameterCommand("", &OnReply, "position");
    EXPECT_NE(std::string::npos, Last().find("\r\n\r\nposition\r\n"));
    client_->sendSetParameterCommand("", &OnReply, "", "");
    EXPECT_EQ(std::string::npos, Last().find("Content-Length"));
    client_->sendSetParameterCommand("", &OnReply, "barcode", "42");
    EXPECT_NE(std::string::npos, Last().find("\r\n\r\nbarcode: 42\r\n"));
    // A name that would break the message is refused.
    EXPECT_EQ(0u, client_->sendSetParameterCommand("rtsp://x/\r\nEvil: 1", &OnReply, "a", "b"));
}

const char* kDigest = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n";

// A 401 is answered once, with the credentials and challenge kept for every later request.
TEST_F(ClientProtocol, LoginChallengeAnsweredOnceAndReused) {
    Up();
    Authenticator a("admin", "pw");
    client_->sendDescribeCommand(&OnReply, &a);
    EXPECT_EQ("", Header(Last(), "Authorization"));
    transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized",
                             std::string("WWW-Authenticate: Basic realm=\"cam\"\r\n") + kDigest));
    ASSERT_EQ(2u, transport_->sent.size());
    // Digest is taken although Basic stands first in the reply, and the handler hears nothing of a
    // 401 that is being answered.
    EXPECT_EQ(0u, Header(Last(), "Authorization").find("Digest username=\"admin\", realm=\"cam\", nonce=\"n1\""));
    EXPECT_TRUE(Replies().empty());
    transport_->Inject(Reply(CSeqOf(Last()), "200 OK", "", "v=0\r\n"));
    ASSERT_EQ(1u, Replies().size());
    EXPECT_EQ(0, Replies()[0].code);
    // Without an authenticator, and with a fresh one of the same credentials: Digest goes along.
    client_->sendSetupCommand(std::make_shared<transport::SubsessionRecord>(), &OnReply, false, true);
    EXPECT_EQ(0u, Header(Last(), "Authorization").find("Digest "));
    // This authenticator has never seen a challenge; the realm and nonce have to come from what
    // the client kept.
    Authenticator fresh("admin", "pw");
    client_->sendOptionsCommand(&OnReply, &fresh);
    EXPECT_EQ(0u, Header(Last(), "Authorization").find("Digest "));
    EXPECT_TRUE(transport_->statuses.size() == 1);  // only the "up"

    // Once Digest is in use, a Basic-only challenge is never answered.
    const size_t sent = transport_->sent.size();
    // An answer would send the password in readable form to a server that has already offered
    // Digest. The OPTIONS request fails with 401 instead, and nothing more is sent.
    transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    EXPECT_EQ(sent, transport_->sent.size());
    ASSERT_EQ(2u, Replies().size());
    EXPECT_EQ(401, Replies()[1].code);
    EXPECT_EQ(std::make_pair(3, 4), transport_->statuses.back());
}

struct RefusalCase {
    const char* name;
    const char* first;    // challenge of the first 401
    const char* second;   // challenge of the 401 to the answer ("" : none sent)
    size_t requests;      // requests that went out in all
};

// Refusals end in 401 for the handler, status 3 with code 4 and the error call-back 401.
TEST_F(ClientProtocol, RefusedLoginsReportCredentialsCode) {
    // Two requests are the original and its single answer; a second 401 is taken as final, which
    // stops an endless exchange. With only an unknown scheme there is nothing to answer with, so
    // one request goes out.
    const RefusalCase cases[] = {
        {"wrong password", kDigest, kDigest, 2},
        {"Basic after Digest", kDigest, "WWW-Authenticate: Basic realm=\"cam\"\r\n", 2},
        {"unknown scheme only", "WWW-Authenticate: Negotiate\r\n", "", 1},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Up();
        Authenticator a("admin", "pw");
        client_->sendDescribeCommand(&OnReply, &a);
        transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized", c.first));
        if (*c.second) transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized", c.second));
        EXPECT_EQ(c.requests, transport_->sent.size());
        ASSERT_EQ(1u, Replies().size());
        EXPECT_EQ(401, Replies()[0].code);
        ASSERT_EQ(2u, transport_->statuses.size());
        EXPECT_EQ(std::make_pair(3, 4), transport_->statuses[1]);
        ASSERT_EQ(1u, transport_->errors.size());
        EXPECT_EQ(401, transport_->errors[0].first);
        EXPECT_EQ(transport::kConnectionFailed, transport_->ConnectionStatus());
    }
}

// Basic when the server offers only Basic; a later Digest challenge with stale=true is
// answered again with the new nonce.
TEST_F(ClientProtocol, BasicLoginAndStaleNonce) {
    Up();
    Authenticator a("admin", "pw");
    client_->sendOptionsCommand(&OnReply, &a);
    transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    EXPECT_EQ("Basic YWRtaW46cHc=", Header(Last(), "Authorization"));
    transport_->Inject(Reply(CSeqOf(Last())));
    ASSERT_EQ(1u, Replies().size());

    TearDown();
    SetUp();
    Up();
    client_->sendDescribeCommand(&OnReply, &a);
    transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized", kDigest));
    transport_->Inject(Reply(CSeqOf(Last()), "200 OK", "", "v=0\r\n"));
    client_->sendPlayCommand("", &OnReply);
    EXPECT_NE(std::string::npos, Header(Last(), "Authorization").find("nonce=\"n1\""));
    transport_->Inject(Reply(CSeqOf(Last()), "401 Unauthorized",
                             "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", stale=true\r\n"));
    // stale=true says that the nonce has run out, not that the password is wrong, so the request
    // is sent again with n2 and no failure is reported: statuses still holds only the "up".
    EXPECT_NE(std::string::npos, Header(Last(), "Authorization").find("nonce=\"n2\""));
    transport_->Inject(Reply(CSeqOf(Last())));
    ASSERT_EQ(2u, Replies().size());
    EXPECT_EQ(0, Replies()[1].code);
    EXPECT_EQ(1u, transport_->statuses.size());
}

// Going away abandons what waits for a reply with -107 (from a task of its own); what was held
// stays held. A connect failure fails everything with its own code.
TEST_F(ClientProtocol, AbandonedAndFailedRequests) {
    Up();
    client_->sendOptionsCommand(&OnReply);
    client_->sendGetParameterCommand("", nullptr, nullptr);
    transport_->Down();
    client_->sendDescribeCommand(&OnReply);  // held
    client_->ConnectionGoingAway("test");
    EXPECT_TRUE(Replies().empty());  // never from inside the transport's call
    Pass();
    // The keep-alive was abandoned too but has no handler, and DESCRIBE was never sent, so it
    // stays in the queue instead of failing here.
    ASSERT_EQ(1u, Replies().size());
    EXPECT_EQ(transport::kResultAbandoned, Replies()[0].code);
    EXPECT_NE(std::string::npos, Replies()[0].text.find("OPTIONS abandoned"));
    EXPECT_EQ(1u, client_->PendingRequests());
    EXPECT_EQ(0u, client_->OutstandingRequests());

    client_->TransportFailed(transport::kResultConnectFailed, "connect to 192.0.2.1:554 failed: Connection refused");
    Pass();
    ASSERT_EQ(2u, Replies().size());
    EXPECT_EQ(transport::kResultConnectFailed, Replies()[1].code);
    EXPECT_EQ(0u, client_->PendingRequests());
}

// A handler may close its own client; the other replies of the same piece are not delivered.
TEST_F(ClientProtocol, HandlerClosesItsClient) {
    Up();
    client_->sendOptionsCommand(&OnReply);
    client_->sendDescribeCommand(&OnReply);
    const unsigned a = CSeqOf(transport_->sent[0]), b = CSeqOf(transport_->sent[1]);
    // c serves only as a map key after the close. client_ is cleared beforehand so that TearDown
    // does not close the client again.
    TransportRTSPClient* c = client_;
    g_closeInHandler = c;
    client_ = nullptr;
    // Both replies lie in one buffer, so after the first handler returns, the client must be seen
    // to be gone before the second reply is handled.
    transport_->Inject(Reply(a) + Reply(b));
    EXPECT_EQ(1u, g_replies[c].size());
    EXPECT_EQ(nullptr, transport_->RegisteredClient());
    transport_->Inject(Reply(b));  // nothing to deliver to
}

// Closing the client detaches it and the subsessions set up through it.
TEST_F(ClientProtocol, CloseDetachesClientAndSubsessions) {
    Up();
    auto rec = std::make_shared<transport::SubsessionRecord>();
    client_->sendSetupCommand(rec, &OnReply, false, true);
    // The record is registered as soon as SETUP is sent, with no reply needed, so closing has to
    // release one whose SETUP is still unanswered.
    EXPECT_EQ(1u, transport_->records.size());
    EXPECT_EQ(client_, transport_->RegisteredClient());
    Medium::close(client_);
    client_ = nullptr;
    EXPECT_TRUE(transport_->records.empty());
    EXPECT_EQ(nullptr, transport_->RegisteredClient());
}

TEST_F(ClientProtocol, ServerRequestsAreAnswered) {
    Up();
    transport_->Inject("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    ASSERT_EQ(1u, transport_->sent.size());
    // The server numbers its own requests, so the answer repeats its CSeq and not one of the
    // client's. A method the client does not handle gets a 405, which keeps the server from
    // waiting.
    EXPECT_EQ(0u, Last().find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"));
    transport_->Inject("ANNOUNCE rtsp://x/ RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(0u, Last().find("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 8\r\n"));
}

// Reply time-out: the handler hears of it, with a text that says what.
TEST_F(ClientProtocol, ReplyTimeout) {
    Up();
    client_->SetReplyTimeoutMillis(30);
    client_->sendDescribeCommand(&OnReply);
    // Bounded so that a time-out that never fires ends in a failed check and not in an endless
    // loop.
    for (int i = 0; i < 100 && Replies().empty(); ++i) scheduler_->runOnce(10000);
    ASSERT_EQ(1u, Replies().size());
    EXPECT_EQ(transport::kResultReplyTimeout, Replies()[0].code);
    EXPECT_NE(std::string::npos, Replies()[0].text.find("no reply to DESCRIBE")) << Replies()[0].text;
    transport_->Inject(Reply(CSeqOf(Last())));  // too late: dropped
    EXPECT_EQ(1u, Replies().size());
}

TEST_F(ClientProtocol, UnsendableRequestReturnsZero) {
    Up();
    transport_->refuseSends = true;
    // The 0 is the only sign of the failure: the handler is not called, not even from a later
    // task, so a caller must not wait for it.
    EXPECT_EQ(0u, client_->sendOptionsCommand(&OnReply));
    Pass();
    EXPECT_TRUE(Replies().empty());
}

}  // namespace
