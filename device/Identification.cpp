// The answers of the camera: the identity texts of its identification answer, and the dispatch by
// the id of the request that was answered to the answer-handling part.
#include <cstring>
#include <string>

#include "device/CameraAnswers.h"
#include "device/Device.h"
#include "device/Identity.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/Convert.h"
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

bool CDevice::IdentificationWaits() const {
    return identifyRetryAt != 0 && !fifo.empty() && fifo.front().requestId == RequestId::GetInfo &&
           ipcam::MonoMillis() < identifyRetryAt;
}

bool CDevice::HandleResponse(const char* answer) {
    if (!answer) answer = "";
    const CameraRequest request = currentRequest;
    const int status = link_->LastAnswerStatus();

    if (request.requestId == RequestId::GetInfo) {
        if ((status != 0 && (status < 200 || status > 299)) || !HoldsIdentificationLines(answer)) {
            CameraAnswers::FailedIdentification(AnswerContext(), IdentityContext(), status);
            return false;
        }
        ++stats.identifications;
        CameraAnswers::Identification(AnswerContext(), IdentityContext(), answer);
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
            CameraAnswers::Capabilities(AnswerContext(), answer);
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
            CameraAnswers::PresetPositions(AnswerContext(), answer);
            break;
        case RequestId::GetVmdArea:
            CameraAnswers::WindowUid(AnswerContext(), answer);
            break;
        case RequestId::SetVmdArea:
            CameraAnswers::WindowUidRelease(AnswerContext());
            break;
        case RequestId::JpegAlarmVmd:
        case RequestId::JpegAlarm:
            CameraAnswers::AlarmPage(AnswerContext(), answer);
            break;
        case RequestId::VmdCtrlPage:
        case RequestId::SetupVmdPage:
            CameraAnswers::VmdPage(AnswerContext(), answer);
            break;
        case RequestId::SetupImagePage:
            CameraAnswers::SetupImagePage(AnswerContext(), answer);
            break;
        case RequestId::AbsGet:
            CameraAnswers::PtzPosition(AnswerContext(), answer);
            break;
        case RequestId::GetCamDetail:
            CameraAnswers::PresetNames(AnswerContext(), answer);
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

CameraAnswers::Context CDevice::AnswerContext() {
    return CameraAnswers::Context{connection.host, fifo,          currentRequest, inputs,   GetInputCount(),
                                  inputStates,     settings,      profile,        timedTriggers, ptzSupported,
                                  ptzMode,         windowUid,     changed,
                                  [this](const IoPortInfo& port) { SendTriggerEvent(port); }};
}

CameraAnswers::Identity CDevice::IdentityContext() {
    return CameraAnswers::Identity{link_->Gate(),     services->AlarmPort(), localAddress,    ntpAddress,
                                   firmware,          macAddress,            streamEncodeModes, upsideDownTable,
                                   upsideDownKind,    identifyRetryAt,       identifyFailingSince, httpStatus,
                                   reidentify,        [this] { NoteAlarmSender(); }};
}
