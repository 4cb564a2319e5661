// Camera and host texts into the stored configuration and back: a camera's identification answer
// and host attribute texts reach device 1's configuration element, the manager saves it, and a
// second manager started on that file must load it and hold the same devices, telling the host
// the same configuration.
//
// Input: the camera's getinfo answer up to the first NUL, then NUL-separated host texts for
// device 1's Name, Firmware, Serial, username, TlsCaFile and Video/Input Name.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/HostRecord.h"
#include "core/XmlStorage.h"
#include "device/Device.h"
#include "device/RequestTable.h"
#include "module/Manager.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// The configurations sent to the host since the last clear.
std::vector<std::string> g_configs;

// Credential requests are answered with 0, which leaves the buffer as it was: an "encrypted"
// password is the request itself and decrypts back.
int Capture(ipcam::HostRecord* record, int) {
    if (record->kind == ipcam::kKindConfig && record->payload)
        g_configs.emplace_back(reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload)), record->payloadLength);
    return 0;
}

std::string g_dir;

void RemoveWorkDir() {
    if (DIR* d = opendir(g_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) unlink((g_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(g_dir.c_str());
}

void Setup() {
    static bool done = [] {
        // The manager saves "koridu.xml" in the working directory; memory-backed when there is one.
        char pattern[64];
        std::strcpy(pattern, access("/dev/shm", W_OK) == 0 ? "/dev/shm/koridu-fuzz-trip-XXXXXX" : "/tmp/koridu-fuzz-trip-XXXXXX");
        if (mkdtemp(pattern) && chdir(pattern) == 0) {
            g_dir = pattern;
            std::atexit(RemoveWorkDir);
        }
        ipcam::SetHostCallbackOverride(&Capture);
        static DeviceTestControl offline;
        offline.offline = true;
        CDevice::SetTestDefaults(&offline);
        return true;
    }();
    (void)done;
}

std::vector<std::string> Split(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

std::vector<int> DeviceNumbers(const CManager& m) {
    std::vector<int> out;
    for (int n = 1; n <= CManager::kMaxDeviceNumber; ++n)
        if (m.DeviceAt(n)) out.push_back(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    const std::vector<std::string> parts = Split(data, size);
    auto part = [&](size_t i) -> const std::string* { return i < parts.size() ? &parts[i] : nullptr; };
    for (const char* name : {"koridu.xml", "koridu.xml.pending", "koridu.xml.prev"}) unlink(name);

    std::vector<int> devices;
    std::string told;
    {
        CManager first;
        CManager::SetInstance(&first);
        first.Open();
        // The host's texts, as attributes of its configuration (any bytes but NUL).
        TinyOneDoc doc;
        TiXmlElement* root = new TiXmlElement("Qelm");
        root->SetAttribute("Delta", 1);
        doc.LinkEndChild(root);
        TiXmlElement* list = new TiXmlElement("Devices");
        list->SetAttribute("ID", static_cast<int>(ipcam::ModuleId));
        root->LinkEndChild(list);
        TiXmlElement* d1 = new TiXmlElement("Device");
        d1->SetAttribute("Number", 1);
        d1->SetAttribute("Enabled", 0);
        d1->SetAttribute("ipAddress", "192.0.2.1");
        const char* const names[] = {"Name", "Firmware", "Serial", "username", "TlsCaFile"};
        for (size_t i = 0; i < 5; ++i)
            if (const std::string* text = part(i + 1)) d1->SetAttribute(names[i], *text);
        if (const std::string* text = part(6)) {
            TiXmlElement* video = new TiXmlElement("Video");
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", 0);
            input->SetAttribute("Name", *text);
            video->LinkEndChild(input);
            d1->LinkEndChild(video);
        }
        list->LinkEndChild(d1);
        TiXmlElement* d7 = new TiXmlElement("Device");
        d7->SetAttribute("Number", 7);
        d7->SetAttribute("ipAddress", "192.0.2.7");
        list->LinkEndChild(d7);
        first.ApplyConfiguration(doc, false);

        // The camera's answer to its identification.
        if (CDevice* device = first.DeviceAt(1)) {
            device->currentRequest = CameraRequest();
            device->currentRequest.requestId = RequestId::GetInfo;
            device->HandleResponse(parts[0].c_str());
        }
        g_configs.clear();
        first.SaveConfiguration(true);
        Check(g_configs.size() == 1);
        told = g_configs.back();
        devices = DeviceNumbers(first);
        CManager::SetInstance(nullptr);
    }

    // What was saved loads, as the configuration it is.
    TiXmlDocument saved;
    Check(LoadXmlFile(saved, "koridu.xml"));
    Check(saved.FirstChildElement("Qelm") != nullptr);

    CManager second;
    CManager::SetInstance(&second);
    g_configs.clear();
    second.Open();
    Check(DeviceNumbers(second) == devices);
    // The module said before the restart what it says after it.
    Check(!g_configs.empty() && g_configs.back() == told);
    CManager::SetInstance(nullptr);
    return 0;
}
