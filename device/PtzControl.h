#pragma once
#include <cstdint>
#include <map>

class CameraRequestQueue;
class TiXmlElement;
struct InputControlState;
struct PresetRecord;
struct TimedTrigger;

// The PTZ part of a device: the host's PTZ commands, continuous moves and their once-a-second
// repeats, presets, preset-on-alarm triggers and tours. It works on the device's per-input states
// and request queue; it sends nothing itself and only queues camera requests.
//
// Times: `mono` is whole seconds of the monotonic clock (repeats, tour dwell and idle times, so a
// wall-clock step neither freezes nor fires them); `wall` is whole seconds of the wall clock, the
// clock of the host's absolute trigger end times.
class PtzControl {
public:
    struct Context {
        CameraRequestQueue& fifo;
        bool usable;       // the camera has PTZ, a model, the device is enabled and in PTZ mode 1
        bool presetsRead;  // how a changed preset list is read back
        int64_t mono;
        int64_t wall;
    };

    // The "Video/Input" children of one host PTZ command.
    static void HandleCommand(const TiXmlElement* command, std::map<int, InputControlState>& states,
                              const Context& context);
    // Converts and stores the given speeds; queues the direct-control request when one changed.
    static void ContinuousMove(InputControlState& state, bool panGiven, int pan, bool tiltGiven, int tilt,
                               bool zoomGiven, int zoom, CameraRequestQueue& fifo, int64_t mono);
    // A preset list read from the camera: its names and maximum, the names the host gave kept,
    // and the tour cut to what is left.
    static void MergePresetNames(InputControlState& state, PresetRecord& record);
    // The timer step of every input state, in ascending input number: ended timed presets,
    // repeats of continuous moves, preset-on-alarm recalls and tour steps.
    static void OnTimer(std::map<int, InputControlState>& states, const Context& context);
    // True when OnTimer would do nothing whenever it ran: no preset trigger held, and with PTZ
    // usable no move repeating and no tour.
    static bool TimerIdle(const std::map<int, InputControlState>& states, bool usable);

    // Host speeds 1..64 (either sign) onto the camera's 5..16; 0 stays 0.
    static int CameraPanTiltSpeed(int hostSpeed);
};

// Starts (set) or ends one timed trigger of a trigger map, keyed by the host's action number.
void SetTimedTrigger(std::map<int, TimedTrigger>& triggers, int key, int number, int seconds, int milliseconds,
                     bool set);
// Removes every trigger whose end is set and not later than (now, 0 ms); true when any went.
bool RemoveEndedTriggers(std::map<int, TimedTrigger>& triggers, int64_t now);
