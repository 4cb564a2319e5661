// The host's Read: the poll loop and the shut-down after Close.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "device/Device.h"
#include "http/HttpRequestExecutor.h"
#include "core/Socket.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/DescriptorSet.h"
#include "core/Log.h"
#include "module/Manager.h"

namespace {

// Passes that find sockets ready begin at most this often (see Poll). The cost of a pass hardly
// depends on how much it finds; a frame reaches the host at most this much later (its time
// stamps unchanged), under a frame's time even at 60 a second. Requests and host messages in
// waiting cut the pause short.
constexpr int64_t kPassIntervalNanos = 16000000;

// Due timers run in one pass at most (the rest in the next pass, which does not wait).
constexpr size_t kTimersPerPass = 512;

// A failing wait is logged at most this often.
constexpr int64_t kSelectErrorLogMillis = 10000;

// Runs one item of a pass; whatever it throws is logged and the pass goes on.
template <class F>
bool Guarded(const char* what, int number, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        if (number > 0)
            LogMessage(75, "Device %d: %s failed: %s", number, what, e.what());
        else
            LogMessage(75, "%s failed: %s", what, e.what());
    } catch (...) {
        if (number > 0)
            LogMessage(75, "Device %d: %s failed", number, what);
        else
            LogMessage(75, "%s failed", what);
    }
    return false;
}

class SystemWait : public ipcam::IPollWait {
public:
    int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) override {
        return ::ppoll(fds, count, timeout, nullptr);
    }
    int Sleep(const struct timespec* duration, struct timespec* remaining) override {
        return ::nanosleep(duration, remaining);
    }
};
SystemWait g_systemWait;

}  // namespace

void CManager::Run() {
    GetDelayedExecutor();
    while (IsOpen()) {
        try {
            Poll(DispatchQueuedMessages());
        } catch (const std::exception& e) {
            // Every step of a pass is guarded; this is the last net, and it must not spin.
            LogMessage(75, "Poll pass failed: %s", e.what());
            SleepFully(0, 200000000L);
        } catch (...) {
            LogMessage(75, "%s", "Poll pass failed");
            SleepFully(0, 200000000L);
        }
    }

    // A change still held for its turn is not sent after Close, but the file gets it.
    if (configurationHeld_) Guarded("Configuration save", 0, [&] { WriteConfiguration(false); });

    // Idle devices go at once; busy ones are parked and polled until they may go.
    for (int number = 1; number <= kMaxDeviceNumber; ++number)
        if (devices_[number - 1]) RemoveDevice(number);

    const int64_t start = ipcam::MonoMillis();
    while (!pendingDeletion_.empty()) {
        if (ipcam::MonoMillis() - start >= kShutdownMillis) break;
        try {
            Poll(DispatchQueuedMessages());
        } catch (...) {
            LogMessage(75, "%s", "Poll pass failed");
            SleepFully(0, 200000000L);
        }
    }
}

void CManager::SleepFully(long seconds, long nanoseconds) {
    ipcam::IPollWait* wait = wait_ ? wait_ : &g_systemWait;
    struct timespec left = {seconds, nanoseconds};
    for (;;) {
        struct timespec remaining = {0, 0};
        if (wait->Sleep(&left, &remaining) == 0) return;
        if (errno != EINTR) return;
        left = remaining;
        if (left.tv_sec <= 0 && left.tv_nsec <= 0) return;
    }
}

void CManager::LogSelectError(int error) {
    const int64_t now = ipcam::MonoMillis();
    if (selectErrorLogged_ && now - lastSelectErrorLog_ < kSelectErrorLogMillis) return;
    selectErrorLogged_ = true;
    lastSelectErrorLog_ = now;
    LogMessage(75, "select error %d", error);
}

void CManager::Poll(int remaining) {
    // One reading of the clock for the work before the wait and one for the work after it.
    ipcam::ClockHold clock;
    // Every object adds its descriptors to one list and poll() waits on it: no descriptor number
    // is too high to be watched.
    ipcam::DescriptorSet& set = descriptors_;
    set.Clear();
    bool shortWait = remaining != 0;
    int alarmFlag = 0;

    ipcam::CDelayedExecutor* delayed = GetDelayedExecutor();
    // Posted calls, libcurl's time-outs and due timers run device code after the devices'
    // FillFdSets: what those said of their work no longer holds, and no device is left out.
    auto outsideWorkDue = [&] {
        return delayed->PostedCount() != 0 || (httpExecutor_ && httpExecutor_->PerformDue()) ||
               delayed->NanosUntilNextDue() == 0;
    };
    if (outsideWorkDue()) ++outsideEpoch_;

    const int64_t fillMono = ipcam::MonoNanos();
    const int64_t fillWall = ipcam::WallSeconds();
    for (int number = 1; number <= kMaxDeviceNumber; ++number) {
        CDevice* device = devices_[number - 1];
        PassSlot& slot = passSlots_[number - 1];
        slot.leftOut = false;
        if (!device) {
            slot.idleUntil = -1;  // a device that comes in later in the pass is not left out
            slot.fillReusable = false;
            slot.timerIdle = false;
            continue;
        }
        slot.begin = static_cast<uint32_t>(set.Size());
        const size_t merged = set.Merged();
        // Nothing of the device has run since a FillFdSets in this same second that changed
        // nothing: it would add what it added then.
        if (slot.fillReusable && slot.fillEpoch == outsideEpoch_ && slot.filledWall == fillWall &&
            fillMono < slot.idleUntil) {
            for (size_t k = 0; k < slot.fds.size(); ++k) {
                if (slot.pollerIds[k] != 0)
                    set.AddPoller(slot.fds[k].fd, slot.pollerIds[k]);
                else
                    set.Add(slot.fds[k].fd, ipcam::WatchFromPoll(slot.fds[k].events));
            }
            slot.end = static_cast<uint32_t>(set.Size());
            if (set.Merged() != merged) slot.idleUntil = -1;
            if (slot.enabled) ++alarmFlag;
            continue;
        }
        const bool filled = Guarded("FillFdSets", number, [&] { device->FillFdSets(set); });
        slot.end = static_cast<uint32_t>(set.Size());
        slot.filledWall = fillWall;
        slot.fillEpoch = outsideEpoch_;
        // Asked while the device is fresh from its FillFdSets. A descriptor merged into another
        // object's entry would not be in its range: such a device is never left out.
        slot.idleUntil = -1;
        slot.fillReusable = false;
        int64_t idle = -1;
        if (filled && set.Merged() == merged)
            Guarded("IdleMicros", number, [&] {
                idle = device->IdleMicros();
                slot.fillReusable = idle >= 0 && device->FillUnchanged();
            });
        if (idle == INT64_MAX)
            slot.idleUntil = INT64_MAX;
        else if (idle > 1)
            slot.idleUntil = fillMono + (idle - 1) * 1000;  // the scheduler rounds its due time up
        if (slot.fillReusable) {
            slot.fds.assign(set.Entries() + slot.begin, set.Entries() + slot.end);
            slot.pollerIds.assign(slot.fds.size(), 0);
            // Pollers are added in list order: the device's are the last ones.
            const std::vector<ipcam::DescriptorSet::Poller>& pollers = set.Pollers();
            for (auto it = pollers.rbegin(); it != pollers.rend() && it->entry >= slot.begin; ++it)
                if (it->entry < slot.end && slot.fds[it->entry - slot.begin].events == POLLIN)
                    slot.pollerIds[it->entry - slot.begin] = it->identity;
        }
        // The count sizes the alarm server's connection limit.
        slot.enabled = device->IsEnabled();
        if (slot.enabled) ++alarmFlag;
        if (device->HasQueuedRequests()) shortWait = true;
    }

    Guarded("AlarmManager FillFdSets", 0, [&] {
        // Only the enabled devices' cameras may connect; the devices keep the index current.
        if (alarmSenders_.Generation() != alarmSendersSeen_) {
            alarms_.SetCameraAddresses(alarmSenders_.EnabledAddresses());
            alarmSendersSeen_ = alarmSenders_.Generation();
        }
        alarms_.FillFdSets(set, alarmFlag);
    });

    for (size_t i = 0; i < pendingDeletion_.size();) {
        CDevice* device = pendingDeletion_[i];
        bool deletable = false;
        Guarded("IsDeletable", device->Number(), [&] { deletable = device->IsDeletable(); });
        if (deletable) {
            pendingDeletion_.erase(pendingDeletion_.begin() + i);
            DestroyDevice(device);
            continue;
        }
        Guarded("FillFdSets", device->Number(), [&] { device->FillFdSets(set); });
        ++i;
    }

    bool mayLeaveOut = !outsideWorkDue();
    if (!mayLeaveOut) ++outsideEpoch_;
    bool performed = false, posted = false;
    if (httpExecutor_) Guarded("HTTP Perform", 0, [&] { performed = httpExecutor_->Perform(); });
    Guarded("Posted calls", 0, [&] { posted = delayed->RunPosted(); });
    bool changed = performed || posted;

    const size_t httpBegin = set.Size(), httpMerged = set.Merged();
    if (httpExecutor_) Guarded("HTTP FdSet", 0, [&] { httpExecutor_->FdSet(set); });
    const size_t httpEnd = set.Size();
    if (set.Merged() != httpMerged) ++outsideEpoch_;

    // A configuration held back for its turn goes once its time has come.
    int64_t heldConfiguration = -1;
    Guarded("Configuration save", 0, [&] { heldConfiguration = SendHeldConfiguration(); });

    ipcam::IPollWait* wait = wait_ ? wait_ : &g_systemWait;
    clock.Release();
    // Never wait past the next timer, nor past a wake-up an object asked for (libcurl's time-out):
    // a request a device channel sends from a timer task would otherwise sit out the whole wait,
    // capping a camera at a few requests per second.
    int64_t untilDue = delayed->NanosUntilNextDue();
    for (const int64_t wake : {set.WakeNanos(), heldConfiguration})
        if (wake >= 0 && (untilDue < 0 || wake < untilDue)) untilDue = wake;
    auto capWait = [untilDue](int64_t planNanos) {
        return (untilDue >= 0 && untilDue < planNanos) ? untilDue : planNanos;
    };
    if (set.Empty()) {
        if (remaining == 0) {
            const int64_t sleepNanos = capWait(1000000000LL);
            SleepFully(static_cast<long>(sleepNanos / 1000000000LL), static_cast<long>(sleepNanos % 1000000000LL));
        }
        clock.Hold();
        if (delayed->NanosUntilNextDue() == 0) ++outsideEpoch_;
        Guarded("Timers", 0, [&] { delayed->RunDue(kTimersPerPass); });
        if (changed) Guarded("Configuration save", 0, [&] { ConfigurationChanged(); });
    } else {
        int64_t waitNanos = capWait(shortWait ? 200000000LL : 1000000000LL);
        // Streams arrive a packet at a time: a pass right after the last one would find a packet
        // or two and still walk every object and descriptor. Right after a pass that found
        // sockets ready, the rest of kPassIntervalNanos is waited out first, so that each pass
        // takes what a few milliseconds brought (the sockets buffer far more). Not while host
        // messages or requests wait, nor past a timer; a scripted wait is taken as scripted.
        if (!wait_ && lastPassReady_ && !shortWait) {
            int64_t pause = kPassIntervalNanos - (ipcam::MonoNanos() - lastWake_);
            if (pause > waitNanos) pause = waitNanos;
            if (pause > 0) {
                SleepFully(0, static_cast<long>(pause));
                waitNanos -= pause;
            }
        }
        struct timespec timeout;
        timeout.tv_sec = static_cast<time_t>(waitNanos / 1000000000LL);
        timeout.tv_nsec = static_cast<long>(waitNanos % 1000000000LL);
        set.ClearReady();
        const int ready = wait_ ? wait->Poll(set.Entries(), set.Count(), &timeout) : pollerWait_.Wait(set, &timeout);
        clock.Hold();
        lastPassReady_ = ready > 0;
        if (lastPassReady_) lastWake_ = ipcam::MonoNanos();
        if (ready < 0) {
            const int error = LastSocketError();
            if (error != EINTR) {
                LogSelectError(error);
                // A wait that keeps failing must not turn the loop into a spin.
                clock.Release();
                SleepFully(timeout.tv_sec, timeout.tv_nsec);
                clock.Hold();
            }
            if (changed) Guarded("Configuration save", 0, [&] { ConfigurationChanged(); });
        } else {
            // A device none of whose descriptors is ready, that said it has nothing else to do
            // before a time not yet come, is left out: a pass touches only the devices with
            // work. Its time-outs count in seconds, so a new second takes every device.
            const int64_t processMono = ipcam::MonoNanos();
            if (ipcam::WallSeconds() != fillWall) mayLeaveOut = false;
            for (int number = 1; number <= kMaxDeviceNumber; ++number) {
                CDevice* device = devices_[number - 1];
                if (!device) continue;
                PassSlot& slot = passSlots_[number - 1];
                if (mayLeaveOut && slot.idleUntil > processMono && !set.AnyReady(slot.begin, slot.end)) {
                    slot.leftOut = true;
                    continue;
                }
                slot.fillReusable = false;
                Guarded("ProcessFdSets", number, [&] {
                    if (device->ProcessFdSets(set)) changed = true;
                });
            }
            Guarded("AlarmManager Process", 0, [&] { alarms_.Process(set); });
            for (CDevice* device : pendingDeletion_)
                Guarded("ProcessFdSets", device->Number(), [&] { device->ProcessFdSets(set); });
            if (httpExecutor_ && (set.AnyReady(httpBegin, httpEnd) || httpExecutor_->PerformDue())) ++outsideEpoch_;
            if (httpExecutor_)
                Guarded("HTTP PerformAfterSelect", 0, [&] {
                    if (httpExecutor_->PerformAfterSelect(set)) changed = true;
                });
            // Every due timer, however busy the sockets are; bounded, so that timers that keep
            // falling due cannot hold the sockets either.
            if (delayed->NanosUntilNextDue() == 0) ++outsideEpoch_;
            Guarded("Timers", 0, [&] { delayed->RunDue(kTimersPerPass); });
            if (changed) Guarded("Configuration save", 0, [&] { ConfigurationChanged(); });
        }
    }

    if (changed) ++outsideEpoch_;
    const int64_t now = ipcam::WallSeconds();

    // A complete record's message goes to the first device, in number order, that takes it; taken
    // or not, the record is then gone. Only the devices the sender index names can take it or
    // have a word to say about it (a wrong MAC from their address, their MAC from elsewhere);
    // every other device would find it unrelated.
    std::deque<AlarmTransaction>& records = alarms_.Transactions();
    for (const AlarmTransaction& record : records)
        if (record.complete) {
            ++outsideEpoch_;
            break;
        }
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i].complete) continue;
        const AlarmMessage message = records[i].Message();
        bool taken = false;
        int taker = kMaxDeviceNumber;
        const std::vector<AlarmSenderIndex::Candidate> candidates = alarmSenders_.Candidates(message);
        std::vector<bool> offered;
        for (const AlarmSenderIndex::Candidate& candidate : candidates) {
            if (candidate.number < 1 || candidate.number > kMaxDeviceNumber) continue;
            CDevice* device = devices_[candidate.number - 1];
            // A device on its way out takes no alarm.
            if (!device || device != candidate.owner) continue;
            Guarded("HandleAlarmEvent", candidate.number, [&] { taken = device->HandleAlarmEvent(now, message); });
            if (CDevice::AnyObserved()) {
                offered.resize(kMaxDeviceNumber + 1);
                offered[candidate.number] = true;
            }
            if (taken) {
                taker = candidate.number;
                break;
            }
        }
        // Observing tests count the offers as the devices ahead of the taker in number order see them.
        if (CDevice::AnyObserved()) {
            offered.resize(kMaxDeviceNumber + 1);
            for (int number = 1; number <= taker; ++number) {
                CDevice* device = devices_[number - 1];
                if (device && !offered[number]) Guarded("HandleAlarmEvent", number, [&] { device->AlarmPassedOver(); });
            }
        }
        if (!taken) Guarded("AlarmManager", 0, [&] { alarms_.ReportUntaken(message); });
    }
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const AlarmTransaction& t) { return t.complete; }),
                  records.end());

    for (int number = 1; number <= kMaxDeviceNumber; ++number) {
        CDevice* device = devices_[number - 1];
        if (!device) continue;
        // Left out of this pass with nothing timed pending, and nothing of it run since: its
        // OnTimer would do nothing.
        PassSlot& slot = passSlots_[number - 1];
        if (slot.leftOut && slot.timerIdle && slot.timerEpoch == outsideEpoch_) continue;
        slot.fillReusable = false;
        slot.timerIdle = false;
        slot.timerEpoch = outsideEpoch_;
        if (Guarded("OnTimer", number, [&] { device->OnTimer(now); }))
            Guarded("TimerIdle", number, [&] { slot.timerIdle = device->TimerIdle(); });
    }

    if (portPoolChanged_) {
        portPoolChanged_ = false;
        ++outsideEpoch_;
        Guarded("Configuration save", 0, [&] { SaveConfiguration(false); });
    }
}
