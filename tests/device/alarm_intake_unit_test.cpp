// The device's alarm intake on decoded camera messages, without sockets: which messages a device
// takes, what each kind does to its inputs and terminals, the timer step that ends trigger alarms,
// wall-clock steps, and the record actions of host action documents.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "device/Device.h"
#include "alarm/AlarmTransaction.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "tests/common/RecordCapture.h"

namespace {

constexpr char kCamera[] = "127.0.17.50";
constexpr char kCameraMac[] = "02-4B-52-00-00-07";
const unsigned char kMacBytes[6] = {0x02, 0x4B, 0x52, 0x00, 0x00, 0x07};
const unsigned char kOtherMacBytes[6] = {0x02, 0x4B, 0x52, 0x00, 0x00, 0x99};

std::string Be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string Item(unsigned type, const std::string& body) { return Be16(type) + Be16(4 + body.size()) + body; }

// One camera message as the camera sends it (time 2024-02-29 12:34:56), decoded as the alarm
// server does. mac: null for none.
AlarmTransaction Message(const std::string& peer, unsigned char type, unsigned char channel,
                         const unsigned char* mac = kMacBytes, const std::string& text = "",
                         int ivmdMessageId = -1) {
    const unsigned char h[] = {127, 0, 17, 50, 0, 1, 0x24, 0x02, 0x29, 0x12, 0x34, 0x56, type, channel, 0, 0, 0, 0, 0, 0};
    std::string bytes(reinterpret_cast<const char*>(h), sizeof h);
    if (mac) bytes += Item(2, std::string(reinterpret_cast<const char*>(mac), 6));
    if (!text.empty()) bytes += Item(1, std::string(4, '\0') + text);
    if (ivmdMessageId >= 0) bytes += Item(1, std::string{1, static_cast<char>(ivmdMessageId), 0, 0, 0});
    AlarmTransaction t(-1, peer);
    t.SetMessage(bytes.data(), bytes.size());
    EXPECT_TRUE(t.Decode(ipcam::WallSeconds())) << "fixture message rejected";
    t.complete = true;
    return t;
}

AlarmTransaction Motion(unsigned char number, unsigned char channel = 0) { return Message(kCamera, 0x40 | number, channel); }
AlarmTransaction Terminal(unsigned char number) { return Message(kCamera, 0x20 | number, 0); }
AlarmTransaction VideoText(const std::string& text, unsigned char channel) {
    return Message(kCamera, 0x00, channel, kMacBytes, text);
}

// The events of the status documents, as "motion 1=1", "loss 1=0", "trigger 0=1".
std::vector<std::string> Events(const testsupport::RecordCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
             d = d->NextSiblingElement("Device")) {
            const std::string prefix = std::string("d") + d->Attribute("Number") + " ";
            TiXmlElement* video = d->FirstChildElement("Video");
            for (TiXmlElement* in = video ? video->FirstChildElement("Input") : nullptr; in;
                 in = in->NextSiblingElement("Input")) {
                if (in->Attribute("Motion")) out.push_back(prefix + "motion " + in->Attribute("Number") + "=" + in->Attribute("Motion"));
                if (in->Attribute("Loss")) out.push_back(prefix + "loss " + in->Attribute("Number") + "=" + in->Attribute("Loss"));
            }
            TiXmlElement* trigger = d->FirstChildElement("Trigger");
            for (TiXmlElement* in = trigger ? trigger->FirstChildElement("Input") : nullptr; in;
                 in = in->NextSiblingElement("Input"))
                out.push_back(prefix + "trigger " + in->Attribute("Number") + "=" + in->Attribute("Alarm"));
        }
    }
    return out;
}

typedef std::vector<std::string> Texts;

class AlarmIntake : public ::testing::Test {
protected:
    AlarmIntake() : clock(1000) { ipcam::SetClockSource(&clock); }
    ~AlarmIntake() override { ipcam::SetClockSource(nullptr); }

    int32_t Now() { return static_cast<int32_t>(ipcam::WallSeconds()); }
    // A camera as identification leaves it: its address and MAC, and the inputs given.
    std::unique_ptr<CDevice> Camera(int number, const std::vector<std::pair<int, int>>& inputs, int channels = 1) {
        std::unique_ptr<CDevice> d(new CDevice(number, nullptr));
        d->Observe(&d->test);  // its counts are read
        d->connection.host = kCamera;
        d->macAddress = kCameraMac;
        d->settings.channelCount = channels;
        for (const auto& in : inputs) d->GetOrCreateInput(in.first, in.second);
        return d;
    }
    std::unique_ptr<CDevice> Encoder() { return Camera(3, {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {3, 0}}, 4); }
    // One timer pass a second until the passes have seen `seconds` more.
    void Passes(CDevice& d, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.AdvanceSeconds(1);
            d.OnTimer(ipcam::WallSeconds());
        }
    }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
};

TEST_F(AlarmIntake, SendersAreCheckedByAddressAndMac) {
    struct Case {
        const char* name;
        const char* host;          // the configured host
        const char* alarmAddress;  // the address the channel connected to ("" before the first answer)
        const char* deviceMac;
        const char* peer;
        const unsigned char* mac;  // the message's MAC item (null: none)
        bool taken;
        const char* log;           // a level-50 line that must appear ("" for none)
    } cases[] = {
        {"no MAC, the configured address", kCamera, "", kCameraMac, kCamera, nullptr, true, ""},
        {"the camera's MAC and address", kCamera, "", kCameraMac, kCamera, kMacBytes, true, ""},
        {"the MAC in another spelling on the device", kCamera, "", "02:4b:52:00:00:07", kCamera, kMacBytes, true, ""},
        {"a DNS name: the connected address counts", "cam.example", kCamera, kCameraMac, kCamera, kMacBytes, true, ""},
        {"a DNS name before the first answer", "cam.example", "", kCameraMac, kCamera, nullptr, false, ""},
        {"the camera's MAC from another address", kCamera, "", kCameraMac, "127.0.17.51", kMacBytes, false,
         "Alarm with the camera's MAC address 02-4B-52-00-00-07 ignored: it came from 127.0.17.51"},
        {"another MAC from the camera's address", kCamera, "", kCameraMac, kCamera, kOtherMacBytes, false,
         "Alarm from 127.0.17.50 ignored: MAC address 02-4B-52-00-00-99 is not the camera's."},
        {"a camera whose MAC is not known matches no MAC", kCamera, "", "", kCamera, kMacBytes, false,
         "is not the camera's"},
        {"an unknown address without MAC", kCamera, "", kCameraMac, "127.0.17.52", nullptr, false, ""},
        {"an unknown address with another MAC", kCamera, "", kCameraMac, "127.0.17.52", kOtherMacBytes, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.Clear();
        CDevice d(5, nullptr);
        d.connection.host = c.host;
        d.alarmAddress = c.alarmAddress;
        d.macAddress = c.deviceMac;
        d.GetOrCreateInput(0, 0);
        const AlarmTransaction alarm = Message(c.peer, 0x41, 0, c.mac);
        EXPECT_EQ(d.HandleAlarmEvent(Now(), alarm), c.taken);
        EXPECT_EQ(d.FindInput(0, 0)->FrameFlags() != 0, c.taken) << "motion only from the camera";
        EXPECT_EQ(Events(capture).size(), c.taken ? 1u : 0u);
        bool logged = false;
        for (const std::string& line : capture.LogTexts(50)) logged |= line.find("Device(") != std::string::npos;
        if (*c.log)
            EXPECT_TRUE(capture.HasLog(c.log, 50)) << ::testing::PrintToString(capture.LogTexts());
        else
            EXPECT_FALSE(logged) << ::testing::PrintToString(capture.LogTexts(50));
    }
}

TEST_F(AlarmIntake, WarningsAboutForeignSendersAreRateLimited) {
    std::unique_ptr<CDevice> d = Camera(5, {{0, 0}});
    const AlarmTransaction spoofed = Message("127.0.17.51", 0x41, 0, kMacBytes);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(d->HandleAlarmEvent(Now(), spoofed));
    EXPECT_EQ(capture.LogTexts(50).size(), 1u);
    clock.AdvanceSeconds(10);
    EXPECT_FALSE(d->HandleAlarmEvent(Now(), spoofed));
    ASSERT_EQ(capture.LogTexts(50).size(), 2u);
    EXPECT_NE(capture.LogTexts(50)[1].find("(4 more since the last report)"), std::string::npos)
        << capture.LogTexts(50)[1];
}

TEST_F(AlarmIntake, MotionReachesEveryStreamOfTheNamedInput) {
    struct Case {
        const char* name;
        bool encoder;
        AlarmTransaction alarm;
        std::vector<std::pair<int, int>> flagged;  // (input, stream) with the motion flag afterwards
        Texts events;
    } cases[] = {
        {"encoder, channel 2", true, Motion(1, 2), {{1, 0}, {1, 1}}, {"d3 motion 1=1"}},
        {"encoder, channel 4", true, Motion(1, 4), {{3, 0}}, {"d3 motion 3=1"}},
        {"encoder, no channel named", true, Message(kCamera, 0x40, 0), {}, {}},
        {"encoder, a channel it does not have", true, Motion(1, 9), {}, {}},
        // (number 3 would be the type byte "C", an iVMD message)
        {"single camera, any number", false, Motion(2), {{0, 0}, {0, 1}}, {"d3 motion 0=1"}},
        {"single camera, number 0", false, Message(kCamera, 0x40, 0), {{0, 0}, {0, 1}}, {"d3 motion 0=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.Clear();
        std::unique_ptr<CDevice> d = c.encoder ? Encoder() : Camera(3, {{0, 0}, {0, 1}});
        EXPECT_TRUE(d->HandleAlarmEvent(Now(), c.alarm));
        std::vector<std::pair<int, int>> flagged;
        for (const auto& in : d->inputs)
            if (in->FrameFlags() & CInput::kMotionFrameFlag) flagged.emplace_back(in->inputNumber, in->streamIndex);
        EXPECT_EQ(flagged, c.flagged);
        EXPECT_EQ(Events(capture), c.events);
    }
}

TEST_F(AlarmIntake, VideoLossIsReportedByEncodersOnly) {
    std::unique_ptr<CDevice> encoder = Encoder();
    std::unique_ptr<CDevice> camera = Camera(4, {{0, 0}});
    struct Step {
        CDevice* device;
        AlarmTransaction alarm;
        Texts events;  // new events after the step
    } steps[] = {
        {encoder.get(), VideoText("VIDEO LOSS 0002", 2), {"d3 loss 1=1"}},
        {encoder.get(), VideoText("VIDEO LOSS 0002", 2), {}},  // already lost
        {encoder.get(), VideoText("VIDEO RECOVER 0002", 2), {"d3 loss 1=0"}},
        {encoder.get(), VideoText("VIDEO RECOVER 0004", 4), {"d3 loss 3=0"}},  // from not known to 0
        {encoder.get(), VideoText("VIDEO LOSS 0000", 0), {}},                   // names no channel
        {encoder.get(), VideoText("VIDEO LOSS 0009", 9), {}},                   // a channel it lacks
        {camera.get(), VideoText("VIDEO LOSS 0001", 0), {}},
        {camera.get(), VideoText("VIDEO LOSS 99999999999", 0), {}},  // saturated: names nothing
        {camera.get(), VideoText("VIDEO LOSS -2147483648", 0), {}},
    };
    size_t seen = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(steps[i].device->HandleAlarmEvent(Now(), steps[i].alarm));
        const Texts all = Events(capture);
        EXPECT_EQ(Texts(all.begin() + seen, all.end()), steps[i].events);
        seen = all.size();
    }
    EXPECT_EQ(encoder->inputStates[1].videoLossState, 0);
    EXPECT_EQ(encoder->inputStates[2].videoLossState, -1);
    EXPECT_EQ(camera->inputStates[0].videoLossState, 1) << "a single camera keeps the state without a report";
}

class TriggerIntake : public AlarmIntake {
protected:
    TriggerIntake() {
        device = Camera(2, {{0, 0}});
        device->settings.triggerInputs.emplace_back(true, 0);  // terminal 1
        device->settings.triggerInputs.emplace_back(true, 1);  // terminal 2
        // Trigger events go to the host only while the camera streams.
        device->FindInput(0, 0)->streaming = true;
    }
    int64_t AlarmTime(int index) const { return device->settings.triggerInputs[index].AlarmTime(); }
    std::unique_ptr<CDevice> device;
};

TEST_F(TriggerIntake, ATerminalAlarmEndsElevenSecondsAfterItsLastMessage) {
    const int64_t start = Now();
    EXPECT_TRUE(device->HandleAlarmEvent(Now(), Terminal(1)));
    EXPECT_EQ(AlarmTime(0), start);
    Passes(*device, 5);
    EXPECT_TRUE(device->HandleAlarmEvent(Now(), Terminal(1)));  // renewed: no second start
    Passes(*device, 10);
    EXPECT_NE(AlarmTime(0), 0) << "10 s after the renewal";
    Passes(*device, 1);
    EXPECT_EQ(AlarmTime(0), 0);
    EXPECT_EQ(Events(capture), (Texts{"d2 trigger 0=1", "d2 trigger 0=0"}));
    EXPECT_EQ(AlarmTime(1), 0);
}

TEST_F(TriggerIntake, ATerminalTheDeviceLacksIsLeftToOtherDevices) {
    EXPECT_FALSE(device->HandleAlarmEvent(Now(), Terminal(3)));
    EXPECT_FALSE(device->HandleAlarmEvent(Now(), Message(kCamera, 0x00, 0, kMacBytes, "TERMINAL ALARM 0007")));
    EXPECT_TRUE(device->HandleAlarmEvent(Now(), Message(kCamera, 0x00, 0, kMacBytes, "TERMINAL ALARM 0002")));
    EXPECT_NE(AlarmTime(1), 0);
    EXPECT_EQ(device->test.alarmsTaken, 1);

    // Without trigger inputs the message is the camera's all the same.
    std::unique_ptr<CDevice> plain = Camera(6, {{0, 0}});
    EXPECT_TRUE(plain->HandleAlarmEvent(Now(), Terminal(3)));
}

TEST_F(TriggerIntake, WallClockStepsDoNotFreezeTriggerOrMotionEnds) {
    for (int64_t step : {-3600, 3600}) {
        SCOPED_TRACE(step);
        capture.Clear();
        EXPECT_TRUE(device->HandleAlarmEvent(Now(), Terminal(2)));
        EXPECT_TRUE(device->HandleAlarmEvent(Now(), Motion(1)));
        Passes(*device, 3);
        clock.StepWallSeconds(step);
        Passes(*device, 7);
        EXPECT_NE(AlarmTime(1), 0);
        EXPECT_EQ(device->FindInput(0, 0)->FrameFlags(), CInput::kMotionFrameFlag);
        Passes(*device, 1);
        EXPECT_EQ(AlarmTime(1), 0);
        EXPECT_EQ(device->FindInput(0, 0)->FrameFlags(), 0);
        EXPECT_EQ(Events(capture), (Texts{"d2 trigger 1=1", "d2 motion 0=1", "d2 motion 0=0", "d2 trigger 1=0"}));
    }
}

TEST_F(AlarmIntake, AnalyticAlarmsGoToTheFirstInput) {
    std::unique_ptr<CDevice> d = Encoder();
    // MessageID 56 is a line-cross alarm.
    const AlarmTransaction alarm = Message(kCamera, 'C', 0, kMacBytes, "", 56);
    ASSERT_TRUE(alarm.analytic);
    EXPECT_TRUE(d->HandleAlarmEvent(Now(), alarm));
    EXPECT_EQ(d->FindInput(0, 0)->analyticAlarmTimes[alarm.ruleType], Now());
    EXPECT_EQ(d->FindInput(1, 0)->analyticAlarmTimes[alarm.ruleType], 0);
    // A message with nothing but the MAC is the camera's and changes nothing.
    EXPECT_TRUE(d->HandleAlarmEvent(Now(), Message(kCamera, 0x80, 0)));
    EXPECT_TRUE(Events(capture).empty());
}

TEST_F(AlarmIntake, RecordActionsOfTheHostReachTheirStreams) {
    std::unique_ptr<CDevice> d = Camera(3, {{0, 0}, {0, 1}, {1, 0}});
    auto act = [&](const std::string& xml) {
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        d->HandleActionXml(doc.RootElement());
    };
    auto flags = [&]() {
        std::string s;
        for (const auto& in : d->inputs) s += (in->FrameFlags() & CInput::kRecordFrameFlag) ? '1' : '0';
        return s;
    };
    act("<Device Number=\"3\"><Video><Input Number=\"0\" Time=\"1000\" Milliseconds=\"0\" Action=\"1\" Record=\"1\"/>"
        "<Input Number=\"1\" Time=\"1000\" Action=\"1\" Record=\"1\"/>"          // no Milliseconds: skipped
        "<Input Number=\"7\" Time=\"1000\" Milliseconds=\"0\" Action=\"1\" Record=\"1\"/></Video>"  // no such input
        "<Context><Video><Input Number=\"1\" Time=\"1000\" Milliseconds=\"0\" Action=\"1\" Record=\"1\"/></Video>"
        "</Context>"                                                             // Context without Number
        "<Context Number=\"1\"><Video><Input Number=\"0\" Time=\"1000\" Milliseconds=\"0\" Action=\"2\" "
        "Record=\"1\"/></Video></Context></Device>");
    EXPECT_EQ(flags(), "110");
    // Ends: the stream-1 action with milliseconds beyond a second (clamped to 999), stream 0 on the second.
    act("<Device><Video><Input Number=\"0\" Time=\"1001\" Milliseconds=\"0\" Action=\"1\" Record=\"0\"/></Video>"
        "<Context Number=\"1\"><Video><Input Number=\"0\" Time=\"1001\" Milliseconds=\"5000\" Action=\"2\" "
        "Record=\"0\"/></Video></Context></Device>");
    d->OnTimer(1001);
    EXPECT_EQ(flags(), "010");
    d->OnTimer(1002);
    EXPECT_EQ(flags(), "000");
    EXPECT_EQ(d->test.actionCalls, 2);
}

}  // namespace
