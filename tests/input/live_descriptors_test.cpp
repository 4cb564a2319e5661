// A host process that holds more descriptors than select could ever watch before the module
// starts: every socket the module makes lands above them, and the camera is identified and
// streams at once, also after its RTSP server drops the session. Once with just past 1,024
// descriptors taken and once with 2,000. Run under the sanitizers too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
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
// What select(2) could watch.
constexpr int kSelectLimit = 1024;

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

// Descriptors on /dev/null taking every free number up to a level.
class DescriptorHog {
public:
    void Fill(int level) {
        while (fds_.empty() || fds_.back() < level) {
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
    int Top() const { return fds_.empty() ? -1 : fds_.back(); }

private:
    std::vector<int> fds_;
};

// The sockets this process holds above a descriptor number.
int SocketsAbove(int level) {
    int count = 0;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = level + 1; fd < static_cast<int>(limit.rlim_cur); ++fd) {
        char target[64] = {0};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

TEST(LiveDescriptors, CameraStreamsAtOnceOnDescriptorsAboveTheSelectLimit) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2300) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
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

    for (const int level : {kSelectLimit + 20, 2000}) {
        SCOPED_TRACE("descriptors taken up to " + std::to_string(level));
        mgrtest::WorkDir dir;
        DescriptorHog hog;
        hog.Fill(level);
        ASSERT_GE(hog.Top(), level);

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

        // Identified, streams assigned and frames, with every low number still taken.
        const bool served = host.WaitFor([&] { return host.Frames(kVideoAddress).size() >= 10; }, std::chrono::seconds(40));
        EXPECT_TRUE(served);
        // The RTSP connection and the RTP/RTCP pair at least are above the taken numbers.
        EXPECT_GE(SocketsAbove(hog.Top()), 3);

        // The session's next connection lands there too.
        if (served) {
            ASSERT_TRUE(Ok(cam.Control("{\"cmd\": \"rtsp_kick\"}")));
            const size_t before = host.Frames(kVideoAddress).size();
            EXPECT_TRUE(host.WaitFor([&] { return host.Frames(kVideoAddress).size() >= before + 10; },
                                     std::chrono::seconds(30)));
        }
        for (const hoststub::LogLine& l : host.LogLines())
            EXPECT_FALSE(l.level >= 50 && l.text.find("limit") != std::string::npos) << l.text;

        EXPECT_TRUE(host.Shutdown(std::chrono::seconds(20)));
        EXPECT_TRUE(host.LedgerClean());
        EXPECT_TRUE(host.Errors().empty()) << ::testing::PrintToString(host.Errors());
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
