/*
 * Supplies wall and monotonic time in nanoseconds and divides it down to coarser units. An
 * installed source answers first; otherwise the system clock is read, unless the calling thread
 * has a hold. A hold stores one reading per clock, each taken when first needed.
 */
#include "core/Clock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

namespace ipcam {
namespace {
IClockSource* g_source = nullptr;

int64_t ReadClock(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The hold: which thread holds it (read by every thread), and its readings (only by that one).
std::atomic<bool> g_held{false};
std::atomic<pthread_t> g_holder{};
int64_t g_heldWall = 0, g_heldMono = 0;
bool g_haveWall = false, g_haveMono = false;

bool Holding() {
    return g_held.load(std::memory_order_acquire) && pthread_equal(g_holder.load(std::memory_order_relaxed), pthread_self());
}

int64_t Read(clockid_t id, int64_t& held, bool& have) {
    if (!Holding()) return ReadClock(id);
    if (!have) {
        held = ReadClock(id);
        have = true;
    }
    return held;
}
}  // namespace

int64_t WallNanos() { return g_source ? g_source->WallNanos() : Read(CLOCK_REALTIME, g_heldWall, g_haveWall); }
int64_t MonoNanos() { return g_source ? g_source->MonoNanos() : Read(CLOCK_MONOTONIC, g_heldMono, g_haveMono); }
int64_t WallMillis() { return WallNanos() / 1000000LL; }
int64_t WallSeconds() { return WallNanos() / 1000000000LL; }
int64_t MonoMillis() { return MonoNanos() / 1000000LL; }
void SetClockSource(IClockSource* source) { g_source = source; }

void ClockHold::Hold() {
    // A repeated call keeps the old readings; Release must come first to get new ones.
    if (held_ || g_held.load(std::memory_order_acquire)) return;
    g_haveWall = g_haveMono = false;
    g_holder.store(pthread_self(), std::memory_order_relaxed);
    // Stored last, so a thread that sees true also sees the holder.
    g_held.store(true, std::memory_order_release);
    held_ = true;
}

void ClockHold::Release() {
    // An object whose Hold was refused must not end another's hold.
    if (!held_) return;
    held_ = false;
    g_held.store(false, std::memory_order_release);
}

}  // namespace ipcam
