// Alarm message decoding from byte fixtures: header, type byte classes, the item walk (MAC, iVMD,
// text alarms), time checks, the 255-byte window; and the sender check devices use.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm/AlarmTransaction.h"
#include "tests/common/RecordCapture.h"

namespace {

const int64_t kReceiveTime = 1750000000;

// Bytes from hex text; blanks are ignored.
std::string Hex(const char* text) {
    std::string out;
    int nibble = -1;
    for (const char* p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else continue;
        if (nibble < 0) nibble = v;
        else {
            out += static_cast<char>(nibble << 4 | v);
            nibble = -1;
        }
    }
    return out;
}

std::string Be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// 2024-02-29 12:34:56 UTC, sequence 0x0107, from 192.168.0.5.
const char* kTime = "240229123456";
const int64_t kTimeSeconds = 1709210096;

std::string Header(unsigned char type, unsigned char channel = 0, const char* bcd = kTime) {
    return Hex("c0a80005 0107") + Hex(bcd) + std::string{static_cast<char>(type), static_cast<char>(channel)} +
           std::string(6, '\0');
}
std::string Item(unsigned type, const std::string& body) { return Be16(type) + Be16(4 + body.size()) + body; }
std::string Mac(const char* hex = "008045abcdef") { return Item(2, Hex(hex)); }
std::string Ivmd(int messageId, int byte4 = 1) { return Item(1, std::string{char(byte4), char(messageId), 0, 0, 0}); }
std::string Text(const std::string& text) { return Item(1, std::string(4, '\0') + text); }

struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
    const char* flags;  // m motion, t input trigger, l video loss, r video recovery, a analytic
    int supp;
    int ruleType;
    const char* mac;
    const char* log;    // a line expected at logLevel ("" for none at 50 or 75)
    int logLevel;
};

std::string Flags(const AlarmTransaction& t) {
    std::string f;
    if (t.motion) f += 'm';
    if (t.inputTrigger) f += 't';
    if (t.videoLoss) f += 'l';
    if (t.videoRecovery) f += 'r';
    if (t.analytic) f += 'a';
    return f;
}

const char* kShort = "AlarmManager(127.0.0.5): Alarm message less than 20 bytes. Ignoring alarm.";
const char* kUnknown = "AlarmManager(127.0.0.5): Ignoring unrecognized alarm type.";
const char* kBadTime = "AlarmManager(127.0.0.5): Invalid timestamp in alarm data - ignoring alarm.";

TEST(AlarmDecode, Table) {
    const std::string C = "C";
    const Case cases[] = {
        {"20-byte motion", Hex("c0a80005 0107 240229123456 41 02 000000000000"), true, "m", 1, 0, "", "", 0},
        {"24 bytes read no item", Header(0x41) + Hex("0002000a"), true, "m", 1, 0, "", "", 0},
        {"MAC item only, type 0x80", Header(0x80) + Mac(), true, "", 0, 0, "00-80-45-AB-CD-EF", "", 0},
        {"later MAC replaces earlier", Header(0x80) + Mac() + Mac("0a0b0c0d0e0f"), true, "", 0, 0,
         "0A-0B-0C-0D-0E-0F", "", 0},
        {"'C' is not motion", Header('C') + Ivmd(50), true, "a", 3, 1, "", "", 0},
        {"iVMD 51", Header('C') + Ivmd(51), true, "a", 3, 2, "", "", 0},
        {"iVMD 52", Header('C') + Ivmd(52), true, "a", 3, 3, "", "", 0},
        {"iVMD 53", Header('C') + Ivmd(53), true, "a", 3, 5, "", "", 0},
        {"iVMD 54", Header('C') + Ivmd(54), true, "a", 3, 4, "", "", 0},
        {"iVMD 56", Header('C') + Ivmd(56), true, "a", 3, 6, "", "", 0},
        {"iVMD 55 without MAC", Header('C') + Ivmd(55), false, "", 3, 0, "", kUnknown, 75},
        {"iVMD 55 with MAC", Header('C') + Mac() + Ivmd(55), true, "", 3, 0, "00-80-45-AB-CD-EF", "", 0},
        {"unmapped id clears earlier", Header('C') + Ivmd(50) + Ivmd(57), false, "", 3, 0, "", kUnknown, 75},
        {"iVMD byte 4 not 1", Header('C') + Ivmd(50, 2), false, "", 3, 0, "", kUnknown, 75},
        {"other type byte: iVMD items", Header(0x80) + Ivmd(52), true, "a", 0, 3, "", "", 0},
        {"terminal range", Header(0x23) + Mac(), true, "t", 3, 0, "00-80-45-AB-CD-EF", "", 0},
        {"motion range top", Header(0x5F), true, "m", 31, 0, "", "", 0},
        {"VIDEO LOSS", Header(0x00) + Text("VIDEO LOSS 0002"), true, "l", 2, 0, "", "", 0},
        {"VIDEO LOSS short", Header(0x00) + Text("VIDEO LOSS 002"), false, "", 0, 0, "", kUnknown, 75},
        {"VIDEO LOSS one digit", Header(0x00) + Text("VIDEO LOSS 2"), false, "", 0, 0, "", kUnknown, 75},
        {"VIDEO RECOVER", Header(0x00) + Text("VIDEO RECOVER 0003"), true, "r", 3, 0, "", "", 0},
        {"VIDEO RECOVER short", Header(0x00) + Text("VIDEO RECOVER 003"), false, "", 0, 0, "", kUnknown, 75},
        {"TERMINAL ALARM", Header(0x00) + Text("TERMINAL ALARM 0004"), true, "t", 4, 0, "", "", 0},
        {"TERMINAL ALARM short", Header(0x00) + Text("TERMINAL ALARM 004"), false, "", 0, 0, "", kUnknown, 75},
        {"VMD ALARM", Header(0x00) + Text("VMD ALARM 0005"), true, "m", 5, 0, "", "", 0},
        {"VMD ALARM short", Header(0x00) + Text("VMD ALARM 005"), false, "", 0, 0, "", kUnknown, 75},
        {"text mode from 0xE0 up", Header(0xE5) + Text("VMD ALARM 0001"), true, "m", 1, 0, "", "", 0},
        {"text mode ignores iVMD items", Header(0x00) + Ivmd(50), false, "", 0, 0, "", kUnknown, 75},
        {"iVMD mode ignores texts", Header(0x80) + Text("VIDEO LOSS 0002"), false, "", 0, 0, "", kUnknown, 75},
        {"text number saturates high", Header(0x00) + Text("VIDEO LOSS 99999999999999999999"), true, "l", INT_MAX, 0,
         "", "", 0},
        {"text number saturates low", Header(0x00) + Text("VIDEO LOSS -99999999999"), true, "l", INT_MIN, 0, "", "",
         0},
        // The digits after the item (an item header that runs past the end) are not its number.
        {"text number bounded to item", Header(0x00) + Text("VIDEO LOSS     ") + "1234", true, "l", 0, 0, "", "", 0},
        {"MAC then text", Header(0x00) + Mac() + Text("TERMINAL ALARM 0002"), true, "t", 2, 0, "00-80-45-AB-CD-EF",
         "", 0},
        {"several texts: flags stay, last number", Header(0x00) + Text("VIDEO LOSS 0002") + Text("VMD ALARM 0007"),
         true, "ml", 7, 0, "", "", 0},
        {"zero length stops walk", Header(0x80) + Mac() + Hex("00020000") + Mac("0a0b0c0d0e0f"), true, "", 0, 0,
         "00-80-45-AB-CD-EF", "", 0},
        {"item past the end stops walk", Header(0x80) + Mac() + Hex("000200ff") + Hex("0a0b0c0d0e0f"), true, "", 0,
         0, "00-80-45-AB-CD-EF", "", 0},
        // Items of 2 bytes overlap their own header; the walk steps over them to the MAC item.
        {"tiny items are stepped over", Header(0x80) + Hex("0002 0002 0002 0002 0002 0002 0002") + Mac(), true, "", 0,
         0, "00-80-45-AB-CD-EF", "", 0},
        {"19 bytes", Header(0x41).substr(0, 19), false, "", 0, 0, "", kShort, 75},
        {"empty connection", std::string(), false, "", 0, 0, "", kShort, 75},
        {"month 0", Header(0x41, 0, "240029123456"), false, "m", 1, 0, "", kBadTime, 75},
        {"month 13", Header(0x41, 0, "241329123456"), false, "m", 1, 0, "", kBadTime, 75},
        {"day 0", Header(0x80, 0, "240200123456") + Mac(), false, "", 0, 0, "00-80-45-AB-CD-EF", kBadTime, 75},
        {"day 32", Header(0x41, 0, "240232123456"), false, "m", 1, 0, "", kBadTime, 75},
        {"hour 24", Header(0x41, 0, "240229243456"), false, "m", 1, 0, "", kBadTime, 75},
        {"minute 60", Header(0x41, 0, "240229126056"), false, "m", 1, 0, "", kBadTime, 75},
        {"second 60", Header(0x41, 0, "240229123460"), false, "m", 1, 0, "", kBadTime, 75},
        {"year 100", Header(0x41, 0, "a00229123456"), false, "m", 1, 0, "", kBadTime, 75},
        {"31 February", Header(0x41, 0, "230231000000"), true, "m", 1, 0, "",
         "AlarmManager(127.0.0.5): Alarm time 2023-02-31 00:00:00 does not exist - using the receive time.", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordCapture capture;
        AlarmTransaction t(-1, "127.0.0.5");
        t.SetMessage(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(t.Decode(kReceiveTime), c.accepted);
        EXPECT_EQ(Flags(t), c.flags);
        EXPECT_EQ(t.suppValue, c.supp);
        EXPECT_EQ(t.ruleType, c.ruleType);
        EXPECT_EQ(t.macAddress, c.mac);
        if (*c.log) {
            EXPECT_TRUE(capture.HasLog(c.log, c.logLevel)) << ::testing::PrintToString(capture.LogTexts());
        } else {
            EXPECT_TRUE(capture.LogTexts(50).empty() && capture.LogTexts(75).empty())
                << ::testing::PrintToString(capture.LogTexts());
        }
        if (c.accepted && c.logLevel != 50) {
            EXPECT_EQ(t.alarmTime, kTimeSeconds);
            EXPECT_EQ(t.sequence, 0x0107);
        }
    }
}

TEST(AlarmDecode, HeaderFields) {
    struct Case {
        const char* name;
        std::string bytes;
        int64_t time;
        int channel;
    } cases[] = {
        {"channel byte", Header(0x41, 0xFE), kTimeSeconds, 254},
        {"BCD without digit check (day 0x1A is 20)", Header(0x41, 0, "24101A000000"), 1729382400, 0},
        {"past 2038", Header(0x41, 0, "991231235959"), 4102444799LL, 0},
        {"impossible day gets the receive time", Header(0x41, 0, "230229000000"), kReceiveTime, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordCapture capture;
        AlarmTransaction t(-1, "127.0.0.5");
        t.SetMessage(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(t.Decode(kReceiveTime));
        EXPECT_EQ(t.alarmTime, c.time);
        EXPECT_EQ(t.channel, c.channel);
    }
}

TEST(AlarmDecode, OnlyTheFirst255BytesAreRead) {
    // A MAC item, a filler item ending exactly at 255, then a second MAC item that lies outside the
    // window.
    std::string bytes = Header(0x80) + Mac();
    bytes += Item(9, std::string(255 - bytes.size() - 4, 'x'));
    ASSERT_EQ(bytes.size(), 255u);
    bytes += Mac("0a0b0c0d0e0f") + std::string(35, 'y');
    ASSERT_EQ(bytes.size(), 300u);
    AlarmTransaction t(-1, "127.0.0.5");
    t.SetMessage(bytes.data(), bytes.size());
    EXPECT_EQ(t.dataLength, 255u);
    EXPECT_EQ(t.data[255], 0);
    EXPECT_TRUE(t.Decode(kReceiveTime));
    EXPECT_EQ(t.macAddress, "00-80-45-AB-CD-EF");
}

TEST(AlarmSender, MacNormalForm) {
    const struct {
        const char* text;
        const char* normal;
    } cases[] = {
        {"00-80-45-AB-CD-EF", "008045ABCDEF"}, {"00:80:45:ab:cd:ef", "008045ABCDEF"}, {"008045abcdef", "008045ABCDEF"},
        {"0080.45ab.cdef", "008045ABCDEF"},   {"00 80 45 AB CD EF", "008045ABCDEF"}, {"", ""},
        {"00-80-45-AB-CD", ""},               {"00-80-45-AB-CD-EF-01", ""},        {"00-80-45-AB-CD-EG", ""},
        {"MAC=008045ABCDEF", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AlarmTransaction::NormalizeMac(c.text), c.normal) << c.text;
}

TEST(AlarmSender, PeerMustBeTheCameraAndAMacMustMatch) {
    typedef AlarmTransaction::Sender S;
    const struct {
        const char* name;
        const char* peer;
        const char* mac;          // in the message
        std::vector<std::string> addresses;
        const char* cameraMac;
        S result;
    } cases[] = {
        {"address, no MAC", "192.0.2.10", "", {"192.0.2.10"}, "00:80:45:AB:CD:EF", S::kCamera},
        {"address and MAC in another form", "192.0.2.10", "00-80-45-AB-CD-EF", {"192.0.2.10"}, "00:80:45:ab:cd:ef",
         S::kCamera},
        {"second address (configured literal)", "192.0.2.10", "", {"198.51.100.1", "192.0.2.10"}, "", S::kCamera},
        {"address, other MAC", "192.0.2.10", "00-80-45-AB-CD-EE", {"192.0.2.10"}, "00:80:45:AB:CD:EF", S::kOtherMac},
        {"address, MAC unknown to the device", "192.0.2.10", "00-80-45-AB-CD-EF", {"192.0.2.10"}, "", S::kOtherMac},
        {"camera's MAC from another address", "192.0.2.99", "00-80-45-AB-CD-EF", {"192.0.2.10"}, "008045abcdef",
         S::kOtherAddress},
        {"unknown address", "192.0.2.99", "", {"192.0.2.10"}, "008045ABCDEF", S::kUnrelated},
        {"unknown address and MAC", "192.0.2.99", "0A-0B-0C-0D-0E-0F", {"192.0.2.10"}, "008045ABCDEF", S::kUnrelated},
        {"host name never matches a peer", "192.0.2.10", "", {"camera.example"}, "", S::kUnrelated},
        {"empty address never matches", "192.0.2.10", "", {""}, "", S::kUnrelated},
    };
    for (const auto& c : cases) {
        AlarmTransaction t(-1, c.peer);
        t.macAddress = c.mac;
        EXPECT_EQ(static_cast<int>(t.CheckSender(c.addresses, c.cameraMac)), static_cast<int>(c.result)) << c.name;
    }
    EXPECT_TRUE(AlarmTransaction::SameAddress("10.0.0.1", "10.0.0.1"));
    EXPECT_FALSE(AlarmTransaction::SameAddress("10.0.0.1", "10.0.0.2"));
}

}  // namespace
