// The seven exports, driven through the stand-in host exactly as the recording host drives them.
#include <gtest/gtest.h>

#include "tests/common/PeerProcess.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/lib/HostStub.h"

namespace {

// Every test runs in a directory of its own: Open reads and writes its configuration file there.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("koridu-exports");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(oldCwd_), 0);
        testsupport::CommandOutput("rm -rf " + dir_);
    }
    std::string dir_;
    char oldCwd_[4096];
};

const char kConfig[] = "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"></Devices></Qelm>";
}  // namespace

TEST(ModuleBinary, IsElf32WithExactlySevenExports) {
    std::string file = testsupport::CommandOutput(std::string("file -L ") + KORIDU_MODULE_PATH);
    EXPECT_NE(file.find("ELF 32-bit LSB shared object"), std::string::npos) << file;
    EXPECT_NE(file.find("80386"), std::string::npos) << file;
    std::string syms = testsupport::CommandOutput(std::string("nm -D --defined-only ") + KORIDU_MODULE_PATH + " | awk '{print $3}' | sort");
    EXPECT_EQ(syms, "Close\nIOCTL\nLoad\nOpen\nRead\nUnload\nWrite\n");
}

TEST_F(Exports, LoadWritesExactlyFourInfoFields) {
    hoststub::HostStub host(0xAA, 256);
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
    std::vector<uint8_t> before = host.InfoBlock();
    ASSERT_TRUE(host.Load());
    const std::vector<uint8_t>& after = host.InfoBlock();
    std::vector<size_t> changed;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) changed.push_back(i);
    auto u32 = [&](size_t o) { return after[o] | (after[o + 1] << 8) | (after[o + 2] << 16) | (uint32_t(after[o + 3]) << 24); };
    EXPECT_EQ(u32(8), 0x150000u);
    EXPECT_EQ(u32(20), 0x2000010u);
    EXPECT_EQ(u32(24), 0x2000010u);
    EXPECT_EQ(after[54] | (after[55] << 8), 257);
    for (size_t i : changed) {
        bool inField = (i >= 8 && i < 12) || (i >= 20 && i < 28) || (i >= 54 && i < 56);
        EXPECT_TRUE(inField) << "byte " << i << " changed";
    }
    EXPECT_TRUE(host.Shutdown());
    EXPECT_TRUE(host.Errors().empty());
}

TEST_F(Exports, ExportsWithoutManagerDoNothing) {
    hoststub::HostStub host;
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH));
    const hoststub::ModuleExports& x = host.Exports();
    EXPECT_EQ(x.Open(), 0);
    EXPECT_EQ(x.Close(), 0);
    EXPECT_EQ(x.Read(), 0);  // returns at once without a manager
    EXPECT_EQ(x.Unload(), 0);
    hoststub::HostReply w = host.WriteRaw(5, 0x1000, 0, 0x1000010);
    EXPECT_FALSE(w.accepted);
    EXPECT_TRUE(w.untouched);
    hoststub::HostReply i = host.IoctlRaw(2, 5, 0x1000);
    EXPECT_TRUE(i.untouched);
    // Null blocks are ignored too.
    EXPECT_EQ(x.Load(nullptr, nullptr), 0);
    EXPECT_EQ(x.Write(nullptr, nullptr), 0);
    EXPECT_EQ(x.IOCTL(nullptr, nullptr), 0);
    EXPECT_TRUE(host.Records().All().empty());
}

TEST_F(Exports, WriteAndIoctlAcceptance) {
    hoststub::HostStub host;
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH));
    ASSERT_TRUE(host.Load());
    struct Case { const char* name; uint32_t source, type; bool empty; bool accepted; } writes[] = {
        {"ordinary document", 0, 0x1000010, false, true},
        {"from the module itself", 0x150000, 0x1000010, false, false},
        {"type without bit 0x10", 0, 0x1000000, false, false},
        {"another module's source", 0x160000, 0x10, false, true},
        {"empty payload", 0, 0x1000010, true, false},
    };
    for (const Case& c : writes)
        EXPECT_EQ(host.Write(c.empty ? std::string() : std::string(kConfig), c.type, c.source), c.accepted) << c.name;
    hoststub::HostReply nullAddress = host.WriteRaw(10, 0, 0, 0x1000010);
    EXPECT_FALSE(nullAddress.accepted);
    EXPECT_TRUE(nullAddress.untouched);

    EXPECT_FALSE(host.Ioctl(1, kConfig));
    EXPECT_FALSE(host.Ioctl(3, kConfig));
    EXPECT_TRUE(host.Ioctl(2, kConfig));
    // Code 2 with no payload is still queued (and later handles an empty document).
    EXPECT_TRUE(host.IoctlRaw(2, 0, 0).accepted);

    host.Close();
    EXPECT_FALSE(host.Write(kConfig));
    EXPECT_FALSE(host.Ioctl(2, kConfig));
    // Unload hands back what was queued and never handled.
    EXPECT_EQ(host.Unload(), 0);
    EXPECT_TRUE(host.LedgerClean()) << ::testing::PrintToString(host.OutstandingBuffers());
    EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
}

TEST_F(Exports, SecondLoadKeepsTheFirstManager) {
    hoststub::HostStub host;
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH));
    ASSERT_TRUE(host.Load());
    ASSERT_TRUE(host.Write(kConfig));
    // A second Load must not drop the queued message (its buffer would never come back).
    host.Exports().Load(host.Context(), host.InfoBlock().data());
    EXPECT_EQ(host.Unload(), 0);
    EXPECT_TRUE(host.LedgerClean());
}

TEST_F(Exports, OpenReadCloseWithConcurrentWriters) {
    hoststub::HostStub host;
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH));
    ASSERT_TRUE(host.Load());
    host.Open();
    ASSERT_TRUE(host.Records().WaitForCount(256, 1, std::chrono::seconds(5)));
    host.StartRead();
    std::vector<std::thread> writers;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                bool ok = (i % 2) ? host.Write(kConfig) : host.Ioctl(2, kConfig);
                if (ok) ++accepted;
                if (t == 0 && i == 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(accepted.load(), 100);
    // Every lent buffer comes back once its message is handled, while Read runs.
    EXPECT_TRUE(host.WaitFor([&] { return host.LedgerClean(); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(host.OutstandingBuffers());
    EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
    EXPECT_TRUE(host.LedgerClean());
    EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    std::vector<std::string> config = host.XmlTexts(256);
    ASSERT_FALSE(config.empty());
    EXPECT_NE(config[0].find("<Module Name=\"Koridu\""), std::string::npos);
}
