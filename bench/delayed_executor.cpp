// Cost of the delayed executor's timers in batches up to its task limit, beside a plain
// std::multimap doing the same inserts and erases, the linear Cancel, posted calls, and the cost
// of one log document. Prints nanoseconds per item.
//
//   bench_delayed_executor            full run
//   bench_delayed_executor --smoke    a few repetitions (also KORIDU_BENCH_SMOKE=1)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "core/Log.h"

namespace {

using bench::NanosSince;
using bench::Watch;

// Volatile, so the compiler must carry out the updates and cannot drop the measured work as
// unused.
volatile uint64_t g_sink = 0;

// Stands in for the host while log documents are timed; it reads only the payload length, which
// keeps the host's own cost out of the figure.
int DiscardRecord(ipcam::HostRecord* record, int) {
    g_sink += record->payloadLength;
    return 0;
}

// Delays in milliseconds, spread so the map is not filled in order.
std::vector<uint32_t> Delays(size_t n, std::mt19937& rng) {
    // Delays run from 0 to 9999 ms, which the 10-second clock step in BenchBatches relies on.
    std::vector<uint32_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = rng() % 10000;
    return d;
}

// The fake clock makes tasks due without real waiting, while the watch still measures real time.
// The fixed seed gives the same delays in every run.
void BenchBatches(int repetitions) {
    ipcam::FakeClock clock;
    ipcam::SetClockSource(&clock);
    std::mt19937 rng(7);
    std::printf("%-8s %14s %14s %14s %16s\n", "batch", "schedule ns", "run ns", "exec total ns", "multimap ns");
    const size_t batches[] = {1, 16, 64, 256, 1024};
    for (size_t n : batches) {
        std::vector<uint32_t> delays = Delays(n, rng);
        ipcam::CDelayedExecutor exec;
        double scheduleNs = 0, runNs = 0, mapNs = 0;
        for (int r = 0; r < repetitions; ++r) {
            Watch::time_point t0 = Watch::now();
            for (size_t i = 0; i < n; ++i) exec.ScheduleAfterMs(delays[i], [] { ++g_sink; });
            scheduleNs += NanosSince(t0);
            // The longest delay is 9999 ms, so this step makes the whole batch due and RunAllDue
            // leaves nothing for the next repetition. It lies between the two timed stretches.
            clock.AdvanceSeconds(10);
            t0 = Watch::now();
            exec.RunAllDue();
            runNs += NanosSince(t0);
        }
        // The baseline holds plain integers and takes the earliest entry first, without clock
        // reads or stored callables.
        std::multimap<int64_t, int> plain;
        for (int r = 0; r < repetitions; ++r) {
            Watch::time_point t0 = Watch::now();
            // The delay is widened before the multiplication: 9999 ms is 9,999,000,000 ns, which
            // does not fit in 32 bits.
            for (size_t i = 0; i < n; ++i) plain.insert(std::make_pair(int64_t(delays[i]) * 1000000, int(i)));
            while (!plain.empty()) {
                g_sink += static_cast<uint64_t>(plain.begin()->second);
                plain.erase(plain.begin());
            }
            mapNs += NanosSince(t0);
        }
        double per = static_cast<double>(n) * repetitions;
        std::printf("%-8zu %14.1f %14.1f %14.1f %16.1f\n", n, scheduleNs / per, runNs / per, (scheduleNs + runNs) / per,
                    mapNs / per);
    }
    ipcam::SetClockSource(nullptr);
}

// The clock is never advanced, so no task is run here. Cancelling every id empties the executor,
// and each repetition starts from the same state.
void BenchCancel(int repetitions) {
    ipcam::FakeClock clock;
    ipcam::SetClockSource(&clock);
    const size_t n = 1024;
    double ns = 0;
    ipcam::CDelayedExecutor exec;
    std::vector<int32_t> ids(n);
    for (int r = 0; r < repetitions; ++r) {
        // The delay grows with the index, so ids[1023] is due last. Scheduling stays outside the
        // timed stretch.
        for (size_t i = 0; i < n; ++i) ids[i] = exec.ScheduleAfterMs(static_cast<uint32_t>(i), [] {});
        Watch::time_point t0 = Watch::now();
        // Latest first: the linear search walks the whole map each time.
        for (size_t i = n; i-- > 0;) exec.Cancel(ids[i]);
        ns += NanosSince(t0);
    }
    std::printf("cancel with up to 1024 pending (latest first): %.1f ns per cancel\n", ns / (double(n) * repetitions));
    ipcam::SetClockSource(nullptr);
}

// Posting and running are timed together, so the figure is the cost of a call's whole way through
// the executor.
void BenchPosted(int repetitions) {
    ipcam::CDelayedExecutor exec;
    const size_t n = 256;
    double ns = 0;
    for (int r = 0; r < repetitions; ++r) {
        Watch::time_point t0 = Watch::now();
        for (size_t i = 0; i < n; ++i) exec.Post([] { ++g_sink; return false; });
        exec.RunPosted();
        ns += NanosSince(t0);
    }
    std::printf("posted call (post + run, 256 per pass): %.1f ns per call\n", ns / (double(n) * repetitions));
}

void BenchLog(int repetitions) {
    // From here on log documents go to DiscardRecord, until the override is removed below.
    ipcam::SetHostCallbackOverride(&DiscardRecord);
    const int n = 200;
    double shortNs = 0, longNs = 0;
    std::string longText(600, 'x');
    for (int r = 0; r < repetitions; ++r) {
        Watch::time_point t0 = Watch::now();
        for (int i = 0; i < n; ++i) LogMessage(25, "Device(%s): answer %d", "192.0.2.10", i);
        shortNs += NanosSince(t0);
        t0 = Watch::now();
        // The text is passed as an argument to "%s", so its 600 characters go through formatting
        // before the line is cut.
        for (int i = 0; i < n; ++i) LogMessage(50, "%s", longText.c_str());
        longNs += NanosSince(t0);
    }
    ipcam::SetHostCallbackOverride(nullptr);
    std::printf("log document, short line: %.0f ns; 600-character line (cut to 509): %.0f ns\n",
                shortNs / (double(n) * repetitions), longNs / (double(n) * repetitions));
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    const int repetitions = smoke ? 3 : 300;
    std::printf("delayed executor benchmark (%s, %d repetitions)\n", smoke ? "smoke" : "full", repetitions);
    BenchBatches(repetitions);
    // Cancel and log get smaller counts of their own because each repetition is heavy: 20 rounds
    // already make 20,480 linear searches, and 50 log rounds write 10,000 lines of each length.
    BenchCancel(smoke ? 1 : 20);
    BenchPosted(repetitions);
    BenchLog(smoke ? 2 : 50);
    return 0;
}
