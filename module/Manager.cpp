#include "module/Manager.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "device/Device.h"
#include "http/HttpRequestExecutor.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostDocuments.h"
#include "core/Log.h"
#include "core/XmlHelpers.h"
#include "core/XmlStorage.h"

namespace {
// The text of the exception being handled (inside a catch block only).
std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

CManager* g_manager = nullptr;

constexpr int kDevicesId = static_cast<int>(ipcam::ModuleId);

// The "ID" of a Devices (or PTZ) element names this module; a missing one counts as 0.
bool IsOurId(const TiXmlElement* element) {
    int id = 0;
    if (!element->Attribute("ID")) return false;
    return ReadIntAttribute(element, "ID", IntPolicy::kWhole, id) && id == kDevicesId;
}

const char* ErrorText(int error) { return std::strerror(error); }
}  // namespace

CManager* CManager::Instance() { return g_manager; }
void CManager::SetInstance(CManager* manager) {
    g_manager = manager;
    if (!manager) {
        ipcam::ClearHostSink();
        return;
    }
    ipcam::HostSink sink;
    sink.callback = manager->Callback();
    sink.secondsPerConnect = [](void* c) { return static_cast<CManager*>(c)->SecondsPerConnect(); };
    sink.httpExecutor = [](void* c) { return static_cast<CManager*>(c)->HttpExecutor(); };
    sink.context = manager;
    ipcam::SetHostSink(sink);
}

CManager::CManager() : portPool_(&portPoolChanged_, UdpPortPool::kFirstPort, UdpPortPool::kLastPort) {
    curlReady_ = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    try {
        httpExecutor_.reset(CreateHttpRequestExecutor("curl"));
    } catch (const std::exception& e) {
        LogMessage(75, "HTTP executor not available: %s", e.what());
    }
    visitor_.reset(new ipcam::MessageVisitor);
    visitor_->onAudio = [this](const ipcam::AudioMessage& m) { OnAudioMessage(m); };
    visitor_->onWrite = [this](const ipcam::WriteMessage& m) { OnWriteMessage(m); };
    visitor_->onIoctl = [this](const ipcam::IoctlMessage& m) { OnIoctlMessage(m); };
    incoming_.reserve(16384);
}

CManager::~CManager() {
    for (CDevice*& device : devices_) {
        DestroyDevice(device);
        device = nullptr;
    }
    for (CDevice* device : pendingDeletion_) DestroyDevice(device);
    pendingDeletion_.clear();
    httpExecutor_.reset();
    // Timers and posted calls may be bound to the devices and transfers just destroyed: drop them
    // unrun, before libcurl's global state goes.
    try {
        GetDelayedExecutor()->CancelAll();
    } catch (...) {
    }
    if (curlReady_) curl_global_cleanup();
    // Then the text buffer, the visitor and the queue (its messages hand their buffers back
    // through the call-back, still set), the alarm server and the port map.
    incoming_.clear();
    incoming_.shrink_to_fit();
    visitor_.reset();
    for (;;) {
        ipcam::MessageBatch rest = queue_.TakeBatch(static_cast<size_t>(-1));
        if (rest.remaining != -1) break;  // a host thread still pushing: take again
    }
    alarms_.CloseAll();
    portPool_.Clear();
}

void CManager::DestroyDevice(CDevice* device) {
    if (!device) return;
    try {
        delete device;
    } catch (...) {
        LogMessage(75, "%s", "Device deletion failed.");
    }
}

CDevice* CManager::DeviceAt(int number) const {
    if (number < 1 || number > kMaxDeviceNumber) return nullptr;
    return devices_[number - 1];
}

void CManager::Open() {
    if (!IsOpen()) return;
    SendModuleDescription();
    TinyOneDoc document;
    if (LoadStoredConfiguration(document))
        ApplyConfiguration(document, true);
    else
        SaveConfiguration(true);
}

bool CManager::LoadStoredConfiguration(TinyOneDoc& document) {
    // A file that is XML but no configuration would only be overwritten by the default: it counts
    // as one that does not load, and is kept aside.
    const XmlFileCheck isConfiguration = [](const TiXmlDocument& doc) {
        const TiXmlElement* root = doc.FirstChildElement("Qelm");
        int delta = 0;
        return root && ReadIntAttribute(root, "Delta", IntPolicy::kWhole, delta);
    };
    XmlLoadReport report;
    const bool loaded = LoadXmlFile(document, kConfigurationFileName, isConfiguration, &report);
    for (const XmlLoadReport::MovedAside& moved : report.moved) {
        if (moved.error == 0)
            LogMessage(100, "Configuration file %s could not be loaded; kept as %s.", moved.from.c_str(), moved.to.c_str());
        else
            LogMessage(100, "Configuration file %s could not be loaded nor moved aside (error %d - %s).",
                       moved.from.c_str(), moved.error, ErrorText(moved.error));
    }
    if (report.unloadableKept) {
        fileWritable_ = false;
        LogMessage(100, "%s", "The configuration file that could not be loaded stays in place and will not be overwritten.");
    }
    if (report.fromPrevious)
        LogMessage(100, "Configuration taken from its last good copy %s.", report.loadedFrom.c_str());
    return loaded;
}

int CManager::DispatchQueuedMessages() {
    if (queue_.SeemsEmpty()) return 0;
    int remaining;
    {
        ipcam::MessageBatch batch = queue_.TakeBatch(4);
        remaining = batch.remaining;
        if (!batch.messages.empty()) ++outsideEpoch_;
        // Each handler is guarded on its own; the batch's buffers go back as it is destroyed.
        ipcam::DispatchMessages(*visitor_, batch);
    }
    return remaining < 0 ? 1 : remaining;
}

namespace {
// Copies the host's payload into the manager's buffer and parses it under the nesting rule.
bool ParsePayload(const ipcam::LentBuffer& message, std::string& incoming, TinyOneDoc& document) {
    if (!message.Payload() || !message.Length()) return false;
    if (message.Length() > CManager::kMaxHostDocument) {
        LogMessage(75, "Host document of %u bytes refused (limit %u).", message.Length(), CManager::kMaxHostDocument);
        return false;
    }
    incoming.assign(static_cast<const char*>(message.Payload()), message.Length());
    if (ParseXmlText(document, incoming, TIXML_DEFAULT_ENCODING)) return true;
    // The reader keeps what it got through before the error (a cut-off configuration would
    // still name devices): none of it is a document to act on.
    LogMessage(75, "Host document refused: %s", document.ErrorDesc());
    document.Clear();
    return false;
}
}  // namespace

void CManager::OnIoctlMessage(const ipcam::IoctlMessage& message) {
    // After Close the devices are gone or going: a configuration would only create new ones.
    if (!IsOpen()) return;
    TinyOneDoc document;
    ParsePayload(message, incoming_, document);
    ApplyConfiguration(document, false);
}

void CManager::OnWriteMessage(const ipcam::WriteMessage& message) {
    TinyOneDoc document;
    if (!ParsePayload(message, incoming_, document)) return;
    RouteWriteDocument(document);
}

void CManager::OnAudioMessage(const ipcam::AudioMessage&) {}

void CManager::RouteWriteDocument(TiXmlDocument& document) {
    TiXmlElement* root = document.FirstChildElement("Qelm");
    if (!root) return;
    for (TiXmlElement* child = root->FirstChildElement(); child; child = child->NextSiblingElement()) {
        const std::string name = child->ValueStr();
        if (name == "Devices") {
            RouteDeviceElements(child, false);
        } else if (name == "PTZ") {
            if (!IsOurId(child)) continue;
            for (TiXmlElement* devices = child->FirstChildElement("Devices"); devices;
                 devices = devices->NextSiblingElement("Devices"))
                RouteDeviceElements(devices, true);
        }
    }
}

void CManager::RouteDeviceElements(TiXmlElement* devices, bool ptz) {
    if (!devices || !IsOurId(devices)) return;
    for (TiXmlElement* element = devices->FirstChildElement("Device"); element;
         element = element->NextSiblingElement("Device")) {
        int number = 0;
        if (!ReadIntAttribute(element, "Number", IntPolicy::kWhole, number)) continue;
        CDevice* device = DeviceAt(number);
        if (!device) continue;
        try {
            if (ptz)
                device->HandlePtzCommand(element);
            else
                device->HandleActionXml(element);
        } catch (const std::exception& e) {
            LogMessage(75, "Device %d: command failed: %s", number, e.what());
        }
    }
}

void CManager::RemoveDevice(int number) {
    CDevice* device = devices_[number - 1];
    devices_[number - 1] = nullptr;
    bool now = true;
    try {
        now = device->Shutdown();
    } catch (const std::exception& e) {
        LogMessage(75, "Device %d: shut-down failed: %s", number, e.what());
    }
    if (now)
        DestroyDevice(device);
    else
        pendingDeletion_.push_back(device);
}

void CManager::ApplyConfiguration(TiXmlDocument& document, bool fromFile) {
    bool applyDevices = false, applyGlobals = false;
    TiXmlElement* root = document.FirstChildElement("Qelm");
    int delta = 0;
    if (root && ReadIntAttribute(root, "Delta", IntPolicy::kWhole, delta)) {
        applyDevices = fromFile || delta == 1;
        applyGlobals = delta == 0;
    }
    bool changed = false;

    if (applyDevices) {
        int refused = 0;
        for (TiXmlElement* devices = root->FirstChildElement("Devices"); devices;
             devices = devices->NextSiblingElement("Devices")) {
            if (!IsOurId(devices)) continue;
            for (TiXmlElement* element = devices->FirstChildElement("Device"); element;
                 element = element->NextSiblingElement("Device")) {
                int number = 0;
                if (!ReadIntAttribute(element, "Number", IntPolicy::kWhole, number) || number < 1 ||
                    number > kMaxDeviceNumber) {
                    ++refused;
                    continue;
                }
                const char* address = element->Attribute("ipAddress");
                CDevice*& slot = devices_[number - 1];
                try {
                    if (address && !*address && slot) {
                        RemoveDevice(number);
                        changed = true;
                        continue;
                    }
                    if (slot) {
                        if (slot->ApplyConfigXml(element, false, fromFile)) changed = true;
                        continue;
                    }
                    CDevice* device = nullptr;
                    try {
                        device = new CDevice(number, this);
                    } catch (const std::exception&) {
                        LogMessage(100, "%s", "Config update failure - failed to allocate device object.");
                        changed = true;
                        continue;
                    }
                    slot = device;
                    changed = true;
                    if (!ntpAddress_.empty()) device->SetNtpAddress(ntpAddress_);
                    device->ApplyConfigXml(element, true, fromFile);
                } catch (const std::exception& e) {
                    changed = true;
                    LogMessage(75, "Device %d: configuration failed: %s", number, e.what());
                }
            }
        }
        if (refused > 0)
            LogMessage(100, "Configuration: %d Device element(s) skipped: the Number must be 1 to %d.", refused,
                       kMaxDeviceNumber);
    }

    if (applyGlobals) {
        TiXmlElement* globals = nullptr;
        if (TiXmlElement* servers = root->FirstChildElement("Servers"))
            if (TiXmlElement* server = servers->FirstChildElement("Server"))
                globals = server->FirstChildElement("Globals");
        if (globals) {
            if (const char* ntp = globals->Attribute("IPCameraNTPAddress")) {
                if (ntpAddress_ != ntp) {
                    ntpAddress_ = ntp;
                    for (CDevice* device : devices_) {
                        if (!device) continue;
                        try {
                            device->SetNtpAddress(ntpAddress_);
                        } catch (const std::exception& e) {
                            LogMessage(75, "Device %d: NTP address not taken: %s", device->Number(), e.what());
                        }
                    }
                }
            }
            int seconds = 0;
            if (ReadIntAttribute(globals, "SecondsPerConnect", IntPolicy::kLeading, seconds))
                secondsPerConnect_ = seconds;
        }
    }

    if (fromFile || changed) SaveConfiguration(true);
}

void CManager::SaveConfiguration(bool send) {
    if (!IsOpen()) return;
    WriteConfiguration(send);
}

// Only the sends of the passes count for the hold: what the host's own configuration or Open
// sends is the answer it waits for, and a change right after it goes at once.
void CManager::ConfigurationChanged() {
    const int64_t now = ipcam::MonoMillis();
    if (configurationSent_ && now - lastConfigurationSend_ < kConfigurationHoldMillis) {
        configurationHeld_ = true;
        return;
    }
    configurationSent_ = true;
    lastConfigurationSend_ = now;
    SaveConfiguration(true);
}

int64_t CManager::SendHeldConfiguration() {
    if (!configurationHeld_) return -1;
    const int64_t now = ipcam::MonoMillis();
    const int64_t left = lastConfigurationSend_ + kConfigurationHoldMillis - now;
    if (left > 0) return left * 1000000LL;
    lastConfigurationSend_ = now;
    SaveConfiguration(true);
    return -1;
}

void CManager::WriteConfiguration(bool send) {
    TinyOneDoc document;
    InitHostDocument(document);
    TiXmlElement* root = new TiXmlElement("Qelm");
    root->SetAttribute("Delta", 0);
    document.LinkEndChild(root);
    TiXmlElement* devices = new TiXmlElement("Devices");
    devices->SetAttribute("ID", kDevicesId);
    devices->SetAttribute("Description", "Orvane/Orvane-Pro");
    devices->SetAttribute("MaxDevices", kMaxDeviceNumber);
    devices->SetAttribute("DefaultPort", 80);
    devices->SetAttribute("DefaultUsername", "admin");
    devices->SetAttribute("DefaultPassword", defaultCameraPassword_);
    root->LinkEndChild(devices);

    std::vector<std::pair<CDevice*, TiXmlElement*>> written;
    for (CDevice* device : devices_) {
        if (!device) continue;
        TiXmlNode* before = devices->LastChild();
        try {
            written.emplace_back(device, device->WriteConfigXml(devices));
        } catch (...) {
            // A half-written element holds the clear password and never gets its encrypted
            // form: it must reach neither the file nor the host.
            TiXmlNode* last = devices->LastChild();
            if (last && last != before) devices->RemoveChild(last);
            LogMessage(75, "Device %d: configuration not written: %s", device->Number(), CurrentExceptionText().c_str());
        }
    }
    TiXmlElement* analytics = new TiXmlElement("Analytics");
    analytics->SetAttribute("ID", kDevicesId);
    root->LinkEndChild(analytics);
    for (CDevice* device : devices_) {
        if (!device) continue;
        try {
            device->WriteAnalyticsXml(analytics);
        } catch (const std::exception& e) {
            LogMessage(75, "Device %d: analytics not written: %s", device->Number(), e.what());
        }
    }

    if (send) {
        SendXmlDocument(document, ipcam::kKindConfig);
        // What it holds is now with the host: a held change has gone with it.
        configurationHeld_ = false;
    }

    for (auto& pair : written) {
        if (!pair.first || !pair.second) continue;
        try {
            pair.first->WriteCredentials(pair.second);
        } catch (const std::exception& e) {
            // Never let the clear password that the host copy carries reach the file.
            pair.second->RemoveAttribute("password");
            pair.second->RemoveAttribute("encrypt");
            LogMessage(75, "Device %d: credentials not written: %s", pair.first->Number(), e.what());
        }
    }
    if (!fileWritable_) return;
    XmlSaveFailure failure;
    if (SaveXmlFile(document, kConfigurationFileName, &failure)) {
        if (saveFailing_) LogMessage(25, "%s", "Configuration saved again.");
        saveFailing_ = false;
        if (saveRetryTask_ >= 0) GetDelayedExecutor()->Cancel(saveRetryTask_);
        saveRetryTask_ = -1;
        return;
    }
    // A full disk or a read-only folder fails every save alike: one line per kind of failure.
    if (!saveFailing_ || failure != lastSaveFailure_)
        LogMessage(failure.step == XmlSaveFailure::kReadBack ? 100 : 75, "Configuration not saved: %s (retried every %d s)",
                   document.ErrorDesc(), kSaveRetrySeconds);
    saveFailing_ = true;
    lastSaveFailure_ = failure;
    // Until a save succeeds, what changed since the last good one would be lost at a restart.
    if (saveRetryTask_ < 0)
        saveRetryTask_ = GetDelayedExecutor()->ScheduleAfterMs(kSaveRetrySeconds * 1000, [this] {
            saveRetryTask_ = -1;
            SaveConfiguration(false);
        });
}
