// What applying a series of host "Device" elements makes a device do, step by step: the result,
// the camera requests it queues, the log lines the host receives, and at the end the "Device"
// element it writes. The host, the cameras and the stored file see all of it, so a change to how
// the device is put together must not move a byte; tests/device/golden/apply_trace.txt keeps
// the text. Cameras of a few kinds (codecs, channels, RTSP, motion areas) each take the series
// as a new device, from the configuration file, and from the host.
//
// KORIDU_UPDATE_GOLDEN=1 writes the file anew instead of comparing (then review the diff).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/Device.h"
#include "tests/common/RecordCapture.h"

namespace {

const char* const kSteps[] = {
    "<Device ipAddress=\"10.1.2.3\" Port=\"80\" Enabled=\"1\" username=\"u\" password=\"p\" Name=\"WV-X\" "
    "Firmware=\"1.0\" Serial=\"aabbccddeeff\"><Video><Input Number=\"0\"/><Input Number=\"1\"/></Video></Device>",
    // Channels with motion windows: more than the camera's areas, an exclusion, then the same again,
    // then an empty Motion that ends the list.
    "<Device><Video><Input Number=\"0\" Name=\"Cam A\" Enabled=\"1\"/></Video><Codec><Encoder Number=\"0\">"
    "<Channel Number=\"0\" Standard=\"5\" Width=\"640\">"
    "<Motion Left=\"0\" Right=\"100\" Top=\"0\" Bottom=\"100\" Exclude=\"0\" Sensitivity=\"50\"/>"
    "<Motion Left=\"5\" Right=\"10\" Top=\"5\" Bottom=\"10\" Exclude=\"1\"/>"
    "<Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"0\"/></Channel>"
    "<Channel Number=\"1\" Standard=\"0\"/><Channel Number=\"7\"/><AudioChannel Number=\"0\" Enabled=\"1\"/>"
    "</Encoder></Codec></Device>",
    "<Device><Codec><Encoder Number=\"0\"><Channel Number=\"0\">"
    "<Motion Left=\"0\" Right=\"100\" Top=\"0\" Bottom=\"100\" Exclude=\"0\" Sensitivity=\"50\"/>"
    "<Motion Left=\"5\" Right=\"10\" Top=\"5\" Bottom=\"10\" Exclude=\"1\"/></Channel></Encoder></Codec></Device>",
    "<Device><Codec><Encoder Number=\"0\"><Channel Number=\"0\">"
    "<Motion Left=\"0\" Right=\"100\" Top=\"0\" Bottom=\"100\" Exclude=\"0\" Sensitivity=\"50\"/><Motion/>"
    "<Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"0\"/></Channel></Encoder></Codec></Device>",
    // Stream contexts, refused and unnumbered ones among them.
    "<Device><Context Number=\"1\"><Video><Input Number=\"0\"/><Input Number=\"1\"/></Video><Codec>"
    "<Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Context>"
    "<Context Number=\"0\"/><Context Number=\"5\"/><Context Number=\"x\"/>"
    "<Context Number=\"2\"><Video><Input Number=\"0\"/></Video></Context></Device>",
    // Deletions: a real one, Delete 0, an unreadable Delete, refused and unnumbered inputs.
    "<Device><Context Number=\"2\"><Video><Input Number=\"0\" Delete=\"1\"/></Video></Context><Video>"
    "<Input Number=\"1\" Delete=\"0\"/><Input Number=\"2\" Delete=\"abc\"/><Input Number=\"16\"/>"
    "<Input Number=\"-1\"/><Input Number=\"\"/><Input/></Video></Device>",
    "<Device><Trigger><Input Number=\"0\" Name=\"Door\" NormallyLow=\"1\"/><Input Number=\"2\"/>"
    "<Input Number=\"254\"/><Output Number=\"0\" Name=\"Siren\" NormallyLow=\"1\"/>"
    "<Output Number=\"0\" NormallyLow=\"1\"/><Output Number=\"1\" NormallyLow=\"x\"/><Output Number=\"300\"/>"
    "</Trigger></Device>",
    "<Device><PTZ Enabled=\"1\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"10\" TourIdle=\"x\">"
    "<Preset Number=\"3\" Name=\"Gate\"><Tour Position=\"2\"/><Tour Position=\"0\"/><Tour Position=\"999\"/></Preset>"
    "<Preset Number=\"1\" Name=\"Yard\"><Tour Position=\"1\"/></Preset><Preset Number=\"300\" Name=\"Far\"/>"
    "<Preset Number=\"2\"/></Presets><Presets Input=\"9\"><Preset Number=\"400\" Name=\"x\"/></Presets></PTZ>"
    "</Device>",
    "<Device><Audio><Input Number=\"0\" Name=\"Mic\"><Schedule A=\"1\"/></Input></Audio><Codec>"
    "<Encoder Number=\"0\"><AudioChannel Number=\"0\" Enabled=\"0\"/></Encoder></Codec></Device>",
    "<Device ipAddress=\"a b\" Port=\"81\"/>",
    // A host change: later lines name the device by its new host.
    "<Device ipAddress=\"the-very-long-replacement-host-name.example.org\" TlsCaFile=\"/ca.pem\"><Video>"
    "<Input Number=\"20\"/></Video></Device>",
    "<Device username=\"u\" password=\"p2\" encrypt=\"1\"/>",
    "<Device Name=\"WV-NS202\" Serial=\"\" Firmware=\"2.0&#1;x\"/>",
    "<Device Enabled=\"0\"/>",
    "<Device Enabled=\"1\"><Video><Input Number=\"1\" Delete=\"1\"/></Video></Device>",
    "<Device Enabled=\"1\"/>",
};

struct Camera {
    const char* name;
    std::set<int> codecs;
    bool rtsp;
    int channels;
    int motionAreas;
};

const Camera kCameras[] = {
    {"h264 h265, one channel, two areas", {0, 5, 6}, true, 1, 2},
    {"mpeg4 without rtsp, two channels", {0, 4}, false, 2, 2},
    {"h264 h265, two channels, no areas", {0, 5, 6}, true, 2, 0},
};

void SetUpCamera(CDevice& d, const Camera& camera) {
    const std::string mode = "1280x960";
    d.profile.imageMode = mode;
    d.profile.supportedCodecs = camera.codecs;
    d.profile.rtspAvailable = camera.rtsp;
    StreamGroup group;
    group.current = StreamDescriptor(1280, 960, "1.3M", 30, true, 512, 4096);
    group.resolutions.insert(StreamDescriptor(640, 480, "VGA", 15, true, 256, 2048));
    group.resolutions.insert(group.current);
    group.frameRates = {5, 15, 30};
    d.profile.streamMap[StreamKey(0, 0, mode)] = group;
    for (int codec : camera.codecs)
        for (int k = 0; codec != 0 && k < 3; ++k) d.profile.streamMap[StreamKey(codec, k, mode)] = group;
    d.settings.channelCount = camera.channels;
    d.settings.motionCapabilities.areaCount = camera.motionAreas;
    d.settings.motionCapabilities.motionKind = 1;
}

std::string Written(CDevice& d) {
    TiXmlElement devices("Devices");
    d.WriteConfigXml(&devices);
    TiXmlElement analytics("Analytics");
    d.WriteAnalyticsXml(&analytics);
    TiXmlPrinter printer;
    devices.Accept(&printer);
    analytics.Accept(&printer);
    return printer.Str();
}

std::string Trace() {
    std::ostringstream out;
    const char* const kHow[] = {"new", "from file", "from the host"};
    for (const Camera& camera : kCameras)
        for (int how = 0; how < 3; ++how) {
            testsupport::RecordCapture capture;
            CDevice d(3, nullptr);
            SetUpCamera(d, camera);
            out << "=== " << camera.name << ", " << kHow[how] << "\n";
            for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
                TiXmlDocument doc;
                doc.Parse(kSteps[i]);
                const bool isNew = how == 0 && i == 0;
                const bool fromFile = how == 1 && i < 3;
                const bool result = d.ApplyConfigXml(doc.RootElement(), isNew, fromFile);
                out << "-- step " << i << ": " << (result ? "changed" : "unchanged") << "\n";
                for (const CameraRequest& r : d.fifo)
                    out << "request " << r.requestId << " " << r.inputNumber << "/" << r.streamIndex << " " << r.path
                        << "?" << r.query << "\n";
                d.fifo.clear();
                for (const std::string& line : capture.LogTexts(0)) out << "log " << line << "\n";
                capture.Clear();
            }
            out << Written(d) << "\n";
        }
    return out.str();
}

TEST(ConfigApplyTrace, HostElementsChangeWhatTheyChanged) {
    const std::string path = std::string(KORIDU_SOURCE_DIR) + "/tests/device/golden/apply_trace.txt";
    const std::string text = Trace();
    if (std::getenv("KORIDU_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream golden;
    golden << in.rdbuf();
    ASSERT_FALSE(golden.str().empty()) << "no golden file " << path;
    // Line by line, so a failure names the first line that moved.
    std::istringstream a(text), b(golden.str());
    std::string got, want;
    for (int line = 1; std::getline(b, want); ++line) {
        ASSERT_TRUE(static_cast<bool>(std::getline(a, got))) << "ends before line " << line;
        ASSERT_EQ(got, want) << "line " << line;
    }
    EXPECT_FALSE(static_cast<bool>(std::getline(a, got))) << "longer than the golden text";
}

}  // namespace
