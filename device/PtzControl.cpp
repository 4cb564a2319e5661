/*
 * Turns the host's PTZ commands into queued camera requests and keeps moves, timed preset triggers
 * and tours going from a timer. HandleCommand changes the state of the addressed input and queues
 * what is due at once; OnTimer later reads the same state to repeat moves, recall trigger presets
 * and step tours. Both share the current preset, which suppresses repeated recalls and which a
 * move resets to 0, and the time of the last PTZ command, which holds a tour back until the input
 * has been idle. TimerIdle has to agree with OnTimer on what counts as work.
 */
#include "device/PtzControl.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/XmlHelpers.h"
#include "device/CameraCommands.h"
#include "device/Device.h"

namespace {

// Compared directly with the host's Opcode attribute, so the numbers must not be renumbered. A
// value not listed here is skipped without touching the input's state.
enum Opcode {
    kZoomIn = 17,
    kZoomOut = 18,
    kZoomStop = 31,
    kPanStop = 32,
    kPanRight = 33,
    kPanLeft = 34,
    kTiltUp = 52,
    kTiltDown = 53,
    kTiltStop = 54,
    kPresetStore = 58,
    kPresetDelete = 59,
    kPresetRecall = 60,
};

constexpr int kHighestHostSpeed = 64;
// Applies to either sign; a zoom Parm of 0 to 3 becomes speed 1 to 4, and a larger one stays at 4.
constexpr int kZoomLimit = 4;


// "Parm" may carry a fraction; its integer part must be a finite int.
bool ReadParm(const TiXmlElement* element, int& value) {
    const char* text = element->Attribute("Parm");
    if (!text) return false;
    char* end = nullptr;
    // Truncation goes toward zero: "2.9" gives 2 and "-0.5" gives 0.
    const double d = std::strtod(text, &end);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // strtod also accepts "inf" and "nan", so a fully consumed text is not yet proof of a usable
    // number.
    if (*end != '\0' || !std::isfinite(d)) return false;
    const double whole = std::trunc(d);
    // The range is checked before the cast because converting an out-of-range double to int is
    // undefined.
    if (whole < INT_MIN || whole > INT_MAX) return false;
    value = static_cast<int>(whole);
    return true;
}

// The kind ("pan", "zoom") and the channel suffix of a direct-control query.
std::string DirectKey(const std::string& query) {
    // A query "pan=5&ch=2" gives "pan&ch=2", so two requests that differ only in speed compare
    // equal. Without a channel suffix the key is the kind alone.
    const size_t ch = query.find("&ch=");
    return query.substr(0, query.find('=')) + (ch == std::string::npos ? std::string() : query.substr(ch));
}

// A slow camera must not collect minutes of stale moves: a new direct-control request of the same
// kind for the same channel takes the place of one still waiting to go out.
void CoalesceDirectRequest(CameraRequestQueue& fifo) {
    // Looks only at the newest entry, so it has to run directly after the request was queued.
    if (fifo.empty() || fifo.back().requestId != RequestId::DirectCtrl) return;
    const std::string key = DirectKey(fifo.back().query);
    // Stops one short of the end, otherwise the new request would match itself and be removed.
    for (auto it = fifo.begin(); it + 1 != fifo.end(); ++it) {
        // An entry with a nonzero ticket is never rewritten; the new request then stays at the
        // back.
        if (it->requestId == RequestId::DirectCtrl && it->ticket == 0 && DirectKey(it->query) == key) {
            // The older entry keeps its place in the queue and takes over the new speeds. The move
            // must precede pop_back, which destroys its source, and the return must follow, as the
            // iterators are no longer valid.
            it->query = std::move(fifo.back().query);
            fifo.pop_back();
            return;
        }
    }
}

void QueuePanTilt(CameraRequestQueue& fifo, const InputControlState& state) {
    CameraCommands::DirectPanTilt(fifo, state.channel, state.panSpeed, state.tiltSpeed);
    CoalesceDirectRequest(fifo);
}

void QueueZoom(CameraRequestQueue& fifo, const InputControlState& state) {
    CameraCommands::DirectZoom(fifo, state.channel, state.zoomSpeed);
    CoalesceDirectRequest(fifo);
}

void Recall(CameraRequestQueue& fifo, InputControlState& state, int preset) {
    // OnTimer comes here on every pass while a trigger is held, and this test makes that a single
    // request.
    if (state.currentPreset == preset) return;
    state.currentPreset = preset;
    CameraCommands::PresetRecall(fifo, state.channel, preset);
}

}  // namespace

int PtzControl::CameraPanTiltSpeed(int hostSpeed) {
    if (hostSpeed == 0) return 0;
    // Widened before taking the absolute value, since INT_MIN has no positive int counterpart.
    // Host speed 1 gives 5 + 0 = 5, 32 gives 5 + 5 = 10, and anything from 64 up gives 16.
    const int64_t magnitude = std::min<int64_t>(std::llabs(static_cast<int64_t>(hostSpeed)), kHighestHostSpeed);
    // 64 x 0.171875 = 11: host speeds 1..64 onto camera speeds 5..16.
    const int camera = 5 + static_cast<int>(magnitude * 11 / 64);
    return hostSpeed > 0 ? camera : -camera;
}

// An axis that is not given keeps its stored speed, which is how a pan stop leaves a running tilt
// alone. The comparison uses converted speeds, so two host values that map to the same camera
// speed cause no second request.
void PtzControl::ContinuousMove(InputControlState& state, bool panGiven, int pan, bool tiltGiven, int tilt,
                                bool zoomGiven, int zoom, CameraRequestQueue& fifo, int64_t mono) {
    bool changed = false;
    if (panGiven) {
        const int speed = CameraPanTiltSpeed(pan);
        changed = changed || speed != state.panSpeed;
        state.panSpeed = speed;
    }
    if (tiltGiven) {
        const int speed = CameraPanTiltSpeed(tilt);
        changed = changed || speed != state.tiltSpeed;
        state.tiltSpeed = speed;
    }
    if (zoomGiven) {
        const int speed = std::max(-kZoomLimit, std::min(kZoomLimit, zoom));
        changed = changed || speed != state.zoomSpeed;
        state.zoomSpeed = speed;
        if (changed) {
            QueueZoom(fifo, state);
            state.lastZoomRequest = mono;
        }
    } else if ((panGiven || tiltGiven) && changed) {
        // The request carries both stored speeds, including that of the axis this call did not
        // mention.
        QueuePanTilt(fifo, state);
        // Noting the time keeps OnTimer from repeating the move within the same second.
        state.lastPanTiltRequest = mono;
    }
    // Forgotten even when no speed changed, so that a later recall of the same preset is sent
    // again.
    state.currentPreset = 0;
}

void PtzControl::HandleCommand(const TiXmlElement* command, std::map<int, InputControlState>& states,
                               const Context& context) {
    if (!command) return;
    std::vector<TiXmlElement*> found;
    // The cast only satisfies the helper's signature; the elements found are read, not modified.
    SelectElements(const_cast<TiXmlElement*>(command), "Video/Input", found);
    bool presetsChanged = false;
    for (const TiXmlElement* element : found) {
        int number = 0, opcode = 0, v = 0;
        if (!ReadWholeIntAttribute(element, "Number", number) || !ReadWholeIntAttribute(element, "Opcode", opcode) || !ReadParm(element, v))
            continue;
        auto it = states.find(number);
        // Using find means an unknown input number creates no state. While PTZ is unusable, timed
        // triggers are not recorded either.
        if (it == states.end() || !context.usable) continue;
        InputControlState& state = it->second;
        // v + 1 in 64 bits: a Parm of INT_MAX must not wrap.
        const int n = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(v) + 1, INT_MAX));
        // The added 1 lets Parm 0 still move: it becomes host speed 1 and camera speed 5, while
        // Parm 63 becomes 64 and reaches 16. Stops pass 0 for their own axis.
        switch (opcode) {
            case kZoomIn: ContinuousMove(state, false, 0, false, 0, true, n, context.fifo, context.mono); break;
            case kZoomOut: ContinuousMove(state, false, 0, false, 0, true, -n, context.fifo, context.mono); break;
            case kZoomStop: ContinuousMove(state, false, 0, false, 0, true, 0, context.fifo, context.mono); break;
            case kPanStop: ContinuousMove(state, true, 0, false, 0, false, 0, context.fifo, context.mono); break;
            case kPanRight: ContinuousMove(state, true, n, false, 0, false, 0, context.fifo, context.mono); break;
            case kPanLeft: ContinuousMove(state, true, -n, false, 0, false, 0, context.fifo, context.mono); break;
            case kTiltUp: ContinuousMove(state, false, 0, true, n, false, 0, context.fifo, context.mono); break;
            case kTiltDown: ContinuousMove(state, false, 0, true, -n, false, 0, context.fifo, context.mono); break;
            case kTiltStop: ContinuousMove(state, false, 0, true, 0, false, 0, context.fifo, context.mono); break;
            case kPresetStore:
                CameraCommands::PresetStore(context.fifo, number, v);
                presetsChanged = true;
                break;
            case kPresetDelete:
                CameraCommands::PresetDelete(context.fifo, number, v);
                presetsChanged = true;
                break;
            // With Action, Time and Alarm all readable this is a timed trigger, otherwise an
            // immediate recall.
            case kPresetRecall: {
                int action = 0, time = 0, alarm = 0;
                if (ReadWholeIntAttribute(element, "Action", action) && ReadWholeIntAttribute(element, "Time", time) &&
                    ReadWholeIntAttribute(element, "Alarm", alarm)) {
                    // Only recorded here, keyed by the action; the recall itself is left to
                    // OnTimer. A nonzero Alarm starts the trigger at Time, zero sets its end to
                    // Time.
                    SetTimedTrigger(state.timedTriggers, action, v, time, 0, alarm != 0);
                    // Continues the element loop, past the update of the last command time, so a
                    // trigger does not restart a tour's idle wait.
                    continue;
                }
                if (state.currentPreset != v) {
                    state.currentPreset = v;
                    CameraCommands::PresetRecall(context.fifo, number, v);
                }
                break;
            }
            default: continue;
        }
        state.lastPtzCommand = context.mono;
    }
    // Queued once, behind the store and delete requests, however many elements changed presets.
    if (presetsChanged) CameraCommands::SettingsQuery(context.fifo, context.presetsRead);
}

// Presets missing from the camera's list are dropped even if the host had named them. The names
// are merged into the record itself first, so the caller's record changes too.
void PtzControl::MergePresetNames(InputControlState& state, PresetRecord& record) {
    state.maxPresets = record.maxPresets;
    for (auto& named : record.presetNames) {
        auto known = state.presetNames.find(named.first);
        if (known != state.presetNames.end()) named.second = known->second;
    }
    state.presetNames = record.presetNames;
    // Filtered against the new names, so it must follow their assignment. The order is kept: a
    // tour 1, 3, 5 with presets 1 and 5 left becomes 1, 5.
    state.tour.erase(std::remove_if(state.tour.begin(), state.tour.end(),
                                    [&](int preset) { return state.presetNames.count(preset) == 0; }),
                     state.tour.end());
    if (state.maxPresets >= 0 && state.tour.size() > static_cast<size_t>(state.maxPresets))
        state.tour.resize(static_cast<size_t>(state.maxPresets));
}

bool PtzControl::TimerIdle(const std::map<int, InputControlState>& states, bool usable) {
    for (const auto& entry : states) {
        const InputControlState& state = entry.second;
        // Counts even when PTZ is unusable, because OnTimer removes ended triggers before it looks
        // at that flag.
        if (!state.timedTriggers.empty()) return false;
        if (usable && (state.panSpeed != 0 || state.tiltSpeed != 0 || state.zoomSpeed != 0 ||
                       (state.tourEnabled && !state.tour.empty())))
            return false;
    }
    return true;
}

// For each input at most one action is taken per pass, in the order pan/tilt, zoom, trigger
// preset, tour step.
void PtzControl::OnTimer(std::map<int, InputControlState>& states, const Context& context) {
    for (auto& entry : states) {
        InputControlState& state = entry.second;
        // Ended preset triggers. The current preset is forgotten only in the pass that removes
        // the last one, so that recalls are not repeated and tours keep their place.
        int triggerPreset = 0;
        bool triggers = false;
        if (!state.timedTriggers.empty()) {
            const bool removed = RemoveEndedTriggers(state.timedTriggers, context.wall);
            triggers = !state.timedTriggers.empty();
            if (triggers) {
                int64_t latest = INT64_MIN;
                // The trigger started last wins. On equal start times the higher action number
                // does, as the map is walked in ascending order.
                for (const auto& t : state.timedTriggers)
                    if (t.second.Start() >= latest) {
                        latest = t.second.Start();
                        triggerPreset = t.second.number;
                    }
            } else if (removed) {
                state.currentPreset = 0;
            }
        }
        if (!context.usable) continue;

        if (state.panSpeed != 0 || state.tiltSpeed != 0) {
            // A move queued at second 100 is first repeated at 101, even if the timer runs twice
            // within 100.
            if (state.lastPanTiltRequest < context.mono) {
                QueuePanTilt(context.fifo, state);
                state.lastPanTiltRequest = context.mono;
                // Each repeat counts as a command, so a tour's idle time starts when the move
                // ends.
                state.lastPtzCommand = context.mono;
                state.currentPreset = 0;
            }
        } else if (state.zoomSpeed != 0) {
            if (state.lastZoomRequest < context.mono) {
                QueueZoom(context.fifo, state);
                state.lastZoomRequest = context.mono;
                state.lastPtzCommand = context.mono;
                state.currentPreset = 0;
            }
        } else if (triggers) {
            Recall(context.fifo, state, triggerPreset);
        } else if (state.tourEnabled && !state.tour.empty() &&
                   context.mono - state.lastPtzCommand >= state.tourIdle &&
                   context.mono - state.lastTourStep >= state.tourDwell) {
            const int length = static_cast<int>(state.tour.size());
            // With three entries, -1 leads to 0 and 2 wraps to 0. A position left beyond a
            // shortened tour also lands inside it: 7 leads to 8 % 3 = 2. The 64-bit sum cannot
            // overflow.
            state.tourPosition = static_cast<int>((std::max<int64_t>(state.tourPosition, -1) + 1) % length);
            Recall(context.fifo, state, state.tour[static_cast<size_t>(state.tourPosition)]);
            // The dwell time restarts even when Recall sent nothing because the preset was already
            // current.
            state.lastTourStep = context.mono;
        }
    }
}

void SetTimedTrigger(std::map<int, TimedTrigger>& triggers, int key, int number, int seconds, int milliseconds,
                     bool set) {
    if (set) {
        // Starting an action again overwrites its entry, and the zeroed end marks it as running
        // once more.
        TimedTrigger& t = triggers[key];
        t.startSeconds = seconds;
        t.startMilliseconds = milliseconds;
        t.endSeconds = 0;
        t.endMilliseconds = 0;
        t.number = number;
        return;
    }
    auto it = triggers.find(key);
    // Ending an action that was never started is ignored.
    if (it == triggers.end()) return;
    // The entry stays in the map, and keeps its preset in force, until RemoveEndedTriggers finds
    // the end reached.
    it->second.endSeconds = seconds;
    it->second.endMilliseconds = milliseconds;
}

bool RemoveEndedTriggers(std::map<int, TimedTrigger>& triggers, int64_t now) {
    const int64_t limit = TimedTrigger::Stamp(static_cast<int>(now), 0);
    bool removed = false;
    for (auto it = triggers.begin(); it != triggers.end();) {
        // An end of 0 means still running; an end exactly at now is already over.
        if (it->second.End() != 0 && it->second.End() <= limit) {
            // erase returns the following entry, so only the other branch advances.
            it = triggers.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}
