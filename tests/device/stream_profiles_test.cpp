// Stream profiles: resolution and frame-rate lists, the codec slots, switched-off streams, the
// current format, image mode, image settings, RTSP flag and audio fields of a settings dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/CaptureModes.h"
#include "device/StreamProfiles.h"
#include "tests/common/RecordCapture.h"

namespace {

std::vector<int> Widths(const StreamGroup& g) {
    std::vector<int> w;
    for (const StreamDescriptor& d : g.resolutions) w.push_back(d.width);
    return w;
}

TEST(StreamLists, Resolutions) {
    struct Case {
        const char* text;
        std::vector<int> widths;
    } cases[] = {
        {"1920x1080,1280x720,1280x960", {1280, 1920}},
        {"640x480x2,x480,640x,640,", {}},
        {"abcx480,0x480,480x0,16385x100,99999999999x1", {}},
        {"16384x9000,1x1", {1, 16384}},
        {"", {}},
    };
    for (const Case& c : cases) {
        StreamGroup g;
        g.resolutions.insert(StreamDescriptor(7, 7, "old", 1, true, 512, 4096));
        ParseResolutionList(g, c.text);
        EXPECT_EQ(Widths(g), c.widths) << c.text;
    }
    StreamGroup g;
    ParseResolutionList(g, "1920x1080,1280x720,1280x960,1280x960<4:3>, 640x 480");
    ASSERT_EQ(g.resolutions.size(), 3u);
    const StreamDescriptor& first = *g.resolutions.begin();
    EXPECT_EQ(first.name, " 640x 480");
    EXPECT_EQ(first.height, 480);
    EXPECT_EQ(std::next(g.resolutions.begin())->height, 720);  // the first of a width stays
    ParseResolutionList(g, "1280x960<4:3>");
    EXPECT_EQ(g.resolutions.begin()->name, "1280x960");
    EXPECT_EQ(g.resolutions.begin()->height, 960);
    EXPECT_EQ(g.resolutions.begin()->frameRate, 1);
    EXPECT_TRUE(g.resolutions.begin()->formatFlag);
    // Control characters of a camera's name never reach a host document.
    ParseResolutionList(g, std::string("64x48\x01"));
    EXPECT_EQ(g.resolutions.begin()->name, "64x48?");
}

TEST(StreamLists, FrameRates) {
    struct Case {
        const char* text;
        int minimum, maximum;
        std::set<int> rates;
    } cases[] = {
        {"30,15,7.5,5,1", 1, 15, {1, 5, 15}},
        {"30,15,7.5,5,1", 1, 0, {1, 5, 15, 30}},
        {"30,15,5", 10, 0, {15, 30}},
        {"0,5,abc,-3, 10", 0, 0, {5, 10}},
        {"999999999999999999999999999999,20", 1, 0, {20}},
        {"", 1, 0, {}},
    };
    for (const Case& c : cases) {
        StreamGroup g;
        g.frameRates = {99};
        ParseFramerateSteps(g, c.text, c.minimum, c.maximum);
        EXPECT_EQ(g.frameRates, c.rates) << c.text << " " << c.minimum << ".." << c.maximum;
    }
}

TEST(StreamLists, HelpersAndSlots) {
    EXPECT_EQ(ReplaceChar("1.3m.x", '.', '_'), "1_3m_x");
    StreamProfile p;
    StreamGroup a, b;
    a.priority = 2;
    b.priority = 3;
    StoreStreamGroup(p, StreamKey(5, 0, "m"), a);
    StoreStreamGroup(p, StreamKey(5, 0, "m"), b);
    ASSERT_EQ(p.streamMap.size(), 1u);
    EXPECT_EQ(p.streamMap.begin()->second.priority, 3);

    const std::vector<CodecSlot>& slots = CodecSlots();
    ASSERT_EQ(slots.size(), 11u);
    EXPECT_EQ(slots[4].name, "h265");
    EXPECT_EQ(slots[4].settingsPrefix, "H264");
    EXPECT_EQ(slots[2].suffix, "_2");
    EXPECT_EQ(slots[10].suffix, "_4");
    EXPECT_EQ(slots[0].keys.bandwidth, "");
    EXPECT_EQ(slots[7].keys.resolutionEachMode, "video_server.image.h264-4.resolution_each_mode.");
    EXPECT_EQ(slots[1].priorityKey, "FPRIORITY");

    // Keys order by codec, then name, then camera stream.
    EXPECT_TRUE(StreamKey(0, 3, "z") < StreamKey(4, 0, "a"));
    EXPECT_TRUE(StreamKey(5, 3, "a") < StreamKey(5, 0, "ab"));
    EXPECT_TRUE(StreamKey(5, 0, "a") < StreamKey(5, 1, "a"));
}

// A capability table and a dump for one build.
struct Build {
    CapabilityTable caps;
    SetdataTable set;
    StreamProfile profile;
    ImageSettings image;
    AudioSettings audio;

    bool Run(bool encoder = false) { return BuildStreamProfiles(caps, set, profile, image, audio, encoder, "cam"); }
    const StreamGroup* Group(const std::string& mode, int codec, int stream) const {
        auto it = profile.streamMap.find(StreamKey(codec, stream, mode));
        return it == profile.streamMap.end() ? nullptr : &it->second;
    }
    std::vector<StreamKey> Keys() const {
        std::vector<StreamKey> k;
        for (const auto& e : profile.streamMap) k.push_back(e.first);
        return k;
    }
};

// A camera with two modes, a JPEG stream and H.264 streams 1..4 switched on (H.265 streams
// read the same settings).
Build Camera() {
    Build b;
    b.caps["video_server.image.mode"] = "1_3m,vga";
    b.caps["video_server.image.mjpeg.resolution"] = "1280x960,640x480,320x240";
    b.caps["video_server.image.mjpeg.framerate"] = "1,5,15,30";
    const char* encoders[] = {"h264", "h264-2", "h264-3", "h264-4", "h265", "h265-2", "h265-3", "h265-4"};
    for (const char* s : encoders) {
        std::string k = std::string("video_server.image.") + s;
        b.caps[k + ".resolution"] = "1280x960,640x480";
        b.caps[k + ".framerate"] = "1,5,10,15";
        b.caps[k + ".bandwidth"] = "64,128,0,128,256";
    }
    b.set["H264"] = "1";
    b.set["H264_2"] = "1";
    b.set["H264_3"] = "1";
    b.set["H264_4"] = "1";
    b.profile.supportedCodecs = {0, 5, 6};
    return b;
}

TEST(StreamProfiles, SlotsAndModes) {
    Build b = Camera();
    EXPECT_TRUE(b.Run());
    // JPEG and four H.264 streams per mode; H.265 shares the H.264 settings, so it is on too.
    EXPECT_EQ(b.profile.streamMap.size(), 2u * (1 + 4 + 4));
    ASSERT_TRUE(b.Group("vga", 0, 0));
    EXPECT_EQ(Widths(*b.Group("vga", 0, 0)), std::vector<int>({320, 640, 1280}));
    EXPECT_EQ(b.Group("1_3m", 5, 0)->bandwidths, (std::map<int, int>{{64, 1}, {128, 2}, {256, 4}}));
    EXPECT_TRUE(b.Group("1_3m", 0, 0)->bandwidths.empty());

    Build enc = Camera();
    EXPECT_TRUE(enc.Run(true));
    for (const StreamKey& k : enc.Keys()) EXPECT_EQ(k.cameraStream, 0) << k.name << " " << k.codec;
    EXPECT_TRUE(enc.Group("vga", 6, 0));

    // Switched-off and absent settings drop the encoder stream; JPEG needs none.
    Build off = Camera();
    off.set["H264_2"] = "0";
    off.set.erase("H264_3");
    off.set["H264_4"] = "yes";
    EXPECT_TRUE(off.Run());
    EXPECT_TRUE(off.Group("vga", 5, 0));
    EXPECT_FALSE(off.Group("vga", 5, 1));
    EXPECT_FALSE(off.Group("vga", 5, 2));
    EXPECT_FALSE(off.Group("vga", 6, 3));
    EXPECT_TRUE(off.Group("vga", 0, 0));
}

TEST(StreamProfiles, PerModeResolutionsAndFrameRateBounds) {
    Build b = Camera();
    b.caps["video_server.image.h264.resolution_each_mode.1_3m"] = "1280x720";
    b.caps["video_server.image.h264.max_framerate.1_3m"] = "10";
    b.caps["video_server.image.h264.min_framerate.vga"] = "5";
    EXPECT_TRUE(b.Run());
    EXPECT_EQ(Widths(*b.Group("1_3m", 5, 0)), std::vector<int>({1280}));
    EXPECT_EQ(b.Group("1_3m", 5, 0)->resolutions.begin()->height, 720);
    EXPECT_EQ(Widths(*b.Group("vga", 5, 0)), std::vector<int>({640, 1280}));
    EXPECT_EQ(b.Group("1_3m", 5, 0)->frameRates, std::set<int>({1, 5, 10}));
    EXPECT_EQ(b.Group("vga", 5, 0)->frameRates, std::set<int>({5, 10, 15}));

    // Fisheye views read the bounds of their layout.
    Build f;
    f.caps["video_server.image.mode_fisheye"] = "8m_fisheye_QuadPTZ";
    f.caps["video_server.image.mjpeg.resolution"] = "640x480";
    f.caps["video_server.image.mjpeg.framerate"] = "1,5,15,30";
    f.caps["video_server.image.mjpeg.max_framerate.8m_fisheye_QuadPTZ"] = "5";
    EXPECT_TRUE(f.Run());
    EXPECT_EQ(f.Group("8m_fisheye_QuadPTZ.QuadPTZ", 0, 0)->frameRates, std::set<int>({1, 5}));
    EXPECT_EQ(f.Group("", 0, 0)->frameRates, std::set<int>({1, 5, 15, 30}));
    EXPECT_EQ(f.profile.imageMode, "");  // some stream has the empty name
}

TEST(StreamProfiles, CurrentFormat) {
    struct Case {
        const char* name;
        const char* size;        // H264SIZE, null when absent
        const char* rate;        // H264NRFRAMERATE
        const char* rates;       // the capability list, null when absent
        int width, height, frameRate;
        bool formatFlag;
    } cases[] = {
        {"size absent: the widest", nullptr, nullptr, "1,5,10,15", 1280, 960, 10, false},
        {"size names a width", "640", "15", "1,5,10,15", 640, 480, 15, false},
        {"size names no width: defaults", "800", "15", "1,5,10,15", 0, 0, 1, true},
        {"odd count: the middle rate", nullptr, nullptr, "1,5,10", 1280, 960, 5, false},
        {"no frame rates", nullptr, nullptr, nullptr, 1280, 960, 0, false},
        {"negative rate reads as absent", nullptr, "-2", "1,5,10,15", 1280, 960, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build b = Camera();
        if (c.size) b.set["H264SIZE"] = c.size;
        if (c.rate) b.set["H264NRFRAMERATE"] = c.rate;
        if (c.rates) b.caps["video_server.image.h264.framerate"] = c.rates;
        else b.caps.erase("video_server.image.h264.framerate");
        ASSERT_TRUE(b.Run());
        const StreamDescriptor& cur = b.Group("vga", 5, 0)->current;
        EXPECT_EQ(cur.width, c.width);
        EXPECT_EQ(cur.height, c.height);
        EXPECT_EQ(cur.frameRate, c.frameRate);
        EXPECT_EQ(cur.formatFlag, c.formatFlag);
        EXPECT_EQ(cur.bandwidthLow, 512);
        EXPECT_EQ(cur.bandwidthHigh, 4096);
    }
    // JPEG uses SIZE and always the middle rate; priority and smart coding per stream.
    Build b = Camera();
    b.set["SIZE"] = "320";
    b.set["H264FPRIORITY_2"] = "4";
    b.set["SMARTCODING_2"] = "2";
    b.set["H264FPRIORITY_3"] = "2";
    b.set["SMARTCODING_3"] = "2";
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(b.Group("vga", 0, 0)->current.width, 320);
    EXPECT_EQ(b.Group("vga", 0, 0)->current.frameRate, 15);
    EXPECT_EQ(b.Group("vga", 5, 0)->priority, 1);
    EXPECT_EQ(b.Group("vga", 5, 1)->priority, 4);
    EXPECT_EQ(b.Group("vga", 5, 1)->smartCoding, 2);
    EXPECT_EQ(b.Group("vga", 5, 2)->smartCoding, 0);
}

TEST(StreamProfiles, Mpeg4RateFollowsJpegRates) {
    struct Case {
        const char* jpegRates;
        std::set<int> mpegRates;
    } cases[] = {{"1,5,15,30", {30}}, {"15", {}}};
    for (const Case& c : cases) {
        Build b;
        b.caps["video_server.image.mjpeg.resolution"] = "640x480";
        b.caps["video_server.image.mjpeg.framerate"] = c.jpegRates;
        b.caps["video_server.image.mpeg4.resolution"] = "640x480";
        b.set["MPEG"] = "1";
        b.set["MPEGNRFRAMERATE"] = "7";
        b.set["FPRIORITY"] = "3";
        ASSERT_TRUE(b.Run());
        ASSERT_TRUE(b.Group("", 4, 0));
        EXPECT_EQ(b.Group("", 4, 0)->frameRates, c.mpegRates) << c.jpegRates;
        EXPECT_EQ(b.Group("", 4, 0)->current.frameRate, 7);
        EXPECT_EQ(b.Group("", 4, 0)->priority, 3);
    }
}

TEST(StreamProfiles, NoStreamsChangesOnlyMapAndAudio) {
    Build b;
    b.profile.imageMode = "vga";
    b.profile.rtspAvailable = true;
    b.profile.streamMap[StreamKey(0, 0, "old")] = StreamGroup();
    b.audio.mode = 3;
    b.audio.onQuery = "in";
    b.set["RTSPPORT"] = "554";
    b.set["CHROMA"] = "128";
    b.caps["video_server.image.h264.resolution"] = "640x480";  // H264 not switched on
    EXPECT_FALSE(b.Run());
    EXPECT_TRUE(b.profile.streamMap.empty());
    EXPECT_EQ(b.profile.imageMode, "vga");
    EXPECT_TRUE(b.profile.rtspAvailable);
    EXPECT_EQ(b.image.chroma, -1);
    EXPECT_EQ(b.audio.mode, 0);
    EXPECT_EQ(b.audio.onQuery, "");
}

TEST(StreamProfiles, ImageModeFromTheDump) {
    struct Case {
        const char* name;
        const char* modes;
        std::vector<std::pair<const char*, const char*>> dump;
        const char* expected;
    } cases[] = {
        {"1.3m at 16:9 and 60 fps", "1_3m,1_3m_r16_9,1_3m_r16_9_60fps",
         {{"IMAGESELECT", "1.3m"}, {"IMAGERATIO", "16_9"}, {"IMAGEFPS", "60"}}, "1_3m_r16_9_60fps"},
        {"second selection uses the defaults", "1_3m,vga", {{"IMAGE2SELECT", "2m"}}, "vga"},
        {"no selection chooses nothing", "1_3m,vga", {}, "before"},
        {"pattern with the camera title", "9m_fisheye_QuadPTZ,8m_fisheye_QuadPTZ",
         {{"IMAGEPATTERN", "double_f_4"}, {"IMAGESELECT", "9m"}, {"CAMTITLE", "WV-SFV481"}}, "8m_fisheye_QuadPTZ"},
        {"pattern needs a selection", "QuadPTZ", {{"IMAGEPATTERN", "ptz_4"}}, "before"},
        {"fisheye mode", "fisheye_QuadPTZ", {{"FISHEYE_IMAGEMODE", "1_3m_fisheye_QuadPTZ"}, {"IMAGE2SELECT", "x"}},
         "fisheye_QuadPTZ"},
        {"two commas put the empty name in: mode ends empty", "2m,,vga", {{"IMAGESELECT", "vga"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build b;
        b.caps["video_server.image.mode"] = c.modes;
        b.caps["video_server.image.mjpeg.resolution"] = "640x480";
        for (const auto& kv : c.dump) b.set[kv.first] = kv.second;
        b.profile.imageMode = "before";
        ASSERT_TRUE(b.Run());
        EXPECT_EQ(b.profile.imageMode, c.expected);
    }
}

TEST(StreamProfiles, ImageSettingsAndRtspFlag) {
    struct ImageCase {
        std::vector<std::pair<const char*, const char*>> dump;
        int brightnessScaleBefore, sharpnessScaleBefore;
        ImageSettings expected;
    } imageCases[] = {
        {{{"CHROMA", "2"}, {"BVOL", "111"}}, -1, -1, {-1, -1, 1, 2, -1, -1}},
        {{{"CHROMA", "128"}, {"BVOL", "150"}}, -1, -1, {-1, -1, 50, 100, -1, -1}},
        {{{"PEDESTAL", "128"}, {"BRIGHTNESS", "8"}}, -1, -1, {50, -1, -1, -1, 1, -1}},
        {{{"BRIGHTNESS", "8"}}, -1, -1, {100, -1, -1, -1, 2, -1}},
        {{{"PEDESTAL", "15"}}, 0, -1, {48, -1, -1, -1, 0, -1}},
        {{{"APERTURE", "15"}, {"SHARPNESS", "0"}}, -1, 0, {-1, 50, -1, -1, -1, 2}},
        {{{"APERTURE", "15"}}, -1, 0, {-1, 48, -1, -1, -1, 0}},
    };
    for (const ImageCase& c : imageCases) {
        Build b;
        b.caps["video_server.image.mjpeg.resolution"] = "640x480";
        for (const auto& kv : c.dump) b.set[kv.first] = kv.second;
        b.image.brightnessScale = c.brightnessScaleBefore;
        b.image.sharpnessScale = c.sharpnessScaleBefore;
        ASSERT_TRUE(b.Run());
        const ImageSettings& i = b.image;
        const ImageSettings& e = c.expected;
        EXPECT_EQ(std::vector<int>({i.brightness, i.sharpness, i.chroma, i.hue, i.brightnessScale, i.sharpnessScale}),
                  std::vector<int>({e.brightness, e.sharpness, e.chroma, e.hue, e.brightnessScale, e.sharpnessScale}))
            << c.dump[0].first;
    }

    struct RtspCase {
        std::set<int> codecs;
        const char* key;
        bool expected;
    } rtspCases[] = {
        {{0}, "RTSPPORT", true},      {{0, 5}, "H264RTSPMODE", true}, {{0, 6}, "RTSPMODE", false},
        {{0, 4}, "RTSPMODE", true},   {{0, 4}, "H264RTSPMODE", false}, {{}, "RTSPMODE", true},
        {{0, 5}, "OTHER", false},
    };
    for (const RtspCase& c : rtspCases) {
        Build b;
        b.caps["video_server.image.mjpeg.resolution"] = "640x480";
        b.profile.supportedCodecs = c.codecs;
        b.profile.rtspAvailable = !c.expected;
        b.set[c.key] = "1";
        ASSERT_TRUE(b.Run());
        EXPECT_EQ(b.profile.rtspAvailable, c.expected) << c.key << " " << c.codecs.size();
    }
}

TEST(StreamProfiles, AudioModes) {
    struct Case {
        const char* inputs;     // capability audio input number
        bool rtsp;
        const char* audio;      // AUDIO, null when absent
        const char* bitrate;    // AUDIOBITRATE, null when absent
        AudioSettings expected;
    } cases[] = {
        {"1", true, "inout", "32", {3, 8000, 320, 5, "in", "off"}},
        {"1", true, "IN", "16", {1, 0, 0, 0, "", ""}},
        {"1", true, "inout_full", "24", {0, 0, 0, 0, "", ""}},
        {"1", true, "1", "32", {3, 8000, 320, 5, "1", "0"}},
        {"1", true, "1", nullptr, {0, 0, 0, 0, "", ""}},
        {"1", true, "0", nullptr, {2, 0, 0, 0, "1", "0"}},
        {"1", true, "Off", nullptr, {2, 0, 0, 0, "in", "off"}},
        {"1", true, "out", "32", {2, 0, 0, 0, "in", "off"}},
        {"1", true, "stereo", "32", {0, 0, 0, 0, "", ""}},
        {"1", false, "inout", "32", {0, 0, 0, 0, "", ""}},
        {"0", true, "inout", "32", {0, 0, 0, 0, "", ""}},
        {"none", true, "inout", "32", {0, 0, 0, 0, "", ""}},
        {nullptr, true, "inout", "32", {0, 0, 0, 0, "", ""}},
        {"1", true, nullptr, "32", {0, 0, 0, 0, "", ""}},
    };
    for (const Case& c : cases) {
        Build b;
        b.caps["video_server.image.mjpeg.resolution"] = "640x480";
        if (c.inputs) b.caps["video_server.audio.audio_input.number"] = c.inputs;
        if (c.rtsp) b.set["RTSPPORT"] = "554";
        if (c.audio) b.set["AUDIO"] = c.audio;
        if (c.bitrate) b.set["AUDIOBITRATE"] = c.bitrate;
        b.audio.mode = 9;
        b.audio.onQuery = "stale";
        ASSERT_TRUE(b.Run());
        const AudioSettings& a = b.audio;
        const AudioSettings& e = c.expected;
        EXPECT_EQ(std::vector<int>({a.mode, a.sampleRate, a.bufferSamples, a.standard}),
                  std::vector<int>({e.mode, e.sampleRate, e.bufferSamples, e.standard}))
            << (c.audio ? c.audio : "-") << " " << (c.bitrate ? c.bitrate : "-") << " rtsp " << c.rtsp;
        EXPECT_EQ(a.onQuery, e.onQuery);
        EXPECT_EQ(a.offQuery, e.offQuery);
    }
}

TEST(StreamProfiles, HostileListsAreCut) {
    testsupport::RecordCapture capture;
    Build b;
    std::string modes, widths, rates, bandwidths;
    for (int i = 0; i < 5000; ++i) {
        modes += "m" + std::to_string(i) + ",";
        widths += std::to_string(i + 1) + "x10,";
        rates += std::to_string(i + 1) + ",";
        bandwidths += std::to_string(i + 1) + ",";
    }
    b.caps["video_server.image.mode"] = modes;
    b.caps["video_server.image.h264.resolution"] = widths;
    b.caps["video_server.image.h264.framerate"] = rates;
    b.caps["video_server.image.h264.bandwidth"] = bandwidths;
    b.set["H264"] = "1";
    ASSERT_TRUE(b.Run());
    EXPECT_EQ(b.profile.streamMap.size(), kMaxImageModes);
    const StreamGroup* g = b.Group("m0", 5, 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->resolutions.size(), kMaxStreamListEntries);
    EXPECT_EQ(g->frameRates.size(), kMaxStreamListEntries);
    EXPECT_EQ(g->bandwidths.size(), kMaxStreamListEntries);
    EXPECT_TRUE(capture.HasLog("Device(cam): Stream capability lists cut", 50));
}

}  // namespace
