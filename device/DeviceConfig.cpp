// The device's part of the host's documents: its "Device" element of the configuration (read and
// written by the configuration part, applied here), its part of the "Analytics" element, and the
// events of its alarm terminals.
#include <tinyxml.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/XmlClone.h"
#include "device/CameraCommands.h"
#include "device/Device.h"
#include "device/DeviceConfigIO.h"
#include "device/DeviceInputs.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "input/ModuleServices.h"

namespace {

bool Replace(std::string& field, const std::optional<std::string>& value) {
    if (!value || field == *value) return false;
    field = *value;
    return true;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

TiXmlElement* CDevice::WriteConfigXml(TiXmlElement* devices) {
    if (!devices) return nullptr;
    const DeviceConfigView view{number,
                                enabled,
                                settings.model,
                                macAddress,
                                firmware,
                                connection,
                                tlsCaFile,
                                credentials,
                                inputs,
                                GetInputCount(),
                                inputStates,
                                settings.motionCapabilities,
                                settings.ivmdCapabilities,
                                CountStreamSlots(profile),
                                profile.rtspAvailable,
                                [this](const CInput& input, TiXmlElement* codec) {
                                    WriteStreamStandardXml(profile, std::make_pair(input.codec, input.offeredCodecs),
                                                           input.cameraStreamNumber, codec);
                                },
                                ptzSupported,
                                ptzAxisMask,
                                ptzMode,
                                settings.triggerInputs,
                                settings.alarmOutputs,
                                audio,
                                audioInputName,
                                schedule};
    return DeviceConfigIO::Write(view, *devices);
}

void CDevice::WriteAnalyticsXml(TiXmlElement* analytics) {
    if (analytics) DeviceConfigIO::WriteAnalytics(number, inputs, *analytics);
}

void CDevice::WriteCredentials(TiXmlElement* element) { credentials.Write(element); }

void CDevice::SendTriggerEvent(const IoPortInfo& port) {
    DeviceConfigIO::SendTriggerEvent(number, inputs, AlarmOutputs::HasTrigger(timedTriggers, port.index), port);
}

// ---------------------------------------------------------------------------------------------
// Applying

bool CDevice::ApplyConfigXml(TiXmlElement* element, bool isNew, bool fromFile) {
    Count(DeviceObserver::Count::kApply);
    if (!element) return false;
    return ApplyConfig(DeviceConfigIO::Read(*element, connection, settings.motionCapabilities), isNew, fromFile);
}

bool CDevice::ApplyConfig(const DeviceConfigSettings& read, bool isNew, bool fromFile) {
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
    if (read.enabled) {
        const bool wasEnabled = enabled;
        if (*read.enabled != 0 && !enabled) {
            enabled = true;
            becameEnabled = true;
            for (auto& state : inputStates) state.second.videoLossState = -1;
            ClearRequests(true);
            RefreshInputs();
        } else if (*read.enabled == 0 && wasEnabled) {
            // The stop requests of the inputs are queued before the connection is forgotten.
            enabled = false;
            ClearRequests(true);
            RefreshInputs();
            ResetConnection();
        }
        result = true;
    }

    // 3. Connection.
    bool connectionChanged = false;
    if (read.refusedHost) {
        LogMessage(75, "Device(%s): Address %s is not an IPv4 address, a bracketed IPv6 address or a DNS name; "
                       "not taken.",
                   connection.host.c_str(), read.refusedHost->c_str());
    } else if (read.connection && *read.connection != connection) {
        connection = *read.connection;
        connectionChanged = true;
    }
    if (read.tlsCaFile && tlsCaFile != *read.tlsCaFile) {
        tlsCaFile = *read.tlsCaFile;
        connectionChanged = true;
    }

    // 4. Credentials: a copy reads the element, so an unchanged password is not encrypted again.
    bool credentialsChanged = false;
    if (read.userName || read.password) {
        Credentials copy(credentials);
        copy.Read(read.userName ? read.userName->c_str() : nullptr, read.password ? read.password->c_str() : nullptr,
                  read.passwordEncrypted);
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
    result |= Replace(settings.model, read.model);
    result |= Replace(firmware, read.firmware);
    result |= Replace(macAddress, read.mac);

    // 7. Inputs reconnect at once after a re-identification.
    for (const auto& input : inputs) {
        if (reidentify) {
            input->lastAttemptTime = 0;
            input->lastRefreshTime = 0;
        }
        input->RefreshJpegFlag();
    }

    // 8. Inputs and channels of each stream index. The log lines name the device by its host as it
    // is now, after a change above.
    for (const ConfigRefusal& refusal : read.contextRefusals) DeviceConfigIO::LogRefusal(connection.host, refusal);
    const MotionCapabilities& motion = settings.motionCapabilities;
    for (const DeviceConfigSettings::Scope& scope : read.scopes) {
        const int stream = scope.streamIndex;
        for (const DeviceConfigSettings::VideoInput& videoInput : scope.inputs) {
            const int n = videoInput.number;
            switch (videoInput.action) {
            case DeviceConfigSettings::VideoInput::Action::kRefused:
                DeviceConfigIO::LogRefusal(connection.host, {ConfigRefusal::Kind::kInput, n});
                break;
            case DeviceConfigSettings::VideoInput::Action::kNone:
                break;
            case DeviceConfigSettings::VideoInput::Action::kDelete:
                if (DeviceInputs::Erase(inputs, n, stream)) result = true;
                break;
            case DeviceConfigSettings::VideoInput::Action::kConfigure: {
                const bool existed = FindInput(n, stream) != nullptr;
                CInput* input = GetOrCreateInput(n, stream);
                if (!input) break;
                if (!existed) result = true;
                if (input->ReadConfig(pending, videoInput.element, services->PortPool(), streamSlotUses, initial))
                    result = true;
                break;
            }
            }
        }

        for (const DeviceConfigSettings::Channel& channel : scope.channels) {
            const int c = channel.number;
            CInput* input = FindInput(c, stream);
            if (!input) continue;
            if (input->ReadConfig(pending, channel.element, services->PortPool(), streamSlotUses, initial)) result = true;
            if (initial && input->codec >= 0) profile.supportedCodecs.insert(input->codec);
            if (!channel.hadMotion || initial) continue;
            std::map<int, InputControlState>::iterator state = inputStates.find(c);
            // The host sends back the windows it was shown: only a different list, or an explicit
            // empty one, goes to the camera.
            if (!channel.cleared && state != inputStates.end() && SameWindows(state->second.motionWindows, channel.windows))
                continue;
            QueueMotionWindowUpdate(static_cast<int>(GetInputCount()) + 1, c + 1, pending, motion, channel.windows);
            if (state != inputStates.end() && stream == 0) state->second.motionWindows = channel.windows;
            result = true;
        }
    }

    // 9. Stream assignment after a change by the host.
    if (!initial && AssignStreams(streamSlotUses, false)) result = true;

    // 10. Audio input name and schedule.
    for (const DeviceConfigSettings::AudioInput& audioInput : read.audioInputs) {
        if (audioInput.name) {
            audioInputName = *audioInput.name;
            result = true;
        }
        if (CloneChildElement(audioInput.element, "Schedule", schedule)) result = true;
    }

    // 11. The camera's audio, switched only when the host asks for the other state.
    for (int e : read.audioChannels) {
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
    for (const DeviceConfigSettings::Terminal& terminal : read.triggerInputs) {
        bool switched = false;
        if (DeviceConfigIO::ApplyTerminal(connection.host, terminal, settings.triggerInputs, true, switched))
            result = true;
    }

    // 13. Alarm outputs: the camera's terminal mode is set only when it changes.
    for (const DeviceConfigSettings::Terminal& terminal : read.alarmOutputs) {
        bool switched = false;
        if (!DeviceConfigIO::ApplyTerminal(connection.host, terminal, settings.alarmOutputs, false, switched)) continue;
        const IoPortInfo& port = settings.alarmOutputs[terminal.number];
        if (switched)
            CameraCommands::AlarmOutputMode(pending, GetInputCount() > 0,
                                 port.enabled == AlarmOutputs::HasTrigger(timedTriggers, terminal.number));
        SendTriggerEvent(port);
        result = true;
    }

    // 14. PTZ: steering and the presets and tours of each input.
    if (read.ptzEnabled) {
        ptzMode = *read.ptzEnabled != 0 ? 1 : 0;
        result = true;
    }
    for (const DeviceConfigSettings::Presets& presets : read.presets) {
        std::map<int, InputControlState>::iterator it = inputStates.find(presets.input);
        if (it == inputStates.end()) continue;
        DeviceConfigIO::ApplyPresets(connection.host, presets, it->second);
        result = true;
    }

    // 15. Streams whose settings changed restart.
    for (const auto& input : inputs) input->ForceStreamRestart(streamSlotUses, pending);

    // 16. A new device starts with its identification instead.
    if (!isNew && enabled)
        for (CameraRequest& request : pending) fifo.push_back(request);
    NoteAlarmSender();
    return result;
}
