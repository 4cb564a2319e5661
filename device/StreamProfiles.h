#pragma once
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/Capabilities.h"
#include "device/Setdata.h"

// One camera stream: image mode name, codec number (0 JPEG, 4 MPEG-4, 5 H.264, 6 H.265) and the
// camera's stream number (0 for JPEG, 0..3 for the encoder streams of one codec). Ordered by
// codec, then name (byte-wise), then stream number.
struct StreamKey {
    std::string name;
    int codec = 0;
    int cameraStream = 0;

    StreamKey() = default;
    StreamKey(int codecNumber, int cameraStreamNumber, std::string modeName)
        : name(std::move(modeName)), codec(codecNumber), cameraStream(cameraStreamNumber) {}
    bool operator<(const StreamKey& o) const {
        if (codec != o.codec) return codec < o.codec;
        int c = name.compare(o.name);
        if (c != 0) return c < 0;
        return cameraStream < o.cameraStream;
    }
    bool operator==(const StreamKey& o) const {
        return codec == o.codec && cameraStream == o.cameraStream && name == o.name;
    }
};

// One resolution of a stream, or the format a stream sends now.
struct StreamDescriptor {
    int width = 0;
    int height = 0;
    std::string name;
    int frameRate = 1;
    bool formatFlag = true;     // the input adopts this format (the input's "format adopted")
    int bandwidthLow = 512;
    int bandwidthHigh = 4096;

    StreamDescriptor() = default;
    StreamDescriptor(int w, int h, std::string n, int rate, bool flag, int low, int high)
        : width(w), height(h), name(std::move(n)), frameRate(rate), formatFlag(flag), bandwidthLow(low),
          bandwidthHigh(high) {}
};

// Resolutions are told apart by width alone.
struct StreamDescriptorByWidth {
    bool operator()(const StreamDescriptor& a, const StreamDescriptor& b) const { return a.width < b.width; }
};

struct StreamGroup {
    std::set<StreamDescriptor, StreamDescriptorByWidth> resolutions;
    StreamDescriptor current;           // {0, 0, "", 1, true, 512, 4096} until chosen
    int priority = 1;
    int smartCoding = 0;                // when the priority is 4
    std::map<int, int> bandwidths;      // value -> ordinal from 1
    std::set<int> frameRates;
};

// The device's stream profile. The device keeps one; the image mode is its "image format".
struct StreamProfile {
    std::string imageMode;
    std::set<int> supportedCodecs{0};
    std::map<StreamKey, StreamGroup> streamMap;
    bool rtspAvailable = false;
};

// The audio fields that the settings decide.
struct AudioSettings {
    int mode = 2;
    int sampleRate = 0;
    int bufferSamples = 0;
    int standard = 0;
    std::string onQuery;
    std::string offQuery;
};

// The capability keys of one codec slot.
struct StreamCapabilityKeys {
    std::string resolutionEachMode;     // per-mode resolution key prefix
    std::string resolution;
    std::string minFramerate;           // prefixes, followed by the mode's base name
    std::string maxFramerate;
    std::string framerate;
    std::string bandwidth;              // empty for mjpeg

    StreamCapabilityKeys(std::string eachMode, std::string res, std::string minRate, std::string maxRate,
                         std::string rate, std::string bw)
        : resolutionEachMode(std::move(eachMode)), resolution(std::move(res)), minFramerate(std::move(minRate)),
          maxFramerate(std::move(maxRate)), framerate(std::move(rate)), bandwidth(std::move(bw)) {}
};

// One codec slot of the stream-profile build.
struct CodecSlot {
    std::string name;                   // "mjpeg", "h264-2", ...
    int codec;
    int cameraStream;
    std::string settingsPrefix;         // "MPEG", "H264"; empty for mjpeg
    std::string priorityKey;            // "FPRIORITY", "H264FPRIORITY"; empty for mjpeg
    std::string suffix;                 // "", "_2", "_3", "_4"
    StreamCapabilityKeys keys;
};

// The 11 slots: mjpeg, mpeg4, mpeg4-2, h264, h265, then h264-2..4 and h265-2..4. The video
// encoder model has only the first five.
const std::vector<CodecSlot>& CodecSlots();

// Largest counts kept from one camera list; camera lists hold a few dozen at most.
constexpr size_t kMaxStreamListEntries = 64;
constexpr size_t kMaxImageModes = 256;
constexpr int kMaxStreamDimension = 16384;

// Replaces the group's resolutions with those of a list such as "1280x960,640x480".
void ParseResolutionList(StreamGroup& group, const std::string& text);
// Replaces the group's frame rates with the whole, non-zero steps of a list, at least minimum and,
// when maximum is 1 or more, at most maximum.
void ParseFramerateSteps(StreamGroup& group, const std::string& text, int minimum, int maximum);
// Stores the group under the key, replacing a group stored there.
void StoreStreamGroup(StreamProfile& profile, const StreamKey& key, const StreamGroup& group);
// A copy of the text with every occurrence of the character replaced.
std::string ReplaceChar(const std::string& text, char character, char replacement);

// Rebuilds the stream map from the capability table and the settings dump after every dump,
// then chooses the image mode, reads the image settings, the RTSP flag and the audio fields.
// encoder is true for the video encoder model. False when no stream could be stored (nothing
// but the stream map and the audio fields changed then). deviceName names the device in log lines.
bool BuildStreamProfiles(const CapabilityTable& capabilities, const SetdataTable& setdata, StreamProfile& profile,
                         ImageSettings& image, AudioSettings& audio, bool encoder,
                         const std::string& deviceName = std::string());
