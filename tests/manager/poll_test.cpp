// The poll pass and the shut-down after Close, with the waits scripted on a fake clock (and one
// real signal), through a manager made by the exports.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/HttpRequestExecutor.h"
#include "alarm/AlarmTransaction.h"
#include "core/DelayedExecutor.h"
#include "tests/manager/ManagerHarness.h"

namespace {

using mgrtest::FileExists;
using mgrtest::HostConfig;

class Poll : public ::testing::Test {
protected:
    void SetUp() override {
        // Enabled devices start the alarm server: on a port of its own, never the shared 1818.
        setenv("KORIDU_ALARM_BIND", "127.0.0.1", 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ASSERT_EQ(pipe(pipe_), 0);
        ipcam::SetClockSource(&clock);
        ASSERT_TRUE(host.Load());
        ::Open();
        M()->SetPollWait(&wait);
        host.capture.Clear();
    }
    void TearDown() override {
        host.Unload();
        ipcam::SetClockSource(nullptr);
        close(pipe_[0]);
        close(pipe_[1]);
        EXPECT_TRUE(host.capture.LedgerClean());
    }
    CManager* M() { return host.M(); }
    // Devices 1..count with addresses 192.0.2.n, enabled or not.
    void AddDevices(int count, bool enabled) {
        std::string devices;
        for (int n = 1; n <= count; ++n)
            devices += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"192.0.2." + std::to_string(n) +
                       "\" Enabled=\"" + (enabled ? "1" : "0") + "\"/>";
        ASSERT_TRUE(host.Ioctl(HostConfig("1", devices)));
        host.DispatchAll();
        host.capture.Clear();
    }
    // A descriptor that never becomes ready, so the pass has something to wait on.
    int QuietFd() const { return pipe_[0]; }
    int64_t Elapsed() const { return ipcam::MonoMillis() - start_; }
    void MarkTime() { start_ = ipcam::MonoMillis(); }

    ipcam::FakeClock clock;
    mgrtest::ScriptedWait wait{&clock};
    mgrtest::WorkDir dir;
    mgrtest::Host host;
    int pipe_[2] = {-1, -1};
    int64_t start_ = 0;
};

TEST_F(Poll, IdlePassSleepsOneSecondThenRunsTheDueTimers) {
    int ran = 0;
    GetDelayedExecutor()->ScheduleAfterMs(1000, [&] { ++ran; });
    GetDelayedExecutor()->ScheduleAfterMs(1000, [&] { ++ran; });
    GetDelayedExecutor()->ScheduleAfterMs(1500, [&] { ++ran; });
    MarkTime();
    M()->Poll(0);
    ASSERT_EQ(wait.calls.size(), 1u);
    EXPECT_FALSE(wait.calls[0].select);
    EXPECT_EQ(wait.calls[0].millis, 1000);
    EXPECT_EQ(Elapsed(), 1000);
    EXPECT_EQ(ran, 2);
    // Messages still waiting: no sleep at all, and the timer not yet due does not run.
    M()->Poll(1);
    EXPECT_EQ(wait.calls.size(), 1u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(host.Configs().size(), 0u);
}

// A timer due sooner than the pass's wait cuts the wait short, idle or in select, so a request
// sent from a timer task does not sit out a whole wait.
TEST_F(Poll, DueTimerShortensTheWait) {
    int ran = 0;
    GetDelayedExecutor()->ScheduleAfterMs(300, [&] { ++ran; });
    MarkTime();
    M()->Poll(0);
    ASSERT_EQ(wait.calls.size(), 1u);
    EXPECT_FALSE(wait.calls[0].select);
    EXPECT_EQ(wait.calls[0].millis, 300);
    EXPECT_EQ(ran, 1);

    AddDevices(1, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    GetDelayedExecutor()->ScheduleAfterMs(50, [&] { ++ran; });
    wait.calls.clear();
    M()->Poll(0);
    ASSERT_EQ(wait.calls.size(), 1u);
    EXPECT_TRUE(wait.calls[0].select);
    EXPECT_EQ(wait.calls[0].millis, 50);
    EXPECT_EQ(ran, 2);

    // libcurl's time-out too: a transfer that a posted call adds wants to be started at once, so
    // the pass does not wait at all (a handle without a URL ends at its first step).
    auto* curl = dynamic_cast<ipcam::CCurlHttpRequestExe*>(M()->HttpExecutor());
    ASSERT_NE(curl, nullptr);
    boost::shared_ptr<CURL> easy(curl_easy_init(), curl_easy_cleanup);
    CURLcode ended = CURLE_OK;
    GetDelayedExecutor()->Post([&] {
        curl->AddRequest(easy, [&](CURLcode code) {
            ended = code;
            return false;
        });
        return false;
    });
    wait.calls.clear();
    M()->Poll(0);
    ASSERT_EQ(wait.calls.size(), 1u);
    EXPECT_EQ(wait.calls[0].millis, 0);
    M()->Poll(0);
    EXPECT_EQ(ended, CURLE_URL_MALFORMAT);
}

TEST_F(Poll, SelectWaitsOneSecondOr200MsWhileWorkWaits) {
    AddDevices(2, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    struct Case {
        const char* name;
        int remaining;
        bool queued;  // device 2 has camera requests waiting
        int64_t millis;
    } cases[] = {{"nothing waiting", 0, false, 1000}, {"camera requests", 0, true, 200}, {"host messages", 2, false, 200},
                 {"lock was busy", 1, false, 200}};
    for (const Case& c : cases) {
        wait.calls.clear();
        M()->DeviceAt(2)->test.queued = c.queued;
        M()->Poll(c.remaining);
        ASSERT_EQ(wait.calls.size(), 1u) << c.name;
        EXPECT_TRUE(wait.calls[0].select) << c.name;
        EXPECT_EQ(wait.calls[0].millis, c.millis) << c.name;
        // An enabled device also has the alarm server listening: its socket is watched too.
        EXPECT_EQ(wait.calls[0].count, M()->Alarms().Listening() ? 2 : 1) << c.name;
        bool quietWatched = false;
        for (const struct pollfd& p : wait.lastFds) quietWatched |= p.fd == QuietFd() && p.events == POLLIN;
        EXPECT_TRUE(quietWatched) << c.name;
    }
}

// Sockets that are ready on every pass (streams) do not starve the timers: each pass runs every
// due one, but a bounded number, so a timer that keeps falling due does not hold the sockets.
TEST_F(Poll, BusySocketsDoNotHoldBackDueTimersNorTimersTheSockets) {
    AddDevices(1, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    int ran = 0;
    for (int i = 0; i < 3; ++i) GetDelayedExecutor()->ScheduleNow([&] { ++ran; });
    wait.answers.push_back({1, 0});  // one descriptor ready
    M()->Poll(0);
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(M()->DeviceAt(1)->test.processCalls, 1);

    // On the fake clock a task that schedules itself at once is due for ever.
    int again = 0;
    std::function<void()> loop = [&] {
        ++again;
        GetDelayedExecutor()->ScheduleNow(loop);
    };
    GetDelayedExecutor()->ScheduleNow(loop);
    wait.answers.push_back({1, 0});
    M()->Poll(0);
    EXPECT_GT(again, 1);
    EXPECT_EQ(M()->DeviceAt(1)->test.processCalls, 2);
    const int first = again;
    wait.answers.push_back({1, 0});
    M()->Poll(0);  // the rest waits for the next pass, which runs the sockets too
    EXPECT_GT(again, first);
    EXPECT_EQ(M()->DeviceAt(1)->test.processCalls, 3);
    GetDelayedExecutor()->CancelAll();
}

TEST_F(Poll, PostedChangeIsSentAndSavedInTheSamePass) {
    AddDevices(2, false);
    for (bool selecting : {false, true}) {
        SCOPED_TRACE(selecting ? "select pass" : "idle pass");
        M()->DeviceAt(1)->test.watchFd = selecting ? QuietFd() : -1;
        host.capture.Clear();
        const std::string name = selecting ? "Lobby" : "Yard";
        // As a camera answer handled in a posted call would: the device's view changed.
        GetDelayedExecutor()->Post([&, name] {
            TiXmlElement e("Device");
            e.SetAttribute("Name", name);
            return M()->DeviceAt(2)->ApplyConfigXml(&e, false, false);
        });
        GetDelayedExecutor()->Post([] { return false; });
        M()->Poll(0);
        ASSERT_EQ(host.Configs().size(), 1u);
        EXPECT_NE(host.Configs()[0].find("Name=\"" + name + "\""), std::string::npos);
        EXPECT_NE(mgrtest::ReadFile(kConfigurationFileName).find("Name=\"" + name + "\""), std::string::npos);
    }
}

TEST_F(Poll, DeviceChangeIsSentAndSaved) {
    AddDevices(3, true);
    M()->DeviceAt(3)->test.watchFd = QuietFd();
    M()->DeviceAt(2)->test.changed = true;
    M()->Poll(0);
    EXPECT_EQ(host.Configs().size(), 1u);
    M()->Poll(0);
    EXPECT_EQ(host.Configs().size(), 1u);
}

// Changes that keep coming go to the host and the file at most once a second, the last state
// always; held changes merge into one document.
TEST_F(Poll, ChangesThatKeepComingAreSentAtMostOnceASecond) {
    AddDevices(3, true);
    M()->DeviceAt(3)->test.watchFd = QuietFd();
    auto rename = [&](const std::string& name) {
        GetDelayedExecutor()->Post([&, name] {
            TiXmlElement e("Device");
            e.SetAttribute("Name", name);
            return M()->DeviceAt(2)->ApplyConfigXml(&e, false, false);
        });
    };
    rename("First");
    wait.answers.push_back({1, 0});
    M()->Poll(0);  // nothing sent by a pass before: at once
    ASSERT_EQ(host.Configs().size(), 1u);
    EXPECT_NE(host.Configs()[0].find("Name=\"First\""), std::string::npos);

    // Passes of 200 ms (host messages still queued) while the changes keep coming.
    for (const char* name : {"Second", "Third"}) {
        rename(name);
        wait.answers.push_back({1, 0});
        M()->Poll(1);
    }
    EXPECT_EQ(host.Configs().size(), 1u);
    EXPECT_EQ(mgrtest::ReadFile(kConfigurationFileName).find("Name=\"Third\""), std::string::npos);
    // The pass does not wait past the held document's time.
    ASSERT_FALSE(wait.calls.empty());
    EXPECT_LE(wait.calls.back().millis, 1000);
    for (int i = 0; i < 3 && host.Configs().size() < 2; ++i) M()->Poll(0);
    ASSERT_EQ(host.Configs().size(), 2u);
    EXPECT_NE(host.Configs()[1].find("Name=\"Third\""), std::string::npos);
    EXPECT_NE(mgrtest::ReadFile(kConfigurationFileName).find("Name=\"Third\""), std::string::npos);
    EXPECT_FALSE(M()->ConfigurationHeld());
    for (int i = 0; i < 3; ++i) M()->Poll(0);
    EXPECT_EQ(host.Configs().size(), 2u);  // nothing held: nothing more

    // The host's own configuration takes a held change with it.
    rename("Fourth");
    M()->Poll(1);
    rename("Fifth");
    M()->Poll(1);
    ASSERT_TRUE(M()->ConfigurationHeld());
    host.capture.Clear();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"1\" ipAddress=\"192.0.2.1\" Enabled=\"1\"/>")));
    host.DispatchAll();
    EXPECT_FALSE(M()->ConfigurationHeld());
    ASSERT_FALSE(host.Configs().empty());
    EXPECT_NE(host.Configs().back().find("Name=\"Fifth\""), std::string::npos);
}

// A change still held when the host closes reaches the file, not the host.
TEST_F(Poll, ChangeHeldAtCloseIsSavedNotSent) {
    AddDevices(2, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    for (const char* name : {"Early", "Late"}) {
        GetDelayedExecutor()->Post([&, name] {
            TiXmlElement e("Device");
            e.SetAttribute("Name", name);
            return M()->DeviceAt(2)->ApplyConfigXml(&e, false, false);
        });
        wait.answers.push_back({1, 0});
        M()->Poll(1);
    }
    ASSERT_TRUE(M()->ConfigurationHeld());
    ASSERT_EQ(host.Configs().size(), 1u);
    ::Close();
    M()->Run();
    EXPECT_EQ(host.Configs().size(), 1u);
    EXPECT_NE(mgrtest::ReadFile(kConfigurationFileName).find("Name=\"Late\""), std::string::npos);
}

TEST_F(Poll, PortAssignmentSavesWithoutSending) {
    AddDevices(1, false);
    ASSERT_EQ(unlink(kConfigurationFileName), 0);
    GetDelayedExecutor()->Post([&] {
        M()->PortPool().Allocate(1, 0);
        return false;
    });
    M()->Poll(0);
    EXPECT_TRUE(FileExists(kConfigurationFileName));
    EXPECT_FALSE(M()->PortPoolChanged());
    EXPECT_EQ(host.Configs().size(), 0u);
    EXPECT_EQ(host.capture.Count(ipcam::kKindConfig), 0u);
}

TEST_F(Poll, AlarmRecordsGoToTheFirstDeviceThatTakesThemAndCompleteOnesAreErased) {
    AddDevices(3, true);
    auto record = [](const char* peer, bool complete) {
        AlarmTransaction t(-1, peer);
        t.complete = complete;
        t.motion = true;
        return t;
    };
    auto& list = M()->Alarms().Transactions();
    list.push_back(record("192.0.2.2", true));   // device 2's camera
    list.push_back(record("192.0.2.2", false));  // still arriving
    list.push_back(record("198.51.100.7", true)); // nobody's
    M()->Poll(0);
    EXPECT_EQ(M()->DeviceAt(1)->test.alarmOffers, 2);
    EXPECT_EQ(M()->DeviceAt(2)->test.alarmOffers, 2);
    EXPECT_EQ(M()->DeviceAt(2)->test.alarmsTaken, 1);
    EXPECT_EQ(M()->DeviceAt(3)->test.alarmOffers, 1);  // only the record nobody took
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].complete);
}

TEST_F(Poll, InterruptedSelectSkipsSocketsButRunsTimersAndSaves) {
    AddDevices(2, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    M()->DeviceAt(1)->test.changed = true;
    GetDelayedExecutor()->Post([] { return true; });
    int ran = 0;
    GetDelayedExecutor()->ScheduleNow([&] { ++ran; });
    wait.answers.push_back({-1, EINTR});
    M()->Poll(0);
    EXPECT_EQ(M()->DeviceAt(1)->test.processCalls, 0);
    EXPECT_EQ(M()->DeviceAt(1)->test.timerCalls, 1);
    EXPECT_EQ(M()->DeviceAt(2)->test.timerCalls, 1);
    EXPECT_EQ(M()->DeviceAt(2)->test.lastTimerNow, ipcam::WallSeconds());
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(host.Configs().size(), 1u);  // the posted change
    EXPECT_EQ(wait.Sleeps(), 0u);
}

TEST_F(Poll, PersistentSelectErrorWaitsAndIsLoggedRarely) {
    AddDevices(1, true);
    M()->DeviceAt(1)->test.watchFd = QuietFd();
    for (int i = 0; i < 5; ++i) wait.answers.push_back({-1, EBADF});
    MarkTime();
    for (int i = 0; i < 5; ++i) M()->Poll(0);
    EXPECT_EQ(wait.Selects(), 5u);
    EXPECT_EQ(wait.Sleeps(), 5u);  // every failed select still waits its time
    EXPECT_EQ(Elapsed(), 10000);
    const std::string line = "select error " + std::to_string(EBADF);
    EXPECT_EQ(host.capture.LogTexts(75), std::vector<std::string>{line});
    wait.answers.push_back({-1, EBADF});
    M()->Poll(0);  // ten seconds on: logged again
    EXPECT_EQ(host.capture.LogTexts(75), (std::vector<std::string>{line, line}));
    EXPECT_EQ(M()->DeviceAt(1)->test.timerCalls, 6);
}

TEST_F(Poll, FailingStepsAreLoggedAndThePassGoesOn) {
    AddDevices(2, true);
    M()->DeviceAt(1)->test.hook = [](const char* op) {
        if (std::string(op) == "FillFdSets" || std::string(op) == "OnTimer") throw std::runtime_error("broken");
    };
    GetDelayedExecutor()->Post([]() -> bool { throw std::runtime_error("posted call broken"); });
    M()->Poll(0);
    EXPECT_EQ(M()->DeviceAt(2)->test.fillCalls, 1);
    EXPECT_EQ(M()->DeviceAt(2)->test.timerCalls, 1);
    EXPECT_TRUE(host.capture.HasLog("Device 1: FillFdSets failed: broken", 75));
    EXPECT_TRUE(host.capture.HasLog("Device 1: OnTimer failed: broken", 75));
    EXPECT_TRUE(host.capture.HasLog("posted call broken", 75));
}

TEST_F(Poll, CloseDeletesIdleDevicesAndReturnsOnceParkedOnesMayGo) {
    AddDevices(3, true);
    CDevice* busy = M()->DeviceAt(2);
    busy->test.holdShutdown = true;
    busy->test.holdDeletion = true;
    busy->test.watchFd = QuietFd();
    int asked = 0;
    busy->test.hook = [&](const char* op) {
        if (std::string(op) == "IsDeletable" && ++asked == 3) busy->test.holdDeletion = false;
    };
    ::Close();
    MarkTime();
    M()->Run();
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(M()->PendingDeletionCount(), 0u);
    EXPECT_EQ(CDevice::LiveCount(), 0);
    // Two passes waiting on the busy device; the third deletes it and finishes its (idle) pass.
    EXPECT_EQ(Elapsed(), 3000);
}

TEST_F(Poll, ParkedDevicesThatNeverFinishHoldReadAtMostFiveSecondsAndAPass) {
    AddDevices(1, true);
    CDevice* busy = M()->DeviceAt(1);
    busy->test.holdShutdown = true;
    busy->test.holdDeletion = true;
    busy->test.queued = true;  // keeps its stop request: 200 ms passes
    busy->test.watchFd = QuietFd();
    ::Close();
    MarkTime();
    M()->Run();
    EXPECT_GE(Elapsed(), 5000);
    EXPECT_LE(Elapsed(), 5000 + 1000);
    EXPECT_EQ(M()->PendingDeletionCount(), 1u);
}

TEST_F(Poll, NothingIsSentOrSavedDuringTheShutDown) {
    AddDevices(1, true);
    CDevice* busy = M()->DeviceAt(1);
    busy->test.holdShutdown = true;
    busy->test.holdDeletion = true;
    busy->test.changed = true;
    ASSERT_EQ(unlink(kConfigurationFileName), 0);
    GetDelayedExecutor()->Post([&] {
        M()->PortPool().Allocate(1, 0);
        return true;
    });
    // A configuration queued before Close is still taken (and its buffer returned), but creates nothing.
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"9\" ipAddress=\"x\"/>")));
    ::Close();
    M()->Run();
    EXPECT_FALSE(FileExists(kConfigurationFileName));
    EXPECT_EQ(host.capture.Count(ipcam::kKindConfig), 0u);
    EXPECT_FALSE(M()->DeviceAt(9));
}

// Sockets that are ready on every pass (streams) are taken a few milliseconds' worth at a time:
// right after a pass that found one ready the next begins no sooner than the pass interval.
TEST_F(Poll, PassesAfterReadySocketsAreSpaced) {
    AddDevices(1, true);
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(write(ready[1], "x", 1), 1);  // readable on every pass
    M()->DeviceAt(1)->test.watchFd = ready[0];
    ipcam::SetClockSource(nullptr);
    M()->SetPollWait(nullptr);
    M()->Poll(0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) M()->Poll(0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5 * 4));
    EXPECT_EQ(M()->DeviceAt(1)->test.processCalls, 6);
    M()->SetPollWait(&wait);
    ipcam::SetClockSource(&clock);
    close(ready[0]);
    close(ready[1]);
}

// A real signal during a real select: the pass still gives the devices their timer step.
volatile sig_atomic_t g_signals = 0;
void CountSignal(int) { ++g_signals; }

TEST_F(Poll, RealSignalDuringSelectStillRunsTheTimerStep) {
    AddDevices(1, true);
    CDevice* d = M()->DeviceAt(1);
    d->test.watchFd = QuietFd();
    ipcam::SetClockSource(nullptr);
    M()->SetPollWait(nullptr);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: select returns EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    g_signals = 0;
    const pthread_t poller = pthread_self();
    std::thread signaller([poller] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pthread_kill(poller, SIGUSR2);
    });
    const auto t0 = std::chrono::steady_clock::now();
    M()->Poll(0);
    const auto took = std::chrono::steady_clock::now() - t0;
    signaller.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(g_signals, 1);
    EXPECT_LT(took, std::chrono::milliseconds(900));
    EXPECT_EQ(d->test.processCalls, 0);
    EXPECT_EQ(d->test.timerCalls, 1);
    ipcam::SetClockSource(&clock);
}

TEST_F(Poll, RealSignalDuringTheIdleSleepSleepsOnForTheRest) {
    ipcam::SetClockSource(nullptr);
    M()->SetPollWait(nullptr);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    g_signals = 0;
    const pthread_t poller = pthread_self();
    std::thread signaller([poller] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pthread_kill(poller, SIGUSR2);
    });
    const auto t0 = std::chrono::steady_clock::now();
    M()->Poll(0);
    const auto took = std::chrono::steady_clock::now() - t0;
    signaller.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(g_signals, 1);
    EXPECT_GE(took, std::chrono::milliseconds(990));
    ipcam::SetClockSource(&clock);
}

}  // namespace
