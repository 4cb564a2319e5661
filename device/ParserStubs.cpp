// Answer handlers, parsers and host-command handlers whose bodies come with the identification,
// configuration, stream-assignment, setup-page, PTZ and alarm work. Until then they keep their
// final signatures and do the least that keeps the device consistent: an answer they do not read
// yet changes nothing, a command they do not carry out yet is dropped.
#include <tinyxml.h>

#include <cstdlib>
#include <string>

#include "device/Device.h"
#include "input/AlarmTransaction.h"
#include "input/Input.h"
#include "module/Convert.h"
#include "module/HostRecord.h"
#include "module/Log.h"
#include "module/Manager.h"
#include "module/XmlHelpers.h"

namespace {

// A whole-text decimal attribute that fits int.
bool ReadIntAttribute(const TiXmlElement* element, const char* name, int& value) {
    const char* text = element ? element->Attribute(name) : nullptr;
    if (!text) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool ReplaceText(std::string& field, const char* value) {
    if (!value || field == value) return false;
    field = value;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Answer handlers of the dispatch (identification, capabilities, pages, PTZ answers)

void CDevice::HandleIdentification(const char*) {}
void CDevice::HandleCapabilityAnswer(const char*) {}
void CDevice::HandlePresetPositions(const char*) {}
void CDevice::HandleWindowUidAnswer(const char*) {}
void CDevice::HandleWindowUidRelease(const char*) {}
void CDevice::HandleAlarmPage(const char*) {}
void CDevice::HandleVmdPage(const char*) {}
void CDevice::HandleSetupImagePage(const char*) {}
void CDevice::HandlePtzPosition(const char*) {}
void CDevice::HandlePresetNames(const char*) {}

// ---------------------------------------------------------------------------------------------
// Parsers

bool CDevice::ParseCapabilities(const char* answer, MotionCapabilities& motion, IvmdCapabilities& ivmd,
                                CapabilityTable& table, StreamProfile& record) {
    return ::ParseCapabilities(answer, motion, ivmd, table, record);
}

bool CDevice::ParseImageSettings(const char* answer, ImageSettings& image) { return ::ParseImageSettings(answer, image); }

void CDevice::ParseVmdAreas(const char*, MotionCapabilities&, std::deque<MotionWindow>&) {}

int CDevice::ParseVmdSetupPage(const char*, MotionCapabilities&, std::deque<MotionWindow>&, CameraRequestQueue&,
                               const CameraRequest&) {
    return 0;
}

void CDevice::ParseTerminalAlarmPage(const char*, std::vector<IoPortInfo>&, std::vector<IoPortInfo>&,
                                     CameraRequestQueue&, int) {}

void CDevice::ParseSetupImagePage(const char*, StreamProfile&) {}

bool CDevice::ReadMotionWindowXml(MotionWindow&, const TiXmlElement*, const MotionCapabilities&) { return false; }

void CDevice::WriteMotionWindowXml(const MotionWindow&, TiXmlElement*, const MotionCapabilities&) {}

void CDevice::QueueMotionWindowUpdate(int, int, CameraRequestQueue&, const MotionCapabilities&,
                                      const std::deque<MotionWindow>&) {}

void CDevice::QueueMotionUidRelease(int& uid, CameraRequestQueue&) { uid = 0; }

// ---------------------------------------------------------------------------------------------
// Host commands and alarms

void CDevice::HandleFocusAction(int) {}

void CDevice::HandleOutputActions(TiXmlElement*) {}

void CDevice::OnTimerAlarmOutputs(int64_t) {}

void CDevice::OnTimerInputStates(int64_t) {}

void CDevice::HandlePtzCommand(TiXmlElement*) {
    Hook("HandlePtzCommand");
    ++test.ptzCalls;
}

void CDevice::PtzContinuousMove(InputControlState&, bool, int, bool, int, bool, int, CameraRequestQueue&) {}

void CDevice::SetTimedTrigger(std::map<int, TimedTrigger>&, int, int, int, int, bool) {}

void CDevice::MergePresetNames(InputControlState&, PresetRecord&) {}


void CDevice::SendTriggerEvent(const IoPortInfo&) {}

// ---------------------------------------------------------------------------------------------
// Configuration element: the connection, credentials, enabling, identity texts and inputs. The
// rest of the element (motion, audio, triggers, PTZ, stream slots) comes with the configuration
// reader.

bool CDevice::ApplyConfigXml(TiXmlElement* element, bool isNew, bool fromFile) {
    ++test.applyCalls;
    if (!element) return false;
    bool result = false;
    const bool initial = isNew || fromFile;
    for (StreamSlotUse& use : streamSlotUses) use.Clear();
    CameraRequestQueue pending;

    bool becameEnabled = false;
    int value = 0;
    if (ReadIntAttribute(element, "Enabled", value)) {
        const bool wasEnabled = enabled;
        if (value != 0 && !enabled) {
            enabled = true;
            becameEnabled = true;
        } else {
            enabled = value != 0;
            if (!enabled) ResetConnection();
        }
        if (enabled != wasEnabled) {
            if (enabled)
                for (auto& state : inputStates) state.second.videoLossState = -1;
            ClearRequests(true);
            RefreshInputs();
            result = true;
        }
    }

    bool connectionChanged = false;
    ConnectionSettings read = DefaultDeviceConnection();
    read.ReadXml(element);
    if (!read.host.empty() && read != connection) {
        connection = read;
        connectionChanged = true;
    }
    if (const char* ca = element->Attribute("TlsCaFile")) connectionChanged |= ReplaceText(tlsCaFile, ca);

    bool credentialsChanged = false;
    const char* user = element->Attribute("username");
    const char* password = element->Attribute("password");
    const bool samePlain = password && !element->Attribute("encrypt") && credentials.Password() == password &&
                           (!user || credentials.UserName() == user);
    if ((user || password) && !samePlain) {
        Credentials copy(credentials);
        copy.Read(element);
        if (copy.UserName() != credentials.UserName() || copy.Password() != credentials.Password()) {
            credentials = copy;
            credentialsChanged = true;
        }
    }

    if (becameEnabled || connectionChanged || credentialsChanged) {
        reidentify = true;
        DropChannelObjects();
        result = true;
    }

    result |= ReplaceText(settings.model, element->Attribute("Name"));
    result |= ReplaceText(firmware, element->Attribute("Firmware"));
    result |= ReplaceText(macAddress, element->Attribute("Serial"));

    for (CInput* input : inputs) {
        if (reidentify) {
            input->lastAttemptTime = 0;
            input->lastRefreshTime = 0;
        }
        input->RefreshJpegFlag();
    }

    // The element stands for stream index 0, each numbered "Context" child for its own.
    std::vector<std::pair<TiXmlElement*, int>> scopes{{element, 0}};
    for (TiXmlElement* context = element->FirstChildElement("Context"); context;
         context = context->NextSiblingElement("Context")) {
        int index = 0;
        if (ReadIntAttribute(context, "Number", index)) scopes.emplace_back(context, index);
    }
    for (const auto& scope : scopes) {
        const int stream = scope.second;
        std::vector<TiXmlElement*> found;
        SelectElements(scope.first, "Video/Input", found);
        for (TiXmlElement* videoInput : found) {
            int n = 0;
            if (!ReadIntAttribute(videoInput, "Number", n)) continue;
            int remove = 0;
            if (videoInput->Attribute("Delete")) {
                if (ReadIntAttribute(videoInput, "Delete", remove) && remove != 0) {
                    for (size_t i = 0; i < inputs.size();) {
                        if (inputs[i]->inputNumber == n && inputs[i]->streamIndex == stream) {
                            delete inputs[i];
                            inputs.erase(inputs.begin() + static_cast<long>(i));
                            result = true;
                        } else {
                            ++i;
                        }
                    }
                }
                continue;
            }
            if (!FindInput(n, stream) && GetOrCreateInput(n, stream)) result = true;
        }
        found.clear();
        SelectElements(scope.first, "Codec/Encoder/Channel", found);
        for (TiXmlElement* channel : found) {
            int c = 0;
            if (!ReadIntAttribute(channel, "Number", c)) continue;
            CInput* input = FindInput(c, stream);
            if (!input || !manager) continue;
            if (input->ReadConfig(pending, channel, manager->PortPool(), streamSlotUses, initial)) result = true;
            if (initial && input->codec >= 0) profile.supportedCodecs.insert(input->codec);
        }
    }

    for (CInput* input : inputs) input->ForceStreamRestart(streamSlotUses, pending);
    if (!isNew && enabled)
        for (CameraRequest& request : pending) fifo.push_back(request);
    return result;
}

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

    TiXmlElement* video = FindOrAddChild(device, "Video");
    bool running = true;
    for (CInput* input : inputs) {
        TiXmlElement* parent = input->streamIndex == 0 ? device
                                                       : FindOrAddChild(device, "Context", "Number", input->streamIndex);
        TiXmlElement* videoInput = FindOrAddChild(FindOrAddChild(parent, "Video"), "Input", "Number",
                                                  input->inputNumber);
        TiXmlElement* encoder = FindOrAddChild(FindOrAddChild(parent, "Codec"), "Encoder", "Number", 0);
        TiXmlElement* channel = FindOrAddChild(encoder, "Channel", "Number", input->inputNumber);
        running = input->WriteConfig(videoInput, channel) && running;
    }
    if (!inputs.empty()) video->SetAttribute("Inputs", static_cast<int>(GetInputCount()) + 1);
    std::vector<TiXmlElement*> encoders;
    SelectElements(device, "Codec/Encoder", encoders);
    SelectElements(device, "Context/Codec/Encoder", encoders);
    for (TiXmlElement* encoder : encoders) encoder->SetAttribute("Running", running ? 1 : 0);
    return device;
}

void CDevice::WriteAnalyticsXml(TiXmlElement* analytics) {
    if (!analytics) return;
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", number);
    analytics->LinkEndChild(device);
    for (CInput* input : inputs) {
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
