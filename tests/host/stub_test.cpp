// The stand-in host driving a module: a small module of our own for the host's side of the
// interface, and the real module for loading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/lib/HostStub.h"

using namespace std::chrono_literals;

namespace {
class StubTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.LoadModule(HOST_FAKE_MODULE_PATH)) << host_.LastError(); }
    void Start() {
        ASSERT_TRUE(host_.Load());
        host_.Open();
        host_.StartRead();
    }
    bool WaitLog(const std::string& fragment) { return host_.Records().WaitForLog(fragment, 10s); }
    hoststub::HostStub host_{0xAA, 256};
};
}  // namespace

TEST_F(StubTest, LoadHandsOverTheCallBackAndTheInformationBlock) {
    ASSERT_TRUE(host_.Load());
    EXPECT_EQ(host_.Context()[3], ipcam::HostAddress(reinterpret_cast<const void*>(&hoststub::HostStub::Callback)));
    uint32_t id;
    std::memcpy(&id, host_.InfoBlock().data() + 8, 4);
    EXPECT_EQ(id, ipcam::ModuleId);
    EXPECT_EQ(host_.InfoBlock()[7], 0xAA);
    EXPECT_EQ(host_.InfoBlock().size(), 256u);
    host_.Open();
    EXPECT_EQ(host_.XmlTexts(ipcam::kKindConfig).size(), 1u);
}

TEST_F(StubTest, RequestsCarryLengthAddressSourceAndType) {
    Start();
    ASSERT_TRUE(host_.Write("<Qelm>write-one</Qelm>"));
    ASSERT_TRUE(host_.Ioctl(2, "<Qelm>ioctl-one</Qelm>"));
    EXPECT_TRUE(WaitLog("write length=22 text=<Qelm>write-one</Qelm>"));
    EXPECT_TRUE(WaitLog("ioctl length=22 text=<Qelm>ioctl-one</Qelm>"));
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_TRUE(host_.LedgerClean()) << ::testing::PrintToString(host_.OutstandingBuffers());
    EXPECT_EQ(host_.Ledger().ReturnedCount(), 2u);
    EXPECT_TRUE(host_.Errors().empty()) << ::testing::PrintToString(host_.Errors());
}

TEST_F(StubTest, RefusedRequestsLeaveTheReplyUntouchedAndTheBufferWithTheHost) {
    Start();
    EXPECT_FALSE(host_.Write("<Qelm/>", ipcam::kTypeXml, ipcam::ModuleId));  // from the module itself
    EXPECT_FALSE(host_.Write("<Qelm/>", 0x1000000));                          // no 0x10 bit
    EXPECT_FALSE(host_.Ioctl(3, "<Qelm/>"));
    hoststub::HostReply r = host_.WriteRaw(7, 0, 0, ipcam::kTypeXml);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.untouched);
    r = host_.IoctlRaw(2, 0, 0);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.untouched);
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_EQ(host_.Ledger().LentCount(), 3u);
    EXPECT_TRUE(host_.LedgerClean()) << ::testing::PrintToString(host_.OutstandingBuffers());
}

TEST_F(StubTest, LedgerFaultsAreReported) {
    Start();
    ASSERT_TRUE(host_.Write("<Qelm>double-return</Qelm>"));
    ASSERT_TRUE(host_.Write("<Qelm>keep-buffer</Qelm>"));
    ASSERT_TRUE(host_.Write("<Qelm>return-unknown</Qelm>"));
    EXPECT_TRUE(WaitLog("return-unknown"));
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_FALSE(host_.LedgerClean());
    ASSERT_EQ(host_.OutstandingBuffers().size(), 1u);
    EXPECT_NE(host_.OutstandingBuffers()[0].find("keep-buffer"), std::string::npos);
    const std::string errors = ::testing::PrintToString(host_.Errors());
    EXPECT_NE(errors.find("returned twice"), std::string::npos) << errors;
    EXPECT_NE(errors.find("unknown buffer 0x00001234"), std::string::npos) << errors;
}

TEST_F(StubTest, CredentialRequestsAreAnsweredInTheModulesBuffer) {
    Start();
    host_.ScriptCredentialAnswers({-5});
    ASSERT_TRUE(host_.Write("<Qelm>encrypt-hello</Qelm>"));
    EXPECT_TRUE(WaitLog("credential result=-5"));
    ASSERT_TRUE(host_.Write("<Qelm>encrypt-hello encrypt-small</Qelm>"));
    EXPECT_TRUE(WaitLog("credential result=0 answer=" + hoststub::EncryptTransform("hello")));
    EXPECT_TRUE(WaitLog("credential result=10 answer="));
    EXPECT_EQ(host_.Credentials().EncryptRequests(), 3u);
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_TRUE(host_.Errors().empty()) << ::testing::PrintToString(host_.Errors());
}

TEST_F(StubTest, FramesAreKeptPerFrameAddress) {
    Start();
    ASSERT_TRUE(host_.Write("<Qelm>frames-h264 frames-audio</Qelm>"));
    const uint32_t video = ipcam::ModuleId | (1u << 8), audio = video | 16;
    EXPECT_TRUE(host_.WaitFor([&] { return host_.Frames(video).size() == 2 && host_.Frames(audio).size() == 1; }, 10s));
    auto frames = host_.Frames(video);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.frameType, 1);
    EXPECT_EQ(frames[0].payload.substr(0, 5), std::string("\0\0\0\1\x67", 5));
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_TRUE(host_.Errors().empty()) << ::testing::PrintToString(host_.Errors());
}

TEST_F(StubTest, BadRecordsAreErrors) {
    Start();
    ASSERT_TRUE(host_.Write("<Qelm>bad-record</Qelm>"));
    EXPECT_TRUE(host_.Records().WaitForCount(ipcam::kKindStatus, 1, 10s));
    ASSERT_TRUE(host_.Shutdown());
    ASSERT_EQ(host_.Errors().size(), 1u);
    EXPECT_NE(host_.Errors()[0].find("record size 100"), std::string::npos) << host_.Errors()[0];
}

TEST_F(StubTest, WritesFromFourThreadsWhileReadRuns) {
    Start();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(host_.Write("<Qelm>w" + std::to_string(t) + "-" + std::to_string(i) + " status</Qelm>"));
                if (i % 10 == 0) {
                    EXPECT_TRUE(host_.Ioctl(2, "<Qelm/>"));
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(host_.WaitFor([&] { return host_.Ledger().ReturnedCount() == 220; }, 20s));
    ASSERT_TRUE(host_.Shutdown());
    EXPECT_EQ(host_.Records().Count(ipcam::kKindStatus), 200u);
    EXPECT_TRUE(host_.LedgerClean());
    EXPECT_TRUE(host_.Errors().empty()) << ::testing::PrintToString(host_.Errors());
}

TEST_F(StubTest, OnlyOneHostServesTheCallBack) {
    ASSERT_TRUE(host_.Load());
    hoststub::HostStub second;
    ASSERT_TRUE(second.LoadModule(HOST_FAKE_MODULE_PATH));
    EXPECT_FALSE(second.Load());
    EXPECT_NE(second.LastError().find("another host"), std::string::npos);
    host_.Unload();
    EXPECT_TRUE(second.Load());
    second.Unload();
}

TEST(StubLoading, MissingModuleOrExportsAreReported) {
    hoststub::HostStub host;
    EXPECT_FALSE(host.LoadModule("/nonexistent/libnone.so"));
    EXPECT_NE(host.LastError().find("dlopen"), std::string::npos);
    EXPECT_FALSE(host.Load());
    // A shared object without the exports.
    EXPECT_FALSE(host.LoadModule("libm.so.6"));
    EXPECT_NE(host.LastError().find("missing export Load"), std::string::npos) << host.LastError();
    EXPECT_FALSE(host.ModuleLoaded());
}

TEST(StubLoading, RealModuleLoadsAndUnloads) {
    hoststub::HostStub host(0xAA);
    ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
    for (auto fn : {reinterpret_cast<void*>(host.Exports().Load), reinterpret_cast<void*>(host.Exports().Unload),
                    reinterpret_cast<void*>(host.Exports().Open), reinterpret_cast<void*>(host.Exports().Close),
                    reinterpret_cast<void*>(host.Exports().Read), reinterpret_cast<void*>(host.Exports().Write),
                    reinterpret_cast<void*>(host.Exports().IOCTL)})
        EXPECT_NE(fn, nullptr);
    ASSERT_TRUE(host.Load());
    EXPECT_EQ(host.Unload(), 0);
    host.UnloadModule();
    EXPECT_FALSE(host.ModuleLoaded());
    EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
}
