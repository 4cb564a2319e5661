// Stream assignment: slot counts, the choice of camera streams for the host's streams, the kept
// streams, the slot-use bookkeeping, offered codecs, the stream description and the encoder
// settings of one camera stream.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "device/Device.h"
#include "input/Input.h"
#include "tests/common/RecordCapture.h"

namespace {

StreamGroup Group(const std::vector<std::pair<int, int>>& sizes, std::set<int> rates, int currentWidth,
                  int currentRate) {
    StreamGroup g;
    for (const auto& s : sizes)
        g.resolutions.insert(StreamDescriptor(s.first, s.second, std::to_string(s.first) + "x" + std::to_string(s.second),
                                              1, true, 512, 4096));
    g.frameRates = std::move(rates);
    for (const StreamDescriptor& d : g.resolutions)
        if (d.width == currentWidth) g.current = StreamDescriptor(d.width, d.height, d.name, currentRate, false, 256, 2048);
    return g;
}

// A device whose camera runs in one mode with the given codecs and streams.
struct Camera {
    CDevice device{1, nullptr};
    testsupport::RecordCapture capture;

    Camera(const std::string& mode, std::set<int> codecs, const std::vector<StreamKey>& streams) {
        device.connection.host = "cam";
        device.profile.imageMode = mode;
        device.profile.supportedCodecs = std::move(codecs);
        for (const StreamKey& key : streams) {
            const int width = key.codec == 0 ? 640 : 640 >> key.cameraStream;
            device.profile.streamMap[key] =
                Group({{640, 360}, {320, 180}, {160, 90}, {80, 45}}, {1, 5, 15}, width, 10 + key.cameraStream);
        }
    }
    CInput* Input(int number, int stream, int codec, int cameraStream = -1) {
        CInput* in = device.GetOrCreateInput(number, stream);
        in->codec = codec;
        in->cameraStreamNumber = cameraStream;
        return in;
    }
    size_t Failures() const {
        size_t n = 0;
        for (const std::string& t : capture.LogTexts(75))
            if (t.find("Device(cam): Failed to find stream on camera that even matches codec requested in XML") !=
                std::string::npos)
                ++n;
        return n;
    }
};

std::vector<StreamKey> Streams(const std::string& mode, int codec, int count, bool jpeg = true) {
    std::vector<StreamKey> keys;
    if (jpeg) keys.push_back(StreamKey(0, 0, mode));
    for (int k = 0; k < count; ++k) keys.push_back(StreamKey(codec, k, mode));
    return keys;
}

TEST(StreamSlots, CountsDistinctStreamsOfTheBestCodec) {
    struct Case {
        const char* what;
        std::set<int> codecs;
        std::vector<StreamKey> streams;
        int slots;
    } cases[] = {
        {"JPEG and four H.264", {0, 5}, Streams("2m", 5, 4), 5},
        {"JPEG and two H.264", {0, 5}, Streams("2m", 5, 2), 3},
        {"no codecs: only the JPEG stream counts", {}, Streams("2m", 5, 4), 1},
        {"JPEG only, counted once", {0}, Streams("2m", 5, 0), 1},
        {"H.265 is best: H.264 streams do not count", {0, 5, 6}, Streams("2m", 5, 4), 1},
        {"streams of another mode", {0, 5}, Streams("vga", 5, 4), 0},
        {"encoder streams without JPEG", {0, 5}, Streams("2m", 5, 2, false), 2},
    };
    for (const Case& c : cases) {
        Camera cam("2m", c.codecs, c.streams);
        EXPECT_EQ(cam.device.CountStreamSlots(cam.device.profile), c.slots) << c.what;
    }
}

TEST(StreamSlots, FindStreamForCodecTakesTheWinnerOut) {
    Camera cam("m", {0, 5, 6}, {});
    std::vector<StreamKey> list{StreamKey(0, 0, "m"), StreamKey(5, 0, "m"), StreamKey(6, 0, "m"),
                                StreamKey(5, 1, "m"), StreamKey(6, 1, "m")};
    EXPECT_EQ(cam.device.FindStreamForCodec(list, -1, false), StreamKey(6, 0, "m"));  // largest, first of equals
    EXPECT_EQ(cam.device.FindStreamForCodec(list, 5, false), StreamKey(5, 0, "m"));
    EXPECT_EQ(cam.device.FindStreamForCodec(list, 0, false), StreamKey(0, 0, "m"));
    EXPECT_EQ(list, (std::vector<StreamKey>{StreamKey(5, 1, "m"), StreamKey(6, 1, "m")}));
    EXPECT_EQ(cam.Failures(), 0u);

    // Nothing of the codec: one line, and H.264/H.265 are tried once with the other.
    EXPECT_EQ(cam.device.FindStreamForCodec(list, 4, false).cameraStream, -1);
    EXPECT_EQ(cam.Failures(), 1u);
    EXPECT_EQ(cam.device.FindStreamForCodec(list, 5, false), StreamKey(5, 1, "m"));
    EXPECT_EQ(cam.device.FindStreamForCodec(list, 5, false), StreamKey(6, 1, "m"));  // the retry
    EXPECT_EQ(cam.Failures(), 2u);
    const StreamKey none = cam.device.FindStreamForCodec(list, 6, false);
    EXPECT_EQ(none, StreamKey(-1, -1, ""));
    EXPECT_EQ(cam.Failures(), 4u);
    EXPECT_EQ(cam.device.FindStreamForCodec(list, -1, false).cameraStream, -1);
    EXPECT_EQ(cam.Failures(), 5u);
}

TEST(StreamAssignment, H264InputsOfAChannelGetStreamsZeroAndOneAndAThirdNone) {
    Camera cam("2m", {0, 5}, Streams("2m", 5, 2));
    CInput* a = cam.Input(0, 0, 5);
    CInput* b = cam.Input(0, 1, 5);
    CInput* c = cam.Input(0, 2, 5);
    std::vector<StreamSlotUse> uses(1);
    EXPECT_TRUE(cam.device.AssignStreams(uses, false));

    EXPECT_EQ(a->cameraStreamNumber, 0);
    EXPECT_EQ(b->cameraStreamNumber, 1);
    EXPECT_EQ(c->cameraStreamNumber, -1);
    // Logged once for H.264 and once more for the H.265 retry.
    EXPECT_EQ(cam.Failures(), 2u);

    // The format of the stream the camera sends now.
    EXPECT_EQ(a->width, 640);
    EXPECT_EQ(a->height, 360);
    EXPECT_EQ(a->resolutionName, "640x360");
    EXPECT_EQ(a->frameRate, 10);
    EXPECT_FALSE(a->formatAdopted);
    EXPECT_EQ(a->bandwidthLow, 256);
    EXPECT_EQ(a->bandwidthHigh, 2048);
    EXPECT_EQ(b->width, 320);
    EXPECT_EQ(b->frameRate, 11);

    // Grown to the slot count; the two encoder streams of channel 0 are in use.
    ASSERT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses[0].encoderInputs, std::set<int>{0});
    EXPECT_EQ(uses[1].encoderInputs, std::set<int>{0});
    EXPECT_TRUE(uses[2].encoderInputs.empty());
    EXPECT_TRUE(uses[0].jpegInputs.empty());
    // The JPEG stream is still free: it may be offered beside each input's own codec.
    EXPECT_EQ(a->offeredCodecs, (std::set<int>{0, 5}));
    EXPECT_EQ(c->offeredCodecs, (std::set<int>{0, 5}));
    EXPECT_FALSE(cam.device.reidentify);

    // A second run keeps the streams and never shrinks the slot uses; the kept streams use up the
    // encoder budget, so the third input is not searched for again.
    uses.resize(6);
    EXPECT_TRUE(cam.device.AssignStreams(uses, false));
    EXPECT_EQ(a->cameraStreamNumber, 0);
    EXPECT_EQ(b->cameraStreamNumber, 1);
    EXPECT_EQ(c->cameraStreamNumber, -1);
    EXPECT_EQ(uses.size(), 6u);
    EXPECT_EQ(cam.Failures(), 2u);
}

TEST(StreamAssignment, KeptStreamsStayAndLostOnesAreAssignedAgain) {
    Camera cam("2m", {0, 5}, Streams("2m", 5, 4));
    CInput* keeps = cam.Input(0, 0, 5, 1);      // already on camera stream 1
    CInput* fresh = cam.Input(0, 1, 5);         // gets the lowest free one
    CInput* jpeg = cam.Input(0, 2, 0, 0);       // keeps the JPEG stream
    CInput* lost = cam.Input(1, 0, 5, 2);       // channel 1 does not exist on this camera
    keeps->width = 1;                           // a kept stream's format is left alone
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(keeps->cameraStreamNumber, 1);
    EXPECT_EQ(keeps->width, 1);
    EXPECT_EQ(fresh->cameraStreamNumber, 0);
    EXPECT_EQ(jpeg->cameraStreamNumber, 0);
    EXPECT_EQ(jpeg->codec, 0);
    EXPECT_EQ(lost->cameraStreamNumber, 2);  // not looked at: no channel 1
    EXPECT_EQ(uses.size(), 5u);
    EXPECT_EQ(uses[1].encoderInputs, std::set<int>{0});

    // A kept key that the candidates no longer hold (stream 3 of a camera with two H.264 streams
    // now) is given up and assigned again.
    Camera two("2m", {0, 5}, Streams("2m", 5, 2));
    CInput* moved = two.Input(0, 0, 5, 3);
    two.device.AssignStreams(uses, false);
    EXPECT_EQ(moved->cameraStreamNumber, 0);
    EXPECT_EQ(moved->width, 640);
}

TEST(StreamAssignment, AnyCodecGetsTheBestRemainingCandidate) {
    Camera cam("m", {0, 5, 6}, {StreamKey(0, 0, "m"), StreamKey(5, 0, "m"), StreamKey(5, 1, "m"),
                                StreamKey(6, 0, "m"), StreamKey(6, 1, "m")});
    CInput* h265 = cam.Input(0, 0, 6);
    CInput* any = cam.Input(0, 1, -1);
    std::vector<StreamSlotUse> uses;
    // "Any" is never a codec the camera lacks: no codec switch, no new identification.
    cam.device.AssignStreams(uses, true);
    EXPECT_FALSE(cam.device.reidentify);
    EXPECT_EQ(h265->cameraStreamNumber, 0);
    EXPECT_EQ(any->codec, 6);
    EXPECT_EQ(any->cameraStreamNumber, 1);
    EXPECT_EQ(cam.Failures(), 0u);
}

TEST(StreamAssignment, AnyCodecWithoutBudgetStaysUnassigned) {
    Camera cam("m", {0, 5}, Streams("m", 5, 1));  // two slots: one JPEG, one encoder stream
    cam.Input(0, 0, 5, 0);  // uses up the encoder budget
    cam.Input(0, 2, 0, 0);  // beyond the slots, yet its JPEG stream uses up the JPEG budget
    CInput* any = cam.Input(0, 1, -1);
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(any->cameraStreamNumber, -1);
    EXPECT_EQ(any->codec, -1);
    EXPECT_EQ(cam.Failures(), 0u);
}

TEST(StreamAssignment, Mpeg4OnACameraWithoutMpeg4) {
    for (bool allow : {true, false}) {
        Camera cam("2m", {0, 5}, Streams("2m", 5, 2));
        CInput* in = cam.Input(0, 0, 4);
        std::vector<StreamSlotUse> uses;
        cam.device.AssignStreams(uses, allow);
        EXPECT_EQ(in->codec, 5) << allow;
        EXPECT_EQ(in->cameraStreamNumber, 0) << allow;
        EXPECT_EQ(in->width, 640) << allow;
        // Only a codec switch makes the device identify the camera again.
        EXPECT_EQ(cam.device.reidentify, allow);
        EXPECT_EQ(cam.Failures(), 0u);
    }
    // A camera without any codec: the input is switched to "any" and gets the JPEG stream.
    Camera none("2m", {}, Streams("2m", 5, 2));
    CInput* in = none.Input(0, 0, 4, 0);
    std::vector<StreamSlotUse> uses;
    none.device.AssignStreams(uses, true);
    EXPECT_EQ(in->codec, 0);
    EXPECT_EQ(in->cameraStreamNumber, 0);
    EXPECT_TRUE(none.device.reidentify);
}

TEST(StreamAssignment, JpegStreamOfAFisheyeLayoutUsesItsFirstView) {
    const std::string layout = "8m_fisheye_QuadPTZ";
    const std::string view = layout + ".fisheye";
    Camera cam(layout, {0, 5}, {StreamKey(5, 0, layout), StreamKey(5, 1, layout)});
    StreamGroup jpegGroup = Group({{1024, 1024}, {512, 512}}, {1, 2}, 1024, 2);
    cam.device.profile.streamMap[StreamKey(0, 0, view)] = jpegGroup;
    // The slot count looks for the JPEG stream under the layout's own name.
    EXPECT_EQ(cam.device.CountStreamSlots(cam.device.profile), 2);

    CInput* jpeg = cam.Input(0, 0, 0);
    jpeg->frameRate = 7;
    CInput* h264 = cam.Input(0, 1, 5);
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(jpeg->cameraStreamNumber, 0);
    EXPECT_EQ(jpeg->width, 1024);
    EXPECT_EQ(jpeg->frameRate, 7);  // a JPEG stream keeps the input's own rate
    EXPECT_FALSE(jpeg->formatAdopted);
    EXPECT_EQ(h264->cameraStreamNumber, 0);
    EXPECT_EQ(h264->width, 640);
    EXPECT_EQ(uses[0].jpegInputs, std::set<int>{0});
    EXPECT_EQ(uses[1].encoderInputs, std::set<int>{0});

    TiXmlElement codec("Codec");
    cam.device.WriteStreamStandardXml(cam.device.profile, {0, {0}}, 0, &codec);
    const TiXmlElement* res = codec.FirstChildElement("Resolution");
    ASSERT_TRUE(res);
    EXPECT_STREQ(res->Attribute("Width"), "512");
}

TEST(StreamAssignment, StreamWithoutGroupGetsTheDefaultFormat) {
    // H.265 decides the slots; the H.264 candidates are offered without being looked up.
    Camera cam("m", {0, 5, 6}, {StreamKey(0, 0, "m"), StreamKey(6, 0, "m"), StreamKey(6, 1, "m")});
    CInput* in = cam.Input(0, 0, 5);
    CInput* jpeg = cam.Input(0, 1, 0);
    jpeg->frameRate = 3;
    cam.device.profile.streamMap.erase(StreamKey(0, 0, "m"));
    cam.device.profile.streamMap[StreamKey(0, 0, "m")];  // an empty JPEG group: current {0, 0, ...}
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(in->cameraStreamNumber, 0);
    EXPECT_EQ(in->width, 640);
    EXPECT_EQ(in->height, 480);
    EXPECT_EQ(in->resolutionName, "");
    EXPECT_EQ(in->frameRate, 15);
    EXPECT_TRUE(in->formatAdopted);
    EXPECT_EQ(in->bandwidthLow, 512);
    EXPECT_EQ(in->bandwidthHigh, 4096);
    EXPECT_EQ(jpeg->frameRate, 3);
    EXPECT_FALSE(jpeg->formatAdopted);
}

TEST(StreamAssignment, SecondaryStreamsOfHigherInputsAreOfferedOnlyTheBestCodec) {
    Camera cam("m", {0, 5}, Streams("m", 5, 2));
    cam.device.settings.channelCount = 2;
    CInput* a = cam.Input(0, 0, 5);
    CInput* b = cam.Input(1, 1, 0);
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(a->offeredCodecs, std::set<int>{5});
    EXPECT_EQ(b->offeredCodecs, std::set<int>{5});
    EXPECT_EQ(b->cameraStreamNumber, 0);
    EXPECT_EQ(uses[1].jpegInputs, std::set<int>{1});
}

TEST(StreamAssignment, RtspInputIsToldTheAssignedFormat) {
    Camera cam("m", {0, 5}, Streams("m", 5, 1));
    CInput* in = cam.Input(0, 0, 5);
    // Only the presence of an RTSP input matters here; it is never reached through the pointer.
    alignas(8) char placeholder[8];
    in->rtspInput = reinterpret_cast<TarvoRTSPInput*>(placeholder);
    std::vector<StreamSlotUse> uses;
    cam.device.AssignStreams(uses, false);
    in->rtspInput = nullptr;
    EXPECT_EQ(in->rtspExpectedWidth, 640);
    EXPECT_EQ(in->rtspExpectedHeight, 360);
    EXPECT_EQ(in->rtspExpectedFrameRate, 10);

    CInput* plain = cam.Input(0, 1, 0);
    cam.device.AssignStreams(uses, false);
    EXPECT_EQ(plain->rtspExpectedWidth, 1920);  // untouched without an RTSP input
}

// ---------------------------------------------------------------------------------------------
// Stream description

std::string Attr(const TiXmlElement& e, const char* name) {
    const char* v = e.Attribute(name);
    return v ? v : "<none>";
}

TEST(StreamDescription, StandardsAndSteps) {
    struct Case {
        std::set<int> offered;
        const char *min, *max, *steps;
    } cases[] = {
        {{5}, "5", "5", "<none>"},
        {{-1, 0, 6}, "0", "6", "-1,0,6"},
        {{0, 5, 6}, "0", "6", "0,5,6"},
        {{}, "-1", "-1", "<none>"},
        {{-1}, "-1", "-1", "<none>"},
    };
    Camera cam("m", {0, 5}, {});
    for (const Case& c : cases) {
        TiXmlElement codec("Codec");
        cam.device.WriteStreamStandardXml(cam.device.profile, {5, c.offered}, 0, &codec);
        EXPECT_EQ(Attr(codec, "MinStandard"), c.min);
        EXPECT_EQ(Attr(codec, "MaxStandard"), c.max);
        EXPECT_EQ(Attr(codec, "Steps"), c.steps);
        EXPECT_FALSE(codec.FirstChild());  // no stream of that key
    }
    cam.device.WriteStreamStandardXml(cam.device.profile, {5, {5}}, 0, nullptr);  // no element: nothing
}

TEST(StreamDescription, FrameRatesAndResolutionsOfTheStream) {
    Camera cam("m", {0, 5}, {});
    StreamGroup g = Group({{1280, 720}, {640, 360}, {320, 180}}, {1, 5, 15, 30}, 640, 15);
    cam.device.profile.streamMap[StreamKey(5, 1, "m")] = g;
    TiXmlElement codec("Codec");
    cam.device.WriteStreamStandardXml(cam.device.profile, {5, {0, 5}}, 1, &codec);
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    codec.Accept(&printer);
    EXPECT_EQ(std::string(printer.CStr()),
              "<Codec MinStandard=\"0\" MaxStandard=\"5\" Steps=\"0,5\"><Framerate Steps=\"1,5,15,30\" />"
              "<Resolution Width=\"320\" Height=\"180\" Name=\"320x180\" />"
              "<Resolution Width=\"640\" Height=\"360\" Name=\"640x360\" />"
              "<Resolution Width=\"1280\" Height=\"720\" Name=\"1280x720\" /></Codec>");

    // Camera stream 0 of the same codec is another key: attributes only.
    TiXmlElement other("Codec");
    cam.device.WriteStreamStandardXml(cam.device.profile, {5, {5}}, 0, &other);
    EXPECT_FALSE(other.FirstChild());

    // A group without frame rates writes no Framerate element.
    StreamGroup bare;
    bare.resolutions.insert(StreamDescriptor(160, 90, "small", 1, true, 512, 4096));
    TiXmlElement plain("Codec");
    cam.device.WriteStreamFormatXml(bare, &plain);
    EXPECT_FALSE(plain.FirstChildElement("Framerate"));
    ASSERT_TRUE(plain.FirstChildElement("Resolution"));
    EXPECT_EQ(Attr(*plain.FirstChildElement("Resolution"), "Name"), "small");
}

// ---------------------------------------------------------------------------------------------
// Encoder settings of one stream

TEST(StreamEncodeSettings, ReadsTheKeysOfTheInputsCameraStream) {
    Camera cam("m", {0, 5}, Streams("m", 5, 2));
    CInput* in = cam.Input(0, 1, 5, 1);
    in->width = 640;
    in->height = 360;
    in->frameRate = 15;
    in->formatAdopted = true;
    // Camera stream 1 reads the keys with "_2"; those of stream 0 are ignored.
    const char* answer = "H264,1\r\nH264SIZE,640\r\nH264NRFRAMERATE,30\r\nH264_2,1\r\nH264SIZE_2,320\r\n"
                         "H264NRFRAMERATE_2,5\r\n";
    EXPECT_TRUE(cam.device.ParseStreamEncodeSettings(answer, cam.device.profile, in));
    EXPECT_EQ(in->width, 320);
    EXPECT_EQ(in->height, 180);  // from the JPEG stream of the mode
    EXPECT_EQ(in->frameRate, 5);
    EXPECT_FALSE(in->formatAdopted);
    // The same values again change nothing.
    EXPECT_FALSE(cam.device.ParseStreamEncodeSettings(answer, cam.device.profile, in));

    CInput* first = cam.Input(0, 0, 5, 0);
    first->width = 100;
    first->frameRate = 1;
    EXPECT_TRUE(cam.device.ParseStreamEncodeSettings(answer, cam.device.profile, first));
    EXPECT_EQ(first->width, 640);
    EXPECT_EQ(first->height, 360);
    EXPECT_EQ(first->frameRate, 30);
}

TEST(StreamEncodeSettings, Cases) {
    struct Case {
        const char* what;
        int codec;
        const char* answer;
        bool result;
        int width, height, rate;
    } cases[] = {
        {"no keys", 5, "SIZE,640\r\n", false, 640, 360, 15},
        {"same width and rate, height differs", 5, "H264,1\r\nH264SIZE,640\r\nH264NRFRAMERATE,15\r\n", false, 640,
         360, 15},
        {"last line without CR LF", 5, "H264,1\r\nH264NRFRAMERATE,5", true, 640, 360, 5},
        {"width the JPEG stream lacks", 5, "H264,1\r\nH264SIZE,800\r\n", true, 800, -1, 15},
        {"not a number", 5, "H264,1\r\nH264SIZE,abc\r\n", true, 0, -1, 15},
        {"empty value keeps the width", 5, "H264,1\r\nH264SIZE,\r\nH264NRFRAMERATE,1\r\n", true, 640, 360, 1},
        {"MPEG-4 keys", 4, "MPEG4,1\r\nMPEG4SIZE,320\r\nMPEG4NRFRAMERATE,10\r\n", true, 320, 180, 10},
        {"H.264 value wins over the input's MPEG-4", 4, "H264,1\r\nH264SIZE,320\r\nMPEG4SIZE,160\r\n", true, 320,
         180, 15},
        {"H.265 reads the rate only", 6, "H264SIZE,320\r\nH264NRFRAMERATE,10\r\n", true, 640, 360, 10},
        {"JPEG reads nothing", 0, "H264SIZE,320\r\nH264NRFRAMERATE,10\r\nSIZE,320\r\n", false, 640, 360, 15},
    };
    for (const Case& c : cases) {
        Camera cam("m", {0, 5}, Streams("m", 5, 1));
        CInput* in = cam.Input(0, 0, c.codec, 0);
        in->width = 640;
        in->height = 360;
        in->frameRate = 15;
        EXPECT_EQ(cam.device.ParseStreamEncodeSettings(c.answer, cam.device.profile, in), c.result) << c.what;
        EXPECT_EQ(in->width, c.width) << c.what;
        EXPECT_EQ(in->height, c.height) << c.what;
        EXPECT_EQ(in->frameRate, c.rate) << c.what;
        EXPECT_EQ(in->codec, c.codec) << c.what;
    }
    Camera cam("m", {0, 5}, {});
    EXPECT_FALSE(cam.device.ParseStreamEncodeSettings("H264SIZE,1\r\n", cam.device.profile, nullptr));
    CInput* in = cam.Input(0, 0, 5, 0);
    EXPECT_FALSE(cam.device.ParseStreamEncodeSettings(nullptr, cam.device.profile, in));
}

TEST(StreamEncodeSettings, HeightFromTheInputsOwnStreamWithoutAJpegStream) {
    Camera cam("m", {5}, Streams("m", 5, 2, false));
    CInput* in = cam.Input(0, 0, 5, 1);
    in->width = 640;
    in->frameRate = 15;
    EXPECT_TRUE(cam.device.ParseStreamEncodeSettings("H264_2,1\r\nH264SIZE_2,160\r\n", cam.device.profile, in));
    EXPECT_EQ(in->height, 90);
}

}  // namespace
