// Time from Open until every configured camera has been identified, for 64 and 256 simulated
// cameras on consecutive loopback addresses (one camera simulator process serving them all), and
// the poll passes per camera request. The module runs in this process through its exports, its
// stored configuration naming every camera; a camera counts as identified when the host receives
// its first connection report.
//
//   bench_device_identify            64 and 256 cameras
//   bench_device_identify --smoke    8 cameras (also KORIDU_BENCH_SMOKE=1)
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "core/HostRecord.h"
#include "module/Manager.h"
#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"

extern "C" {
int Load(void* context, void* info);
int Unload();
int Open();
int Close();
int Read();
}

namespace {

typedef std::chrono::steady_clock Watch;

// Counts the poll passes: every pass waits exactly once, in poll or in the idle sleep.
class CountingWait : public ipcam::IPollWait {
public:
    int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) override {
        ++passes;
        return ::ppoll(fds, count, timeout, nullptr);
    }
    int Sleep(const struct timespec* duration, struct timespec* remaining) override {
        ++passes;
        return ::nanosleep(duration, remaining);
    }
    std::atomic<long> passes{0};
};

int Callback(ipcam::HostRecord*, int) { return 0; }

void PutWord(std::vector<uint8_t>& block, size_t offset, uint32_t v) { std::memcpy(&block[offset], &v, 4); }

// The http ports of the simulator's cameras, in camera order, from its ready line.
std::vector<int> CameraPorts(const testsupport::Camsim& cam) {
    std::vector<int> ports;
    const std::string cameras = cam.Ready("cameras");
    const std::string key = "\"http_port\":";
    for (size_t at = cameras.find(key); at != std::string::npos; at = cameras.find(key, at + 1))
        ports.push_back(std::atoi(cameras.c_str() + at + key.size()));
    return ports;
}

// Devices 1..N that identified (a status document with "HttpStatus" for them).
size_t Identified(const testsupport::RecordCapture& capture) {
    std::set<int> devices;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
        if (text.find("HttpStatus=") == std::string::npos) continue;
        const size_t at = text.find("<Device Number=\"");
        if (at != std::string::npos) devices.insert(std::atoi(text.c_str() + at + 16));
    }
    return devices.size();
}

bool RunOnce(int cameras, const std::string& firstAddress) {
    testsupport::Camsim cam;
    testsupport::CamsimOptions options;
    options.address = firstAddress;
    options.count = cameras;
    options.auth = "digest";
    if (!cam.Start(options)) {
        std::printf("%5d cameras: the camera simulator did not start\n", cameras);
        return false;
    }
    const std::vector<int> ports = CameraPorts(cam);
    if (static_cast<int>(ports.size()) != cameras) {
        std::printf("%5d cameras: the simulator reported %zu cameras\n", cameras, ports.size());
        return false;
    }

    const std::string dir = testsupport::MakeTempDir("bench-identify-");
    char old[4096];
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) return false;
    // Addresses counted up from the first one, as the simulator binds them.
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(firstAddress.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    std::string devices;
    for (int i = 0; i < cameras; ++i) {
        const unsigned host = (a << 24 | b << 16 | c << 8 | d) + static_cast<unsigned>(i);
        const std::string address = std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
                                    std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
        devices += "<Device Number=\"" + std::to_string(i + 1) + "\" ipAddress=\"" + address + "\" Port=\"" +
                   std::to_string(ports[i]) + "\" HttpConfig=\"1\" Enabled=\"1\" username=\"admin\" password=\"" +
                   options.password + "\"/>";
    }
    testsupport::WriteTextFile("koridu.xml", "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">" + devices +
                                                 "</Devices></Qelm>");

    bool ok = true;
    {
        testsupport::RecordCapture capture;
        std::vector<uint8_t> context(64, 0), info(256, 0);
        PutWord(context, 12, ipcam::HostAddress(reinterpret_cast<void*>(&Callback)));
        ::Load(context.data(), info.data());
        CountingWait wait;
        CManager::Instance()->SetPollWait(&wait);

        const Watch::time_point start = Watch::now();
        ::Open();
        std::thread reader([] { ::Read(); });
        const bool done = capture.WaitFor([&] { return Identified(capture) >= static_cast<size_t>(cameras); },
                                          std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(Watch::now() - start).count();
        const long passes = wait.passes.load();
        const double doneAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ::Close();
        reader.join();
        CManager::Instance()->SetPollWait(nullptr);
        ::Unload();

        // The requests answered up to that moment (the clock set-ups after it do not count).
        size_t requests = 0;
        for (const testsupport::CamsimRequest& r : cam.AnsweredRequests()) requests += r.end() <= doneAt;
        if (!done) {
            std::printf("%5d cameras: only %zu identified after %.1f s\n", cameras, Identified(capture), seconds);
            ok = false;
        } else {
            // The cameras' requests run side by side: per camera, each request took this many passes.
            const double perCamera = requests ? double(passes) * cameras / double(requests) : 0.0;
            std::printf("%5d cameras: %8.3f s from Open until all identified, %6ld passes, %5zu camera requests, "
                        "%6.2f passes per request, %6.2f passes per request of one camera\n",
                        cameras, seconds, passes, requests, requests ? double(passes) / double(requests) : 0.0,
                        perCamera);
        }
    }
    if (chdir(old) != 0) ok = false;
    testsupport::RemoveTree(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = std::getenv("KORIDU_BENCH_SMOKE") != nullptr;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
    // The alarm server of the enabled devices listens on a port of its own.
    setenv("KORIDU_ALARM_BIND", "127.0.0.1", 1);
    setenv("KORIDU_ALARM_PORT", "0", 1);
    std::printf("device identification against the camera simulator%s\n", smoke ? " (smoke)" : "");
    bool ok = true;
    if (smoke) {
        ok = RunOnce(8, "127.0.88.1");
    } else {
        ok = RunOnce(64, "127.0.88.1") && ok;
        ok = RunOnce(256, "127.0.89.1") && ok;
    }
    return ok ? 0 : 1;
}
