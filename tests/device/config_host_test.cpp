// A camera configured by the host through the module's exports, against the camera simulator:
// the configuration the host gets back once identification has run, credentials sent in clear
// and saved encrypted across a restart of the module, a host that keeps re-sending its
// configuration, and host numbers and addresses that are refused. Each test has its own
// 127.0.82.x address; the alarm server listens on it too, on a free port. A camera whose
// identity texts are broken UTF-8 does not cost the saved configuration.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "core/XmlHelpers.h"
#include "tests/common/Camsim.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/CredentialService.h"

namespace {

using mgrtest::FindDevice;
using mgrtest::HostConfig;
using mgrtest::ReadFile;
using testsupport::Camsim;
using testsupport::CamsimOptions;

std::string StoredForm(const std::string& plain) {
    return Base64Encode(hoststub::EncryptTransform(std::string(ipcam::kCredentialMarker) + plain));
}

std::string DeviceXml(const Camsim& cam, int number, const std::string& password, const std::string& extra = "") {
    return "<Device Number=\"" + std::to_string(number) + "\" Enabled=\"1\" ipAddress=\"" + cam.Address() +
           "\" Port=\"" + std::to_string(cam.HttpPort()) + "\" HttpConfig=\"1\" username=\"admin\" password=\"" +
           password + "\"" + extra + "/>";
}

class HostedCamera : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KORIDU_ALARM_BIND", Address(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        CamsimOptions options;
        options.address = Address();
        ASSERT_TRUE(cam.Start(options));
        Start();
    }
    void TearDown() override {
        if (host.M()) host.Unload();
        CDevice::SetTestDefaults(nullptr);
        unsetenv("KORIDU_ALARM_BIND");
        unsetenv("KORIDU_ALARM_PORT");
        EXPECT_TRUE(host.capture.LedgerClean());
    }
    // Each test on an address of its own.
    const char* Address() const {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("Repeated") == 0) return "127.0.82.2";
        if (name.find("Refused") == 0) return "127.0.82.3";
        if (name.find("ClearToTheHost") == 0) return "127.0.82.4";
        if (name.find("CutUtf8") == 0) return "127.0.82.5";
        if (name.find("MotionWindows") == 0) return "127.0.82.6";
        return "127.0.82.1";
    }

    // Load and Open, with devices that really talk to their cameras.
    void Start() {
        ASSERT_TRUE(host.Load());
        CDevice::SetTestDefaults(nullptr);
        ::Open();
    }
    CManager* M() { return host.M(); }
    void Send(const std::string& devices) {
        ASSERT_TRUE(host.Ioctl(HostConfig("1", devices)));
    }
    // Poll passes as Read runs them; each is also shown to the observer.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
              const std::function<void()>& observer = std::function<void()>()) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            M()->Poll(M()->DispatchQueuedMessages());
            if (observer) observer();
        }
        return true;
    }
    void PumpFor(std::chrono::milliseconds duration) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        Pump([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
    }
    // The last configuration the host got names the camera's model for the device.
    bool ConfigShowsCamera(int number) {
        const std::vector<std::string> configs = host.Configs();
        if (configs.empty()) return false;
        TiXmlDocument doc;
        doc.Parse(configs.back().c_str());
        TiXmlElement* d = FindDevice(doc, number);
        return d && d->Attribute("Name") && cam.Model() == d->Attribute("Name");
    }
    bool Identified(int number) {
        CDevice* d = M()->DeviceAt(number);
        return d && d->stats.identifications >= 1 && d->fifo.empty() && !d->HoldsRequestList();
    }

    mgrtest::WorkDir dir;
    Camsim cam;
    mgrtest::Host host;
};

class HostConfigFlow : public HostedCamera {};

TEST_F(HostConfigFlow, ConfigurationComesBackOnceTheSetUpHasRunWithTheCamerasIdentity) {
    const size_t opened = host.Configs().size();  // the default configuration of Open
    Send(DeviceXml(cam, 1, "90807"));
    host.DispatchAll();
    ASSERT_EQ(host.Configs().size(), opened + 1);  // the new device at once
    size_t seen = opened + 1;
    bool drainedAtEachSend = true;
    ASSERT_TRUE(Pump([&] { return Identified(1) && host.Configs().size() >= opened + 2; }, std::chrono::seconds(10), [&] {
        const size_t now = host.Configs().size();
        if (now != seen && !M()->DeviceAt(1)->fifo.empty()) drainedAtEachSend = false;
        seen = now;
    }));
    EXPECT_TRUE(drainedAtEachSend);
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(host.Configs().size(), opened + 2);

    TiXmlDocument sent;
    sent.Parse(host.Configs().back().c_str());
    TiXmlElement* d1 = FindDevice(sent, 1);
    ASSERT_TRUE(d1);
    EXPECT_EQ(std::string(d1->Attribute("Name")), cam.Model());
    EXPECT_EQ(std::string(d1->Attribute("Serial")), cam.Mac());
    EXPECT_STREQ(d1->Attribute("Firmware"), "2.40");

    // The camera reports its alarms to the port the alarm server really listens on.
    const std::vector<testsupport::CamsimRequest> answered = cam.AnsweredRequests();
    ASSERT_GE(answered.size(), 3u);
    EXPECT_EQ(answered[2].path(), "/cgi-bin/pana_alm");
    EXPECT_EQ(answered[2].body(),
              "pana_alm=1&pana_port=" + std::to_string(M()->Alarms().Port()) + "&pana_retry=2");
    EXPECT_NE(M()->Alarms().Port(), 1818);
}

TEST_F(HostConfigFlow, RepeatedConfigurationSendsNothingToTheCamera) {
    Send(DeviceXml(cam, 1, "90807"));
    ASSERT_TRUE(Pump([&] { return Identified(1) && ConfigShowsCamera(1); }));
    PumpFor(std::chrono::milliseconds(300));
    const size_t before = cam.AnsweredRequests().size();
    const uint64_t sent = M()->DeviceAt(1)->stats.sent;

    // The host sends back what it was given, and its own element, again and again.
    std::string echoed = host.Configs().back();
    const size_t delta = echoed.find("Delta=\"0\"");
    ASSERT_NE(delta, std::string::npos);
    echoed.replace(delta, 9, "Delta=\"1\"");
    mgrtest::ScriptedWait noWait(nullptr);  // passes without waiting: whatever is queued goes out
    M()->SetPollWait(&noWait);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(host.Ioctl(i % 2 ? echoed : HostConfig("1", DeviceXml(cam, 1, "90807"))));
        host.DispatchAll();
        EXPECT_TRUE(M()->DeviceAt(1)->fifo.empty()) << i;
        M()->Poll(0);
    }
    M()->SetPollWait(nullptr);
    PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(cam.AnsweredRequests().size(), before);
    EXPECT_EQ(M()->DeviceAt(1)->stats.sent, sent);
    EXPECT_EQ(M()->DeviceAt(1)->stats.identifications, 1u);
    EXPECT_EQ(host.capture.Credentials().EncryptRequests(), 1u);
}

TEST_F(HostConfigFlow, RefusedNumbersAndAddressesReachNoCamera) {
    Send(DeviceXml(cam, 1, "90807"));
    ASSERT_TRUE(Pump([&] { return Identified(1); }));
    PumpFor(std::chrono::milliseconds(300));
    const size_t before = cam.AnsweredRequests().size();
    const size_t outputs = M()->DeviceAt(1)->settings.alarmOutputs.size();
    const size_t inputs = M()->DeviceAt(1)->inputs.size();

    Send("<Device Number=\"1\"><Trigger><Output Number=\"-1\"/><Output Number=\"1000000000\"/></Trigger>"
         "<Context Number=\"-1\"><Video><Input Number=\"1\"/></Video></Context>"
         "<Context Number=\"99\"><Video><Input Number=\"1\"/></Video></Context></Device>"
         "<Device Number=\"2\" Enabled=\"1\" ipAddress=\"a b\"/>"
         "<Device Number=\"3\" Enabled=\"1\" ipAddress=\"x/../y\"/>"
         "<Device Number=\"4\" Enabled=\"1\" ipAddress=\"h@evil\"/>"
         "<Device Number=\"5\" Enabled=\"1\" ipAddress=\"http://h\"/>"
         "<Device Number=\"6\" Enabled=\"0\" ipAddress=\"[::1]\"/>");
    PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(cam.AnsweredRequests().size(), before);
    EXPECT_EQ(M()->DeviceAt(1)->settings.alarmOutputs.size(), outputs);
    EXPECT_EQ(M()->DeviceAt(1)->inputs.size(), inputs);
    for (int n = 2; n <= 5; ++n) {
        SCOPED_TRACE(n);
        CDevice* d = M()->DeviceAt(n);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->Host().empty());
        EXPECT_EQ(d->stats.sent, 0u);
    }
    ASSERT_TRUE(M()->DeviceAt(6));
    EXPECT_EQ(M()->DeviceAt(6)->Host(), "[::1]");
    EXPECT_EQ(host.capture.LogTexts(75).size() >= 4u, true);
}

TEST_F(HostConfigFlow, MotionWindowsGoToTheCameraUnderItsUidAndComeBack) {
    Send(DeviceXml(cam, 1, "90807"));
    ASSERT_TRUE(Pump([&] { return Identified(1) && ConfigShowsCamera(1); }));
    PumpFor(std::chrono::milliseconds(300));
    // The camera's own windows are in the configuration the host got.
    TiXmlDocument sent;
    sent.Parse(host.Configs().back().c_str());
    std::vector<TiXmlElement*> motions;
    SelectElements(FindDevice(sent, 1), "Codec/Encoder/Channel/Motion", motions);
    ASSERT_GE(motions.size(), 1u) << host.Configs().back();
    EXPECT_STREQ(motions[0]->Attribute("Left"), "1250");  // 80 of 640
    EXPECT_STREQ(motions[0]->Attribute("Sensitivity"), "56");  // 8 of 1..15

    // The host draws one window of its own.
    const size_t before = cam.AnsweredRequests().size();
    const std::string windows = "<Codec><Encoder Number=\"0\"><Channel Number=\"0\"><Motion Left=\"0\" Right=\"5000\" "
                                "Top=\"0\" Bottom=\"10000\" Exclude=\"0\" Sensitivity=\"100\" Percentage=\"50\"/>"
                                "</Channel></Encoder></Codec>";
    const std::string device = DeviceXml(cam, 1, "90807");
    const std::string withWindows = device.substr(0, device.size() - 2) + ">" + windows + "</Device>";
    Send(withWindows);
    auto after = [&] {
        std::vector<testsupport::CamsimRequest> all = cam.AnsweredRequests();
        return std::vector<testsupport::CamsimRequest>(all.begin() + static_cast<long>(before), all.end());
    };
    ASSERT_TRUE(Pump([&] {
        for (const auto& r : after())
            if (r.path() == "/cgi-bin/vmd_report") return true;
        return false;
    })) << ::testing::PrintToString(host.capture.LogTexts());
    std::vector<std::string> paths;
    for (const auto& r : after()) paths.push_back(r.path() + "?" + r.query());
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(paths[0], "/cgi-bin/get_vmdarea?");
    // Sensitivity 100 is the camera's 15, half the width its 320, the full height its 60..420 (a 16:9
    // picture in the 4:3 grid), size 50 its 5; areas 2 to 4 switched off.
    ASSERT_EQ(paths[1].find("/cgi-bin/set_vmdarea?area1_state=enable&area_sens=15&area1_ulx=0&area1_uly=60&area1_brx=320"
                            "&area1_bry=420&area1_th=5&area2_state=disable"),
              0u) << paths[1];
    const size_t uid = paths[1].find("&mode=set&uid=");
    ASSERT_NE(uid, std::string::npos) << paths[1];
    EXPECT_EQ(paths[2], "/cgi-bin/vmd_report?connect=stop&uid=" + paths[1].substr(uid + 14));

    // The same configuration again sends nothing.
    PumpFor(std::chrono::milliseconds(300));
    const size_t settled = cam.AnsweredRequests().size();
    for (int i = 0; i < 5; ++i) Send(withWindows);
    PumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(cam.AnsweredRequests().size(), settled);
}

class HostCredentials : public HostedCamera {};

TEST_F(HostCredentials, ClearToTheHostEncryptedInTheFileAndBackAfterARestart) {
    // The camera's login is changed first, so only the host's new password opens it.
    ASSERT_NE(cam.Control("{\"cmd\":\"credentials\",\"user\":\"admin\",\"password\":\"n3w-pw\"}").find("true"),
              std::string::npos);
    Send(DeviceXml(cam, 1, "n3w-pw"));
    ASSERT_TRUE(Pump([&] { return Identified(1) && ConfigShowsCamera(1); }));
    EXPECT_EQ(host.capture.Credentials().EncryptRequests(), 1u);

    TiXmlDocument sent;
    sent.Parse(host.Configs().back().c_str());
    ASSERT_TRUE(FindDevice(sent, 1));
    EXPECT_STREQ(FindDevice(sent, 1)->Attribute("password"), "n3w-pw");
    EXPECT_EQ(FindDevice(sent, 1)->Attribute("encrypt"), nullptr);
    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile(kConfigurationFileName));
    ASSERT_TRUE(FindDevice(saved, 1));
    EXPECT_EQ(std::string(FindDevice(saved, 1)->Attribute("password")), StoredForm("n3w-pw"));
    EXPECT_STREQ(FindDevice(saved, 1)->Attribute("encrypt"), "VWF0539");
    EXPECT_EQ(ReadFile(kConfigurationFileName).find("n3w-pw"), std::string::npos);

    // A host whose encryption fails: the file keeps the last good value.
    host.capture.Credentials().ScriptCredentialAnswers({-1, -1, -1, -1});
    Send(DeviceXml(cam, 1, "other-pw"));
    host.DispatchAll();
    TiXmlDocument kept;
    ASSERT_TRUE(kept.LoadFile(kConfigurationFileName));
    ASSERT_TRUE(FindDevice(kept, 1));
    EXPECT_EQ(std::string(FindDevice(kept, 1)->Attribute("password")), StoredForm("n3w-pw"));
    host.capture.Credentials().ScriptCredentialAnswers({});
    Send(DeviceXml(cam, 1, "n3w-pw"));
    ASSERT_TRUE(Pump([&] { return Identified(1); }));

    // Close, Unload, Load, Open: the device comes back from the file and logs in at once.
    PumpFor(std::chrono::milliseconds(300));
    ::Close();
    host.Unload();
    const size_t before = cam.Requests().size();
    host.capture.Clear();
    Start();
    ASSERT_TRUE(M()->DeviceAt(1));
    EXPECT_EQ(M()->DeviceAt(1)->GetCredentials().Password(), "n3w-pw");
    EXPECT_EQ(host.capture.Credentials().DecryptRequests(), 1u);
    EXPECT_EQ(host.capture.Credentials().EncryptRequests(), 0u);
    ASSERT_TRUE(Pump([&] { return Identified(1); }));
    const std::vector<testsupport::CamsimRequest> all = cam.Requests();
    ASSERT_GT(all.size(), before);
    int failedLogins = 0, getinfo = 0;
    for (size_t i = before; i < all.size(); ++i) {
        failedLogins += all[i].Get("auth") == "failed";
        getinfo += all[i].path() == "/cgi-bin/getinfo" && all[i].status() == 200;
    }
    EXPECT_EQ(failedLogins, 0);
    EXPECT_EQ(getinfo, 1);
    EXPECT_EQ(M()->DeviceAt(1)->Model(), cam.Model());
}

class StoredCameraNames : public HostedCamera {};

TEST_F(StoredCameraNames, CutUtf8SequenceInNameOrVersionDoesNotCostTheConfiguration) {
    // Each text ends in the first byte of a two-byte sequence.
    ASSERT_NE(cam.Control("{\"cmd\":\"set\",\"getinfo\":{\"NAME\":\"KR-C2210\\udcc3\",\"VERSION\":\"2.40\\udcc3\"}}")
                  .find("true"),
              std::string::npos);
    Send(DeviceXml(cam, 1, "90807") + "<Device Number=\"2\" ipAddress=\"192.0.2.2\" Enabled=\"0\"/>");
    auto savedWithName = [](const std::string& name) {
        TiXmlDocument saved;
        if (!saved.LoadFile(kConfigurationFileName)) return false;
        TiXmlElement* d = FindDevice(saved, 1);
        return d && d->Attribute("Name") && name == d->Attribute("Name");
    };
    ASSERT_TRUE(Pump([&] { return Identified(1) && savedWithName("KR-C2210?"); })) << ReadFile(kConfigurationFileName);
    const std::string file = ReadFile(kConfigurationFileName);
    EXPECT_NE(file.find("Firmware=\"2.40?\""), std::string::npos) << file;
    EXPECT_EQ(file.find('\xc3'), std::string::npos);

    ::Close();
    host.Unload();
    host.capture.Clear();
    Start();
    ASSERT_TRUE(M()->DeviceAt(1));
    ASSERT_TRUE(M()->DeviceAt(2));
    EXPECT_EQ(M()->DeviceAt(1)->Model(), "KR-C2210?");
    EXPECT_EQ(M()->DeviceAt(1)->GetCredentials().Password(), "90807");
    EXPECT_TRUE(host.capture.LogTexts(100).empty());
    EXPECT_FALSE(mgrtest::FileExists("koridu.xml.bad"));
}

}  // namespace
