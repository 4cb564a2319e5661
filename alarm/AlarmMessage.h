#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A camera's alarm as decoded from its message, apart from the connection that carried it: what
// the poll pass hands to the devices. peerAddress is the connection's peer, which names the sender
// (the address inside the message is not used).
struct AlarmMessage {
    std::string peerAddress;          // dotted address of the connection's peer
    std::string macAddress;           // "%02X-%02X-..." from the message; empty when it has none
    uint16_t sequence = 0;
    int64_t alarmTime = 0;            // Unix seconds from the message (or its receive time)
    bool motion = false;
    bool inputTrigger = false;
    bool videoLoss = false;
    bool videoRecovery = false;
    bool analytic = false;
    uint8_t ruleType = 0;             // an AnalyticRuleType
    int32_t suppValue = 0;            // input-trigger terminal, or channel of a one-channel camera;
                                      // any int from a text alarm: range-check before use
    int32_t channel = 0;              // channel of a multi-channel encoder (0..255)

    // Sender check for a device. The message belongs to the camera only when the connection came
    // from one of its addresses (numeric IPv4 compare) and, when the message carries a MAC, that
    // MAC is the camera's (both reduced to their 12 hex digits, case ignored; a camera whose MAC
    // is not known yet matches no MAC).
    enum class Sender {
        kCamera,         // take it
        kOtherMac,       // from the camera's address, but another camera's MAC: log and ignore
        kOtherAddress,   // the camera's MAC from another address: log and ignore
        kUnrelated,      // neither: not this camera's
    };
    Sender CheckSender(const std::vector<std::string>& cameraAddresses, const std::string& cameraMac) const;
    Sender CheckSender(const std::string& cameraAddress, const std::string& cameraMac) const {
        return CheckSender(std::vector<std::string>{cameraAddress}, cameraMac);
    }

    // The 12 upper-case hex digits of a MAC text written with or without ':' '-' '.' or blanks
    // between digit groups ("00:80:45:0a:0b:0c", "00-80-45-0A-0B-0C", "0080450a0b0c"); empty for
    // anything else.
    static std::string NormalizeMac(const std::string& text);
    // Two addresses are the same when both are IPv4 literals of one address; other texts only
    // when equal.
    static bool SameAddress(const std::string& a, const std::string& b);
    // One text for every spelling SameAddress takes as the same address (empty for an empty text).
    static std::string AddressKey(const std::string& address);
};
