// An input's alarm states: motion from the camera's motion alarms, the host's record actions, and
// the timer that ends what the camera or the host did not renew. Cameras send one message per
// alarm and none when it ends, so every state here ends by time.
#include <cstdint>
#include <map>

#include "device/Device.h"
#include "input/Input.h"
#include "input/RtspInput.h"
#include "core/Clock.h"
#include "core/HostDocuments.h"

namespace {

// Motion lasts this long after the camera's last motion alarm.
constexpr int64_t kMotionHoldMillis = 11000;
// An analytic rule type's alarm lasts this long (seconds) after its last alarm.
constexpr int64_t kAnalyticHoldSeconds = 2;

int DeviceNumber(const CDevice* device) { return device ? device->Number() : 0; }

// An end (s, m) has passed at second now once now > s, or now == s with m == 0.
bool EndPassed(const CInput::RecordEntry& entry, int64_t now) {
    return entry.endSeconds < now || (entry.endSeconds == now && entry.endMilliseconds == 0);
}

}  // namespace

uint8_t CInput::FrameFlags() const {
    return static_cast<uint8_t>((motionFrameFlag ? kMotionFrameFlag : 0) | (recordFrameFlag ? kRecordFrameFlag : 0));
}

void CInput::OnMotion(int32_t now) {
    const bool wasActive = motionFrameFlag;
    motionTime = now;
    motionMonoMillis = ipcam::MonoMillis();
    motionFrameFlag = true;
    if (rtspInput) rtspInput->motionFlag = true;
    // A renewal only moves the end; the host hears of the start once.
    if (!wasActive) SendMotionEvent(DeviceNumber(device), inputNumber, streamIndex, 1, now, 0);
}

void CInput::SetRecordAction(int64_t seconds, uint16_t milliseconds, int action, bool record) {
    const bool wasEmpty = recordActions.empty();
    if (record) {
        RecordEntry& entry = recordActions[action];
        entry.startSeconds = seconds;
        entry.startMilliseconds = milliseconds;
        entry.ended = false;
        entry.endSeconds = 0;
        entry.endMilliseconds = 0;
        entry.value = 0;
    } else {
        std::map<int32_t, RecordEntry>::iterator it = recordActions.find(action);
        if (it == recordActions.end()) return;
        // An explicit flag, so that an end the host stamps 0 still ends the action.
        it->second.ended = true;
        it->second.endSeconds = seconds;
        it->second.endMilliseconds = milliseconds;
    }
    if (wasEmpty && !recordActions.empty()) {
        recordFrameFlag = true;
        if (rtspInput) rtspInput->recordActionFlag = true;
    }
}

void CInput::OnTimer(int32_t now) {
    // Motion: measured on the monotonic clock, so a wall-clock step neither freezes the end (a
    // step back) nor matters beyond the event's time stamp.
    if (motionFrameFlag && ipcam::MonoMillis() - motionMonoMillis >= kMotionHoldMillis) {
        motionTime = 0;
        motionFrameFlag = false;
        if (rtspInput) rtspInput->motionFlag = false;
        SendMotionEvent(DeviceNumber(device), inputNumber, streamIndex, 0, now, 0);
    }

    // Analytic rule types: the rule set's end events come with the analytic rules; until then
    // the times only run out. A time ahead of now (the wall clock was stepped back) ends too.
    for (int type = 1; type <= 6; ++type) {
        const int64_t at = analyticAlarmTimes[type];
        if (at != 0 && (now - at >= kAnalyticHoldSeconds || now < at)) analyticAlarmTimes[type] = 0;
    }

    // Record actions end at the host's end time (host wall-clock seconds and milliseconds).
    for (std::map<int32_t, RecordEntry>::iterator it = recordActions.begin(); it != recordActions.end();) {
        if (it->second.ended && EndPassed(it->second, now))
            it = recordActions.erase(it);
        else
            ++it;
    }
    if (recordActions.empty()) {
        recordFrameFlag = false;
        if (rtspInput) rtspInput->recordActionFlag = false;
    }
}
