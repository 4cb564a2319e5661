#include "input/AnalyticRules.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/Clock.h"
#include "alarm/AlarmMessage.h"

int64_t TimePointFromTimestamp(const Timestamp& time) {
    // An alarm time of 0 comes from a camera without a clock; a negative one is no time at all.
    if (time.seconds <= 0) return ipcam::WallNanos();
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000LL;
    return (time.seconds > kMaxSeconds ? kMaxSeconds : time.seconds) * 1000000000LL;
}

int64_t TimePointFromText(const char* text) {
    try {
        return ParseIso8601OrThrow(text);
    } catch (const std::invalid_argument&) {
        return ipcam::WallNanos();
    }
}

AnalyticRuleSet::AnalyticRuleSet(ipcam::IAnalyticEventObserver& o, std::vector<CameraRuleEntry>&& entries)
    : observer(o) {
    SetCameraRules(std::move(entries));
}

AnalyticRuleSet::AnalyticRuleSet(ipcam::IAnalyticEventObserver& o, std::vector<ipcam::AnalyticRule>&& r)
    : observer(o), rules(std::move(r)) {}

std::string AnalyticRuleSet::DisplayName(const CameraRuleEntry& entry) {
    if (entry.type == kAnalyticSceneChange || entry.name.empty()) return AnalyticRuleTypeName(entry.type);
    return entry.name + " - " + AnalyticRuleTypeName(entry.type);
}

int AnalyticRuleSet::NextRuleId() const {
    int highest = 0;
    for (const ipcam::AnalyticRule& r : rules)
        if (r.id > highest) highest = r.id;
    return highest == INT32_MAX ? highest : highest + 1;
}

void AnalyticRuleSet::AddRule(int id, std::string&& displayName) {
    rules.emplace_back(id, std::move(displayName), std::string(), false, std::vector<ipcam::EventMetadata>(),
                       std::vector<ipcam::AnalyticOsd>(), false, std::string());
}

void AnalyticRuleSet::SetCameraRules(std::vector<CameraRuleEntry>&& entries) {
    cameraRules = std::move(entries);
    for (const CameraRuleEntry& entry : cameraRules) {
        std::string display = DisplayName(entry);
        auto it = std::find_if(rules.begin(), rules.end(),
                               [&](const ipcam::AnalyticRule& r) { return r.name == display; });
        if (it == rules.end()) {
            AddRule(NextRuleId(), std::move(display));
        } else if (it->enableEventMeta && it->eventMetadata.empty()) {
            // A rule that asks for metadata it does not describe is made again, with a new id.
            rules.erase(it);
            AddRule(NextRuleId(), std::move(display));
        }
    }
    PruneRules();
}

void AnalyticRuleSet::PruneRules() {
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const ipcam::AnalyticRule& r) {
                                   for (const CameraRuleEntry& e : cameraRules)
                                       if (DisplayName(e) == r.name) return false;
                                   return true;
                               }),
                rules.end());
}

int AnalyticRuleSet::RuleIdOf(const CameraRuleEntry& entry) const {
    const std::string display = DisplayName(entry);
    for (const ipcam::AnalyticRule& r : rules)
        if (r.name == display) return r.id;
    return NextRuleId();
}

int AnalyticRuleSet::FindRuleId(uint8_t ruleType) const {
    if (ruleType == 0) return -1;
    for (const CameraRuleEntry& e : cameraRules)
        if (static_cast<uint8_t>(e.type & 0xFF) == ruleType) return RuleIdOf(e);
    return -1;
}

int AnalyticRuleSet::FindRuleIdByName(const char* typeText) const {
    if (!typeText) return -1;
    for (const CameraRuleEntry& e : cameraRules)
        if (e.typeText == typeText) return RuleIdOf(e);
    return -1;
}

void AnalyticRuleSet::SendEvent(const AlarmMessage& alarm, int32_t active) {
    const int id = FindRuleId(alarm.ruleType);
    const int64_t time = TimePointFromTimestamp(Timestamp(alarm.alarmTime, 0));
    observer.OnAnalyticEvent(ipcam::AnalyticEventRecord(0, 0, 0, id, active, time, {}));
}

void AnalyticRuleSet::StartEvent(const AlarmMessage& alarm) { SendEvent(alarm, 1); }
void AnalyticRuleSet::EndEvent(const AlarmMessage& alarm) { SendEvent(alarm, 0); }
