// The device's side of camera alarms and of the host's record actions: which alarm messages are
// this camera's, what each one does to the inputs and terminals, and the timer step that ends
// trigger-input alarms (the inputs end their own states).
#include <arpa/inet.h>
#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/Device.h"
#include "alarm/AlarmMessage.h"
#include "alarm/AlarmSenders.h"
#include "input/ModuleServices.h"
#include "input/Input.h"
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

std::vector<std::string> CDevice::AlarmSenderAddresses() const {
    std::vector<std::string> addresses;
    if (!alarmAddress.empty()) addresses.push_back(alarmAddress);
    const std::string host = LiteralHost(connection.host);
    if (!host.empty() && host != alarmAddress) addresses.push_back(host);
    return addresses;
}

void CDevice::NoteAlarmSender() {
    services->AlarmSenders().Register(this, number, enabled, AlarmSenderAddresses(), macAddress);
}

bool CDevice::IsAlarmSender(const AlarmMessage& alarm) {
    if (alarm.peerAddress.empty()) return false;
    const std::vector<std::string> addresses = AlarmSenderAddresses();
    if (addresses.empty() && macAddress.empty()) return false;

    const AlarmMessage::Sender sender = alarm.CheckSender(addresses, macAddress);
    if (sender == AlarmMessage::Sender::kCamera) return true;
    if (sender == AlarmMessage::Sender::kUnrelated) return false;

    // Another camera's MAC from this camera's address, or this camera's MAC from elsewhere: both
    // are refused, and a flood of them must not flood the host's log.
    if (sender == AlarmMessage::Sender::kOtherMac)
        ipcam::LogLimited(std::to_string(Number()), 50, "Device(%s): Alarm from %s ignored: MAC address %s is not the camera's.",
                          connection.host.c_str(), alarm.peerAddress.c_str(), alarm.macAddress.c_str());
    else
        ipcam::LogLimited(std::to_string(Number()), 50,
                          "Device(%s): Alarm with the camera's MAC address %s ignored: it came from %s, not from the "
                          "camera's address.",
                          connection.host.c_str(), alarm.macAddress.c_str(), alarm.peerAddress.c_str());
    return false;
}

bool CDevice::HandleAlarmEvent(int64_t now, const AlarmMessage& alarm) {
    Hook("HandleAlarmEvent");
    ++test.alarmOffers;
    if (!IsAlarmSender(alarm)) return false;
    if (!ApplyAlarm(now, alarm)) return false;
    ++test.alarmsTaken;
    return true;
}

void CDevice::AlarmPassedOver() {
    Hook("HandleAlarmEvent");
    ++test.alarmOffers;
}

bool CDevice::ApplyAlarm(int64_t now, const AlarmMessage& alarm) {
    const bool severalInputs = GetInputCount() != 0;
    // An encoder names the channel in its own byte, a camera in the supplementary value; both
    // count from 1. The supplementary value of a text alarm can be any int: 64-bit before the -1.
    const int64_t named = static_cast<int64_t>(settings.channelCount > 1 ? alarm.channel : alarm.suppValue) - 1;
    const bool namesNothing = severalInputs && alarm.suppValue == 0 && alarm.channel == 0;

    if (alarm.motion) {
        if (namesNothing) return true;
        const int64_t target = severalInputs ? named : 0;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i]->inputNumber == target) inputs[i]->OnMotion(now);
        return true;
    }

    if (alarm.videoLoss != alarm.videoRecovery) {
        if (namesNothing || named < 0 || named > kHighestInput) return true;
        std::map<int, InputControlState>::iterator it = inputStates.find(static_cast<int>(named));
        if (it == inputStates.end()) return true;
        const int state = alarm.videoLoss ? 1 : 0;
        if (it->second.videoLossState == state) return true;
        it->second.videoLossState = state;
        // A camera with one input has no video to lose: its state is kept, the host hears nothing.
        if (severalInputs) SendVideoLoss(number, static_cast<int>(named), state, now, 0);
        return true;
    }

    if (alarm.inputTrigger && !settings.triggerInputs.empty()) {
        for (IoPortInfo& port : settings.triggerInputs) {
            if (port.number != alarm.suppValue) continue;
            const bool wasIdle = port.AlarmTime() == 0;
            port.SetAlarmTime(now);
            alarmIntake.triggerMonoMillis[port.number] = ipcam::MonoMillis();
            // A renewal within the hold only moves the end.
            if (wasIdle) SendTriggerEvent(port);
            return true;
        }
        // A terminal this device does not have: the message may be another device's.
        return false;
    }

    if (alarm.analytic) {
        if (CInput* input = FindInput(0, 0)) input->SetAnalyticAlarm(now, alarm);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Timer step

void CDevice::OnTimer(int64_t now) {
    Hook("OnTimer");
    ++test.timerCalls;
    test.lastTimerNow = now;
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i]->OnTimer(now);
    EndTriggerAlarms(now);
    OnTimerAlarmOutputs(now);
    OnTimerInputStates(now);
}

void CDevice::EndTriggerAlarms(int64_t now) {
    const int64_t nowMillis = ipcam::MonoMillis();
    for (IoPortInfo& port : settings.triggerInputs) {
        const int64_t alarmTime = port.AlarmTime();
        if (alarmTime == 0) continue;
        std::map<int, int64_t>::iterator mono = alarmIntake.triggerMonoMillis.find(port.number);
        // Timed on the monotonic clock when the intake started it; an alarm time from elsewhere
        // goes by the wall clock, and one ahead of now (a step back) ends rather than waits.
        const bool over = mono != alarmIntake.triggerMonoMillis.end()
                              ? nowMillis - mono->second >= kTriggerHoldMillis
                              : (now - alarmTime >= kTriggerHoldSeconds || now < alarmTime);
        if (!over) continue;
        port.SetAlarmTime(0);
        if (mono != alarmIntake.triggerMonoMillis.end()) alarmIntake.triggerMonoMillis.erase(mono);
        SendTriggerEvent(port);
    }
}

// ---------------------------------------------------------------------------------------------
// Host action

void CDevice::HandleActionXml(TiXmlElement* command) {
    Hook("HandleActionXml");
    ++test.actionCalls;
    if (!command) return;
    std::vector<TiXmlElement*> found;
    SelectElements(command, "Video/Input", found);
    SelectElements(command, "Context/Video/Input", found);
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
            if (CInput* input = FindInput(inputNumber, streamIndex))
                input->SetRecordAction(seconds, static_cast<uint16_t>(ClampInt64(milliseconds, 0, 999)), action,
                                       record != 0);
        }
        if (element->FirstChildElement("Focus")) HandleFocusAction(inputNumber);
    }
    HandleOutputActions(command);
}
