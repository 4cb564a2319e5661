// Camera alarms all the way to host events: the module, driven through its exports on this
// thread, has 100 cameras configured (each on its own loopback address, not contacted); in each
// round all 100 connect to the alarm server at once from their own addresses and send one motion
// message with their MAC; the round ends when the host has received 100 Motion 1 events. Between
// rounds the clock is moved 11 s so that motion ends (Motion 0) and the next message starts it
// again. 10 rounds make 1,000 messages from 100 connections each. The rounds are then run again
// while a hostile client on another address (tools/camsim/alarm_flood.py) holds 5,000
// connections to the alarm server, opening a new one for each the module closes; both figures
// are printed side by side. Last, the module is given 155 more cameras (255, the most it takes)
// and rounds of all 255 sending one message each are timed: every message is then looked up
// among all the devices.
//
//   bench_alarm_events            full run (10 rounds)
//   bench_alarm_events --smoke    one round (also KORIDU_BENCH_SMOKE=1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "device/Device.h"
#include "alarm/AlarmManager.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "module/Manager.h"
#include "tests/common/OffsetClock.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"

extern "C" {
int Load(void* context, void* info);
int Unload();
int Open();
int IOCTL(void* request, void* reply);
}

namespace {

using bench::Watch;

constexpr int kCameras = 100;
constexpr int kAllCameras = 255;
constexpr char kServer[] = "127.0.19.250";
constexpr char kStranger[] = "127.0.19.240";

// The first 100 on 127.0.19.x; the rest on 127.0.20.x, clear of the server and the stranger.
std::string CameraAddress(int i) {
    return i < kCameras ? "127.0.19." + std::to_string(i + 1) : "127.0.20." + std::to_string(i - kCameras + 1);
}
unsigned char MacByte(int i) { return static_cast<unsigned char>(i + 1); }

// The pass's waits capped at 20 ms: a ready socket ends them at once either way, and the idle
// passes between rounds stay short.
class ShortWait : public ipcam::IPollWait {
public:
    int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) override {
        struct timespec cap = {0, 20000000};
        if (timeout && (timeout->tv_sec > 0 || timeout->tv_nsec > cap.tv_nsec)) timeout = &cap;
        return ::ppoll(fds, count, timeout, nullptr);
    }
    int Sleep(const struct timespec*, struct timespec* remaining) override {
        struct timespec pause = {0, 5000000};
        if (remaining) *remaining = {0, 0};
        return nanosleep(&pause, nullptr);
    }
};

int NeverCalled(ipcam::HostRecord*, int) { return 0; }

void PutWord(std::vector<uint8_t>& block, size_t offset, uint32_t v) { std::memcpy(&block[offset], &v, 4); }

// Cameras first..last-1 (device numbers first+1..last).
bool Configure(testsupport::RecordCapture& capture, int first, int last) {
    std::string xml = "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">";
    for (int i = first; i < last; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02-4B-52-00-01-%02X", MacByte(i));
        xml += "<Device Number=\"" + std::to_string(i + 1) + "\" Enabled=\"1\" ipAddress=\"" + CameraAddress(i) +
               "\" Serial=\"" + mac + "\"><Video><Input Number=\"0\"/></Video></Device>";
    }
    xml += "</Devices></Qelm>";
    std::vector<uint8_t> request(192, 0), reply(64, 0);
    void* buffer = capture.LendBuffer(xml);
    PutWord(request, 8, 2);
    PutWord(request, 20, static_cast<uint32_t>(xml.size()));
    PutWord(request, 24, ipcam::HostAddress(buffer));
    IOCTL(request.data(), reply.data());
    uint32_t accepted = 0;
    std::memcpy(&accepted, &reply[16], 4);
    return accepted == 1;
}

std::string Message(int camera, unsigned sequence) {
    const unsigned char header[] = {127, 0, 19, static_cast<unsigned char>(camera + 1), 0, 0, 0x24, 0x02, 0x29,
                                    0x12, 0x34, 0x56, 0x41, 0, 0, 0, 0, 0, 0, 0};
    std::string m(reinterpret_cast<const char*>(header), sizeof header);
    m[4] = static_cast<char>(sequence >> 8);
    m[5] = static_cast<char>(sequence);
    const unsigned char mac[] = {0, 2, 0, 10, 0x02, 0x4B, 0x52, 0x00, 0x01, MacByte(camera)};
    return m + std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// One round: every camera connects from its own address at once, sends its message and closes.
void Cameras(unsigned short port, int round, int cameras, std::atomic<bool>& failed) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kServer, &to.sin_addr);
    std::vector<struct pollfd> fds;
    for (int i = 0; i < cameras; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, CameraAddress(i).c_str(), &from.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            failed = true;
            if (fd >= 0) ::close(fd);
            continue;
        }
        fds.push_back({fd, POLLOUT, 0});
    }
    size_t left = fds.size();
    while (left > 0) {
        if (::poll(fds.data(), fds.size(), 5000) <= 0) {
            failed = true;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            const std::string m = Message(static_cast<int>(i), static_cast<unsigned>(round));
            if (::send(fds[i].fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) failed = true;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --left;
        }
    }
    for (struct pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
}

size_t CountEvents(const testsupport::RecordCapture& capture, const char* attribute) {
    size_t n = 0;
    for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus))
        if (text.find(attribute) != std::string::npos) ++n;
    return n;
}

// Passes until the host holds `target` status documents; false after 10 s of real time.
bool PassUntilStatuses(CManager* m, const testsupport::RecordCapture& capture, size_t target) {
    const auto deadline = Watch::now() + std::chrono::seconds(10);
    while (capture.Count(ipcam::kKindStatus) < target) {
        if (Watch::now() >= deadline) return false;
        m->Poll(m->DispatchQueuedMessages());
    }
    return true;
}

// Rounds of all cameras alarming at once; the time from the first connect to the last Motion
// event of each round.
std::vector<double> Rounds(CManager* m, testsupport::RecordCapture& capture, testsupport::OffsetClock& clock, int rounds,
                           int cameras, const char* what, bool& failedAny) {
    std::vector<double> roundMs;
    for (int r = 0; r < rounds && !failedAny; ++r) {
        // Settle: nothing else is on its way to the host.
        for (int i = 0; i < 3; ++i) m->Poll(m->DispatchQueuedMessages());
        const size_t before = capture.Count(ipcam::kKindStatus);
        std::atomic<bool> failed{false};
        const auto start = Watch::now();
        std::thread client(Cameras, m->Alarms().Port(), r, cameras, std::ref(failed));
        const bool done = PassUntilStatuses(m, capture, before + static_cast<size_t>(cameras));
        const double ms = bench::MillisSince(start);
        client.join();
        if (!done || failed) {
            std::fprintf(stderr, "%s round %d: %zu of %d events (client %s)\n", what, r,
                         capture.Count(ipcam::kKindStatus) - before, cameras, failed ? "failed" : "ok");
            failedAny = true;
            break;
        }
        roundMs.push_back(ms);
        // Motion ends 11 s after the alarm: move the clock and collect the Motion 0 events.
        clock.AdvanceSeconds(11);
        if (!PassUntilStatuses(m, capture, before + 2 * static_cast<size_t>(cameras))) {
            std::fprintf(stderr, "%s round %d: motion did not end\n", what, r);
            failedAny = true;
        }
    }
    return roundMs;
}

void Report(const char* what, const std::vector<double>& roundMs, int cameras) {
    double total = 0, worst = 0;
    for (double ms : roundMs) {
        total += ms;
        worst = std::max(worst, ms);
    }
    const size_t messages = roundMs.size() * static_cast<size_t>(cameras);
    std::printf("  %-34s %.1f us per message, %.2f ms per round (worst %.2f ms)\n", what,
                messages ? total * 1000.0 / messages : 0.0, roundMs.empty() ? 0.0 : total / roundMs.size(), worst);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    const int rounds = smoke ? 1 : 10;

    const std::string dir = testsupport::MakeTempDir("koridu-bench-alarms-");
    if (dir.empty() || chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "no working directory\n");
        return 1;
    }
    setenv(AlarmManager::kBindVariable, kServer, 1);
    setenv(AlarmManager::kPortVariable, "0", 1);
    DeviceTestControl offline;
    offline.offline = true;  // the cameras' CGI interfaces are not there
    CDevice::SetTestDefaults(&offline);

    testsupport::OffsetClock clock;
    ipcam::SetClockSource(&clock);
    int status = 0;
    {
        testsupport::RecordCapture capture;
        std::vector<uint8_t> context(64, 0), info(256, 0);
        PutWord(context, 12, ipcam::HostAddress(reinterpret_cast<void*>(&NeverCalled)));
        Load(context.data(), info.data());
        CManager* m = CManager::Instance();
        ShortWait wait;
        if (m) m->SetPollWait(&wait);
        Open();
        if (!m || !Configure(capture, 0, kCameras)) {
            std::fprintf(stderr, "module did not take the configuration\n");
            return 1;
        }
        while (!m->Alarms().Listening() || !m->DeviceAt(kCameras)) m->Poll(m->DispatchQueuedMessages());

        bool failedAny = false;
        const std::vector<double> reference = Rounds(m, capture, clock, rounds, kCameras, "reference", failedAny);
        std::vector<double> flooded;
        uint64_t refusedBefore = m->Alarms().RefusedConnections();
        {
            testsupport::PeerProcess flood;
            const std::string ready = dir + "/flood.json";
            const int held = smoke ? 1000 : 5000;
            if (!failedAny && flood.Start({"/usr/bin/python3", std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/alarm_flood.py",
                                           "--to", std::string(kServer) + ":" + std::to_string(m->Alarms().Port()),
                                           "--from", kStranger, "--connections", std::to_string(held), "--ready-file",
                                           ready},
                                          dir + "/flood.log")) {
                // The module keeps passing while the flood connects.
                const auto deadline = Watch::now() + std::chrono::seconds(60);
                while (testsupport::ReadTextFile(ready).empty() && flood.Running() && Watch::now() < deadline)
                    m->Poll(m->DispatchQueuedMessages());
                refusedBefore = m->Alarms().RefusedConnections();
                if (flood.Running()) flooded = Rounds(m, capture, clock, rounds, kCameras, "flooded", failedAny);
                if (!flood.Running()) {
                    std::fprintf(stderr, "the flood client stopped: %s\n", testsupport::ReadTextFile(dir + "/flood.log").c_str());
                    failedAny = true;
                }
                flood.Stop();
            } else {
                failedAny = true;
            }
        }
        const uint64_t refused = m->Alarms().RefusedConnections() - refusedBefore;

        std::vector<double> all;
        if (!failedAny) {
            if (!Configure(capture, kCameras, kAllCameras)) {
                std::fprintf(stderr, "module did not take the further cameras\n");
                failedAny = true;
            } else {
                while (!m->DeviceAt(kAllCameras)) m->Poll(m->DispatchQueuedMessages());
                all = Rounds(m, capture, clock, rounds, kAllCameras, "all devices", failedAny);
            }
        }
        const size_t starts = CountEvents(capture, "Motion=\"1\"");
        const size_t ends = CountEvents(capture, "Motion=\"0\"");
        Unload();

        const size_t messages = (reference.size() + flooded.size()) * kCameras + all.size() * kAllCameras;
        std::printf("alarm messages to host events: %d connections per round, %zu + %zu rounds\n", kCameras,
                    reference.size(), flooded.size());
        Report("reference", reference, kCameras);
        Report(("stranger connections held: " + std::to_string(smoke ? 1000 : 5000)).c_str(), flooded, kCameras);
        Report((std::to_string(kAllCameras) + " devices, one message each").c_str(), all, kAllCameras);
        std::printf("  stranger connections refused during the flooded rounds: %llu\n",
                    static_cast<unsigned long long>(refused));
        std::printf("  host events: %zu Motion 1, %zu Motion 0\n", starts, ends);
        if (failedAny || starts != messages || ends != messages) status = 1;
    }
    ipcam::SetClockSource(nullptr);
    CDevice::SetTestDefaults(nullptr);
    testsupport::RemoveTree(dir);
    return status;
}
