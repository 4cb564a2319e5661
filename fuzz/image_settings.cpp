// Fuzzes a camera's answer to the image-settings request with every camera scale (the first
// byte chooses them): each value the host sees is on its 1..100 scale, or says "no value" (the
// sharpness of scale 2 is the camera's own number by design).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/Setdata.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void CheckValue(int v) { Check(v == -1 || (v >= 0 && v <= 100)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    ImageSettings s;
    s.brightnessScale = (data[0] & 3) - 1;         // -1 .. 2
    s.sharpnessScale = ((data[0] >> 2) & 3) - 1;
    ParseImageSettings(answer.c_str(), s);
    CheckValue(s.brightness);
    if (s.sharpnessScale != 2) CheckValue(s.sharpness);
    CheckValue(s.chroma);
    CheckValue(s.hue);
    // The same answer again changes nothing.
    Check(!ParseImageSettings(answer.c_str(), s));
    SetdataTable table;
    ParseSetdataText(answer.c_str(), table);
    for (const auto& entry : table) Check(answer.find(entry.first) != std::string::npos);
    return 0;
}
