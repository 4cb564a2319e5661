// The answers of the camera: dispatch by the id of the request that was sent, identification and
// its set-up requests, and the handlers that turn what the parsers read into device state.
#include <curl/curl.h>

#include <cstring>
#include <string>

#include "device/Device.h"
#include "device/IdentificationGate.h"
#include "device/Identity.h"
#include "device/RequestTable.h"
#include "device/ScriptScrape.h"
#include "http/RetrySchedule.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/Convert.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "input/ModuleServices.h"
#include "core/Status.h"

namespace {

bool IsKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The value behind key up to the next CR LF; false when either is missing.
bool ReadInfoValue(const char* answer, const char* key, std::string& value) {
    const char* p = std::strstr(answer, key);
    if (!p) return false;
    p += std::strlen(key);
    const char* end = std::strstr(p, "\r\n");
    if (!end) return false;
    value.assign(p, end);
    return true;
}

// Models whose sharpness follows the first and the second camera scale.
bool SharpnessScaleOne(const std::string& model) {
    return model == "WV-NS202" || model == "WV-NS202A" || model == "WV-NW484" || model == "WV-NS954" ||
           model == "WV-NW964";
}
bool SharpnessScaleTwo(const std::string& model) { return model == "WV-NP244" || model == "WV-NF284"; }
bool BrightnessScaleZero(const std::string& model) {
    return model == "WV-NS202" || model == "WV-NS202A" || model == "WV-NW484";
}

bool TimedTriggerFor(const std::map<int, TimedTrigger>& triggers, int output) {
    for (const auto& entry : triggers)
        if (entry.second.number == output) return true;
    return false;
}

// The state of input 0 on a device whose only input number is 0; null otherwise.
InputControlState* SingleInputState(CDevice& device) {
    if (device.GetInputCount() > 0) return nullptr;
    std::map<int, InputControlState>::iterator it = device.inputStates.find(0);
    return it == device.inputStates.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity texts

bool HoldsIdentificationLines(const char* answer) {
    if (!answer) return false;
    const char* line = answer;
    while (*line) {
        const char* p = line;
        while (IsKeyChar(*p)) ++p;
        if (p > line && *p == '=') return true;
        const char* next = std::strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    return false;
}

std::string CleanIdentityText(const std::string& text, size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    if (out.size() > limit) {
        size_t cut = limit;
        // Back to the start of a UTF-8 sequence, so the cut never leaves half a character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

void ParseIdentification(const char* answer, IdentityRecord& out) {
    out = IdentityRecord();
    if (!answer) return;
    std::string value;
    do {
        if (!ReadInfoValue(answer, "MAC=", value)) break;
        out.mac = CleanIdentityText(value, kMaxMacText);
        if (!ReadInfoValue(answer, "VERSION=", value)) break;
        out.firmware = CleanIdentityText(value, kMaxFirmwareText);
        if (!ReadInfoValue(answer, "NAME=", value)) break;
        out.model = CleanIdentityText(value, kMaxModelText);
        if (!ReadInfoValue(answer, "StreamMode=", value)) break;
        out.streamMode = LeadingInt(value.c_str());
        if (!ReadInfoValue(answer, "ratio=", value)) break;
        out.wideImage = value != "4_3" ? 1 : 0;
        if (!ReadInfoValue(answer, "Rotation=", value)) break;
        out.rotation = LeadingInt(value.c_str());
    } while (false);

    static const char kEncode[] = "StreamEncode";
    const char* p = answer;
    while ((p = std::strstr(p, kEncode)) != nullptr) {
        p += sizeof(kEncode) - 1;
        const int stream = *p == '_' ? LeadingInt(p + 1) : 1;
        const char* equals = std::strchr(p, '=');
        if (!equals) break;
        const int mode = LeadingInt(equals + 1);
        if (out.streamEncodeModes.size() < kMaxStreamEncodeModes || out.streamEncodeModes.count(stream))
            out.streamEncodeModes.emplace(stream, mode);
        p = equals + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool CDevice::ParseCapabilities(const char* answer, MotionCapabilities& motion, IvmdCapabilities& ivmd,
                                CapabilityTable& table, StreamProfile& record) {
    return ::ParseCapabilities(answer, motion, ivmd, table, record);
}

int CDevice::LastAnswerStatus() const { return link_->LastAnswerStatus(); }

bool CDevice::IdentificationWaits() const {
    return identifyRetryAt != 0 && !fifo.empty() && fifo.front().requestId == RequestId::GetInfo &&
           ipcam::MonoMillis() < identifyRetryAt;
}

bool CDevice::HandleResponse(const char* answer) {
    if (!answer) answer = "";
    const CameraRequest request = currentRequest;
    const int status = LastAnswerStatus();

    if (request.requestId == RequestId::GetInfo) {
        if ((status != 0 && (status < 200 || status > 299)) || !HoldsIdentificationLines(answer)) {
            FailIdentification(status);
            return false;
        }
        ++stats.identifications;
        HandleIdentification(answer);
        SetHttpConnected(StatusConnected());
        return false;
    }

    if (status == 404) {
        // The camera answered, but has no such page or setting: nothing it holds is read as empty.
        if (request.requestId == RequestId::JpegStream || request.requestId == RequestId::GetUid)
            if (CInput* input = FindInput(request.inputNumber, request.streamIndex)) input->ClearStopPending(answer);
        SetHttpConnected(StatusConnected());
        return false;
    }

    switch (request.requestId) {
        case RequestId::GetCapability:
            HandleCapabilityAnswer(answer);
            break;
        case RequestId::SetdataImage:
            if (ParseImageSettings(answer, settings.imageSettings)) changed = true;
            break;
        case RequestId::SetdataDump:
        case RequestId::SetdataRefresh:
            ReconcileSettingsDump(answer);
            break;
        case RequestId::SetdataStream:
            if (CInput* input = FindInput(request.inputNumber, request.streamIndex))
                if (ParseStreamEncodeSettings(answer, profile, input)) changed = true;
            break;
        case RequestId::GetPresetPositions:
            HandlePresetPositions(answer);
            break;
        case RequestId::GetVmdArea:
            HandleWindowUidAnswer(answer);
            break;
        case RequestId::SetVmdArea:
            HandleWindowUidRelease(answer);
            break;
        case RequestId::JpegAlarmVmd:
        case RequestId::JpegAlarm:
            HandleAlarmPage(answer);
            break;
        case RequestId::VmdCtrlPage:
        case RequestId::SetupVmdPage:
            HandleVmdPage(answer);
            break;
        case RequestId::SetupImagePage:
            HandleSetupImagePage(answer);
            break;
        case RequestId::AbsGet:
            HandlePtzPosition(answer);
            break;
        case RequestId::GetCamDetail:
            HandlePresetNames(answer);
            break;
        case RequestId::ImageAdjust:
            // Read the adjusted values back.
            fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataImage, request.inputNumber,
                                         request.streamIndex, std::string(), std::string()));
            break;
        case RequestId::JpegStream:
            if (CInput* input = FindInput(request.inputNumber, request.streamIndex)) input->ClearStopPending(answer);
            break;
        case RequestId::GetUid:
            if (CInput* input = FindInput(request.inputNumber, request.streamIndex)) {
                if (!input->HandleUidResponse(answer, fifo, services->PortPool())) input->ClearStopPending(answer);
            }
            break;
        default:
            break;
    }
    SetHttpConnected(StatusConnected());
    return false;
}

// ---------------------------------------------------------------------------------------------
// Identification

void CDevice::FailIdentification(int status) {
    // A status the host can show as itself, else "network error": a server that answers, but not
    // as a camera.
    const unsigned short code =
        status >= 300 && status <= 600 ? static_cast<unsigned short>(status) : static_cast<unsigned short>(CURLE_WEIRD_SERVER_REPLY);
    const int64_t now = ipcam::MonoMillis();
    const bool first = identifyFailingSince == 0;
    if (first) identifyFailingSince = now;
    RetrySchedule schedule(&GetSecondsPerConnect);
    int64_t seconds = 1;
    try {
        seconds = schedule.IntervalSeconds((now - identifyFailingSince) * 1000000LL);
    } catch (const std::exception&) {
        seconds = 15;
    }
    if (seconds < 1) seconds = 1;
    identifyRetryAt = now + seconds * 1000;
    if (identifyRetryAt == 0) identifyRetryAt = 1;
    LogMessage(first ? 50 : 25,
               "Device(%s): The identification answer (HTTP status %d) is not a camera's; trying again in %lld s.",
               connection.host.c_str(), status, static_cast<long long>(seconds));
    link_->Gate().ReportIdentificationFailure(code);
    httpStatus = StatusFromNetworkError(code);

    // The identification stays at the head (nothing else goes to this server) and goes out again
    // once the retry time has come.
    if (!fifo.empty() && currentRequest.ticket != 0 && fifo.front().ticket == currentRequest.ticket) {
        fifo.front().ticket = 0;
    } else if (fifo.empty() || fifo.front().requestId != RequestId::GetInfo) {
        reidentify = true;
    }
}

void CDevice::HandleIdentification(const char* answer) {
    identifyRetryAt = 0;
    identifyFailingSince = 0;
    link_->Gate().ReleaseConnected();

    bool change = false;
    IdentityRecord identity;
    ParseIdentification(answer, identity);
    streamEncodeModes = identity.streamEncodeModes;

    // The set-up: alarms to the module's alarm server, the notification address, the clock, then
    // what the camera can do and how it is set.
    const unsigned short alarmPort = services->AlarmPort();
    fifo.push_back(CameraRequest(std::string(), 2, RequestId::AlarmRegister, 0, 0, std::string(),
                                 "pana_alm=1&pana_port=" + std::to_string(alarmPort) + "&pana_retry=2"));
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::RegAddr, 0, 0,
                                 "notice1_addr=" + PercentEncodeQueryValue(localAddress) + "&notice1_onoff=1",
                                 std::string()));
    QueueNtpSetup(ntpAddress, localAddress);
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::GetCapability, 0, 0, std::string(), std::string()));
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetdataDump, 0, 0, std::string(), std::string()));

    MotionCapabilities& motion = settings.motionCapabilities;
    motion.wideImage = identity.wideImage;
    motion.rotation = identity.rotation;
    motion.motionKind = 0;
    motion.areaWidth = 0;
    motion.areaHeight = 0;
    motion.vmdPageRequestId = RequestId::VmdCtrlPage;

    if (identity.model != settings.model) {
        settings.model = identity.model;
        change = true;
    }
    if (identity.mac != macAddress) {
        macAddress = identity.mac;
        NoteAlarmSender();
        change = true;
    }
    if (identity.firmware != firmware) {
        firmware = identity.firmware;
        change = true;
    }
    LogMessage(25, "Device(%s): Identified camera - model %s, firmware %s, MAC address %s.", connection.host.c_str(),
               settings.model.c_str(), firmware.c_str(), macAddress.c_str());

    std::set<int>& codecs = profile.supportedCodecs;
    codecs.clear();
    codecs.insert(0);
    if (identity.streamMode < 1) {
        codecs.insert(4);
        change = true;
    } else if (identity.streamMode == 1) {
        if (streamEncodeModes.empty()) {
            codecs.insert(5);
        } else {
            for (const auto& entry : streamEncodeModes) {
                if (entry.second == 1) codecs.insert(5);
                if (entry.second == 2) codecs.insert(6);
            }
        }
        change = true;
    }

    ImageSettings& image = settings.imageSettings;
    if (SharpnessScaleOne(settings.model)) {
        image.sharpnessScale = 1;
        change = true;
    } else if (SharpnessScaleTwo(settings.model)) {
        image.sharpnessScale = 2;
        change = true;
    } else {
        image.sharpnessScale = 0;
    }
    if (BrightnessScaleZero(settings.model) && image.brightnessScale != 0) {
        image.brightnessScale = 0;
        change = true;
    }

    std::map<std::string, int>::const_iterator kind = upsideDownTable.find(settings.model);
    const int upsideDown = kind == upsideDownTable.end() ? 0 : kind->second;
    if (upsideDown != upsideDownKind) {
        upsideDownKind = upsideDown;
        change = true;
    }
    if (change) changed = true;
}

// ---------------------------------------------------------------------------------------------
// Capabilities, motion pages, windows

void CDevice::HandleCapabilityAnswer(const char* answer) {
    if (ParseCapabilities(answer, settings.motionCapabilities, settings.ivmdCapabilities, settings.capabilityTable,
                          profile))
        changed = true;
    for (const auto& input : inputs) input->ApplyCapabilities(settings.capabilityTable);
}

void CDevice::HandlePresetPositions(const char* answer) {
    if (ptzSupported == 0) return;
    std::deque<MotionWindow> windows;
    ParseVmdAreas(answer, settings.motionCapabilities, windows);
    if (InputControlState* state = SingleInputState(*this)) {
        state->motionWindows = windows;
        settings.motionCapabilities.areaCount = 4;
        changed = true;
    }
}

void CDevice::HandleWindowUidAnswer(const char* answer) {
    const bool headIsAnswer = !fifo.empty() && currentRequest.ticket != 0 && fifo.front().ticket == currentRequest.ticket;
    int uid = 0;
    // A UID below 1 is no configuration session the camera granted.
    if (!FindScriptNumber(answer, nullptr, "var giUid", uid) || uid < 1) {
        windowUid = -1;
        if (settings.motionCapabilities.areaSizeRange && headIsAnswer) {
            // The windows cannot be written without a session: the set-area request goes too.
            fifo.pop_front();
            if (!fifo.empty() && fifo.front().requestId == RequestId::SetVmdArea) fifo.pop_front();
        }
        LogMessage(0, "Device(%s): Camera indicates that another user is configuring motion windows. Update dropped.",
                   connection.host.c_str());
        return;
    }
    windowUid = uid;
    LogMessage(0, "Device(%s): Received window config update UID %d.", connection.host.c_str(), uid);
    const size_t behind = headIsAnswer ? 1 : 0;
    if (fifo.size() > behind && fifo[behind].requestId == RequestId::SetVmdArea) {
        fifo[behind].query += "&mode=set&uid=" + std::to_string(uid);
    } else {
        QueueMotionUidRelease(windowUid, fifo);
        windowUid = 0;
    }
}

void CDevice::HandleWindowUidRelease(const char*) {
    if (windowUid > 0) QueueMotionUidRelease(windowUid, fifo);
    // Read the camera's windows back from the page that holds them.
    const int page = settings.motionCapabilities.vmdPageRequestId;
    if (page == RequestId::VmdCtrlPage || page == RequestId::SetupVmdPage) QueueRequest(page, fifo);
}

void CDevice::HandleAlarmPage(const char* answer) {
    if (settings.setdataIoFlag) return;
    ParseTerminalAlarmPage(answer, settings.triggerInputs, settings.alarmOutputs, fifo,
                           static_cast<int>(GetInputCount()) + 1);
    const bool severalInputs = GetInputCount() > 0;
    for (size_t i = 0; i < settings.alarmOutputs.size(); ++i) {
        const IoPortInfo output = settings.alarmOutputs[i];
        QueueAlarmOutputMode(fifo, severalInputs, output.enabled == TimedTriggerFor(timedTriggers, static_cast<int>(i)));
        SendTriggerEvent(output);
    }
    changed = true;
}

void CDevice::HandleVmdPage(const char* answer) {
    std::deque<MotionWindow> windows;
    const int read = ParseVmdSetupPage(answer, settings.motionCapabilities, windows, fifo, currentRequest);
    std::map<int, InputControlState>::iterator state = inputStates.find(0);
    if (read && (GetInputCount() > 0 || state == inputStates.end())) return;
    if (read) state->second.motionWindows = windows;
    changed = true;
}

void CDevice::HandleSetupImagePage(const char* answer) {
    ParseSetupImagePage(answer, profile);
    for (const auto& input : inputs) input->ApplyEncoderSettings(fifo);
    changed = true;
}

// ---------------------------------------------------------------------------------------------
// PTZ answers

void CDevice::HandlePtzPosition(const char* answer) {
    const bool ok = std::strstr(answer, "PAN") && std::strstr(answer, "TILT") && std::strstr(answer, "ZOOM");
    if (ok) QueueSettingsQuery(fifo, false);
    if (InputControlState* state = SingleInputState(*this)) {
        if (ok) {
            ptzSupported = 1;
            state->maxPresets = 64;
        } else {
            ptzSupported = 0;
            state->maxPresets = 0;
            ptzMode = 0;
        }
        changed = true;
    }
}

void CDevice::HandlePresetNames(const char* answer) {
    static const char kFunction[] = "function SetPrisetPosi()";
    const char* start = std::strstr(answer, kFunction);
    const char* end = start ? std::strchr(start + sizeof(kFunction) - 1, '}') : nullptr;
    std::string value;
    const bool found = start && end && ExtractQuotedValue(start, end, "var sPosi", value);
    PresetRecord record;
    // An empty string names no preset; a text with other characters is no preset string at all
    // and leaves the known presets as they are.
    const bool readable = found && (value.empty() || ReadPresetString(value, record));
    if (InputControlState* state = SingleInputState(*this)) {
        if (!found || readable) MergePresetNames(*state, record);
        if (found) {
            ptzSupported = 1;
        } else {
            ptzSupported = 0;
            state->maxPresets = 0;
        }
        changed = true;
    }
}
