// Session options, stream addresses and the small text helpers of the streaming layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/streaming/ContentStreamUri.h"
#include "platform/streaming/Options.h"
#include "platform/streaming/StrUtil.h"

namespace {

using transport::ContentStreamUri;
using transport::Options;

TEST(Options, ParseUpsertFind) {
    Options o("IP=V4,Protocol=tcp,RBuffSize=50000");
    std::string v;
    EXPECT_TRUE(o.Find("Protocol", v));
    EXPECT_EQ("tcp", v);
    EXPECT_FALSE(o.Find("protocol", v));  // keys are case-sensitive
    int64_t n = 0;
    EXPECT_TRUE(o.FindInt("RBuffSize", n));
    EXPECT_EQ(50000, n);
    EXPECT_FALSE(o.FindInt("Protocol", n));

    EXPECT_TRUE(o.Upsert("http_version", "1.1"));
    EXPECT_TRUE(o.Upsert("Protocol", "udp"));  // replaced in place
    EXPECT_TRUE(o.Upsert("user_agent", "e (LIVE555 Streaming Media v2016.11.28)"));
    EXPECT_TRUE(o.Upsert("empty", ""));
    EXPECT_EQ("IP=V4,Protocol=udp,RBuffSize=50000,http_version=1.1,user_agent=e (LIVE555 Streaming Media v2016.11.28),empty=",
              o.ToString());
    // A value with "," could not be written back: refused, and the old value stays.
    EXPECT_FALSE(o.Upsert("Protocol", "tcp,udp"));
    EXPECT_FALSE(o.Upsert("", "x"));
    EXPECT_FALSE(o.Upsert("a=b", "x"));
    EXPECT_TRUE(o.Find("Protocol", v));
    EXPECT_EQ("udp", v);
    // Round trip through the text form.
    Options again(o.ToString());
    EXPECT_EQ(o.ToString(), again.ToString());
}

TEST(Options, OddTextIsTolerated) {
    Options o(",,novalue,=x,a=1,b=c=d,a=2,");
    std::string v;
    EXPECT_FALSE(o.Has("novalue"));
    EXPECT_TRUE(o.Find("a", v));
    EXPECT_EQ("2", v);
    EXPECT_TRUE(o.Find("b", v));
    EXPECT_EQ("c=d", v);
    EXPECT_EQ(2u, o.Items().size());
    EXPECT_TRUE(o.Erase("a"));
    EXPECT_FALSE(o.Has("a"));
}

struct AddressCase {
    const char* text;
    int result;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    int type;
};

TEST(ContentStreamUri, ParseTable) {
    const AddressCase cases[] = {
        {"rtsp://10.0.0.5/MediaInput/h264", 0, "rtsp", "", "", "10.0.0.5", "0", "MediaInput/h264", 1},
        {"rtsp://10.0.0.5:8554/a/b?x=1", 0, "rtsp", "", "", "10.0.0.5", "8554", "a/b?x=1", 1},
        {"rtspu://cam.local", 0, "rtspu", "", "", "cam.local", "0", "", 2},
        {"RTSPT://Cam-1_a.example.com:00554/", 0, "RTSPT", "", "", "Cam-1_a.example.com", "554", "", 3},
        {"rtsp://admin:secret@10.0.0.5/s", 0, "rtsp", "admin", "secret", "10.0.0.5", "0", "s", 1},
        // The last "@" of the authority ends the user info; ":" in a password is kept.
        {"rtsp://admin:p@ss:w@10.0.0.5:554/s", 0, "rtsp", "admin", "p@ss:w", "10.0.0.5", "554", "s", 1},
        {"rtsp://user@host/s", 0, "rtsp", "user", "", "host", "0", "s", 1},
        {"rtsp://[fe80::1%eth0]:8554/s", 0, "rtsp", "", "", "[fe80::1%eth0]", "8554", "s", 1},
        {"rtsp://u:p@[2001:db8::7]/s", 0, "rtsp", "u", "p", "[2001:db8::7]", "0", "s", 1},
        {"http://host/x", 0, "http", "", "", "host", "0", "x", 0},  // the layer's table knows RTSP only
        {"rtsp://host:0/s", 0, "rtsp", "", "", "host", "0", "s", 1},
        {"rtsp://host/s#transport=tcp", 0, "rtsp", "", "", "host", "0", "s", 1},
        // Failures
        {"", ContentStreamUri::kNoScheme},
        {"host/path", ContentStreamUri::kNoScheme},
        {"://host", ContentStreamUri::kNoScheme},
        {"1tsp://host", ContentStreamUri::kBadScheme},
        {"rtsp://", ContentStreamUri::kBadHost},
        {"rtsp:///path", ContentStreamUri::kBadHost},
        {"rtsp://ho$t/", ContentStreamUri::kBadHost},
        {"rtsp://[fe80::1/s", ContentStreamUri::kBadHost},
        {"rtsp://[nothex]/s", ContentStreamUri::kBadHost},
        {"rtsp://[::1]x/s", ContentStreamUri::kBadHost},
        {"rtsp://fe80::1/s", ContentStreamUri::kBadPort},
        {"rtsp://host:/s", ContentStreamUri::kBadPort},
        {"rtsp://host:65536/s", ContentStreamUri::kBadPort},
        {"rtsp://host:123456/s", ContentStreamUri::kBadPort},
        {"rtsp://host:80a/s", ContentStreamUri::kBadPort},
        {"rtsp://host:-1/s", ContentStreamUri::kBadPort},
        {"rtsp://:pw@host/s", ContentStreamUri::kBadUserInfo},
        {"rtsp://host/a b", ContentStreamUri::kBadCharacter},
        {"rtsp://host/a\r\nCSeq: 9", ContentStreamUri::kBadCharacter},
        {"rtsp://host/\x7f", ContentStreamUri::kBadCharacter},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        ContentStreamUri uri;
        uri.host = "previous";
        uri.transportGiven = true;
        int r = uri.ParseStreamAddress(c.text);
        EXPECT_EQ(c.result, r);
        if (r != 0) {
            // A failed parse changes nothing.
            EXPECT_EQ("previous", uri.host);
            EXPECT_TRUE(uri.transportGiven);
            continue;
        }
        EXPECT_EQ(c.scheme, uri.scheme);
        EXPECT_EQ(c.user, uri.userName);
        EXPECT_EQ(c.password, uri.password);
        EXPECT_EQ(c.host, uri.host);
        EXPECT_EQ(c.port, uri.port);
        EXPECT_EQ(c.path, uri.path);
        EXPECT_EQ(c.type, uri.transportType);
        EXPECT_FALSE(uri.transportGiven);
    }
    ContentStreamUri tooLong;
    EXPECT_EQ(ContentStreamUri::kTooLong, tooLong.ParseStreamAddress("rtsp://h/" + std::string(5000, 'a')));
}

TEST(ContentStreamUri, HelpersForTransports) {
    ContentStreamUri uri;
    ASSERT_EQ(0, uri.ParseStreamAddress("rtsp://admin:pw@[::1]:8554/live/main"));
    EXPECT_EQ("::1", uri.HostAddress());
    EXPECT_EQ(8554, uri.PortOr(554));
    EXPECT_EQ("rtsp://[::1]:8554/live/main", uri.RequestUrl());  // never with credentials
    ASSERT_EQ(0, uri.ParseStreamAddress("rtspt://10.1.2.3:554/x"));
    EXPECT_EQ("10.1.2.3", uri.HostAddress());
    EXPECT_EQ("rtsp://10.1.2.3/x", uri.RequestUrl());
    ASSERT_EQ(0, uri.ParseStreamAddress("rtsp://10.1.2.3"));
    EXPECT_EQ(554, uri.PortOr(554));
    EXPECT_EQ("rtsp://10.1.2.3/", uri.RequestUrl());
    uri.Clear();
    EXPECT_EQ("", uri.host);
    EXPECT_EQ("", uri.port);
    EXPECT_EQ(0, uri.transportType);
    EXPECT_EQ(80, uri.PortOr(80));
}

TEST(StrUtil, StrDupAndBase64Decode) {
    char* copy = strDup("sprop");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("sprop", copy);
    delete[] copy;
    EXPECT_EQ(nullptr, strDup(nullptr));
    char* sized = strDupSize("abc");
    EXPECT_STREQ("", sized);
    delete[] sized;

    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"Z0IAKeKQFAe2AtwEBAaQeJEV", std::string("\x67\x42\x00\x29\xe2\x90\x14\x07\xb6\x02\xdc\x04\x04\x06\x90\x78\x91\x15", 18)},
        {"aM48gA==", std::string("\x68\xce\x3c\x80", 4)},
        {"aM48gA", std::string("\x68\xce\x3c\x80", 4)},          // no fill
        {"aM48\r\n gA==", std::string("\x68\xce\x3c\x80", 4)},   // line breaks skipped
        {"-_8=", std::string("\xfb\xff", 2)},                     // URL-safe alphabet
        {"", std::string()},
        {"QUJD!!!!", std::string("ABC")},                        // stops at junk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        unsigned size = 99;
        unsigned char* d = base64Decode(c.in, size);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(d), size));
        delete[] d;
    }
    unsigned size = 5;
    EXPECT_EQ(nullptr, base64Decode(nullptr, size));
    EXPECT_EQ(0u, size);
    // With an explicit length, bytes after it are not read.
    unsigned char* d = base64Decode("QUJDREVG", 4, size);
    EXPECT_EQ("ABC", std::string(reinterpret_cast<char*>(d), size));
    delete[] d;
}

TEST(StrUtil, Base64EncodeRoundTrips) {
    // Every fill case, and bytes above 0x7f (a password is any bytes).
    for (const std::string& in : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("admin:pw"), std::string("\xff\x00\x80", 3)}) {
        const std::string out = base64Encode(in);
        EXPECT_EQ(0u, out.size() % 4) << out;
        unsigned size = 0;
        unsigned char* d = base64Decode(out.c_str(), size);
        EXPECT_EQ(in, std::string(reinterpret_cast<char*>(d), size));
        delete[] d;
    }
    EXPECT_EQ("YWRtaW46cHc=", base64Encode("admin:pw"));
}

TEST(StrUtil, LeadingInt64Table) {
    struct Case {
        const char* in;
        bool found;
        int64_t value;
        bool saturated;
    } cases[] = {
        {"60", true, 60, false},
        {" \t+60;x", true, 60, false},
        {"-5", true, -5, false},
        {"9223372036854775807", true, INT64_MAX, false},
        {"9223372036854775808", true, INT64_MAX, true},
        {"-9223372036854775808", true, INT64_MIN, false},
        {"-9223372036854775809", true, INT64_MIN, true},
        {"99999999999999999999999", true, INT64_MAX, true},
        {"", false, 7, false},
        {"-", false, 7, false},
        {"junk", false, 7, false},
        {"- 5", false, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        int64_t value = 7;
        bool saturated = !c.saturated;
        EXPECT_EQ(c.found, leadingInt64(c.in, value, &saturated));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.saturated, saturated);
    }
    int64_t value = 7;
    EXPECT_FALSE(leadingInt64(nullptr, value));
    // A whole-number option that does not fit is no number.
    Options o("RBuffSize=99999999999999999999");
    EXPECT_FALSE(o.FindInt("RBuffSize", value));
    EXPECT_EQ(7, value);
}

}  // namespace
