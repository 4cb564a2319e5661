#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "alarm/AlarmMessage.h"

// One camera connection to the alarm server and, once the camera has closed it, the alarm it
// carried (the AlarmMessage it extends). The alarm server keeps these in its queue; the poll pass
// hands on only the message.
//
// The message (numbers big-endian): bytes 0-3 the sender's IPv4 address (not used: the
// connection's peer names the sender), 4-5 the sequence number, 6-11 the camera's UTC time as BCD
// (yy mm dd hh mm ss, year 20yy), 12 the alarm type byte, 13 the channel, 14-19 unused, then from
// 20 on items of {type u16, length u16 counting its 4-byte header, body}. At least 20 bytes, at
// most 255 (the rest of a longer message is never read).
struct AlarmTransaction : AlarmMessage {
    static constexpr uint32_t kWindowBytes = 255;
    static constexpr uint32_t kMinimumBytes = 20;

    int32_t socketFd = -1;            // the accepted connection; -1 once closed
    unsigned char data[256] = {};     // the message bytes (at most 255) and a terminating zero
    uint32_t dataLength = 0;          // message bytes received so far
    bool complete = false;            // the camera ended the message; only these are offered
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

    // The decoded alarm, without the connection.
    const AlarmMessage& Message() const { return *this; }
};
