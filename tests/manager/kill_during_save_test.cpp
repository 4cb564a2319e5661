// The configuration survives kill -9 at any moment of a save: a child process runs the module and
// saves one configuration after the other until it is killed at a random moment; every start
// after that must hold exactly the last configuration the child reported saved, or the one it
// was saving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/manager/ManagerHarness.h"

namespace {

using mgrtest::HostConfig;

// Generation g > 0 holds device 1 named "gen-g" and one more device, 2 + g % 200; generation 0 is
// the default configuration without devices.
int Extra(long g) { return 2 + static_cast<int>(g % 200); }

std::string Generation(long g) {
    std::string xml = "<Device Number=\"1\" ipAddress=\"192.0.2.1\" Enabled=\"0\" Name=\"gen-" + std::to_string(g) + "\"/>";
    xml += "<Device Number=\"" + std::to_string(Extra(g)) + "\" ipAddress=\"192.0.2.9\" Enabled=\"0\"/>";
    if (g > 1) xml += "<Device Number=\"" + std::to_string(Extra(g - 1)) + "\" ipAddress=\"\"/>";
    return HostConfig("1", xml);
}

std::set<int> Expected(long g) { return g == 0 ? std::set<int>() : std::set<int>{1, Extra(g)}; }

void Report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// The child: opens the module on the directory, reports what it loaded ("open G n1 n2 ..."),
// then saves generation after generation, each reported once saved ("saved G").
TEST(KillDuringSaveChild, Run) {
    const char* dir = getenv("KORIDU_KILL_CHILD_DIR");
    const char* fdText = getenv("KORIDU_KILL_CHILD_FD");
    if (!dir || !fdText) GTEST_SKIP() << "only run as a child of the kill test";
    const int fd = atoi(fdText);
    ASSERT_EQ(chdir(dir), 0);
    mgrtest::Host host;
    ASSERT_TRUE(host.Load());
    ::Open();
    CManager* m = host.M();
    long g = 0;
    std::string line;
    std::set<int> loaded;
    for (int n = 1; n <= CManager::kMaxDeviceNumber; ++n) {
        if (!m->DeviceAt(n)) continue;
        loaded.insert(n);
        line += " " + std::to_string(n);
    }
    if (CDevice* first = m->DeviceAt(1)) {
        const std::string name = first->Model();
        g = name.rfind("gen-", 0) == 0 ? atol(name.c_str() + 4) : -1;
    }
    const bool fromCopy = host.capture.HasLog("last good copy", 100) || host.capture.HasLog("koridu.xml could not", 100);
    Report(fd, "open " + std::to_string(g) + (fromCopy ? " copy" : " file") + line);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        ++g;
        ASSERT_TRUE(host.Ioctl(Generation(g)));
        host.DispatchAll();
        host.capture.Clear();
        Report(fd, "saved " + std::to_string(g));
    }
}

std::string SelfPath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Lines from the child until it closes its end; waits at most timeout for each.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool Next(std::string& line, std::chrono::milliseconds timeout) {
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

TEST(KillDuringSave, NothingSavedIsLostAcrossHundredsOfKills) {
    mgrtest::WorkDir dir;
    const int kKills = 300;
    // Bounded whatever the machine: a slow one does fewer rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::mt19937 rng(20240917);
    long durable = 0;  // the newest generation known to be on disk
    int kills = 0, opened = 0;
    for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(fds[1], F_SETFD, 0), 0);  // the child inherits the write end
        setenv("KORIDU_KILL_CHILD_DIR", dir.Path().c_str(), 1);
        setenv("KORIDU_KILL_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
        testsupport::PeerProcess child;
        ASSERT_TRUE(child.Start({SelfPath(), "--gtest_filter=KillDuringSaveChild.Run"}, dir.Path() + "/child.log"));
        unsetenv("KORIDU_KILL_CHILD_DIR");
        unsetenv("KORIDU_KILL_CHILD_FD");
        close(fds[1]);
        LineReader lines(fds[0]);

        // Every other round the kill may come during the start's own save of what it loaded.
        std::string line;
        const bool early = kills % 2 == 1;
        auto killAt = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000);
        if (!early) {
            ASSERT_TRUE(lines.Next(line, std::chrono::seconds(20))) << testsupport::ReadTextFile(dir.Path() + "/child.log");
            ++opened;
            std::istringstream in(line);
            std::string word, source;
            long g = -2;
            in >> word >> g >> source;
            std::set<int> devices;
            for (int n; in >> n;) devices.insert(n);
            SCOPED_TRACE("round " + std::to_string(kills) + ": " + line);
            ASSERT_EQ(word, "open");
            ASSERT_TRUE(g == durable || g == durable + 1) << "durable " << durable;
            ASSERT_EQ(devices, Expected(g));
            // The file itself always loads: only the side file of a save can be torn.
            ASSERT_EQ(source, "file");
            durable = g;
            killAt = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 15000);
        }
        std::this_thread::sleep_until(killAt);
        kill(child.Pid(), SIGKILL);
        while (lines.Next(line, std::chrono::seconds(5))) {
            long g = 0;
            if (std::sscanf(line.c_str(), "saved %ld", &g) == 1) durable = g;
            if (std::sscanf(line.c_str(), "open %ld", &g) == 1) {
                ASSERT_TRUE(g == durable || g == durable + 1) << line << " durable " << durable;
                durable = g;
            }
        }
        close(fds[0]);
        child.Stop();
    }
    const std::string setAside = testsupport::CommandOutput("ls -1 " + dir.Path() + " | grep -c 'pending.bad'");
    std::printf("%d kills, %d starts checked, %ld configurations saved, torn side files set aside: %s", kills, opened,
                durable, setAside.c_str());
    EXPECT_GT(durable, 0);
    EXPECT_FALSE(mgrtest::FileExists("koridu.xml.bad"));
}

}  // namespace
