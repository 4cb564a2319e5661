// After every settings dump the device brings itself in line with the camera: stream profiles,
// analytic rules, WDR, the inputs per channel and their encoder settings, the stream assignment,
// PTZ and presets, rotation, the alarm terminals, the RTSP mode and the follow-up requests.
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "device/Device.h"
#include "input/AnalyticRules.h"
#include "input/Input.h"
#include "core/Convert.h"
#include "core/Log.h"

namespace {

// A preset string longer than this names positions no camera has.
constexpr size_t kMaxPresetPositions = 256;
// Longest rule-type text kept from the camera.
constexpr size_t kMaxRuleText = 64;

struct RuleOrder {
    bool operator()(const CameraRuleEntry& a, const CameraRuleEntry& b) const {
        return std::tie(a.flag, a.type, a.typeText, a.name) < std::tie(b.flag, b.type, b.typeText, b.name);
    }
};

void QueueGet(CameraRequestQueue& fifo, int id) {
    fifo.push_back(CameraRequest(std::string(), 1, id, 0, 0, std::string(), std::string()));
}

bool WdrLightModeAcceptable(const std::string& mode, const SetdataTable& table) {
    return mode == "shutter" || mode == "flickeress" || mode == "flickeress_60" ||
           (mode == "elc" && table.Get("SHUTTER") == "1_30");
}

// An output with a timed trigger still running is switched by that trigger.
bool TimedTriggerPending(const std::map<int, TimedTrigger>& triggers, int output) {
    for (const auto& entry : triggers)
        if (entry.second.number == output) return true;
    return false;
}

bool IsCropPtzModel(const std::string& title) { return title == "WV-SFV781L" || title == "WV-SPV781L"; }

}  // namespace

bool ReadPresetString(const std::string& text, PresetRecord& record) {
    if (text.empty() || text.find_first_not_of("01") != std::string::npos) return false;
    const size_t positions = std::min(text.size(), kMaxPresetPositions);
    record.presetNames.clear();
    for (size_t i = 0; i < positions; ++i)
        if (text[i] == '1') record.presetNames[static_cast<int>(i) + 1] = "Preset " + std::to_string(i + 1);
    record.maxPresets = static_cast<int>(positions);
    return true;
}

void CDevice::ReconcileSettingsDump(const char* answer) {
    const char* host = connection.host.c_str();
    std::deque<MotionWindow> windows;
    uint32_t serialMask = 0;
    std::vector<IoPortInfo> newTriggers, newOutputs;
    // The camera's echo of the refresh request carries no settings: nothing else changes.
    if (ApplySetdataDump(settings, UsesLiveSizeJpegQuery(), answer, fifo, windows, serialMask, newTriggers,
                         newOutputs) == 0)
        return;
    setdataStage = 3;
    changed = true;
    const SetdataTable& table = settings.setdataTable;

    const bool profiles = BuildStreamProfiles(settings.capabilityTable, table, profile, settings.imageSettings, audio,
                                              settings.model == kEncoderModel, connection.host);

    // Crop-stream models: the JPEG stream of the current mode offers only its narrowest picture.
    if (IsCropStreamModel()) {
        std::map<StreamKey, StreamGroup>::iterator jpeg = profile.streamMap.find(StreamKey(0, 0, profile.imageMode));
        if (jpeg != profile.streamMap.end() && !jpeg->second.resolutions.empty()) {
            const StreamDescriptor narrowest = *jpeg->second.resolutions.begin();
            jpeg->second.resolutions.clear();
            jpeg->second.resolutions.insert(narrowest);
        }
    }

    // Analytic rules of the primary input.
    if (CInput* primary = FindInput(0, 0)) {
        std::set<CameraRuleEntry, RuleOrder> rules;
        const IvmdCapabilities& ivmd = settings.ivmdCapabilities;
        if (ivmd.supported && ivmd.advanced && ivmd.conditionCount > 0) {
            for (int k = 1; k <= ivmd.conditionCount; ++k)
                for (int j = 1; j <= 8; ++j) {
                    const std::string condition = "IVMD" + std::to_string(k);
                    const std::string status = condition + "STATUS" + std::to_string(j);
                    const std::string modeKey = condition + "MODE" + std::to_string(j);
                    if (table.Get(status) != "enable" || !table.Has(modeKey)) continue;
                    // The camera's text may reach host documents with the rule.
                    const std::string& mode = table.Get(modeKey);
                    const std::string shown = ipcam::SanitizeXmlText(mode.substr(0, kMaxRuleText));
                    rules.insert(CameraRuleEntry(1, ParseAnalyticRuleType(mode), shown, std::string()));
                }
        }
        primary->SetAnalyticRules(std::vector<CameraRuleEntry>(rules.begin(), rules.end()));
    }

    // Wide dynamic range needs a light mode that keeps the shutter steady, and no 60 fps mode.
    if (table.Has("ALCELC")) {
        lightMode = table.Get("ALCELC");
        if (!WdrLightModeAcceptable(lightMode, table) || profile.imageMode.find("60fps") != std::string::npos)
            for (const auto& input : inputs) {
                LogMessage(50, "Device(%s): Invalid light mode detected, Wide Dynamic Range Disabled", host);
                input->wdrAvailability = -1;
            }
    }
    if (table.Has("MEGASD")) {
        const bool on = table.Get("MEGASD") == "1";
        for (const auto& input : inputs) {
            if (input->wdrAvailability != 0 && input->wdrAvailability != 1) continue;
            input->wdrAvailability = 1;
            if (input->wdrOn != on) changed = true;
            input->wdrOn = on;
        }
    }
    if (table.Has("SDTHREE")) {
        const bool on = table.Get("SDTHREE") == "1";
        for (const auto& input : inputs) {
            input->wdrAvailability = 1;
            if (input->wdrOn != on) changed = true;
            input->wdrOn = on;
        }
    }

    // One primary input per channel, each with the camera's motion windows of its channel.
    const int channels = settings.channelCount;
    for (int n = 0; n < channels; ++n) {
        const bool existed = FindInput(n, 0) != nullptr;
        if (GetOrCreateInput(n, 0) && !existed) changed = true;
        if (settings.motionCapabilities.motionKind != 1) continue;
        std::map<int, InputControlState>::iterator state = inputStates.find(n);
        if (state == inputStates.end()) continue;
        state->second.motionWindows.clear();
        for (const MotionWindow& window : windows)
            if (channels == 1 || window.channel == n + 1) state->second.motionWindows.push_back(window);
    }

    const StreamPlanner planner(profile, settings.channelCount, connection.host);
    auto applyBandwidth = [&table](CInput* input) {
        StreamPlanner::DumpBandwidth(table, input->codec, input->cameraStreamNumber, input->bandwidthLow,
                                     input->bandwidthHigh);
    };

    // Inputs the camera has streams for get their encoder settings; the others go.
    const std::vector<StreamRequest> requests = StreamRequestsOf(inputs);
    for (size_t i = 0, r = 0; i < inputs.size(); ++r) {
        CInput* input = inputs[i].get();
        if (planner.KeepsAfterDump(requests[r])) {
            applyBandwidth(input);
            input->ApplyEncoderSettings(fifo);
            ++i;
        } else {
            inputs.erase(inputs.begin() + static_cast<long>(i));
            changed = true;
        }
    }

    if (AssignStreams(streamSlotUses, true)) changed = true;
    // A stream assigned just now takes the camera's bound too, as a kept one did above: the same
    // dump again then changes nothing.
    for (const auto& input : inputs) applyBandwidth(input.get());

    // PTZ and presets.
    std::map<int, InputControlState>::iterator primaryState = inputStates.find(0);
    if (GetInputCount() == 0 && primaryState != inputStates.end()) {
        const bool fisheyePtz = !table.Has("FISHEYE_PTZ") || table.Get("FISHEYE_PTZ") == "yes";
        bool readPresets = fisheyePtz;
        if (fisheyePtz && IsCropPtzModel(table.Get("CAMTITLE"))) {
            if (table.Get("IMAGESELECT") == "crop")
                ptzAxisMask = 6;  // no zoom in the crop mode
            else
                readPresets = false;
        }
        PresetRecord record;
        if (readPresets && table.Has("PREPOSI") && ReadPresetString(table.Get("PREPOSI"), record)) {
            MergePresetNames(primaryState->second, record);
            presetsRead = true;
            ptzSupported = 1;
            ptzMode = 1;
            changed = true;
        } else {
            QueueGet(fifo, RequestId::AbsGet);
        }
    } else if (GetInputCount() != 0) {
        // The channels with a serial camera-control line can be steered.
        ptzSupported = static_cast<int>(serialMask);
        for (auto& state : inputStates) {
            const int n = state.first;
            state.second.maxPresets = n >= 0 && n < 32 && (serialMask >> n) & 1u ? 64 : 0;
        }
        ptzMode = serialMask != 0 ? 1 : 0;
        if (settings.model != kEncoderModel) QueueGet(fifo, RequestId::SetJpegMpeg);
    }

    // Fisheye views and the upside-down setting.
    if (table.Get("FISHEYE_UPSIDEDOWN") == "ceiling") upsideDownKind = 2;
    if (table.Get("FISHEYE_PTZ") == "yes") {
        const std::string& imageMode = table.Get("FISHEYE_IMAGEMODE");
        ptzSupported = imageMode == "ptz_4" || imageMode == "double_f_4" ? 0 : 1;
    }
    if (table.Has("UPSIDEDOWN") && upsideDownKind != 0) {
        const std::string& value = table.Get("UPSIDEDOWN");
        for (const auto& input : inputs) {
            input->SetRotationSupported(upsideDownKind);
            const bool rotated = ((upsideDownKind == 3 || upsideDownKind == 4) && value == "0") ||
                                 ((upsideDownKind == 1 || upsideDownKind == 2) && value == "1");
            const int rotation = rotated ? 1 : -1;
            if (input->rotation != rotation) changed = true;
            input->rotation = rotation;
        }
    }

    // The terminals of the dump keep the names (and the outputs' enabled values) the host gave.
    if (settings.setdataIoFlag) {
        for (size_t i = 0; i < newTriggers.size() && i < settings.triggerInputs.size(); ++i)
            newTriggers[i].name = settings.triggerInputs[i].name;
        settings.triggerInputs.swap(newTriggers);
        const bool severalInputs = GetInputCount() != 0;
        for (size_t i = 0; i < newOutputs.size(); ++i) {
            IoPortInfo& output = newOutputs[i];
            if (i < settings.alarmOutputs.size()) {
                output.name = settings.alarmOutputs[i].name;
                output.enabled = settings.alarmOutputs[i].enabled;
            }
            const bool pending = TimedTriggerPending(timedTriggers, static_cast<int>(i));
            QueueAlarmOutputMode(fifo, severalInputs, output.enabled == pending);
            SendTriggerEvent(output);
        }
        settings.alarmOutputs.swap(newOutputs);
    }

    if (profile.rtspAvailable) QueueRtspModeSetup(fifo, planner.BestCodec(), planner.CountSlots());

    // Without stream profiles the camera's image setup page describes its streams.
    if (!profiles) {
        setdataStage = 2;
        QueueGet(fifo, RequestId::SetupImagePage);
    }
    // Without motion areas in the dump the motion-detection pages describe them.
    if (settings.motionCapabilities.motionKind == 0) {
        QueueGet(fifo, RequestId::VmdCtrlPage);
        QueueGet(fifo, RequestId::SetupVmdPage);
    }
}
