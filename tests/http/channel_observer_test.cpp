// Connection observers: which answers and failures of a device's camera requests become log
// lines and status documents for the host.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/ChannelObserver.h"
#include "core/Clock.h"
#include "tests/common/RecordCapture.h"

namespace {

// Play passes this path to the observer and NetErr writes it into the expected log line, so both
// sides change together.
const char* const kPath = "cgi-bin/getinfo?FILE=1";

// One event on the observer: 'E' a failure with code (willRetry), 'C' an answer over scheme,
// 'N' SetName, 'D' OnDisconnected, 'M' OnMessage.
struct Event {
    char what;
    int value;
    bool willRetry;
};
// The table cases leave willRetry at true; only the tests that call OnNetworkError directly pass
// false. Codes must fit an unsigned short, because Play casts them.
Event Fail(int code, bool willRetry = true) { return {'E', code, willRetry}; }
// Scheme 2 is logged as https and scheme 1 as http.
Event Answer(int scheme) { return {'C', scheme, false}; }
Event Rename() { return {'N', 0, false}; }
Event Disconnect() { return {'D', 0, false}; }
Event Message() { return {'M', 0, false}; }

// The attributes of the Device element of every status document, as "Name=value" lists.
std::vector<std::string> StatusReports(const testsupport::RecordCapture& capture) {
    std::vector<std::string> out;
    // Only records of the status kind are taken, so log lines and status documents are compared
    // separately.
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        const TiXmlElement* root = doc.RootElement();
        // Each level is guarded, so a missing root, Devices or Device ends as a null device and
        // the raw text lands in the failure message instead of a crash.
        const TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        const TiXmlElement* device = devices ? devices->FirstChildElement("Device") : nullptr;
        if (!device) {
            out.push_back("unparsed: " + text);
            continue;
        }
        std::string line;
        // Attributes are joined in document order, which makes their order part of what the
        // expected strings check.
        for (const TiXmlAttribute* a = device->FirstAttribute(); a; a = a->Next()) {
            if (!line.empty()) line += ' ';
            line += std::string(a->Name()) + "=" + a->Value();
        }
        out.push_back(line);
    }
    return out;
}

// Joins level and text as in "25 cam7 Connected using https.", so a changed level fails a case
// just as changed wording does.
std::vector<std::string> Logs(const testsupport::RecordCapture& capture) {
    std::vector<std::string> out;
    for (const hoststub::LogLine& l : capture.LogLines()) out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
}

// Feeds the events to the observer in list order. The name is unset until an 'N' event, which is
// why each case starts with Rename().
void Play(ipcam::IChannelObserver& observer, const std::vector<Event>& events) {
    for (const Event& e : events) {
        switch (e.what) {
        // The leading 2 is the scheme that NetErr expects as https. The length 2 counts the NUL
        // after "x".
        case 'E': observer.OnNetworkError(2, kPath, e.willRetry, static_cast<unsigned short>(e.value), "x", 2); break;
        case 'C': observer.OnConnected(e.value, kPath); break;
        case 'N': observer.SetName("cam7"); break;
        case 'D': observer.OnDisconnected(); break;
        case 'M': observer.OnMessage("stream ended"); break;
        }
    }
}

// Matches only failures sent through Play after a Rename(), since level, name and scheme are fixed
// here. NetErr(7) gives "25 cam7 Network error 7 from request ...".
std::string NetErr(int code) {
    return "25 cam7 Network error " + std::to_string(code) + " from request " + kPath + " using scheme https.";
}

// Logs and reports are separate lists because they differ in number: three failures with code 7
// give three log lines but one status document.
struct ObserverCase {
    const char* name;
    const char* kind;
    std::vector<Event> events;
    std::vector<std::string> logs;
    std::vector<std::string> reports;
};

// The observers read the time through the installed clock source, so the documents carry a fixed
// time. The source must be reset in TearDown because clock_ dies with the fixture.
class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override { ipcam::SetClockSource(&clock_); }
    void TearDown() override { ipcam::SetClockSource(nullptr); }
    ipcam::FakeClock clock_{1700000000};
};

TEST_F(ObserverTest, SequencesToLogsAndReports) {
    // This is the start value of clock_, which no case advances, so every ConnectedState document
    // carries the same time.
    const std::string connectedTime = "Time=1700000000 Milliseconds=0";
    // For ConnectionStatus a failure is logged each time, but a document follows only when the
    // reported status changes. Codes outside 200..600 are all reported as 2, so 28 followed by 7
    // gives one document, while 401 followed by 404 gives two. A successful answer reports 0,
    // after which the next failure is news again. ConnectedState also varies the log level: the
    // first failure of an outage is logged at 75 and the following one at 25.
    const std::vector<ObserverCase> cases = {
        {"three connect failures", "ConnectionStatus", {Rename(), Fail(7), Fail(7), Fail(7)},
         {NetErr(7), NetErr(7), NetErr(7)}, {"Number=7 Status=2"}},
        {"401 then 404 (not connected)", "ConnectionStatus", {Rename(), Fail(401), Fail(404)},
         {NetErr(401), NetErr(404)}, {"Number=7 Status=401", "Number=7 Status=404"}},
        {"codes outside 200..600 are network errors", "ConnectionStatus", {Rename(), Fail(102), Fail(199), Fail(601)},
         {NetErr(102), NetErr(199), NetErr(601)}, {"Number=7 Status=2"}},
        {"https answer once", "ConnectionStatus", {Rename(), Answer(2), Answer(2)},
         {"25 cam7 Connected using https."}, {"Number=7 HttpStatus=2 Status=0"}},
        {"http answer", "ConnectionStatus", {Rename(), Answer(1)},
         {"25 cam7 Connected using http."}, {"Number=7 HttpStatus=1 Status=0"}},
        {"outage, recovery, second outage", "ConnectionStatus",
         {Rename(), Answer(2), Fail(28), Fail(7), Answer(2), Fail(7), Answer(1)},
         {"25 cam7 Connected using https.", NetErr(28), NetErr(7), "25 cam7 Connected using https.", NetErr(7),
          "25 cam7 Connected using http."},
         {"Number=7 HttpStatus=2 Status=0", "Number=7 Status=2", "Number=7 HttpStatus=2 Status=0",
          "Number=7 Status=2", "Number=7 HttpStatus=1 Status=0"}},
        {"an HTTP error while connected is cleared by the next answer", "ConnectionStatus",
         {Rename(), Answer(2), Fail(401), Answer(2), Answer(2), Fail(401)},
         {"25 cam7 Connected using https.", NetErr(401), "25 cam7 Connected using https.", NetErr(401)},
         {"Number=7 HttpStatus=2 Status=0", "Number=7 Status=401", "Number=7 HttpStatus=2 Status=0",
          "Number=7 Status=401"}},
        {"SetName forgets what was reported", "ConnectionStatus", {Rename(), Fail(7), Rename(), Fail(7)},
         {NetErr(7), NetErr(7)}, {"Number=7 Status=2", "Number=7 Status=2"}},
        {"ConnectionStatus ignores disconnect and messages", "ConnectionStatus", {Rename(), Disconnect(), Message()},
         {}, {}},
        {"ConnectedState", "ConnectedState", {Rename(), Fail(7), Fail(28), Answer(2), Answer(2), Fail(503)},
         {"75 cam7 - network communication error 7 in the metadata stream",
          "25 cam7 - network communication error 28 in the metadata stream",
          "75 cam7 - network communication error 503 in the metadata stream"},
         {"Number=7 Connected=0 " + connectedTime + " Status=2", "Number=7 Connected=1 " + connectedTime + " Status=0",
          "Number=7 Connected=0 " + connectedTime + " Status=503"}},
        {"ConnectedState disconnect and message", "ConnectedState",
         {Rename(), Disconnect(), Answer(1), Disconnect(), Disconnect(), Message(), Answer(1)},
         {"25 cam7 - stream ended"},
         {"Number=7 Connected=1 " + connectedTime + " Status=0", "Number=7 Connected=0 " + connectedTime + " Status=0",
          "Number=7 Connected=0 " + connectedTime + " Status=0"}},
    };
    // Each case gets its own capture and observer, so no remembered status or record leaks into
    // the next. The 7 handed to the factory is the Number in the documents. The capture is
    // declared first and therefore outlives the observer.
    for (const ObserverCase& c : cases) {
        testsupport::RecordCapture capture;
        std::unique_ptr<ipcam::IChannelObserver> observer(CreateChannelObserver(c.kind, 7));
        Play(*observer, c.events);
        EXPECT_EQ(c.logs, Logs(capture)) << c.name;
        EXPECT_EQ(c.reports, StatusReports(capture)) << c.name;
        EXPECT_TRUE(capture.Errors().empty()) << c.name;
    }
}

// Code 404 is kept as the last status, whereas 35 lies below 200, so it drops the connection and
// is stored as the general status 2.
TEST_F(ObserverTest, ConnectedFlagFollowsFailures) {
    testsupport::RecordCapture capture;
    ipcam::CConnectionStatusObserver observer(3);
    observer.SetName("cam");
    observer.OnConnected(2, kPath);
    EXPECT_TRUE(observer.IsConnected());
    observer.OnNetworkError(2, kPath, false, 404, "", 1);  // an HTTP status keeps the connection
    EXPECT_TRUE(observer.IsConnected());
    EXPECT_EQ(404, observer.LastStatus());
    observer.OnNetworkError(2, kPath, true, 35, "", 1);
    EXPECT_FALSE(observer.IsConnected());
    EXPECT_EQ(2, observer.LastStatus());
}

// The name and path hold printf conversions and markup characters. They must reach the log
// unchanged, so neither may ever be used as a format string. The first argument 1 selects http in
// the text.
TEST_F(ObserverTest, OutsideTextInTheNameStaysText) {
    testsupport::RecordCapture capture;
    ipcam::CConnectionStatusObserver observer(3);
    observer.SetName("%s%n<cam>&");
    observer.OnNetworkError(1, "cgi-bin/x?a=%d&b=<", false, 7, "%s", 3);
    // This has to be an ASSERT because the next check indexes the first line.
    ASSERT_EQ(1u, capture.LogLines().size());
    EXPECT_EQ("%s%n<cam>& Network error 7 from request cgi-bin/x?a=%d&b=< using scheme http.",
              capture.LogLines()[0].text);
}

// Kind names are matched exactly: a different case or a trailing space is refused. The factory
// returns a raw pointer that the caller owns.
TEST_F(ObserverTest, FactoryKinds) {
    std::unique_ptr<ipcam::IChannelObserver> a(CreateChannelObserver("ConnectionStatus", 1));
    EXPECT_NE(nullptr, dynamic_cast<ipcam::CConnectionStatusObserver*>(a.get()));
    std::unique_ptr<ipcam::IChannelObserver> b(CreateChannelObserver("ConnectedState", 1));
    EXPECT_NE(nullptr, dynamic_cast<ipcam::CConnectedStateObserver*>(b.get()));
    for (const char* kind : {"connectionstatus", "ConnectionStatus ", "", "Other"}) {
        try {
            // The delete only takes effect if the factory accepts the name; it then frees the
            // object before the failure is recorded.
            delete CreateChannelObserver(kind, 1);
            ADD_FAILURE() << kind;
        } catch (const std::invalid_argument& e) {
            // The message repeats the kind exactly as passed, trailing space included.
            EXPECT_EQ(std::string(kind) + " is an unknown channel observer.", e.what());
        }
    }
    // A null kind must end in the same exception type as an unknown one, not in a crash; its text
    // is left open.
    EXPECT_THROW(CreateChannelObserver(nullptr, 1), std::invalid_argument);
}

}  // namespace
