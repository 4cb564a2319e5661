#pragma once
#include <cstdint>
#include <string>

// One camera connection to the alarm server and, once the camera has closed it, the alarm it
// carried. Records are copied by value into the alarm server's queue.
struct AlarmTransaction {
    static constexpr uint32_t kWindowBytes = 255;

    int32_t socketFd = -1;            // the accepted connection; -1 once closed
    unsigned char data[256] = {};     // the message bytes (at most 255) and a terminating zero
    uint32_t dataLength = 0;          // message bytes received so far
    std::string peerAddress;          // dotted address of the connection's peer
    std::string macAddress;           // "%02X-%02X-..." from the message; empty when it has none
    bool complete = false;            // the camera ended the message; only these are offered
    uint16_t sequence = 0;
    int32_t alarmTime = 0;            // Unix seconds from the message
    bool motion = false;
    bool inputTrigger = false;
    bool videoLoss = false;
    bool videoRecovery = false;
    bool analytic = false;
    uint8_t ruleType = 0;             // an AnalyticRuleType
    int32_t suppValue = 0;            // input-trigger terminal, or channel of a one-channel camera
    int32_t channel = 0;              // channel of a multi-channel encoder

    AlarmTransaction() = default;
    // A fresh record for an accepted connection.
    AlarmTransaction(int32_t fd, const std::string& peer);
};
