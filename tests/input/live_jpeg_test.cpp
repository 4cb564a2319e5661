// A JPEG input through the built module's exports against the camera simulator's multipart JPEG
// stream (on its own 127.0.127.x address): the UID handshake, one kind-1 record of codec 8 per
// picture in the camera's order whatever the chunks, connected reported once, a resolution switch
// adopted with its line, and hostile parts that close the stream, which then opens again.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/input/LiveModule.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/HostStub.h"

namespace {

constexpr uint32_t kVideoAddress = 0x150100;  // device 1, input 0, stream 0

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// The simulator's pictures of one size, in the order it sends them.
std::vector<std::string> Pictures(const std::string& folder) {
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%02d.jpg", i);
        std::ifstream in(std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/media/" + folder + name, std::ios::binary);
        if (!in) break;
        std::ostringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

int IndexOf(const std::vector<std::string>& pictures, const std::string& data) {
    for (size_t i = 0; i < pictures.size(); ++i)
        if (pictures[i] == data) return static_cast<int>(i);
    return -1;
}

class LiveJpeg : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::CamsimOptions options;
        options.address = "127.0.127.1";
        options.auth = "digest";
        setenv("KORIDU_ALARM_BIND", options.address.c_str(), 1);
        setenv("KORIDU_ALARM_PORT", "0", 1);
        ASSERT_TRUE(cam.Start(options));
        ASSERT_TRUE(livetest::StartModuleInHost(host, 2));
    }
    void TearDown() override {
        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }
    bool Configure(int width, int height) {
        return host.SendConfig(
            "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
            cam.Address() + "\" Port=\"" + std::to_string(cam.HttpPort()) +
            "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video><Codec>"
            "<Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"0\" Width=\"" + std::to_string(width) +
            "\" Height=\"" + std::to_string(height) + "\" Framerate=\"15\"/></Encoder></Codec></Device></Devices></Qelm>");
    }
    bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
        return host.WaitFor(done, std::chrono::seconds(seconds));
    }
    std::vector<hoststub::StoredRecord> Frames() { return host.Frames(kVideoAddress); }
    size_t Lines(const std::string& text, int level) {
        size_t n = 0;
        for (const hoststub::LogLine& l : host.LogLines())
            if (l.level == level && l.text == text) ++n;
        return n;
    }
    size_t ConnectedReports() {
        size_t n = 0;
        for (const std::string& text : host.XmlTexts(ipcam::kKindStatus))
            if (text.find("<Channel Number=\"0\" Connected=\"1\"") != std::string::npos) ++n;
        return n;
    }
    std::string Requests() {
        std::string out;
        for (const testsupport::CamsimRequest& r : cam.Requests(true)) out += r.Get("target") + " " + r.Get("status") + " " + r.Get("frames") + "\n";
        return out;
    }
    std::string Logs() {
        std::string out;
        for (const hoststub::LogLine& l : host.LogLines()) out += std::to_string(l.level) + " " + l.text + "\n";
        return out;
    }
    // Every record is a JPEG picture of the folder, each one the picture after the one before.
    void ExpectPicturesInOrder(const std::vector<hoststub::StoredRecord>& frames,
                               const std::vector<std::string>& pictures) {
        int previous = -1;
        for (size_t k = 0; k < frames.size(); ++k) {
            const hoststub::StoredRecord& r = frames[k];
            EXPECT_EQ(static_cast<uint32_t>(ipcam::kKindVideoFrame), r.header.kind);
            EXPECT_EQ(8u, r.header.type & 0xFFu) << "codec 8";
            EXPECT_EQ(1u, r.header.frameType);
            const int index = IndexOf(pictures, r.payload);
            ASSERT_GE(index, 0) << "record " << k << " is no picture of the camera (" << r.payload.size() << " bytes)";
            if (previous >= 0) { EXPECT_EQ((previous + 1) % static_cast<int>(pictures.size()), index) << "record " << k; }
            previous = index;
        }
    }

    mgrtest::WorkDir dir;
    testsupport::Camsim cam;
    hoststub::HostStub host;
};

// Whole parts, parts written in three pieces, and two parts in one write (the small pictures,
// so that both fit one chunk of the transfer).
TEST_F(LiveJpeg, EveryPictureArrivesOnceInOrderWhateverTheChunks) {
    struct Case {
        const char* chunking;
        int width, height;
        const char* folder;
    };
    const Case cases[] = {{"whole", 640, 360, "jpeg_640x360"}, {"split", 640, 360, "jpeg_640x360"},
                          {"pairs", 320, 240, "jpeg_320x240"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunking);
        ASSERT_TRUE(Ok(cam.Control(std::string("{\"cmd\": \"jpeg_stream\", \"chunking\": \"") + c.chunking + "\"}")));
        const size_t from = Frames().size();
        const size_t connected = ConnectedReports();
        ASSERT_TRUE(Configure(c.width, c.height));
        // A new size restarts the stream: what the old one still sent is not looked at.
        const std::vector<std::string> pictures = Pictures(c.folder);
        auto first = [&](const std::vector<hoststub::StoredRecord>& all) {
            size_t k = from;
            while (k < all.size() && IndexOf(pictures, all[k].payload) < 0) ++k;
            return k;
        };
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<hoststub::StoredRecord> all = Frames();
            return all.size() >= first(all) + 20;
        })) << Logs() << Requests();
        const std::vector<hoststub::StoredRecord> all = Frames();
        ExpectPicturesInOrder(
            std::vector<hoststub::StoredRecord>(all.begin() + static_cast<long>(first(all)), all.end()), pictures);
        if (from == 0) {
            EXPECT_EQ(1u, ConnectedReports() - connected) << "connected once for the stream";
            EXPECT_EQ(1u, Lines("(Input 1): Received new JPEG UID response for channel : 1001.", 25)) << Logs();
            EXPECT_EQ(1u, Lines("(Input 1): Connected. Awaiting JPEG video stream data.", 25)) << Logs();
        }
    }
    // The session's requests as the camera saw them; the host's shutdown stops it.
    EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
    std::vector<std::string> session;
    for (const testsupport::CamsimRequest& r : cam.AnsweredRequests())
        if (r.path() == "/cgi-bin/getuid" || r.path() == "/cgi-bin/jpeg") session.push_back(r.query());
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("FILE=2&vcodec=jpeg&page=20040830203157", session.front());
    EXPECT_NE(std::find(session.begin(), session.end(), "connect=stop&UID=1001"), session.end())
        << ::testing::PrintToString(session);
}

TEST_F(LiveJpeg, ResolutionSwitchIsAdoptedWithItsLine) {
    ASSERT_TRUE(Configure(640, 360));
    ASSERT_TRUE(WaitFor([&] { return Frames().size() >= 5; })) << Logs();
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"jpeg_stream\", \"width\": 320}")));
    const std::vector<std::string> small = Pictures("jpeg_320x240");
    auto smallFrames = [&] {
        size_t n = 0;
        for (const hoststub::StoredRecord& r : Frames()) n += IndexOf(small, r.payload) >= 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return smallFrames() >= 10; })) << Logs();
    EXPECT_EQ(1u, Lines("(Input 1): Switching JPEG resolution (expected 640x360, received 320x240).", 50)) << Logs();
    // The switching picture is dropped: the small ones start with the camera's second.
    const std::vector<hoststub::StoredRecord> frames = Frames();
    size_t first = 0;
    while (first < frames.size() && IndexOf(small, frames[first].payload) < 0) ++first;
    ASSERT_LT(first, frames.size());
    EXPECT_EQ(1, IndexOf(small, frames[first].payload));
    ExpectPicturesInOrder(std::vector<hoststub::StoredRecord>(frames.begin() + static_cast<long>(first), frames.end()),
                          small);
}

// Each hostile part closes the stream with its line; the stream opens again and goes on. A picture
// cut inside its segments is delivered as what it is, read no further than its bytes.
TEST_F(LiveJpeg, HostilePartsCloseTheStreamWhichOpensAgain) {
    ASSERT_TRUE(Configure(640, 360));
    ASSERT_TRUE(WaitFor([&] { return Frames().size() >= 3; })) << Logs();
    for (const char* fault : {"zero_length", "huge_length", "over_buffer", "no_length"}) {
        const size_t frames = Frames().size();
        ASSERT_TRUE(Ok(cam.Control(std::string("{\"cmd\": \"jpeg_stream\", \"fault\": \"") + fault + "\"}")));
        ASSERT_TRUE(WaitFor([&] { return Frames().size() >= frames + 5; })) << fault << "\n" << Logs();
    }
    EXPECT_EQ(3u, Lines("(Input 1): ImageLength failed", 25)) << Logs();
    EXPECT_EQ(1u, Lines("(Input 1): plength failed", 25)) << Logs();
    EXPECT_EQ(4u, Lines("(Input 1) : Close input due to second stage processing", 25)) << Logs();

    const size_t frames = Frames().size();
    ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"jpeg_stream\", \"fault\": \"truncated\", \"truncate\": 23}")));
    ASSERT_TRUE(WaitFor([&] { return Frames().size() >= frames + 5; })) << Logs();
    size_t cut = 0;
    for (const hoststub::StoredRecord& r : Frames()) cut += r.payload.size() == 23;
    EXPECT_EQ(1u, cut);
    EXPECT_EQ(4u, Lines("(Input 1) : Close input due to second stage processing", 25)) << Logs();
}

}  // namespace
