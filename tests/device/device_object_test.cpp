// The device object without a camera: its inputs, small queries, clock set-up, shut-down, the
// change report of the poll pass and the alarm sender check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/Device.h"
#include "alarm/AlarmTransaction.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "tests/common/RecordCapture.h"

namespace {

// Returns (inputNumber, streamIndex) pairs in the device's own order and does not sort them, so
// one comparison checks contents, order and duplicates together, and a misplaced insert stays
// visible.
std::vector<std::pair<int, int>> Order(const CDevice& d) {
    std::vector<std::pair<int, int>> out;
    for (const auto& in : d.inputs) out.emplace_back(in->inputNumber, in->streamIndex);
    return out;
}

// The descriptor set is local, so nothing carries over between passes and a test sees just the
// return value. The tests here expect -1 from a device that has nothing to wait for.
int FillPass(CDevice& d) {
    ipcam::DescriptorSet set;
    return d.FillFdSets(set);
}

bool ProcessPass(CDevice& d) {
    ipcam::DescriptorSet set;
    return d.ProcessFdSets(set);
}

TEST(DeviceObject, NewDeviceHasInputZeroAndIsDisabledAndSilent) {
    CDevice d(3, nullptr);
    EXPECT_EQ(d.Number(), 3);
    EXPECT_FALSE(d.IsEnabled());
    EXPECT_EQ(Order(d), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(d.inputStates.size(), 1u);
    // -1 stands for unknown. ClearUnknownVideoLoss acts on that value and leaves the known states
    // 0 and 1 as they are, so a new state has to start here.
    EXPECT_EQ(d.inputStates[0].videoLossState, -1);
    EXPECT_EQ(d.ptzAxisMask, 7);
    EXPECT_EQ(d.ptzMode, 1);
    EXPECT_EQ(d.httpStatus, -1);
    EXPECT_EQ(d.streamSlotUses.size(), 1u);
    EXPECT_EQ(d.profile.supportedCodecs, std::set<int>{0});
    EXPECT_EQ(d.upsideDownTable.size(), 70u);
    EXPECT_EQ(d.audioInputName, "Input 1");
    ASSERT_TRUE(d.schedule);
    // This pass comes before the queue checks on purpose: it shows that polling a disabled device
    // neither queues a request nor opens a channel.
    EXPECT_EQ(FillPass(d), -1);
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_FALSE(d.HasQueuedRequests());
    EXPECT_FALSE(d.HasChannelObjects());
}

TEST(DeviceObject, InputsStaySortedAndArePairsOnce) {
    CDevice d(1, nullptr);
    // The constructor already made (0,0), so (1,0) goes to the end and the next call has to insert
    // (0,1) between the two. The raw pointer is kept to check that later inserts do not replace or
    // move the input object.
    CInput* a = d.GetOrCreateInput(1, 0);
    d.GetOrCreateInput(0, 1);
    d.GetOrCreateInput(1, 1);
    EXPECT_EQ(d.GetOrCreateInput(0, 0), d.inputs[0].get());
    EXPECT_EQ(d.GetOrCreateInput(1, 0), a);
    EXPECT_EQ(Order(d), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(d.FindInput(1, 1), d.inputs[3].get());
    EXPECT_EQ(d.FindInput(2, 0), nullptr);
    // States are kept per input number, not per pair: the four inputs use just the numbers 0 and
    // 1, which gives two states.
    EXPECT_EQ(d.inputStates.size(), 2u);
    // Host numbers outside the camera's ranges never become inputs.
    EXPECT_EQ(d.GetOrCreateInput(-1, 0), nullptr);
    EXPECT_EQ(d.GetOrCreateInput(16, 0), nullptr);
    EXPECT_EQ(d.GetOrCreateInput(0, 5), nullptr);
    // A refused pair must leave the list as it was, so the count is still the four inputs from
    // above.
    EXPECT_EQ(d.inputs.size(), 4u);
}

TEST(DeviceObject, InputCountIsTheHighestInputNumber) {
    CDevice d(1, nullptr);
    EXPECT_EQ(d.GetInputCount(), 0u);
    d.GetOrCreateInput(0, 2);
    // This is the check that tells highest number from number of objects: (0,0) and (0,2) are two
    // inputs, yet the result is 0. After (3,0) both readings would give 3.
    EXPECT_EQ(d.GetInputCount(), 0u);
    d.GetOrCreateInput(3, 0);
    EXPECT_EQ(d.GetInputCount(), 3u);
    d.DeleteInputs();
    // An empty list gives 0, the same as a device holding just input 0, so 0 cannot be read as "no
    // inputs".
    EXPECT_EQ(d.GetInputCount(), 0u);
}

TEST(DeviceObject, UnknownVideoLossIsClearedAndReportedOnlyWithSeveralInputs) {
    ipcam::FakeClock clock(1700000123);
    // Reports made from here on carry the fake time 1700000123. The source points at a local
    // object, which is why it is set back to nullptr at the end of the test.
    ipcam::SetClockSource(&clock);
    testsupport::RecordCapture capture;
    {
        CDevice single(2, nullptr);
        single.ClearUnknownVideoLoss(0);
        // With one input the state still goes from -1 to 0; it is the status report that is left
        // out.
        EXPECT_EQ(single.inputStates[0].videoLossState, 0);
        EXPECT_EQ(capture.Count(ipcam::kKindStatus), 0u);
        single.ClearUnknownVideoLoss(7);  // no state: nothing
        // count() is used because operator[] on the map would create the very entry whose absence
        // is being checked.
        EXPECT_EQ(single.inputStates.count(7), 0u);
    }
    CDevice encoder(4, nullptr);
    // Input 3 raises GetInputCount from 0 to 3, which makes this a device with several inputs, so
    // clearing input 3 is reported.
    encoder.GetOrCreateInput(3, 0);
    encoder.ClearUnknownVideoLoss(3);
    EXPECT_EQ(encoder.inputStates[3].videoLossState, 0);
    const std::vector<std::string> docs = capture.XmlTexts(ipcam::kKindStatus);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("<Device Number=\"4\""), std::string::npos) << docs[0];
    EXPECT_NE(docs[0].find("Number=\"3\" Loss=\"0\" Time=\"1700000123\""), std::string::npos) << docs[0];
    // A known state is left alone.
    for (int known : {0, 1}) {
        encoder.inputStates[0].videoLossState = known;
        encoder.ClearUnknownVideoLoss(0);
        EXPECT_EQ(encoder.inputStates[0].videoLossState, known);
    }
    EXPECT_EQ(capture.Count(ipcam::kKindStatus), 1u);
    ipcam::SetClockSource(nullptr);
}

TEST(DeviceObject, ModelSetsAndUpsideDownTable) {
    CDevice d(1, nullptr);
    d.settings.model = "WV-SFN311L";
    EXPECT_TRUE(d.UsesLiveSizeJpegQuery());
    EXPECT_FALSE(d.IsCropStreamModel());
    // at() throws for a missing model, where operator[] would quietly insert a 0 and change the
    // table's size.
    EXPECT_EQ(d.upsideDownTable.at("WV-SFN311L"), 4);
    d.settings.model = "WV-SPV781L";
    EXPECT_FALSE(d.UsesLiveSizeJpegQuery());
    EXPECT_TRUE(d.IsCropStreamModel());
    d.settings.model = "";
    EXPECT_FALSE(d.UsesLiveSizeJpegQuery());
    EXPECT_FALSE(d.IsCropStreamModel());
}

TEST(DeviceObject, NtpAddressQueuesTheClockSetUpOnlyWhenItChanges) {
    CDevice d(1, nullptr);
    d.SetNtpAddress("");  // same as before: nothing
    EXPECT_TRUE(d.fifo.empty());
    d.SetNtpAddress("ntp.example");
    ASSERT_EQ(d.fifo.size(), 1u);
    EXPECT_EQ(d.fifo.back().requestId, 17);
    EXPECT_EQ(d.fifo.back().query, "time_adjust=1&ntp_addr=ntp.example&ntp_port=123&ntp_interval=1&timezone=26");
    d.SetNtpAddress("ntp.example");
    EXPECT_EQ(d.fifo.size(), 1u);
    d.SetNtpAddress("");  // back to the local address, which is not known yet
    EXPECT_EQ(d.fifo.size(), 1u);
    d.localAddress = "127.0.0.9";
    d.SetNtpAddress("ntp2");
    d.SetNtpAddress("");
    // The count traced: the first name queues one request, repeating it adds none, and going back
    // without a local address adds none. Once localAddress is set, "ntp2" makes it two and the
    // return to the local address makes it three.
    ASSERT_EQ(d.fifo.size(), 3u);
    EXPECT_NE(d.fifo.back().query.find("ntp_addr=127.0.0.9&"), std::string::npos);
    d.QueueNtpSetup("", "");
    EXPECT_EQ(d.fifo.size(), 3u);
}

TEST(DeviceObject, ChangeIsReportedOnlyOnceTheQueueIsEmpty) {
    CDevice d(1, nullptr);
    // The flag is held, not lost, while requests are waiting: the first pass returns false and
    // leaves it set, the pass after the queue is emptied returns true and takes it down, and the
    // third has nothing left to report.
    d.changed = true;
    d.fifo.push_back(CameraRequest("", 1, 2, 0, 0, "", ""));
    EXPECT_FALSE(ProcessPass(d));
    EXPECT_TRUE(d.changed);
    d.fifo.clear();
    EXPECT_TRUE(ProcessPass(d));
    EXPECT_FALSE(d.changed);
    EXPECT_FALSE(ProcessPass(d));
}

TEST(DeviceObject, ReidentifyQueuesOneIdentificationAndNothingGoesOutWithoutAHost) {
    CDevice d(1, nullptr);
    d.enabled = true;
    d.reidentify = true;
    // The pass turns the reidentify flag into a queued request with id 1. With no host to connect
    // to, the request stays in the queue, no channel is created and the sent counter stays at 0.
    EXPECT_EQ(FillPass(d), -1);
    ASSERT_EQ(d.fifo.size(), 1u);
    EXPECT_EQ(d.fifo.front().requestId, 1);
    EXPECT_FALSE(d.reidentify);
    EXPECT_FALSE(d.HasChannelObjects());
    EXPECT_EQ(d.stats.sent, 0u);
    // The first pass took the flag down, so a second one adds nothing; otherwise each poll would
    // queue another identification.
    FillPass(d);
    EXPECT_EQ(d.fifo.size(), 1u);
    // ClearRequests without the flag re-identifies; with it it only empties.
    d.ClearRequests(true);
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_FALSE(d.reidentify);
    d.ClearRequests(false);
    EXPECT_TRUE(d.reidentify);
}

TEST(DeviceObject, ShutdownWithoutStopRequestsDeletesTheInputsAndDisables) {
    CDevice d(1, nullptr);
    d.enabled = true;
    d.GetOrCreateInput(1, 0);
    d.fifo.push_back(CameraRequest("", 1, 2, 0, 0, "", ""));
    // No input has a stop pending, so one call is enough to finish. The queued request is dropped,
    // not sent first.
    EXPECT_TRUE(d.Shutdown());
    EXPECT_FALSE(d.IsEnabled());
    EXPECT_TRUE(d.inputs.empty());
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_TRUE(d.IsDeletable());
    // Parked: no identification comes back.
    EXPECT_EQ(FillPass(d), -1);
    // The queue is what proves the device is parked: a device without a host also returns -1 when
    // it has just queued an identification.
    EXPECT_TRUE(d.fifo.empty());
}

TEST(DeviceObject, IsDeletableWaitsForEnabledInputsWithAStopPending) {
    CDevice d(1, nullptr);
    CInput* in = d.GetOrCreateInput(0, 0);
    EXPECT_TRUE(d.IsDeletable());
    // Deletion is held back by the combination of enabled and stopPending. The steps below take
    // away one condition at a time, and either one is enough to release the device.
    in->stopPending = true;
    EXPECT_FALSE(d.IsDeletable());
    in->enabled = false;
    EXPECT_TRUE(d.IsDeletable());
    // Enabled again first, so that the last result comes from ClearStopPending and not from the
    // input being disabled.
    in->enabled = true;
    in->ClearStopPending("");
    EXPECT_TRUE(d.IsDeletable());
}

TEST(DeviceObject, ResetConnectionForgetsWhatTheConnectionLearnt) {
    CDevice d(1, nullptr);
    d.enabled = true;
    // The fields are moved away from their starting values so that the reset shows. The axis mask
    // must return to 7, the value of a new device, not to 0. The input object itself stays; just
    // its connection flags are cleared.
    d.ptzAxisMask = 1;
    d.ptzSupported = 1;
    d.presetsRead = true;
    d.settings.setdataIoFlag = true;
    d.settings.ivmdCapabilities.supported = true;
    d.inputs[0]->uniMultiSent = true;
    d.inputs[0]->streaming = true;
    d.ResetConnection();
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.ptzAxisMask, 7);
    EXPECT_EQ(d.ptzSupported, 0);
    EXPECT_FALSE(d.presetsRead);
    EXPECT_FALSE(d.settings.setdataIoFlag);
    EXPECT_FALSE(d.settings.ivmdCapabilities.supported);
    EXPECT_FALSE(d.inputs[0]->uniMultiSent);
    EXPECT_FALSE(d.inputs[0]->streaming);
}

TEST(DeviceObject, HttpStatusIsReportedWhenItChanges) {
    testsupport::RecordCapture capture;
    CDevice d(6, nullptr);
    // The status starts at -1, so the first 0 is already a change. The second 0 is not and 401 is,
    // which makes two reports from three calls.
    d.SetHttpConnected(0);
    d.SetHttpConnected(0);
    d.SetHttpConnected(401);
    const std::vector<std::string> docs = capture.XmlTexts(ipcam::kKindStatus);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_NE(docs[0].find("Status=\"0\""), std::string::npos) << docs[0];
    EXPECT_NE(docs[1].find("Status=\"401\""), std::string::npos) << docs[1];
    EXPECT_EQ(d.httpStatus, 401);
}

// Alarm senders: the camera's address (the one connected to, or a configured literal), and when
// the message names a MAC, the camera's MAC as well.
TEST(DeviceObject, AlarmSenderMustBeTheCameraAndCarryItsMac) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    d.connection.host = "127.0.3.4";
    // Lower case with dashes here, upper case with colons in one of the rows: the comparison has
    // to ignore both the case and the separator.
    d.macAddress = "02-4b-52-00-00-01";
    struct Case {
        const char* name;
        const char* peer;
        const char* mac;
        const char* alarmAddress;
        bool taken;
    } cases[] = {
        {"literal host, no MAC", "127.0.3.4", "", "", true},
        {"literal host, MAC in another spelling", "127.0.3.4", "02:4B:52:00:00:01", "", true},
        {"right address, wrong MAC", "127.0.3.4", "02-4B-52-00-00-02", "", false},
        {"another address, right MAC", "127.0.3.5", "02-4B-52-00-00-01", "", false},
        {"connected address", "127.0.3.9", "", "127.0.3.9", true},
        {"no peer", "", "", "", false},
    };
    for (const Case& c : cases) {
        d.alarmAddress = c.alarmAddress;
        AlarmTransaction t(-1, c.peer);
        t.macAddress = c.mac;
        t.complete = true;
        EXPECT_EQ(d.HandleAlarmEvent(1, t), c.taken) << c.name;
    }
    // One line for each kind of mismatch: the wrong MAC, and the right MAC from elsewhere.
    EXPECT_EQ(capture.LogTexts(50).size(), 2u) << ::testing::PrintToString(capture.LogTexts(50));
    // A DNS name is compared only through the address the channel connected to.
    d.connection.host = "camera.test";
    d.alarmAddress = "";
    // The peer text equals the configured host name exactly and is still refused, because
    // alarmAddress is empty and a name is not accepted as a literal address.
    AlarmTransaction t(-1, "camera.test");
    EXPECT_FALSE(d.HandleAlarmEvent(1, t));
}

}  // namespace

// Test steering is the observer's alone: a device that none was injected into counts nothing,
// calls no hook and ignores the steering flags; one that observes its own record does all three.
TEST(DeviceObjectObserver, OnlyAnInjectedObserverCountsAndSteers) {
    ipcam::DescriptorSet set;
    for (const bool observed : {false, true}) {
        CDevice d(1, nullptr);
        if (observed) d.Observe(&d.test);
        int hooked = 0;
        d.test.hook = [&](const char*) { ++hooked; };
        // The queue of this new device is empty and no stop is pending, so the results of
        // HasQueuedRequests and IsDeletable below can come just from these two flags.
        d.test.queued = true;
        d.test.holdDeletion = true;
        d.FillFdSets(set);
        d.ProcessFdSets(set);
        d.OnTimer(1700000000);
        EXPECT_EQ(d.test.fillCalls + d.test.processCalls + d.test.timerCalls, observed ? 3 : 0);
        EXPECT_EQ(hooked, observed ? 3 : 0);
        EXPECT_EQ(d.test.lastTimerNow, observed ? 1700000000 : 0);
        EXPECT_EQ(d.HasQueuedRequests(), observed);
        EXPECT_EQ(d.IsDeletable(), !observed);
        // Detach before the device is destroyed: the hook refers to hooked, which was declared
        // after d and therefore goes out of scope first.
        d.Observe(nullptr);
    }
}
