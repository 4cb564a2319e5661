/*
 * Decodes one binary alarm message of at most 255 bytes into the record's fields. A fixed part of
 * 20 bytes gives sequence, time, alarm type and channel; after it come items of type, length and
 * content that may add a MAC, an iVMD event or a text alarm. The type byte decides how type 1
 * items are read, so it is evaluated before them. Two tables map texts and message ids to flags
 * and rule types, and the time is judged last.
 */
#include "alarm/AlarmTransaction.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "alarm/AnalyticRuleType.h"
#include "core/Convert.h"
#include "core/Log.h"
#include "core/LogRate.h"
#include "core/TimeUtil.h"

namespace {

// High byte first: 0x01 0x2C gives 300.
unsigned Be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

// No digit check, as the cameras write it: 0x1A reads as 20.
int Bcd(unsigned char b) { return (b >> 4) * 10 + (b & 0x0F); }

// flag points to the member to set, so one loop serves all four texts. minimumLength is the prefix
// plus four characters: "VMD ALARM " has 10, so 14.
struct TextAlarm {
    const char* prefix;
    size_t minimumLength;
    bool AlarmTransaction::*flag;
};

// Tried in this order; the first that fits wins.
const TextAlarm kTextAlarms[] = {
    {"VIDEO LOSS ", 15, &AlarmTransaction::videoLoss},
    {"VIDEO RECOVER ", 18, &AlarmTransaction::videoRecovery},
    {"TERMINAL ALARM ", 19, &AlarmTransaction::inputTrigger},
    {"VMD ALARM ", 14, &AlarmTransaction::motion},
};

struct IvmdMessage {
    int messageId;
    uint8_t ruleType;
};

// An id not listed, such as 55, leaves the record without an analytic event.
const IvmdMessage kIvmdMessages[] = {
    {50, kAnalyticIntrusion},       {51, kAnalyticLoitering},  {52, kAnalyticDirection},
    {53, kAnalyticObjectDetection}, {54, kAnalyticSceneChange}, {56, kAnalyticLineCross},
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

AlarmTransaction::AlarmTransaction(int32_t fd, const std::string& peer) : socketFd(fd) { peerAddress = peer; }

// Longer input is cut to the window. With length 0 nothing is copied, so bytes may then be null.
void AlarmTransaction::SetMessage(const void* bytes, size_t length) {
    const size_t n = std::min<size_t>(length, kWindowBytes);
    if (n) std::memcpy(data, bytes, n);
    dataLength = static_cast<uint32_t>(n);
    data[n] = 0;
}

// Meant to run once per record: motion, inputTrigger, videoLoss and videoRecovery are set here but
// not cleared, so a second run would keep the earlier ones.
bool AlarmTransaction::Decode(int64_t receiveTime) {
    const char* peer = peerAddress.c_str();
    // The window never holds more than 255 bytes, whatever the length says.
    const uint32_t length = std::min(dataLength, kWindowBytes);
    if (length < kMinimumBytes) {
        ipcam::LogLimited(peerAddress, 75, "AlarmManager(%s): Alarm message less than 20 bytes. Ignoring alarm.", peer);
        return false;
    }

    sequence = static_cast<uint16_t>(Be16(data + 4));

    // Values are not checked yet; a byte of 0xFF gives 165 and is caught by the range test further
    // down.
    const int year = Bcd(data[6]), month = Bcd(data[7]), day = Bcd(data[8]);
    const int hour = Bcd(data[9]), minute = Bcd(data[10]), second = Bcd(data[11]);
    // The camera's clock is taken as UTC.
    alarmTime = MakeUtcTime(2000 + year, month, day, hour, minute, second);

    const unsigned char type = data[12];
    bool textMode = false;
    // Has to come first, as 'C' is 0x43 and would match the motion test. The upper three bits
    // choose the kind: 0x45 is motion, 0x22 an input trigger. 0x00 and 0xE0 to 0xFF announce a
    // text; other values set nothing.
    if (type == 'C') {
        // iVMD message: inside the motion range, but carries no motion.
    } else if ((type & 0xE0) == 0x40) {
        motion = true;
    } else if ((type & 0xE0) == 0x20) {
        inputTrigger = true;
    } else if (type == 0x00 || (type & 0xE0) == 0xE0) {
        textMode = true;
    }
    // The low five bits: 0x45 gives 5. A matching text alarm overwrites this below.
    suppValue = type & 0x1F;
    channel = data[13];
    macAddress.clear();

    int messageId = 0;
    // Ensures that the first item's four header bytes, at 20 to 23, lie inside the message.
    if (length > 24) {
        uint32_t offset = 20;
        while (true) {
            const unsigned char* item = data + offset;
            const unsigned itemType = Be16(item);
            const uint32_t itemLength = Be16(item + 2);
            // An item's length includes its header, so a 10-byte item at 20 puts the next at 30.
            // Length 0 would keep the loop on the same spot, and an item reaching past the message
            // would be read beyond its end; both stop the walk but keep what was found so far.
            if (itemLength == 0 || offset + itemLength > length) break;
            // Four header bytes and six of MAC; if several such items come, the last one counts.
            if (itemType == 2 && itemLength >= 10) {
                char text[18];
                std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", item[4], item[5], item[6], item[7],
                              item[8], item[9]);
                macAddress = text;
            } else if (itemType == 1 && itemLength >= 9 && !textMode) {
                messageId = item[5];
                if (item[4] == 1) {
                    // Every iVMD item overwrites both: an unmapped MessageID clears an earlier one.
                    analytic = false;
                    ruleType = kAnalyticNone;
                    for (const IvmdMessage& m : kIvmdMessages) {
                        if (m.messageId == item[5]) {
                            analytic = true;
                            ruleType = m.ruleType;
                        }
                    }
                }
            } else if (itemType == 1 && itemLength >= 9 && textMode) {
                // The text is bytes 8 to the item's end; nothing past the item belongs to it.
                const std::string text(reinterpret_cast<const char*>(item + 8), itemLength - 8);
                for (const TextAlarm& alarm : kTextAlarms) {
                    const size_t prefixLength = std::strlen(alarm.prefix);
                    if (text.size() < alarm.minimumLength || text.compare(0, prefixLength, alarm.prefix) != 0)
                        continue;
                    this->*alarm.flag = true;
                    // Reads the number after the prefix: "VMD ALARM 0003" gives 3. The string's
                    // own terminator stops the conversion at the item's end, and larger numbers
                    // are held to the 32-bit range.
                    suppValue = static_cast<int32_t>(
                        SaturatingStoll(text.c_str() + prefixLength, 0, INT32_MIN, INT32_MAX));
                    break;
                }
            }
            offset += itemLength;
            // The same test as before the loop: another full header must fit before it is read.
            if (offset + 4 >= length) break;
        }
    }

    // Rejects the alarm whatever the items held. Day 31 passes for each month here; dates that do
    // not exist show up as a negative alarmTime below.
    if (year > 99 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        ipcam::LogLimited(peerAddress, 75, "AlarmManager(%s): Invalid timestamp in alarm data - ignoring alarm.", peer);
        return false;
    }
    if (alarmTime < 0) {
        // A day the month does not have (31 February): keep the alarm, at the time it came.
        ipcam::LogLimited(peerAddress, 50,
                          "AlarmManager(%s): Alarm time 20%02d-%02d-%02d %02d:%02d:%02d does not exist - using the "
                          "receive time.", peer, year, month, day, hour, minute, second);
        alarmTime = receiveTime;
    }

    const char* mac = macAddress.c_str();
    const long long when = static_cast<long long>(alarmTime);
    // Several flags can be set at once; the chain picks one for the log line, and the record keeps
    // them all.
    if (motion) {
        LogMessage(0, "AlarmManager(%s): Motion: MAC %s, Sequence %d, Time %lld, Supp Value %d.", peer, mac, sequence,
                   when, suppValue);
    } else if (inputTrigger) {
        LogMessage(0, "AlarmManager(%s): Input trigger: MAC %s, Sequence %d, Time %lld, Supp Value %d.", peer, mac,
                   sequence, when, suppValue);
    } else if (videoLoss) {
        LogMessage(0, "AlarmManager(%s): Video loss: MAC %s, Sequence %d, Time %lld, Supp Value %d.", peer, mac,
                   sequence, when, suppValue);
    } else if (videoRecovery) {
        LogMessage(0, "AlarmManager(%s): Video recovery: MAC %s, Sequence %d, Time %lld, Supp Value %d.", peer, mac,
                   sequence, when, suppValue);
    } else if (analytic) {
        LogMessage(0, "AlarmManager(%s): iVMD event: MAC %s, Sequence %d, Time %lld, MessageID %d Analytic %s.", peer,
                   mac, sequence, when, messageId, AnalyticRuleShortName(ruleType).c_str());
    } else if (macAddress.empty()) {
        ipcam::LogLimited(peerAddress, 75, "AlarmManager(%s): Ignoring unrecognized alarm type.", peer);
        return false;
    }
    // An unrecognized type that carries a MAC also ends here: it is accepted with no flag set and
    // no line logged.
    return true;
}
