#pragma once
// Drives camera devices the way the manager's poll pass does (device fill step, transfer
// executor, posted calls, select, device process step, timers) on a fake clock, without a
// manager, against the camera simulator on its own loopback address.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "http/HttpRequestExecutor.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "tests/common/Camsim.h"
#include "tests/common/Passes.h"
#include "tests/common/RecordCapture.h"

namespace devtest {

class DeviceLoop {
public:
    DeviceLoop() : executor_(new ipcam::CCurlHttpRequestExe) {
        ipcam::SetClockSource(&clock);
        GetDelayedExecutor()->CancelAll();
        ipcam::SetHttpExecutorOverride(executor_.get());
    }
    ~DeviceLoop() {
        devices.clear();
        GetDelayedExecutor()->CancelAll();
        ipcam::SetHttpExecutorOverride(nullptr);
        executor_.reset();
        GetDelayedExecutor()->CancelAll();
        ipcam::SetClockSource(nullptr);
    }

    CDevice* Add(int number) {
        devices.emplace_back(new CDevice(number, nullptr));
        return devices.back().get();
    }
    void Remove(CDevice* device) {
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [device](const std::unique_ptr<CDevice>& d) { return d.get() == device; }),
                      devices.end());
    }

    // One pass. stopAfterPosted is asked right after the posted calls ran (before the timers).
    void Pass(int waitMs = 20, const std::function<bool()>& stopAfterPosted = std::function<bool()>()) {
        set_.Clear();
        for (auto& d : devices) d->FillFdSets(set_);
        executor_->Perform();
        GetDelayedExecutor()->RunPosted();
        ++passes;
        if (stopAfterPosted && stopAfterPosted()) return;
        executor_->FdSet(set_);
        int wait = waitMs;
        if (set_.WakeNanos() >= 0 && set_.WakeNanos() / 1000000 < wait) wait = static_cast<int>(set_.WakeNanos() / 1000000);
        if (!set_.Empty()) {
            set_.Wait(wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (auto& d : devices) d->ProcessFdSets(set_);
        executor_->PerformAfterSelect(set_);
        GetDelayedExecutor()->RunAllDue();
        for (auto& d : devices) d->OnTimer(ipcam::WallSeconds());
    }
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return testsupport::PassUntil([this] { Pass(); }, done, timeout);
    }
    void RunFor(std::chrono::milliseconds duration) { testsupport::PassFor([this] { Pass(); }, duration); }

    ipcam::FakeClock clock;
    std::vector<std::unique_ptr<CDevice>> devices;
    uint64_t passes = 0;

private:
    std::unique_ptr<ipcam::CCurlHttpRequestExe> executor_;
    ipcam::DescriptorSet set_;
};

// A host "Device" element for a camera simulator.
inline std::string DeviceElement(const testsupport::Camsim& cam, const std::string& user = "admin",
                                 const std::string& password = "90807", const std::string& extra = "") {
    return "<Device ipAddress=\"" + cam.Address() + "\" Port=\"" + std::to_string(cam.HttpPort()) +
           "\" HttpConfig=\"1\" username=\"" + user + "\" password=\"" + password + "\" " + extra + "/>";
}

// The device's configuration as the stored file holds it, printed.
inline std::string ConfigText(CDevice* d) {
    TiXmlElement devices("Devices");
    d->WriteConfigXml(&devices);
    TiXmlPrinter printer;
    devices.Accept(&printer);
    return printer.CStr();
}

inline bool Apply(CDevice* device, const std::string& xml, bool isNew = false) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    return device->ApplyConfigXml(doc.RootElement(), isNew, false);
}

// The "Status" values of the status documents sent for a device, in order (the device's own
// reports; those of its inputs' stream transports are left out).
inline std::vector<int> DeviceStatuses(const testsupport::RecordCapture& capture, int number) {
    std::vector<int> out;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
             d = d->NextSiblingElement("Device")) {
            int n = 0, status = 0;
            if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == number && !d->Attribute("TransportStatus") &&
                d->QueryIntAttribute("Status", &status) == TIXML_SUCCESS)
                out.push_back(status);
        }
    }
    return out;
}

// Targets ("/path?query") of the answered requests, in order.
inline std::vector<std::string> Targets(const testsupport::Camsim& cam) {
    std::vector<std::string> out;
    for (const testsupport::CamsimRequest& r : cam.AnsweredRequests()) out.push_back(r.method() + " " + r.Get("target"));
    return out;
}

}  // namespace devtest
