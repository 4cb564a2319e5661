// The device's PTZ and alarm-output commands and timer steps, handed to its PTZ and output parts.
#include <tinyxml.h>

#include "core/Clock.h"
#include "device/AlarmOutputs.h"
#include "device/Device.h"
#include "device/PtzControl.h"
#include "input/Input.h"

namespace {
int64_t MonoSeconds() { return ipcam::MonoMillis() / 1000; }
}  // namespace

bool CDevice::PtzUsable() const { return ptzSupported != 0 && !settings.model.empty() && enabled && ptzMode == 1; }

PtzControl::Context CDevice::PtzContext(int64_t wall) {
    return PtzControl::Context{fifo, PtzUsable(), presetsRead, MonoSeconds(), wall};
}

AlarmOutputs::Context CDevice::OutputContext() {
    return AlarmOutputs::Context{timedTriggers, settings.alarmOutputs, GetInputCount() > 0, fifo,
                                 [this](const IoPortInfo& port) { SendTriggerEvent(port); }};
}

void CDevice::HandlePtzCommand(TiXmlElement* command) {
    Hook("HandlePtzCommand");
    Count(DeviceObserver::Count::kPtz);
    PtzControl::HandleCommand(command, inputStates, PtzContext(ipcam::WallSeconds()));
}

void CDevice::PtzContinuousMove(InputControlState& state, bool panGiven, int pan, bool tiltGiven, int tilt,
                                bool zoomGiven, int zoom, CameraRequestQueue& queue) {
    PtzControl::ContinuousMove(state, panGiven, pan, tiltGiven, tilt, zoomGiven, zoom, queue, MonoSeconds());
}

void CDevice::SetTimedTrigger(std::map<int, TimedTrigger>& triggers, int key, int number, int seconds,
                              int milliseconds, bool set) {
    ::SetTimedTrigger(triggers, key, number, seconds, milliseconds, set);
}

void CDevice::MergePresetNames(InputControlState& state, PresetRecord& record) {
    PtzControl::MergePresetNames(state, record);
}

void CDevice::HandleFocusAction(int inputNumber) {
    const CInput* input = FindInput(inputNumber, 0);
    if (input && input->backFocus == 0)
        fifo.push_back(CameraRequest(std::string(), 1, RequestId::CamCtrl, 0, 0, "af=on", std::string()));
    else
        fifo.push_back(CameraRequest(std::string(), 1, RequestId::BackFocusAuto, 0, 0, std::string(), std::string()));
}

void CDevice::HandleOutputActions(TiXmlElement* command) { AlarmOutputs::HandleActions(command, OutputContext()); }

void CDevice::OnTimerAlarmOutputs(int64_t now) {
    // Nothing to end: the context is not even built (this runs on every pass).
    if (timedTriggers.empty()) return;
    AlarmOutputs::OnTimer(now, OutputContext());
}

bool CDevice::TimerIdle() const {
    if (testObserver_ || !timedTriggers.empty()) return false;
    for (const std::unique_ptr<CInput>& input : inputs)
        if (!input->TimerIdle()) return false;
    for (const IoPortInfo& port : settings.triggerInputs)
        if (port.AlarmTime() != 0) return false;
    return PtzControl::TimerIdle(inputStates, PtzUsable());
}

void CDevice::OnTimerInputStates(int64_t now) { PtzControl::OnTimer(inputStates, PtzContext(now)); }
