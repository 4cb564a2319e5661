// A device against the camera simulator: identification, logins, one request at a time in queue
// order, failures and the status the host sees, the identification's retry on the fake clock,
// removal and reconfiguration while requests are under way, and the shut-down with a stop
// request. Each test has its own 127.0.71.x address.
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

CamsimOptions At(const std::string& address, const std::string& auth = "both") {
    CamsimOptions o;
    o.address = address;
    o.auth = auth;
    return o;
}

int Count(const std::vector<std::string>& targets, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : targets) n += t.compare(0, prefix.size(), prefix) == 0;
    return n;
}

CameraRequest Get(const std::string& path, int id, const std::string& query, int input = 0) {
    return CameraRequest(path, 1, id, input, 0, query, "");
}

// An enabled device, identified.
CDevice* Identified(DeviceLoop& loop, Camsim& cam, int number = 1) {
    CDevice* d = loop.Add(number);
    EXPECT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
    EXPECT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty(); }));
    return d;
}

TEST(DeviceCamera, EnabledDeviceIdentifiesOnceWithDigestOrBasic) {
    const char* addresses[] = {"127.0.71.1", "127.0.71.2"};
    const char* modes[] = {"digest", "basic"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(modes[i]);
        testsupport::RecordCapture capture;
        Camsim cam;
        ASSERT_TRUE(cam.Start(At(addresses[i], modes[i])));
        DeviceLoop loop;
        CDevice* d = loop.Add(1);
        ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
        ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty(); }));
        loop.RunFor(std::chrono::milliseconds(300));
        const std::vector<std::string> targets = Targets(cam);
        ASSERT_GE(targets.size(), 2u);
        EXPECT_EQ(targets[0], "GET /cgi-bin/getinfo?FILE=1");
        EXPECT_EQ(Count(targets, "GET /cgi-bin/getinfo"), 1);
        // The first answer tells the module's own address: the camera's clock follows it.
        EXPECT_EQ(targets[1], "GET /cgi-bin/time?time_adjust=1&ntp_addr=" + d->localAddress +
                                  "&ntp_port=123&ntp_interval=1&timezone=26");
        EXPECT_FALSE(d->localAddress.empty());
        EXPECT_EQ(d->alarmAddress, cam.Address());
        for (const testsupport::CamsimRequest& r : cam.AnsweredRequests()) EXPECT_EQ(r.Get("auth"), modes[i]);
        // The channel's report of the scheme, then the device's own.
        EXPECT_EQ(DeviceStatuses(capture, 1), (std::vector<int>{0, 0}));
        EXPECT_TRUE(capture.XmlTexts(ipcam::kKindStatus)[0].find("HttpStatus=\"1\"") != std::string::npos);
    }
}

TEST(DeviceCamera, WrongCredentialsShow401UntilTheLoginWorks) {
    testsupport::RecordCapture capture;
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.3")));
    DeviceLoop loop;
    CDevice* d = loop.Add(2);
    ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "wrong", "Enabled=\"1\""), true));
    ASSERT_TRUE(loop.RunUntil([&] { return DeviceStatuses(capture, 2) == std::vector<int>{401}; }));
    loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(d->stats.identifications, 0u);
    EXPECT_EQ(d->fifo.size(), 1u);  // the identification stays, to be sent again

    // The camera's login now matches; the retry comes after the retry delay.
    ASSERT_NE(cam.Control("{\"cmd\":\"credentials\",\"user\":\"admin\",\"password\":\"wrong\"}").find("true"),
              std::string::npos);
    loop.clock.AdvanceSeconds(14);
    loop.RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(d->stats.identifications, 0u);
    loop.clock.AdvanceSeconds(1);
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1; }));
    EXPECT_EQ(DeviceStatuses(capture, 2), (std::vector<int>{401, 0, 0}));
}

TEST(DeviceCamera, QueuedRequestsGoOutInOrderOneAtATime) {
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.4")));
    DeviceLoop loop;
    CDevice* d = Identified(loop, cam);
    loop.RunFor(std::chrono::milliseconds(200));  // the clock set-up of the first answer
    const size_t before = Targets(cam).size();
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"delay\",\"ms\":1000,\"count\":4}").find("true"),
              std::string::npos);
    d->fifo.push_back(Get("", RequestId::Time, "a=1"));
    d->fifo.push_back(CameraRequest("", 2, RequestId::AlarmRegister, 0, 0, "", "pana_alm=1&pana_port=1818&pana_retry=2"));
    d->fifo.push_back(Get("", RequestId::JpegAlarmVmd, "video_loss1=1"));
    d->fifo.push_back(Get("cgi-bin/set_basic", RequestId::SetBasic, "x=1"));
    ASSERT_TRUE(loop.RunUntil([&] { return d->fifo.empty() && !d->HoldsRequestList(); }, std::chrono::seconds(20)));
    const std::vector<testsupport::CamsimRequest> answered = cam.AnsweredRequests();
    ASSERT_EQ(answered.size(), before + 4);
    std::vector<std::string> targets = Targets(cam);
    targets.erase(targets.begin(), targets.begin() + static_cast<long>(before));
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /cgi-bin/time?a=1", "POST /cgi-bin/pana_alm",
                                                 "GET /cgi-bin/jpeg_alarm?vmd_alarm=1&video_loss1=1",
                                                 "GET /cgi-bin/set_basic?x=1"}));
    EXPECT_EQ(answered[before + 1].body(), "pana_alm=1&pana_port=1818&pana_retry=2");
    for (size_t i = before + 1; i < answered.size(); ++i) {
        EXPECT_GE(answered[i].end() - answered[i].start(), 0.9) << i;
        EXPECT_GE(answered[i].start(), answered[i - 1].end()) << "request " << i << " overlaps the one before";
    }
    EXPECT_EQ(d->stats.sent, d->stats.answered);
}

TEST(DeviceCamera, AFailedRequestIsGivenUpAndTheNextOneStillGoesOut) {
    testsupport::RecordCapture capture;
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.5")));
    DeviceLoop loop;
    CDevice* d = Identified(loop, cam, 3);
    loop.RunFor(std::chrono::milliseconds(200));
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"status\",\"status\":500,\"path\":\"cgi-bin/pioctrl\"}")
                  .find("true"),
              std::string::npos);
    d->fifo.push_back(Get("", RequestId::Time, "n=1"));
    d->fifo.push_back(Get("", RequestId::PioCtrl, "n=2"));
    d->fifo.push_back(Get("", RequestId::KeepAlive, "n=3"));
    ASSERT_TRUE(loop.RunUntil([&] { return d->fifo.empty() && !d->HoldsRequestList(); }));
    std::vector<std::string> targets = Targets(cam);
    ASSERT_GE(targets.size(), 3u);
    targets.erase(targets.begin(), targets.end() - 3);
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /cgi-bin/time?n=1", "GET /cgi-bin/pioctrl?n=2",
                                                 "GET /cgi-bin/keep_alive?n=3"}));
    EXPECT_EQ(d->stats.failed, 1u);
    EXPECT_EQ(DeviceStatuses(capture, 3), (std::vector<int>{0, 0, 500, 0}));
}

TEST(DeviceCamera, FailedIdentificationIsRepeatedAfterTheRetryDelayAndHoldsEverythingElse) {
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.6")));
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"status\",\"status\":500,\"path\":\"cgi-bin/getinfo\","
                          "\"count\":1}")
                  .find("true"),
              std::string::npos);
    DeviceLoop loop;
    CDevice* d = loop.Add(1);
    ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.failed == 1; }));
    d->fifo.push_back(Get("", RequestId::KeepAlive, "follow=1"));
    d->fifo.push_back(Get("", RequestId::PioCtrl, "follow=2"));
    loop.RunFor(std::chrono::milliseconds(500));
    loop.clock.AdvanceSeconds(14);
    loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Targets(cam), std::vector<std::string>{"GET /cgi-bin/getinfo?FILE=1"});
    EXPECT_EQ(d->fifo.size(), 3u);
    loop.clock.AdvanceSeconds(1);
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1 && d->fifo.empty(); }));
    loop.RunFor(std::chrono::milliseconds(200));
    const std::vector<std::string> targets = Targets(cam);
    ASSERT_GE(targets.size(), 4u);
    EXPECT_EQ(targets[1], "GET /cgi-bin/getinfo?FILE=1");
    EXPECT_EQ(targets[2], "GET /cgi-bin/keep_alive?follow=1");
    EXPECT_EQ(targets[3], "GET /cgi-bin/pioctrl?follow=2");
    EXPECT_EQ(Count(targets, "GET /cgi-bin/getinfo"), 2);
}

// The device goes away while the completion of its request list is still a pending timer, after
// a give-up and after an answer: the timer then finds nothing (checked by the sanitizer build).
TEST(DeviceCamera, RemovalBeforeTheListCompletesIsClean) {
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.7")));
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"status\",\"status\":500,\"path\":\"cgi-bin/pioctrl\"}")
                  .find("true"),
              std::string::npos);
    for (bool giveUp : {true, false}) {
        SCOPED_TRACE(giveUp ? "after a give-up" : "after an answer");
        DeviceLoop loop;
        CDevice* d = Identified(loop, cam);
        loop.RunUntil([&] { return !d->HoldsRequestList() && d->fifo.empty(); });
        d->fifo.push_back(Get("", giveUp ? RequestId::PioCtrl : RequestId::KeepAlive, ""));
        const uint64_t failed = d->stats.failed, answered = d->stats.answered;
        bool reached = false;
        for (int i = 0; i < 2000 && !reached; ++i)
            loop.Pass(20, [&] {
                reached = giveUp ? d->stats.failed > failed : d->stats.answered > answered;
                return reached;
            });
        ASSERT_TRUE(reached);
        ASSERT_TRUE(d->HoldsRequestList());
        ASSERT_TRUE(GetDelayedExecutor()->HasTasks());
        loop.Remove(d);
        for (int i = 0; i < 5; ++i) loop.Pass();
        EXPECT_FALSE(GetDelayedExecutor()->HasTasks());
    }
}

TEST(DeviceCamera, ConnectionChangeWhileAPostHeadsTheQueueSendsItToTheNewHost) {
    Camsim a, b;
    ASSERT_TRUE(a.Start(At("127.0.71.8")));
    ASSERT_TRUE(b.Start(At("127.0.71.9")));
    DeviceLoop loop;
    CDevice* d = Identified(loop, a);
    loop.RunUntil([&] { return !d->HoldsRequestList() && d->fifo.empty(); });
    ASSERT_NE(a.Control("{\"cmd\":\"fault\",\"kind\":\"delay\",\"ms\":3000,\"path\":\"cgi-bin/pana_alm\"}").find("true"),
              std::string::npos);
    d->fifo.push_back(CameraRequest("", 2, RequestId::AlarmRegister, 0, 0, "", "pana_alm=1&pana_port=1818&pana_retry=2"));
    ASSERT_TRUE(loop.RunUntil([&] { return d->InFlightTicket() != 0; }));
    loop.RunFor(std::chrono::milliseconds(300));  // on its way to the first camera
    EXPECT_TRUE(Apply(d, DeviceElement(b)));
    EXPECT_FALSE(d->HasChannelObjects());
    ASSERT_EQ(d->fifo.size(), 1u);
    ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 2 && d->fifo.empty(); }));
    const std::vector<testsupport::CamsimRequest> atB = b.AnsweredRequests();
    ASSERT_GE(atB.size(), 2u);
    EXPECT_EQ(atB[0].method() + " " + atB[0].path(), "POST /cgi-bin/pana_alm");
    EXPECT_EQ(atB[0].body(), "pana_alm=1&pana_port=1818&pana_retry=2");
    EXPECT_EQ(atB[1].Get("target"), "/cgi-bin/getinfo?FILE=1");
    EXPECT_EQ(d->alarmAddress, b.Address());
}

TEST(DeviceCamera, ShutdownWaitsForTheStopRequestAnsweredOrGivenUp) {
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.10")));
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"delay\",\"ms\":800,\"path\":\"cgi-bin/h264\"}").find("true"),
              std::string::npos);
    ASSERT_NE(cam.Control("{\"cmd\":\"fault\",\"kind\":\"status\",\"status\":500,\"path\":\"cgi-bin/h264\","
                          "\"query\":\"fail\"}")
                  .find("true"),
              std::string::npos);
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "given up");
        DeviceLoop loop;
        CDevice* d = Identified(loop, cam);
        loop.RunUntil([&] { return !d->HoldsRequestList() && d->fifo.empty(); });
        CInput* input = d->FindInput(0, 0);
        input->stopPending = true;
        d->fifo.push_back(Get("", RequestId::H264, answered ? "connect=stop&UID=7" : "connect=stop&fail=1"));
        d->fifo.push_back(Get("", RequestId::KeepAlive, "dropped"));
        ASSERT_TRUE(loop.RunUntil([&] { return d->InFlightTicket() != 0; }));
        EXPECT_FALSE(d->Shutdown());
        EXPECT_FALSE(d->IsEnabled());
        EXPECT_EQ(d->fifo.size(), 1u);  // the stop request in flight stays, the rest goes
        EXPECT_FALSE(d->IsDeletable());
        ASSERT_TRUE(loop.RunUntil([&] { return d->IsDeletable(); }));
        EXPECT_FALSE(input->stopPending);
        loop.RunFor(std::chrono::milliseconds(300));
        EXPECT_TRUE(d->fifo.empty());
        EXPECT_EQ(d->stats.identifications, 1u);  // parked: never identified again
    }
    EXPECT_EQ(Count(Targets(cam), "GET /cgi-bin/keep_alive"), 0);
}

// The camera's own certificate as the device's "TlsCaFile": verified; without it the camera is
// refused and nothing falls back to http.
TEST(DeviceCamera, HttpsWithTheCamerasCertificate) {
    testsupport::RecordCapture capture;
    CamsimOptions o = At("127.0.71.11");
    o.httpsPort = 0;
    Camsim cam;
    ASSERT_TRUE(cam.Start(o));
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        capture.Clear();
        DeviceLoop loop;
        CDevice* d = loop.Add(5);
        const std::string element = "<Device ipAddress=\"" + cam.Address() + "\" Port=\"" +
                                    std::to_string(cam.HttpsPort()) +
                                    "\" HttpConfig=\"3\" username=\"admin\" password=\"90807\" Enabled=\"1\"" +
                                    (trusted ? " TlsCaFile=\"" + cam.CertPath() + "\"" : std::string()) + "/>";
        ASSERT_TRUE(Apply(d, element, true));
        if (trusted) {
            ASSERT_TRUE(loop.RunUntil([&] { return d->stats.identifications == 1; }));
            EXPECT_EQ(d->WorkingScheme(), 2);
            TiXmlElement devices("Devices");
            TiXmlElement* written = d->WriteConfigXml(&devices);
            ASSERT_TRUE(written);
            EXPECT_EQ(std::string(written->Attribute("TlsCaFile")), cam.CertPath());
        } else {
            ASSERT_TRUE(loop.RunUntil([&] { return d->stats.failed >= 1; }));
            EXPECT_EQ(d->stats.identifications, 0u);
            EXPECT_EQ(DeviceStatuses(capture, 5), std::vector<int>{2});
        }
    }
    for (const testsupport::CamsimRequest& r : cam.AnsweredRequests()) EXPECT_EQ(r.Get("proto"), "https");
}

// A POST as the very first request builds the channel objects like a GET does; a device that is
// not enabled still sends what was queued, one request after the other.
TEST(DeviceCamera, APostCanBeTheFirstRequest) {
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.12")));
    DeviceLoop loop;
    CDevice* d = loop.Add(1);
    ASSERT_TRUE(Apply(d, DeviceElement(cam), true));  // configured, not enabled: nothing of its own
    d->fifo.push_back(CameraRequest("", 2, RequestId::AlarmRegister, 0, 0, "", "pana_alm=1&pana_port=1818&pana_retry=2"));
    d->fifo.push_back(Get("", RequestId::KeepAlive, "n=2"));
    d->fifo.push_back(Get("", RequestId::PioCtrl, "n=3"));
    ASSERT_TRUE(loop.RunUntil([&] { return d->fifo.empty() && !d->HoldsRequestList(); }));
    EXPECT_TRUE(d->HasChannelObjects());
    EXPECT_FALSE(d->IsEnabled());
    // The first answer adds the camera's clock set-up behind them.
    EXPECT_EQ(Targets(cam), (std::vector<std::string>{"POST /cgi-bin/pana_alm", "GET /cgi-bin/keep_alive?n=2",
                                                      "GET /cgi-bin/pioctrl?n=3",
                                                      "GET /cgi-bin/time?time_adjust=1&ntp_addr=" + d->localAddress +
                                                          "&ntp_port=123&ntp_interval=1&timezone=26"}));
}

// A timer refused at the executor's limit leaves the request at the head, unsent, for a later pass.
TEST(DeviceCamera, RefusedSendIsTriedAgainInALaterPass) {
    testsupport::RecordCapture capture;
    Camsim cam;
    ASSERT_TRUE(cam.Start(At("127.0.71.13")));
    DeviceLoop loop;
    CDevice* d = Identified(loop, cam);
    ASSERT_TRUE(loop.RunUntil([&] { return !d->HoldsRequestList() && d->fifo.empty(); }));
    ipcam::CDelayedExecutor* executor = GetDelayedExecutor();
    std::vector<int32_t> fillers;
    executor->SetTaskLimit(8);
    for (int32_t id = 0; id >= 0;) {
        id = executor->ScheduleAfterMs(3600000, [] {});
        if (id >= 0) fillers.push_back(id);
    }
    d->fifo.push_back(Get("", RequestId::KeepAlive, "later=1"));
    const uint64_t sent = d->stats.sent;
    loop.Pass();
    loop.Pass();
    EXPECT_EQ(d->stats.sent, sent);
    ASSERT_EQ(d->fifo.size(), 1u);
    EXPECT_EQ(d->InFlightTicket(), 0u);
    EXPECT_FALSE(d->HoldsRequestList());
    EXPECT_TRUE(capture.HasLog("Request not sent", 75));
    for (int32_t id : fillers) executor->Cancel(id);
    executor->SetTaskLimit(ipcam::CDelayedExecutor::kDefaultTaskLimit);
    ASSERT_TRUE(loop.RunUntil([&] { return d->fifo.empty() && !d->HoldsRequestList(); }));
    EXPECT_EQ(Targets(cam).back(), "GET /cgi-bin/keep_alive?later=1");
}

}  // namespace
