#pragma once
#include <cstdint>
#include <functional>

// What a test watches and steers of a device. A device has none unless a test injects one
// (CDevice::SetTestDefaults for the devices made afterwards, CDevice::Observe for one device);
// without one the production paths ask nothing and count nothing.
class DeviceObserver {
public:
    enum class Count { kFill, kProcess, kTimer, kAlarmOffer, kAlarmTaken, kAction, kPtz, kNtpChange, kApply };
    // First in every poll-pass and command entry, with the entry's name.
    virtual void Entered(const char* operation) = 0;
    // now: the timer step's time (0 for the others).
    virtual void Counted(Count what, int64_t now) = 0;
    virtual bool Offline() const = 0;       // nothing goes to the camera; queued requests stay queued
    virtual bool HoldShutdown() const = 0;  // Shutdown answers that stop requests are still on their way
    virtual bool HoldDeletion() const = 0;  // IsDeletable answers false
    virtual bool Queued() const = 0;        // HasQueuedRequests answers true
    virtual bool TakeChanged() = 0;         // once true: the next ProcessFdSets reports a change
    virtual int WatchFd() const = 0;        // watched for reading by FillFdSets (-1: none)
    virtual void WatchedReady() = 0;        // ProcessFdSets found WatchFd readable

protected:
    ~DeviceObserver() = default;
};

// The observer the tests use: flags they set and counters they read (a device's own copy is
// CDevice::test; CDevice::SetTestDefaults gives the values every new device starts with).
struct DeviceTestControl : DeviceObserver {
    bool offline = false;
    bool holdShutdown = false;
    bool holdDeletion = false;
    bool queued = false;
    bool changed = false;
    int watchFd = -1;
    int watchReady = 0;                     // passes whose ProcessFdSets found watchFd readable
    std::function<void(const char*)> hook;  // called first in every poll-pass and command entry
    int fillCalls = 0, processCalls = 0, timerCalls = 0, alarmOffers = 0, alarmsTaken = 0;
    int actionCalls = 0, ptzCalls = 0, ntpChanges = 0, applyCalls = 0;
    int64_t lastTimerNow = 0;

    void Entered(const char* operation) override {
        if (hook) hook(operation);
    }
    void Counted(Count what, int64_t now) override {
        switch (what) {
            case Count::kFill: ++fillCalls; break;
            case Count::kProcess: ++processCalls; break;
            case Count::kTimer:
                ++timerCalls;
                lastTimerNow = now;
                break;
            case Count::kAlarmOffer: ++alarmOffers; break;
            case Count::kAlarmTaken: ++alarmsTaken; break;
            case Count::kAction: ++actionCalls; break;
            case Count::kPtz: ++ptzCalls; break;
            case Count::kNtpChange: ++ntpChanges; break;
            case Count::kApply: ++applyCalls; break;
        }
    }
    bool Offline() const override { return offline; }
    bool HoldShutdown() const override { return holdShutdown; }
    bool HoldDeletion() const override { return holdDeletion; }
    bool Queued() const override { return queued; }
    bool TakeChanged() override {
        const bool was = changed;
        changed = false;
        return was;
    }
    int WatchFd() const override { return watchFd; }
    void WatchedReady() override { ++watchReady; }
};
