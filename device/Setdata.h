#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/CameraRequest.h"
#include "device/Capabilities.h"

// A camera's settings dump: KEY,"value" lines as a map. Parsing only adds and overwrites.
class SetdataTable : public std::map<std::string, std::string> {
public:
    bool Has(const std::string& key) const { return find(key) != end(); }
    const std::string& Get(const std::string& key) const;
    // The value's leading decimal integer, saturated to int; def when the key is absent.
    int Number(const std::string& key, int def = 0) const;
};

// One alarm terminal of the camera: a trigger input or an alarm output.
struct IoPortInfo {
    int index = 0;              // zero-based position
    bool inputFlag = true;      // trigger input, else alarm output
    uint32_t alarmTimeLow = 0;  // a trigger input's last alarm time in seconds, low word first;
    uint32_t alarmTimeHigh = 0; // 0 while idle
    std::string name;
    bool enabled = true;        // for outputs the host's "NormallyLow"
    int number = 1;             // one-based terminal number

    IoPortInfo(bool input, int idx);
    int64_t AlarmTime() const {
        return static_cast<int64_t>((static_cast<uint64_t>(alarmTimeHigh) << 32) | alarmTimeLow);
    }
    void SetAlarmTime(int64_t seconds) {
        alarmTimeLow = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
        alarmTimeHigh = static_cast<uint32_t>(static_cast<uint64_t>(seconds) >> 32);
    }
};

// Image settings on the host's 1..100 scale (-1 or 0: no value) and the two camera scales that
// say which key and conversion apply (0, 1 or 2; -1 not known yet).
struct ImageSettings {
    int brightness = -1;
    int sharpness = -1;
    int chroma = -1;
    int hue = -1;
    int brightnessScale = -1;
    int sharpnessScale = -1;
};

// The model of the multi-channel video encoder, whose dump keys and stream slots differ.
extern const char* const kEncoderModel;     // "WJ-GXE500"

// The channel count a dump may give (cameras 1, encoders up to 16).
constexpr int kMaxChannelCount = 16;

// The device fields the settings dump reads and writes, under the device's own names. The device
// holds one of these and forwards its dump answers to ApplySetdataDump.
struct DeviceSettingsState {
    std::string model;                          // getinfo NAME
    MotionCapabilities motionCapabilities;
    IvmdCapabilities ivmdCapabilities;
    CapabilityTable capabilityTable;
    SetdataTable setdataTable;
    int channelCount = 1;
    bool setdataIoFlag = false;
    bool terminalAlarmChannelFlag = false;
    // The device's current terminals; the dump builds new lists beside them and only reads these
    // (a running trigger alarm carries over into the new list).
    std::vector<IoPortInfo> triggerInputs;
    std::vector<IoPortInfo> alarmOutputs;
    ImageSettings imageSettings;
};

// Adds the dump's lines to the table (null or shorter than 2 characters adds nothing).
void ParseSetdataText(const char* text, SetdataTable& table);

// Handles a settings dump (request ids 4 and 5): fills the setdata table, the channel count,
// coordinate offset, advanced-motion flag, the camera's motion windows (emptied first), the
// serial channel mask (caller passes 0; bit k-1 for channel k), new trigger-input and
// alarm-output lists (emptied first; the caller merges them into the device), the io and
// terminal-channel flags, and queues the alarm selection. usesLiveSizeJpegQuery is the device's
// UsesLiveSizeJpegQuery(). Returns 0 when the answer is only the camera's echo of the refresh
// request (the table still takes its lines), else 1.
int ApplySetdataDump(DeviceSettingsState& device, bool usesLiveSizeJpegQuery, const char* answer,
                     CameraRequestQueue& fifo, std::deque<MotionWindow>& windows, uint32_t& serialChannelMask,
                     std::vector<IoPortInfo>& triggerInputs, std::vector<IoPortInfo>& alarmOutputs);

// Handles the answer to request id 3: brightness, sharpness, chroma and hue on the 1..100 scale.
// True when any of the four changed.
bool ParseImageSettings(const char* answer, ImageSettings& settings);

// Camera level to the host's 1..100 scale; -1 for a scale other than 0, 1 and 2.
int BrightnessLevelToPercent(int scale, int64_t level);
int SharpnessLevelToPercent(int scale, int64_t level);
// CHROMA and BVOL to the host's scale.
int ChromaLevelToPercent(int64_t level);
int HueLevelToPercent(int64_t level);

// Queues the alarm selection (GET jpeg_alarm, id 13): motion and, with several channels, video
// loss for every channel; with byChannel every terminal of the set by channel, after which the
// set is empty. Without byChannel the set is left for the caller to number its terminals.
void QueueAlarmSelection(int channelCount, bool byChannel, std::set<int>& terminals, CameraRequestQueue& fifo);
