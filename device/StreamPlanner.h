#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/Setdata.h"
#include "device/StreamProfiles.h"

class TiXmlElement;

// Per host stream index: the inputs that use it as a JPEG stream and those that use it as an
// encoder stream. The first set is the one whose settings were applied, the second the one that
// switched codec.
struct StreamSlotUse {
    std::set<int> jpegInputs;
    std::set<int> encoderInputs;
    void Clear() {
        jpegInputs.clear();
        encoderInputs.clear();
    }
    bool operator==(const StreamSlotUse& o) const {
        return jpegInputs == o.jpegInputs && encoderInputs == o.encoderInputs;
    }
};

// What one input asks of the camera's streams, as the planner sees it.
struct StreamRequest {
    int inputNumber = 0;
    int streamIndex = 0;
    int codec = -1;          // -1: any codec
    int cameraStream = -1;   // -1: none assigned yet
    int width = 0;
    int frameRate = 0;       // a JPEG stream keeps its own rate
};

// What the plan gives one input: its camera stream and codec, the format to take over when a
// stream was assigned just now, and the codecs the host may switch it to.
struct StreamAssignment {
    int codec = -1;
    int cameraStream = -1;
    bool assigned = false;   // format holds the stream's current format
    StreamDescriptor format;
    std::set<int> offeredCodecs;
};

struct StreamPlan {
    std::vector<StreamAssignment> inputs;  // in the order of the requests
    std::vector<StreamSlotUse> slotUses;
    bool reidentify = false;               // an input's codec was switched to one the camera has
};

// A stream format read from a camera's encoder-settings answer.
struct EncodedFormat {
    int width = 0;
    int height = -1;         // -1: no resolution of that width is known
    int frameRate = 0;
};

// The stream planner of a device: it matches the host's streams (one request per input, sorted by
// input number and stream index) with the camera's streams of the current image mode in the
// profile it is handed, and describes and reads single streams. It keeps the profile only by
// reference for its own life and changes nothing itself: the device applies the plan.
class StreamPlanner {
public:
    // channelCount: the camera's channels; deviceName names the device in log lines.
    StreamPlanner(const StreamProfile& profile, int channelCount, std::string deviceName);

    // The largest supported codec, -1 when there is none.
    int BestCodec() const;
    // Stream slots of one channel in the current image mode (0 to 5).
    int CountSlots() const;
    // Takes the stream for the codec (-1: the best one left) out of the candidates; an H.264 or
    // H.265 request that finds none tries the other once. {"", -1, -1} when nothing is left.
    StreamKey FindStreamForCodec(std::vector<StreamKey>& candidates, int codec, bool retried) const;
    // The whole assignment. slotUses: the device's records, grown to the slot count, never shrunk.
    // allowCodecChange: a codec the camera lacks is switched to its best (the camera is then
    // identified again).
    StreamPlan Assign(const std::vector<StreamRequest>& requests, std::vector<StreamSlotUse> slotUses,
                      bool allowCodecChange) const;

    // A settings dump keeps the inputs that have a channel and a stream slot.
    bool KeepsAfterDump(const StreamRequest& request) const;
    // The dump's lower H.264 bandwidth bound of a camera stream, and 4096 above it; false (and
    // nothing set) for another codec or without the bound.
    static bool DumpBandwidth(const SetdataTable& table, int codec, int cameraStream, int& low, int& high);

    // The offered codecs and, when the profile has the stream, its frame rates and resolutions.
    void WriteStandardXml(const std::pair<int, std::set<int>>& codecs, int cameraStream, TiXmlElement* codec) const;
    static void WriteFormatXml(const StreamGroup& group, TiXmlElement* codec);
    // One camera stream's encoder settings from the answer to the per-input settings request;
    // false when its width and frame rate are those the input has.
    bool ReadEncodeSettings(const char* answer, const StreamRequest& current, EncodedFormat& read) const;

private:
    const StreamProfile& profile_;
    int channelCount_;
    std::string deviceName_;
};
