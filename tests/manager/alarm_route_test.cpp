// The poll pass's alarm route: a complete record's message goes to the first device in number
// order whose camera sent it, as when every device was asked in turn; the devices whose address
// or MAC the message shares have their say (logged refusals); the index follows configuration
// changes and removed devices. Records are put straight into the alarm server's queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/AlarmTransaction.h"
#include "tests/manager/ManagerHarness.h"

namespace {

using mgrtest::HostConfig;

const char kMacA[] = "02-4B-52-00-00-0A";
const char kMacB[] = "02-4B-52-00-00-0B";
const char kOtherMac[] = "is not the camera's";
const char kOtherAddress[] = "not from the camera's address";

class AlarmRoute : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KORIDU_ALARM_BIND", "127.0.0.1", 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ipcam::SetClockSource(&clock);
        ASSERT_TRUE(host.Load());
        ::Open();
        M()->SetPollWait(&wait);
    }
    void TearDown() override {
        host.Unload();
        ipcam::SetClockSource(nullptr);
    }
    CManager* M() { return host.M(); }
    void Configure(const std::string& devices) {
        ASSERT_TRUE(host.Ioctl(HostConfig("1", devices)));
        host.DispatchAll();
        host.capture.Clear();
    }
    static std::string Device(int number, const std::string& address, const std::string& mac = "") {
        return "<Device Number=\"" + std::to_string(number) + "\" ipAddress=\"" + address + "\" Enabled=\"1\"" +
               (mac.empty() ? "" : " Serial=\"" + mac + "\"") + "/>";
    }
    // One motion message through one pass; the numbers of the devices that took one, in order.
    std::vector<int> Send(const std::string& peer, const std::string& mac = "") {
        std::vector<int> takenBefore(256, 0);
        for (int n = 1; n <= 255; ++n)
            if (CDevice* d = M()->DeviceAt(n)) takenBefore[n] = d->test.alarmsTaken;
        AlarmTransaction t(-1, peer);
        t.complete = true;
        t.motion = true;
        t.macAddress = mac;
        M()->Alarms().Transactions().push_back(t);
        M()->Poll(0);
        std::vector<int> took;
        for (int n = 1; n <= 255; ++n)
            if (CDevice* d = M()->DeviceAt(n))
                if (d->test.alarmsTaken != takenBefore[n]) took.push_back(n);
        return took;
    }
    size_t Logged(const char* text) {
        size_t n = 0;
        for (const std::string& line : host.capture.LogTexts(50))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

    ipcam::FakeClock clock;
    mgrtest::ScriptedWait wait{&clock};
    mgrtest::WorkDir dir;
    mgrtest::Host host;
};

TEST_F(AlarmRoute, TheFirstDeviceInNumberOrderWhoseCameraSentItTakesIt) {
    Configure(Device(7, "192.0.2.1") + Device(3, "192.0.2.1", kMacB) + Device(5, "192.0.2.1", kMacA) +
              Device(9, "192.0.2.9", kMacA));
    struct Case {
        const char* what;
        const char* peer;
        const char* mac;
        std::vector<int> took;
        size_t otherMac, otherAddress;
    } cases[] = {
        {"no MAC: the lowest number of the address", "192.0.2.1", "", {3}, 0, 0},
        {"device 3's MAC is another's", "192.0.2.1", kMacA, {5}, 1, 0},
        {"MAC of 3 from its address", "192.0.2.1", kMacB, {3}, 0, 0},
        {"9's MAC from elsewhere, 9's address without it", "192.0.2.9", "", {9}, 0, 0},
        {"MAC of 5 and 9 from nobody's address", "198.51.100.7", kMacA, {}, 0, 2},
        {"nobody's", "198.51.100.7", "", {}, 0, 0},
    };
    for (const Case& c : cases) {
        host.capture.Clear();
        EXPECT_EQ(Send(c.peer, c.mac), c.took) << c.what;
        EXPECT_EQ(Logged(kOtherMac), c.otherMac) << c.what;
        EXPECT_EQ(Logged(kOtherAddress), c.otherAddress) << c.what;
        clock.AdvanceMillis(60000);  // past the rate limit of the refusal lines
    }
}

TEST_F(AlarmRoute, TheIndexFollowsNewAddressesAndRemovedDevices) {
    Configure(Device(1, "192.0.2.1") + Device(2, "192.0.2.2"));
    EXPECT_EQ(Send("192.0.2.2"), std::vector<int>{2});

    Configure(Device(2, "192.0.2.5"));
    EXPECT_EQ(Send("192.0.2.2"), std::vector<int>{});
    EXPECT_EQ(Send("192.0.2.5"), std::vector<int>{2});

    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"1\" ipAddress=\"\"/>")));
    host.DispatchAll();
    for (int i = 0; i < 3 && M()->DeviceAt(1); ++i) M()->Poll(0);
    ASSERT_FALSE(M()->DeviceAt(1));
    EXPECT_EQ(Send("192.0.2.1"), std::vector<int>{});
    Configure(Device(1, "192.0.2.1"));  // made anew under the same number
    EXPECT_EQ(Send("192.0.2.1"), std::vector<int>{1});
}

}  // namespace
