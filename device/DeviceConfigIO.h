#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/Capabilities.h"
#include "device/DeviceInputs.h"
#include "http/ConnectionSettings.h"

class CInput;
class Credentials;
class TiXmlElement;
struct AudioSettings;
struct InputControlState;
struct IoPortInfo;

// A number in a host "Device" element outside the range its kind has. The reader keeps each one
// where it stood, so the device logs it at the point where the element's order puts it.
struct ConfigRefusal {
    enum class Kind { kContext, kInput, kTriggerInput, kAlarmOutput, kPreset, kTourPosition };
    Kind kind;
    int number;
};

// What one host "Device" element says, read without the device: every attribute the element
// leaves out stays empty, and the elements the inputs read themselves are handed over as they
// are. The element pointers stay valid while the element lives.
struct DeviceConfigSettings {
    std::optional<int> enabled;
    // The device's connection with the element's attributes over it, when the element names a
    // usable host.
    std::optional<ConnectionSettings> connection;
    std::optional<std::string> refusedHost;  // a host that is no address nor DNS name, made fit for a log line
    std::optional<std::string> tlsCaFile;
    std::optional<std::string> userName;
    std::optional<std::string> password;
    bool passwordEncrypted = false;  // "encrypt": the password is the host's encryption of it
    std::optional<std::string> model;     // "Name", cleaned
    std::optional<std::string> firmware;  // "Firmware", cleaned
    std::optional<std::string> mac;       // "Serial", cleaned

    struct VideoInput {
        enum class Action { kConfigure, kDelete, kNone, kRefused };
        int number = 0;
        Action action = Action::kConfigure;
        const TiXmlElement* element = nullptr;
    };
    struct Channel {
        int number = 0;
        const TiXmlElement* element = nullptr;
        bool hadMotion = false;  // the channel has "Motion" children
        bool cleared = false;    // an empty "Motion" asked for no windows at all
        std::deque<MotionWindow> windows;
    };
    // The element itself for stream index 0, then each numbered Context in the element's order.
    struct Scope {
        int streamIndex = 0;
        std::vector<VideoInput> inputs;
        std::vector<Channel> channels;
    };
    std::vector<ConfigRefusal> contextRefusals;
    std::vector<Scope> scopes;

    struct AudioInput {
        std::optional<std::string> name;
        const TiXmlElement* element = nullptr;  // its "Schedule" child replaces the schedule
    };
    std::vector<AudioInput> audioInputs;
    std::vector<int> audioChannels;  // "Enabled" of each AudioChannel that has it

    struct Terminal {
        int number = 0;
        bool refused = false;
        std::optional<std::string> name;
        std::optional<bool> normallyLow;
    };
    std::vector<Terminal> triggerInputs;
    std::vector<Terminal> alarmOutputs;

    struct Presets {
        int input = 0;
        std::optional<int> tourEnabled;
        std::optional<int> tourDwell;
        std::optional<int> tourIdle;
        std::map<int, std::string> names;
        std::vector<int> tour;  // preset numbers in position order
        std::vector<ConfigRefusal> refusals;
    };
    std::optional<int> ptzEnabled;
    std::vector<Presets> presets;
};

// What of a device its "Device" element shows. The inputs are the device's own: writing fills
// their elements through them.
struct DeviceConfigView {
    int number;
    bool enabled;
    const std::string& model;
    const std::string& mac;
    const std::string& firmware;
    const ConnectionSettings& connection;
    const std::string& tlsCaFile;
    const Credentials& credentials;
    const std::vector<std::unique_ptr<CInput>>& inputs;
    unsigned int highestInput;
    const std::map<int, InputControlState>& inputStates;
    const MotionCapabilities& motion;
    const IvmdCapabilities& ivmd;
    int streamSlots;
    bool rtspAvailable;
    // Adds the stream description of an input to a "Codec" element.
    std::function<void(const CInput&, TiXmlElement* codec)> describeStream;
    int ptzSupported;
    int ptzAxisMask;
    int ptzMode;
    const std::vector<IoPortInfo>& triggerInputs;
    const std::vector<IoPortInfo>& alarmOutputs;
    const AudioSettings& audio;
    const std::string& audioInputName;
    const TiXmlElement* schedule;
};

// The configuration reader and writer of a device: a host "Device" element to a settings value,
// and a device's view to its "Device" element. Neither touches a device; the device compares
// what was read with what it has and applies the differences.
class DeviceConfigIO {
public:
    // Host numbers that index something: the ranges the cameras and the host's formats have.
    static constexpr int kMaxStreamIndex = DeviceInputs::kMaxStreamIndex;
    static constexpr int kMaxInputNumber = DeviceInputs::kMaxInputNumber;
    static constexpr int kMaxTerminalNumber = 253;
    static constexpr int kMaxPresetNumber = 256;
    static constexpr int kMaxTourPosition = 256;

    // connection: the device's, which the element's connection attributes overlay; motion: the
    // camera's areas, which bound the windows a channel may bring.
    static DeviceConfigSettings Read(TiXmlElement& element, const ConnectionSettings& connection,
                                     const MotionCapabilities& motion);
    // Appends the "Device" element to devices and returns it.
    static TiXmlElement* Write(const DeviceConfigView& view, TiXmlElement& devices);

    // The device's part of the "Analytics" element: its inputs of stream index 0 with their rules.
    static void WriteAnalytics(int number, const std::vector<std::unique_ptr<CInput>>& inputs,
                               TiXmlElement& analytics);
    // Sends the state of one alarm terminal to the host while an input is connected;
    // outputTriggered: a timed trigger holds the output (outputs alarm while one does).
    static void SendTriggerEvent(int number, const std::vector<std::unique_ptr<CInput>>& inputs,
                                 bool outputTriggered, const IoPortInfo& port);

    // The log line of a refused number; host names the device.
    static void LogRefusal(const std::string& host, const ConfigRefusal& refusal);
    // Terminal entries over a device's ports (ports grow to the highest number given); false
    // when the entry was refused (logged).
    static bool ApplyTerminal(const std::string& host, const DeviceConfigSettings::Terminal& terminal,
                              std::vector<IoPortInfo>& ports, bool inputs, bool& added);
    // An input's presets and tour; the refusals read with them are logged.
    static void ApplyPresets(const std::string& host, const DeviceConfigSettings::Presets& presets,
                             InputControlState& state);
};
