// PTZ commands, presets, tours and alarm outputs on a fake clock: the camera requests each host
// command queues, the once-a-second repeats, preset triggers and tours, and outputs switched and
// switched back.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "device/Device.h"
#include "input/Input.h"
#include "tests/common/RecordCapture.h"

namespace {

class Ptz : public ::testing::Test {
protected:
    Ptz() : clock(1700000000, 5000), device(4, nullptr) {
        ipcam::SetClockSource(&clock);
        WithPtz(device);
    }
    // A camera with PTZ, inputs 0 and 2, nothing queued.
    static void WithPtz(CDevice& d) {
        d.ptzSupported = 1;
        d.settings.model = "WV-TEST";
        d.enabled = true;
        d.GetOrCreateInput(0, 0);
        d.GetOrCreateInput(2, 0);
        d.fifo.clear();
    }
    ~Ptz() override { ipcam::SetClockSource(nullptr); }

    // One host PTZ command for input `input` of the device.
    void Command(int input, int opcode, const std::string& parm, const std::string& extra = "") {
        Xml("<Device Number=\"4\"><Video><Input Number=\"" + std::to_string(input) + "\" Opcode=\"" +
            std::to_string(opcode) + "\" Parm=\"" + parm + "\"" + extra + "/></Video></Device>");
    }
    void Xml(const std::string& text) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        device.HandlePtzCommand(doc.RootElement());
    }
    void Action(const std::string& text) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        device.HandleActionXml(doc.RootElement());
    }
    // The queued requests as "path?query" (the table path when the request has none), then emptied.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        for (const CameraRequest& r : device.fifo) out.push_back(RequestPathFor(r.requestId) + "?" + r.query);
        device.fifo.clear();
        return out;
    }
    static std::string RequestPathFor(int id) {
        switch (id) {
            case RequestId::DirectCtrl: return "directctrl";
            case RequestId::CamCtrl: return "camctrl";
            case RequestId::CamPosiSet: return "camposiset";
            case RequestId::GetCamDetail: return "get_camdetail";
            case RequestId::SetdataRefresh: return "setdata";
            case RequestId::PioCtrl: return "pioctrl";
            case RequestId::BackFocusAuto: return "back_focus";
            default: return std::to_string(id);
        }
    }
    // One timer pass per second for `seconds` seconds.
    void Seconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.AdvanceSeconds(1);
            device.OnTimer(ipcam::WallSeconds());
        }
    }
    InputControlState& State(int input) { return device.inputStates[input]; }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    CDevice device;
};

typedef std::vector<std::string> Requests;

TEST_F(Ptz, EveryOpcodeQueuesItsRequest) {
    struct Case {
        int input, opcode;
        const char* parm;
        Requests expected;
    };
    const Case cases[] = {
        {0, 33, "2.7", {"directctrl?pan=-5&tilt=0"}},  // n = 3: camera speed 5, the camera's pan reversed
        {0, 33, "63", {"directctrl?pan=-16&tilt=0"}},
        {0, 33, "-1", {}},                             // n = 0: a stop, and nothing moved
        {0, 34, "0", {"directctrl?pan=5&tilt=0"}},
        {0, 52, "9", {"directctrl?pan=0&tilt=6"}},
        {0, 53, "9", {"directctrl?pan=0&tilt=-6"}},
        {0, 17, "1", {"directctrl?zoom=2"}},
        {0, 17, "10", {"directctrl?zoom=4"}},           // zoom clamped to 4
        {0, 18, "0", {"directctrl?zoom=-1"}},
        {0, 31, "0", {}},
        {0, 58, "3", {"camposiset?presetset=3", "get_camdetail?picture=preset&presetno=1"}},
        {0, 59, "3", {"camposiset?presetdel=3", "get_camdetail?picture=preset&presetno=1"}},
        {0, 60, "4", {"camctrl?preset=4"}},
        {2, 60, "4", {"camctrl?preset=4&ch=3"}},
        {2, 33, "0", {"directctrl?pan=-5&tilt=0&ch=3"}},
        {0, 99, "1", {}},
        {5, 33, "1", {}},                               // no such input
        {0, 33, "nan", {}},
        {0, 33, "inf", {}},
        {0, 33, "1e20", {}},                            // outside the int range
        {0, 33, "2147483647", {"directctrl?pan=-16&tilt=0"}},  // v + 1 does not wrap
        {0, 33, "abc", {}},
    };
    for (const Case& c : cases) {
        State(0) = InputControlState();
        State(2) = InputControlState();
        State(2).channel = 2;
        Command(c.input, c.opcode, c.parm);
        EXPECT_EQ(Take(), c.expected) << c.opcode << " " << c.parm;
    }
    Xml("<Device><Video><Input Number=\"0\" Opcode=\"33\"/></Video></Device>");  // no Parm
    Xml("<Device><Video><Input Number=\"0x1\" Opcode=\"33\" Parm=\"1\"/></Video></Device>");
    EXPECT_TRUE(Take().empty());
    // With the preset list read through the settings dump, a changed list is read back there.
    device.presetsRead = true;
    Command(0, 58, "1");
    EXPECT_EQ(Take(), (Requests{"camposiset?presetset=1", "setdata?eV=0"}));
}

TEST_F(Ptz, MovesChangeOnlyWhatChangedAndNeedUsablePtz) {
    Command(0, 17, "1");
    Command(0, 17, "1");  // the same zoom again: nothing changed
    EXPECT_EQ(Take(), Requests{"directctrl?zoom=2"});
    Command(0, 31, "0");
    EXPECT_EQ(Take(), Requests{"directctrl?zoom=0"});
    Command(0, 52, "3");
    EXPECT_EQ(Take(), Requests{"directctrl?pan=0&tilt=5"});
    Command(0, 33, "3");
    EXPECT_EQ(Take(), Requests{"directctrl?pan=-5&tilt=5"});
    Command(0, 32, "0");  // the pan stops, the tilt goes on
    EXPECT_EQ(Take(), Requests{"directctrl?pan=0&tilt=5"});
    Command(0, 54, "0");
    Take();

    // A recall of the preset the input stands at queues nothing but counts as a command.
    Command(0, 60, "2");
    EXPECT_EQ(Take(), Requests{"camctrl?preset=2"});
    clock.AdvanceSeconds(7);
    Command(0, 60, "2");
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(State(0).lastPtzCommand, ipcam::MonoMillis() / 1000);

    for (int unusable = 0; unusable < 3; ++unusable) {
        Ptz::device.ptzSupported = unusable == 0 ? 0 : 1;
        Ptz::device.ptzMode = unusable == 1 ? 2 : 1;
        Ptz::device.enabled = unusable != 2;
        Command(0, 33, "10");
        EXPECT_TRUE(Take().empty()) << unusable;
    }
}

TEST_F(Ptz, ContinuousMovesRepeatOncePerSecondAndCoalesceWhileUnsent) {
    Command(0, 33, "9");
    ASSERT_EQ(device.fifo.size(), 1u);
    // The camera has not taken the request yet: repeats and new speeds replace it.
    Seconds(3);
    Command(0, 33, "20");
    EXPECT_EQ(Take(), Requests{"directctrl?pan=-8&tilt=0"});

    // Sent ones stay; one repeat per second, none within the same second.
    for (int i = 0; i < 3; ++i) {
        Seconds(1);
        device.OnTimer(ipcam::WallSeconds());
        ASSERT_EQ(device.fifo.size(), 1u) << i;
        device.fifo.front().ticket = 100 + i;  // handed to the channel
        device.fifo.pop_front();
    }
    // A wall-clock step back neither freezes the repeats nor fires extra ones.
    clock.StepWallSeconds(-3600);
    Seconds(1);
    device.OnTimer(ipcam::WallSeconds());
    EXPECT_EQ(Take(), Requests{"directctrl?pan=-8&tilt=0"});
    Command(0, 32, "0");
    Seconds(3);
    EXPECT_EQ(Take(), Requests{"directctrl?pan=0&tilt=0"}) << "the stop ends the repeats";

    // A zoom keeps repeating too, and does not replace a waiting pan of the channel.
    Command(0, 33, "0");
    Command(0, 31, "0");
    Command(0, 17, "0");
    Seconds(1);
    EXPECT_EQ(Take(), (Requests{"directctrl?pan=-5&tilt=0", "directctrl?zoom=1"}));
}

TEST_F(Ptz, PresetTriggersAndTours) {
    InputControlState& s = State(0);
    s.tour = {1, 2, 3};
    s.tourEnabled = 1;
    s.tourDwell = 5;
    s.tourIdle = 10;
    s.tourPosition = 2;
    s.lastTourStep = 0;
    s.lastPtzCommand = ipcam::MonoMillis() / 1000;

    // Within the idle time of the last command the tour waits; then one step per dwell time,
    // starting after position 2 at position 0.
    Seconds(9);
    EXPECT_TRUE(Take().empty());
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=1"});
    Seconds(4);
    EXPECT_TRUE(Take().empty());
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=2"});
    Seconds(5);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=3"});

    // A preset trigger takes priority while it lasts; its recall goes out once.
    const std::string now = std::to_string(ipcam::WallSeconds());
    Command(0, 60, "7", " Action=\"11\" Time=\"" + now + "\" Alarm=\"1\"");
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=7"});
    Seconds(7);
    EXPECT_TRUE(Take().empty()) << "no repeated recall, no tour step while the trigger lasts";
    // A later trigger wins; ending it falls back to the earlier one.
    const std::string later = std::to_string(ipcam::WallSeconds());
    Command(0, 60, "8", " Action=\"12\" Time=\"" + later + "\" Alarm=\"1\"");
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=8"});
    Command(0, 60, "8", " Action=\"12\" Time=\"" + later + "\" Alarm=\"0\"");
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=7"});
    Command(0, 60, "7", " Action=\"11\" Time=\"" + later + "\" Alarm=\"0\"");
    // The pass that removes the last trigger forgets the preset; the tour goes on from where it was.
    Seconds(1);
    EXPECT_EQ(s.currentPreset, 1);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=1"});
    Seconds(5);
    EXPECT_EQ(Take(), Requests{"camctrl?preset=2"});
}

// The pass leaves out the OnTimer of a device whose last OnTimer left nothing pending (until
// anything reaches it again): a device stepped that way queues what one stepped every second does.
TEST_F(Ptz, TimerStepsLeftOutWhileIdleQueueTheSame) {
    CDevice paced(5, nullptr);
    WithPtz(paced);
    bool idle = false;
    auto both = [&](int input, int opcode, const std::string& parm, const std::string& extra) {
        const std::string text = "<Device Number=\"4\"><Video><Input Number=\"" + std::to_string(input) +
                                 "\" Opcode=\"" + std::to_string(opcode) + "\" Parm=\"" + parm + "\"" + extra +
                                 "/></Video></Device>";
        for (CDevice* d : {&device, &paced}) {
            TiXmlDocument doc;
            doc.Parse(text.c_str());
            d->HandlePtzCommand(doc.RootElement());
        }
        idle = false;
    };
    auto seconds = [&](int count, const char* what) {
        for (int i = 0; i < count; ++i) {
            clock.AdvanceSeconds(1);
            device.OnTimer(ipcam::WallSeconds());
            if (!idle) {
                paced.OnTimer(ipcam::WallSeconds());
                idle = paced.TimerIdle();
            }
            std::vector<std::string> mine, theirs;
            for (const CameraRequest& r : device.fifo) mine.push_back(RequestPathFor(r.requestId) + "?" + r.query);
            for (const CameraRequest& r : paced.fifo) theirs.push_back(RequestPathFor(r.requestId) + "?" + r.query);
            EXPECT_EQ(mine, theirs) << what << ", second " << i;
            device.fifo.clear();
            paced.fifo.clear();
        }
    };
    seconds(3, "nothing pending");
    EXPECT_TRUE(idle);
    both(0, 33, "9", "");
    seconds(3, "a move repeating");
    both(0, 32, "0", "");
    seconds(2, "stopped");
    EXPECT_TRUE(idle);
    const std::string now = std::to_string(ipcam::WallSeconds());
    both(0, 60, "7", " Action=\"11\" Time=\"" + now + "\" Alarm=\"1\"");
    seconds(2, "a preset trigger");
    EXPECT_FALSE(idle);
    both(0, 60, "7", " Action=\"11\" Time=\"" + now + "\" Alarm=\"0\"");
    seconds(3, "the trigger ended");
    for (CDevice* d : {&device, &paced}) {
        InputControlState& s = d->inputStates[2];
        s.tour = {1, 2};
        s.tourEnabled = 1;
        s.tourDwell = 2;
        s.tourIdle = 1;
    }
    idle = false;
    seconds(6, "a tour");
    EXPECT_FALSE(idle);
}

TEST_F(Ptz, MergedPresetsKeepHostNamesAndCutTheTour) {
    InputControlState& s = State(0);
    s.presetNames = {{1, "Door"}, {3, "Gate"}, {5, "Yard"}};
    s.tour = {5, 1, 3};
    PresetRecord record;
    record.presetNames = {{1, "Preset 1"}, {2, "Preset 2"}, {3, "Preset 3"}};
    record.maxPresets = 2;
    device.MergePresetNames(s, record);
    EXPECT_EQ(s.presetNames, (std::map<int, std::string>{{1, "Door"}, {2, "Preset 2"}, {3, "Gate"}}));
    EXPECT_EQ(s.tour, (std::vector<int>{1, 3}));
    EXPECT_EQ(s.maxPresets, 2);
    record.maxPresets = 1;
    device.MergePresetNames(s, record);
    EXPECT_EQ(s.tour, (std::vector<int>{1}));
}

class Outputs : public Ptz {
protected:
    Outputs() {
        device.settings.alarmOutputs.clear();
        device.settings.alarmOutputs.emplace_back(false, 0);
        device.settings.alarmOutputs.emplace_back(false, 1);
        device.settings.alarmOutputs[0].enabled = false;
        device.settings.alarmOutputs[1].enabled = true;
    }
    void Output(int number, int action, int64_t seconds, int milliseconds, int alarm) {
        Action("<Device Number=\"4\"><Trigger><Output Number=\"" + std::to_string(number) + "\" Time=\"" +
               std::to_string(seconds) + "\" Milliseconds=\"" + std::to_string(milliseconds) + "\" Action=\"" +
               std::to_string(action) + "\" Alarm=\"" + std::to_string(alarm) + "\"/></Trigger></Device>");
    }
};

TEST_F(Outputs, SwitchedAndSwitchedBackWhenTheLastTriggerEnds) {
    const int64_t t = ipcam::WallSeconds();
    Output(0, 1, t, 0, 1);
    EXPECT_EQ(Take(), Requests{"pioctrl?almtrm=no&almtrmno=3"});
    Output(0, 1, t + 2, 0, 0);
    Seconds(1);
    EXPECT_TRUE(Take().empty());
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"pioctrl?almtrm=nc&almtrmno=3"}) << "the first pass at the end second";

    // An end with milliseconds goes one second later; overlapping triggers switch back once.
    Output(1, 2, t, 0, 1);
    Output(1, 3, t, 0, 1);
    EXPECT_EQ(Take(), Requests{"pioctrl?almtrm=nc&almtrmno=3"}) << "output 1 is normally low: switched is nc";
    Output(1, 2, ipcam::WallSeconds(), 500, 0);
    Seconds(1);
    EXPECT_TRUE(Take().empty());
    Output(1, 3, ipcam::WallSeconds(), 0, 0);
    Seconds(1);
    EXPECT_EQ(Take(), Requests{"pioctrl?almtrm=no&almtrmno=3"});

    // An action number reused for the other output ends the first output's switch.
    Output(0, 5, ipcam::WallSeconds(), 0, 1);
    Output(1, 5, ipcam::WallSeconds(), 0, 1);
    EXPECT_EQ(Take(), (Requests{"pioctrl?almtrm=no&almtrmno=3", "pioctrl?almtrm=nc&almtrmno=3", "pioctrl?almtrm=nc&almtrmno=3"}));

    // Malformed or out-of-range elements change nothing.
    device.timedTriggers.clear();
    Output(2, 9, t, 0, 1);
    Output(-1, 9, t, 0, 1);
    Action("<Device><Trigger><Output Number=\"0\" Time=\"1\" Action=\"1\" Alarm=\"1\"/></Trigger></Device>");
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(device.timedTriggers.empty());
}

TEST_F(Outputs, FocusUsesBackFocusWhenTheInputHasIt) {
    Action("<Device><Video><Input Number=\"0\"><Focus/></Input></Video></Device>");
    device.FindInput(0, 0)->backFocus = 1;
    Action("<Device><Video><Input Number=\"0\"><Focus/></Input></Video></Device>");
    Action("<Device><Video><Input Number=\"9\"><Focus/></Input></Video></Device>");  // no such input
    EXPECT_EQ(Take(), (Requests{"camctrl?af=on", "back_focus?", "back_focus?"}));
}

}  // namespace
