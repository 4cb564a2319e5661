// The device channel against real servers on 127.0.7.x: one request at a time, retries at the
// times of the retry schedule (fake clock), failure policies and error hooks, the https/http
// fall-back of the automatic scheme (on the fixed ports 443 and 80, an address per test), the
// working scheme, refused timers and destruction in flight.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/DeviceHttpChannel.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "tests/common/RecordCapture.h"
#include "tests/http/HttpTestSupport.h"

using httptest::FaultServer;
using ipcam::CDeviceHttpChannel;
using ipcam::CRequestList;

namespace {

// These two codes count as answers besides ordinary success, so status/404 reaches a response
// call-back in one of the tests, while 500 and 503 stay failures that go through the policies and
// error hooks.
const char* const kAccept = "AcceptHttpCode=204, AcceptHttpCode=404";

// --- peers -----------------------------------------------------------------------------------

bool Openssl(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunCommand(argv, log) == 0;
}

// ca.pem/ca.key, and camera.pem/camera.key for the address signed by it; self.pem/self.key
// self-signed for the same address.
bool MakeCertificates(const std::string& root, const std::string& address) {
    const std::string log = root + "/openssl.log";
    const std::string key = "ec_paramgen_curve:prime256v1";
    // The extension file has to exist before the third command reads it through -extfile. The
    // address goes in as an IP entry of subjectAltName, because a client that connects to an IP
    // literal checks the certificate against such entries and not against a name like CN=camera.
    testsupport::WriteTextFile(root + "/camera.ext", "subjectAltName=IP:" + address +
                                                         "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // The chain stops at the first command that fails, and its order matters: signing camera.pem
    // needs ca.pem and ca.key from the first command and camera.csr from the second. The
    // self-signed pair depends on none of them.
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", key, "-nodes", "-keyout", root + "/ca.key", "-out",
                    root + "/ca.pem", "-days", "2", "-subj", "/CN=Device Channel Test CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                   log) &&
           Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", key, "-nodes", "-keyout", root + "/camera.key", "-out",
                    root + "/camera.csr", "-subj", "/CN=camera"},
                   log) &&
           Openssl({"x509", "-req", "-in", root + "/camera.csr", "-CA", root + "/ca.pem", "-CAkey", root + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-out", root + "/camera.pem", "-extfile", root + "/camera.ext"},
                   log) &&
           Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", key, "-nodes", "-keyout", root + "/self.key", "-out",
                    root + "/self.pem", "-days", "2", "-subj", "/CN=selfcam", "-addext", "subjectAltName=IP:" + address},
                   log);
}

// nginx with the given server blocks ("@ROOT@" is its run directory).
class Nginx {
public:
    // If no nginx program is found, the constructor returns before anything is written or started
    // and started_ stays false, so a test has to check Started() before it relies on the peer.
    Nginx(const std::string& root, const std::string& servers, const std::string& address,
          const std::vector<int>& ports)
        : root_(root) {
        const std::string nginx = testsupport::FindProgram("nginx");
        if (nginx.empty()) return;
        // The five temp paths of the configuration lie below this directory. nginx creates the
        // last component of each path but not its parent, so the parent has to be there before the
        // start.
        mkdir((root_ + "/tmp").c_str(), 0700);
        std::string conf =
            "user root;\nworker_processes 1;\ndaemon off;\npid @ROOT@/nginx.pid;\nerror_log @ROOT@/error.log;\n"
            "events { worker_connections 64; }\nhttp {\n access_log @ROOT@/access.log;\n"
            " client_body_temp_path @ROOT@/tmp/body;\n proxy_temp_path @ROOT@/tmp/proxy;\n"
            " fastcgi_temp_path @ROOT@/tmp/fastcgi;\n uwsgi_temp_path @ROOT@/tmp/uwsgi;\n"
            " scgi_temp_path @ROOT@/tmp/scgi;\n default_type text/plain;\n" +
            servers + "}\n";
        // The search goes on at the place of the last replacement, so the text just inserted is
        // scanned as well. The run directory's own path must therefore not contain the marker, or
        // the loop would not end. The 6 is the length of "@ROOT@".
        for (std::string::size_type at = conf.find("@ROOT@"); at != std::string::npos; at = conf.find("@ROOT@", at)) {
            conf.replace(at, 6, root_);
        }
        testsupport::WriteTextFile(root_ + "/nginx.conf", conf);
        started_ = process_.Start({nginx, "-p", root_, "-c", root_ + "/nginx.conf", "-e", root_ + "/error.log"},
                                  root_ + "/nginx.out");
        // The short-circuit keeps the first failure: once started_ is false, whether from Start or
        // from one port, the remaining ports are not waited for.
        for (int port : ports) started_ = started_ && process_.WaitForPort(address, port);
    }
    bool Started() const { return started_; }
    // Requests in the access log whose line contains the fragment.
    int Count(const std::string& fragment) const {
        // The log is read afresh on each call, so the count follows a running server. It counts
        // matching lines and not matches: a line that holds the fragment twice still adds one.
        std::stringstream in(testsupport::ReadTextFile(root_ + "/access.log"));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    std::string root_;
    bool started_ = false;
    testsupport::PeerProcess process_;
};

// Paths of the fault server's requests, in arrival order.
std::vector<std::string> Requested(const FaultServer& server) {
    // Log lines that don't begin with "REQ " are passed over, among them the "CONN " ones. A
    // request line is split at white space, so "REQ 3 GET /hello?b" gives "/hello?b": the leading
    // slash and the query are part of the result.
    std::vector<std::string> paths;
    for (const std::string& line : server.LogLines()) {
        if (line.compare(0, 4, "REQ ") != 0) continue;
        std::stringstream in(line);
        std::string tag, number, method, path;
        in >> tag >> number >> method >> path;
        paths.push_back(path);
    }
    return paths;
}

// --- what the channel tells ------------------------------------------------------------------

struct ObserverEvent {
    char kind;  // 'E' failure, 'C' answer
    int scheme;
    std::string path;
    // Stays false for answers. For failures it is what the channel announced, which covers both a
    // retry after the delay and an immediate switch from https to http.
    bool willRetry;
    int code;
    std::string data;
    int64_t atMs;  // fake monotonic time
};

// Notes each call and then passes it on to the base class, so the status reports and log lines
// that the tests read from capture_ still arise. The event is stored first, with the fake time at
// which the channel made the call.
class RecordingObserver : public ipcam::CConnectionStatusObserver {
public:
    explicit RecordingObserver(int device) : CConnectionStatusObserver(device) {}
    void OnNetworkError(int scheme, const std::string& path, bool willRetry, unsigned short code, const char* data,
                        unsigned int length) override {
        // The length includes the terminating zero: "status 500" arrives with length 11 and is
        // stored as 10 characters. Null data or a zero length gives an empty string, which also
        // keeps length - 1 from wrapping around to a huge unsigned value.
        events.push_back({'E', scheme, path, willRetry, code,
                          data && length ? std::string(data, length - 1) : std::string(), ipcam::MonoMillis()});
        CConnectionStatusObserver::OnNetworkError(scheme, path, willRetry, code, data, length);
    }
    void OnConnected(int scheme, const std::string& path) override {
        events.push_back({'C', scheme, path, false, 0, std::string(), ipcam::MonoMillis()});
        CConnectionStatusObserver::OnConnected(scheme, path);
    }
    // The failures only, in order.
    std::vector<ObserverEvent> Errors() const {
        // The result is a vector of copies, so a caller that wants to keep one event beyond the
        // expression has to copy it out, as the automatic scheme test does with its first failure.
        std::vector<ObserverEvent> out;
        for (const ObserverEvent& e : events)
            if (e.kind == 'E') out.push_back(e);
        return out;
    }
    int Count(char kind) const {
        int n = 0;
        for (const ObserverEvent& e : events) n += e.kind == kind;
        return n;
    }
    std::vector<ObserverEvent> events;
};

// Sockets and servers run in real time while retry timers follow clock_. A retry therefore doesn't
// come due however long the loop turns, until a test moves the clock; that is what lets the tests
// check "not yet" and "now" a tenth of a second apart.
class DeviceChannelTest : public ::testing::Test {
protected:
    DeviceChannelTest() { ipcam::SetClockSource(&clock_); }
    // The channel goes first, while the observer, the HTTP channel and the executor it was given
    // still exist. The executor is not a member, so a limit of 0 set by a test has to be taken
    // back here. The clock source is cleared last, before clock_ itself is destroyed and the
    // pointer would dangle.
    ~DeviceChannelTest() override {
        device_.reset();
        GetDelayedExecutor()->SetTaskLimit(ipcam::CDelayedExecutor::kDefaultTaskLimit);
        ipcam::SetClockSource(nullptr);
    }

    // Builds a fresh channel, destroying the previous one first. The returned reference is good
    // until the next call or until device_ is reset, and http_ then belongs to the new channel as
    // well. The observer's events and the collected answers are kept, so a test that loops over
    // cases clears what it wants to count anew.
    CDeviceHttpChannel& MakeChannel(int mode, const std::string& host, int port,
                                    const std::string& options = kAccept, uint32_t connectTimeout = 5) {
        device_.reset();
        http_ = loop_.NewChannel("cURL", options);
        // The interval is fetched through a function and not copied, so a test can change
        // secondsPerConnect_ while the channel is running and see the schedule follow.
        RetrySchedule schedule([this] { return secondsPerConnect_; });
        schedule.connectTimeoutSeconds = connectTimeout;
        schedule.transferTimeoutSeconds = 10;
        // The name begins the "Connected using ..." log lines, which the automatic scheme test
        // looks for with the camera's address in front.
        observer_.SetName(host);
        device_.reset(new CDeviceHttpChannel(ConnectionSettings(mode, host, static_cast<unsigned short>(port)),
                                             schedule, http_, GetDelayedExecutor(), &observer_));
        return *device_;
    }
    // The completion stores the bare pointer as an identity to compare with. It doesn't keep the
    // list alive, so entries of completions_ must not be dereferenced.
    boost::shared_ptr<CRequestList> NewList() {
        return boost::make_shared<CRequestList>(
            [this](const boost::shared_ptr<CRequestList>& list, bool done) {
                completions_.push_back(list.get());
                EXPECT_TRUE(done);
            });
    }
    // A response call-back that notes "<name>:<body>".
    ipcam::HttpResponseCallback Note(const std::string& name, bool result = false) {
        // The call-back gets a length that counts the terminating zero, so one is taken off:
        // "hello" comes with 6 and is noted as 5 characters. A zero length gives an empty body.
        // The name is captured by value because the request outlives the caller's string.
        return [this, name, result](const char* data, unsigned int length) {
            answers_.push_back(name + ":" + std::string(data, length ? length - 1 : 0));
            return result;
        };
    }
    bool RunUntil(const std::function<bool()>& done, int ms = 10000) {
        return loop_.RunUntil(done, std::chrono::milliseconds(ms));
    }
    void Passes(int n) {
        for (int i = 0; i < n; ++i) loop_.Pass(5);
    }
    // Moves the fake clock and lets the loop run what became due.
    void Advance(double seconds) {
        // Rounding instead of truncating matters here: a value such as 14.9 has no exact binary
        // form, and a product just below the whole millisecond would lose one. The retry due at
        // that moment would then not start and the test would wait in vain.
        clock_.AdvanceMillis(std::llround(seconds * 1000));
        Passes(3);
    }
    int64_t NowMs() { return ipcam::MonoMillis(); }

    ipcam::FakeClock clock_;
    testsupport::RecordCapture capture_;
    httptest::HttpLoop loop_;
    RecordingObserver observer_{9};
    std::vector<CRequestList*> completions_;
    std::vector<std::string> answers_;
    // With 300 the schedule test sees steps of 15 s during the first 300 s of failing and 30 s
    // after that. Smaller values cap the interval: 20 gives 20 s.
    int secondsPerConnect_ = 300;
    ipcam::IHttpChannel* http_ = nullptr;
    // Declared last, so it would be destroyed before the observer and the loop even without the
    // reset in the destructor.
    std::unique_ptr<CDeviceHttpChannel> device_;
};

// --- without contacting anything ----------------------------------------------------------------

TEST(DeviceChannelUrl, BaseUrlsAndHosts) {
    struct UrlCase {
        int mode;
        const char* host;
        unsigned short port;
        const char* url;
    };
    // Mode 1 gives http, modes 0 and 3 give https, and mode 2 starts on https. A port of 0 is left
    // out of the URL, whereas an explicit 443 is written even though it is the default of https.
    const UrlCase cases[] = {
        {1, "192.0.2.10", 81, "http://192.0.2.10:81/"},
        {1, "192.0.2.10", 0, "http://192.0.2.10/"},
        {2, "192.0.2.10", 81, "https://192.0.2.10/"},  // automatic: each scheme on its default port
        {3, "192.0.2.10", 8443, "https://192.0.2.10:8443/"},
        {0, "cam.example", 443, "https://cam.example:443/"},
        {1, "[2001:db8::1]", 8080, "http://[2001:db8::1]:8080/"},
    };
    // A private executor, declared before the channels so that it outlives them. RunAllDue below
    // then runs just what these channels have queued, with no loop and no fake clock.
    ipcam::CDelayedExecutor executor;
    for (const UrlCase& c : cases) {
        CDeviceHttpChannel channel(ConnectionSettings(c.mode, c.host, c.port), RetrySchedule([] { return 300; }),
                                   nullptr, &executor, nullptr);
        EXPECT_EQ(c.url, channel.BuildUrl()) << c.mode << " " << c.host;
        EXPECT_EQ(0, channel.GetWorkingScheme());
        EXPECT_TRUE(channel.IsIdle());
        // Without an HTTP channel a request fails instead of being sent.
        int failures = 0;
        // The request has policy 1 and its hook leaves the decision to the policy, so the failure
        // gives it up. This empties the channel, and only because of that can the second list be
        // installed further down.
        auto list = boost::make_shared<CRequestList>(ipcam::RequestListCompletion());
        list->AddGet("x", 1, ipcam::HttpResponseCallback(), ipcam::kRequestBack,
                     [&failures](bool&, unsigned short code, const char*, unsigned int) {
                         EXPECT_EQ(102, code);
                         ++failures;
                         return ipcam::kOverrideByPolicy;
                     });
        ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
        // SetRequestList merely queued the send. The attempt is made here, and it fails because
        // there is no HTTP channel to carry it.
        executor.RunAllDue();
        EXPECT_EQ(1, failures);
        EXPECT_TRUE(channel.IsIdle());
        // An answer handed to the channel without an HTTP channel to ask for the effective URL
        // counts on the current scheme.
        bool answered = false;
        auto answering = boost::make_shared<CRequestList>(ipcam::RequestListCompletion());
        answering->AddGet("y", 1,
                          [&answered](const char*, unsigned int) {
                              answered = true;
                              return true;
                          },
                          ipcam::kRequestBack);
        ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(answering));
        // The answer is handed over while the send is still queued, so no attempt has failed yet
        // and the first record of the list is the one answered. The length 3 is "ok" with its
        // terminating zero.
        EXPECT_TRUE(channel.OnResponse("ok", 3));
        EXPECT_TRUE(answered);
        // The automatic mode has not switched at this point, so it counts as https (2) like modes
        // 0 and 3; mode 1 is the one that yields http (1).
        EXPECT_EQ(c.mode == 1 ? 1 : 2, channel.GetWorkingScheme());
        executor.RunAllDue();
        EXPECT_TRUE(channel.IsIdle());
    }

    // Names may have hyphens and underscores inside a label, and an IPv6 address is taken in
    // brackets, the form in which BuildUrl can put a port behind it.
    for (const char* good : {"127.0.0.1", "192.0.2.10", "cam.example", "cam-1.site_a.example", "[::1]",
                             "[2001:db8::1]", "localhost"}) {
        EXPECT_TRUE(ipcam::IsValidCameraHost(good)) << good;
    }
    // Most of these would change the meaning of the URL if they were pasted into it: a path, user
    // information, a second port, a query, a fragment or a line break that starts another header.
    // Others are malformed in themselves: empty labels, a hyphen at either end, brackets around
    // something that is not an IPv6 address. Zone identifiers and percent escapes are refused too.
    for (const char* bad : {"", "a/b", "user@cam", "cam:80", "::1", "[::1", "[cam]", "a..b", "-cam", "cam-", "c am",
                            "cam\r\nHost: x", "cam?x", "cam#x", "[fe80::1%eth0]", "cam%2fx"}) {
        EXPECT_FALSE(ipcam::IsValidCameraHost(bad)) << bad;
    }
}

TEST(DeviceChannelList, PositionsKeepTheCursorOnItsRequest) {
    auto list = boost::make_shared<CRequestList>(ipcam::RequestListCompletion());
    list->AddGet("b", 1, ipcam::HttpResponseCallback(), ipcam::kRequestBack);
    list->AddGet("/a", 1, ipcam::HttpResponseCallback(), ipcam::kRequestFront);  // leading '/' dropped
    list->AddGet("c", 1, ipcam::HttpResponseCallback(), ipcam::kRequestBack);
    // Nothing is loaded yet, so inserting at the cursor (0) puts the request in front of the one
    // standing there. The steps give [b], [a, b], [a, b, c] and now [a0, a, b, c].
    list->AddGet("a0", 1, ipcam::HttpResponseCallback(), ipcam::kRequestAtCursor);
    ASSERT_EQ(4u, list->Size());
    EXPECT_EQ("a0", list->Record(0).path);
    EXPECT_EQ("a", list->Record(1).path);

    // Loaded (as when a channel sends it): additions never take the request's place.
    ipcam::HttpActiveRequest active;
    // From here on a0 is the request being sent. "next" goes behind it instead of taking its
    // index, and "front" shifts it by one, so the cursor moves from 0 to 1 and the list reads
    // [front, a0, next, a, b, c].
    list->LoadCurrentRequest(active);
    EXPECT_EQ("a0", active.path);
    list->AddGet("next", 1, ipcam::HttpResponseCallback(), ipcam::kRequestAtCursor);
    list->AddGet("front", 1, ipcam::HttpResponseCallback(), ipcam::kRequestFront);
    EXPECT_EQ(1u, list->Cursor());
    EXPECT_EQ("a0", list->Record(list->Cursor()).path);
    EXPECT_EQ("next", list->Record(list->Cursor() + 1).path);
    EXPECT_EQ("front", list->Record(0).path);

    // The answer goes to the loaded request; the next one is the one added at the cursor.
    EXPECT_FALSE(active.response("x", 2));
    // Calling the response moved the cursor from 1 to 2, which is where "next" stands. "front"
    // lies before the cursor and is not what gets loaded.
    EXPECT_EQ(2u, list->Cursor());
    list->LoadCurrentRequest(active);
    EXPECT_EQ("next", active.path);

    // Loading needs a shared pointer to the list itself, and a list on the stack has none, hence
    // the exception. Lists meant for a channel have to be created with make_shared.
    CRequestList plain{ipcam::RequestListCompletion()};  // not held by a shared pointer
    plain.AddGet("x", 1, ipcam::HttpResponseCallback(), 1);
    EXPECT_THROW(plain.LoadCurrentRequest(active), boost::bad_weak_ptr);
}

// --- one request at a time -------------------------------------------------------------------

TEST_F(DeviceChannelTest, OneRequestAtATimeEvenWithSlowAnswers) {
    FaultServer server("127.0.7.1");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    for (int i = 1; i <= 3; ++i) {
        // The number in the query sets the three otherwise equal requests apart, both in the
        // server's log and in the noted answers, so their order can be checked.
        const std::string path = "slow/1000?n=" + std::to_string(i);
        list->AddGet(path.c_str(), 1, Note(path), ipcam::kRequestBack);
    }
    auto second = NewList();
    second->AddGet("hello?second", 1, Note("second"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));

    // Sampled on each turn of the loop as requests seen by the server minus answers received. The
    // final value has to be exactly 1: 2 would mean that a request was sent before the previous
    // answer had come.
    int maxOutstanding = 0;
    bool secondInstalled = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            const int requested = static_cast<int>(Requested(server).size());
            const int answered = static_cast<int>(answers_.size());
            EXPECT_LE(answered, requested);
            maxOutstanding = std::max(maxOutstanding, requested - answered);
            // Another list waits until the first one is through.
            if (!secondInstalled) {
                // The second list is offered on every turn, which covers the states between the
                // requests of the first list too. A refused offer must leave the list as it was,
                // since the same object is offered again until it is taken after the third answer.
                const int r = channel.SetRequestList(second);
                secondInstalled = r == ipcam::kListInstalled;
                if (secondInstalled) {
                    EXPECT_EQ(3, answered);
                } else {
                    EXPECT_TRUE(r == ipcam::kListBusy || r == ipcam::kListSendPending) << r;
                }
            }
            return answers_.size() == 4;
        },
        15000));
    EXPECT_EQ(1, maxOutstanding);
    EXPECT_EQ((std::vector<std::string>{"slow/1000?n=1:slow", "slow/1000?n=2:slow", "slow/1000?n=3:slow",
                                        "second:hello"}),
              answers_);
    EXPECT_EQ((std::vector<std::string>{"/slow/1000?n=1", "/slow/1000?n=2", "/slow/1000?n=3", "/hello?second"}),
              Requested(server));
    // One connection for all of them; connected reported once.
    EXPECT_EQ(1, server.Count("CONN ") - 1);
    // Each of the four answers is told to the observer, but the host gets one status report,
    // because the state changed just once, with the first answer.
    EXPECT_EQ(4, observer_.Count('C'));
    EXPECT_EQ(1u, capture_.XmlTexts(ipcam::kKindStatus).size());
    EXPECT_EQ(1, channel.GetWorkingScheme());
    // The completion of a list arrives after its last answer and not together with it, so the loop
    // has to run on before the order can be compared.
    ASSERT_TRUE(RunUntil([&] { return completions_.size() == 2; }));
    EXPECT_EQ(list.get(), completions_[0]);
    EXPECT_EQ(second.get(), completions_[1]);
    EXPECT_TRUE(channel.IsIdle());
}

TEST_F(DeviceChannelTest, SetRequestListResultsInEachState) {
    FaultServer server("127.0.7.2");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto other = NewList();
    other->AddGet("hello?other", 1, Note("other"), ipcam::kRequestBack);
    // A start value that is replaced only if the handler runs, so a handler that was not called
    // shows up in the comparison below.
    int insideHandler = -100;

    auto list = NewList();
    // The handler runs when its own request is answered but status/500 has not been sent. The
    // channel is not in flight at that moment, yet it refuses the other list because the current
    // one still has a request to send.
    list->AddGet("slow/300", 1,
                 [&](const char*, unsigned int) {
                     insideHandler = channel.SetRequestList(other);  // between two requests of the list
                     return false;
                 },
                 ipcam::kRequestBack);
    // Policy 0 makes the failure lead to a retry, which brings the channel into the last state
    // checked here: a timer running and nothing in flight.
    list->AddGet("status/500", 0, Note("failing"), ipcam::kRequestBack);

    EXPECT_EQ(ipcam::kListInvalid, channel.SetRequestList(NewList()));  // nothing to send
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    EXPECT_EQ(ipcam::kListSendPending, channel.SetRequestList(other));  // queued
    ASSERT_TRUE(RunUntil([&] { return channel.IsInFlight(); }));
    EXPECT_EQ(ipcam::kListBusy, channel.SetRequestList(other));  // in flight
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; }));
    EXPECT_EQ(ipcam::kListUnsent, insideHandler);
    // A task number of at least 1 stands for a timer that is set, here the one for the retry.
    EXPECT_GE(channel.SendTask(), 1);
    EXPECT_EQ(ipcam::kListSendPending, channel.SetRequestList(other));  // waiting for the retry
    // None of these changed anything.
    EXPECT_EQ(list, channel.RequestList());
    // A refused list is not attached to the channel and its cursor has not moved, so its owner can
    // offer it again unchanged.
    EXPECT_EQ(nullptr, other->Channel());
    EXPECT_EQ(0u, other->Cursor());
    EXPECT_EQ(channel.RequestList().get(), list.get());
    EXPECT_EQ(2u, Requested(server).size());
}

// --- retries on the fake clock -----------------------------------------------------------------

TEST_F(DeviceChannelTest, RetriesAtTheScheduledTimes) {
    FaultServer server("127.0.7.3");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    list->AddGet("status/500", 0, Note("never"), ipcam::kRequestBack);
    // Taken right before the list is installed. The fake clock stands still until the first
    // Advance, so the first attempt happens at exactly this time.
    const int64_t start = NowMs();
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    auto attempts = [&] { return static_cast<int>(Requested(server).size()); };
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; }));
    EXPECT_TRUE(observer_.Errors().back().willRetry);
    EXPECT_EQ(500, observer_.Errors().back().code);

    // Every 15 s during the first 300 s of failing.
    int expected = 1;
    for (int64_t due = 15; due < 300; due += 15) {
        // The step is worked out from the start and not from the last step, so rounding can't add
        // up. For due = 30 the clock stands at start + 15000, which gives 15 - 0.1 = 14.9 s
        // without an attempt, and the 0.1 s that follow bring it.
        Advance((start + due * 1000 - NowMs()) / 1000.0 - 0.1);
        EXPECT_EQ(expected, attempts()) << "before " << due;
        Advance(0.1);
        ++expected;
        // Waiting for the failure, and not just for the request to arrive, is needed: the next
        // timer is set when the failure is handled. Moving the clock earlier would count as time
        // spent in the attempt.
        ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; })) << due;
        EXPECT_EQ(expected, attempts()) << "at " << due;
    }
    // The attempt at 300 s is the last of the 15 s steps; from then on 30 s.
    Advance((start + 300000 - NowMs()) / 1000.0);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    Advance(29.9);
    EXPECT_EQ(expected, attempts());
    Advance(0.1);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    // A smaller SecondsPerConnect takes effect at the next retry; 0 counts as 1 s.
    secondsPerConnect_ = 20;
    // The timer set at the last failure still has its 30 s, because the interval is read when a
    // timer is set. The 20 s apply from the failure that follows this step.
    Advance(30);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    Advance(19.9);
    EXPECT_EQ(expected, attempts());
    Advance(0.1);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    secondsPerConnect_ = 0;
    // The same delay in effect: the pending timer was set with 20 s, and only the next one uses
    // the value 0 and waits 1 s.
    Advance(20);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    Advance(0.9);
    EXPECT_EQ(expected, attempts());
    Advance(0.1);
    ++expected;
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == expected; }));
    // Every failure was reported to the host once (Status 500), every one logged.
    EXPECT_EQ(1u, capture_.XmlTexts(ipcam::kKindStatus).size());
    // The count is 26 by now: one attempt at the start, 19 in the loop (15 s to 285 s), the one at
    // 300 s, and five more after 30, 30, 20, 20 and 1 seconds.
    EXPECT_EQ(static_cast<size_t>(expected), capture_.LogTexts(25).size());
    EXPECT_TRUE(answers_.empty());
    EXPECT_TRUE(completions_.empty());
}

TEST_F(DeviceChannelTest, TimeSpentInTheAttemptIsTakenOffTheWait) {
    FaultServer server("127.0.7.4");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    list->AddGet("status/503", 0, Note("never"), ipcam::kRequestBack);
    const int64_t start = NowMs();
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return channel.IsInFlight(); }));
    // The attempt "takes" 13 s: the next one starts 15 s after its start, 2 s after the failure.
    clock_.AdvanceSeconds(13);
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; }));
    // 13 s and 1.9 s make 14.9 s since the start of the attempt, just short of the 15 s interval.
    Advance(1.9);
    EXPECT_EQ(1u, Requested(server).size());
    EXPECT_FALSE(channel.IsInFlight());
    // Again without the loop turns of Advance, since those could carry the attempt through to its
    // failure before the next line gets to see it in flight.
    clock_.AdvanceMillis(100);
    ASSERT_TRUE(RunUntil([&] { return channel.IsInFlight(); }));
    EXPECT_EQ(start + 15000, NowMs());
    // One that takes longer than the interval is followed at once.
    clock_.AdvanceSeconds(40);
    ASSERT_TRUE(RunUntil([&] { return Requested(server).size() == 3; }));
}

// --- failure policies, hooks ---------------------------------------------------------------------

TEST_F(DeviceChannelTest, PolicyZeroSendsTheListAgainFromItsFirstRequest) {
    FaultServer server("127.0.7.5");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    list->AddGet("hello?a", 1, Note("a"), ipcam::kRequestBack);
    list->AddGet("hello?b", 1, Note("b"), ipcam::kRequestBack);
    // The policy that counts is the one of the failing request. The first two have policy 1, yet
    // they are sent again because the restart that policy 0 causes begins at the head of the list.
    // Handlers of such a list must expect to be called more than once.
    list->AddGet("status/500?c", 0, Note("c"), ipcam::kRequestBack,
                 [](bool&, unsigned short, const char*, unsigned int) { return ipcam::kOverrideByPolicy; });
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; }));
    EXPECT_EQ((std::vector<std::string>{"/hello?a", "/hello?b", "/status/500?c"}), Requested(server));
    Advance(14.9);
    EXPECT_EQ(3u, Requested(server).size());
    Advance(0.1);
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 2; }));
    EXPECT_EQ((std::vector<std::string>{"/hello?a", "/hello?b", "/status/500?c", "/hello?a", "/hello?b",
                                        "/status/500?c"}),
              Requested(server));
    // The failing time counts from the first failure of the list, not from the restart.
    EXPECT_TRUE(completions_.empty());
    // A list that restarts still occupies the channel: it is neither completed nor replaceable
    // while it waits.
    EXPECT_TRUE(channel.IsBusy());
}

TEST_F(DeviceChannelTest, ErrorHookOverridesThePolicy) {
    FaultServer server("127.0.7.6");
    ASSERT_TRUE(server.Started());
    struct HookCase {
        const char* name;
        int policy;
        ipcam::OverrideResult result;
        bool retry;
        bool resent;  // the failed request goes out again after the delay
    };
    // The hook's retry flag counts only together with kOverrideDecided. In the last case the hook
    // sets it to true but returns 7, so policy 1 decides and the request is given up.
    const HookCase cases[] = {
        {"decides retry over give-up policy", 1, ipcam::kOverrideDecided, true, true},
        {"decides give-up over restart policy", 0, ipcam::kOverrideDecided, false, false},
        {"leaves it to give-up policy", 1, ipcam::kOverrideByPolicy, false, false},
        {"leaves it to restart policy", 0, ipcam::kOverrideByPolicy, false, true},
        {"any other value is the policy's", 1, 7, true, false},
    };
    int round = 0;
    for (const HookCase& c : cases) {
        ++round;
        // This also destroys the channel of the previous round, whose list may still wait for a
        // retry. Its hook refers to local variables of that round, so the old channel has to go
        // before the loop turns again.
        CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
        observer_.events.clear();
        completions_.clear();
        // The server and its log last through all rounds. The round number in the path lets each
        // round count its own requests.
        const std::string failing = "status/500?r=" + std::to_string(round);
        const std::string next = "hello?r=" + std::to_string(round);
        int hookCalls = 0;
        auto list = NewList();
        list->AddGet(failing.c_str(), c.policy, Note("failing"), ipcam::kRequestBack,
                     [&](bool& retry, unsigned short code, const char* data, unsigned int length) {
                         ++hookCalls;
                         EXPECT_TRUE(retry);  // preset
                         EXPECT_EQ(500, code);
                         EXPECT_EQ("status 500", std::string(data, length - 1));
                         retry = c.retry;
                         return c.result;
                     });
        list->AddGet(next.c_str(), 1, Note("next"), ipcam::kRequestBack);
        ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
        ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; })) << c.name;
        EXPECT_EQ(c.resent, observer_.Errors()[0].willRetry) << c.name;
        if (!c.resent) {
            // Giving up a request doesn't stop the list: the next request goes out without any
            // move of the clock, and the list is completed after it.
            ASSERT_TRUE(RunUntil([&] { return server.Count("REQ ", next) == 1 && completions_.size() == 1; }))
                << c.name;
            EXPECT_FALSE(channel.IsBusy()) << c.name;
            continue;
        }
        // The failing request stands first, so retrying it alone and restarting the list look the
        // same here: it is sent a second time after 15 s, and the one behind it is still not sent.
        Advance(15);
        ASSERT_TRUE(RunUntil([&] { return hookCalls == 2; })) << c.name;
        EXPECT_EQ(2, server.Count("REQ ", "/" + failing)) << c.name;
        EXPECT_EQ(0, server.Count("REQ ", next)) << c.name;
    }
}

TEST_F(DeviceChannelTest, ARequestAppendedAfterTheLastWasGivenUpIsSent) {
    FaultServer server("127.0.7.7");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    list->AddGet("status/500", 1, Note("failing"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 1; }));
    EXPECT_FALSE(observer_.Errors()[0].willRetry);
    // Given up as the last request: the channel is free at once, like after an answer.
    EXPECT_FALSE(channel.IsBusy());
    EXPECT_TRUE(channel.IsIdle());
    // A list without a channel is detached, which is what allows its owner to add to it and
    // install it again.
    EXPECT_EQ(nullptr, list->Channel());

    // The owner adds to the list it still holds and hands it over again: sending goes on where it
    // stopped (the given-up request is not sent again).
    list->AddGet("hello?late", 1, Note("late"), ipcam::kRequestBack);
    // The cursor stands behind the request that was given up, so the appended one is the next to
    // be sent. The server's log below shows /status/500 once.
    EXPECT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1; }));
    EXPECT_EQ("late:hello", answers_[0]);
    EXPECT_EQ((std::vector<std::string>{"/status/500", "/hello?late"}), Requested(server));
    ASSERT_TRUE(RunUntil([&] { return !completions_.empty(); }));
    Passes(3);
    // The list was installed twice and may have been completed more than once, so the number is
    // left open and just the identity is checked.
    for (CRequestList* done : completions_) EXPECT_EQ(list.get(), done);

    // A new list is taken as well, and a list whose owner dropped it is not completed.
    auto fresh = NewList();
    // The handler captures the variable by reference and clears it while the list is being
    // answered. The channel has to get through the rest of the answer without the owner's pointer
    // keeping the list alive.
    fresh->AddGet("status/404", 1,
                  [&](const char* data, unsigned int length) {
                      answers_.push_back("fresh:" + std::string(data, length - 1));
                      fresh.reset();  // the owner lets go of its list while it is answered
                      return false;
                  },
                  ipcam::kRequestBack);
    const size_t before = completions_.size();
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(fresh));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 2; }));
    EXPECT_EQ("fresh:status 404", answers_[1]);  // 404 is an accepted answer
    // A few more turns give a completion the chance to arrive, so that the unchanged count means
    // something.
    Passes(5);
    EXPECT_EQ(before, completions_.size());
}

TEST_F(DeviceChannelTest, ThrowingHandlersLeaveTheChannelAbleToSend) {
    FaultServer server("127.0.7.8");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    // An exception from a response call-back is caught and logged with its text, and the request
    // counts as answered: the list goes on with the next one.
    list->AddGet("hello?throws", 1, [](const char*, unsigned int) -> bool { throw std::runtime_error("bad answer"); },
                 ipcam::kRequestBack);
    // The thrown value is not a std::exception and has no text, which is why the log speaks of an
    // unknown exception. It must not leave the channel waiting for a decision.
    list->AddGet("status/500?hook", 0, Note("never"), ipcam::kRequestBack,
                 [](bool&, unsigned short, const char*, unsigned int) -> ipcam::OverrideResult { throw 42; });
    list->AddGet("hello?after", 1, Note("after"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1 && completions_.size() == 1; }));
    EXPECT_EQ("after:hello", answers_[0]);
    EXPECT_TRUE(capture_.HasLog("HTTP request hello?throws: answer handler failed: bad answer", 75));
    EXPECT_TRUE(capture_.HasLog("HTTP request status/500?hook: error handler failed: unknown exception", 75));
    // The throwing hook gave its request up (policy 0 would have restarted the list).
    ASSERT_EQ(1, observer_.Count('E'));
    EXPECT_FALSE(observer_.Errors()[0].willRetry);

    auto next = NewList();
    next->AddGet("hello?next", 1, Note("next"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(next));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 2; }));
}

TEST_F(DeviceChannelTest, MethodsAndBodiesOfTheListReachTheServer) {
    FaultServer server("127.0.7.13");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto list = NewList();
    // http_ is set by MakeChannel, so the header and body objects can be made only after that
    // call.
    auto post = boost::make_shared<ipcam::SPostHeadersAndBody>(http_->CreateHeaders({}), "pana_alm=1&pana_port=1818");
    boost::shared_ptr<ipcam::IPutData> put = http_->CreatePutData();
    put->SetBody("put body");
    list->AddPost("echo/post", 1, Note("post"), ipcam::kRequestBack, post);
    list->AddPut("echo/put", put, 1, Note("put"), ipcam::kRequestBack);
    list->AddDelete("echo/delete", 1, Note("delete"), ipcam::kRequestBack);
    list->AddGet("echo/get", 1, Note("get"), ipcam::kRequestBack);
    post.reset();  // the record keeps the body
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 4; }));
    // The echo answers describe the request as the server received it. The order of the answers is
    // the order of the list, so index 0 is the POST, 1 the PUT, 2 the DELETE and 3 the GET.
    EXPECT_NE(std::string::npos, answers_[0].find("\"body\": \"pana_alm=1&pana_port=1818\""));
    EXPECT_NE(std::string::npos, answers_[0].find("\"method\": \"POST\""));
    EXPECT_NE(std::string::npos, answers_[1].find("\"body\": \"put body\""));
    EXPECT_NE(std::string::npos, answers_[1].find("\"method\": \"PUT\""));
    EXPECT_NE(std::string::npos, answers_[2].find("\"method\": \"DELETE\""));
    // Each set-up sets the whole method: the GET after them carries no body.
    EXPECT_NE(std::string::npos, answers_[3].find("\"method\": \"GET\""));
    EXPECT_NE(std::string::npos, answers_[3].find("\"length\": 0"));
}

TEST_F(DeviceChannelTest, HandlersMayInstallAListOrDeleteTheChannel) {
    FaultServer server("127.0.7.14");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    auto next = NewList();
    next->AddGet("hello?next", 1, Note("next"), ipcam::kRequestBack);
    int installed = -100;
    auto list = NewList();
    // In the handler of the last request the list has nothing left to send, so another list is
    // accepted at once. In the middle of a list the same call gives kListUnsent.
    list->AddGet("hello?first", 1,
                 [&](const char*, unsigned int) {
                     installed = channel.SetRequestList(next);  // the last answer of its list
                     return true;
                 },
                 ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1 && completions_.size() == 2; }));
    EXPECT_EQ(ipcam::kListInstalled, installed);
    EXPECT_EQ("next:hello", answers_[0]);
    // The first list is completed before the second, although the second was installed before the
    // first one's completion had been delivered.
    EXPECT_EQ(list.get(), completions_[0]);
    EXPECT_EQ(next.get(), completions_[1]);
    EXPECT_TRUE(channel.IsIdle());

    // An answer handler and an error hook that delete the channel they are called from.
    for (const char* path : {"hello?gone", "status/500?gone"}) {
        // The reference becomes invalid inside the handler, so nothing after RunUntil may use it;
        // the test looks at device_ and at the list instead.
        CDeviceHttpChannel& doomed = MakeChannel(1, server.Address(), server.Port());
        auto last = NewList();
        // The channel has to notice after each call-back that it is gone. For the error hook this
        // matters twice: it leaves the decision to policy 0, which would set a retry timer on the
        // deleted object.
        last->AddGet(path, 0,
                     [&](const char*, unsigned int) {
                         device_.reset();
                         return false;
                     },
                     ipcam::kRequestBack,
                     [&](bool&, unsigned short, const char*, unsigned int) {
                         device_.reset();
                         return ipcam::kOverrideByPolicy;
                     });
        last->AddGet("hello?never", 1, Note("never"), ipcam::kRequestBack);
        ASSERT_EQ(ipcam::kListInstalled, doomed.SetRequestList(last));
        ASSERT_TRUE(RunUntil([&] { return !device_; })) << path;
        // Longer than the 15 s of the first retry, so a timer left behind by the deleted channel
        // would fire within this step.
        Advance(20);
        EXPECT_EQ(0, server.Count("REQ ", "never")) << path;
        EXPECT_EQ(nullptr, last->Channel());
    }
}

TEST_F(DeviceChannelTest, RefusedTimersReturnTheChannelToIdle) {
    FaultServer server("127.0.7.9");
    ASSERT_TRUE(server.Started());
    CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
    ipcam::CDelayedExecutor* executor = GetDelayedExecutor();

    // The send itself: SetRequestList refuses without throwing, the observer hears of it.
    auto list = NewList();
    list->AddGet("hello?1", 1, Note("1"), ipcam::kRequestBack);
    // With a limit of 0 the executor takes no new task, which makes the very first step of a send
    // fail.
    executor->SetTaskLimit(0);
    EXPECT_EQ(ipcam::kListRefused, channel.SetRequestList(list));
    EXPECT_TRUE(channel.IsIdle());
    ASSERT_EQ(1, observer_.Count('E'));
    EXPECT_EQ(102, observer_.Errors()[0].code);
    EXPECT_EQ("http channel queue send", observer_.Errors()[0].data);
    EXPECT_FALSE(observer_.Errors()[0].willRetry);
    EXPECT_TRUE(capture_.HasLog("http channel queue send", 75));
    Passes(2);  // the owner hears that the list is off the channel
    ASSERT_EQ(1u, completions_.size());
    // The refusal did not use the request up. The cursor still stands on it, so the same list can
    // be installed again once timers are available.
    EXPECT_TRUE(list->HasUnsent());
    executor->SetTaskLimit(ipcam::CDelayedExecutor::kDefaultTaskLimit);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1 && completions_.size() == 2; }));

    // A retry.
    auto failing = NewList();
    failing->AddGet("status/500", 0, Note("never"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(failing));
    // The limit may be lowered only when the request is on its way. Any earlier, the send would be
    // refused instead of the retry.
    ASSERT_TRUE(RunUntil([&] { return channel.IsInFlight(); }));
    executor->SetTaskLimit(0);
    // Three failures in all: the refused send from above, the 500 with its announced retry, and
    // then the refusal of that retry.
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 3; }));
    EXPECT_TRUE(observer_.Errors()[1].willRetry);  // the failure itself
    EXPECT_EQ("http channel retry", observer_.Errors()[2].data);
    EXPECT_TRUE(channel.IsIdle());
    Passes(2);
    // Giving up the retry completes the list as well. The earlier two completions came from the
    // refused send and from the successful second try.
    EXPECT_EQ(3u, completions_.size());

    // The completion of a list: posted instead, so the owner still hears.
    executor->SetTaskLimit(ipcam::CDelayedExecutor::kDefaultTaskLimit);
    auto last = NewList();
    last->AddGet("hello?last", 1, Note("last"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(last));
    ASSERT_TRUE(RunUntil([&] { return channel.IsInFlight(); }));
    executor->SetTaskLimit(0);
    ASSERT_TRUE(RunUntil([&] { return completions_.size() == 4; }));
    EXPECT_EQ(last.get(), completions_.back());
    EXPECT_TRUE(capture_.HasLog("http channel request list on error 1 refused at the timer limit", 50));
    EXPECT_TRUE(channel.IsIdle());
}

TEST_F(DeviceChannelTest, DestroyingTheChannelCallsNothing) {
    FaultServer server("127.0.7.10");
    ASSERT_TRUE(server.Started());
    int calls = 0;
    auto count = [&calls](const char*, unsigned int) {
        ++calls;
        return false;
    };
    {
        CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
        auto list = NewList();
        list->AddGet("slow/500", 1, count, ipcam::kRequestBack,
                     [&calls](bool&, unsigned short, const char*, unsigned int) {
                         ++calls;
                         return ipcam::kOverrideByPolicy;
                     });
        ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
        // Waiting until the server has logged the request makes sure that an answer is under way
        // when the channel is destroyed.
        ASSERT_TRUE(RunUntil([&] { return server.Count("REQ ", "/slow/500") == 1; }));
        ASSERT_TRUE(channel.IsInFlight());
        device_.reset();
        EXPECT_EQ(nullptr, list->Channel());
    }
    // Turns the loop long enough for a late answer to arrive. If the transfer were still tied to
    // the channel, its call-backs would run now.
    loop_.RunFor(std::chrono::milliseconds(800));
    EXPECT_TRUE(http_->IsIdle());
    {
        // With a retry pending.
        CDeviceHttpChannel& channel = MakeChannel(1, server.Address(), server.Port());
        auto list = NewList();
        list->AddGet("status/500", 0, count, ipcam::kRequestBack);
        ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
        // The three conditions together mean that the failure has been reported and the retry
        // timer is set, so the channel is destroyed while it waits and not during a transfer.
        ASSERT_TRUE(RunUntil([&] { return channel.SendTask() >= 1 && !channel.IsInFlight() && observer_.Count('E'); }));
        device_.reset();
    }
    Advance(60);
    EXPECT_EQ(0, calls);
    EXPECT_TRUE(completions_.empty());
    EXPECT_EQ(0, observer_.Count('C'));
    // The one failure comes from the second channel, before its destruction. The first channel was
    // destroyed in flight and reported nothing.
    EXPECT_EQ(1, observer_.Count('E'));
    EXPECT_EQ((std::vector<std::string>{"/slow/500", "/status/500"}), Requested(server));
    // The destroyed channel took its retry timer out of the executor. A remaining task would still
    // refer to it.
    EXPECT_FALSE(GetDelayedExecutor()->HasTasks());
}

TEST_F(DeviceChannelTest, AHostThatIsNotAnAddressIsNeverContacted) {
    FaultServer server("127.0.7.11");
    ASSERT_TRUE(server.Started());
    // With port 0 this would reach the server as http://127.0.7.11:<port>/x?/hello.
    const std::string host = server.Address() + ":" + std::to_string(server.Port()) + "/x?";
    CDeviceHttpChannel& channel = MakeChannel(1, host, 0);
    auto list = NewList();
    list->AddGet("hello", 1, Note("hello"), ipcam::kRequestBack);
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    ASSERT_TRUE(RunUntil([&] { return completions_.size() == 1; }));
    ASSERT_EQ(1, observer_.Count('E'));
    EXPECT_EQ(3, observer_.Errors()[0].code);  // CURLE_URL_MALFORMAT
    EXPECT_TRUE(capture_.HasLog("camera not contacted", 75));
    EXPECT_TRUE(Requested(server).empty());
}

// --- working scheme through redirects ----------------------------------------------------------

TEST_F(DeviceChannelTest, WorkingSchemeIsTheSchemeOfTheAnswer) {
    const std::string address = "127.0.7.12";
    const std::string root = testsupport::MakeTempDir("device-redirect");
    ASSERT_TRUE(MakeCertificates(root, address));
    const int tls = testsupport::FreeTcpPort(address);
    const int plain = testsupport::FreeTcpPort(address);
    const std::string base = address + ":";
    {
        // The inner block destroys the nginx object before RemoveTree deletes the directory with
        // its configuration, logs and certificates.
        Nginx nginx(root,
                    " server { listen " + base + std::to_string(tls) +
                        " ssl; ssl_certificate @ROOT@/camera.pem; ssl_certificate_key @ROOT@/camera.key;\n"
                        "  location = /hello { return 200 \"tls\"; }\n"
                        "  location = /to-http { return 302 http://" + base + std::to_string(plain) + "/hello; } }\n"
                        " server { listen " + base + std::to_string(plain) + ";\n"
                        "  location = /hello { return 200 \"plain\"; }\n"
                        "  location = /to-https { return 302 https://" + base + std::to_string(tls) + "/hello; } }\n",
                    address, {tls, plain});
        ASSERT_TRUE(nginx.Started());
        // The test CA has to be named for the https cases, because the camera certificate is
        // signed by it and by nothing the system knows.
        const std::string options = std::string(kAccept) + ", TlsCaFile=" + root + "/ca.pem";
        struct RedirectCase {
            int mode;
            int port;
            const char* path;
            const char* body;
            int working;
        };
        // The working scheme follows the URL that finally answered and not the configured one: a
        // channel on http that is redirected to https gets the body "tls" and reports 2, and the
        // other way round 1.
        const RedirectCase cases[] = {
            {1, plain, "to-https", "tls", 2},
            {3, tls, "to-http", "plain", 1},
            {1, plain, "hello", "plain", 1},
            {3, tls, "hello", "tls", 2},
        };
        for (const RedirectCase& c : cases) {
            CDeviceHttpChannel& channel = MakeChannel(c.mode, address, c.port, options);
            answers_.clear();
            auto list = NewList();
            list->AddGet(c.path, 1, Note("r"), ipcam::kRequestBack);
            ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
            // A failure ends the wait too, so a broken case shows up in the comparison of the
            // answers right away instead of after the full time limit.
            ASSERT_TRUE(RunUntil([&] { return !answers_.empty() || observer_.Count('E') > 0; })) << c.path;
            ASSERT_EQ(std::vector<std::string>{std::string("r:") + c.body}, answers_) << c.path;
            EXPECT_EQ(c.working, channel.GetWorkingScheme()) << c.path;
            ASSERT_EQ('C', observer_.events.back().kind) << c.path;
            EXPECT_EQ(c.working, observer_.events.back().scheme) << c.path;
        }
    }
    testsupport::RemoveTree(root);
}

// --- automatic scheme on ports 443 and 80 ------------------------------------------------------

// What listens on port 443 of the camera's address (port 80 has the fault server).
enum class On443 { Nothing, Silent, PlainHttp, TrustedTls, SelfSigned, TrustedTls503 };

struct AutomaticCase {
    const char* name;
    const char* address;
    On443 on443;
    int firstCode;     // the https failure (0: https answers)
    bool fallsBack;    // http on port 80 is tried
};

// Takes over the whole fixture, so each parameter gets its own clock, loop, observer and record
// capture.
class AutomaticSchemeTest : public DeviceChannelTest, public ::testing::WithParamInterface<AutomaticCase> {};

TEST_P(AutomaticSchemeTest, FallsBackToHttpOnlyOnConnectErrors) {
    const AutomaticCase& c = GetParam();
    const std::string address = c.address;
    const std::string root = testsupport::MakeTempDir("device-auto");
    // Held by a pointer because one case stops this server in the middle of the test to make port
    // 80 refuse connections.
    std::unique_ptr<FaultServer> http(new FaultServer(address, 80));
    ASSERT_TRUE(http->Started()) << "port 80 on " << address;
    std::unique_ptr<FaultServer> silent;
    std::unique_ptr<Nginx> nginx;
    std::string options = kAccept;
    const std::string listen = " server { listen " + address + ":443";
    // Everything except /hello answers 503, so asking for "busy" gives an https failure that comes
    // from a working server and not from the connection.
    const std::string locations = " location = /hello { return 200 \"tls\"; } location / { return 503 \"busy\"; } }\n";
    switch (c.on443) {
    case On443::Nothing: break;
    case On443::Silent:
        // The connection is accepted but no TLS handshake follows, so the attempt ends with the
        // connect timeout. That is why the channel below gets 1 s instead of the default 5.
        silent.reset(new FaultServer(address, 443));
        ASSERT_TRUE(silent->Started());
        break;
    case On443::PlainHttp:
        nginx.reset(new Nginx(root, listen + ";" + locations, address, {443}));
        break;
    case On443::TrustedTls:
    case On443::TrustedTls503:
        ASSERT_TRUE(MakeCertificates(root, address));
        // Just the trusted cases name a CA file. The self-signed case leaves it out, so its
        // certificate can't be verified.
        options += ", TlsCaFile=" + root + "/ca.pem";
        nginx.reset(new Nginx(
            root, listen + " ssl; ssl_certificate @ROOT@/camera.pem; ssl_certificate_key @ROOT@/camera.key;" + locations,
            address, {443}));
        break;
    case On443::SelfSigned:
        ASSERT_TRUE(MakeCertificates(root, address));
        nginx.reset(new Nginx(
            root, listen + " ssl; ssl_certificate @ROOT@/self.pem; ssl_certificate_key @ROOT@/self.key;" + locations,
            address, {443}));
        break;
    }
    if (nginx) {
        ASSERT_TRUE(nginx->Started());
    }

    // Port 8080 is passed on purpose: the automatic mode ignores it and uses the default port of
    // each scheme, as the URL without a port shows.
    CDeviceHttpChannel& channel = MakeChannel(2, address, 8080, options, 1);
    EXPECT_EQ("https://" + address + "/", channel.BuildUrl());
    const char* path = c.on443 == On443::TrustedTls503 ? "busy" : "hello";
    auto list = NewList();
    list->AddGet(path, 0, Note("answer"), ipcam::kRequestBack);  // like identification: policy 0
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));

    if (c.firstCode == 0) {
        ASSERT_TRUE(RunUntil([&] { return !answers_.empty(); }));
        EXPECT_EQ("answer:tls", answers_[0]);
        EXPECT_EQ(2, channel.GetWorkingScheme());
        const std::vector<std::string> reports = capture_.XmlTexts(ipcam::kKindStatus);
        ASSERT_EQ(1u, reports.size());
        EXPECT_NE(std::string::npos, reports[0].find("HttpStatus=\"2\" Status=\"0\""));
        EXPECT_TRUE(capture_.HasLog(address + " Connected using https.", 25));
        // An https answer settles the scheme, so http on port 80 must not have been tried even
        // once.
        EXPECT_TRUE(Requested(*http).empty());
        testsupport::RemoveTree(root);
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') >= 1; }, 15000));
    const ObserverEvent first = observer_.Errors()[0];
    EXPECT_EQ(c.firstCode, first.code);
    EXPECT_EQ(2, first.scheme);
    EXPECT_TRUE(first.willRetry);  // switched, or retried by the list (policy 0)

    if (c.fallsBack) {
        // The switch happens without moving the fake clock: the http attempt follows the https
        // failure directly and doesn't wait for the retry delay.
        ASSERT_TRUE(RunUntil([&] { return !answers_.empty(); }, 15000));
        EXPECT_EQ("answer:hello", answers_[0]);
        EXPECT_EQ(1, channel.GetWorkingScheme());
        EXPECT_EQ(1, channel.CurrentScheme());
        EXPECT_EQ(std::vector<std::string>{"/hello"}, Requested(*http));
        EXPECT_TRUE(capture_.HasLog("https://" + address + "/hello https connection failed with error " +
                                        std::to_string(c.firstCode) + "; trying http",
                                    50));
        EXPECT_TRUE(capture_.HasLog(address + " Connected using http.", 25));
        const std::vector<std::string> reports = capture_.XmlTexts(ipcam::kKindStatus);
        // First the failure over https is reported to the host, then the connection over http,
        // each once.
        ASSERT_EQ(2u, reports.size());
        EXPECT_NE(std::string::npos, reports[0].find("Status=\"2\""));
        EXPECT_NE(std::string::npos, reports[1].find("HttpStatus=\"1\" Status=\"0\""));
        // After the first answer a connect error is the list's: no more switching.
        if (c.on443 == On443::Nothing) {
            // With both ports closed, a channel that still switched schemes would now go back to
            // https. One failure with scheme 1 shows that it stays on http after an answer.
            http.reset();  // port 80 is gone now
            auto again = NewList();
            // Policy 1 lets the list give up after the single failure, so there is no further
            // attempt that could blur the count.
            again->AddGet("hello?again", 1, Note("again"), ipcam::kRequestBack);
            ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(again));
            ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 2; }));
            EXPECT_EQ(7, observer_.Errors().back().code);
            EXPECT_EQ(1, observer_.Errors().back().scheme);
            EXPECT_FALSE(observer_.Errors().back().willRetry);
            EXPECT_EQ(1, channel.CurrentScheme());
        }
        testsupport::RemoveTree(root);
        return;
    }
    // No fall-back: the list retries on https after the delay; port 80 never hears of it.
    for (int i = 2; i <= 3; ++i) {
        // Policy 0 sends the list again after 15 s. Going through two such retries shows that the
        // scheme stays https on later attempts too, not just on the first.
        Advance(15);
        ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == i; }, 15000));
        EXPECT_EQ(c.firstCode, observer_.Errors().back().code);
        EXPECT_EQ(2, observer_.Errors().back().scheme);
    }
    EXPECT_TRUE(Requested(*http).empty());
    EXPECT_EQ(0, channel.GetWorkingScheme());
    EXPECT_FALSE(capture_.HasLog("trying http"));
    // With the self-signed certificate the handshake fails before any request is sent, so there is
    // only the log to check. In the 503 case the three requests did reach nginx: the first one and
    // two retries.
    if (c.on443 == On443::SelfSigned) {
        EXPECT_TRUE(capture_.HasLog("TLS certificate not accepted", 75));
    } else {
        EXPECT_EQ(3, nginx->Count("/busy"));
    }
    testsupport::RemoveTree(root);
}

// The expected codes are curl's for the connection errors: 7 refused, 28 timed out, 35 failed TLS
// handshake, 60 certificate not verified; 503 is the HTTP status. Of these, 60 and 503 must not
// lead to http. The names become part of the test names, so they are limited to letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Camera, AutomaticSchemeTest,
    ::testing::Values(AutomaticCase{"refused", "127.0.7.20", On443::Nothing, 7, true},
                      AutomaticCase{"silent", "127.0.7.21", On443::Silent, 28, true},
                      AutomaticCase{"plain", "127.0.7.22", On443::PlainHttp, 35, true},
                      AutomaticCase{"trusted", "127.0.7.23", On443::TrustedTls, 0, false},
                      AutomaticCase{"selfsigned", "127.0.7.24", On443::SelfSigned, 60, false},
                      AutomaticCase{"status503", "127.0.7.25", On443::TrustedTls503, 503, false}),
    [](const ::testing::TestParamInfo<AutomaticCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceChannelTest, AutomaticSchemeAlternatesWhileNeitherAnswers) {
    const std::string address = "127.0.7.26";  // nothing on 443 nor on 80
    CDeviceHttpChannel& channel = MakeChannel(2, address, 0);
    auto list = NewList();
    list->AddGet("cgi-bin/getinfo?FILE=1", 0, Note("never"), ipcam::kRequestBack);
    const int64_t start = NowMs();
    ASSERT_EQ(ipcam::kListInstalled, channel.SetRequestList(list));
    // Two failures without any move of the clock: https is refused, the channel tries http at
    // once, and that is refused as well. Only then does the list wait for its retry.
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 2; }));
    Advance(14.9);
    EXPECT_EQ(2, observer_.Count('E'));
    Advance(0.1);
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 4; }));
    Advance(15);
    ASSERT_TRUE(RunUntil([&] { return observer_.Count('E') == 6; }));
    // Each retry begins with https again, since no scheme has answered yet. The attempts therefore
    // come in pairs that share one fake time: https and http at 0, then at 15 s, then at 30 s.
    const int schemes[] = {2, 1, 2, 1, 2, 1};
    const int64_t at[] = {0, 0, 15000, 15000, 30000, 30000};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(schemes[i], observer_.events[i].scheme) << i;
        EXPECT_EQ(7, observer_.events[i].code) << i;
        EXPECT_TRUE(observer_.events[i].willRetry) << i;
        EXPECT_EQ(start + at[i], observer_.events[i].atMs) << i;
        EXPECT_EQ("cgi-bin/getinfo?FILE=1", observer_.events[i].path) << i;
    }
    // One level-50 line per https failure.
    EXPECT_EQ(3u, capture_.LogTexts(50).size());
}

}  // namespace
