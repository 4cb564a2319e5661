// The stored configuration through the exports: side files that are no configuration, the last
// good copy, a linked file, hostile host texts, failed saves retried on the fake clock, and the
// device numbers the file can hold.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "tests/manager/ManagerHarness.h"

namespace {

using mgrtest::FileExists;
using mgrtest::HostConfig;
using mgrtest::ReadFile;

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The host's documents and the file begin with "<?xml ?>", which XML 1.0 itself rejects; xmllint
// judges the rest.
bool XmllintAccepts(const std::string& text) {
    const std::string body = text.rfind("<?xml ?>", 0) == 0 ? text.substr(8) : text;
    const std::string path = "xmllint-input.xml";
    if (!testsupport::WriteTextFile(path, body)) return false;
    const bool ok = testsupport::RunCommand({"xmllint", "--noout", path}) == 0;
    unlink(path.c_str());
    return ok;
}

// The numbers of the devices the running module holds.
std::set<int> Devices(CManager* m) {
    std::set<int> out;
    for (int n = 1; n <= CManager::kMaxDeviceNumber; ++n)
        if (m->DeviceAt(n)) out.insert(n);
    return out;
}

// The numbers of the Device elements of a stored file (parsed as the module reads it).
std::set<int> StoredDevices(const std::string& path) {
    std::set<int> out;
    TiXmlDocument doc;
    if (!doc.LoadFile(path.c_str())) return {-1};
    TiXmlElement* root = doc.FirstChildElement("Qelm");
    TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
    for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d; d = d->NextSiblingElement("Device")) {
        int n = 0;
        if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS) out.insert(n);
    }
    return out;
}

std::string Devs(const std::vector<int>& numbers) {
    std::string xml;
    for (int n : numbers)
        xml += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"192.0.2." + std::to_string(n) + "\" Enabled=\"0\"/>";
    return xml;
}

class Stored : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Load()); }
    void TearDown() override {
        if (host.M()) host.Unload();
        EXPECT_TRUE(host.capture.LedgerClean());
    }
    CManager* M() { return host.M(); }
    void Configure(const std::vector<int>& numbers) {
        ASSERT_TRUE(host.Ioctl(HostConfig("1", Devs(numbers))));
        host.DispatchAll();
    }
    // The module stopped and started again on the files as they are now.
    void Restart() {
        host.Unload();
        host.capture.Clear();
        ASSERT_TRUE(host.Load());
        ::Open();
    }
    std::vector<std::string> Lines(int level) const { return host.capture.LogTexts(level); }

    mgrtest::WorkDir dir;
    mgrtest::Host host;
};

TEST_F(Stored, SideFilesThatAreNoConfigurationAreSetAsideAndTheFileIsUsed) {
    ::Open();
    Configure({2, 5});
    const std::string saved = ReadFile(kConfigurationFileName);
    ASSERT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2, 5}));
    ASSERT_TRUE(testsupport::WriteTextFile("other.xml", "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">" + Devs({9}) +
                                                            "</Devices></Qelm>"));
    struct Case {
        std::string name;
        std::string text;  // empty: a link to other.xml
    };
    std::vector<Case> cases;
    // What a power cut can leave of a save: its first bytes, or the declaration and zeros.
    for (size_t n = 1; n <= 10; ++n) cases.push_back({"torn after " + std::to_string(n) + " bytes", saved.substr(0, n)});
    cases.push_back({"declaration and NUL bytes", "<?xml ?>\n" + std::string(4096, '\0')});
    cases.push_back({"configuration and NUL bytes", saved + std::string(512, '\0')});
    cases.push_back({"another document", "<foo/>"});
    cases.push_back({"configuration without Delta", "<Qelm><Devices ID=\"1376256\">" + Devs({9}) + "</Devices></Qelm>"});
    cases.push_back({"Delta that is no integer", "<Qelm Delta=\"x\"><Devices ID=\"1376256\">" + Devs({9}) + "</Devices></Qelm>"});
    cases.push_back({"link to another configuration", ""});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.text.empty())
            ASSERT_EQ(symlink("other.xml", "koridu.xml.pending"), 0);
        else
            ASSERT_TRUE(testsupport::WriteTextFile("koridu.xml.pending", c.text));
        Restart();
        EXPECT_EQ(Devices(M()), (std::set<int>{2, 5}));
        EXPECT_FALSE(FileExists("koridu.xml.pending"));
        // Numbered names: none of the earlier ones is written over.
        const std::string bad = "koridu.xml.pending.bad" + (i ? "." + std::to_string(i) : std::string());
        if (c.text.empty()) {
            EXPECT_TRUE(IsLink(bad));
            EXPECT_EQ(LinkTarget(bad), "other.xml");
        } else {
            EXPECT_EQ(ReadFile(bad), c.text);
        }
        for (size_t j = 0; j < i; ++j) {
            if (!cases[j].text.empty()) {
                EXPECT_EQ(ReadFile("koridu.xml.pending.bad" + (j ? "." + std::to_string(j) : std::string())), cases[j].text);
            }
        }
        const auto lines = Lines(100);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Configuration file koridu.xml.pending could not be loaded; kept as " + bad + ".");
        EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2, 5}));
    }
    EXPECT_EQ(StoredDevices("other.xml"), (std::set<int>{9}));
}

TEST_F(Stored, AGoodSideFileWins) {
    ::Open();
    Configure({2});
    const std::string side = "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">" + Devs({7}) + "</Devices></Qelm>";
    ASSERT_TRUE(testsupport::WriteTextFile("koridu.xml.pending", side));
    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{7}));
    EXPECT_FALSE(FileExists("koridu.xml.pending"));
    // The file it replaced was the last good copy until the configuration was saved again.
    EXPECT_EQ(ReadFile("koridu.xml.prev"), side);
    EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{7}));
    EXPECT_TRUE(Lines(100).empty());
}

TEST_F(Stored, TheLastGoodCopyIsUsedWhenTheFileDoesNotLoad) {
    ::Open();
    Configure({2});
    Configure({3});  // the file now holds 2 and 3, its last good copy 2
    ASSERT_EQ(StoredDevices("koridu.xml.prev"), (std::set<int>{2}));
    const std::string torn = ReadFile(kConfigurationFileName).substr(0, 40);
    ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, torn));
    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{2}));
    EXPECT_EQ(ReadFile("koridu.xml.bad"), torn);
    EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2}));
    EXPECT_TRUE(host.capture.HasLog("Configuration taken from its last good copy koridu.xml.prev.", 100));

    // A second file that does not load is kept beside the first, not over it.
    ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, "<Qelm"));
    Restart();
    EXPECT_EQ(ReadFile("koridu.xml.bad"), torn);
    EXPECT_EQ(ReadFile("koridu.xml.bad.1"), "<Qelm");
    EXPECT_EQ(Devices(M()), (std::set<int>{2}));
}

TEST_F(Stored, ALinkedFileIsSavedAtItsTargetAndStaysALink) {
    ASSERT_EQ(mkdir("conf", 0700), 0);
    ASSERT_TRUE(testsupport::WriteTextFile("conf/real.xml",
                                           "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">" + Devs({4}) + "</Devices></Qelm>"));
    ASSERT_EQ(symlink("conf/real.xml", kConfigurationFileName), 0);
    ::Open();
    EXPECT_EQ(Devices(M()), (std::set<int>{4}));
    Configure({6});
    EXPECT_TRUE(IsLink(kConfigurationFileName));
    EXPECT_EQ(LinkTarget(kConfigurationFileName), "conf/real.xml");
    EXPECT_EQ(StoredDevices("conf/real.xml"), (std::set<int>{4, 6}));
    EXPECT_EQ(StoredDevices("conf/real.xml.prev"), (std::set<int>{4}));
    EXPECT_FALSE(FileExists("koridu.xml.pending"));
    EXPECT_FALSE(FileExists("conf/real.xml.pending"));

    // Its side file is beside the target, and is not followed either.
    ASSERT_TRUE(testsupport::WriteTextFile("elsewhere.xml",
                                           "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">" + Devs({9}) + "</Devices></Qelm>"));
    ASSERT_EQ(symlink("../elsewhere.xml", "conf/real.xml.pending"), 0);
    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{4, 6}));
    EXPECT_TRUE(IsLink("conf/real.xml.pending.bad"));
    EXPECT_TRUE(IsLink(kConfigurationFileName));
    EXPECT_EQ(StoredDevices("elsewhere.xml"), (std::set<int>{9}));
}

TEST_F(Stored, HostTextsThatAreNoXmlTextStillLoadBack) {
    ::Open();
    // A cut UTF-8 sequence followed by a control character, a byte that is never UTF-8, and
    // control characters that the writer would put in as references XML does not allow.
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"3\" ipAddress=\"192.0.2.3\" Enabled=\"0\" Name=\"x\xe2\x82\x01\" "
                                           "username=\"adm\xffin\" TlsCaFile=\"ca&#x01;\x1b.pem\"/>"
                                           "<Device Number=\"4\" ipAddress=\"192.0.2.4\" Enabled=\"0\"/>")));
    host.DispatchAll();
    const std::string file = ReadFile(kConfigurationFileName);
    EXPECT_TRUE(XmllintAccepts(file)) << file;
    EXPECT_EQ(file.find("&#x"), std::string::npos) << file;
    EXPECT_NE(file.find("Name=\"x??\""), std::string::npos) << file;
    ASSERT_FALSE(host.Configs().empty());
    EXPECT_TRUE(XmllintAccepts(host.Configs().back()));

    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{3, 4}));
    EXPECT_EQ(M()->DeviceAt(3)->Model(), "x??");
    EXPECT_EQ(M()->DeviceAt(3)->GetCredentials().UserName(), "adm?in");
    EXPECT_TRUE(Lines(100).empty());
    EXPECT_FALSE(FileExists("koridu.xml.bad"));
}

TEST_F(Stored, DeviceNumbersBeyondWhatTheFileHoldsAreRefusedWithOneLinePerDocument) {
    ::Open();
    std::string many;
    for (int n = 256; n < 256 + 10000; ++n) many += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"192.0.2.1\"/>";
    ASSERT_TRUE(host.Ioctl(HostConfig("1", many + Devs({255}))));
    host.DispatchAll();
    EXPECT_EQ(Devices(M()), (std::set<int>{255}));
    const auto lines = Lines(100);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Configuration: 10000 Device element(s) skipped: the Number must be 1 to 255.");
    EXPECT_NE(ReadFile(kConfigurationFileName).find("MaxDevices=\"255\""), std::string::npos);
    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{255}));
}

// Drops the calling thread's right to write where the permission bits say no, so that a
// read-only folder is read-only also for a test that runs as root.
class WithoutDacOverride {
public:
    WithoutDacOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutDacOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

class StoredOnFakeClock : public Stored {
protected:
    void SetUp() override {
        ipcam::SetClockSource(&clock);
        Stored::SetUp();
        ::Open();
        M()->SetPollWait(&wait);
    }
    void TearDown() override {
        chmod(dir.Path().c_str(), 0700);
        Stored::TearDown();
        ipcam::SetClockSource(nullptr);
    }
    // Poll passes until the fake clock has moved by at least ms.
    void PollFor(int64_t ms) {
        const int64_t end = ipcam::MonoMillis() + ms;
        while (ipcam::MonoMillis() < end) M()->Poll(0);
    }
    std::vector<std::string> SaveLines() const {
        std::vector<std::string> out;
        for (const std::string& l : host.capture.LogTexts(0))
            if (l.find("Configuration not saved") != std::string::npos || l.find("Configuration saved again") != std::string::npos)
                out.push_back(l);
        return out;
    }

    ipcam::FakeClock clock;
    mgrtest::ScriptedWait wait{&clock};
};

TEST_F(StoredOnFakeClock, AFailedSaveIsRetriedEveryTenSecondsUntilItSucceeds) {
    Configure({2});
    ASSERT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2}));
    host.capture.Clear();
    const std::string denied = std::string("create error 13 - ") + strerror(EACCES);
    const std::string tooLarge = std::string("write error 27 - ") + strerror(EFBIG);
    {
        // A read-only folder: every change fails alike, and is logged once.
        WithoutDacOverride asOthers;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
        Configure({3});
        PollFor(4000);
        Configure({4});
        PollFor(5000);
        EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2}));
        EXPECT_EQ(SaveLines(), (std::vector<std::string>{"Configuration not saved: " + denied + " (retried every 10 s)"}));
        for (int i = 0; i < 3; ++i) PollFor(10000);
        EXPECT_EQ(SaveLines().size(), 1u);

        // Writable, but the disk is full: another kind of failure, one more line.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
        struct rlimit saved, small;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        small = saved;
        small.rlim_cur = 64;
        sighandler_t old = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        PollFor(10000);
        Configure({5});
        PollFor(10000);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old);
        EXPECT_EQ(SaveLines(), (std::vector<std::string>{"Configuration not saved: " + denied + " (retried every 10 s)",
                                                         "Configuration not saved: " + tooLarge + " (retried every 10 s)"}));
        EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2}));
        EXPECT_FALSE(FileExists("koridu.xml.pending"));
    }

    // Room again: within the next 10 s everything changed meanwhile is on disk, without another
    // change from the host.
    PollFor(10000);
    EXPECT_EQ(StoredDevices(kConfigurationFileName), (std::set<int>{2, 3, 4, 5}));
    EXPECT_EQ(SaveLines().size(), 3u);
    EXPECT_EQ(SaveLines().back(), "Configuration saved again.");
    const size_t configs = host.Configs().size();
    PollFor(60000);
    EXPECT_EQ(SaveLines().size(), 3u);
    EXPECT_EQ(host.Configs().size(), configs);  // the retries save, they send nothing
    Restart();
    EXPECT_EQ(Devices(M()), (std::set<int>{2, 3, 4, 5}));
}

}  // namespace
