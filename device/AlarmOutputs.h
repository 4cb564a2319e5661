#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class CameraRequestQueue;
class TiXmlElement;
struct IoPortInfo;
struct TimedTrigger;

// The alarm-output part of a device: the host's timed output triggers ("Trigger/Output"), the
// output mode request that switches an output, and the timer step that switches it back once
// its last trigger has ended. Outputs are numbered by their index (0 .. count - 1).
class AlarmOutputs {
public:
    struct Context {
        std::map<int, TimedTrigger>& triggers;  // the device's, keyed by the host's action number
        std::vector<IoPortInfo>& outputs;
        bool severalInputs;
        CameraRequestQueue& fifo;
        std::function<void(const IoPortInfo&)> report;  // the trigger event of one output
    };

    static void HandleActions(const TiXmlElement* command, const Context& context);
    // Ends the triggers whose end is set and not later than (now, 0 ms), wall-clock seconds.
    static void OnTimer(int64_t now, const Context& context);
    static bool HasTrigger(const std::map<int, TimedTrigger>& triggers, int output);
};
