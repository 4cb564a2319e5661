// Fuzzes a camera's get_capability answer: the table, the codec list, the analytic and motion
// fields, alone and through the device (whose stream profiles read the table afterwards). Codec
// numbers and analytic rule types stay within what the module knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/Capabilities.h"
#include "device/Device.h"
#include "device/StreamProfiles.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void CheckFields(const IvmdCapabilities& ivmd, const StreamProfile& profile) {
    for (uint8_t mode : ivmd.modes) Check(mode <= 6);
    for (int codec : profile.supportedCodecs) Check(codec == 0 || codec == 4 || codec == 5 || codec == 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    MotionCapabilities motion;
    IvmdCapabilities ivmd;
    CapabilityTable table;
    StreamProfile profile;
    Check(ParseCapabilities(answer.c_str(), motion, ivmd, table, profile));
    CheckFields(ivmd, profile);
    Check(motion.areaCount >= 0 || table.Number("video_server.vmd.area_num") < 0);

    CDevice d(1, nullptr);
    d.connection.host = "fuzz";
    d.currentRequest = CameraRequest(std::string(), 1, RequestId::GetCapability, 0, 0, std::string(), std::string());
    d.HandleResponse(answer.c_str());
    d.HandleResponse(answer.c_str());
    CheckFields(d.settings.ivmdCapabilities, d.profile);
    Check(d.settings.capabilityTable == table);
    return 0;
}
