// An input's motion and record-action states on a fake clock: the host's Motion events, the frame
// flags that follow, the ends by time, and wall-clock steps in between.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "alarm/AlarmTransaction.h"
#include "input/Input.h"
#include "input/RtspInput.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "tests/common/RecordCapture.h"

namespace {

// Drives one input on a fake wall clock that starts at 100 and checks what comes out: the frame
// flags and the motion events parsed back from captured status XML. The InputEvents fixture wires
// the clock, the record capture and the device together. Tests raise states with OnMotion,
// SetRecordAction or SetAnalyticAlarm, then run OnTimer passes, since states end only in a pass.
// MotionEvents turns the captured records into a comparable list, so a test can count starts and
// ends as well as read their times.
struct MotionEvent {
    int device, input, motion;
    long long time;
};

// Walks Devices, Device, Video, Input by first child only, so one text gives at most one event.
// Status texts without that path or without a Motion attribute are skipped, which lets callers
// count motion events alone.
std::vector<MotionEvent> MotionEvents(const testsupport::RecordCapture& capture) {
    std::vector<MotionEvent> out;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        TiXmlElement* device = devices ? devices->FirstChildElement("Device") : nullptr;
        TiXmlElement* video = device ? device->FirstChildElement("Video") : nullptr;
        TiXmlElement* input = video ? video->FirstChildElement("Input") : nullptr;
        if (!input || !input->Attribute("Motion")) continue;
        // Zeroed first because a query for a missing attribute leaves its target untouched; an
        // absent Number then reads as 0.
        MotionEvent e{};
        device->QueryIntAttribute("Number", &e.device);
        input->QueryIntAttribute("Number", &e.input);
        input->QueryIntAttribute("Motion", &e.motion);
        e.time = std::atoll(input->Attribute("Time"));
        out.push_back(e);
    }
    return out;
}

// Members are built in declared order and destroyed in reverse, so the capture exists before the
// device and outlives it. The input pointer comes from the device, and the fixture never deletes
// it.
class InputEvents : public ::testing::Test {
protected:
    InputEvents() : clock(100), device(7, nullptr) {
        ipcam::SetClockSource(&clock);
        input = device.GetOrCreateInput(2, 0);
    }
    // Runs before the members are destroyed, so the clock source no longer points at the fake
    // clock when that goes away.
    ~InputEvents() override { ipcam::SetClockSource(nullptr); }

    int32_t Now() { return static_cast<int32_t>(ipcam::WallSeconds()); }
    // One timer pass per second until the wall clock reads `until`.
    void PassesUntil(int64_t until) {
        // The clock moves before each pass: from 105 to 115 the passes see 106 through 115, the
        // last one exactly at the limit. A clock already at the limit gets no pass. Only the
        // fixture's own input is driven.
        while (ipcam::WallSeconds() < until) {
            clock.AdvanceSeconds(1);
            input->OnTimer(Now());
        }
    }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    CDevice device;
    CInput* input = nullptr;
};

TEST_F(InputEvents, MotionStartsOnceAndEndsElevenSecondsAfterTheLastAlarm) {
    EXPECT_EQ(input->FrameFlags(), 0);
    input->OnMotion(Now());  // 100
    EXPECT_EQ(input->FrameFlags(), CInput::kMotionFrameFlag);
    PassesUntil(105);
    input->OnMotion(Now());  // renewed at 105: no second start
    PassesUntil(115);
    EXPECT_EQ(input->FrameFlags(), CInput::kMotionFrameFlag) << "still within 11 s of the alarm at 105";
    // The alarm at 105 sets the end: 115 - 105 = 10 keeps the flag, 116 - 105 = 11 drops it.
    // Counted from the first alarm at 100, it would already have gone at 111.
    PassesUntil(116);
    EXPECT_EQ(input->FrameFlags(), 0);
    EXPECT_EQ(input->motionTime, 0);

    const std::vector<MotionEvent> events = MotionEvents(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].device, 7);
    EXPECT_EQ(events[0].input, 2);
    EXPECT_EQ(events[0].motion, 1);
    EXPECT_EQ(events[0].time, 100);
    EXPECT_EQ(events[1].motion, 0);
    EXPECT_EQ(events[1].time, 116);

    // A new alarm after the end starts a new event.
    input->OnMotion(Now());
    // The clock still reads 116, so a start is accepted in the same second as the previous end.
    EXPECT_EQ(MotionEvents(capture).size(), 3u);
}

TEST_F(InputEvents, EveryStreamOfTheChannelIsStampedButOnlyTheFirstReports) {
    CInput* second = device.GetOrCreateInput(2, 1);
    input->OnMotion(Now());
    second->OnMotion(Now());
    EXPECT_EQ(second->FrameFlags(), CInput::kMotionFrameFlag);
    PassesUntil(111);
    // PassesUntil does not reach the second stream, so it gets its own pass. One pass at 111 is
    // enough to end an alarm from 100.
    second->OnTimer(Now());
    EXPECT_EQ(input->FrameFlags(), 0);
    EXPECT_EQ(second->FrameFlags(), 0);
    const std::vector<MotionEvent> events = MotionEvents(capture);
    // One start and one end for the two streams together; if both reported there would be four.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].motion, 1);
    EXPECT_EQ(events[1].motion, 0);
}

// A step of the wall clock in either direction while motion is active: motion still ends 11 s
// after the alarm as the passes see it, and the end event carries the stepped wall time.
TEST_F(InputEvents, WallClockStepsNeitherFreezeNorCutMotion) {
    // The second round starts at the wall time the first one left, -3489, so the expected times
    // build on alarmAt and not on 100.
    for (int64_t step : {-3600, 3600}) {
        SCOPED_TRACE(step);
        capture.Clear();
        input->OnMotion(Now());
        const int64_t alarmAt = Now();
        clock.AdvanceSeconds(1);
        input->OnTimer(Now());
        clock.StepWallSeconds(step);
        input->OnTimer(Now());
        EXPECT_EQ(input->FrameFlags(), CInput::kMotionFrameFlag) << "the step alone ends nothing";
        // Counts the seconds since the alarm, so it starts at 1 for the pass before the step; the
        // pass straight after the step adds no time. The bound of 30 stops the loop if motion
        // never ends.
        int passes = 1;
        while (input->FrameFlags() != 0 && passes < 30) {
            clock.AdvanceSeconds(1);
            input->OnTimer(Now());
            ++passes;
        }
        EXPECT_EQ(passes, 11);
        const std::vector<MotionEvent> events = MotionEvents(capture);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].motion, 0);
        // First round: 100 + 11 - 3600 = -3489. Second round: -3489 + 11 + 3600 = 122.
        EXPECT_EQ(events[1].time, alarmAt + 11 + step);
    }
}

TEST_F(InputEvents, RecordActionsHoldTheRecordFlagUntilTheirEnds) {
    // One call on the input and the flag expected right after it. A pass uses only the seconds;
    // its action and milliseconds are ignored.
    struct Step {
        enum { kStart, kEnd, kPass } what;
        int action;
        int64_t seconds;
        uint16_t milliseconds;
        bool flagAfter;
        const char* note;
    };
    // An end only takes effect in a pass, so kEnd rows for a running action still expect the flag.
    // An end at 300.500 survives the pass at 300 and goes at 301, while one at 300.000 goes at
    // 300.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"end with milliseconds goes one second later",
         {{Step::kStart, 3, 290, 0, true, "started"},
          {Step::kEnd, 3, 300, 500, true, "ended at 300.500"},
          {Step::kPass, 0, 300, 0, true, "pass at 300"},
          {Step::kPass, 0, 301, 0, false, "pass at 301"}}},
        {"end on the second goes at that second",
         {{Step::kStart, 1, 290, 0, true, ""}, {Step::kEnd, 1, 300, 0, true, ""}, {Step::kPass, 0, 300, 0, false, ""}}},
        {"an end for an action that never started changes nothing",
         {{Step::kEnd, 9, 300, 0, false, ""}, {Step::kPass, 0, 299, 0, false, ""}}},
        {"two actions: the flag stays until both ended",
         {{Step::kStart, 1, 290, 0, true, ""},
          {Step::kStart, 2, 291, 0, true, ""},
          {Step::kEnd, 1, 295, 0, true, ""},
          {Step::kPass, 0, 296, 0, true, "action 2 still runs"},
          {Step::kEnd, 2, 297, 0, true, ""},
          {Step::kPass, 0, 297, 0, false, ""}}},
        {"a restart clears an end that was set",
         {{Step::kStart, 4, 290, 0, true, ""},
          {Step::kEnd, 4, 295, 0, true, ""},
          {Step::kStart, 4, 294, 0, true, ""},
          {Step::kPass, 0, 400, 0, true, "restarted without end"}}},
        {"an end stamped 0 still ends the action",
         {{Step::kStart, 5, 290, 0, true, ""}, {Step::kEnd, 5, 0, 0, true, ""}, {Step::kPass, 0, 291, 0, false, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, because actions outlive their steps: the restart case leaves
        // action 4 running, which would hold the flag in the case after it.
        CDevice fresh(1, nullptr);
        CInput* in = fresh.GetOrCreateInput(0, 0);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.note);
            if (s.what == Step::kStart) in->SetRecordAction(s.seconds, s.milliseconds, s.action, true);
            if (s.what == Step::kEnd) in->SetRecordAction(s.seconds, s.milliseconds, s.action, false);
            // The pass gets its time from the row and not from the fake clock, so a case can jump
            // straight from 294 to 400.
            if (s.what == Step::kPass) in->OnTimer(static_cast<int32_t>(s.seconds));
            // Compares the whole flag value, so a stray motion bit fails here too.
            EXPECT_EQ(in->FrameFlags(), s.flagAfter ? CInput::kRecordFrameFlag : 0);
        }
    }
    EXPECT_TRUE(MotionEvents(capture).empty()) << "record actions send no events";
}

TEST_F(InputEvents, MotionAndRecordFlagsCombine) {
    input->SetRecordAction(Now(), 0, 1, true);
    input->OnMotion(Now());
    EXPECT_EQ(input->FrameFlags(), CInput::kMotionFrameFlag | CInput::kRecordFrameFlag);
    // Motion from 100 ends at 111, while the record action has no end set and keeps its own bit.
    PassesUntil(111);
    EXPECT_EQ(input->FrameFlags(), CInput::kRecordFrameFlag);
}

// The RTSP input stamps its frames from the input's flags: they follow the input's.
TEST_F(InputEvents, TheRtspInputFollowsTheFlags) {
    TarvoRTSPInput* rtsp = new TarvoRTSPInput(input, 7, 2, 0, true);
    input->AttachRtspInput(rtsp);
    input->OnMotion(Now());
    input->SetRecordAction(Now(), 0, 1, true);
    EXPECT_TRUE(rtsp->EventFlags() & CInput::kMotionFrameFlag);
    EXPECT_TRUE(rtsp->EventFlags() & CInput::kRecordFrameFlag);
    // The end is set for the current second, but the flag clears only with the first pass inside
    // PassesUntil.
    input->SetRecordAction(Now(), 0, 1, false);
    PassesUntil(111);
    EXPECT_FALSE(rtsp->EventFlags() & CInput::kMotionFrameFlag);
    EXPECT_FALSE(rtsp->EventFlags() & CInput::kRecordFrameFlag);
    // The test deletes the RTSP input itself, so the input must drop its pointer first or it would
    // be left dangling.
    input->rtspInput = nullptr;
    delete rtsp;
}

// One RTSP stream, events between its frames: each frame carries the state of the moment it is
// sent, never one taken when the session opened or last pushed to it.
TEST_F(InputEvents, AnEventBetweenTwoFramesMarksTheVeryNextFrame) {
    TarvoRTSPInput* rtsp = new TarvoRTSPInput(input, 7, 2, 0, true);
    input->AttachRtspInput(rtsp);
    // Storage must be there before the first OnVideoFrame call, which passes the same size of 16.
    ASSERT_NE(nullptr, rtsp->videoBuffer.Grow(16));
    const timeval t{1700000000, 0};
    // The steps build on each other and must stay in order. Motion gives 0x80 and the record
    // action adds 0x40, hence 0xC0 while both run. Ending the record action takes a pass in the
    // same second, and motion from 100 is over by 112.
    const struct {
        const char* step;
        std::function<void()> event;
        uint8_t flags;
    } steps[] = {
        {"before any event", [] {}, 0x00},
        {"motion starts", [this] { input->OnMotion(Now()); }, 0x80},
        {"record action set", [this] { input->SetRecordAction(Now(), 0, 1, true); }, 0xC0},
        {"record action ends", [this] { input->SetRecordAction(Now(), 0, 1, false); input->OnTimer(Now()); }, 0x80},
        {"motion ends", [this] { PassesUntil(112); }, 0x00},
    };
    for (const auto& s : steps) {
        s.event();
        rtsp->OnVideoFrame(16, 1, 0, 0, t);
        const std::vector<hoststub::StoredRecord> frames = capture.Records(ipcam::kKindVideoFrame);
        ASSERT_FALSE(frames.empty()) << s.step;
        // Records pile up over the steps, so the last one is the frame just sent.
        EXPECT_EQ(s.flags, frames.back().header.frameFlags) << s.step;
    }
    input->rtspInput = nullptr;
    delete rtsp;
}

TEST_F(InputEvents, AnalyticAlarmTimesRunOutAfterTwoSeconds) {
    AlarmTransaction alarm;
    alarm.analytic = true;
    alarm.ruleType = kAnalyticLoitering;
    input->SetAnalyticAlarm(200, alarm);
    input->SetAnalyticAlarm(201, alarm);
    input->OnTimer(202);
    // The later alarm replaces the earlier: 202 - 201 = 1 keeps the time, 203 - 201 = 2 clears it
    // to 0.
    EXPECT_EQ(input->analyticAlarmTimes[kAnalyticLoitering], 201);
    input->OnTimer(203);
    EXPECT_EQ(input->analyticAlarmTimes[kAnalyticLoitering], 0);
    // A time ahead of the clock (stepped back) runs out instead of waiting for the clock.
    input->SetAnalyticAlarm(5000, alarm);
    input->OnTimer(1400);
    EXPECT_EQ(input->analyticAlarmTimes[kAnalyticLoitering], 0);
    // Analytic alarms keep their own times and send no motion events.
    EXPECT_TRUE(MotionEvents(capture).empty());
}

}  // namespace
