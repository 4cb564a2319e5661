// The in-process record capture: module code that talks to the host without a manager.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <string>
#include <thread>
#include <vector>

#include "core/HostRecord.h"
#include "core/Log.h"
#include "tests/common/RecordCapture.h"

TEST(RecordCapture, TakesLogLinesDocumentsFramesAndReturns) {
    testsupport::RecordCapture capture;
    LogMessage(25, "Device(%d): %s", 3, "a <b> & c");
    LogMessage(0, "never sent");
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlElement("Qelm"));
    SendXmlDocument(doc, ipcam::kKindStatus);
    const std::string frame("\0\0\0\1\x65\x88", 6);
    SendVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0x01150100, 1700000000, 7, 64, 1, 0x80, 0, nullptr);
    char own[8];
    ReleaseHostBuffer(own);  // not a lent buffer: returns are not checked until one is lent

    ASSERT_EQ(capture.LogLines().size(), 1u);
    EXPECT_EQ(capture.LogLines()[0].level, 25);
    EXPECT_EQ(capture.LogLines()[0].text, "Device(3): a <b> & c");
    EXPECT_TRUE(capture.HasLog("Device(3)", 25));
    EXPECT_EQ(capture.LogTexts(50).size(), 0u);
    ASSERT_EQ(capture.XmlTexts(ipcam::kKindStatus).size(), 1u);
    EXPECT_NE(capture.XmlTexts(ipcam::kKindStatus)[0].find("<Qelm"), std::string::npos);
    auto frames = capture.Frames(0x01150100);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, frame);
    EXPECT_EQ(frames[0].header.frameFlags, 0x80);
    EXPECT_EQ(capture.Count(ipcam::kKindRelease), 1u);
    EXPECT_TRUE(capture.Errors().empty()) << ::testing::PrintToString(capture.Errors());

    capture.Clear();
    EXPECT_TRUE(capture.All().empty());
}

TEST(RecordCapture, LentBuffersMustComeBackOnce) {
    testsupport::RecordCapture capture;
    void* a = capture.LendBuffer("<Qelm/>");
    void* b = capture.LendBuffer("<Qelm/>");
    ReleaseHostBuffer(a);
    EXPECT_FALSE(capture.LedgerClean());
    EXPECT_EQ(capture.OutstandingBuffers().size(), 1u);
    ReleaseHostBuffer(b);
    EXPECT_TRUE(capture.LedgerClean());
    ReleaseHostBuffer(b);
    EXPECT_FALSE(capture.LedgerClean());
    ASSERT_EQ(capture.Errors().size(), 1u);
    EXPECT_NE(capture.Errors()[0].find("returned twice"), std::string::npos);
}

TEST(RecordCapture, InnermostCaptureReceivesAndUninstallRestores) {
    testsupport::RecordCapture outer;
    {
        testsupport::RecordCapture inner;
        LogMessage(25, "inner");
        EXPECT_EQ(inner.LogLines().size(), 1u);
        EXPECT_EQ(outer.LogLines().size(), 0u);
    }
    LogMessage(25, "outer");
    ASSERT_EQ(outer.LogLines().size(), 1u);
    EXPECT_EQ(outer.LogLines()[0].text, "outer");
}

TEST(RecordCapture, NothingIsCapturedAfterItIsGone) {
    {
        testsupport::RecordCapture capture;
    }
    EXPECT_EQ(ipcam::CurrentHostCallback(), nullptr);
}

TEST(RecordCapture, AnswersCredentialRequests) {
    testsupport::RecordCapture capture;
    capture.Credentials().ScriptCredentialAnswers({-1});
    std::vector<char> buffer(32, 0);
    ipcam::HostRecord r{};
    r.recordSize = 184;
    r.recordCount = 1;
    r.kind = ipcam::kKindCredential;
    r.type = ipcam::kTypeEncrypt;
    r.source = ipcam::ModuleId;
    r.payload = ipcam::HostAddress(buffer.data());
    r.payloadLength = 32;
    r.partSize = 152;
    r.partCount = 1;
    r.dataLength = 2;
    buffer[0] = 'p';
    buffer[1] = 'w';
    ipcam::HostCallback cb = ipcam::CurrentHostCallback();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb(&r, 0), -1);
    EXPECT_EQ(cb(&r, 0), 0);
    EXPECT_EQ(std::string(buffer.data(), r.dataLength), hoststub::EncryptTransform("pw"));
    EXPECT_EQ(capture.Credentials().EncryptRequests(), 2u);
}
