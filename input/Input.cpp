#include "input/Input.h"

#include <cstdio>

#include "module/HostRecord.h"
#include "module/HostDocuments.h"

class CDevice;

// Minimal bodies: the stream sources, settings requests and events come with the camera inputs.

CInput::CInput(CDevice* dev, int inputIndex, int stream) : device(dev), inputNumber(inputIndex), streamIndex(stream) {
    char text[48];
    if (stream > 0)
        std::snprintf(text, sizeof text, "Input %d (%d)", inputIndex + 1, stream);
    else
        std::snprintf(text, sizeof text, "Input %d", inputIndex + 1);
    name = text;
}

CInput::~CInput() = default;

void CInput::OpenStream(CameraRequestQueue&, const ConnectionSettings&) {}
int CInput::FillFdSets(fd_set*, fd_set*, fd_set*, const std::string&, unsigned short, bool, bool* failed) {
    if (failed) *failed = false;
    return -1;
}
bool CInput::ProcessFdSets(fd_set*, fd_set*, fd_set*, bool* failed) {
    if (failed) *failed = false;
    return false;
}
void CInput::RefreshStreamSession(CameraRequestQueue&, int64_t, int) {}
bool CInput::ForceClose(bool, CameraRequestQueue&) {
    streaming = false;
    return false;
}
void CInput::CloseStream() { streaming = false; }
bool CInput::ClearStopPending(const char*) {
    stopPending = false;
    return true;
}
bool CInput::HandleUidResponse(const char*, CameraRequestQueue&, UdpPortPool&) { return false; }
void CInput::ForceStreamRestart(const std::vector<StreamRestartRecord>&, CameraRequestQueue&) {}
void CInput::ApplyCapabilities(const CapabilityTable&) {}
void CInput::ApplyEncoderSettings(CameraRequestQueue&) {}
void CInput::RefreshJpegFlag() { jpegFlag = (codec == 0); }
bool CInput::IsJpegStream() { return codec == 0; }
bool CInput::SetRotationSupported(int kind) {
    rotationSupportKind = kind;
    return true;
}
bool CInput::SetAnalyticRules(std::vector<CameraRuleEntry>&&) { return true; }
bool CInput::ReadConfig(CameraRequestQueue&, const TiXmlElement*, UdpPortPool&, std::vector<StreamRestartRecord>&,
                        bool) {
    return false;
}
bool CInput::WriteConfig(TiXmlElement*, TiXmlElement*) { return true; }
void CInput::WriteAnalyticRules(TiXmlElement*) {}
void CInput::OnMotion(int32_t now) { motionTime = now; }
void CInput::SetAnalyticAlarm(int32_t now, const AlarmTransaction& alarm) {
    if (alarm.ruleType < 7) analyticAlarmTimes[alarm.ruleType] = now;
}
void CInput::SetRecordAction(int64_t, uint16_t, int, bool) {}
void CInput::OnTimer(int32_t) {}

uint32_t CInput::FrameAddress() const { return ipcam::ModuleId; }
bool CInput::IsConnected() const { return streaming; }
