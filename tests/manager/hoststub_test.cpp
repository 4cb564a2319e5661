// The built module, loaded by the stand-in host: configuration at Open, a Read/Close cycle, and a
// process that already holds more descriptors than select can watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "core/Credentials.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/CredentialService.h"
#include "tools/host/lib/HostStub.h"

namespace {

using mgrtest::FileExists;
using mgrtest::ReadFile;

// Leaves out the document that announces the module, so the counts in the tests cover device
// configurations alone. After an Open the result holds one entry, and an applied change makes it
// two.
std::vector<std::string> Configs(hoststub::HostStub& host) {
    std::vector<std::string> out;
    for (const std::string& t : host.XmlTexts(ipcam::kKindConfig))
        if (t.find("<Modules>") == std::string::npos) out.push_back(t);
    return out;
}

// Loads the built module for each test and shuts it down afterwards. The work directory is
// declared before the host, so it is created first and outlives it.
class StubHost : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so the tests can rely on a loaded module.
        ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
        ASSERT_TRUE(host.Load());
    }
    void TearDown() override {
        // Shutdown comes before the two checks below, so that buffers returned and errors raised
        // while stopping are counted too.
        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean()) << ::testing::PrintToString(host.OutstandingBuffers());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }
    mgrtest::WorkDir dir;
    hoststub::HostStub host;
};

TEST_F(StubHost, OpenWithoutFileSendsAndWritesTheDefault) {
    host.Open();
    auto docs = host.XmlTexts(ipcam::kKindConfig);
    // The order matters: the module announcement comes first, then the default configuration.
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_NE(docs[0].find("<Modules><Module Name=\"Koridu\""), std::string::npos);
    EXPECT_NE(docs[1].find("<Devices ID=\"1376256\" Description=\"Orvane/Orvane-Pro\" MaxDevices=\"255\" DefaultPort=\"80\" "
                           "DefaultUsername=\"admin\" DefaultPassword=\"90807\" />"),
              std::string::npos)
        << docs[1];
    EXPECT_TRUE(FileExists(kConfigurationFileName));
}

TEST_F(StubHost, OpenWithCorruptFileKeepsItAside) {
    // The text breaks off inside an attribute, as a half-written file would, so it cannot be
    // parsed.
    ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, "<Qelm Delta=\"0\"><Devices ID="));
    host.Open();
    EXPECT_EQ(ReadFile("koridu.xml.bad"), "<Qelm Delta=\"0\"><Devices ID=");
    bool logged = false;
    // One line at level 100 is enough; its wording is not checked.
    for (const hoststub::LogLine& l : host.LogLines()) logged |= l.level == 100;
    EXPECT_TRUE(logged);
    ASSERT_EQ(Configs(host).size(), 1u);
    // The space after "<Device" keeps the search from matching the "<Devices" element, which is
    // still present.
    EXPECT_EQ(Configs(host)[0].find("<Device "), std::string::npos);
    TiXmlDocument saved;
    // A parseable file must have taken the place of the corrupt one.
    EXPECT_TRUE(saved.LoadFile(kConfigurationFileName));
}

// Follows a password in both directions: the file holds it encrypted and the host receives it in
// clear. Afterwards a second device is added while Read is running, and Close must end that Read
// promptly.
TEST_F(StubHost, OpenWithGoodFileCreatesItsDevicesAndRunsUntilClose) {
    const std::string stored =
        Base64Encode(hoststub::EncryptTransform(std::string(ipcam::kCredentialMarker) + "cam-pass"));
    ASSERT_TRUE(testsupport::WriteTextFile(
        kConfigurationFileName, "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\"><Device Number=\"4\" "
                                "ipAddress=\"192.0.2.4\" username=\"admin\" password=\"" +
                                    stored + "\" encrypt=\"VWF0539\"/></Devices></Qelm>"));
    host.Open();
    ASSERT_EQ(Configs(host).size(), 1u);
    {
        TiXmlDocument sent;
        sent.Parse(Configs(host)[0].c_str());
        // The element belongs to the parsed document, so it is used within this block only.
        TiXmlElement* d4 = mgrtest::FindDevice(sent, 4);
        ASSERT_TRUE(d4) << Configs(host)[0];
        EXPECT_STREQ(d4->Attribute("ipAddress"), "192.0.2.4");
        EXPECT_STREQ(d4->Attribute("username"), "admin");
        EXPECT_STREQ(d4->Attribute("password"), "cam-pass");
        // The host's copy carries the clear password, so it must not be marked as encrypted.
        EXPECT_EQ(d4->Attribute("encrypt"), nullptr);
    }
    EXPECT_EQ(host.Credentials().DecryptRequests(), 1u);

    host.StartRead();
    ASSERT_TRUE(host.SendConfig("<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"6\" "
                                "ipAddress=\"192.0.2.6\" username=\"u\" password=\"new-pass\"/></Devices></Qelm>"));
    // Read handles the configuration on its own time, hence the wait. Two documents are expected:
    // the one from Open and the one following this change.
    ASSERT_TRUE(host.WaitFor([&] { return Configs(host).size() == 2; }, std::chrono::seconds(10)));
    // One request, for "new-pass". The password loaded from the file keeps its stored form and is
    // not encrypted again, which is why the exact stored text is looked for in the file below.
    EXPECT_EQ(host.Credentials().EncryptRequests(), 1u);
    const std::string file = ReadFile(kConfigurationFileName);
    EXPECT_EQ(file.find("new-pass"), std::string::npos);
    EXPECT_EQ(file.find("cam-pass"), std::string::npos);
    EXPECT_NE(file.find(stored), std::string::npos);

    // Taken before Close, so the limit covers the whole way from the close request to the end of
    // Read.
    const auto t0 = std::chrono::steady_clock::now();
    host.Close();
    EXPECT_TRUE(host.JoinRead(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

// More descriptors open than select could watch, before the module is even loaded.
TEST(ManyDescriptors, LoopRunsAndWatchesDescriptorsAboveTheSelectLimit) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The loop below needs descriptors up to FD_SETSIZE + 50, which is 1074 where FD_SETSIZE is
    // 1024; 1200 leaves room for the pipe and the module's own.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
    struct rlimit raised = limit;
    // Raises the soft limit to at most 4096 and never above the hard one: a hard limit of 2048
    // gives 2048.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fds;
    // open returns the lowest free number, so holding each descriptor makes the numbers climb
    // until the low range is used up.
    while (fds.empty() || fds.back() < FD_SETSIZE + 50) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0);  // above the limit too
    ASSERT_GE(quiet[0], FD_SETSIZE);
    {
        mgrtest::WorkDir dir;
        // The built module in the stand-in host: a whole Open, Read, configuration, Close cycle.
        {
            hoststub::HostStub host;
            ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
            ASSERT_TRUE(host.Load());
            host.Open();
            host.StartRead();
            // Enabled, with a free local port as its address, so the device is set up without a
            // real camera.
            ASSERT_TRUE(host.SendConfig("<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" "
                                        "ipAddress=\"127.0.0.1\" Port=\"" +
                                        std::to_string(testsupport::FreeTcpPort("127.0.0.1")) +
                                        "\" Enabled=\"1\"/></Devices></Qelm>"));
            EXPECT_TRUE(host.WaitFor([&] { return Configs(host).size() == 2; }, std::chrono::seconds(10)));
            EXPECT_TRUE(host.Shutdown(std::chrono::seconds(10)));
            EXPECT_TRUE(host.LedgerClean());
            EXPECT_TRUE(FileExists(kConfigurationFileName));
        }
        // In the test process: a device's descriptor far above select's limit is watched like
        // another device's low one.
        {
            // This host exposes the manager itself, so the test can set the watched descriptors
            // and call Poll directly.
            mgrtest::Host host;
            ASSERT_TRUE(host.Load());
            ::Open();
            ASSERT_TRUE(host.Ioctl(mgrtest::HostConfig("1", "<Device Number=\"1\" ipAddress=\"a\" Enabled=\"1\"/>"
                                                            "<Device Number=\"2\" ipAddress=\"b\" Enabled=\"1\"/>")));
            // Ioctl queues the configuration; the devices exist once it has been dispatched, which
            // the DeviceAt calls below depend on.
            host.DispatchAll();
            host.M()->DeviceAt(1)->test.watchFd = quiet[0];
            host.M()->DeviceAt(2)->test.watchFd = fds.front();  // /dev/null: always readable
            // A pass with the pipe still empty: device 2 must be reported ready and device 1 not,
            // although both are watched.
            host.M()->Poll(0);
            EXPECT_EQ(host.M()->DeviceAt(1)->test.watchReady, 0);
            EXPECT_EQ(host.M()->DeviceAt(2)->test.watchReady, 1);
            // Makes the high descriptor readable. Nothing else changes between the passes, so the
            // ready count of device 1 must come from this byte.
            ASSERT_EQ(write(quiet[1], "x", 1), 1);
            host.M()->Poll(0);
            EXPECT_EQ(host.M()->DeviceAt(1)->test.watchReady, 1);
            EXPECT_EQ(host.M()->DeviceAt(2)->test.processCalls, 2);
            EXPECT_EQ(host.M()->DeviceAt(1)->test.timerCalls, 2);
            for (const std::string& line : host.capture.LogTexts(50))
                EXPECT_EQ(line.find("limit"), std::string::npos) << line;
            // Unloads while the watched descriptors are still open; they are closed after this
            // block.
            host.Unload();
        }
    }
    close(quiet[0]);
    close(quiet[1]);
    for (int fd : fds) close(fd);
    // Puts the original soft limit back, since it applies to the whole process and later tests
    // share it.
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
