// Fuzzes the readers of a camera's setup pages, alarm page, image page and preset-position areas
// with any page a camera can send, then writes the windows read back as camera requests and host
// elements: counts stay within their caps and nothing reads or writes out of bounds.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/CameraRequest.h"
#include "device/MotionWindows.h"
#include "device/SetupPages.h"
#include "device/Setdata.h"
#include "device/StreamProfiles.h"

namespace {
void Check(bool ok) {
    if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::string page(reinterpret_cast<const char*>(data + 1), size - 1);
    CameraRequestQueue fifo;
    MotionCapabilities motion;
    std::deque<MotionWindow> windows;
    switch (choice % 4) {
        case 0:
        case 1: {
            motion.vmdPageRequestId = (choice & 4) ? RequestId::VmdCtrlPage : RequestId::SetupVmdPage;
            const int id = (choice & 8) ? RequestId::VmdCtrlPage : RequestId::SetupVmdPage;
            const CameraRequest current(std::string(), 1, id, 0, 0, std::string(), std::string());
            SetupPages::ParseVmdSetupPage(page.c_str(), motion, windows, fifo, current);
            if (choice % 4 == 1) {
                motion.areaCount = choice % (MotionWindows::kMaxAreas + 1);
                SetupPages::ParseVmdAreas(page.c_str(), motion, windows);
            }
            break;
        }
        case 2: {
            std::vector<IoPortInfo> triggers, outputs;
            SetupPages::ParseTerminalAlarmPage(page.c_str(), triggers, outputs, fifo, choice >> 2);
            Check(triggers.size() <= static_cast<size_t>(SetupPages::kMaxTerminals));
            Check(outputs.size() <= 1);
            break;
        }
        default: {
            StreamProfile profile;
            SetupPages::ParseSetupImagePage(page.c_str(), profile);
            Check(profile.streamMap.size() == 2);
            break;
        }
    }
    Check(motion.areaCount <= MotionWindows::kMaxAreas);
    Check(windows.size() <= static_cast<size_t>(MotionWindows::kMaxAreas));
    Check(motion.levelNames.size() <= static_cast<size_t>(SetupPages::kMaxLevelNames));
    for (int kind = 0; kind < 2; ++kind) {
        motion.motionKind = kind;
        MotionWindows::QueueUpdate({kind ? "WJ-GXE500" : "WV-X", 4}, 1 + kind, 1, fifo, motion, windows);
    }
    TiXmlElement channel("Channel");
    for (const MotionWindow& w : windows) {
        MotionWindows::WriteXml(w, &channel, motion);
        MotionWindow back;
        MotionWindows::ReadXml(back, channel.LastChild() ? channel.LastChild()->ToElement() : nullptr, motion);
    }
    for (const CameraRequest& r : fifo) Check(r.query.size() < 16384 && r.body.size() < 4096);
    return 0;
}
