// The curl channels against the scripted fault server: what each kind hands to its call-backs,
// refusals on the fake clock, request methods and bodies, limits, and channels that go away
// in the middle of a transfer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "core/Clock.h"
#include "tests/common/RecordCapture.h"
#include "tests/http/HttpTestSupport.h"

using httptest::Result;

namespace {

// The fault server listens here, the closed-port case looks for its free port here, and
// GetPrimaryAddress is compared with it.
const char* const kAddress = "127.0.5.1";
// These empty call-backs fill the slots a test does not watch, so Execute has to cope with an
// empty function in each of them.
const ipcam::HttpHeaderCallback kNoHeader;
const ipcam::HttpSetup kNoSetup;
const ipcam::HttpErrorCallback kNoError;

// One server serves the whole suite, while clock, log capture and loop are new for each test.
// Server counts therefore add up across tests, and a test that checks them must first note the
// value before its own requests. loop_ is declared last so that it is destroyed first, while the
// capture and the clock still exist.
class ChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new httptest::FaultServer(kAddress); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test waits on a server
        // that is not there.
        ASSERT_TRUE(server_->Started());
        ipcam::SetClockSource(&clock_);
    }
    // clock_ is a member, so the global clock source must let go of it before the fixture is
    // destroyed.
    void TearDown() override { ipcam::SetClockSource(nullptr); }

    static std::string Url(const std::string& path) { return server_->Url(path); }
    // Runs one GET on a channel and waits for its end.
    void Get(ipcam::IHttpChannel* channel, const std::string& path, Result& result, long timeout = 10) {
        // The call-backs write into result after Execute has returned, so result must stay alive
        // until the transfer ends or is cancelled.
        channel->Execute(Url(path), 5, timeout, SetupGetRequest, result.OnHeader(), result.OnResponse(),
                         result.OnError());
        // A failed ASSERT here leaves only Get, not the calling test, which goes on with an
        // unfinished result.
        ASSERT_TRUE(loop_.RunUntil([&] { return result.Done(); })) << path;
    }

    static httptest::FaultServer* server_;
    ipcam::FakeClock clock_;
    testsupport::RecordCapture capture_;
    httptest::HttpLoop loop_;
};
// The static member needs this definition outside the class; SetUpTestSuite gives it its value.
httptest::FaultServer* ChannelTest::server_ = nullptr;

TEST_F(ChannelTest, BodyIsNulTerminatedAndItsLengthCountsTheNul) {
    // A proxy named by the environment is never used.
    setenv("http_proxy", "http://127.0.5.9:9", 1);
    setenv("ALL_PROXY", "http://127.0.5.9:9", 1);
    // The variables are set before the channel is created, so a proxy picked up either at creation
    // or at transfer time would break the request.
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result r;
    Get(channel, "/hello", r);
    // Removed before the first ASSERT of this test, because an early return would leave the proxy
    // set for the tests that follow.
    unsetenv("http_proxy");
    unsetenv("ALL_PROXY");
    ASSERT_EQ(1, r.responses);
    // Five letters plus the NUL make 6, and data[5] is that NUL.
    EXPECT_EQ(6u, r.length);
    EXPECT_EQ('\0', r.data[5]);
    EXPECT_EQ("hello", r.Body());
    EXPECT_TRUE(channel->IsIdle());
    EXPECT_EQ(Url("/hello"), channel->GetEffectiveUrl());
    EXPECT_EQ(kAddress, channel->GetPrimaryAddress());
    EXPECT_FALSE(channel->GetLocalAddress().empty());
    EXPECT_FALSE(channel->WasRedirected());
    // Header lines arrive as received, CR LF included, status line first.
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n", r.headers.front());
}

// The length counts the NUL: 11 stands for a body of 10 bytes, and 1 for an empty body.
struct StatusCase {
    const char* kind;
    const char* options;
    const char* path;
    bool accepted;
    unsigned short code;  // error code when not accepted
    unsigned int length;  // what the call-back gets
};

TEST_F(ChannelTest, AcceptedStatusesPerKindAndOptions) {
    // Several codes are given by repeating the key, not by listing values after one key.
    const char* const device = "AcceptHttpCode=204, AcceptHttpCode=404";
    const StatusCase cases[] = {
        {"cURL", "", "/empty204", true, 0, 1},
        {"cURL", "", "/status/404", false, 404, 11},
        {"cURL", device, "/status/404", true, 0, 11},
        {"cURL", device, "/status/500", false, 500, 11},
        {"cURL", "AcceptHttpCode=500", "/status/500", true, 0, 11},
        {"cURL", "", "/status/302", false, 302, 11},  // a redirect without Location
        {"cURL", "", "/barelf", true, 0, 6},           // a bare-LF status line still reads as 200
        {"CurlContinuous", device, "/status/404", false, 404, 11},
        {"CurlContinuous", "", "/empty204", true, 0, 1},
        {"CurlContinuousEx", "", "/status/404", false, 404, 11},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.options + " " + c.path);
        ipcam::IHttpChannel* channel = loop_.NewChannel(c.kind, c.options);
        Result r;
        Get(channel, c.path, r);
        // A stream's body chunks reach the response call-back whatever the status.
        bool stream = std::string(c.kind) != "cURL";
        // The conditional operator binds last, so this reads (accepted or a stream with a body) ?
        // 1 : 0. A 404 on "cURL" gives 0 responses and 1 error; the same 404 on "CurlContinuous"
        // gives 1 response for the body chunk and also 1 error.
        EXPECT_EQ(c.accepted || (stream && c.length != 1) ? 1 : 0, r.responses);
        // Every transfer ends in a single verdict, so an accepted status must not report an error
        // as well.
        EXPECT_EQ(c.accepted ? 0 : 1, r.errors);
        if (!c.accepted) {
            EXPECT_EQ(c.code, r.code);
        }
        // Continuous kinds hand the body on in chunks; at the end only the NUL (or Ex's text).
        const std::string kind = c.kind;
        // For the continuous kinds the length left in r is that of the last call, not of the body.
        if (kind == "cURL") {
            EXPECT_EQ(c.length, r.length);
        } else if (kind == "CurlContinuous") {
            EXPECT_EQ(1u, r.length);
        } else {
            // The text that "CurlContinuousEx" passes at the end is counted without its NUL,
            // unlike a "cURL" body.
            EXPECT_EQ(r.length, strlen(r.data.c_str()));
        }
    }
}

// These are plain functions on strings, so the test runs without the fixture and its server.
TEST(AcceptHttpCodes, Parse) {
    struct {
        const char* text;
        std::vector<unsigned short> want;
    } cases[] = {
        {"", {}},
        {"AcceptHttpCode=204, AcceptHttpCode=404", {204, 404}},
        {"AcceptHttpCode=99,AcceptHttpCode=600,AcceptHttpCode=100,AcceptHttpCode=599", {100, 599}},
        {"AcceptHttpCode=65736", {200}},  // low 16 bits
        {"AcceptHttpCode= +404x", {404}},
        {"AcceptHttpCode=abc", {}},
        {"AcceptHttpCode=", {}},
        {"xxAcceptHttpCode=401AcceptHttpCode=402", {401, 402}},
        {"AcceptHttpCode=99999999999999999999999", {}},
    };
    // Codes are kept from 100 to 599, hence 99 and 600 vanish. The key is found anywhere, even
    // inside a word. Spaces and a plus sign before the number are skipped and reading stops at the
    // first non-digit, so " +404x" gives 404. The value 65736 is 65536 + 200 and leaves 200, but a
    // number too long to convert gives nothing.
    for (const auto& c : cases) EXPECT_EQ(c.want, ipcam::ParseAcceptHttpCodes(c.text)) << c.text;
    // The value runs to the next comma; spaces at both ends are dropped and the one inside the
    // path is kept.
    EXPECT_EQ("/etc/cam ca.pem", ipcam::ParseTlsCaFile("AcceptHttpCode=404, TlsCaFile= /etc/cam ca.pem ,x"));
    EXPECT_EQ("", ipcam::ParseTlsCaFile("AcceptHttpCode=404"));
    // Only the user part before the host is removed; the '@' in the path has to survive.
    EXPECT_EQ("http://cam:81/a@b", ipcam::RedactUrl("http://user:pw@cam:81/a@b"));
    EXPECT_EQ("http://cam/x", ipcam::RedactUrl("http://cam/x"));
}

TEST_F(ChannelTest, TransferErrorsCarryCurlCodes) {
    // Nothing listens on a port just found free, so connecting to it is refused.
    int closedPort = testsupport::FreeTcpPort(kAddress);
    // The codes are libcurl's own numbers, all below the HTTP statuses, which lets one unsigned
    // short carry either kind. The "silent server" case waits a real second: libcurl's time-outs
    // do not follow clock_, which stands still here.
    struct {
        const char* name;
        std::string url;
        long timeout;
        unsigned short code;
    } cases[] = {
        {"connection refused", "http://" + std::string(kAddress) + ":" + std::to_string(closedPort) + "/", 10, 7},
        {"silent server", Url("/silent"), 1, 28},
        {"reset mid-body", Url("/reset"), 10, 56},
        {"too many redirects", Url("/redirect/6"), 10, 47},
        {"redirect to file:", Url("/redirect-file"), 10, 1},
        {"scheme other than http(s)", "file:///etc/passwd", 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
        Result r;
        // Get cannot be used because it puts the server's address in front of the path, and these
        // cases need complete URLs.
        channel->Execute(c.url, 5, c.timeout, SetupGetRequest, kNoHeader, r.OnResponse(), r.OnError());
        ASSERT_TRUE(loop_.RunUntil([&] { return r.Done(); }));
        EXPECT_EQ(1, r.errors);
        EXPECT_EQ(c.code, r.code);
        // A failed transfer must free the channel just as a successful one does.
        EXPECT_TRUE(channel->IsIdle());
    }
    // A receive error marks the pass as changed even when the call-back says nothing changed.
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result r;
    channel->Execute(Url("/reset"), 5, 10, SetupGetRequest, kNoHeader, r.OnResponse(), r.OnError(false));
    bool changed = false;
    // RunUntil would hide what each pass returns, so the passes are run by hand and their results
    // collected. The bound of 500 keeps a lost error from hanging the test.
    for (int i = 0; i < 500 && !r.Done(); ++i) changed |= loop_.Pass();
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(56, r.code);
    EXPECT_TRUE(changed);
}

// One channel serves all three transfers, so a redirect flag left over from the first would show
// in the second.
TEST_F(ChannelTest, RedirectsAreJudgedPerTransfer) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result first, second, third;
    Get(channel, "/redirect/2", first);
    EXPECT_EQ("landed", first.Body());
    EXPECT_TRUE(channel->WasRedirected());
    // The number in the path counts down with each hop, 2 to 1 to 0, and the effective URL is the
    // last one.
    EXPECT_EQ(Url("/redirect/0"), channel->GetEffectiveUrl());
    Get(channel, "/hello", second);
    EXPECT_FALSE(channel->WasRedirected());
    Get(channel, "/redirect/5", third);  // five redirects are still followed
    EXPECT_EQ("landed", third.Body());
}

TEST_F(ChannelTest, BusyRefusalIsReportedTenSecondsLaterOnTheFakeClock) {
    // The spaces around the path keep longer paths that start with /hello from being counted.
    int helloBefore = server_->Count("REQ", " /hello ");
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result pending, refused;
    channel->Execute(Url("/slow/300"), 5, 10, SetupGetRequest, kNoHeader, pending.OnResponse(), pending.OnError());
    // Execute itself reports nothing on refusal; the error has to come from a later pass of the
    // loop.
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, refused.OnResponse(), refused.OnError());
    // The pending transfer goes on untouched and completes normally.
    ASSERT_TRUE(loop_.RunUntil([&] { return pending.Done(); }));
    EXPECT_EQ(1, pending.responses);
    EXPECT_EQ("slow", pending.Body());
    // Waiting for the slow answer took real time only, so the refusal is still the full ten
    // seconds away.
    EXPECT_FALSE(refused.Done());

    // 9999 ms is one short of the delay and the next millisecond reaches 10000, so the report is
    // due at exactly ten seconds, not after it.
    clock_.AdvanceMillis(9999);
    loop_.Pass();
    EXPECT_FALSE(refused.Done());
    clock_.AdvanceMillis(1);
    loop_.Pass();
    EXPECT_EQ(1, refused.errors);
    EXPECT_EQ(ipcam::kHttpRefusedBusy, refused.code);
    EXPECT_EQ(0, refused.responses);
    // The refusal's report must go to the refused caller alone, not to the one whose transfer kept
    // the channel busy.
    EXPECT_EQ(1, pending.responses);
    EXPECT_TRUE(channel->IsIdle());
    // The refused request never went out.
    EXPECT_EQ(helloBefore, server_->Count("REQ", " /hello "));
}

TEST_F(ChannelTest, CancelDropsPendingTransfersAndEveryReport) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result pending, refused1, refused2;
    channel->Execute(Url("/slow/200"), 5, 10, SetupGetRequest, kNoHeader, pending.OnResponse(), pending.OnError());
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, refused1.OnResponse(), refused1.OnError());
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, refused2.OnResponse(), refused2.OnError());
    // PendingReports belongs to the concrete class, not to the interface, hence the cast. Two
    // refusals are queued side by side; the second does not replace the first.
    EXPECT_EQ(2u, static_cast<ipcam::CCurlHttpChannel*>(channel)->PendingReports());
    channel->Cancel();
    EXPECT_TRUE(channel->IsIdle());
    EXPECT_EQ(0u, static_cast<ipcam::CCurlHttpChannel*>(channel)->PendingReports());
    // Both clocks must move on: 11 fake seconds would make the refusals due, and 400 real
    // milliseconds would let the 200 ms answer arrive.
    clock_.AdvanceSeconds(11);
    loop_.RunFor(std::chrono::milliseconds(400));
    EXPECT_FALSE(pending.Done());
    EXPECT_FALSE(refused1.Done());
    EXPECT_FALSE(refused2.Done());
    // The channel works again right away.
    Result next;
    // Reusing the channel shows that Cancel removed the old transfer completely and did not leave
    // the channel busy.
    Get(channel, "/hello", next);
    EXPECT_EQ(1, next.responses);
}

TEST_F(ChannelTest, DestroyingAChannelWithReportsAndATransferCallsNothing) {
    Result pending, refused;
    {
        // The test owns this channel rather than the loop, so the end of the block destroys it
        // with one transfer running and one refusal queued.
        std::unique_ptr<ipcam::IHttpChannel> channel(CreateHttpChannel("cURL", PlainCredentials(), 3, ""));
        channel->Execute(Url("/slow/200"), 5, 10, SetupGetRequest, kNoHeader, pending.OnResponse(), pending.OnError());
        channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, refused.OnResponse(), refused.OnError());
        // One pass gives the transfer a chance to start, so that the destructor meets it in
        // progress.
        loop_.Pass();
    }
    clock_.AdvanceSeconds(11);
    loop_.RunFor(std::chrono::milliseconds(400));
    EXPECT_FALSE(pending.Done());
    EXPECT_FALSE(refused.Done());
    ExecutorStatistics stats;
    loop_.Executor().GetStatistics(stats);
    // The destroyed channel must also have given its slot back to the executor.
    EXPECT_EQ(0u, stats.active);
}

TEST_F(ChannelTest, SeventeenthTransferOnASixteenSlotExecutorGets102) {
    // With both limits at 16 the executor cannot grow, so the next transfer has to be turned away.
    loop_.Executor().SetSlotLimits(16, 16);
    // Sized once and never resized: the call-backs write into these elements later, and a
    // reallocation would leave them pointing at freed memory.
    std::vector<Result> results(17);
    std::vector<ipcam::IHttpChannel*> channels;
    for (int i = 0; i < 17; ++i) {
        channels.push_back(loop_.NewChannel("cURL"));
        channels[i]->Execute(Url("/slow/300"), 5, 10, SetupGetRequest, kNoHeader, results[i].OnResponse(),
                             results[i].OnError());
    }
    EXPECT_FALSE(channels[16]->IsIdle());  // holds its refusal until it is reported
    // Only the first 16 are awaited, since the last result cannot arrive until the fake clock
    // moves.
    ASSERT_TRUE(loop_.RunUntil([&] {
        for (int i = 0; i < 16; ++i)
            if (!results[i].Done()) return false;
        return true;
    }));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(1, results[i].responses) << i;
    // Slots have become free by now, yet the refused transfer is not started late; it stays a
    // refusal.
    EXPECT_FALSE(results[16].Done());
    clock_.AdvanceMillis(10000);
    loop_.Pass();
    EXPECT_EQ(1, results[16].errors);
    EXPECT_EQ(ipcam::kHttpRefusedExecutorFull, results[16].code);
    EXPECT_TRUE(channels[16]->IsIdle());
}

TEST_F(ChannelTest, WithoutAnExecutorTheCallerHears102) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    // The override is empty only during this one Execute. It is put back at once so that the
    // loop's passes and later tests find the executor again.
    ipcam::SetHttpExecutorOverride(nullptr);
    Result r;
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, r.OnResponse(), r.OnError());
    ipcam::SetHttpExecutorOverride(&loop_.Executor());
    clock_.AdvanceMillis(10000);
    loop_.Pass();
    EXPECT_EQ(1, r.errors);
    // A missing executor and a full one share one code, so a caller cannot tell them apart.
    EXPECT_EQ(ipcam::kHttpRefusedExecutorFull, r.code);
}

TEST_F(ChannelTest, RefusalReportsOfContinuousExCarryAText) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuousEx");
    Result pending, refused;
    channel->Execute(Url("/slow/100"), 5, 10, SetupGetRequest, kNoHeader, pending.OnResponse(), pending.OnError());
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, refused.OnResponse(), refused.OnError());
    // The refusal comes due while the slow transfer is still running, so reports must not wait for
    // the channel to become idle.
    clock_.AdvanceMillis(10000);
    loop_.Pass();
    EXPECT_EQ(ipcam::kHttpRefusedBusy, refused.code);
    // The text comes from the channel itself, as no libcurl transfer took place that could have
    // supplied one.
    EXPECT_EQ("HTTP channel busy", refused.data);
    ASSERT_TRUE(loop_.RunUntil([&] { return pending.Done(); }));
}

TEST_F(ChannelTest, HundredSequentialRequestsShareOneConnection) {
    // Requests and connections of earlier tests are in these totals, so only the differences are
    // checked.
    int connectionsBefore = server_->Count("CONN");
    int requestsBefore = server_->Count("REQ");
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", "AcceptHttpCode=204, AcceptHttpCode=404");
    int answered = 0;
    bool idleInCallback = true;
    // Each answer starts the next request from inside its own call-back.
    std::function<void()> next = [&]() {
        channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader,
                         [&](const char*, unsigned int length) {
                             // The channel has to be idle before the answer is handed on,
                             // otherwise the nested Execute would be refused as busy. The length 6
                             // is "hello" plus the NUL.
                             idleInCallback &= channel->IsIdle() && length == 6;
                             // Counting comes before the comparison, so the hundredth answer
                             // starts nothing: one request from outside and 99 from call-backs
                             // make 100.
                             if (++answered < 100) next();
                             return false;
                         },
                         kNoError);
    };
    next();
    ASSERT_TRUE(loop_.RunUntil([&] { return answered == 100; }, std::chrono::seconds(20)));
    EXPECT_TRUE(idleInCallback);
    EXPECT_TRUE(server_->WaitForLine("REQ"));
    EXPECT_EQ(100, server_->Count("REQ") - requestsBefore);
    // A new connection for each request would give 100 here instead of 1.
    EXPECT_EQ(1, server_->Count("CONN") - connectionsBefore);

    // With reuse off every transfer opens its own connection.
    channel->SetOption(0, false);
    for (int i = 0; i < 3; ++i) {
        Result r;
        Get(channel, "/hello", r);
    }
    // One connection for the first hundred requests plus three new ones makes 4.
    EXPECT_EQ(4, server_->Count("CONN") - connectionsBefore);
}

TEST_F(ChannelTest, BodyCapFailsWithWriteError) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result atCap, aboveCap;
    Get(channel, "/size/" + std::to_string(ipcam::kHttpBodyLimit), atCap);
    EXPECT_EQ(1, atCap.responses);
    // The added 1 is the NUL, which is not charged against the limit.
    EXPECT_EQ(ipcam::kHttpBodyLimit + 1, atCap.length);
    // One byte above the limit is enough to fail, which fixes the boundary from both sides.
    Get(channel, "/size/" + std::to_string(ipcam::kHttpBodyLimit + 1), aboveCap);
    EXPECT_EQ(1, aboveCap.errors);
    EXPECT_EQ(CURLE_WRITE_ERROR, aboveCap.code);
    EXPECT_TRUE(capture_.HasLog("answer longer than 4194304 bytes", 75));
    // The channel is usable again afterwards.
    Result after;
    // The failed answer must leave no collected bytes behind; they would show up in front of
    // "hello".
    Get(channel, "/hello", after);
    EXPECT_EQ("hello", after.Body());
}

// Reads one field from the server's flat JSON echo. It relies on exactly one space after the colon
// and returns "<missing>" for an absent field, so that absence can be compared like any value.
std::string EchoField(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\": ";
    std::string::size_type at = json.find(key);
    if (at == std::string::npos) return "<missing>";
    at += key.size();
    // A string ends at the next quote; escapes are not handled, so test bodies must not contain
    // quotes or backslashes.
    if (json[at] == '"') {
        std::string::size_type end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    // Numbers and booleans run up to the comma or closing brace: from "length": 0, the result is
    // "0".
    std::string::size_type end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

TEST_F(ChannelTest, MethodsAndBodiesReachTheServerIntact) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");

    boost::shared_ptr<ipcam::IPutData> put = channel->CreatePutData();
    put->SetBody("put body: 0123456789");
    put->SetHeaders({"X-Put: yes"});
    Result r1;
    // The bind keeps a copy of the shared pointer, so the body and headers live as long as the
    // setup function does. Data such as this cannot sit in a local that goes away before the
    // transfer ends.
    channel->Execute(Url("/echo/put"), 5, 10, boost::bind(&SetupPutRequest, boost::placeholders::_1, put), kNoHeader,
                     r1.OnResponse(), r1.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return r1.Done(); }));
    EXPECT_EQ("PUT", EchoField(r1.Body(), "method"));
    EXPECT_EQ("put body: 0123456789", EchoField(r1.Body(), "body"));
    EXPECT_EQ("yes", EchoField(r1.Body(), "x-put"));

    // The next GET inherits nothing of the PUT (no upload, no extra headers).
    Result r2;
    // Runs on the same channel on purpose: libcurl handles keep their options from one transfer to
    // the next unless these are cleared.
    Get(channel, "/echo/get", r2);
    EXPECT_EQ("GET", EchoField(r2.Body(), "method"));
    EXPECT_EQ("0", EchoField(r2.Body(), "length"));
    EXPECT_EQ("<missing>", EchoField(r2.Body(), "x-put"));

    auto headers = channel->CreateHeaders({"Content-Type: application/x-www-form-urlencoded", "X-Post: 1"});
    auto post = boost::make_shared<ipcam::SPostHeadersAndBody>(headers, "pana_alm=1&pana_port=1818&pana_retry=2");
    Result r3;
    channel->Execute(Url("/echo/post"), 5, 10, boost::bind(&SetupPostFieldsRequest, boost::placeholders::_1, post),
                     kNoHeader, r3.OnResponse(), r3.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return r3.Done(); }));
    EXPECT_EQ("POST", EchoField(r3.Body(), "method"));
    // The '&' and '=' characters must arrive as they are, without being encoded again.
    EXPECT_EQ("pana_alm=1&pana_port=1818&pana_retry=2", EchoField(r3.Body(), "body"));
    EXPECT_EQ("1", EchoField(r3.Body(), "x-post"));

    Result r4;
    // The DELETE follows a POST on the same channel, so a body left over from it would show as a
    // length other than 0.
    channel->Execute(Url("/echo/delete"), 5, 10, SetupDeleteRequest, kNoHeader, r4.OnResponse(), r4.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return r4.Done(); }));
    EXPECT_EQ("DELETE", EchoField(r4.Body(), "method"));
    EXPECT_EQ("0", EchoField(r4.Body(), "length"));

    // A retried PUT sends its whole body again.
    Result r5;
    // The same put object is used a second time, so reading must start again at its first byte and
    // not where the first transfer stopped.
    channel->Execute(Url("/echo/put2"), 5, 10, boost::bind(&SetupPutRequest, boost::placeholders::_1, put), kNoHeader,
                     r5.OnResponse(), r5.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return r5.Done(); }));
    EXPECT_EQ("put body: 0123456789", EchoField(r5.Body(), "body"));
}

// The upload side of a streamed POST: pauses when it has nothing, resumes when the test says.
struct Uploader {
    std::deque<std::string> queue;
    // Counts the bytes of the front string already handed over. It goes back to 0 whenever that
    // string is removed.
    size_t offset = 0;
    bool finished = false;
    int pauses = 0;
    // libcurl takes a plain C function here, so this is static and the object travels in the user
    // pointer.
    static size_t Read(char* buffer, size_t size, size_t count, void* user) {
        Uploader* self = static_cast<Uploader*>(user);
        // Queued data goes first, and finished only counts once the queue is empty. Returning 0
        // ends the upload for good, whereas the pause code suspends it until Resume. Queue no
        // empty strings: n would be 0 and libcurl would take that as the end.
        if (self->queue.empty()) {
            if (self->finished) return 0;
            ++self->pauses;
            return CURL_READFUNC_PAUSE;
        }
        std::string& front = self->queue.front();
        // Copies no more than fits and no more than is left. With a buffer of 1000 bytes, a string
        // of 3000 would take three calls, with offset at 1000, 2000 and then 0 again.
        size_t n = std::min(size * count, front.size() - self->offset);
        memcpy(buffer, front.data() + self->offset, n);
        self->offset += n;
        if (self->offset == front.size()) {
            self->queue.pop_front();
            self->offset = 0;
        }
        return n;
    }
    static int Seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_OK; }
};

TEST_F(ChannelTest, StreamedPostPausesAndResumes) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuousEx");
    Uploader up;
    up.queue.push_back("first;");
    boost::shared_ptr<ipcam::IPostData> data = channel->CreatePostData();
    data->SetReadFunction(&Uploader::Read, &up);
    data->SetSeekFunction(&Uploader::Seek, &up);
    // An "Expect:" line without a value stops libcurl from sending that header, so the upload does
    // not wait for the server's 100 reply.
    data->SetHeaders({"Content-Type: application/x-rtsp-tunnelled", "Expect:"}, 0);
    std::string received;
    Result end;
    channel->Execute(Url("/echo/tunnel"), 5, 0,
                     boost::bind(&SetupStreamedPostRequest, boost::placeholders::_1, data), kNoHeader,
                     [&](const char* d, unsigned int n) {
                         received.append(d, n);
                         ++end.responses;
                         return false;
                     },
                     end.OnError());
    // The first pause means that "first;" has been handed over and the reader has run dry.
    ASSERT_TRUE(loop_.RunUntil([&] { return up.pauses > 0; }));
    loop_.RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(0, end.responses);  // paused, not ended
    EXPECT_EQ(0, end.errors);

    up.queue.push_back("second;");
    up.queue.push_back(std::string(3000, 'z'));
    // Filling the queue does not wake libcurl; without Resume the reader would not be called
    // again.
    EXPECT_EQ(0, channel->Resume());
    int pausesBefore = up.pauses;
    // Another pause proves that both new strings were read, so the end can be signalled without
    // cutting anything off.
    ASSERT_TRUE(loop_.RunUntil([&] { return up.pauses > pausesBefore; }));
    // Set before Resume; in the other order the reader could find an empty queue, pause again and
    // never finish.
    up.finished = true;
    channel->Resume();
    // On success the last call brings a single NUL, which marks the end of the stream. It is cut
    // off before the body is read.
    ASSERT_TRUE(loop_.RunUntil([&] { return !received.empty() && received.back() == '\0'; }));
    EXPECT_EQ(0, end.errors);
    std::string body = received.substr(0, received.size() - 1);
    EXPECT_EQ("POST", EchoField(body, "method"));
    // The total size is unknown when the request starts, so the body has to go out in chunks.
    EXPECT_EQ("true", EchoField(body, "chunked"));
    EXPECT_EQ("first;second;" + std::string(3000, 'z'), EchoField(body, "body"));
    EXPECT_EQ("application/x-rtsp-tunnelled", EchoField(body, "content-type"));
    EXPECT_EQ(channel->GetReadPauseCode(), CURL_READFUNC_PAUSE);
}

TEST_F(ChannelTest, ContinuousStreamDeliversPartsAsTheyArriveWithoutTimeout) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuous");
    std::string stream;
    // Holds each part number with the time it was first seen.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> parts;
    int finalCalls = 0;
    Result end;
    auto start = std::chrono::steady_clock::now();
    // Five parts 600 ms apart: a 3 s stream against a 1 s time-out that the stream ignores.
    channel->Execute(Url("/multipart/5/600"), 5, 1, kNoSetup, kNoHeader,
                     [&](const char* d, unsigned int n) {
                         // A lone NUL is the end mark of the stream and must not be added to its
                         // data.
                         if (n == 1 && d[0] == '\0') {
                             ++finalCalls;
                             return false;
                         }
                         // Chunk borders need not match part borders, so the text is collected and
                         // searched as a whole.
                         stream.append(d, n);
                         for (std::string::size_type at = stream.find("part "); at != std::string::npos;
                              at = stream.find("part ", at + 1)) {
                             int number = atoi(stream.c_str() + at + 5);
                             // Each search starts from the beginning and meets old parts again.
                             // Taking only numbers above the last one records every part once,
                             // with its first arrival time.
                             if (parts.empty() || parts.back().first < number)
                                 parts.emplace_back(number, std::chrono::steady_clock::now());
                         }
                         return false;
                     },
                     end.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return finalCalls > 0 || end.errors > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(0, end.errors) << end.code;
    EXPECT_EQ(1, finalCalls);
    ASSERT_EQ(5u, parts.size());
    // The first part came long before the stream ended.
    EXPECT_LT(parts.front().second - start, std::chrono::milliseconds(1000));
    // Five parts have four gaps, 4 x 600 = 2400 ms; the bound of 2000 leaves room for timing
    // jitter. Data held back until the end would arrive almost at once and fail here.
    EXPECT_GE(parts.back().second - parts.front().second, std::chrono::milliseconds(2000));
}

TEST_F(ChannelTest, ContinuousExEndsWith28AndLibcurlsText) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuousEx");
    size_t bytes = 0;
    Result end;
    // The stream is still running when the time-out of 1 strikes. Unlike "CurlContinuous", this
    // kind obeys the time-out.
    channel->Execute(Url("/multipart/0/200"), 5, 1, kNoSetup, kNoHeader,
                     [&](const char*, unsigned int n) {
                         bytes += n;
                         return false;
                     },
                     end.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return end.Done(); }, std::chrono::seconds(5)));
    EXPECT_EQ(1, end.errors);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, end.code);
    EXPECT_NE(std::string::npos, end.data.find("timed out")) << end.data;
    // The length covers the text alone, without a NUL.
    EXPECT_EQ(end.data.size(), end.length);
    // Data received before the time-out has to be delivered even though the transfer ends in an
    // error.
    EXPECT_GT(bytes, 0u);
}

TEST_F(ChannelTest, StreamClosedFromItsOwnDataCallBack) {
    // Closing (deleting) the channel inside libcurl's call-back must not touch freed memory,
    // and nothing is called afterwards.
    ipcam::IHttpChannel* channel = CreateHttpChannel("CurlContinuous", PlainCredentials(), 3, "");
    int chunks = 0;
    Result end;
    channel->Execute(Url("/multipart/0/50"), 5, 0, kNoSetup, kNoHeader,
                     [&](const char*, unsigned int) {
                         // Deleting the channel here destroys the owner of the running call-back.
                         // The next statement still uses the captured reference, so the
                         // call-back's storage must be kept until it returns.
                         if (++chunks == 2) {
                             delete channel;
                             channel = nullptr;
                         }
                         return false;
                     },
                     end.OnError());
    // The pointer doubles as the signal that the call-back has deleted the channel.
    ASSERT_TRUE(loop_.RunUntil([&] { return channel == nullptr; }));
    loop_.RunFor(std::chrono::milliseconds(200));
    // The server goes on sending, so a third chunk would show that the deleted channel's call-back
    // was still reached.
    EXPECT_EQ(2, chunks);
    EXPECT_FALSE(end.Done());
    ExecutorStatistics stats;
    loop_.Executor().GetStatistics(stats);
    EXPECT_EQ(0u, stats.active);
}

TEST_F(ChannelTest, StreamRestartedFromItsOwnDataCallBack) {
    // Cancel and a new Execute on the same channel inside its data call-back: the old stream's
    // remaining data must not reach the new transfer.
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuous");
    int oldChunks = 0;
    std::string fresh;
    Result oldEnd, freshEnd;
    // A large answer: libcurl hands it on in many call-backs within one perform.
    channel->Execute(Url("/size/4000000"), 5, 0, kNoSetup, kNoHeader,
                     [&](const char*, unsigned int) {
                         // Only the first chunk restarts the channel; a second old chunk would
                         // raise the count and fail the check below.
                         if (++oldChunks == 1) {
                             channel->Cancel();
                             // The restart happens while libcurl is still handing over the old
                             // answer, so the channel has to tell data of the old transfer from
                             // data of the new one.
                             channel->Execute(Url("/hello"), 5, 0, SetupGetRequest, kNoHeader,
                                              [&](const char* d, unsigned int n) {
                                                  fresh.append(d, n);
                                                  return false;
                                              },
                                              freshEnd.OnError());
                         }
                         return false;
                     },
                     oldEnd.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return !fresh.empty() && fresh.back() == '\0'; }));
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure prints a size and not megabytes
    // of stray data. The expected text is "hello" plus the NUL that ends a stream.
    EXPECT_TRUE(fresh == std::string("hello") + '\0') << fresh.size() << " bytes reached the new transfer";
    EXPECT_EQ(1, oldChunks);
    // A cancelled stream ends silently, without an error to its old owner.
    EXPECT_FALSE(oldEnd.Done());
    EXPECT_FALSE(freshEnd.Done());
}

TEST_F(ChannelTest, ThrowingDataCallBackEndsTheTransfer) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuous");
    Result end;
    // The exception must not pass through libcurl's C code, so the channel has to catch it inside
    // the data call-back. The return type is spelled out because a body that only throws would be
    // deduced as void.
    channel->Execute(Url("/multipart/0/50"), 5, 0, kNoSetup, kNoHeader,
                     [](const char*, unsigned int) -> bool { throw std::runtime_error("parse failure"); },
                     end.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return end.Done(); }));
    // The caller sees an ordinary write error, while the exception's own text goes to the log.
    EXPECT_EQ(CURLE_WRITE_ERROR, end.code);
    EXPECT_TRUE(capture_.HasLog("data call-back failed: parse failure", 75));
}

TEST_F(ChannelTest, StartingAnotherTransferFromInsideADataCallBack) {
    // A stream's data may make its owner send a request on another channel at once (the RTSP
    // tunnel's POST after the GET's reply); libcurl forbids adding handles from its call-backs.
    ipcam::IHttpChannel* stream = loop_.NewChannel("CurlContinuous");
    ipcam::IHttpChannel* other = loop_.NewChannel("cURL");
    Result streamEnd, request;
    bool started = false;
    stream->Execute(Url("/multipart/3/50"), 5, 0, kNoSetup, kNoHeader,
                    [&](const char*, unsigned int) {
                        // Several chunks arrive, and a second Execute on the busy channel would be
                        // refused, so the flag lets only the first one start the request.
                        if (!started) {
                            started = true;
                            // The new handle cannot be added to libcurl at this moment, so the
                            // start has to wait until the call-back has returned.
                            other->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, request.OnResponse(),
                                           request.OnError());
                        }
                        return false;
                    },
                    streamEnd.OnError());
    // Only the request is awaited. The stream may still be running when the test ends, so its
    // locals must not be reached after that.
    ASSERT_TRUE(loop_.RunUntil([&] { return request.Done(); }));
    EXPECT_EQ(1, request.responses);
    EXPECT_EQ("hello", request.Body());
}

TEST_F(ChannelTest, TransfersRunOnDescriptorsFarAboveTheSelectLimit) {
    // Every number below 2,000 is taken, so the transfer's socket lands above it.
    constexpr int kTaken = 2000;
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // Works on a copy because the old limit is needed again at the end.
    rlimit raised = old;
    // The test needs 2064 descriptors, and a process cannot count on raising its hard limit, so it
    // is skipped where that is lower.
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < kTaken + 64) GTEST_SKIP() << "hard fd limit too low";
    // The 64 extra numbers are what remains for the transfer's sockets and the loop once the
    // fillers are in place.
    raised.rlim_cur = kTaken + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    std::vector<int> fillers;
    for (;;) {
        // dup returns the lowest free number, so once it returns 2000 or more, every number below
        // is taken.
        int fd = dup(0);
        if (fd < 0) break;
        fillers.push_back(fd);
        if (fd >= kTaken) break;
    }
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result r;
    channel->Execute(Url("/hello"), 5, 10, SetupGetRequest, kNoHeader, r.OnResponse(), r.OnError());
    bool done = loop_.RunUntil([&] { return r.Done(); });
    // A second request while the numbers are still taken: the connection is reused or made anew.
    Result again;
    if (done) Get(channel, "/hello", again);
    // Descriptors and limit are restored before the first ASSERT, because an early return would
    // leave the tests that follow with almost no free descriptors.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(done);
    EXPECT_EQ(1, r.responses);
    EXPECT_EQ("hello", r.Body());
    EXPECT_EQ(1, again.responses);
    // Looks for a complaint that a descriptor exceeded some limit; the transfer has to work
    // without one.
    EXPECT_FALSE(capture_.HasLog("limit", 50));
}

TEST(ChannelFactory, KindsAndUnknownNames) {
    // Header call-backs that answer bool (as the tunnel's do) fit the header slot.
    ipcam::HttpHeaderCallback header = [](const char*, unsigned int) { return true; };
    header("x", 1);
    for (const char* kind : {"cURL", "CurlContinuous", "CurlContinuousEx"}) {
        std::unique_ptr<ipcam::IHttpChannel> channel(CreateHttpChannel(kind, PlainCredentials("u", "p"), 3, ""));
        ASSERT_NE(nullptr, channel) << kind;
        EXPECT_TRUE(channel->IsIdle());
        // The connect errors checked are libcurl's 7 (refused), 28 (time-out) and 35 (TLS
        // handshake). Code 60, a certificate that fails verification, is not one, and neither is
        // an HTTP status.
        EXPECT_TRUE(channel->IsConnectError(7));
        EXPECT_TRUE(channel->IsConnectError(28));
        EXPECT_TRUE(channel->IsConnectError(35));
        EXPECT_FALSE(channel->IsConnectError(60));
        EXPECT_FALSE(channel->IsConnectError(404));
    }
    try {
        // The name differs from "cURL" only in case, so kinds are matched exactly.
        CreateHttpChannel("curl", PlainCredentials(), 3, "");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("curl is an unknown channel type.", e.what());
    }
    std::unique_ptr<ipcam::IHttpChannel> device(
        CreateHttpChannel("cURL", PlainCredentials(), 3, "AcceptHttpCode=204, AcceptHttpCode=404"));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<unsigned short>{204, 404}),
              static_cast<ipcam::CCurlHttpChannel*>(device.get())->AcceptedStatuses());
    std::unique_ptr<ipcam::IHttpChannel> stream(CreateHttpChannel("CurlContinuous", PlainCredentials(), 3,
                                                                  "AcceptHttpCode=404"));
    // A continuous channel drops AcceptHttpCode, which is why the device options do not make a 404
    // acceptable on a stream.
    EXPECT_TRUE(static_cast<ipcam::CCurlHttpChannel*>(stream.get())->AcceptedStatuses().empty());
}

}  // namespace
