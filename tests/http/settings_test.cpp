// Connection settings, option sets, endpoints and credentials.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "http/ConnectionSettings.h"

namespace {

const char* const kDeviceOptions[] = {"transport:udp", "timestamp:server"};

ConnectionSettings DeviceSettings() { return ConnectionSettings(1, "", 80, kDeviceOptions, 2); }

struct ParseCase {
    const char* text;
    int result;
    const char* rendered;
    bool refused;
};

TEST(OptionSet, ParseIntoDeviceSettings) {
    const ParseCase cases[] = {
        {"", 0, "", false},
        {"transport=udp", 0, "#transport=udp", false},
        {"timestamp=server&transport=udp", 0, "#timestamp=server#transport=udp", false},
        {"#transport=udp#timestamp=server", 0, "#timestamp=server#transport=udp", false},
        // Lower-cased before the check: the value "tcp" is not allowed for this set.
        {"#transport=TCP", 2, "", true},
        {"#Transport=UDP", 0, "#transport=udp", false},
        // Unknown key dropped with 1; two '=' and the empty piece between '#'s are ignored.
        {"#codec=h264#transport=udp", 1, "#transport=udp", false},
        {"#a=b=c##transport=udp", 0, "#transport=udp", false},
        {"#transport", 0, "", false},
        // An empty key is a key the set does not know.
        {"#=udp#transport=udp", 1, "#transport=udp", false},
        // The result is that of the last refusal.
        {"#transport=tcp#codec=x", 1, "", true},
        {"#codec=x#transport=tcp", 2, "", true},
        // A later piece with the same key replaces the earlier one.
        {"#transport=tcp#transport=udp", 2, "#transport=udp", true},
    };
    for (const ParseCase& c : cases) {
        ConnectionSettings settings = DeviceSettings();
        EXPECT_EQ(c.result, settings.ParseOptions(c.text)) << c.text;
        EXPECT_EQ(c.rendered, settings.OptionsToString()) << c.text;
        EXPECT_EQ(c.refused, settings.options.WasRefused()) << c.text;
    }
}

TEST(OptionSet, RefusedValueIsMarkedNotRendered) {
    ConnectionSettings settings = DeviceSettings();
    ASSERT_EQ(2, settings.ParseOptions("#transport=TCP"));
    std::string value = "untouched";
    EXPECT_EQ(1, settings.options.Find("transport", value));
    EXPECT_EQ("untouched", value);
    EXPECT_EQ("", settings.options.Get("transport"));
    EXPECT_EQ(OptionSet::kInvalid, settings.options.Values().at("transport"));
    // A new parse clears the refusal.
    EXPECT_EQ(0, settings.ParseOptions("#transport=udp"));
    EXPECT_FALSE(settings.options.WasRefused());
}

TEST(OptionSet, ListBuildsAllowedValuesAtEverySeparator) {
    const char* const list[] = {"transport:udp,tcp|http", "mode:a b", "any:*"};
    OptionSet set(list, 3);
    EXPECT_TRUE(set.IsRestricted());
    EXPECT_EQ("", set.ToString());  // nothing is set until parsed
    EXPECT_EQ(0, set.Parse("transport=http&mode=b&any=whatever"));
    EXPECT_EQ("#any=whatever#mode=b#transport=http", set.ToString());
    EXPECT_EQ(2, set.Parse("mode=c"));

    // A list of zero entries allows no key at all; a null first entry leaves the set open.
    OptionSet none(list, 0);
    EXPECT_TRUE(none.IsRestricted());
    EXPECT_EQ(1, none.Parse("transport=udp"));
    const char* const nullList[] = {nullptr};
    OptionSet open(nullList, 1);
    EXPECT_FALSE(open.IsRestricted());
    EXPECT_EQ(0, open.Parse("Foo=Bar"));
    EXPECT_EQ("#foo=bar", open.ToString());
    EXPECT_EQ(0, open.Parse("=bar&Foo=Bar"));
    EXPECT_EQ("#foo=bar", open.ToString());
}

TEST(OptionSet, FindSetEraseResults) {
    OptionSet set;
    std::string value = "x";
    EXPECT_EQ(2, set.Find("k", value));
    EXPECT_EQ("x", value);
    EXPECT_EQ(4, set.Set("k", "v"));
    EXPECT_EQ(5, set.Set("k", "w"));
    EXPECT_EQ(3, set.Find("k", value));
    EXPECT_EQ("w", value);
    EXPECT_EQ("", set.Get("K"));  // keys are looked up as passed
    EXPECT_EQ(6, set.Erase("k"));
    EXPECT_EQ(0, set.Erase("k"));
}

TEST(OptionSet, SameContentsRenderTheSameWhateverTheOrder) {
    OptionSet a, b;
    a.Set("x", "1");
    a.Set("y", "2");
    b.Set("y", "2");
    b.Set("x", "1");
    EXPECT_EQ(a.ToString(), b.ToString());
    ConnectionSettings s1(1, "h", 80), s2(1, "h", 80);
    s1.ParseOptions("transport=udp");
    s2.ParseOptions("transport=udp");
    EXPECT_TRUE(s1 == s2);
}

struct ReadCase {
    const char* name;
    const char* port;        // null: attribute absent
    const char* ipAddress;   // null: attribute absent
    const char* httpConfig;  // null: attribute absent
    unsigned short wantPort;
    const char* wantHost;
    const char* wantOptions;
    int wantMode;
};

TEST(ConnectionSettings, ReadXmlTable) {
    // Every case starts from mode 2, "old.host", port 8080 and the option transport=udp.
    const ReadCase cases[] = {
        {"port read", "81", nullptr, nullptr, 81, "old.host", "#transport=udp", 2},
        {"port 0", "0", nullptr, nullptr, 0, "old.host", "#transport=udp", 2},
        {"port max", "65535", nullptr, nullptr, 65535, "old.host", "#transport=udp", 2},
        {"port above range", "65536", nullptr, nullptr, 8080, "old.host", "#transport=udp", 2},
        {"port letters", "abc", nullptr, nullptr, 8080, "old.host", "#transport=udp", 2},
        {"port negative", "-1", nullptr, nullptr, 8080, "old.host", "#transport=udp", 2},
        {"port huge", "99999999999999999999", nullptr, nullptr, 8080, "old.host", "#transport=udp", 2},
        {"port empty", "", nullptr, nullptr, 8080, "old.host", "#transport=udp", 2},
        {"host with options", nullptr, "10.0.0.5#timestamp=server&transport=udp", nullptr, 8080, "10.0.0.5",
         "#timestamp=server#transport=udp", 2},
        {"host without '#' clears the options", nullptr, "cam.local", nullptr, 8080, "cam.local", "", 2},
        {"empty address clears host and options", nullptr, "", nullptr, 8080, "", "", 2},
        {"refused value", nullptr, "10.0.0.5#transport=TCP", nullptr, 8080, "10.0.0.5", "", 2},
        {"mode read", nullptr, nullptr, "1", 8080, "old.host", "#transport=udp", 1},
        {"mode not an integer", nullptr, nullptr, "auto", 8080, "old.host", "#transport=udp", 2},
        {"mode out of int range", nullptr, nullptr, "4294967297", 8080, "old.host", "#transport=udp", 2},
    };
    for (const ReadCase& c : cases) {
        ConnectionSettings settings(2, "old.host", 8080, kDeviceOptions, 2);
        settings.ParseOptions("transport=udp");
        TiXmlElement element("Device");
        if (c.port) element.SetAttribute("Port", c.port);
        if (c.ipAddress) element.SetAttribute("ipAddress", c.ipAddress);
        if (c.httpConfig) element.SetAttribute("HttpConfig", c.httpConfig);
        settings.ReadXml(&element);
        EXPECT_EQ(c.wantPort, settings.port) << c.name;
        EXPECT_EQ(c.wantHost, settings.host) << c.name;
        EXPECT_EQ(c.wantOptions, settings.OptionsToString()) << c.name;
        EXPECT_EQ(c.wantMode, settings.mode) << c.name;
    }
}

TEST(ConnectionSettings, RefusedTransportFromXmlIsMarked) {
    ConnectionSettings settings = DeviceSettings();
    TiXmlElement element("Device");
    element.SetAttribute("ipAddress", "192.168.0.10#transport=TCP");
    settings.ReadXml(&element);
    EXPECT_EQ("192.168.0.10", settings.host);
    EXPECT_TRUE(settings.options.WasRefused());
    EXPECT_EQ(OptionSet::kInvalid, settings.options.Values().at("transport"));
}

TEST(ConnectionSettings, WriteXmlRoundTrips) {
    ConnectionSettings settings(3, "cam.example", 8443, kDeviceOptions, 2);
    TiXmlElement bare("Device");
    settings.WriteXml(&bare);
    EXPECT_STREQ("cam.example", bare.Attribute("ipAddress"));
    settings.ParseOptions("transport=udp&timestamp=server");
    TiXmlElement element("Device");
    settings.WriteXml(&element);
    EXPECT_STREQ("cam.example#timestamp=server#transport=udp", element.Attribute("ipAddress"));
    EXPECT_STREQ("8443", element.Attribute("Port"));
    EXPECT_STREQ("3", element.Attribute("HttpConfig"));

    ConnectionSettings copy = DeviceSettings();
    copy.ReadXml(&element);
    EXPECT_TRUE(copy == settings);
    EXPECT_EQ(0, copy.Compare(settings));
}

TEST(ConnectionSettings, CompareBits) {
    ConnectionSettings base(1, "a", 80, kDeviceOptions, 2);
    base.ParseOptions("transport=udp");
    struct {
        const char* name;
        int mode;
        const char* host;
        unsigned short port;
        const char* options;
        int want;
    } cases[] = {
        {"equal", 1, "a", 80, "transport=udp", 0},
        {"port", 1, "a", 81, "transport=udp", 256},
        {"host", 1, "b", 80, "transport=udp", 16},
        {"mode and options", 2, "a", 80, "timestamp=server", 1 | 0x1000},
        {"everything", 3, "c", 1, "", 1 | 16 | 256 | 0x1000},
    };
    for (const auto& c : cases) {
        ConnectionSettings other(c.mode, c.host, c.port, kDeviceOptions, 2);
        other.ParseOptions(c.options);
        EXPECT_EQ(c.want, base.Compare(other)) << c.name;
        EXPECT_EQ(c.want == 0, base == other) << c.name;
    }
}

TEST(HttpEndpoint, Renderings) {
    struct {
        const char* host;
        int scheme;
        int portMode;
        unsigned short port;
        const char* want;
    } cases[] = {
        {"cam", 2, 2, 8080, "https://cam/"},
        {"cam", 1, 2, 8080, "http://cam/"},
        {"cam", 1, 1, 81, "http://cam:81/"},
        {"cam", 2, 1, 81, "https://cam:81/"},
        {"cam", 3, 3, 8443, "https://cam:8443/"},
        {"cam", 1, 1, 0, "http://cam/"},
        {"[fe80::1]", 1, 1, 80, "http://[fe80::1]:80/"},
    };
    for (const auto& c : cases) {
        HttpEndpoint endpoint(c.host, c.scheme, c.portMode, c.port);
        EXPECT_EQ(c.want, endpoint.ToString()) << c.want;
    }
    EXPECT_EQ(443, HttpEndpoint("cam", 2, 2, 1).port);
    EXPECT_EQ(80, HttpEndpoint("cam", 1, 2, 1).port);
}

TEST(PlainCredentials, EqualityAndXml) {
    PlainCredentials a("admin", "secret"), b("admin", "secret"), c("admin", "other");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    TiXmlElement element("Device");
    a.WriteXml(&element);
    EXPECT_STREQ("admin", element.Attribute("username"));
    EXPECT_STREQ("secret", element.Attribute("password"));
}

}  // namespace
