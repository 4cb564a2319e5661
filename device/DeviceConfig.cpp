// The device's part of the host's documents: its "Device" element of the configuration (written
// and applied), its part of the "Analytics" element, and the events of its alarm terminals.
#include <tinyxml.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/Identity.h"
#include "device/RequestTable.h"
#include "http/DeviceHttpChannel.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "input/ModuleServices.h"
#include "core/XmlClone.h"
#include "core/XmlHelpers.h"

namespace {

// Host numbers that index something: the ranges the cameras and the host's formats have.
constexpr int kMaxStreamIndex = 4;
constexpr int kMaxInputNumber = 15;
constexpr int kMaxTerminalNumber = 253;
constexpr int kMaxPresetNumber = 256;
constexpr int kMaxTourPosition = 256;

bool ReplaceText(std::string& field, const char* value, size_t limit) {
    if (!value) return false;
    const std::string text = CleanIdentityText(value, limit);
    if (field == text) return false;
    field = text;
    return true;
}

bool TimedTriggerFor(const std::map<int, TimedTrigger>& triggers, int output) {
    return AlarmOutputs::HasTrigger(triggers, output);
}

bool SameWindows(const std::deque<MotionWindow>& a, const std::deque<MotionWindow>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const MotionWindow& x = a[i];
        const MotionWindow& y = b[i];
        if (x.levelName != y.levelName || x.sensitivity != y.sensitivity || x.percentage != y.percentage ||
            x.left != y.left || x.right != y.right || x.top != y.top || x.bottom != y.bottom ||
            x.exclude != y.exclude || x.channel != y.channel)
            return false;
    }
    return true;
}

std::string Int64Text(int64_t value) { return std::to_string(static_cast<long long>(value)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

TiXmlElement* CDevice::WriteConfigXml(TiXmlElement* devices) {
    if (!devices) return nullptr;
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", number);
    device->SetAttribute("Enabled", enabled ? 1 : 0);
    device->SetAttribute("Name", settings.model);
    device->SetAttribute("Serial", macAddress);
    device->SetAttribute("Firmware", firmware);
    connection.WriteXml(device);
    if (!tlsCaFile.empty()) device->SetAttribute("TlsCaFile", tlsCaFile);
    PlainCredentials(credentials.UserName(), credentials.Password()).WriteXml(device);
    devices->LinkEndChild(device);
    FindOrAddChild(device, "Video");

    std::set<int> streamIndexes;
    for (const auto& input : inputs) streamIndexes.insert(input->streamIndex);
    for (int index : streamIndexes)
        if (index != 0) FindOrAddChild(device, "Context", "Number", index);

    const MotionCapabilities& motion = settings.motionCapabilities;
    const bool masked = (!motion.encoderStyle && (motion.areaWidth < 1 || motion.areaHeight < 1)) || motion.areaCount < 1;
    bool running = true;
    for (const auto& input : inputs) {
        TiXmlElement* parent =
            input->streamIndex == 0 ? device : FindOrAddChild(device, "Context", "Number", input->streamIndex);
        TiXmlElement* videoInput = FindOrAddChild(FindOrAddChild(parent, "Video"), "Input", "Number", input->inputNumber);
        TiXmlElement* encoder = FindOrAddChild(FindOrAddChild(parent, "Codec"), "Encoder", "Number", 0);
        TiXmlElement* channel = FindOrAddChild(encoder, "Channel", "Number", input->inputNumber);
        running = input->WriteConfig(videoInput, channel) && running;

        if (input->streamIndex != 0) continue;
        std::map<int, InputControlState>::const_iterator state = inputStates.find(input->inputNumber);
        if (state == inputStates.end()) continue;
        if (masked) {
            // Without camera areas the host draws a mask over the whole picture, unless the camera's
            // analytics take motion over.
            if (!(settings.ivmdCapabilities.supported && settings.ivmdCapabilities.advanced)) {
                channel->SetAttribute("Mask", "@   ");
                channel->SetAttribute("MaskWidth", input->width);
                channel->SetAttribute("MaskHeight", input->height);
            }
        } else {
            channel->SetAttribute("MotionWindows", motion.areaCount);
            channel->SetAttribute("MotionIncludeOnly", motion.areaType ? 0 : 1);
            for (const MotionWindow& window : state->second.motionWindows) WriteMotionWindowXml(window, channel, motion);
        }
    }
    if (!inputs.empty())
        device->FirstChildElement("Video")->SetAttribute("Inputs", static_cast<int>(GetInputCount()) + 1);

    std::vector<TiXmlElement*> encoders;
    SelectElements(device, "Codec/Encoder", encoders);
    SelectElements(device, "Context/Codec/Encoder", encoders);
    for (TiXmlElement* encoder : encoders) encoder->SetAttribute("Running", running ? 1 : 0);

    // Every stream slot the camera offers is shown, the first unused one as an empty Context.
    const int slots = CountStreamSlots(profile);
    for (int n = 1; n < slots && n <= kMaxStreamIndex; ++n) {
        FindOrAddChild(device, "Context", "Number", n);
        if (!streamIndexes.count(n)) break;
    }

    auto describe = [this](int streamIndex, TiXmlElement* codec) {
        if (!codec) return;
        for (const auto& input : inputs) {
            if (input->streamIndex != streamIndex) continue;
            WriteStreamStandardXml(profile, std::make_pair(input->codec, input->offeredCodecs),
                                   input->cameraStreamNumber, codec);
            return;
        }
    };
    describe(0, device->FirstChildElement("Codec"));
    for (TiXmlElement* context = device->FirstChildElement("Context"); context;
         context = context->NextSiblingElement("Context")) {
        int index = 0;
        if (context->QueryIntAttribute("Number", &index) == TIXML_SUCCESS)
            describe(index, context->FirstChildElement("Codec"));
    }

    TiXmlElement* ptz = FindOrAddChild(device, "PTZ");
    ptz->SetAttribute("Supported", ptzSupported);
    ptz->SetAttribute("Enabled", ptzMode == 1 ? 1 : 0);
    if (!(ptzAxisMask & 4)) ptz->SetAttribute("Pan", 0);
    if (!(ptzAxisMask & 2)) ptz->SetAttribute("Tilt", 0);
    if (!(ptzAxisMask & 1)) ptz->SetAttribute("Zoom", 0);
    for (const auto& entry : inputStates) {
        const InputControlState& state = entry.second;
        TiXmlElement* presets = new TiXmlElement("Presets");
        presets->SetAttribute("Input", entry.first);
        presets->SetAttribute("MaxPresets", state.maxPresets);
        presets->SetAttribute("TourEnabled", state.tourEnabled ? 1 : 0);
        presets->SetAttribute("TourDwell", state.tourDwell);
        presets->SetAttribute("TourIdle", state.tourIdle);
        presets->SetAttribute("TourMax", state.maxPresets);
        ptz->LinkEndChild(presets);
        for (const auto& preset : state.presetNames) {
            TiXmlElement* element = new TiXmlElement("Preset");
            element->SetAttribute("Number", preset.first);
            element->SetAttribute("Name", preset.second);
            presets->LinkEndChild(element);
            for (size_t position = 0; position < state.tour.size(); ++position) {
                if (state.tour[position] != preset.first) continue;
                TiXmlElement* tour = new TiXmlElement("Tour");
                tour->SetAttribute("Position", static_cast<int>(position + 1));
                element->LinkEndChild(tour);
            }
        }
    }

    const std::vector<IoPortInfo>& triggerInputs = settings.triggerInputs;
    const std::vector<IoPortInfo>& alarmOutputs = settings.alarmOutputs;
    if (!triggerInputs.empty() || !alarmOutputs.empty()) {
        TiXmlElement* trigger = FindOrAddChild(device, "Trigger");
        trigger->SetAttribute("Inputs", static_cast<int>(triggerInputs.size()));
        trigger->SetAttribute("Outputs", static_cast<int>(alarmOutputs.size()));
        for (const IoPortInfo& port : triggerInputs) {
            TiXmlElement* element = new TiXmlElement("Input");
            element->SetAttribute("Number", port.index);
            element->SetAttribute("Name", port.name);
            element->SetAttribute("NormallyClosed", 0);
            trigger->LinkEndChild(element);
        }
        for (const IoPortInfo& port : alarmOutputs) {
            TiXmlElement* element = new TiXmlElement("Output");
            element->SetAttribute("Number", port.index);
            element->SetAttribute("Name", port.name);
            element->SetAttribute("NormallyLow", port.enabled ? 1 : 0);
            element->SetAttribute("Relay", 0);
            trigger->LinkEndChild(element);
        }
    }

    if (audio.mode != 0) {
        TiXmlElement* audioElement = FindOrAddChild(device, "Audio");
        audioElement->SetAttribute("Inputs", 1);
        TiXmlElement* audioInput = new TiXmlElement("Input");
        audioInput->SetAttribute("Number", 0);
        audioInput->SetAttribute("Name", audioInputName);
        if (schedule) audioInput->InsertEndChild(*schedule);
        audioElement->LinkEndChild(audioInput);
    }

    CInput* primary = FindInput(0, 0);
    TiXmlElement* codec = device->FirstChildElement("Codec");
    TiXmlElement* encoder = nullptr;
    if (codec)
        for (TiXmlElement* e = codec->FirstChildElement("Encoder"); e && !encoder; e = e->NextSiblingElement("Encoder")) {
            int n = -1;
            if (e->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == 0) encoder = e;
        }
    if (encoder && audio.mode != 1 && primary && primary->enabled && profile.rtspAvailable && !primary->IsJpegStream()) {
        TiXmlElement* channel = new TiXmlElement("AudioChannel");
        channel->SetAttribute("Number", 0);
        channel->SetAttribute("Enabled", audio.mode == 3 ? 1 : 0);
        channel->SetAttribute("Standard", audio.standard);
        channel->SetAttribute("SampleRate", audio.sampleRate);
        channel->SetAttribute("BufSizeSamples", audio.bufferSamples);
        channel->SetAttribute("ID", static_cast<int>(ipcam::ModuleId + 16 + 256 * (static_cast<uint32_t>(number) % 256)));
        encoder->LinkEndChild(channel);
    }
    return device;
}

void CDevice::WriteAnalyticsXml(TiXmlElement* analytics) {
    if (!analytics) return;
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", number);
    analytics->LinkEndChild(device);
    for (const auto& input : inputs) {
        if (input->streamIndex != 0) continue;
        TiXmlElement* element = new TiXmlElement("Input");
        element->SetAttribute("Number", input->inputNumber);
        element->SetAttribute("DevicesID", static_cast<int>(ipcam::ModuleId));
        element->SetAttribute("DeviceNumber", number);
        element->SetAttribute("InputNumber", input->inputNumber);
        device->LinkEndChild(element);
        input->WriteAnalyticRules(element);
    }
}

void CDevice::WriteCredentials(TiXmlElement* element) { credentials.Write(element); }

void CDevice::SendTriggerEvent(const IoPortInfo& port) {
    bool connected = false;
    for (const auto& input : inputs)
        if (input->IsConnected()) connected = true;
    if (!connected) return;
    int alarm = 0;
    if (port.inputFlag)
        alarm = (port.alarmTimeLow != 0 || port.alarmTimeHigh != 0) ? 1 : 0;
    else
        alarm = TimedTriggerFor(timedTriggers, port.index) ? 1 : 0;
    TiXmlElement terminal(port.inputFlag ? "Input" : "Output");
    terminal.SetAttribute("Number", port.index);
    terminal.SetAttribute("Alarm", alarm);
    terminal.SetAttribute(std::string("Time"), Int64Text(ipcam::WallSeconds()));
    terminal.SetAttribute("Milliseconds", 0);
    TiXmlElement trigger("Trigger");
    trigger.InsertEndChild(terminal);
    TiXmlElement device("Device");
    device.SetAttribute("Number", number);
    device.InsertEndChild(trigger);
    SendDeviceStatus(device);
}

// ---------------------------------------------------------------------------------------------
// Applying

bool CDevice::ApplyConfigXml(TiXmlElement* element, bool isNew, bool fromFile) {
    Count(DeviceObserver::Count::kApply);
    if (!element) return false;
    const char* host = connection.host.c_str();
    bool result = false;
    const bool initial = isNew || fromFile;

    // 1. The stream slot uses of every stream index in use start empty.
    size_t slotRecords = streamSlotUses.size();
    for (const auto& input : inputs)
        if (static_cast<size_t>(input->streamIndex) + 1 > slotRecords) slotRecords = input->streamIndex + 1;
    streamSlotUses.resize(slotRecords);
    for (StreamSlotUse& use : streamSlotUses) use.Clear();
    CameraRequestQueue pending;

    // 2. Enabling. A repeated value is reported back to the host but restarts nothing.
    bool becameEnabled = false;
    int value = 0;
    if (ReadIntAttribute(element, "Enabled", IntPolicy::kWhole, value)) {
        const bool wasEnabled = enabled;
        if (value != 0 && !enabled) {
            enabled = true;
            becameEnabled = true;
            for (auto& state : inputStates) state.second.videoLossState = -1;
            ClearRequests(true);
            RefreshInputs();
        } else if (value == 0 && wasEnabled) {
            // The stop requests of the inputs are queued before the connection is forgotten.
            enabled = false;
            ClearRequests(true);
            RefreshInputs();
            ResetConnection();
        }
        result = true;
    }

    // 3. Connection: what the element gives replaces the current values, the rest stays.
    bool connectionChanged = false;
    ConnectionSettings read = connection;
    read.ReadXml(element);
    if (!read.host.empty()) {
        if (!ipcam::IsValidCameraHost(read.host)) {
            const std::string shown = ipcam::SanitizeXmlText(read.host);
            LogMessage(75, "Device(%s): Address %s is not an IPv4 address, a bracketed IPv6 address or a DNS name; "
                           "not taken.",
                       host, shown.c_str());
        } else if (read != connection) {
            connection = read;
            connectionChanged = true;
        }
    }
    if (const char* ca = element->Attribute("TlsCaFile")) {
        if (tlsCaFile != ca) {
            tlsCaFile = ca;
            connectionChanged = true;
        }
    }

    // 4. Credentials: a copy reads the element, so an unchanged password is not encrypted again.
    bool credentialsChanged = false;
    if (element->Attribute("username") || element->Attribute("password")) {
        Credentials copy(credentials);
        copy.Read(element);
        if (copy.UserName() != credentials.UserName() || copy.Password() != credentials.Password()) {
            credentials = copy;
            credentialsChanged = true;
        }
    }

    // 5. A new camera, or new ways to reach it: identified again over new channel objects.
    if (becameEnabled || connectionChanged || credentialsChanged) {
        reidentify = true;
        identifyRetryAt = 0;
        identifyFailingSince = 0;
        DropChannelObjects();
        result = true;
    }

    // 6. Identity texts.
    result |= ReplaceText(settings.model, element->Attribute("Name"), kMaxModelText);
    result |= ReplaceText(firmware, element->Attribute("Firmware"), kMaxFirmwareText);
    result |= ReplaceText(macAddress, element->Attribute("Serial"), kMaxMacText);

    // 7. Inputs reconnect at once after a re-identification.
    for (const auto& input : inputs) {
        if (reidentify) {
            input->lastAttemptTime = 0;
            input->lastRefreshTime = 0;
        }
        input->RefreshJpegFlag();
    }

    // 8. Inputs and channels: the element stands for stream index 0, each numbered Context for its own.
    std::vector<std::pair<TiXmlElement*, int>> scopes{{element, 0}};
    for (TiXmlElement* context = element->FirstChildElement("Context"); context;
         context = context->NextSiblingElement("Context")) {
        int index = 0;
        if (!ReadIntAttribute(context, "Number", IntPolicy::kWhole, index)) continue;
        if (index < 1 || index > kMaxStreamIndex) {
            LogMessage(50, "Device(%s): Context %d refused: streams are numbered 1 to %d.", host, index,
                       kMaxStreamIndex);
            continue;
        }
        scopes.emplace_back(context, index);
    }
    const MotionCapabilities& motion = settings.motionCapabilities;
    for (const auto& scope : scopes) {
        const int stream = scope.second;
        std::vector<TiXmlElement*> found;
        SelectElements(scope.first, "Video/Input", found);
        for (TiXmlElement* videoInput : found) {
            int n = 0;
            if (!ReadIntAttribute(videoInput, "Number", IntPolicy::kWhole, n)) continue;
            if (n < 0 || n > kMaxInputNumber) {
                LogMessage(50, "Device(%s): Input %d refused: inputs are numbered 0 to %d.", host, n, kMaxInputNumber);
                continue;
            }
            if (videoInput->Attribute("Delete")) {
                int remove = 0;
                if (ReadIntAttribute(videoInput, "Delete", IntPolicy::kWhole, remove) && remove != 0) {
                    for (size_t i = 0; i < inputs.size();) {
                        if (inputs[i]->inputNumber == n && inputs[i]->streamIndex == stream) {
                            inputs.erase(inputs.begin() + static_cast<long>(i));
                            result = true;
                        } else {
                            ++i;
                        }
                    }
                }
                continue;
            }
            const bool existed = FindInput(n, stream) != nullptr;
            CInput* input = GetOrCreateInput(n, stream);
            if (!input) continue;
            if (!existed) result = true;
            if (input->ReadConfig(pending, videoInput, services->PortPool(), streamSlotUses, initial)) result = true;
        }

        found.clear();
        SelectElements(scope.first, "Codec/Encoder/Channel", found);
        for (TiXmlElement* channel : found) {
            int c = 0;
            if (!ReadIntAttribute(channel, "Number", IntPolicy::kWhole, c)) continue;
            CInput* input = FindInput(c, stream);
            if (!input) continue;
            if (input->ReadConfig(pending, channel, services->PortPool(), streamSlotUses, initial)) result = true;
            if (initial && input->codec >= 0) profile.supportedCodecs.insert(input->codec);

            std::deque<MotionWindow> windows;
            bool hadMotion = false;
            bool cleared = false;
            for (TiXmlElement* m = channel->FirstChildElement("Motion"); m; m = m->NextSiblingElement("Motion")) {
                hadMotion = true;
                if (!m->FirstAttribute()) {
                    windows.clear();
                    cleared = true;
                    break;
                }
                if (static_cast<int>(windows.size()) >= motion.areaCount) continue;
                MotionWindow window;
                if (ReadMotionWindowXml(window, m, motion)) windows.push_back(window);
            }
            if (!hadMotion || initial) continue;
            std::map<int, InputControlState>::iterator state = inputStates.find(c);
            // The host sends back the windows it was shown: only a different list, or an explicit
            // empty one, goes to the camera.
            if (!cleared && state != inputStates.end() && SameWindows(state->second.motionWindows, windows)) continue;
            QueueMotionWindowUpdate(static_cast<int>(GetInputCount()) + 1, c + 1, pending, motion, windows);
            if (state != inputStates.end() && stream == 0) state->second.motionWindows = windows;
            result = true;
        }
    }

    // 9. Stream assignment after a change by the host.
    if (!initial && AssignStreams(streamSlotUses, false)) result = true;

    // 10. Audio input name and schedule.
    std::vector<TiXmlElement*> found;
    SelectElements(element, "Audio/Input", found);
    for (TiXmlElement* audioInput : found) {
        if (const char* name = audioInput->Attribute("Name")) {
            audioInputName = name;
            result = true;
        }
        if (CloneChildElement(audioInput, "Schedule", schedule)) result = true;
    }

    // 11. The camera's audio, switched only when the host asks for the other state.
    found.clear();
    SelectElements(element, "Codec/Encoder/AudioChannel", found);
    for (TiXmlElement* channel : found) {
        int e = 0;
        if (!ReadIntAttribute(channel, "Enabled", IntPolicy::kWhole, e)) continue;
        if (audio.mode != 2 && audio.mode != 3) continue;
        result = true;
        const bool on = e != 0;
        if (on == (audio.mode == 3)) continue;
        const std::string& query = on ? audio.onQuery : audio.offQuery;
        if (query.empty()) continue;
        pending.push_back(CameraRequest(std::string(), 1, RequestId::SetAudio, 0, 0, "audio=" + query, std::string()));
        reidentify = true;
    }

    // 12. Trigger inputs.
    found.clear();
    SelectElements(element, "Trigger/Input", found);
    for (TiXmlElement* terminal : found) {
        int n = 0;
        if (!ReadIntAttribute(terminal, "Number", IntPolicy::kWhole, n)) continue;
        if (n < 0 || n > kMaxTerminalNumber) {
            LogMessage(50, "Device(%s): Trigger input %d refused: terminals are numbered 0 to %d.", host, n,
                       kMaxTerminalNumber);
            continue;
        }
        std::vector<IoPortInfo>& ports = settings.triggerInputs;
        while (ports.size() <= static_cast<size_t>(n)) ports.push_back(IoPortInfo(true, static_cast<int>(ports.size())));
        IoPortInfo& port = ports[n];
        if (const char* name = terminal->Attribute("Name")) port.name = name;
        int low = 0;
        if (ReadIntAttribute(terminal, "NormallyLow", IntPolicy::kWhole, low)) port.enabled = low != 0;
        result = true;
    }

    // 13. Alarm outputs: the camera's terminal mode is set only when it changes.
    found.clear();
    SelectElements(element, "Trigger/Output", found);
    for (TiXmlElement* terminal : found) {
        int n = 0;
        if (!ReadIntAttribute(terminal, "Number", IntPolicy::kWhole, n)) continue;
        if (n < 0 || n > kMaxTerminalNumber) {
            LogMessage(50, "Device(%s): Alarm output %d refused: terminals are numbered 0 to %d.", host, n,
                       kMaxTerminalNumber);
            continue;
        }
        std::vector<IoPortInfo>& ports = settings.alarmOutputs;
        bool added = false;
        while (ports.size() <= static_cast<size_t>(n)) {
            ports.push_back(IoPortInfo(false, static_cast<int>(ports.size())));
            added = true;
        }
        IoPortInfo& port = ports[n];
        if (const char* name = terminal->Attribute("Name")) port.name = name;
        const bool before = port.enabled;
        int low = 0;
        if (ReadIntAttribute(terminal, "NormallyLow", IntPolicy::kWhole, low)) port.enabled = low != 0;
        if (added || port.enabled != before)
            QueueAlarmOutputMode(pending, GetInputCount() > 0, port.enabled == TimedTriggerFor(timedTriggers, n));
        SendTriggerEvent(port);
        result = true;
    }

    // 14. PTZ: steering and the presets and tours of each input.
    if (TiXmlElement* ptz = element->FirstChildElement("PTZ")) {
        int on = 0;
        if (ReadIntAttribute(ptz, "Enabled", IntPolicy::kWhole, on)) {
            ptzMode = on != 0 ? 1 : 0;
            result = true;
        }
        for (TiXmlElement* presets = ptz->FirstChildElement("Presets"); presets;
             presets = presets->NextSiblingElement("Presets")) {
            int inputNumber = 0;
            if (!ReadIntAttribute(presets, "Input", IntPolicy::kWhole, inputNumber)) continue;
            std::map<int, InputControlState>::iterator it = inputStates.find(inputNumber);
            if (it == inputStates.end()) continue;
            InputControlState& state = it->second;
            int v = 0;
            if (ReadIntAttribute(presets, "TourEnabled", IntPolicy::kWhole, v)) state.tourEnabled = v != 0 ? 1 : 0;
            if (ReadIntAttribute(presets, "TourDwell", IntPolicy::kWhole, v)) state.tourDwell = v;
            if (ReadIntAttribute(presets, "TourIdle", IntPolicy::kWhole, v)) state.tourIdle = v;
            // Positions are keys, never sizes: a position of a billion costs one entry.
            std::map<int, int> tour;
            for (TiXmlElement* preset = presets->FirstChildElement("Preset"); preset;
                 preset = preset->NextSiblingElement("Preset")) {
                int presetNumber = 0;
                const char* name = preset->Attribute("Name");
                if (!name || !ReadIntAttribute(preset, "Number", IntPolicy::kWhole, presetNumber) || presetNumber < 1)
                    continue;
                if (presetNumber > kMaxPresetNumber) {
                    LogMessage(50, "Device(%s): Preset %d refused: presets are numbered 1 to %d.", host, presetNumber,
                               kMaxPresetNumber);
                    continue;
                }
                state.presetNames[presetNumber] = name;
                for (TiXmlElement* entry = preset->FirstChildElement("Tour"); entry;
                     entry = entry->NextSiblingElement("Tour")) {
                    int position = 0;
                    if (!ReadIntAttribute(entry, "Position", IntPolicy::kWhole, position)) continue;
                    if (position < 1 || position > kMaxTourPosition) {
                        LogMessage(50, "Device(%s): Tour position %d refused: positions run from 1 to %d.", host,
                                   position, kMaxTourPosition);
                        continue;
                    }
                    tour[position] = presetNumber;
                }
            }
            state.tour.clear();
            for (const auto& entry : tour) state.tour.push_back(entry.second);
            result = true;
        }
    }

    // 15. Streams whose settings changed restart.
    for (const auto& input : inputs) input->ForceStreamRestart(streamSlotUses, pending);

    // 16. A new device starts with its identification instead.
    if (!isNew && enabled)
        for (CameraRequest& request : pending) fifo.push_back(request);
    NoteAlarmSender();
    return result;
}
