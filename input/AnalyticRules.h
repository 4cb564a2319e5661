#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/TimeUtil.h"
#include "alarm/AnalyticRuleType.h"
#include "input/AnalyticRecords.h"

// One analytic rule as configured on the camera, handed by the device to its first input.
struct CameraRuleEntry {
    int32_t flag = 1;          // camera control always builds entries with 1
    int32_t type = 0;          // an AnalyticRuleType; lookups compare the low byte
    std::string typeText;      // the camera's text the type was parsed from
    std::string name;          // the rule's name on the camera

    CameraRuleEntry() = default;
    CameraRuleEntry(int32_t f, int32_t t, std::string text, std::string n)
        : flag(f), type(t), typeText(std::move(text)), name(std::move(n)) {}
};

struct AlarmMessage;

namespace ipcam {
// Receives the start and end events of an input's analytic rules (the owning input).
class IAnalyticEventObserver {
public:
    virtual void OnAnalyticEvent(const AnalyticEventRecord& record) = 0;
    virtual ~IAnalyticEventObserver() = default;
};
}  // namespace ipcam

// System-clock time point (nanoseconds since 1970) of an event time. Seconds of 0 (a camera
// without a clock) and negative seconds give the current time; the milliseconds are not used.
int64_t TimePointFromTimestamp(const Timestamp& time);
// The time point of an ISO 8601 text; the current time for a null or unreadable text.
int64_t TimePointFromText(const char* text);

// The analytic rules of one input: the camera's rules, and the rules reported to the host with
// ids that stay stable as long as a camera rule keeps its display name.
class AnalyticRuleSet {
public:
    AnalyticRuleSet(ipcam::IAnalyticEventObserver& observer, std::vector<CameraRuleEntry>&& entries);
    AnalyticRuleSet(ipcam::IAnalyticEventObserver& observer, std::vector<ipcam::AnalyticRule>&& rules);

    void SetCameraRules(std::vector<CameraRuleEntry>&& entries);
    // One more than the highest id (1 when there is none above 0).
    int NextRuleId() const;
    static std::string DisplayName(const CameraRuleEntry& entry);
    void AddRule(int id, std::string&& displayName);
    // Erases reported rules whose name is no camera rule's display name.
    void PruneRules();
    // Rule id for an alarm of that rule type, or for the camera rule of that type text; -1 when
    // no camera rule matches.
    int FindRuleId(uint8_t ruleType) const;
    int FindRuleIdByName(const char* typeText) const;
    void StartEvent(const AlarmMessage& alarm);
    void EndEvent(const AlarmMessage& alarm);

    const std::vector<CameraRuleEntry>& CameraRules() const { return cameraRules; }
    std::vector<ipcam::AnalyticRule>& Rules() { return rules; }
    const std::vector<ipcam::AnalyticRule>& Rules() const { return rules; }

private:
    int RuleIdOf(const CameraRuleEntry& entry) const;
    void SendEvent(const AlarmMessage& alarm, int32_t active);

    ipcam::IAnalyticEventObserver& observer;
    std::vector<CameraRuleEntry> cameraRules;
    std::vector<ipcam::AnalyticRule> rules;
};
