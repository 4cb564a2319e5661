// Soak of the live inputs through the built module: N simulated cameras (16 by default) stream
// H.264 while every RTSP server is killed and restarted every 20 s. Afterwards the module's
// descriptors and resident memory are back near where they were, frames came back after every
// restart, every input's connected and disconnected reports alternate, and every buffer the host
// lent came back. KORIDU_SOAK_SECONDS (90 by default; 300 for the long run) and KORIDU_SOAK_CAMERAS
// change the run.
#include <dirent.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/manager/ManagerHarness.h"
#include "tests/input/LiveModule.h"
#include "tools/host/lib/HostStub.h"

namespace {

int EnvInt(const char* name, int fallback, int lo, int hi) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    const int value = atoi(text);
    return value < lo ? lo : (value > hi ? hi : value);
}

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not got back (every arena): unlike the resident size it
// does not keep what the allocator holds on to after frees.
size_t HeapInUse() { return mallinfo2().uordblks; }

uint32_t VideoAddress(int device) { return 0x150000u | (static_cast<uint32_t>(device) << 8); }

// The (device, connected) pairs of input 0 in one status document.
std::vector<std::pair<int, int>> ConnectedReports(const std::string& text) {
    std::vector<std::pair<int, int>> out;
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    TiXmlElement* root = doc.RootElement();
    TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
    for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
         d = d->NextSiblingElement("Device")) {
        TiXmlElement* codec = d->FirstChildElement("Codec");
        TiXmlElement* encoder = codec ? codec->FirstChildElement("Encoder") : nullptr;
        TiXmlElement* channel = encoder ? encoder->FirstChildElement("Channel") : nullptr;
        int number = 0, connected = 0;
        if (!channel || channel->QueryIntAttribute("Connected", &connected) != TIXML_SUCCESS) continue;
        d->QueryIntAttribute("Number", &number);
        out.emplace_back(number, connected);
    }
    return out;
}

// What the soak keeps of the records: frame counts and connection reports. The host's own store
// is emptied every cycle, so that its growth does not hide the module's.
class Tally {
public:
    void Add(const hoststub::StoredRecord& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.header.kind == ipcam::kKindVideoFrame) ++frames_[r.header.source];
        if (r.header.kind == ipcam::kKindStatus)
            for (const auto& report : ConnectedReports(r.payload)) reports_[report.first].push_back(report.second);
    }
    uint64_t Frames(uint32_t source) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[source];
    }
    std::map<int, std::vector<int>> Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, uint64_t> frames_;
    std::map<int, std::vector<int>> reports_;
};

TEST(LiveSoak, CamerasRestartedEveryTwentySeconds) {
    const int cameras = EnvInt("KORIDU_SOAK_CAMERAS", 16, 1, 64);
    const int seconds = EnvInt("KORIDU_SOAK_SECONDS", 90, 70, 3600);
    const int cycle = 20;
    std::printf("soak: %d cameras, %d s, RTSP servers restarted every %d s\n", cameras, seconds, cycle);

    // The module's alarm server on an address of its own, any free port.
    setenv("KORIDU_ALARM_BIND", "127.0.164.200", 1);
    setenv("KORIDU_ALARM_PORT", "0", 1);
    testsupport::Camsim cam;
    testsupport::CamsimOptions options;
    options.address = "127.0.164.1";
    options.rtspPort = 554;
    options.count = cameras;
    ASSERT_TRUE(cam.Start(options));
    std::vector<std::map<std::string, std::string>> list;
    {
        // The cameras' CGI ports, from the ready line's camera list.
        const std::string raw = cam.Ready("cameras");
        size_t at = 0;
        while ((at = raw.find('{', at)) != std::string::npos) {
            const size_t end = raw.find('}', at);
            list.push_back(testsupport::ParseFlatJson(raw.substr(at, end - at + 1)));
            at = end;
        }
    }
    if (list.empty())  // a single camera's ready line names it at the top level only
        list.push_back({{"address", cam.Address()}, {"http_port", std::to_string(cam.HttpPort())}});
    ASSERT_EQ(static_cast<size_t>(cameras), list.size());

    mgrtest::WorkDir dir;
    // Made before the host: a failed assertion ends the test with the module's Read still calling
    // the listener, so the tally must outlive the host.
    Tally tally;
    hoststub::HostStub host;
    host.Records().SetKeepFrames(false);
    host.Sink().SetListener([&tally](const hoststub::StoredRecord& r) { tally.Add(r); });
    std::vector<std::string> hostErrors;
    auto drainStore = [&] {
        for (const std::string& e : host.Errors()) hostErrors.push_back(e);
        host.Records().Clear();
    };
    ASSERT_TRUE(livetest::StartModuleInHost(host, 1));
    std::string devices;
    for (int i = 0; i < cameras; ++i)
        devices += "<Device Number=\"" + std::to_string(i + 1) + "\" Enabled=\"1\" ipAddress=\"" + list[i]["address"] +
                   "\" Port=\"" + list[i]["http_port"] +
                   "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video>"
                   "<Codec><Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Device>";
    ASSERT_TRUE(host.SendConfig("<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">" + devices + "</Devices></Qelm>"));

    auto counts = [&] {
        std::vector<uint64_t> out(cameras + 1, 0);
        for (int d = 1; d <= cameras; ++d) out[d] = tally.Frames(VideoAddress(d));
        return out;
    };
    auto allAbove = [&](const std::vector<uint64_t>& base, uint64_t more) {
        const std::vector<uint64_t> now = counts();
        for (int d = 1; d <= cameras; ++d)
            if (now[d] < base[d] + more) return false;
        return true;
    };
    ASSERT_TRUE(host.WaitFor([&] { return allAbove(std::vector<uint64_t>(cameras + 1, 0), 30); },
                             std::chrono::seconds(60)));
    drainStore();
    std::printf("soak: streaming, %zu descriptors, %ld KiB resident, %zu KiB heap\n", OpenDescriptors(), ResidentKiB(),
                HeapInUse() / 1024);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int restarts = 0;
    size_t startFds = 0, startHeap = 0;
    long startRss = 0;
    std::vector<uint64_t> before = counts();
    while (std::chrono::steady_clock::now() + std::chrono::seconds(cycle) <= end) {
        const std::string reply = cam.Control("{\"cmd\": \"rtsp_restart\", \"camera\": \"all\"}");
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
        ++restarts;
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(cycle);
        std::this_thread::sleep_for(std::chrono::seconds(cycle - 2));
        // Every camera's frames came back within the cycle.
        const std::vector<uint64_t> now = counts();
        for (int d = 1; d <= cameras; ++d)
            EXPECT_GT(now[d], before[d] + 10) << "camera " << d << " after restart " << restarts;
        drainStore();
        if (restarts == 1) {
            // The first cycle has run every path once (the host's store has reached its size too):
            // the baseline.
            startFds = OpenDescriptors();
            startRss = ResidentKiB();
            startHeap = HeapInUse();
        }
        std::printf("soak: restart %d: %zu descriptors, %ld KiB resident, %zu KiB heap\n", restarts, OpenDescriptors(),
                    ResidentKiB(), HeapInUse() / 1024);
        std::fflush(stdout);
        before = now;
        std::this_thread::sleep_until(next);
    }
    ASSERT_GE(restarts, 3);
    // The streams of the last cycle are up; compare with the start.
    ASSERT_TRUE(host.WaitFor([&] { return allAbove(before, 20); }, std::chrono::seconds(30)));
    drainStore();
    const size_t endFds = OpenDescriptors();
    const long endRss = ResidentKiB();
    const size_t endHeap = HeapInUse();
    std::printf("soak: after %d restarts: %zu descriptors (start %zu), %ld KiB resident (start %ld), %zu KiB heap "
                "(start %zu)\n",
                restarts, endFds, startFds, endRss, startRss, endHeap / 1024, startHeap / 1024);
    EXPECT_LE(endFds, startFds + 4);
    EXPECT_GE(endFds + 4, startFds);
    // What the module holds is back where it was after the first cycle.
    EXPECT_LE(endHeap, startHeap + 2u * 1024 * 1024);
    EXPECT_LE(endRss, startRss + std::max<long>(4096, startRss / 5));

    // Each input: connected first, then strictly alternating, and connected at the end.
    const std::map<int, std::vector<int>> reports = tally.Reports();
    for (int d = 1; d <= cameras; ++d) {
        auto it = reports.find(d);
        ASSERT_NE(reports.end(), it) << "camera " << d;
        const std::vector<int>& r = it->second;
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(1, r.front()) << "camera " << d;
        EXPECT_EQ(1, r.back()) << "camera " << d;
        for (size_t i = 1; i < r.size(); ++i) EXPECT_NE(r[i], r[i - 1]) << "camera " << d << " report " << i;
        EXPECT_GE(r.size(), static_cast<size_t>(2 * restarts + 1)) << "camera " << d;
    }

    EXPECT_TRUE(host.Shutdown(std::chrono::seconds(30)));
    EXPECT_TRUE(host.LedgerClean()) << ::testing::PrintToString(host.OutstandingBuffers());
    drainStore();
    EXPECT_TRUE(hostErrors.empty()) << ::testing::PrintToString(hostErrors);
}

}  // namespace
