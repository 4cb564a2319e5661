#include "device/Device.h"

#include <tinyxml.h>

#include <atomic>

#include "input/AlarmTransaction.h"
#include "input/Socket.h"
#include "module/Convert.h"
#include "module/Log.h"

namespace {
std::atomic<int> g_liveDevices{0};
const std::string kEmpty;
// Written by the manager from the credentials record, not kept as plain attributes.
bool IsCredentialAttribute(const std::string& name) {
    return name == "username" || name == "password" || name == "encrypt";
}
}  // namespace

CDevice::CDevice(int number, CManager* manager)
    : number_(number), credentials_("VWF0539", orvane_core::MakeHostCryptographer()), manager_(manager) {
    ++g_liveDevices;
}

CDevice::~CDevice() {
    LogMessage(0, "Device(%s): Deleting.", Host().c_str());
    --g_liveDevices;
}

int CDevice::LiveCount() { return g_liveDevices.load(); }

const std::string* CDevice::Find(const std::string& name) const {
    for (const auto& kv : attributes_)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

const std::string& CDevice::Host() const {
    const std::string* host = Find("ipAddress");
    return host ? *host : kEmpty;
}

void CDevice::Hook(const char* operation) {
    if (standIn.hook) standIn.hook(operation);
}

void CDevice::SetNtpAddress(const std::string& address) {
    if (address == ntpAddress_) return;
    ntpAddress_ = address;
    ++standIn.ntpChanges;
}

bool CDevice::ApplyConfigXml(TiXmlElement* element, bool isNew, bool) {
    ++standIn.applyCalls;
    if (!element) return false;
    bool changed = isNew;
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        const std::string name = a->Name();
        if (name == "Number" || IsCredentialAttribute(name)) continue;
        const std::string value = a->Value();
        bool found = false;
        for (auto& kv : attributes_) {
            if (kv.first != name) continue;
            found = true;
            if (kv.second != value) {
                kv.second = value;
                changed = true;
            }
        }
        if (!found) {
            attributes_.emplace_back(name, value);
            changed = true;
        }
        if (name == "Enabled") enabled_ = LeadingInt(value) != 0;
    }
    Credentials read(credentials_);
    read.Read(element);
    if (read.UserName() != credentials_.UserName() || read.Password() != credentials_.Password() ||
        read.EncryptedPassword() != credentials_.EncryptedPassword()) {
        credentials_ = read;
        changed = true;
    }
    return changed;
}

bool CDevice::Shutdown() {
    Hook("Shutdown");
    return standIn.shutdownAtOnce;
}

bool CDevice::IsDeletable() {
    Hook("IsDeletable");
    return standIn.deletable;
}

TiXmlElement* CDevice::WriteConfigXml(TiXmlElement* devices) {
    if (!devices) return nullptr;
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", number_);
    for (const auto& kv : attributes_) device->SetAttribute(kv.first, kv.second);
    device->SetAttribute("username", credentials_.UserName());
    device->SetAttribute("password", credentials_.Password());
    devices->LinkEndChild(device);
    return device;
}

void CDevice::WriteAnalyticsXml(TiXmlElement* analytics) {
    if (!analytics) return;
    TiXmlElement device("Device");
    device.SetAttribute("Number", number_);
    analytics->InsertEndChild(device);
}

void CDevice::WriteCredentials(TiXmlElement* element) { credentials_.Write(element); }

void CDevice::HandleActionXml(TiXmlElement*) {
    Hook("HandleActionXml");
    ++standIn.actionCalls;
}
void CDevice::HandlePtzCommand(TiXmlElement*) {
    Hook("HandlePtzCommand");
    ++standIn.ptzCalls;
}

int CDevice::FillFdSets(fd_set* read, fd_set*, fd_set*) {
    Hook("FillFdSets");
    ++standIn.fillCalls;
    int highest = -1;
    if (standIn.watchFd >= 0) ipcam::FdSetChecked(standIn.watchFd, read, highest, "Device");
    return highest;
}

bool CDevice::ProcessFdSets(fd_set*, fd_set*, fd_set*) {
    Hook("ProcessFdSets");
    ++standIn.processCalls;
    bool changed = standIn.changed;
    standIn.changed = false;
    return changed;
}

void CDevice::OnTimer(int64_t now) {
    Hook("OnTimer");
    ++standIn.timerCalls;
    standIn.lastTimerNow = now;
}

bool CDevice::HandleAlarmEvent(int32_t, const AlarmTransaction& alarm) {
    Hook("HandleAlarmEvent");
    ++standIn.alarmOffers;
    if (alarm.peerAddress.empty() || alarm.peerAddress != Host()) return false;
    ++standIn.alarmsTaken;
    return true;
}
