// The configuration a device writes for each of the camera simulator's cameras, once it has
// identified the camera and handled its answers, compared byte for byte with the text kept in
// tests/device/golden/. The stored file and the host see this text, so a change to how the device
// is put together must not move a byte of it. Each camera has its own 127.0.76.x address and a
// fixed port, since both are written into the configuration.
//
// KORIDU_UPDATE_GOLDEN=1 writes the files anew instead of comparing (then review the diff).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/device/DeviceTestSupport.h"

namespace {

using devtest::Apply;
using devtest::ConfigText;
using devtest::DeviceElement;
using devtest::DeviceLoop;
using testsupport::Camsim;
using testsupport::CamsimOptions;

struct GoldenCase {
    const char* profile;
    const char* address;
};

const GoldenCase kCases[] = {
    {"single_h264", "127.0.76.1"},  {"single_1080p", "127.0.76.2"}, {"single_h265", "127.0.76.3"},
    {"encoder4", "127.0.76.4"},     {"ptz_presets", "127.0.76.5"},  {"legacy_mpeg4", "127.0.76.6"},
};
constexpr int kHttpPort = 8076;

std::string GoldenPath(const std::string& profile) {
    return std::string(KORIDU_SOURCE_DIR) + "/tests/device/golden/config_" + profile + ".xml";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Nothing queued, nothing in flight, and it stays so for a while (follow-up requests of an
// answer go out in later passes).
bool Settled(DeviceLoop& loop, CDevice* d) {
    auto idle = [d] { return !d->Model().empty() && d->fifo.empty() && d->InFlightTicket() == 0; };
    for (int i = 0; i < 3; ++i) {
        if (!loop.RunUntil(idle)) return false;
        loop.RunFor(std::chrono::milliseconds(300));
    }
    return idle();
}

class ConfigGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ConfigGolden, WrittenConfigurationIsUnchanged) {
    const GoldenCase& c = GetParam();
    Camsim cam;
    CamsimOptions o;
    o.profile = c.profile;
    o.address = c.address;
    o.httpPort = kHttpPort;
    ASSERT_TRUE(cam.Start(o)) << c.profile;
    DeviceLoop loop;
    CDevice* d = loop.Add(1);
    ASSERT_TRUE(Apply(d, DeviceElement(cam, "admin", "90807", "Enabled=\"1\""), true));
    ASSERT_TRUE(Settled(loop, d)) << c.profile;

    const std::string text = ConfigText(d);
    const std::string path = GoldenPath(c.profile);
    const char* update = std::getenv("KORIDU_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << text;
        GTEST_SKIP() << "wrote " << path;
    }
    const std::string golden = ReadFile(path);
    ASSERT_FALSE(golden.empty()) << "no golden file " << path;
    EXPECT_EQ(text, golden) << c.profile;
}

INSTANTIATE_TEST_SUITE_P(Camsim, ConfigGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.profile); });

}  // namespace
