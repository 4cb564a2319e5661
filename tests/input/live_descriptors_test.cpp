// A host process that holds more descriptors than select can watch: the camera's connections are
// refused with a level-50 line while every free descriptor is above the limit, and the camera is
// served as soon as low descriptors are free again, the live stream included. Run under the
// sanitizers too: a refused socket must never reach an fd_set.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/HostStub.h"

namespace {

// The module stays mapped after the host's dlclose.
inline void PinModule() { dlopen(KORIDU_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

constexpr uint32_t kVideoAddress = 0x150100;

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// Descriptors on /dev/null taking every number below the select limit and some above.
class DescriptorHog {
public:
    void Fill() {
        while (fds_.empty() || fds_.back() < FD_SETSIZE + 20) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    void Release() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    ~DescriptorHog() { Release(); }
    bool Full() const { return !fds_.empty() && fds_.back() >= FD_SETSIZE; }

private:
    std::vector<int> fds_;
};

bool LogLevel50With(hoststub::HostStub& host, const std::string& fragment) {
    for (const hoststub::LogLine& l : host.LogLines())
        if (l.level == 50 && l.text.find(fragment) != std::string::npos) return true;
    return false;
}

TEST(LiveDescriptors, CameraRefusedAboveTheSelectLimitAndServedBelowIt) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1300) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    // The module's alarm server on an address of its own, any free port.
    setenv("KORIDU_ALARM_BIND", "127.0.163.1", 1);
    setenv("KORIDU_ALARM_PORT", "0", 1);
    testsupport::Camsim cam;
    testsupport::CamsimOptions options;
    options.address = "127.0.163.1";
    options.rtspPort = 554;
    ASSERT_TRUE(cam.Start(options));
    {
        mgrtest::WorkDir dir;
        DescriptorHog hog;
        hog.Fill();
        ASSERT_TRUE(hog.Full());

        hoststub::HostStub host;
        ASSERT_TRUE(host.LoadModule(KORIDU_MODULE_PATH)) << host.LastError();
        // Kept mapped after the host lets it go, so that a leak report at exit can name the module's
        // functions.
        PinModule();
        ASSERT_TRUE(host.Load());
        host.Open();
        host.StartRead();
        ASSERT_TRUE(host.SendConfig("<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\"/><Servers><Server><Globals "
                                    "SecondsPerConnect=\"1\"/></Server></Servers></Qelm>"));
        ASSERT_TRUE(host.SendConfig(
            "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
            cam.Address() + "\" Port=\"" + std::to_string(cam.HttpPort()) +
            "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video><Codec>"
            "<Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Device></Devices></Qelm>"));
        // Every socket the module makes lands above the limit: refused, and nothing is received.
        EXPECT_TRUE(host.WaitFor([&] { return LogLevel50With(host, std::to_string(FD_SETSIZE)); },
                                 std::chrono::seconds(15)));
        EXPECT_TRUE(host.Frames(kVideoAddress).empty());

        // Low descriptors free again: identified, streams assigned, frames.
        hog.Release();
        const bool served = host.WaitFor([&] { return host.Frames(kVideoAddress).size() >= 10; }, std::chrono::seconds(40));
        ASSERT_TRUE(served);

        // The session's next connection would be above the limit again: refused, and back once
        // there is room.
        hog.Fill();
        ASSERT_TRUE(hog.Full());
        const size_t refusalsBefore = host.LogLines().size();
        ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_kick\"}")));
        const bool refused = host.WaitFor(
            [&] {
                const std::vector<hoststub::LogLine> lines = host.LogLines();
                for (size_t i = refusalsBefore; i < lines.size(); ++i)
                    if (lines[i].level == 50 && lines[i].text.find("select limit") != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(40));
        if (!refused) {
            const std::vector<hoststub::LogLine> lines = host.LogLines();
            for (size_t i = refusalsBefore; i < lines.size(); ++i)
                fprintf(stderr, "LOG %d %s\n", lines[i].level, lines[i].text.c_str());
        }
        EXPECT_TRUE(refused);
        hog.Release();
        const size_t before = host.Frames(kVideoAddress).size();
        EXPECT_TRUE(host.WaitFor([&] { return host.Frames(kVideoAddress).size() >= before + 10; },
                                 std::chrono::seconds(30)));

        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
