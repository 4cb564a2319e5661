#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CInput;
class TiXmlElement;
struct AlarmMessage;
struct InputControlState;
struct IoPortInfo;

// The alarm-intake part of a device: which alarm messages are its camera's, what each one does to
// the inputs and terminals, and the timer step that ends trigger-input alarms (the inputs end
// their own states). It keeps when each trigger input last alarmed on the monotonic clock, so
// that a wall-clock step does not move its end.
class AlarmIntake {
public:
    struct Context {
        int number;                     // the device number (log subjects, host events)
        const std::string& host;        // the configured host, as the log lines name the device
        const std::string& alarmAddress;
        const std::string& mac;         // the camera's MAC as identification read it
        const std::vector<std::unique_ptr<CInput>>& inputs;
        bool severalInputs;             // the device has inputs above 0
        int channelCount;
        std::vector<IoPortInfo>& triggerInputs;
        std::map<int, InputControlState>& inputStates;
        std::function<void(const IoPortInfo&)> report;  // the trigger event of one terminal
    };

    // The addresses the camera's alarms may come from: the numeric address the channel really
    // connected to, and the configured host when it is itself an address.
    static std::vector<std::string> SenderAddresses(const std::string& alarmAddress, const std::string& host);
    // The message is the camera's; refusals of a wrong MAC or address are logged (rate-limited).
    static bool IsSender(const Context& context, const AlarmMessage& alarm);
    // Applies the camera's alarm; false when it names a trigger input the device does not have
    // (another device may own the message).
    bool Apply(const Context& context, int64_t now, const AlarmMessage& alarm);
    // The host's record actions: each "Video/Input" and "Context/Video/Input" element with Time,
    // Milliseconds, Action and Record goes to its input; one with a "Focus" child asks focus for
    // its input number.
    static void RecordActions(TiXmlElement& command, const std::vector<std::unique_ptr<CInput>>& inputs,
                              const std::function<void(int inputNumber)>& focus);
    // Ends trigger-input alarms 11 s after their last message.
    void EndTriggerAlarms(const Context& context, int64_t now);

private:
    std::map<int, int64_t> triggerMonoMillis_;  // by terminal number
};
