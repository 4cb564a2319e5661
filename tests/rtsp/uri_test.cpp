// Stream URIs: the scheme table, "#" options, rendering and boolean options.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/QmContentStreamUri.h"

namespace {

using transport::ContentStreamFragmentUri;
using transport::QmContentStreamUri;

TEST(StreamUri, SchemeTable) {
    QmContentStreamUri u;
    struct {
        const char* name;
        int type;
    } accepted[] = {{"rtsp", 1}, {"rtspu", 2}, {"udp", 2}, {"rtspt", 3}, {"tcp", 3},
                    {"http", 4}, {"rtsph", 6}, {"rtsphs", 7}, {"RTSP", 0}, {"Tcp", 0},
                    {"rtsps", 0}, {"", 0}, {"https", 0}};
    for (const auto& a : accepted) EXPECT_EQ(a.type, u.SchemeFromName(a.name)) << a.name;
    const char* rendered[] = {"rtsphs", "rtsp", "rtspu", "rtspt", "http", "rtsphs", "rtsph", "rtsphs", "rtsphs"};
    for (int type = 0; type <= 8; ++type) EXPECT_STREQ(rendered[type], u.SchemeName(type)) << type;
    EXPECT_STREQ("rtsphs", u.SchemeName(-1));

    struct {
        int type;
        bool secure, tunnel, tcp;
    } kinds[] = {{0, false, false, false}, {1, false, false, false}, {2, false, false, false},
                 {3, false, false, true},  {4, false, false, false}, {6, false, true, true},
                 {7, true, true, true}};
    for (const auto& k : kinds) {
        u.transportType = k.type;
        EXPECT_EQ(k.secure, u.IsSecure()) << k.type;
        EXPECT_EQ(k.tunnel, u.IsTunnel()) << k.type;
        EXPECT_EQ(k.tcp, u.IsTcp()) << k.type;
    }
}

TEST(StreamUri, ParseSetsTypeFromTheSchemeAndOptions) {
    ContentStreamFragmentUri u;
    ASSERT_EQ(0, u.ParseStreamAddress("rtsph://10.0.0.5:8080/MediaInput/h264#Transport=TCP&#tunnelport=8443"));
    EXPECT_EQ("rtsph", u.scheme);
    EXPECT_EQ("10.0.0.5", u.host);
    EXPECT_EQ("8080", u.port);
    EXPECT_EQ("MediaInput/h264", u.path);
    // "Transport=TCP": the key as written, type 3 with the given flag; the tunnel port read.
    std::string v;
    EXPECT_TRUE(u.GetParameter("Transport", v));
    EXPECT_EQ("TCP", v);
    EXPECT_FALSE(u.HasParameter("transport"));
    EXPECT_EQ(3, u.transportType);
    EXPECT_TRUE(u.HasExplicitTransport());
    EXPECT_EQ(8443, u.tunnelPort);

    // The scheme gives the type (its case does not matter) until an option names one.
    ASSERT_EQ(0, u.ParseStreamAddress("RTSPHS://cam/x"));
    EXPECT_EQ(7, u.transportType);
    EXPECT_FALSE(u.HasExplicitTransport());
    EXPECT_TRUE(u.Parameters().empty());  // no "#": options emptied
    EXPECT_EQ("RTSPHS", u.scheme);

    // A failed address changes nothing, options included.
    ASSERT_EQ(0, u.ParseStreamAddress("rtsp://cam/x#timestamp=server"));
    EXPECT_NE(0, u.ParseStreamAddress("rtsp://cam:99999/x#stream=2"));
    EXPECT_NE(0, u.ParseStreamAddress("cam/x"));
    EXPECT_EQ("x", u.path);
    EXPECT_TRUE(u.GetParameter("timestamp", v));
    EXPECT_FALSE(u.HasParameter("stream"));
}

TEST(StreamUri, FragmentTokens) {
    struct {
        const char* fragment;
        std::map<std::string, std::string> options;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"key==value", {{"key", "value"}}},
        {"key=value=more", {}},
        {"novalue", {}},
        {"=value", {{"", "value"}}},
        {"key=", {{"key", ""}}},
        {"a=1&&#b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&#&#b=2##", {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2#c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1&#a=2", {{"a", "2"}}},
        {"Key=1&#key=2", {{"Key", "1"}, {"key", "2"}}},
        {"stream=2&#trackID=trackID=1", {{"stream", "2"}}},
        {"timestamp=trusted&#bc_audio=supported", {{"bc_audio", "supported"}, {"timestamp", "trusted"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        ContentStreamFragmentUri u;
        u.SetParameter("old", "x");
        ASSERT_EQ(0, u.ParseStreamAddress(std::string("rtsp://h/p#") + c.fragment));
        EXPECT_EQ(c.options, u.Parameters());
        EXPECT_FALSE(u.HasExplicitTransport());
    }
}

TEST(StreamUri, TransportAndTunnelPortOptions) {
    struct {
        const char* fragment;
        int type;
        bool given;
        uint16_t tunnelPort;
    } cases[] = {
        {"transport=UDP", 2, true, 0},
        {"transport=udp", 2, true, 0},
        {"TRANSPORT=rtspt", 3, true, 0},
        {"transport=rtsps", 0, true, 0},  // not in the table: type 0, still "given"
        {"transport=", 0, true, 0},
        {"transport=tcp&#transport=udp", 2, true, 0},
        {"tunnelport=8443", 1, false, 8443},
        {"TunnelPort= 443xyz", 1, false, 443},
        {"tunnelport=abc", 1, false, 0},
        {"tunnelport=70000", 1, false, 0},  // out of range: no tunnel port rather than a wrong one
        {"tunnelport=-1", 1, false, 0},
        {"tunnel_port=8443", 1, false, 0},  // read by client creation, not here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        ContentStreamFragmentUri u;
        ASSERT_EQ(0, u.ParseStreamAddress(std::string("rtsp://h/p#") + c.fragment));
        EXPECT_EQ(c.type, u.transportType);
        EXPECT_EQ(c.given, u.HasExplicitTransport());
        EXPECT_EQ(c.tunnelPort, u.tunnelPort);
    }
    // SetParameter stores only.
    ContentStreamFragmentUri u;
    ASSERT_EQ(0, u.ParseStreamAddress("rtsp://h/p"));
    u.SetParameter("transport", "udp");
    u.SetParameter("tunnelport", "99");
    EXPECT_EQ(1, u.transportType);
    EXPECT_FALSE(u.HasExplicitTransport());
    EXPECT_EQ(0, u.tunnelPort);
}

TEST(StreamUri, BuildUriPortsFlagsAndCredentials) {
    struct {
        const char* address;
        int type;            // -1: as parsed
        uint16_t tunnelPort;
        bool embedPort, embedCredentials;
        const char* uri;
    } cases[] = {
        {"rtsp://h:8554/p", -1, 0, false, false, "rtsp://h:8554/p"},
        {"rtsp://h:554/p", -1, 0, false, false, "rtsp://h/p"},
        {"rtsp://h:554/p", -1, 0, true, false, "rtsp://h/p"},
        {"rtsp://h:80/p", -1, 0, true, false, "rtsp://h/p"},
        {"rtsp://h/p", -1, 0, false, false, "rtsp://h/p"},
        {"rtsp://h/p", -1, 0, true, false, "rtsp://h:554/p"},
        {"rtsp://h", -1, 0, false, false, "rtsp://h"},
        {"rtsphs://h:8443/p", -1, 443, false, false, "rtsphs://h/p"},
        {"rtsphs://h:8443/p", -1, 443, true, false, "rtsphs://h:443/p"},
        {"rtsph://h/p", -1, 0, true, false, "rtsph://h:554/p"},
        {"rtsp://u:pw@h:8554/p", -1, 0, false, false, "rtsp://h:8554/p"},
        {"rtsp://u:pw@h:8554/p", -1, 0, false, true, "rtsp://u:pw@h:8554/p"},
        {"rtsp://[fe80::2]:8554/p", -1, 0, false, false, "rtsp://[fe80::2]:8554/p"},
        // A type changed after parsing (a 461 switch) keeps the scheme text.
        {"rtsp://h:8554/p", 2, 0, false, false, "rtsp://h:8554/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ContentStreamFragmentUri u;
        ASSERT_EQ(0, u.ParseStreamAddress(c.address));
        if (c.type >= 0) u.transportType = c.type;
        u.tunnelPort = c.tunnelPort;
        u.embedPort = c.embedPort;
        u.embedCredentials = c.embedCredentials;
        EXPECT_EQ(c.uri, u.BuildUri());
    }
}

TEST(StreamUri, BuildFragmentUri) {
    ContentStreamFragmentUri u;
    ASSERT_EQ(0, u.ParseStreamAddress("rtsp://admin:pw@h:8554/MediaInput/h264/stream_2#transport=udp#timestamp=server"));
    u.embedCredentials = true;
    u.embedPort = true;
    // Options in key order; never credentials.
    EXPECT_EQ("rtsp://h:8554/MediaInput/h264/stream_2#timestamp=server&#transport=udp", u.BuildFragmentUri());
    EXPECT_NE(std::string::npos, u.BuildUri().find("admin:pw@"));
    // Round trip.
    ContentStreamFragmentUri back;
    ASSERT_EQ(0, back.ParseStreamAddress(u.BuildFragmentUri()));
    EXPECT_EQ(u.Parameters(), back.Parameters());
    EXPECT_EQ(2, back.transportType);

    ContentStreamFragmentUri plain;
    ASSERT_EQ(0, plain.ParseStreamAddress("rtsp://h:554/p"));
    EXPECT_EQ("rtsp://h/p", plain.BuildFragmentUri());
    ContentStreamFragmentUri tunnel;
    ASSERT_EQ(0, tunnel.ParseStreamAddress("rtsph://h:8080/p#a=1"));
    EXPECT_EQ("rtsph://h/p#a=1", tunnel.BuildFragmentUri());

    std::string key, value;
    EXPECT_TRUE(u.GetParameterAt(0, key, value));
    EXPECT_EQ("timestamp", key);
    EXPECT_TRUE(u.GetParameterAt(1, key, value));
    EXPECT_EQ("udp", value);
    key = "kept";
    EXPECT_FALSE(u.GetParameterAt(2, key, value));
    EXPECT_EQ("kept", key);
}

TEST(StreamUri, ClearTunnelPortDefaultAndCopies) {
    ContentStreamFragmentUri u;
    ASSERT_EQ(0, u.ParseStreamAddress("rtsphs://u:p@h:8443/p#tunnelport=9443&#x=1"));
    u.embedPort = true;
    u.embedCredentials = true;
    ContentStreamFragmentUri copy = u;
    EXPECT_EQ(u.Parameters(), copy.Parameters());
    EXPECT_EQ(9443, copy.tunnelPort);

    EXPECT_EQ(9443, u.TunnelPortOrDefault(1234));
    u.Clear();
    EXPECT_EQ("", u.host);
    EXPECT_EQ(0, u.tunnelPort);
    EXPECT_FALSE(u.embedPort);
    EXPECT_TRUE(u.embedCredentials);  // only the constructor clears it
    EXPECT_EQ(1234, u.TunnelPortOrDefault(1234));
    EXPECT_EQ(80, u.TunnelPortOrDefault(0));
    u.transportType = 7;
    EXPECT_EQ(443, u.TunnelPortOrDefault(0));
    // The options belong to the fragment, not to the address.
    EXPECT_EQ(2u, u.Parameters().size());
    // A cleared URI renders without a stray ":".
    u.transportType = 1;
    EXPECT_EQ("://", u.BuildUri().substr(0, 3));
    EXPECT_EQ(std::string::npos, u.BuildUri().find("@:"));

    QmContentStreamUri fresh;
    EXPECT_FALSE(fresh.embedCredentials);
    EXPECT_FALSE(fresh.embedPort);
    EXPECT_EQ(0, fresh.transportType);
}

TEST(StreamUri, GetBoolOption) {
    ContentStreamFragmentUri u;
    ASSERT_EQ(0, u.ParseStreamAddress(
                     "rtsp://h/p#a=1&#b=true&#c=TRUE&#d=True&#e=0&#f=yes&#g=&#h=false&#i=11&#j= true"));
    struct {
        const char* key;
        bool present, value;
    } cases[] = {{"a", true, true},  {"b", true, true},   {"c", true, true},   {"d", true, true},
                 {"e", true, false}, {"f", true, false},  {"g", true, false},  {"h", true, false},
                 {"i", true, false}, {"j", true, false},  {"z", false, false}, {"A", false, false}};
    for (const auto& c : cases) {
        bool value = !c.value;
        EXPECT_EQ(c.present, transport::GetBoolOption(u, c.key, value)) << c.key;
        EXPECT_EQ(c.value, value) << c.key;
    }
}

}  // namespace
