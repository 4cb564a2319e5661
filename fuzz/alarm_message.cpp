// Fuzzes the alarm message decoder: any bytes a camera connection can carry, cut to the window as
// the server does, and the sender check on what came out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarm/AlarmTransaction.h"

namespace {
void Check(bool ok) {
    if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AlarmTransaction t(-1, "127.0.0.9");
    t.SetMessage(data, size);
    Check(t.dataLength <= AlarmTransaction::kWindowBytes && t.data[t.dataLength] == 0);
    const bool accepted = t.Decode(1700000000);
    Check(t.ruleType <= 6);
    Check(t.channel >= 0 && t.channel <= 255);
    Check(t.macAddress.empty() || t.macAddress.size() == 17);
    Check(t.macAddress.empty() || AlarmTransaction::NormalizeMac(t.macAddress).size() == 12);
    if (accepted) {
        Check(t.dataLength >= AlarmTransaction::kMinimumBytes);
        Check(t.alarmTime >= 0);
        Check(t.motion || t.inputTrigger || t.videoLoss || t.videoRecovery || t.analytic || !t.macAddress.empty());
    }
    t.CheckSender("127.0.0.9", "00:80:45:AB:CD:EF");
    // The MAC normaliser on raw text too.
    const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    const std::string normal = AlarmTransaction::NormalizeMac(text);
    Check(normal.empty() || normal.size() == 12);
    return 0;
}
