#include "device/AlarmOutputs.h"

#include <tinyxml.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/XmlHelpers.h"
#include "device/CameraCommands.h"
#include "device/Device.h"
#include "device/PtzControl.h"

namespace {


// Switches output i to its active state (on) or back, and tells the host.
void Switch(const AlarmOutputs::Context& context, size_t i, bool on) {
    const IoPortInfo& port = context.outputs[i];
    // The mode names the contact's resting state: "no" while switched for a normally-low output.
    CameraCommands::AlarmOutputMode(context.fifo, context.severalInputs, on ? port.enabled : !port.enabled);
    if (context.report) context.report(port);
}

}  // namespace

bool AlarmOutputs::HasTrigger(const std::map<int, TimedTrigger>& triggers, int output) {
    for (const auto& entry : triggers)
        if (entry.second.number == output) return true;
    return false;
}

void AlarmOutputs::HandleActions(const TiXmlElement* command, const Context& context) {
    if (!command) return;
    std::vector<TiXmlElement*> found;
    SelectElements(const_cast<TiXmlElement*>(command), "Trigger/Output", found);
    for (const TiXmlElement* element : found) {
        int number = 0, seconds = 0, milliseconds = 0, action = 0, alarm = 0;
        if (!ReadWholeIntAttribute(element, "Number", number) || !ReadWholeIntAttribute(element, "Time", seconds) ||
            !ReadWholeIntAttribute(element, "Milliseconds", milliseconds) || !ReadWholeIntAttribute(element, "Action", action) ||
            !ReadWholeIntAttribute(element, "Alarm", alarm))
            continue;
        if (number < 0 || static_cast<size_t>(number) >= context.outputs.size()) continue;
        const bool had = HasTrigger(context.triggers, number);
        // An action number reused for another output moves the trigger: the output it named
        // before must not stay switched with no trigger left to end it.
        int previousOutput = -1;
        auto existing = context.triggers.find(action);
        if (alarm != 0 && existing != context.triggers.end() && existing->second.number != number)
            previousOutput = existing->second.number;
        SetTimedTrigger(context.triggers, action, number, seconds, milliseconds, alarm != 0);
        if (!had && HasTrigger(context.triggers, number)) Switch(context, static_cast<size_t>(number), true);
        if (previousOutput >= 0 && static_cast<size_t>(previousOutput) < context.outputs.size() &&
            !HasTrigger(context.triggers, previousOutput))
            Switch(context, static_cast<size_t>(previousOutput), false);
    }
}

void AlarmOutputs::OnTimer(int64_t now, const Context& context) {
    if (context.triggers.empty()) return;
    std::vector<bool> before(context.outputs.size());
    for (size_t i = 0; i < before.size(); ++i) before[i] = HasTrigger(context.triggers, static_cast<int>(i));
    if (!RemoveEndedTriggers(context.triggers, now)) return;
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != HasTrigger(context.triggers, static_cast<int>(i))) Switch(context, i, false);
}
