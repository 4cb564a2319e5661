#include "core/LogRate.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "core/Clock.h"
#include "core/Log.h"

namespace ipcam {
namespace {

using Key = std::pair<const char*, std::string>;

std::mutex g_mutex;
std::map<Key, LogRate>& Rates() {
    // Never destroyed (a line logged during static destruction still finds it), and not on the
    // heap: once Unload has cleared it, unloading the module leaves no allocation behind.
    using Table = std::map<Key, LogRate>;
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table* rates = new (storage) Table;
    return *rates;
}

}  // namespace

bool LogRate::Due(int64_t nowMillis, uint64_t& suppressed, int64_t intervalMillis) {
    if (used_ && nowMillis >= last_ && nowMillis - last_ < intervalMillis) {
        ++skipped_;
        return false;
    }
    used_ = true;
    last_ = nowMillis;
    suppressed = skipped_;
    skipped_ = 0;
    return true;
}

std::string SuppressedText(uint64_t suppressed) {
    if (suppressed == 0) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, " (%llu more since the last report)", static_cast<unsigned long long>(suppressed));
    return text;
}

void LogLimited(const std::string& subject, int level, const char* format, ...) {
    if (level == 0 || !format) return;
    uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::map<Key, LogRate>& rates = Rates();
        auto it = rates.find(Key(format, subject));
        if (it == rates.end()) {
            // A peer that names ever new subjects (addresses) must not grow the table without end.
            const std::string shared = rates.size() < kLogRateSubjects ? subject : std::string("\x01");
            it = rates.emplace(Key(format, shared), LogRate()).first;
        }
        if (!it->second.Due(MonoMillis(), suppressed)) return;
    }
    char buffer[2048];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // The count is what the reader needs most: the text gives way to it.
    const std::string tail = SuppressedText(suppressed);
    LogMessage(level, "%s%s", CutUtf8(buffer, static_cast<size_t>(kLogTextMax) - tail.size()).c_str(), tail.c_str());
}

void ResetLogRates() {
    std::lock_guard<std::mutex> lock(g_mutex);
    Rates().clear();
}

}  // namespace ipcam
