// Fuzzes a camera's getinfo answer on its way into the device: the identification lines check,
// the parser, and the device's handling (what it learns and the set-up it queues). Texts stay
// within their limits and free of control characters; a second answer is handled the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/Device.h"
#include "device/Identity.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void CheckText(const std::string& text, size_t limit) {
    Check(text.size() <= limit);
    for (unsigned char c : text) Check(c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const bool lines = HoldsIdentificationLines(answer.c_str());
    IdentityRecord id;
    ParseIdentification(answer.c_str(), id);
    CheckText(id.model, kMaxModelText);
    CheckText(id.firmware, kMaxFirmwareText);
    CheckText(id.mac, kMaxMacText);
    Check(id.streamEncodeModes.size() <= kMaxStreamEncodeModes);

    // Through the device: an answer without identification lines is a failed identification.
    CDevice d(1, nullptr);
    d.connection.host = "fuzz";
    d.currentRequest = CameraRequest(std::string(), 1, RequestId::GetInfo, 0, 0, std::string(), std::string());
    for (int round = 0; round < 2; ++round) {
        const size_t queued = d.fifo.size();
        d.HandleResponse(answer.c_str());
        if (!lines) continue;
        Check(d.settings.model == id.model && d.macAddress == id.mac && d.firmware == id.firmware);
        Check(d.fifo.size() > queued);
        for (int codec : d.profile.supportedCodecs) Check(codec == 0 || codec == 4 || codec == 5 || codec == 6);
    }
    return 0;
}
