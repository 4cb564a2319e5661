// Cost of the device timer step: one OnTimer pass over 256 devices with 16 inputs each, when
// every input is idle, and when every input of every device is in a continuous pan (a repeat
// request queued per input per second). Counts heap allocations on the idle path (there should
// be none). Prints microseconds per pass (median of the repetitions).
//
//   bench_device_timer            full run
//   bench_device_timer --smoke    a few repetitions (also KORIDU_BENCH_SMOKE=1)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "device/Device.h"

namespace {
std::atomic<long> g_allocations{0};
int Quiet(ipcam::HostRecord*, int) { return 0; }
}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    const bool smoke = (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) || std::getenv("KORIDU_BENCH_SMOKE");
    const int repetitions = smoke ? 5 : 200;
    ipcam::SetHostCallbackOverride(&Quiet);
    ipcam::FakeClock clock(1700000000, 1000);
    ipcam::SetClockSource(&clock);

    std::vector<std::unique_ptr<CDevice>> devices;
    for (int n = 1; n <= 256; ++n) {
        devices.emplace_back(new CDevice(n, nullptr));
        CDevice& d = *devices.back();
        d.ptzSupported = 1;
        d.settings.model = "WV-BENCH";
        d.enabled = true;
        for (int i = 0; i < 16; ++i) d.GetOrCreateInput(i, 0);
        d.fifo.clear();
    }

    auto run = [&](const char* label, bool moving) {
        std::vector<double> micros;
        long allocations = 0;
        for (int r = 0; r < repetitions; ++r) {
            clock.AdvanceSeconds(1);
            const int64_t now = ipcam::WallSeconds();
            const long before = g_allocations.load();
            const auto start = std::chrono::steady_clock::now();
            for (auto& d : devices) d->OnTimer(now);
            const auto end = std::chrono::steady_clock::now();
            allocations += g_allocations.load() - before;
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            // The camera takes what was queued.
            if (moving)
                for (auto& d : devices) d->fifo.clear();
        }
        std::sort(micros.begin(), micros.end());
        std::printf("%-40s %10.1f us per pass   %8.2f allocations per pass\n", label, micros[micros.size() / 2],
                    double(allocations) / repetitions);
    };

    std::printf("OnTimer over 256 devices x 16 inputs, %d passes\n", repetitions);
    run("idle inputs", false);
    for (auto& d : devices)
        for (auto& s : d->inputStates) s.second.panSpeed = 8;
    run("every input panning (4096 repeats/pass)", true);
    ipcam::SetClockSource(nullptr);
    return 0;
}
