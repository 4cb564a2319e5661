// The device's side of camera alarms and of the host's record actions: the alarm-intake part and
// the device's entries that hand work to it, the timer step and the host's actions.
#include "device/AlarmIntake.h"

#include <arpa/inet.h>
#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alarm/AlarmMessage.h"
#include "alarm/AlarmSenders.h"
#include "device/Device.h"
#include "device/DeviceInputs.h"
#include "input/Input.h"
#include "input/ModuleServices.h"
#include "core/Clock.h"
#include "core/Convert.h"
#include "core/HostDocuments.h"
#include "core/Log.h"
#include "core/LogRate.h"
#include "core/XmlHelpers.h"

namespace {

// A trigger input's alarm lasts this long after the camera's last message for it.
constexpr int64_t kTriggerHoldMillis = 11000;
constexpr int64_t kTriggerHoldSeconds = 11;
// Input numbers a camera message may name.
constexpr int64_t kHighestInput = 15;

// The configured host when it is itself an address (without the brackets of an IPv6 literal);
// empty for a DNS name, which only the address the channel connected to stands for.
std::string LiteralHost(const std::string& host) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buffer[16];
    if (inet_pton(AF_INET, h.c_str(), buffer) == 1 || inet_pton(AF_INET6, h.c_str(), buffer) == 1) return h;
    return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alarm intake

std::vector<std::string> AlarmIntake::SenderAddresses(const std::string& alarmAddress, const std::string& host) {
    std::vector<std::string> addresses;
    if (!alarmAddress.empty()) addresses.push_back(alarmAddress);
    const std::string literal = LiteralHost(host);
    if (!literal.empty() && literal != alarmAddress) addresses.push_back(literal);
    return addresses;
}

bool AlarmIntake::IsSender(const Context& context, const AlarmMessage& alarm) {
    if (alarm.peerAddress.empty()) return false;
    const std::vector<std::string> addresses = SenderAddresses(context.alarmAddress, context.host);
    if (addresses.empty() && context.mac.empty()) return false;

    const AlarmMessage::Sender sender = alarm.CheckSender(addresses, context.mac);
    if (sender == AlarmMessage::Sender::kCamera) return true;
    if (sender == AlarmMessage::Sender::kUnrelated) return false;

    // Another camera's MAC from this camera's address, or this camera's MAC from elsewhere: both
    // are refused, and a flood of them must not flood the host's log.
    if (sender == AlarmMessage::Sender::kOtherMac)
        ipcam::LogLimited(std::to_string(context.number), 50,
                          "Device(%s): Alarm from %s ignored: MAC address %s is not the camera's.",
                          context.host.c_str(), alarm.peerAddress.c_str(), alarm.macAddress.c_str());
    else
        ipcam::LogLimited(std::to_string(context.number), 50,
                          "Device(%s): Alarm with the camera's MAC address %s ignored: it came from %s, not from the "
                          "camera's address.",
                          context.host.c_str(), alarm.macAddress.c_str(), alarm.peerAddress.c_str());
    return false;
}

bool AlarmIntake::Apply(const Context& context, int64_t now, const AlarmMessage& alarm) {
    const bool severalInputs = context.severalInputs;
    // An encoder names the channel in its own byte, a camera in the supplementary value; both
    // count from 1. The supplementary value of a text alarm can be any int: 64-bit before the -1.
    const int64_t named = static_cast<int64_t>(context.channelCount > 1 ? alarm.channel : alarm.suppValue) - 1;
    const bool namesNothing = severalInputs && alarm.suppValue == 0 && alarm.channel == 0;

    if (alarm.motion) {
        if (namesNothing) return true;
        const int64_t target = severalInputs ? named : 0;
        for (const auto& input : context.inputs)
            if (input->inputNumber == target) input->OnMotion(now);
        return true;
    }

    if (alarm.videoLoss != alarm.videoRecovery) {
        if (namesNothing || named < 0 || named > kHighestInput) return true;
        std::map<int, InputControlState>::iterator it = context.inputStates.find(static_cast<int>(named));
        if (it == context.inputStates.end()) return true;
        const int state = alarm.videoLoss ? 1 : 0;
        if (it->second.videoLossState == state) return true;
        it->second.videoLossState = state;
        // A camera with one input has no video to lose: its state is kept, the host hears nothing.
        if (severalInputs) SendVideoLoss(context.number, static_cast<int>(named), state, now, 0);
        return true;
    }

    if (alarm.inputTrigger && !context.triggerInputs.empty()) {
        for (IoPortInfo& port : context.triggerInputs) {
            if (port.number != alarm.suppValue) continue;
            const bool wasIdle = port.AlarmTime() == 0;
            port.SetAlarmTime(now);
            triggerMonoMillis_[port.number] = ipcam::MonoMillis();
            // A renewal within the hold only moves the end.
            if (wasIdle) context.report(port);
            return true;
        }
        // A terminal this device does not have: the message may be another device's.
        return false;
    }

    if (alarm.analytic) {
        for (const auto& input : context.inputs)
            if (input->inputNumber == 0 && input->streamIndex == 0) {
                input->SetAnalyticAlarm(now, alarm);
                break;
            }
    }
    return true;
}

void AlarmIntake::EndTriggerAlarms(const Context& context, int64_t now) {
    const int64_t nowMillis = ipcam::MonoMillis();
    for (IoPortInfo& port : context.triggerInputs) {
        const int64_t alarmTime = port.AlarmTime();
        if (alarmTime == 0) continue;
        std::map<int, int64_t>::iterator mono = triggerMonoMillis_.find(port.number);
        // Timed on the monotonic clock when the intake started it; an alarm time from elsewhere
        // goes by the wall clock, and one ahead of now (a step back) ends rather than waits.
        const bool over = mono != triggerMonoMillis_.end() ? nowMillis - mono->second >= kTriggerHoldMillis
                                                            : (now - alarmTime >= kTriggerHoldSeconds || now < alarmTime);
        if (!over) continue;
        port.SetAlarmTime(0);
        if (mono != triggerMonoMillis_.end()) triggerMonoMillis_.erase(mono);
        context.report(port);
    }
}

// ---------------------------------------------------------------------------------------------
// The device's entries

AlarmIntake::Context CDevice::IntakeContext() {
    return AlarmIntake::Context{number,
                                connection.host,
                                alarmAddress,
                                macAddress,
                                inputs,
                                GetInputCount() != 0,
                                settings.channelCount,
                                settings.triggerInputs,
                                inputStates,
                                [this](const IoPortInfo& port) { SendTriggerEvent(port); }};
}

std::vector<std::string> CDevice::AlarmSenderAddresses() const {
    return AlarmIntake::SenderAddresses(alarmAddress, connection.host);
}

void CDevice::NoteAlarmSender() {
    services->AlarmSenders().Register(this, number, enabled, AlarmSenderAddresses(), macAddress);
}

bool CDevice::HandleAlarmEvent(int64_t now, const AlarmMessage& alarm) {
    Hook("HandleAlarmEvent");
    Count(DeviceObserver::Count::kAlarmOffer);
    const AlarmIntake::Context context = IntakeContext();
    if (!AlarmIntake::IsSender(context, alarm)) return false;
    if (!alarmIntake_->Apply(context, now, alarm)) return false;
    Count(DeviceObserver::Count::kAlarmTaken);
    return true;
}

void CDevice::AlarmPassedOver() {
    Hook("HandleAlarmEvent");
    Count(DeviceObserver::Count::kAlarmOffer);
}

// ---------------------------------------------------------------------------------------------
// Timer step

void CDevice::OnTimer(int64_t now) {
    Hook("OnTimer");
    Count(DeviceObserver::Count::kTimer, now);
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i]->OnTimer(now);
    // Most passes find no trigger alarm to end: the context is built only for one that is on.
    for (const IoPortInfo& port : settings.triggerInputs)
        if (port.AlarmTime() != 0) {
            alarmIntake_->EndTriggerAlarms(IntakeContext(), now);
            break;
        }
    OnTimerAlarmOutputs(now);
    OnTimerInputStates(now);
}

// ---------------------------------------------------------------------------------------------
// Host action

void AlarmIntake::RecordActions(TiXmlElement& command, const std::vector<std::unique_ptr<CInput>>& inputs,
                                const std::function<void(int inputNumber)>& focus) {
    std::vector<TiXmlElement*> found;
    SelectElements(&command, "Video/Input", found);
    SelectElements(&command, "Context/Video/Input", found);
    for (TiXmlElement* element : found) {
        int inputNumber = 0;
        if (!ReadIntAttribute(element, "Number", IntPolicy::kLeadingSaturated, inputNumber)) continue;
        int streamIndex = 0;
        TiXmlNode* parent = element->Parent();
        TiXmlElement* grandparent = parent && parent->Parent() ? parent->Parent()->ToElement() : nullptr;
        if (grandparent && grandparent->ValueStr() == "Context" &&
            !ReadIntAttribute(grandparent, "Number", IntPolicy::kLeadingSaturated, streamIndex))
            continue;

        int seconds = 0, milliseconds = 0, action = 0, record = 0;
        if (ReadIntAttribute(element, "Time", IntPolicy::kLeadingSaturated, seconds) &&
            ReadIntAttribute(element, "Milliseconds", IntPolicy::kLeadingSaturated, milliseconds) &&
            ReadIntAttribute(element, "Action", IntPolicy::kLeadingSaturated, action) &&
            ReadIntAttribute(element, "Record", IntPolicy::kLeadingSaturated, record)) {
            if (CInput* input = DeviceInputs::Find(inputs, inputNumber, streamIndex))
                input->SetRecordAction(seconds, static_cast<uint16_t>(ClampInt64(milliseconds, 0, 999)), action,
                                       record != 0);
        }
        if (element->FirstChildElement("Focus")) focus(inputNumber);
    }
}

void CDevice::HandleActionXml(TiXmlElement* command) {
    Hook("HandleActionXml");
    Count(DeviceObserver::Count::kAction);
    if (!command) return;
    AlarmIntake::RecordActions(*command, inputs, [this](int inputNumber) { HandleFocusAction(inputNumber); });
    HandleOutputActions(command);
}
