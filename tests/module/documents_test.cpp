// Log lines, the module description and the status and event documents, as the host receives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/Clock.h"
#include "core/HostDocuments.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "tests/common/PeerProcess.h"

namespace {
struct Doc {
    uint32_t kind;
    std::string text;
};
std::vector<Doc> g_docs;

int Capture(ipcam::HostRecord* r, int) {
    EXPECT_EQ(r->recordSize, 184u);
    EXPECT_EQ(r->recordCount, 1u);
    EXPECT_EQ(r->type, ipcam::kTypeXml);
    EXPECT_EQ(r->source, ipcam::ModuleId);
    g_docs.push_back({r->kind, std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(r->payload)), r->payloadLength)});
    return 0;
}

// The host's documents begin with "<?xml ?>", which XML 1.0 itself rejects; drop it and let
// xmllint judge the rest.
bool WellFormed(const std::string& text) {
    std::string body = text.rfind("<?xml ?>", 0) == 0 ? text.substr(8) : text;
    const std::string path = testsupport::MakeTempFile("koridu-doc");
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    bool ok = system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
    unlink(path.c_str());
    return ok;
}

class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        g_docs.clear();
        ipcam::SetHostCallbackOverride(&Capture);
        ipcam::SetClockSource(&clock_);
    }
    void TearDown() override {
        ipcam::SetHostCallbackOverride(nullptr);
        ipcam::SetClockSource(nullptr);
        for (const Doc& d : g_docs) EXPECT_TRUE(WellFormed(d.text)) << d.text;
    }
    ipcam::FakeClock clock_{1700000000};
};
}  // namespace

TEST_F(Documents, ModuleDescriptionIsExact) {
    SendModuleDescription();
    ASSERT_EQ(g_docs.size(), 1u);
    EXPECT_EQ(g_docs[0].kind, 256u);
    EXPECT_EQ(g_docs[0].text,
              "<?xml ?><Qelm Delta=\"0\"><Modules><Module Name=\"Koridu\" ID=\"1376256\" Version=\"23.09.9.0\" />"
              "</Modules></Qelm>");
}

TEST_F(Documents, LogLevelsCutAndEscaping) {
    LogMessage(0, "%s", "never sent");
    EXPECT_TRUE(g_docs.empty());
    std::string long600(600, 'a');
    LogMessage(25, "%s", long600.c_str());
    ASSERT_EQ(g_docs.size(), 1u);
    EXPECT_EQ(g_docs[0].kind, 64u);
    EXPECT_EQ(g_docs[0].text, "<?xml ?><log_msg level=\"25\">" + std::string(509, 'a') + "</log_msg>");
    LogMessage(75, "%s", "a<b&c");
    EXPECT_NE(g_docs[1].text.find("a&lt;b&amp;c"), std::string::npos);
}

TEST_F(Documents, HostileTextStaysWellFormed) {
    // Control characters, broken UTF-8 and a multi-byte character across the 509 cut.
    std::string hostile = "bell\x07 nul-ish\x01 esc\x1b bad\xff\xfe utf8 \xc3\xa9 ref &#x1; open &#xZZ lone \xc3";
    LogMessage(50, "camera said: %s", hostile.c_str());
    std::string edge(508, 'x');
    edge += "\xe2\x82\xac";  // a euro sign straddling byte 509
    LogMessage(50, "%s", edge.c_str());
    ASSERT_EQ(g_docs.size(), 2u);
    EXPECT_EQ(g_docs[1].text, "<?xml ?><log_msg level=\"50\">" + std::string(508, 'x') + "</log_msg>");
}

// Texts from cameras and the host reach every document, not only log lines: a device name with
// control characters or broken UTF-8 must not make the status or configuration ill-formed.
TEST_F(Documents, HostileAttributeAndElementTextStayWellFormed) {
    TiXmlElement device("Device");
    device.SetAttribute("Number", 2);
    device.SetAttribute("Name", "a\x01" "b\tc\xff" "d \xc3\xa9 \xef\xbf\xbe &#x1;");
    device.LinkEndChild(new TiXmlText("t\x1bu\xc3"));
    SendDeviceStatus(device);
    ASSERT_EQ(g_docs.size(), 1u);
    EXPECT_EQ(g_docs[0].text,
              "<?xml ?><Qelm><Devices ID=\"1376256\"><Device Number=\"2\" Name=\"a?b&#x09;c?d \xc3\xa9 ??? "
              "&amp;#x1;\">t?u?</Device></Devices></Qelm>");
}

TEST_F(Documents, StatusSenders) {
    struct Case {
        const char* name;
        std::function<void()> send;
        const char* expect;  // "" means nothing is sent
    } cases[] = {
        {"motion on stream 1", [] { SendMotionEvent(3, 1, 1, 1, 5, 6); }, ""},
        {"motion on stream 0", [] { SendMotionEvent(3, 1, 0, 1, 5, 6); },
         "<Devices ID=\"1376256\"><Device Number=\"3\"><Video><Input Number=\"1\" Motion=\"1\" Time=\"5\" "
         "Milliseconds=\"6\" /></Video></Device></Devices>"},
        {"state level 0",
         [] { SendConnectionState(StatusTarget{0, 4, 2, 3}, 0, 1); },
         "<Devices ID=\"1376256\"><Device Number=\"4\" Connected=\"1\" Time=\"1700000000\" Milliseconds=\"0\" "
         "Status=\"0\" /></Devices>"},
        {"state level 2 context 3",
         [] { SendConnectionState(StatusTarget{2, 4, 2, 3}, 1, 0); },
         "<Devices ID=\"1376256\"><Device Number=\"4\"><Context Number=\"3\"><Codec><Encoder Number=\"0\">"
         "<Channel Number=\"2\" Connected=\"0\" Time=\"1700000000\" Milliseconds=\"0\" Status=\"1\" /></Encoder>"
         "</Codec></Context></Device></Devices>"},
        {"state level 1 context 3",
         [] { SendConnectionState(StatusTarget{1, 4, 2, 3}, 1, 0); },
         "<Devices ID=\"1376256\"><Device Number=\"4\"><Codec><Encoder Number=\"0\"><Channel Number=\"2\" "
         "Connected=\"0\" Time=\"1700000000\" Milliseconds=\"0\" Status=\"1\" /></Encoder></Codec></Device></Devices>"},
        {"status only",
         [] { SendConnectionStatusOnly(StatusTarget{0, 4, 0, 0}, 401); },
         "<Devices ID=\"1376256\"><Device Number=\"4\" Status=\"401\" /></Devices>"},
        {"mode 2", [] { SendConnectionStatus(0, 2, 4, 0, 0, 1, 0, 9, 1); },
         "<Devices ID=\"1376256\"><Device Number=\"4\" Connected=\"1\" Time=\"9\" Milliseconds=\"1\" /></Devices>"},
        {"low 32 bits of seconds", [] { SendVideoLoss(2, 3, 1, 0x100000005LL, 7); },
         "<Devices ID=\"1376256\"><Device Number=\"2\"><Video><Input Number=\"3\" Loss=\"1\" Time=\"5\" "
         "Milliseconds=\"7\" /></Video></Device></Devices>"},
        {"http status", [] { SendHttpStatus(2, 1); },
         "<Devices ID=\"1376256\"><Device Number=\"2\" HttpStatus=\"1\" Status=\"0\" /></Devices>"},
        {"transport status", [] { SendTransportStatus(2, 3); },
         "<Devices ID=\"1376256\"><Device Number=\"2\" TransportStatus=\"3\" Status=\"0\" /></Devices>"},
        {"audio channel", [] { SendAudioChannelConnected(2, 1, 1, 3, 4); },
         "<Devices ID=\"1376256\"><Device Number=\"2\"><Codec><Encoder Number=\"0\"><AudioChannel Number=\"1\" "
         "Connected=\"1\" Time=\"3\" Milliseconds=\"4\" /></Encoder></Codec></Device></Devices>"},
    };
    for (const Case& c : cases) {
        g_docs.clear();
        c.send();
        if (!*c.expect) {
            EXPECT_TRUE(g_docs.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(g_docs.size(), 1u) << c.name;
        EXPECT_EQ(g_docs[0].kind, 4u);
        EXPECT_EQ(g_docs[0].text, std::string("<?xml ?><Qelm>") + c.expect + "</Qelm>") << c.name;
    }
}

TEST_F(Documents, AnalyticEvent) {
    SendAnalyticEvent(1, 2, 3, 1, 0xFFFFFFFFLL, 10);
    ASSERT_EQ(g_docs.size(), 1u);
    EXPECT_EQ(g_docs[0].text,
              "<?xml ?><Qelm><Analytics ID=\"1376256\"><Device Number=\"1\"><Input Number=\"2\"><Rule ID=\"3\" "
              "Alarm=\"1\" Time=\"-1\" Milliseconds=\"10\" /></Input></Device></Analytics></Qelm>");
}
