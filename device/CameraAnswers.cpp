// The answer-handling part of a device: identification and its set-up requests, and the
// handlers that turn what the parsers read from the camera's answers into device state.
#include "device/CameraAnswers.h"

#include <curl/curl.h>

#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <string>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/Status.h"
#include "device/AlarmOutputs.h"
#include "device/Capabilities.h"
#include "device/CameraCommands.h"
#include "device/Device.h"
#include "device/IdentificationGate.h"
#include "device/Identity.h"
#include "device/MotionWindows.h"
#include "device/PtzControl.h"
#include "device/RequestTable.h"
#include "device/ScriptScrape.h"
#include "device/SetupPages.h"
#include "http/RetrySchedule.h"
#include "input/Input.h"

namespace {

// Models whose sharpness follows the first and the second camera scale.
bool SharpnessScaleOne(const std::string& model) {
    return model == "WV-NS202" || model == "WV-NS202A" || model == "WV-NW484" || model == "WV-NS954" ||
           model == "WV-NW964";
}
bool SharpnessScaleTwo(const std::string& model) { return model == "WV-NP244" || model == "WV-NF284"; }
// These three models also get sharpness scale 1. The two others on that list, WV-NS954 and
// WV-NW964, keep whatever brightness scale they had.
bool BrightnessScaleZero(const std::string& model) {
    return model == "WV-NS202" || model == "WV-NS202A" || model == "WV-NW484";
}

// The state of input 0 on a device whose only input number is 0; null otherwise.
InputControlState* SingleInputState(const CameraAnswers::Context& context) {
    // highestInput is a number and not a count, so 0 means one input and 3 means four. The lookup
    // uses find, so asking never creates a state entry; callers must expect null.
    if (context.highestInput > 0) return nullptr;
    std::map<int, InputControlState>::iterator it = context.inputStates.find(0);
    return it == context.inputStates.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identification

void CameraAnswers::FailedIdentification(const Context& context, const Identity& identity, int status) {
    // A status the host can show as itself, else "network error": a server that answers, but not
    // as a camera.
    const unsigned short code =
        status >= 300 && status <= 600 ? static_cast<unsigned short>(status) : static_cast<unsigned short>(CURLE_WEIRD_SERVER_REPLY);
    const int64_t now = ipcam::MonoMillis();
    const bool first = identity.failingSince == 0;
    // Only the first failure in a row sets the start time. Later ones measure from it, until a
    // good identification sets it back to 0.
    if (first) identity.failingSince = now;
    RetrySchedule schedule(&GetSecondsPerConnect);
    int64_t seconds = 1;
    try {
        // The schedule gets the failing time in nanoseconds: 2500 ms become 2,500,000,000. The
        // first failure passes 0. If the schedule throws, a fixed 15 seconds apply.
        seconds = schedule.IntervalSeconds((now - identity.failingSince) * 1000000LL);
    } catch (const std::exception&) {
        seconds = 15;
    }
    // An interval of 0 or less would make the retry due at once, so one second is the least.
    if (seconds < 1) seconds = 1;
    identity.retryAt = now + seconds * 1000;
    // Zero in retryAt stands for "no wait", so a sum that happens to be 0 moves on by one
    // millisecond.
    if (identity.retryAt == 0) identity.retryAt = 1;
    LogMessage(first ? 50 : 25,
               "Device(%s): The identification answer (HTTP status %d) is not a camera's; trying again in %lld s.",
               context.host.c_str(), status, static_cast<long long>(seconds));
    // A 404 is reported as 404, while a 200 whose text is not a camera's is reported as the curl
    // code.
    identity.gate.ReportIdentificationFailure(code);
    identity.httpStatus = StatusFromNetworkError(code);

    // The identification stays at the head (nothing else goes to this server) and goes out again
    // once the retry time has come.
    CameraRequestQueue& fifo = context.fifo;
    // A ticket of 0 marks the head as unsent, so removing by the old ticket no longer matches it.
    // If the answered request has already left the head, the flag asks for a new identification,
    // unless one is waiting there anyway.
    if (!fifo.empty() && context.current.ticket != 0 && fifo.front().ticket == context.current.ticket) {
        fifo.front().ticket = 0;
    } else if (fifo.empty() || fifo.front().requestId != RequestId::GetInfo) {
        identity.reidentify = true;
    }
}

void CameraAnswers::Identification(const Context& context, const Identity& identity, const char* answer) {
    // Ends the retry wait and the failure run together, so the next failure counts as a first one
    // again.
    identity.retryAt = 0;
    identity.failingSince = 0;
    identity.gate.ReleaseConnected();

    bool change = false;
    IdentityRecord record;
    ParseIdentification(answer, record);
    // Must be stored before the codec choice below, which reads the device's copy and not the
    // record.
    identity.streamEncodeModes = record.streamEncodeModes;

    // The set-up: alarms to the module's alarm server, the notification address, the clock, then
    // what the camera can do and how it is set.
    CameraRequestQueue& fifo = context.fifo;
    // Method 2 is sent as a POST whose text is the last argument; the GETs here carry theirs in
    // the query. All are appended in this order behind what already waits, and the clock request
    // is left out when both addresses are empty.
    fifo.push_back(CameraRequest(std::string(), 2, RequestId::AlarmRegister, 0, 0, std::string(),
                                 "pana_alm=1&pana_port=" + std::to_string(identity.alarmPort) + "&pana_retry=2"));
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::RegAddr, 0, 0,
                                 "notice1_addr=" + PercentEncodeQueryValue(identity.localAddress) + "&notice1_onoff=1",
                                 std::string()));
    CameraCommands::NtpSetup(fifo, identity.ntpAddress, identity.localAddress);
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::GetCapability, 0, 0, std::string(), std::string()));
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataDump, 0, 0, std::string(), std::string()));

    DeviceSettingsState& settings = context.settings;
    MotionCapabilities& motion = settings.motionCapabilities;
    // The motion values start afresh for this camera. The capability request queued above is
    // answered later and parsed into the same struct, so the zeros stand only until then.
    motion.wideImage = record.wideImage;
    motion.rotation = record.rotation;
    motion.motionKind = 0;
    motion.areaWidth = 0;
    motion.areaHeight = 0;
    motion.vmdPageRequestId = RequestId::VmdCtrlPage;

    // Model, MAC and firmware are compared before they are stored, so a camera that identifies
    // again with the same values raises no change through them.
    if (record.model != settings.model) {
        settings.model = record.model;
        change = true;
    }
    if (record.mac != identity.mac) {
        identity.mac = record.mac;
        // Called after the new MAC is stored, so the call-back can read it from the device.
        identity.macChanged();
        change = true;
    }
    if (record.firmware != identity.firmware) {
        identity.firmware = record.firmware;
        change = true;
    }
    LogMessage(25, "Device(%s): Identified camera - model %s, firmware %s, MAC address %s.", context.host.c_str(),
               settings.model.c_str(), identity.firmware.c_str(), identity.mac.c_str());

    // Rebuilt from nothing each time; 0 is in it for every camera. A stream mode below 1 gives {0,
    // 4}, mode 1 without encode modes gives {0, 5}, and a mode above 1 leaves {0}.
    std::set<int>& codecs = context.profile.supportedCodecs;
    codecs.clear();
    codecs.insert(0);
    if (record.streamMode < 1) {
        codecs.insert(4);
        change = true;
    } else if (record.streamMode == 1) {
        if (identity.streamEncodeModes.empty()) {
            codecs.insert(5);
        } else {
            // Encode modes with the values 1, 2 and 1 give {0, 5, 6}, as the set absorbs the
            // repeat. Other values add nothing.
            for (const auto& entry : identity.streamEncodeModes) {
                if (entry.second == 1) codecs.insert(5);
                if (entry.second == 2) codecs.insert(6);
            }
        }
        change = true;
    }

    ImageSettings& image = settings.imageSettings;
    // Reads the model stored above, so this has to come after the model comparison.
    if (SharpnessScaleOne(settings.model)) {
        image.sharpnessScale = 1;
        change = true;
    } else if (SharpnessScaleTwo(settings.model)) {
        image.sharpnessScale = 2;
        change = true;
    } else {
        // No flag is needed here: a model that moves off both lists has already set it by
        // differing from the old one.
        image.sharpnessScale = 0;
    }
    if (BrightnessScaleZero(settings.model) && image.brightnessScale != 0) {
        image.brightnessScale = 0;
        change = true;
    }

    std::map<std::string, int>::const_iterator kind = identity.upsideDownTable.find(settings.model);
    // A model that is not in the table counts as kind 0.
    const int upsideDown = kind == identity.upsideDownTable.end() ? 0 : kind->second;
    if (upsideDown != identity.upsideDownKind) {
        identity.upsideDownKind = upsideDown;
        change = true;
    }
    // The shared flag is only ever raised, because an earlier handler may have set it already.
    if (change) context.changed = true;
}

// ---------------------------------------------------------------------------------------------
// Capabilities, motion pages, windows

void CameraAnswers::Capabilities(const Context& context, const char* answer) {
    DeviceSettingsState& settings = context.settings;
    if (ParseCapabilities(answer, settings.motionCapabilities, settings.ivmdCapabilities, settings.capabilityTable,
                          context.profile))
        context.changed = true;
    // The inputs get the table even when the parser reports no change.
    for (const auto& input : context.inputs) input->ApplyCapabilities(settings.capabilityTable);
}

void CameraAnswers::PresetPositions(const Context& context, const char* answer) {
    // Once PTZ is known to be absent, the answer is ignored and the windows stay as they are.
    if (context.ptzSupported == 0) return;
    std::deque<MotionWindow> windows;
    SetupPages::ParseVmdAreas(answer, context.settings.motionCapabilities, windows);
    // The windows replace the old list as a whole, and only on a device with a single input.
    if (InputControlState* state = SingleInputState(context)) {
        state->motionWindows = windows;
        context.settings.motionCapabilities.areaCount = 4;
        context.changed = true;
    }
}

void CameraAnswers::WindowUid(const Context& context, const char* answer) {
    CameraRequestQueue& fifo = context.fifo;
    // The answered request may or may not still be at the head. This decides whether the set-area
    // request belonging to it is sought at index 1 or at index 0.
    const bool headIsAnswer = !fifo.empty() && context.current.ticket != 0 && fifo.front().ticket == context.current.ticket;
    int uid = 0;
    // A UID below 1 is no configuration session the camera granted.
    if (!FindScriptNumber(answer, nullptr, "var giUid", uid) || uid < 1) {
        // windowUid is -1 after a refusal and positive while a session is held. WindowUidRelease
        // gives back only positive values.
        context.windowUid = -1;
        if (context.settings.motionCapabilities.areaSizeRange && headIsAnswer) {
            // The windows cannot be written without a session: the set-area request goes too.
            fifo.pop_front();
            // Only a set-area request directly behind the answered one goes with it; any other
            // request keeps its place.
            if (!fifo.empty() && fifo.front().requestId == RequestId::SetVmdArea) fifo.pop_front();
        }
        LogMessage(0, "Device(%s): Camera indicates that another user is configuring motion windows. Update dropped.",
                   context.host.c_str());
        return;
    }
    context.windowUid = uid;
    LogMessage(0, "Device(%s): Received window config update UID %d.", context.host.c_str(), uid);
    const size_t behind = headIsAnswer ? 1 : 0;
    if (fifo.size() > behind && fifo[behind].requestId == RequestId::SetVmdArea) {
        // The waiting request is completed in place: with UID 7 its query gains "&mode=set&uid=7".
        // The session stays in windowUid until WindowUidRelease queues its release.
        fifo[behind].query += "&mode=set&uid=" + std::to_string(uid);
    } else {
        // With no windows waiting to be written the session is given back at once, and the 0 keeps
        // WindowUidRelease from doing so again.
        MotionWindows::QueueUidRelease(context.windowUid, fifo);
        context.windowUid = 0;
    }
}

void CameraAnswers::WindowUidRelease(const Context& context) {
    if (context.windowUid > 0) MotionWindows::QueueUidRelease(context.windowUid, context.fifo);
    // Read the camera's windows back from the page that holds them.
    const int page = context.settings.motionCapabilities.vmdPageRequestId;
    // Any other page id queues nothing.
    if (page == RequestId::VmdCtrlPage || page == RequestId::SetupVmdPage) QueueRequest(page, context.fifo);
}

void CameraAnswers::AlarmPage(const Context& context, const char* answer) {
    DeviceSettingsState& settings = context.settings;
    // With this flag set the page changes nothing: no terminal is updated and no output is
    // switched.
    if (settings.setdataIoFlag) return;
    SetupPages::ParseTerminalAlarmPage(answer, settings.triggerInputs, settings.alarmOutputs, context.fifo,
                                       static_cast<int>(context.highestInput) + 1);
    const bool severalInputs = context.highestInput > 0;
    for (size_t i = 0; i < settings.alarmOutputs.size(); ++i) {
        const IoPortInfo output = settings.alarmOutputs[i];
        // The output is set to "nc" when its enabled state and its having a timed trigger agree,
        // else to "no". An enabled output without a trigger gets "no"; a disabled one without a
        // trigger gets "nc".
        CameraCommands::AlarmOutputMode(context.fifo, severalInputs,
                                      output.enabled == AlarmOutputs::HasTrigger(context.timedTriggers, static_cast<int>(i)));
        context.report(output);
    }
    context.changed = true;
}

void CameraAnswers::VmdPage(const Context& context, const char* answer) {
    std::deque<MotionWindow> windows;
    const int read =
        SetupPages::ParseVmdSetupPage(answer, context.settings.motionCapabilities, windows, context.fifo, context.current);
    std::map<int, InputControlState>::iterator state = context.inputStates.find(0);
    // Windows that were read but have no single input to go to end the handler without a change.
    // When nothing was read, the old windows stay and the change is still flagged. Past this line
    // the iterator is valid whenever read is set.
    if (read && (context.highestInput > 0 || state == context.inputStates.end())) return;
    if (read) state->second.motionWindows = windows;
    context.changed = true;
}

void CameraAnswers::SetupImagePage(const Context& context, const char* answer) {
    SetupPages::ParseSetupImagePage(answer, context.profile);
    // The profile must be parsed first, since the inputs apply their settings after it and may
    // queue requests.
    for (const auto& input : context.inputs) input->ApplyEncoderSettings(context.fifo);
    context.changed = true;
}

// ---------------------------------------------------------------------------------------------
// PTZ answers

void CameraAnswers::PtzPosition(const Context& context, const char* answer) {
    // All three words must occur, in capitals; one missing counts as no PTZ.
    const bool ok = std::strstr(answer, "PAN") && std::strstr(answer, "TILT") && std::strstr(answer, "ZOOM");
    // The false asks for the preset names, whose answer PresetNames reads. This is queued for a
    // device with several inputs too, although its PTZ state is not touched below.
    if (ok) CameraCommands::SettingsQuery(context.fifo, false);
    if (InputControlState* state = SingleInputState(context)) {
        if (ok) {
            context.ptzSupported = 1;
            state->maxPresets = 64;
        } else {
            context.ptzSupported = 0;
            state->maxPresets = 0;
            context.ptzMode = 0;
        }
        context.changed = true;
    }
}

void CameraAnswers::PresetNames(const Context& context, const char* answer) {
    static const char kFunction[] = "function SetPrisetPosi()";
    const char* start = std::strstr(answer, kFunction);
    // The search ends at the first closing brace after the function's name, so a variable of the
    // same name elsewhere on the page is not picked up. The sizeof counts the terminating null,
    // hence the -1.
    const char* end = start ? std::strchr(start + sizeof(kFunction) - 1, '}') : nullptr;
    std::string value;
    const bool found = start && end && ExtractQuotedValue(start, end, "var sPosi", value);
    PresetRecord record;
    // An empty string names no preset; a text with other characters is no preset string at all
    // and leaves the known presets as they are.
    const bool readable = found && (value.empty() || ReadPresetString(value, record));
    if (InputControlState* state = SingleInputState(context)) {
        // A missing or empty string merges an empty record, a readable one its names. An
        // unreadable one is not merged, but still counts as found, so PTZ support is set below.
        if (!found || readable) PtzControl::MergePresetNames(*state, record);
        if (found) {
            context.ptzSupported = 1;
        } else {
            context.ptzSupported = 0;
            state->maxPresets = 0;
        }
        context.changed = true;
    }
}
