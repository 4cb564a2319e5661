// Identification against the camera simulator: the set-up requests in order, the identity read
// from getinfo, identification answers that are no camera's (404, a plain web page) reported and
// retried, and 404 answers to other requests that leave the device's state alone. Each test has
// its own 127.0.81.x address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/RequestTable.h"
#include "input/Input.h"
#include "tests/device/DeviceTestSupport.h"

namespace {

using devtest::Apply;
using devtest::DeviceElement;
using devtest::DeviceLoop;
using devtest::DeviceStatuses;
using devtest::Targets;
using testsupport::Camsim;
using testsupport::CamsimOptions;

CamsimOptions At(const std::string& address) {
    CamsimOptions o;
    o.address = address;
    return o;
}

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

int Count(const std::vector<std::string>& targets, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : targets) n += t.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The Status values of plain device status documents (connection reports, not transport reports).
std::vector<int> ConnectionStatuses(const testsupport::RecordCapture& capture) {
    std::vector<int> out;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        if (text.find("TransportStatus") != std::string::npos) continue;
        const size_t at = text.find("<Device Number=\"1\"");
        if (at == std::string::npos) continue;
        const size_t end = text.find('>', at);
        const std::string head = text.substr(at, end - at);
        const size_t s = head.find(" Status=\"");
        if (s != std::string::npos) out.push_back(std::atoi(head.c_str() + s + 9));
    }
    return out;
}

TEST(IdentCamera, SetUpRequestsInOrderAndTheIdentityOfTheCamera) {
    testsupport::RecordCapture capture;
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.81.1")));
    DeviceLoop loop;
    CDevice* d = loop.Add(1);
    ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty() && !d->HoldsRequestList(); }));

    const std::vector<std::string> targets = Targets(cam);
    ASSERT_GE(targets.size(), 7u);
    const std::string time = "GET /cgi-bin/time?time_adjust=1&ntp_addr=" + d->localAddress +
                             "&ntp_port=123&ntp_interval=1&timezone=26";
    EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 7),
              (std::vector<std::string>{"GET /cgi-bin/getinfo?FILE=1", time, "POST /cgi-bin/pana_alm",
                                        "GET /cgi-bin/reg_addr?notice1_addr=" + d->localAddress + "&notice1_onoff=1",
                                        time, "GET /cgi-bin/get_capability", "GET /cgi-bin/setdata"}));
    EXPECT_EQ(cam.AnsweredRequests()[2].body(), "pana_alm=1&pana_port=1818&pana_retry=2");
    EXPECT_EQ(Count(targets, "GET /cgi-bin/getinfo"), 1);

    EXPECT_EQ(d->Model(), cam.Model());
    EXPECT_EQ(d->macAddress, cam.Mac());
    EXPECT_EQ(d->firmware, "2.40");
    EXPECT_EQ(d->streamEncodeModes, (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(d->settings.motionCapabilities.wideImage, 1);
    EXPECT_FALSE(d->settings.capabilityTable.empty());

    // The scheme the camera answered on, then the device's own report.
    const std::vector<std::string> docs = capture.XmlTexts(ipcam::kKindStatus);
    ASSERT_FALSE(docs.empty());
    EXPECT_NE(docs[0].find("HttpStatus=\"1\" Status=\"0\""), std::string::npos) << docs[0];
    EXPECT_EQ(ConnectionStatuses(capture), (std::vector<int>{0, 0}));
}

TEST(IdentCamera, AnswersThatAreNoCamerasAreReportedAndRetriedNotConnected) {
    struct Case {
        const char* name;
        const char* address;
        std::string answer;  // control command
        int status;          // reported
    } cases[] = {
        {"404", "127.0.81.2",
         "{\"cmd\":\"answer\",\"path\":\"cgi-bin/getinfo\",\"status\":404,\"body\":\"<html>Not Found</html>\"}", 404},
        {"a web page", "127.0.81.3",
         "{\"cmd\":\"answer\",\"path\":\"cgi-bin/getinfo\",\"status\":200,\"content_type\":\"text/html\","
         "\"body\":\"<html><body>It works!</body></html>\"}",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordCapture capture;
        Camsim cam;
        ASSERT_TRUE(cam.Start(At(c.address)));
        ASSERT_TRUE(Ok(cam.Control(c.answer)));
        DeviceLoop loop;
        CDevice* d = loop.Add(1);
        ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
        ASSERT_TRUE(loop.RunUntil([&] { return !ConnectionStatuses(capture).empty(); }));
        loop.RunFor(std::chrono::milliseconds(300));

        // Not connected, nothing but the identification sent, and that stays queued.
        EXPECT_EQ(ConnectionStatuses(capture), (std::vector<int>{c.status}));
        EXPECT_EQ(Targets(cam), (std::vector<std::string>{"GET /cgi-bin/getinfo?FILE=1"}));
        EXPECT_EQ(d->stats.identifications, 0u);
        ASSERT_FALSE(d->fifo.empty());
        EXPECT_EQ(d->fifo.front().requestId, RequestId::GetInfo);
        EXPECT_TRUE(d->Model().empty());
        EXPECT_FALSE(d->HasQueuedRequests());  // the pass does not hurry while the retry waits

        // The camera is back: the retry after 15 s identifies it.
        ASSERT_TRUE(Ok(cam.Control("{\"cmd\":\"answer\",\"path\":\"cgi-bin/getinfo\",\"clear\":true}")));
        loop.clock.AdvanceSeconds(14);
        loop.RunFor(std::chrono::milliseconds(200));
        EXPECT_EQ(Count(Targets(cam), "GET /cgi-bin/getinfo"), 1);
        loop.clock.AdvanceSeconds(1);
        ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty(); }));
        EXPECT_EQ(d->Model(), cam.Model());
        const std::vector<int> statuses = ConnectionStatuses(capture);
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses[0], c.status);
        EXPECT_EQ(statuses[1], 0);
        EXPECT_NE(capture.XmlTexts(ipcam::kKindStatus)[1].find("HttpStatus=\"1\""), std::string::npos);
        EXPECT_EQ(Count(Targets(cam), "POST /cgi-bin/pana_alm"), 1);
    }
}

TEST(IdentCamera, NotFoundAnswersLeaveWhatTheDeviceKnows) {
    testsupport::RecordCapture capture;
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.81.4")));
    DeviceLoop loop;
    CDevice* d = loop.Add(1);
    ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty() && !d->HoldsRequestList(); }));
    const CapabilityTable table = d->settings.capabilityTable;
    const SetdataTable setdata = d->settings.setdataTable;
    const size_t outputs = d->settings.alarmOutputs.size();
    ASSERT_FALSE(table.empty());
    ASSERT_FALSE(setdata.empty());

    for (const char* path : {"cgi-bin/get_capability", "cgi-bin/setdata", "cgi-bin/jpeg_alarm"})
        ASSERT_TRUE(Ok(cam.Control(std::string("{\"cmd\":\"answer\",\"path\":\"") + path +
                                   "\",\"status\":404,\"body\":\"Not Found\"}")));
    d->changed = false;
    d->fifo.push_back(CameraRequest(std::string(), 1, RequestId::GetCapability, 0, 0, std::string(), std::string()));
    d->fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataDump, 0, 0, std::string(), std::string()));
    d->fifo.push_back(CameraRequest(std::string(), 1, RequestId::JpegAlarm, 0, 0, std::string(), std::string()));
    const uint64_t answered = d->stats.answered;
    ASSERT_TRUE(loop.RunUntil([&] { return d->fifo.empty() && !d->HoldsRequestList(); }));
    EXPECT_EQ(d->stats.answered, answered + 3);
    EXPECT_EQ(d->settings.capabilityTable, table);
    EXPECT_EQ(d->settings.setdataTable, setdata);
    EXPECT_EQ(d->settings.alarmOutputs.size(), outputs);
    EXPECT_FALSE(d->changed);
    EXPECT_EQ(d->httpStatus, 0);
    for (int s : DeviceStatuses(capture, 1)) EXPECT_EQ(s, 0);
}

}  // namespace
