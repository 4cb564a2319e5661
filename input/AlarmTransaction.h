#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One camera connection to the alarm server and, once the camera has closed it, the alarm it
// carried. Records are copied by value into the alarm server's queue.
//
// The message (numbers big-endian): bytes 0-3 the sender's IPv4 address (not used: the
// connection's peer names the sender), 4-5 the sequence number, 6-11 the camera's UTC time as BCD
// (yy mm dd hh mm ss, year 20yy), 12 the alarm type byte, 13 the channel, 14-19 unused, then from
// 20 on items of {type u16, length u16 counting its 4-byte header, body}. At least 20 bytes, at
// most 255 (the rest of a longer message is never read).
struct AlarmTransaction {
    static constexpr uint32_t kWindowBytes = 255;
    static constexpr uint32_t kMinimumBytes = 20;

    int32_t socketFd = -1;            // the accepted connection; -1 once closed
    unsigned char data[256] = {};     // the message bytes (at most 255) and a terminating zero
    uint32_t dataLength = 0;          // message bytes received so far
    std::string peerAddress;          // dotted address of the connection's peer
    std::string macAddress;           // "%02X-%02X-..." from the message; empty when it has none
    bool complete = false;            // the camera ended the message; only these are offered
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
    int64_t acceptedMillis = 0;       // monotonic time of the accept, for the idle time-out
    int64_t activeMillis = 0;         // monotonic time of the accept or the last bytes received

    AlarmTransaction() = default;
    // A fresh record for an accepted connection.
    AlarmTransaction(int32_t fd, const std::string& peer);

    // Puts a whole message into the window as if received (at most 255 bytes are kept).
    void SetMessage(const void* bytes, size_t length);

    // Decodes the window into the alarm members; true when the alarm is accepted, false when the
    // record is to be dropped. receiveTime (Unix seconds) stamps a message whose calendar time
    // does not exist. Logs as the alarm server (rate-limited per peer).
    bool Decode(int64_t receiveTime);

    // Sender check for a device. The record belongs to the camera only when the connection came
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
};
