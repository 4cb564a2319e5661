// Camera alarms end to end through the module's exports: the camera simulator is identified,
// streams H.264 over RTSP and sends its alarm messages from its own address to the module's alarm
// server; the host sees the Motion, Loss and Trigger events, and the frames after them carry the
// motion and record-action flags. Time runs in real time (the media needs it) with an offset the
// test raises to pass the 11 s holds without waiting for them.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <tinyxml.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "module/Manager.h"
#include "tests/common/Camsim.h"
#include "tests/common/OffsetClock.h"
#include "tests/common/Passes.h"
#include "tests/common/PeerProcess.h"
#include "tests/manager/ManagerHarness.h"

namespace {

using testsupport::OffsetClock;

// The poll pass's wait and sleep, kept short so that the test's loop stays responsive.
class ShortWait : public ipcam::IPollWait {
public:
    int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) override {
        struct timespec cap = {0, 20000000};
        if (timeout && (timeout->tv_sec > 0 || timeout->tv_nsec > cap.tv_nsec)) timeout = &cap;
        return ::ppoll(fds, count, timeout, nullptr);
    }
    int Sleep(const struct timespec*, struct timespec* remaining) override {
        struct timespec pause = {0, 5000000};
        if (remaining) *remaining = {0, 0};
        return nanosleep(&pause, nullptr);
    }
};

// One event of a status document, with the record's arrival number.
struct Event {
    uint64_t sequence;
    int device;
    std::string kind;  // "motion", "loss", "trigger"
    int input;
    int value;
};

struct Frame {
    uint64_t sequence;
    uint8_t flags;
};

class AlarmsThroughExports : public ::testing::Test {
protected:
    void SetUp() override { ipcam::SetClockSource(&clock); }
    void TearDown() override {
        host.Unload();
        ipcam::SetClockSource(nullptr);
        unsetenv(AlarmManager::kBindVariable);
        unsetenv(AlarmManager::kPortVariable);
    }

    // The module listens for alarms on its own address; the camera on another, with RTSP on 554.
    // deviceXml is the host's Device element for device 1.
    void Start(const std::string& profile, const std::string& serverAddress, const std::string& cameraAddress,
               const std::function<std::string(const testsupport::Camsim&)>& deviceXml) {
        setenv(AlarmManager::kBindVariable, serverAddress.c_str(), 1);
        setenv(AlarmManager::kPortVariable, "0", 1);
        server = serverAddress;
        testsupport::CamsimOptions options;
        options.profile = profile;
        options.address = cameraAddress;
        options.rtspPort = 554;
        ASSERT_TRUE(cam.Start(options));
        // These devices talk to their camera.
        CDevice::SetTestDefaults(nullptr);
        ASSERT_TRUE(host.Load());
        ::Open();
        host.M()->SetPollWait(&wait);
        ASSERT_TRUE(host.Ioctl(mgrtest::HostConfig("1", deviceXml(cam))));
    }

    CManager* M() { return host.M(); }
    CDevice* Device() { return M()->DeviceAt(1); }
    void Pass() { M()->Poll(M()->DispatchQueuedMessages()); }
    bool PassUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return testsupport::PassUntil([this] { Pass(); }, done, timeout);
    }
    void PassFor(std::chrono::milliseconds duration) { testsupport::PassFor([this] { Pass(); }, duration); }
    // Time passes in steps short enough for the stream's data time-out, with passes in between.
    void Elapse(int seconds) {
        for (int left = seconds; left > 0; left -= 2) {
            clock.AdvanceSeconds(left >= 2 ? 2 : left);
            PassFor(std::chrono::milliseconds(120));
        }
    }

    // Sends one alarm message from the camera's address to the module's alarm server.
    void CameraAlarm(const std::string& fields) {
        const std::string reply = cam.Control("{\"cmd\": \"alarm\", \"host\": \"" + server + "\", \"port\": " +
                                              std::to_string(M()->Alarms().Port()) + ", " + fields + "}");
        ASSERT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
    }
    // The same from another address of this machine, with the simulator's message tool. A sender
    // the module refuses may see its send fail: then only that it ran is checked.
    void AlarmFrom(const std::string& source, const std::vector<std::string>& args, bool delivered = true) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/alarm.py",
                                         "--to", server + ":" + std::to_string(M()->Alarms().Port()), "--from",
                                         source};
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = testsupport::RunCommand(argv);
        if (delivered)
            ASSERT_EQ(status, 0);
        else
            ASSERT_GE(status, 0);
    }
    // A hostile client holding `connections` connections from `source` (see tools/camsim/alarm_flood.py);
    // passes run while it connects. False when it did not get going.
    bool Flood(testsupport::PeerProcess& flood, const std::string& source, int connections, bool trickle) {
        const std::string ready = dir.Path() + "/flood-" + source + ".json";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/alarm_flood.py",
                                         "--to", server + ":" + std::to_string(M()->Alarms().Port()), "--from",
                                         source, "--connections", std::to_string(connections), "--ready-file", ready};
        if (trickle) argv.push_back("--trickle");
        if (!flood.Start(argv, dir.Path() + "/flood-" + source + ".log")) return false;
        return PassUntil([&] { return !testsupport::ReadTextFile(ready).empty() || !flood.Running(); }, std::chrono::seconds(60)) &&
               flood.Running();
    }

    std::vector<Event> Events() const {
        std::vector<Event> out;
        for (const hoststub::StoredRecord& r : host.capture.Records(ipcam::kKindStatus)) {
            TiXmlDocument doc;
            doc.Parse(r.payload.c_str());
            TiXmlElement* root = doc.RootElement();
            TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
            for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
                 d = d->NextSiblingElement("Device")) {
                int number = 0;
                d->QueryIntAttribute("Number", &number);
                auto add = [&](TiXmlElement* parent, const char* attribute, const char* kind) {
                    for (TiXmlElement* in = parent ? parent->FirstChildElement("Input") : nullptr; in;
                         in = in->NextSiblingElement("Input")) {
                        if (!in->Attribute(attribute)) continue;
                        Event e{r.sequence, number, kind, -1, -1};
                        in->QueryIntAttribute("Number", &e.input);
                        in->QueryIntAttribute(attribute, &e.value);
                        out.push_back(e);
                    }
                };
                add(d->FirstChildElement("Video"), "Motion", "motion");
                add(d->FirstChildElement("Video"), "Loss", "loss");
                add(d->FirstChildElement("Trigger"), "Alarm", "trigger");
            }
        }
        return out;
    }
    // Events of one kind after the record numbered `after`, as "input=value".
    std::vector<std::string> EventsOf(const std::string& kind, uint64_t after = 0) const {
        std::vector<std::string> out;
        for (const Event& e : Events())
            if (e.kind == kind && e.sequence > after) out.push_back(std::to_string(e.input) + "=" + std::to_string(e.value));
        return out;
    }
    uint64_t SequenceOf(const std::string& kind, const std::string& what, uint64_t after = 0) const {
        for (const Event& e : Events())
            if (e.kind == kind && e.sequence > after && std::to_string(e.input) + "=" + std::to_string(e.value) == what)
                return e.sequence;
        return 0;
    }
    // Video frames of input 0 of device 1 after the record numbered `after`.
    std::vector<Frame> Frames(uint64_t after = 0) const {
        std::vector<Frame> out;
        const uint32_t address = ipcam::ModuleId | (1u << 8);
        for (const hoststub::StoredRecord& r : host.capture.Records(ipcam::kKindVideoFrame))
            if (r.header.source == address && r.sequence > after) out.push_back({r.sequence, r.header.frameFlags});
        return out;
    }
    uint64_t LastSequence() const {
        uint64_t last = 0;
        for (const hoststub::StoredRecord& r : host.capture.All()) last = std::max(last, r.sequence);
        return last;
    }
    // Passes until `count` frames arrived after `after`; the flags they carried.
    std::vector<uint8_t> NextFrameFlags(uint64_t after, size_t count = 5) {
        EXPECT_TRUE(PassUntil([&] { return Frames(after).size() >= count; })) << "frames stopped";
        std::vector<uint8_t> flags;
        for (const Frame& f : Frames(after)) flags.push_back(f.flags & 0xC0);
        return flags;
    }
    // The host's action document for input 0 of device 1.
    void RecordAction(int action, bool record) {
        const std::string now = std::to_string(ipcam::WallSeconds());
        ASSERT_TRUE(host.Write("<?xml ?><Qelm><Devices ID=\"1376256\"><Device Number=\"1\"><Video><Input Number=\"0\" "
                               "Time=\"" + now + "\" Milliseconds=\"0\" Action=\"" + std::to_string(action) +
                               "\" Record=\"" + (record ? "1" : "0") + "\"/></Video></Device></Devices></Qelm>"));
    }
    bool Logged(const std::string& fragment, int level) const { return host.capture.HasLog(fragment, level); }

    OffsetClock clock;
    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    mgrtest::Host host;
    ShortWait wait;
    std::string server;
};

std::string StreamingCamera(const testsupport::Camsim& cam, int inputs, int width, int height) {
    std::string xml = "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"" + cam.Address() + "\" Port=\"" +
                      std::to_string(cam.HttpPort()) + "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video>";
    for (int i = 0; i < inputs; ++i) xml += "<Input Number=\"" + std::to_string(i) + "\"/>";
    xml += "</Video><Codec><Encoder Number=\"0\">";
    for (int i = 0; i < inputs; ++i)
        xml += "<Channel Number=\"" + std::to_string(i) + "\" Standard=\"5\" Width=\"" + std::to_string(width) +
               "\" Height=\"" + std::to_string(height) + "\" Framerate=\"15\"/>";
    return xml + "</Encoder></Codec></Device>";
}

bool All(const std::vector<uint8_t>& flags, uint8_t value) {
    for (uint8_t f : flags)
        if (f != value) return false;
    return !flags.empty();
}

TEST_F(AlarmsThroughExports, SingleCameraMotionRecordActionAndTerminal) {
    Start("single_h264", "127.0.17.1", "127.0.17.11",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    // Identified (MAC and terminals from the camera), listening, streaming.
    ASSERT_TRUE(PassUntil([&] {
        return Device() && !Device()->macAddress.empty() && !Device()->settings.triggerInputs.empty() &&
               M()->Alarms().Listening() && Frames().size() >= 5;
    })) << ::testing::PrintToString(host.capture.LogTexts());
    EXPECT_TRUE(All(NextFrameFlags(0), 0)) << "no flags before any alarm";

    // Motion: one Motion 1 for input 0, frames stamped 0x80 until Motion 0 about 11 s later.
    CameraAlarm("\"kind\": \"motion\", \"number\": 1");
    ASSERT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=1") != 0; }));
    const uint64_t motionStart = SequenceOf("motion", "0=1");
    EXPECT_TRUE(All(NextFrameFlags(LastSequence()), 0x80));
    CameraAlarm("\"kind\": \"motion\", \"number\": 1");  // a renewal: no second start
    PassFor(std::chrono::milliseconds(300));
    Elapse(8);
    EXPECT_EQ(EventsOf("motion"), std::vector<std::string>{"0=1"}) << "still within 11 s";
    Elapse(6);
    ASSERT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=0", motionStart) != 0; }));
    EXPECT_EQ(EventsOf("motion"), (std::vector<std::string>{"0=1", "0=0"}));
    EXPECT_TRUE(All(NextFrameFlags(LastSequence()), 0));

    // A record action of the host: 0x40 from its start until the pass after its end.
    RecordAction(5, true);
    PassFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(All(NextFrameFlags(LastSequence()), 0x40));
    RecordAction(5, false);
    Elapse(2);
    EXPECT_TRUE(All(NextFrameFlags(LastSequence()), 0));

    // The camera's alarm input 1: a trigger event for input 0 and its end 11 s later.
    CameraAlarm("\"kind\": \"terminal\", \"number\": 1");
    ASSERT_TRUE(PassUntil([&] { return SequenceOf("trigger", "0=1") != 0; }));
    Elapse(12);
    ASSERT_TRUE(PassUntil([&] { return SequenceOf("trigger", "0=0") != 0; }));
    EXPECT_EQ(EventsOf("trigger"), (std::vector<std::string>{"0=1", "0=0"}));

    // Video loss of a camera with one input is not reported.
    const uint64_t before = LastSequence();
    CameraAlarm("\"kind\": \"video_loss\", \"number\": 1");
    ASSERT_TRUE(PassUntil([&] { return Device()->inputStates[0].videoLossState == 1; }));
    PassFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(EventsOf("loss", before).empty());
}

TEST_F(AlarmsThroughExports, EncoderReportsVideoLossAndMotionPerChannel) {
    Start("encoder4", "127.0.17.2", "127.0.17.12",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 4, 320, 240); });
    ASSERT_TRUE(PassUntil([&] {
        return Device() && Device()->settings.channelCount == 4 && !Device()->macAddress.empty() &&
               M()->Alarms().Listening();
    })) << ::testing::PrintToString(host.capture.LogTexts());
    PassFor(std::chrono::milliseconds(300));

    uint64_t mark = LastSequence();
    CameraAlarm("\"kind\": \"video_loss\", \"number\": 2, \"channel\": 2");
    ASSERT_TRUE(PassUntil([&] { return !EventsOf("loss", mark).empty(); }));
    EXPECT_EQ(EventsOf("loss", mark), std::vector<std::string>{"1=1"});
    mark = LastSequence();
    CameraAlarm("\"kind\": \"video_recover\", \"number\": 2, \"channel\": 2");
    ASSERT_TRUE(PassUntil([&] { return !EventsOf("loss", mark).empty(); }));
    EXPECT_EQ(EventsOf("loss", mark), std::vector<std::string>{"1=0"});

    mark = LastSequence();
    CameraAlarm("\"kind\": \"motion\", \"number\": 1, \"channel\": 3");
    ASSERT_TRUE(PassUntil([&] { return !EventsOf("motion", mark).empty(); }));
    EXPECT_EQ(EventsOf("motion", mark), std::vector<std::string>{"2=1"});
}

TEST_F(AlarmsThroughExports, ForeignSendersChangeNothingAndAreLogged) {
    Start("single_h264", "127.0.17.3", "127.0.17.13",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    ASSERT_TRUE(PassUntil([&] {
        return Device() && !Device()->macAddress.empty() && !Device()->settings.triggerInputs.empty() &&
               M()->Alarms().Listening();
    }));

    // The camera's MAC from another address of the machine, and an address no device has: both
    // are closed at accept, before anything of them is read (the sender may see its send fail).
    AlarmFrom("127.0.17.14", {"motion", "--number", "1", "--mac", cam.Mac()}, false);
    ASSERT_TRUE(PassUntil([&] {
        return Logged("AlarmManager(127.0.17.14): Connection from an address of no enabled camera refused.", 50);
    })) << ::testing::PrintToString(host.capture.LogTexts());
    // Warnings of this kind are rate-limited (one per 10 s): let that time pass between cases.
    Elapse(10);
    // Another camera's MAC from the camera's own address reaches the device, which refuses it.
    CameraAlarm("\"kind\": \"terminal\", \"number\": 1, \"mac\": \"00:80:45:0a:0b:0c\"");
    ASSERT_TRUE(PassUntil([&] { return Logged("MAC address 00-80-45-0A-0B-0C is not the camera's", 50); }))
        << ::testing::PrintToString(host.capture.LogTexts());
    Elapse(10);
    AlarmFrom("127.0.17.15", {"motion", "--number", "1"}, false);
    ASSERT_TRUE(PassUntil([&] {
        return Logged("AlarmManager(127.0.17.15): Connection from an address of no enabled camera refused.", 50);
    })) << ::testing::PrintToString(host.capture.LogTexts());
    EXPECT_EQ(M()->Alarms().RefusedConnections(), 2u);

    PassFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(EventsOf("motion").empty());
    EXPECT_TRUE(EventsOf("trigger").empty());
    for (const auto& input : Device()->inputs) EXPECT_EQ(input->FrameFlags(), 0);
    for (const IoPortInfo& port : Device()->settings.triggerInputs) EXPECT_EQ(port.AlarmTime(), 0);

    // The camera itself is still heard.
    CameraAlarm("\"kind\": \"motion\", \"number\": 1");
    EXPECT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=1") != 0; }));
}

// A hostile client on another address of the machine holds 5,000 connections to the alarm server
// (a new one for each the module closes), later 200 that send a byte a second: the camera's alarms
// still arrive as Motion events, and the refusals are counted, not logged one by one.
TEST_F(AlarmsThroughExports, StrangersHoldingConnectionsDoNotKeepTheCameraOut) {
    Start("single_h264", "127.0.17.7", "127.0.17.19",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    ASSERT_TRUE(PassUntil([&] {
        return Device() && !Device()->macAddress.empty() && M()->Alarms().Listening() && Frames().size() >= 5;
    })) << ::testing::PrintToString(host.capture.LogTexts());

    testsupport::PeerProcess flood;
    ASSERT_TRUE(Flood(flood, "127.0.17.20", 5000, false)) << testsupport::ReadTextFile(flood.LogFile());
    ASSERT_TRUE(PassUntil([&] { return M()->Alarms().RefusedConnections() >= 5000; }));
    const uint64_t mark = LastSequence();
    const auto sent = std::chrono::steady_clock::now();
    CameraAlarm("\"kind\": \"motion\", \"number\": 1");
    EXPECT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=1", mark) != 0; }));
    // The figure to read (the alarm benchmark measures it): no test of speed here.
    std::printf("camera alarm behind 5,000 held stranger connections: Motion after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_TRUE(flood.Running());
    flood.Stop();

    // Motion ends; then 200 slow connections, and the camera's next alarm starts it again.
    Elapse(12);
    ASSERT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=0", mark) != 0; }));
    testsupport::PeerProcess slow;
    ASSERT_TRUE(Flood(slow, "127.0.17.21", 200, true)) << testsupport::ReadTextFile(slow.LogFile());
    PassFor(std::chrono::milliseconds(2500));
    const uint64_t again = LastSequence();
    CameraAlarm("\"kind\": \"motion\", \"number\": 1");
    EXPECT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=1", again) != 0; }));
    slow.Stop();

    // Thousands of refusals, a handful of lines (one per 10 s, each with the count left out).
    int lines = 0;
    for (const std::string& text : host.capture.LogTexts(50))
        if (text.find("Connection from an address of no enabled camera refused.") != std::string::npos) ++lines;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 10) << ::testing::PrintToString(host.capture.LogTexts(50));
    EXPECT_EQ(M()->Alarms().OpenConnections(), 0);
}

// The wall clock stepped an hour back, and later an hour forward, while motion and a trigger
// alarm run: both still end about 11 s after their message.
TEST_F(AlarmsThroughExports, WallClockStepsDoNotFreezeTheEnds) {
    Start("single_h264", "127.0.17.4", "127.0.17.16",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    ASSERT_TRUE(PassUntil([&] {
        return Device() && !Device()->settings.triggerInputs.empty() && M()->Alarms().Listening() &&
               Frames().size() >= 5;
    }));
    for (int64_t step : {-3600, 3600}) {
        SCOPED_TRACE(step);
        const uint64_t mark = LastSequence();
        CameraAlarm("\"kind\": \"motion\", \"number\": 1");
        CameraAlarm("\"kind\": \"terminal\", \"number\": 1");
        ASSERT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=1", mark) && SequenceOf("trigger", "0=1", mark); }));
        clock.StepWallSeconds(step);
        Elapse(12);
        ASSERT_TRUE(PassUntil([&] { return SequenceOf("motion", "0=0", mark) && SequenceOf("trigger", "0=0", mark); },
                              std::chrono::seconds(3)));
    }
}

}  // namespace

namespace {
// The host's analytic event documents: "Analytics/Device/Input/Rule" as "rule=alarm".
std::vector<std::string> AnalyticEvents(const mgrtest::Host& host) {
    std::vector<std::string> out;
    for (const hoststub::StoredRecord& r : host.capture.Records(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(r.payload.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* analytics = root ? root->FirstChildElement("Analytics") : nullptr;
        TiXmlElement* device = analytics ? analytics->FirstChildElement("Device") : nullptr;
        TiXmlElement* input = device ? device->FirstChildElement("Input") : nullptr;
        for (TiXmlElement* rule = input ? input->FirstChildElement("Rule") : nullptr; rule;
             rule = rule->NextSiblingElement("Rule"))
            out.push_back(std::string(rule->Attribute("ID") ? rule->Attribute("ID") : "?") + "=" +
                          (rule->Attribute("Alarm") ? rule->Attribute("Alarm") : "?"));
    }
    return out;
}

// The rules of device 1, input 0 in the last configuration sent, as "id:name".
std::vector<std::string> ConfiguredRules(const mgrtest::Host& host) {
    std::vector<std::string> out;
    const std::vector<std::string> configs = host.capture.XmlTexts(ipcam::kKindConfig);
    if (configs.empty()) return out;
    TiXmlDocument doc;
    doc.Parse(configs.back().c_str());
    TiXmlElement* root = doc.RootElement();
    TiXmlElement* analytics = root ? root->FirstChildElement("Analytics") : nullptr;
    for (TiXmlElement* d = analytics ? analytics->FirstChildElement("Device") : nullptr; d;
         d = d->NextSiblingElement("Device")) {
        if (std::string(d->Attribute("Number") ? d->Attribute("Number") : "") != "1") continue;
        TiXmlElement* input = d->FirstChildElement("Input");
        for (TiXmlElement* rule = input ? input->FirstChildElement("Rule") : nullptr; rule;
             rule = rule->NextSiblingElement("Rule"))
            out.push_back(std::string(rule->Attribute("ID")) + ":" + rule->Attribute("Name"));
    }
    return out;
}
}  // namespace

TEST_F(AlarmsThroughExports, IvmdAlarmStartsAndEndsItsRule) {
    Start("ptz_presets", "127.0.17.5", "127.0.17.17",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    // Identified, with the camera's two enabled iVMD rules reported in the configuration.
    ASSERT_TRUE(PassUntil([&] {
        return Device() && !Device()->macAddress.empty() && M()->Alarms().Listening() &&
               ConfiguredRules(host).size() == 2;
    })) << ::testing::PrintToString(host.capture.LogTexts());
    EXPECT_EQ(ConfiguredRules(host), (std::vector<std::string>{"1:Intrusion", "2:Line Cross"}));

    // An intrusion alarm starts rule 1; a renewal within 2 s starts nothing; the end follows
    // 2 s after the last alarm.
    CameraAlarm("\"kind\": \"ivmd\", \"rule\": \"intrusion\"");
    ASSERT_TRUE(PassUntil([&] { return !AnalyticEvents(host).empty(); }));
    EXPECT_EQ(AnalyticEvents(host), std::vector<std::string>{"1=1"});
    CameraAlarm("\"kind\": \"ivmd\", \"rule\": \"intrusion\"");
    PassFor(std::chrono::milliseconds(300));
    EXPECT_EQ(AnalyticEvents(host), std::vector<std::string>{"1=1"});
    Elapse(3);
    ASSERT_TRUE(PassUntil([&] { return AnalyticEvents(host).size() >= 2; }));
    EXPECT_EQ(AnalyticEvents(host), (std::vector<std::string>{"1=1", "1=0"}));
}

namespace {
// Camera requests to one CGI path, as their queries.
std::vector<std::string> QueriesTo(const testsupport::Camsim& cam, const std::string& path) {
    std::vector<std::string> out;
    for (const testsupport::CamsimRequest& r : cam.AnsweredRequests())
        if (r.path() == "/" + path) out.push_back(r.query());
    return out;
}

// The host's output trigger events of device 1 after the record numbered `after`, as "output=alarm".
std::vector<std::string> OutputEvents(const mgrtest::Host& host, uint64_t after) {
    std::vector<std::string> out;
    for (const hoststub::StoredRecord& r : host.capture.Records(ipcam::kKindStatus)) {
        if (r.sequence <= after) continue;
        TiXmlDocument doc;
        doc.Parse(r.payload.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        TiXmlElement* device = devices ? devices->FirstChildElement("Device") : nullptr;
        TiXmlElement* trigger = device ? device->FirstChildElement("Trigger") : nullptr;
        for (TiXmlElement* o = trigger ? trigger->FirstChildElement("Output") : nullptr; o;
             o = o->NextSiblingElement("Output"))
            out.push_back(std::string(o->Attribute("Number")) + "=" + o->Attribute("Alarm"));
    }
    return out;
}

std::string PtzCommand(int opcode, const std::string& parm) {
    return "<?xml ?><Qelm><PTZ ID=\"1376256\"><Devices ID=\"1376256\"><Device Number=\"1\"><Video><Input Number=\"0\" "
           "Opcode=\"" + std::to_string(opcode) + "\" Parm=\"" + parm + "\"/></Video></Device></Devices></PTZ></Qelm>";
}
}  // namespace

TEST_F(AlarmsThroughExports, PtzMovesPresetsToursAndOutputs) {
    const std::string tour = "<PTZ Enabled=\"1\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"2\" TourIdle=\"0\">"
                             "<Preset Number=\"1\" Name=\"Door\"><Tour Position=\"1\"/></Preset>"
                             "<Preset Number=\"2\" Name=\"Gate\"><Tour Position=\"2\"/></Preset>"
                             "<Preset Number=\"3\" Name=\"Yard\"><Tour Position=\"3\"/></Preset></Presets></PTZ>";
    Start("ptz_presets", "127.0.17.6", "127.0.17.18",
          [](const testsupport::Camsim& c) { return StreamingCamera(c, 1, 640, 360); });
    // The camera's presets reach the configuration.
    auto configured = [&](const std::string& fragment) {
        const std::vector<std::string> configs = host.capture.XmlTexts(ipcam::kKindConfig);
        return !configs.empty() && configs.back().find(fragment) != std::string::npos;
    };
    ASSERT_TRUE(PassUntil([&] {
        return Device() && Device()->ptzSupported && !Device()->settings.alarmOutputs.empty() && Frames().size() >= 3 &&
               configured("<Preset Number=\"3\" Name=\"Preset 3\"");
    })) << ::testing::PrintToString(host.capture.LogTexts());

    // A pan goes out at once and repeats about once a second until stopped.
    ASSERT_TRUE(host.Write(PtzCommand(33, "9")));
    ASSERT_TRUE(PassUntil([&] { return !QueriesTo(cam, "cgi-bin/directctrl").empty(); }));
    EXPECT_EQ(QueriesTo(cam, "cgi-bin/directctrl").front(), "pan=-6&tilt=0");
    Elapse(4);
    const size_t moving = QueriesTo(cam, "cgi-bin/directctrl").size();
    EXPECT_GE(moving, 3u);
    EXPECT_LE(moving, 6u);
    ASSERT_TRUE(host.Write(PtzCommand(32, "0")));
    ASSERT_TRUE(PassUntil([&] { return QueriesTo(cam, "cgi-bin/directctrl").back() == "pan=0&tilt=0"; }));
    const size_t stopped = QueriesTo(cam, "cgi-bin/directctrl").size();
    Elapse(3);
    EXPECT_EQ(QueriesTo(cam, "cgi-bin/directctrl").size(), stopped) << "no repeats after the stop";

    // Store and recall a preset.
    ASSERT_TRUE(host.Write(PtzCommand(58, "5")));
    ASSERT_TRUE(host.Write(PtzCommand(60, "5")));
    ASSERT_TRUE(PassUntil([&] { return !QueriesTo(cam, "cgi-bin/camctrl").empty(); }));
    EXPECT_EQ(QueriesTo(cam, "cgi-bin/camposiset"), std::vector<std::string>{"presetset=5"});
    EXPECT_EQ(QueriesTo(cam, "cgi-bin/camctrl"), std::vector<std::string>{"preset=5"});
    ASSERT_TRUE(PassUntil([&] { return configured("<Preset Number=\"5\" Name=\"Preset 5\""); }))
        << "the stored preset is read back into the configuration";

    // An output switched, and switched back at the end the host gives.
    const std::string now = std::to_string(ipcam::WallSeconds());
    auto output = [&](const std::string& time, int alarm) {
        return host.Write("<?xml ?><Qelm><Devices ID=\"1376256\"><Device Number=\"1\"><Trigger><Output Number=\"0\" "
                          "Time=\"" + time + "\" Milliseconds=\"0\" Action=\"7\" Alarm=\"" + std::to_string(alarm) +
                          "\"/></Trigger></Device></Devices></Qelm>");
    };
    const uint64_t before = LastSequence();
    ASSERT_TRUE(output(now, 1));
    ASSERT_TRUE(
        PassUntil([&] { return QueriesTo(cam, "cgi-bin/pioctrl").size() >= 1 && !OutputEvents(host, before).empty(); }));
    ASSERT_TRUE(output(std::to_string(ipcam::WallSeconds() + 2), 0));
    Elapse(3);
    ASSERT_TRUE(PassUntil([&] { return OutputEvents(host, before).size() >= 2; }));
    EXPECT_EQ(OutputEvents(host, before), (std::vector<std::string>{"0=1", "0=0"}));
    const std::vector<std::string> modes = QueriesTo(cam, "cgi-bin/pioctrl");
    ASSERT_GE(modes.size(), 2u);
    EXPECT_NE(modes[modes.size() - 2], modes.back()) << "switched, then back";

    // A tour visits its presets in order, one per dwell time, starting after its position (0).
    ASSERT_TRUE(host.Ioctl(mgrtest::HostConfig("1", [&] {
        std::string xml = StreamingCamera(cam, 1, 640, 360);
        return xml.insert(xml.size() - std::string("</Device>").size(), tour);
    }())));
    const size_t recalls = QueriesTo(cam, "cgi-bin/camctrl").size();
    for (int i = 0; i < 5 && QueriesTo(cam, "cgi-bin/camctrl").size() < recalls + 3; ++i) Elapse(2);
    std::vector<std::string> visited = QueriesTo(cam, "cgi-bin/camctrl");
    visited.erase(visited.begin(), visited.begin() + recalls);
    ASSERT_GE(visited.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(visited.begin(), visited.begin() + 3),
              (std::vector<std::string>{"preset=2", "preset=3", "preset=1"}));
}
