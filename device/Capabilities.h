#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct StreamProfile;

// The key=value lines of a camera's last get_capability answer. Reading an absent key gives the
// empty text and adds nothing.
class CapabilityTable : public std::map<std::string, std::string> {
public:
    bool Has(const std::string& key) const { return find(key) != end(); }
    const std::string& Get(const std::string& key) const;
    // The value's leading decimal integer (0 when absent or not a number), saturated to int.
    int Number(const std::string& key) const;
};

// Intelligent motion detection (analytic rules) as the camera reports it.
struct IvmdCapabilities {
    bool supported = false;
    bool advanced = false;              // the dump's AVMDFUNCTYPE 1: advanced motion detection
    std::vector<uint8_t> modes;         // AnalyticRuleType codes
    uint8_t conditionCount = 0;

    void Clear() { *this = IvmdCapabilities(); }
};

// The camera's motion-detection model. Host-facing values run 1..100 and window corners are in
// 1/10000 of the image; the camera's own ranges and extents live here.
struct MotionCapabilities {
    int motionKind = 0;                 // 0 none known, 1 camera areas, 2 advanced
    int vmdPageRequestId = 0;           // request that reads the camera's windows back
    int areaCount = 0;
    bool encoderStyle = false;
    bool areaType = false;
    int coordinateOffset = 0;
    int areaWidth = 640;
    int areaHeight = 480;
    int wideImage = -1;                 // non-zero when the image is not 4:3
    int rotation = -1;                  // degrees
    std::deque<std::string> levelNames;
    int sensitivityMin = 0;
    int sensitivityMax = 0;
    bool sharedSensitivity = false;     // one sensitivity for all areas
    int areaSizeMin = 0;
    int areaSizeMax = 0;
    bool namedLevels = false;
    bool sensitivityRange = false;
    bool areaSizeRange = false;
};

// One motion-detection area of an input.
struct MotionWindow {
    std::string levelName;      // named sensitivity level, when the camera uses names
    int sensitivity = 0;        // within sensitivityMin..sensitivityMax
    int percentage = 0;         // detection size, within areaSizeMin..areaSizeMax
    int left = 0, right = 0, top = 0, bottom = 0;   // 0..10000
    bool exclude = false;       // mask area
    int channel = 0;            // encoder channel the window was read from, else 0
};

// Reads a get_capability answer (NUL-terminated; null reads as empty) into the table and the
// device's codec, analytic and motion fields. Always true: every answer counts as a change.
bool ParseCapabilities(const char* answer, MotionCapabilities& motion, IvmdCapabilities& ivmd,
                       CapabilityTable& table, StreamProfile& profile);

// Adds the codec numbers of a list such as "JPEG, H264,h265" to the profile's supported codecs.
void ParseCodecList(StreamProfile& profile, const std::string& value);

// Decimal text of a number.
std::string IntToString(int value);
