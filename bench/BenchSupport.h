#pragma once
// What every benchmark measures with: one steady watch, elapsed time in the unit a figure is
// printed in, CPU seconds from getrusage, the median of repeated runs, and the smoke switch.
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

using Watch = std::chrono::steady_clock;

inline double NanosSince(Watch::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Watch::now() - start).count());
}
inline double MicrosSince(Watch::time_point start) {
    return std::chrono::duration<double, std::micro>(Watch::now() - start).count();
}
inline double MillisSince(Watch::time_point start) {
    return std::chrono::duration<double, std::milli>(Watch::now() - start).count();
}
inline double SecondsSince(Watch::time_point start) {
    return std::chrono::duration<double>(Watch::now() - start).count();
}

inline double Seconds(const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
// User plus system time.
inline double CpuSeconds(const struct rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }
inline double SelfCpuSeconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// The upper median (the middle one of an odd count); 0 for none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A short run: --smoke on the command line, or KORIDU_BENCH_SMOKE set to anything but "" or "0".
inline bool SmokeMode(int argc, char** argv) {
    const char* env = std::getenv("KORIDU_BENCH_SMOKE");
    if (env && *env && std::strcmp(env, "0") != 0) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) return true;
    return false;
}

}  // namespace bench
