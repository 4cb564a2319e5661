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
#include "core/Convert.h"
#include "core/Log.h"

#include <climits>
#include <stdexcept>

#include <tinyxml.h>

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

void CInput::OnMotion(int64_t now) {
    const bool wasActive = motionFrameFlag;
    motionTime = now;
    motionMonoMillis = ipcam::MonoMillis();
    motionFrameFlag = true;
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
    if (wasEmpty && !recordActions.empty()) recordFrameFlag = true;
}

void CInput::OnTimer(int64_t now) {
    // Motion: measured on the monotonic clock, so a wall-clock step neither freezes the end (a
    // step back) nor matters beyond the event's time stamp.
    if (motionFrameFlag && ipcam::MonoMillis() - motionMonoMillis >= kMotionHoldMillis) {
        motionTime = 0;
        motionFrameFlag = false;
        SendMotionEvent(DeviceNumber(device), inputNumber, streamIndex, 0, now, 0);
    }

    // Analytic rule types end 2 s after their last alarm. A time ahead of now (the wall clock
    // was stepped back) ends too.
    for (int type = 1; type <= 6; ++type) {
        const int64_t at = analyticAlarmTimes[type];
        if (at == 0 || (now - at < kAnalyticHoldSeconds && now >= at)) continue;
        analyticAlarmTimes[type] = 0;
        if (ruleSet) {
            AlarmMessage ended;
            ended.analytic = true;
            ended.ruleType = static_cast<uint8_t>(type);
            ended.alarmTime = at;
            ruleSet->EndEvent(ended);
        }
    }

    // Record actions end at the host's end time (host wall-clock seconds and milliseconds).
    for (std::map<int32_t, RecordEntry>::iterator it = recordActions.begin(); it != recordActions.end();) {
        if (it->second.ended && EndPassed(it->second, now))
            it = recordActions.erase(it);
        else
            ++it;
    }
    if (recordActions.empty()) recordFrameFlag = false;
}

// ---------------------------------------------------------------------------------------------
// Analytic alarms and rules

void CInput::SetAnalyticAlarm(int64_t now, const AlarmMessage& alarm) {
    if (alarm.ruleType < 1 || alarm.ruleType > 6) return;
    const int64_t previous = analyticAlarmTimes[alarm.ruleType];
    analyticAlarmTimes[alarm.ruleType] = now;
    if (previous == 0 && ruleSet) ruleSet->StartEvent(alarm);
}

void CInput::OnAnalyticEvent(const ipcam::AnalyticEventRecord& record) {
    const Timestamp t = Timestamp::FromNanoseconds(record.time);
    // Every input reports its rules as input 0, as the host's analytics element numbers them.
    SendAnalyticEvent(DeviceNumber(device), 0, record.ruleId, record.active == 1 ? 1 : 0, t.seconds,
                      static_cast<uint16_t>(t.milliseconds < 0 ? 0 : t.milliseconds));
}

bool CInput::SetAnalyticRules(std::vector<CameraRuleEntry>&& entries) {
    if (ruleSet)
        ruleSet->SetCameraRules(std::move(entries));
    else
        ruleSet.reset(new AnalyticRuleSet(*this, std::move(entries)));
    return true;
}

void CInput::WriteAnalyticRules(TiXmlElement* parent) {
    if (!ruleSet || !parent) return;
    for (const ipcam::AnalyticRule& rule : ruleSet->Rules()) WriteRuleXml(rule, parent);
}

void CInput::WriteRuleXml(const ipcam::AnalyticRule& rule, TiXmlElement* parent) {
    if (!parent) return;
    TiXmlElement element("Rule");
    // Each rule goes out with its own id, so the host's events and its configuration agree.
    element.SetAttribute("ID", rule.id);
    element.SetAttribute("Name", rule.name);
    if (!rule.deviceUniqueName.empty()) element.SetAttribute("DeviceUniqueName", rule.deviceUniqueName);
    if (!rule.eventMetadata.empty()) {
        element.SetAttribute("EnableEventMeta", rule.enableEventMeta ? 1 : 0);
        element.SetAttribute("MetadataOnly", rule.metadataOnly ? 1 : 0);
    }
    TiXmlNode* added = parent->InsertEndChild(element);
    TiXmlElement* written = added ? added->ToElement() : nullptr;
    if (!written) return;
    for (const ipcam::EventMetadata& m : rule.eventMetadata) ipcam::WriteEventMetadata(written, m);
    for (const ipcam::AnalyticOsd& o : rule.osd) {
        TiXmlElement osd("OSD");
        osd.SetAttribute("ID", o.id);
        osd.SetAttribute("BackgroundOpacity", o.backgroundOpacity);
        osd.SetAttribute("BackgroundColor", o.backgroundColor);
        osd.SetAttribute("BorderOpacity", o.borderOpacity);
        osd.SetAttribute("BorderColor", o.borderColor);
        written->InsertEndChild(osd);
    }
}

namespace {
bool IntAttribute(const TiXmlElement* e, const char* name, int32_t& out) {
    int64_t v = 0;
    const char* text = e->Attribute(name);
    if (!text || !TryStoll(v, text) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}
}  // namespace

void CInput::UpdateRuleOsd(std::vector<ipcam::AnalyticRule>& rules, const TiXmlElement* element) {
    if (!element) return;
    for (const TiXmlElement* r = element->FirstChildElement("Rule"); r; r = r->NextSiblingElement("Rule")) {
        int32_t id = -1;
        if (!IntAttribute(r, "ID", id)) id = -1;
        ipcam::AnalyticRule* rule = nullptr;
        if (id >= 0) {
            for (ipcam::AnalyticRule& candidate : rules)
                if (candidate.id == id) {
                    rule = &candidate;
                    break;
                }
        }
        int32_t enable = 0;
        if (id >= 0 && rule && IntAttribute(r, "EnableEventMeta", enable)) rule->enableEventMeta = enable == 1;
        for (const TiXmlElement* o = r->FirstChildElement("OSD"); o; o = o->NextSiblingElement("OSD")) {
            int32_t osdId = 0;
            if (!IntAttribute(o, "ID", osdId)) continue;
            if (!rule) throw std::invalid_argument("attempting to update analytic OSD with invalid rule id");
            ipcam::AnalyticOsd* osd = nullptr;
            for (ipcam::AnalyticOsd& candidate : rule->osd)
                if (candidate.id == osdId) {
                    osd = &candidate;
                    break;
                }
            if (!osd) throw std::invalid_argument("attempting to update analytic OSD with invalid OSD id");
            IntAttribute(o, "BackgroundOpacity", osd->backgroundOpacity);
            IntAttribute(o, "BackgroundColor", osd->backgroundColor);
            IntAttribute(o, "BorderOpacity", osd->borderOpacity);
            IntAttribute(o, "BorderColor", osd->borderColor);
        }
    }
}

bool CInput::ParseAnalyticRules(const TiXmlElement* element, bool replace) {
    if (!element) return false;
    try {
        if (!replace) {
            if (ruleSet) UpdateRuleOsd(ruleSet->Rules(), element);
        } else {
            std::vector<ipcam::AnalyticRule> rules;
            for (const TiXmlElement* r = element->FirstChildElement("Rule"); r; r = r->NextSiblingElement("Rule"))
                rules.push_back(ipcam::AnalyticRule::FromXml(r));
            ruleSet.reset(new AnalyticRuleSet(*this, std::move(rules)));
        }
    } catch (const std::exception& e) {
        LogMessage(75, "(%s) : Error in reading xml from the client: %s", name.c_str(), e.what());
    }
    return true;
}
