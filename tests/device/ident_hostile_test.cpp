// Hostile input: camera answers and host elements mutated at random (a fixed seed, so a failure
// repeats) go through the answer dispatch and the configuration reader. Nothing may crash, and
// what reaches the device stays within the bounds the host's documents and the camera's
// interfaces allow. Run under the sanitizer build too.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <random>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/Identity.h"
#include "device/RequestTable.h"
#include "device/ScriptScrape.h"
#include "input/Input.h"
#include "core/XmlStorage.h"
#include "tests/common/RecordCapture.h"

namespace {

std::string Mutate(std::mt19937& rng, const std::string& seed) {
    std::string s = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    static const char kBytes[] = "=\r\n\";_-0123456789}{<>/ \x01\x7f\xc3\xa9";
    for (int i = 0; i < edits; ++i) {
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (at < s.size()) s[at] = kBytes[rng() % (sizeof(kBytes) - 1)];
                break;
            case 1:
                s.insert(at, 1, static_cast<char>(1 + rng() % 255));
                break;
            case 2:
                if (at < s.size()) s.erase(at, 1 + rng() % 8);
                break;
            case 3:
                s.insert(at, s.substr(rng() % (s.size() + 1), rng() % 32));  // repeat a piece
                break;
            default:
                s.resize(at);
                break;
        }
    }
    return s;
}

// Attribute values replaced by ones a careless or hostile host could send.
std::string MutateValues(std::mt19937& rng, const std::string& seed) {
    static const char* const kValues[] = {"-1", "0", "1", "2", "4", "5", "15", "16", "253", "254", "256", "257",
                                          "1000000000", "99999999999999999999", "-2147483648", "x", " 1 ", "a b",
                                          "[::1]", "h@evil", "http://h", "", "\xc3\xa9\x7f"};
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t open = seed.find('"', from);
        if (open == std::string::npos) break;
        const size_t close = seed.find('"', open + 1);
        if (close == std::string::npos) break;
        out += seed.substr(from, open + 1 - from);
        out += rng() % 3 == 0 ? kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))]
                              : seed.substr(open + 1, close - open - 1);
        out += '"';
        from = close + 1;
    }
    return out + seed.substr(from);
}

const std::vector<std::pair<int, std::string>>& AnswerSeeds() {
    static const std::vector<std::pair<int, std::string>> seeds = {
        {RequestId::GetInfo,
         "MAC=02:4B:52:00:00:01\r\nVERSION=2.40\r\nNAME=WV-SC385\r\nStreamMode=1\r\nratio=16_9\r\nRotation=90\r\n"
         "StreamEncode=1\r\nStreamEncode_2=2\r\nStreamEncode_3=1\r\n"},
        {RequestId::GetCapability,
         "video_server.image.format=jpeg,h264,h265\r\nvideo_server.vmd.supported=yes\r\nvideo_server.vmd.area_num=4\r\n"
         "video_server.vmd.area.x.min=0\r\nvideo_server.vmd.area.x.max=639\r\nvideo_server.vmd.detect_sens.step=6\r\n"},
        {RequestId::GetVmdArea, "<script>\nvar giUid = 1234;\nvar x = 7;\n</script>"},
        {RequestId::SetVmdArea, "OK"},
        {RequestId::AbsGet, "PAN=10\r\nTILT=20\r\nZOOM=1\r\n"},
        {RequestId::GetCamDetail, "<script>function SetPrisetPosi() {\n var sPosi = \"1101000001\";\n}</script>"},
        {RequestId::GetPresetPositions, "VMDSTATUS1=enable\r\nVMDULX1=1\r\n"},
        {RequestId::VmdCtrlPage, "function InitThisPage() { var sArea1State = \"enable\"; }"},
        {RequestId::SetupImagePage, "<select name=\"x\"><option value=\"a\"/></select>"},
        {RequestId::JpegAlarm, "<html></html>"},
        {RequestId::ImageAdjust, "OK"},
        {RequestId::JpegStream, ""},
        {RequestId::GetUid, "ImageFormat=JPEG\r\nUID=5\r\n"},
    };
    return seeds;
}

TEST(IdentHostile, MutatedAnswersOfEveryHandler) {
    testsupport::RecordCapture capture;
    std::mt19937 rng(20240601);
    CDevice d(1, nullptr);
    d.localAddress = "127.0.0.1";
    d.GetOrCreateInput(1, 0);
    for (int round = 0; round < 20000; ++round) {
        const auto& seed = AnswerSeeds()[rng() % AnswerSeeds().size()];
        const std::string text = Mutate(rng, seed.second);
        d.settings.motionCapabilities.areaSizeRange = rng() % 2;
        d.settings.setdataIoFlag = rng() % 2;
        d.ptzSupported = static_cast<int>(rng() % 2);
        CameraRequest request(std::string(), 1, seed.first, static_cast<int>(rng() % 3), 0, "q=1", std::string());
        request.ticket = static_cast<uint64_t>(round) + 1;
        d.fifo.push_front(request);
        if (rng() % 2) d.fifo.insert(d.fifo.begin() + 1, CameraRequest("", 1, RequestId::SetVmdArea, 0, 0, "x=1", ""));
        d.currentRequest = request;
        d.HandleResponse(text.c_str());

        ASSERT_LE(d.Model().size(), kMaxModelText);
        ASSERT_LE(d.firmware.size(), kMaxFirmwareText);
        ASSERT_LE(d.macAddress.size(), kMaxMacText);
        for (unsigned char c : d.Model() + d.firmware + d.macAddress) ASSERT_TRUE(c >= 0x20 && c != 0x7f);
        ASSERT_LE(d.streamEncodeModes.size(), kMaxStreamEncodeModes);
        for (int codec : d.profile.supportedCodecs) ASSERT_TRUE(codec == 0 || codec == 4 || codec == 5 || codec == 6);
        if (d.fifo.size() > 64) d.fifo.clear();
    }

    // The readers on their own, with every end bound.
    for (int round = 0; round < 2000; ++round) {
        const std::string text = Mutate(rng, "var giUid = 42; var sArea1State = \"enable\"; var s = \"\";");
        const char* begin = text.c_str();
        const char* end = begin + (text.empty() ? 0 : rng() % (text.size() + 1));
        int number = 0;
        std::string value;
        const char* at = FindScriptNumber(begin, rng() % 2 ? end : nullptr, "var giUid", number);
        if (at) {
            ASSERT_TRUE(at >= begin && at < begin + text.size());
        }
        at = ExtractQuotedValue(begin, rng() % 2 ? end : nullptr, "var sArea1State", value);
        if (at) {
            ASSERT_TRUE(at > begin && at <= begin + text.size());
            ASSERT_LE(value.size(), text.size());
        }
    }
}

TEST(IdentHostile, MutatedHostElements) {
    testsupport::RecordCapture capture;
    std::mt19937 rng(777);
    const std::string seed =
        "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"192.0.2.1\" Port=\"80\" HttpConfig=\"1\" username=\"admin\" "
        "password=\"pw\" Name=\"n\"><Video><Input Number=\"1\" Name=\"x\"/><Input Number=\"2\" Delete=\"1\"/></Video>"
        "<Context Number=\"1\"><Video><Input Number=\"0\"/></Video><Codec><Encoder Number=\"0\"><Channel Number=\"0\" "
        "Standard=\"5\" Enabled=\"1\"><Motion Left=\"1\"/><Motion/></Channel></Encoder></Codec></Context>"
        "<Codec><Encoder Number=\"0\"><Channel Number=\"1\" Standard=\"0\"/><AudioChannel Enabled=\"1\"/></Encoder>"
        "</Codec><Audio><Input Name=\"a\"><Schedule><Entry LastHour=\"3\"/></Schedule></Input></Audio>"
        "<Trigger><Input Number=\"3\" Name=\"i\" NormallyLow=\"0\"/><Output Number=\"5\" NormallyLow=\"1\"/></Trigger>"
        "<PTZ Enabled=\"1\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"9\"><Preset Number=\"3\" Name=\"p\">"
        "<Tour Position=\"2\"/></Preset></Presets></PTZ></Device>";
    CDevice d(1, nullptr);
    d.enabled = true;
    d.audio.mode = 2;
    d.audio.onQuery = "1";
    d.audio.offQuery = "0";
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = rng() % 5 == 0 ? Mutate(rng, seed) : MutateValues(rng, seed);
        TiXmlDocument doc;
        if (!ParseXmlText(doc, text) || !doc.RootElement()) continue;
        ++parsed;
        d.ApplyConfigXml(doc.RootElement(), rng() % 4 == 0, rng() % 4 == 0);

        ASSERT_LE(d.inputs.size(), 16u * 5u);
        ASSERT_LE(d.settings.triggerInputs.size(), 254u);
        ASSERT_LE(d.settings.alarmOutputs.size(), 254u);
        for (const auto& state : d.inputStates) {
            ASSERT_LE(state.second.tour.size(), 256u);
            for (const auto& preset : state.second.presetNames) ASSERT_TRUE(preset.first >= 1 && preset.first <= 256);
        }
        if (!d.Host().empty()) {
            ASSERT_EQ(d.Host().find_first_of(" /@"), std::string::npos) << d.Host();
        }
        if (d.fifo.size() > 256) d.fifo.clear();

        TiXmlElement devices("Devices");
        ASSERT_TRUE(d.WriteConfigXml(&devices));
    }
    EXPECT_GT(parsed, 2000);
}

}  // namespace
