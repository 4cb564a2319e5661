#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/CameraRequest.h"

class CInput;
struct DeviceSettingsState;
struct InputControlState;
struct IoPortInfo;
struct StreamProfile;
struct TimedTrigger;
namespace orvane {
class CIdentificationGate;
}

// The answer-handling part of a device: what the camera's answers to the identification and to
// the capability, motion, alarm-page and PTZ requests change in the device's state and queue.
// The device dispatches by the id of the request that was answered; each handler reads one
// answer (hostile text, handed to the bounded parsers) and sets the changed flag when the host's
// view of the device moved.
class CameraAnswers {
public:
    struct Context {
        const std::string& host;  // as the log lines name the device
        CameraRequestQueue& fifo;
        const CameraRequest& current;  // the request that was answered
        const std::vector<std::unique_ptr<CInput>>& inputs;
        unsigned int highestInput;  // the highest input number
        std::map<int, InputControlState>& inputStates;
        DeviceSettingsState& settings;
        StreamProfile& profile;
        const std::map<int, TimedTrigger>& timedTriggers;
        int& ptzSupported;
        int& ptzMode;
        int& windowUid;
        bool& changed;
        std::function<void(const IoPortInfo&)> report;  // the trigger event of one terminal
    };
    // What identification reads and sets up beyond the common context.
    struct Identity {
        orvane::CIdentificationGate& gate;
        unsigned short alarmPort;
        const std::string& localAddress;
        const std::string& ntpAddress;
        std::string& firmware;
        std::string& mac;
        std::map<int, int>& streamEncodeModes;
        const std::map<std::string, int>& upsideDownTable;
        int& upsideDownKind;
        int64_t& retryAt;        // monotonic milliseconds; 0: no wait
        int64_t& failingSince;   // monotonic milliseconds; 0: not failing
        int& httpStatus;
        bool& reidentify;
        std::function<void()> macChanged;  // the alarm sender index learns the new MAC
    };

    // The identification answer: the camera's identity, its codecs and scales, and the set-up
    // requests that follow it.
    static void Identification(const Context& context, const Identity& identity, const char* answer);
    // An identification answer that is not a camera's: reported, kept at the head, retried later.
    static void FailedIdentification(const Context& context, const Identity& identity, int status);

    static void Capabilities(const Context& context, const char* answer);
    static void PresetPositions(const Context& context, const char* answer);
    static void WindowUid(const Context& context, const char* answer);
    static void WindowUidRelease(const Context& context);
    static void AlarmPage(const Context& context, const char* answer);
    static void VmdPage(const Context& context, const char* answer);
    static void SetupImagePage(const Context& context, const char* answer);
    static void PtzPosition(const Context& context, const char* answer);
    static void PresetNames(const Context& context, const char* answer);
};
