#pragma once
// Live-input test support: a clock that runs in real time but can be pushed forward (so 10 s and
// 300 s rules are reached without sleeping, while RTSP media keeps its real timing), a poll loop
// that drives camera devices the way the manager's pass does, the camera simulator serving RTSP
// on port 554 of its own loopback address, and readers for the status documents and frames.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "input/Input.h"
#include "input/RtspInput.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "tests/common/Camsim.h"
#include "tests/common/OffsetClock.h"
#include "tests/common/Passes.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"
#include "tests/input/LiveModule.h"
#include "tools/host/lib/HostStub.h"

namespace livetest {

using testsupport::OffsetClock;

// Installs an offset clock for the test's lifetime.
class ClockScope {
public:
    ClockScope() { ipcam::SetClockSource(&clock); }
    ~ClockScope() { ipcam::SetClockSource(nullptr); }
    OffsetClock clock;
};

// Drives devices the way the poll pass does: fill, select, process, timers.
class InputLoop {
public:
    ~InputLoop() {
        devices.clear();
        GetDelayedExecutor()->CancelAll();
    }
    CDevice* Add(int number) {
        devices.emplace_back(new CDevice(number, nullptr));
        // Nothing goes to the camera's CGI interface in these tests.
        devices.back()->test.offline = true;
        devices.back()->Observe(&devices.back()->test);
        return devices.back().get();
    }
    void Remove(CDevice* device) {
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [device](const std::unique_ptr<CDevice>& d) { return d.get() == device; }),
                      devices.end());
    }
    void Pass(int waitMs = 50) {
        set.Clear();
        for (auto& d : devices) d->FillFdSets(set);
        GetDelayedExecutor()->RunPosted();
        if (!set.Empty()) {
            set.Wait(waitMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        for (auto& d : devices)
            if (d->ProcessFdSets(set)) ++configurationChanges;
        GetDelayedExecutor()->RunAllDue();
        for (auto& d : devices) d->OnTimer(ipcam::WallSeconds());
        ++passes;
    }
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return testsupport::PassUntil([this] { Pass(); }, done, timeout);
    }
    void RunFor(std::chrono::milliseconds duration) { testsupport::PassFor([this] { Pass(); }, duration); }

    std::vector<std::unique_ptr<CDevice>> devices;
    uint64_t passes = 0;
    int configurationChanges = 0;
    ipcam::DescriptorSet set;
};

// A camera simulator whose RTSP server listens on 554 of the given address (the inputs build
// their addresses without a port).
inline bool StartCamera(testsupport::Camsim& cam, const std::string& address,
                        const std::vector<std::string>& extra = {}, const std::string& profile = "single_h264") {
    testsupport::CamsimOptions o;
    o.address = address;
    o.profile = profile;
    o.rtspPort = 554;
    o.httpPort = 0;
    o.extra = extra;
    if (cam.Start(o)) return true;
    // Why it did not start (a port taken, a missing clip ...).
    const std::string log = cam.LogPath();
    const std::string out = testsupport::ReadTextFile(log.substr(0, log.rfind('/')) + "/camsim.out");
    ADD_FAILURE() << "camera simulator on " << address << " did not start:\n" << out;
    return false;
}

// A device set up as identification and stream assignment leave it: RTSP available, input 0 on
// the camera's first H.264 stream at the given size.
inline CDevice* AddStreamingDevice(InputLoop& loop, int number, const std::string& host,
                                   const std::string& options = "", int width = 640, int height = 360) {
    CDevice* device = loop.Add(number);
    TiXmlElement element("Device");
    element.SetAttribute("ipAddress", host + options);
    device->connection.ReadXml(&element);
    device->credentials.SetUserName("admin");
    device->credentials.SetPassword("90807");
    device->profile.rtspAvailable = true;
    device->profile.supportedCodecs = {0, 5};
    device->enabled = true;
    CInput* input = device->FindInput(0, 0);
    input->codec = 5;
    input->cameraStreamNumber = 0;
    input->width = width;
    input->height = height;
    input->frameRate = 15;
    return device;
}

// One connection-state report of an input ("Channel" element with "Connected").
struct ChannelState {
    int device = 0, channel = 0, context = 0, connected = -1, status = -99;
};

// From the status documents the host received, in order.
inline std::vector<ChannelState> ChannelStates(const std::vector<std::string>& statusTexts) {
    std::vector<ChannelState> out;
    for (const std::string& text : statusTexts) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* root = doc.RootElement();
        TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
             d = d->NextSiblingElement("Device")) {
            ChannelState s;
            d->QueryIntAttribute("Number", &s.device);
            TiXmlElement* scope = d;
            if (TiXmlElement* context = d->FirstChildElement("Context")) {
                context->QueryIntAttribute("Number", &s.context);
                scope = context;
            }
            TiXmlElement* codec = scope->FirstChildElement("Codec");
            TiXmlElement* encoder = codec ? codec->FirstChildElement("Encoder") : nullptr;
            TiXmlElement* channel = encoder ? encoder->FirstChildElement("Channel") : nullptr;
            if (!channel || !channel->Attribute("Connected")) continue;
            channel->QueryIntAttribute("Number", &s.channel);
            channel->QueryIntAttribute("Connected", &s.connected);
            channel->QueryIntAttribute("Status", &s.status);
            out.push_back(s);
        }
    }
    return out;
}

inline std::vector<ChannelState> ChannelStates(const testsupport::RecordCapture& capture) {
    return ChannelStates(capture.XmlTexts(ipcam::kKindStatus));
}

// Frame records of one kind and source.
inline std::vector<hoststub::StoredRecord> FramesOf(const testsupport::RecordCapture& capture, uint32_t kind,
                                                    uint32_t source) {
    std::vector<hoststub::StoredRecord> out;
    for (const hoststub::StoredRecord& r : capture.Records(kind))
        if (r.header.source == source) out.push_back(r);
    return out;
}

inline double RecordTime(const hoststub::StoredRecord& r) {
    return double(r.header.seconds) + double(r.header.milliseconds) / 1000.0;
}

struct Probe {
    int width = 0, height = 0;
    long frames = -1;
};

// ffprobe of an Annex B H.264 elementary stream.
inline Probe ProbeH264(const std::string& bytes) {
    Probe p;
    const std::string dir = testsupport::MakeTempDir("liveprobe");
    const std::string file = dir + "/video.h264";
    testsupport::WriteTextFile(file, bytes);
    const std::string out = testsupport::CommandOutput(
        "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
        "-of csv=p=0 " + file);
    std::sscanf(out.c_str(), "%d,%d,%ld", &p.width, &p.height, &p.frames);
    testsupport::RemoveTree(dir);
    return p;
}

// RTSP requests the simulator logged, by method.
inline size_t RtspRequests(const testsupport::Camsim& cam, const std::string& method) {
    size_t n = 0;
    for (const testsupport::CamsimRequest& r : cam.Requests(true))
        if (r.Get("proto") == "rtsp" && r.Get("event") == "rtsp" && r.method() == method) ++n;
    return n;
}

}  // namespace livetest
