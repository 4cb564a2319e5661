// Camera alarms all the way to host events: the module, driven through its exports on this
// thread, has 100 cameras configured (each on its own loopback address, not contacted); in each
// round all 100 connect to the alarm server at once from their own addresses and send one motion
// message with their MAC; the round ends when the host has received 100 Motion 1 events. Between
// rounds the clock is moved 11 s so that motion ends (Motion 0) and the next message starts it
// again. 10 rounds make 1,000 messages from 100 connections each.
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

#include "device/Device.h"
#include "input/AlarmManager.h"
#include "core/Clock.h"
#include "core/HostRecord.h"
#include "module/Manager.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"

extern "C" {
int Load(void* context, void* info);
int Unload();
int Open();
int IOCTL(void* request, void* reply);
}

namespace {

typedef std::chrono::steady_clock Watch;

constexpr int kCameras = 100;
constexpr char kServer[] = "127.0.19.250";

std::string CameraAddress(int i) { return "127.0.19." + std::to_string(i + 1); }
unsigned char MacByte(int i) { return static_cast<unsigned char>(i + 1); }

// Real time plus an offset the benchmark raises between rounds.
class OffsetClock : public ipcam::IClockSource {
public:
    int64_t WallNanos() override { return Now(CLOCK_REALTIME) + offset_.load(); }
    int64_t MonoNanos() override { return Now(CLOCK_MONOTONIC) + offset_.load(); }
    void Advance(int64_t seconds) { offset_ += seconds * 1000000000LL; }

private:
    static int64_t Now(clockid_t id) {
        struct timespec ts;
        clock_gettime(id, &ts);
        return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }
    std::atomic<int64_t> offset_{0};
};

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

bool Configure(testsupport::RecordCapture& capture) {
    std::string xml = "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">";
    for (int i = 0; i < kCameras; ++i) {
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
void Cameras(unsigned short port, int round, std::atomic<bool>& failed) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kServer, &to.sin_addr);
    std::vector<struct pollfd> fds;
    for (int i = 0; i < kCameras; ++i) {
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

}  // namespace

int main(int argc, char** argv) {
    bool smoke = std::getenv("KORIDU_BENCH_SMOKE") && std::strcmp(std::getenv("KORIDU_BENCH_SMOKE"), "0") != 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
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

    OffsetClock clock;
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
        if (!m || !Configure(capture)) {
            std::fprintf(stderr, "module did not take the configuration\n");
            return 1;
        }
        while (!m->Alarms().Listening() || !m->DeviceAt(kCameras)) m->Poll(m->DispatchQueuedMessages());

        std::vector<double> roundMs;
        bool failedAny = false;
        for (int r = 0; r < rounds && !failedAny; ++r) {
            // Settle: nothing else is on its way to the host.
            for (int i = 0; i < 3; ++i) m->Poll(m->DispatchQueuedMessages());
            const size_t before = capture.Count(ipcam::kKindStatus);
            std::atomic<bool> failed{false};
            const auto start = Watch::now();
            std::thread cameras(Cameras, m->Alarms().Port(), r, std::ref(failed));
            const bool done = PassUntilStatuses(m, capture, before + kCameras);
            const auto end = Watch::now();
            cameras.join();
            if (!done || failed) {
                std::fprintf(stderr, "round %d: %zu of %d events (client %s)\n", r,
                             capture.Count(ipcam::kKindStatus) - before, kCameras, failed ? "failed" : "ok");
                failedAny = true;
                break;
            }
            roundMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            // Motion ends 11 s after the alarm: move the clock and collect the 100 Motion 0.
            clock.Advance(11);
            if (!PassUntilStatuses(m, capture, before + 2 * kCameras)) {
                std::fprintf(stderr, "round %d: motion did not end\n", r);
                failedAny = true;
            }
        }
        const size_t starts = CountEvents(capture, "Motion=\"1\"");
        const size_t ends = CountEvents(capture, "Motion=\"0\"");
        Unload();

        double total = 0, worst = 0;
        for (double ms : roundMs) {
            total += ms;
            worst = std::max(worst, ms);
        }
        const size_t messages = roundMs.size() * kCameras;
        std::printf("alarm messages to host events: %zu messages from %d connections per round, %zu rounds\n",
                    messages, kCameras, roundMs.size());
        std::printf("  total %.1f ms, %.1f us per message, %.2f ms per round (worst %.2f ms)\n", total,
                    messages ? total * 1000.0 / messages : 0.0, roundMs.empty() ? 0.0 : total / roundMs.size(), worst);
        std::printf("  host events: %zu Motion 1, %zu Motion 0\n", starts, ends);
        if (failedAny || starts != messages || ends != messages) status = 1;
    }
    ipcam::SetClockSource(nullptr);
    CDevice::SetTestDefaults(nullptr);
    testsupport::RemoveTree(dir);
    return status;
}
