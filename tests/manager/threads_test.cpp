// Write and IOCTL from host threads while Read runs the loop, with devices being created, changed
// and removed and Close coming from yet another thread. Also run under helgrind and drd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/manager/ManagerHarness.h"

namespace {

TEST(Threads, WriteAndIoctlWhileReadRunsThenClose) {
    mgrtest::WorkDir dir;
    mgrtest::Host host;
    ASSERT_TRUE(host.Load());
    ::Open();
    std::thread reader([] { ::Read(); });

    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                const int number = 1 + (t * 12 + i) % 5;
                const std::string device = "<Device Number=\"" + std::to_string(number) + "\" ipAddress=\"" +
                                           (i % 4 == 3 ? std::string() : "192.0.2." + std::to_string(number)) +
                                           "\" username=\"u\" password=\"p" + std::to_string(i % 3) + "\"/>";
                bool ok;
                if (i % 3 == 0)
                    ok = host.Write("<Qelm><Devices ID=\"1376256\">" + device + "</Devices></Qelm>");
                else
                    ok = host.Ioctl(mgrtest::HostConfig(i % 2 ? "1" : "0", device, "SecondsPerConnect=\"30\""));
                if (ok) ++accepted;
                if (i == 6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(accepted.load(), 36);
    EXPECT_TRUE(host.capture.WaitFor([&] { return host.capture.LedgerClean(); }, std::chrono::seconds(60)));

    std::thread closer([] { ::Close(); });
    closer.join();
    reader.join();
    EXPECT_FALSE(host.Ioctl(mgrtest::HostConfig("1", "<Device Number=\"9\" ipAddress=\"x\"/>")));
    host.Unload();
    EXPECT_TRUE(host.capture.LedgerClean());
    EXPECT_TRUE(host.capture.Errors().empty()) << ::testing::PrintToString(host.capture.Errors());
    EXPECT_EQ(CDevice::LiveCount(), 0);
    EXPECT_FALSE(host.Configs().empty());
}

}  // namespace
