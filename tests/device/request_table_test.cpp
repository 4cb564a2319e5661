// The CGI path table, URL building, the small shared routines and the camera command builders.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/RequestTable.h"

namespace {

TEST(RequestTable, HoldsFortyThreePathsWithoutSevenAndThirtyNine) {
    const auto& table = RequestPathTable();
    EXPECT_EQ(table.size(), 43u);
    EXPECT_EQ(table.count(7), 0u);
    EXPECT_EQ(table.count(39), 0u);
    EXPECT_EQ(table.begin()->first, 1);
    EXPECT_EQ(table.rbegin()->first, 45);
    struct Row {
        int id;
        const char* path;
    } rows[] = {{1, "cgi-bin/getinfo?FILE=1"},
                {5, "cgi-bin/setdata"},
                {9, "cgi-bin/set_jpegmpeg?mpeg_unimulti=uni_manual&mpeg_maxclient=4&set_kind=3"},
                {13, "cgi-bin/jpeg_alarm?vmd_alarm=1"},
                {15, "cgi-bin/pana_alm"},
                {18, "admin/vmd_ctrl.html"},
                {19, "admin/setup_vmd.html"},
                {31, "cgi-bin/jpeg"},
                {32, "cgi-bin/jpeg"},
                {41, "cgi-bin/back_focus?auto=on"},
                {43, "cgi-bin/set_basic"},
                {45, "cgi-bin/vmd_report"}};
    for (const Row& r : rows) EXPECT_EQ(RequestPathOf(r.id), r.path) << r.id;
    EXPECT_EQ(RequestPathOf(7), "");
    EXPECT_EQ(RequestPathOf(-1), "");
}

TEST(RequestTable, UrlFromPathOrIdAndQueryJoinedWithQuestionMarkOrAmpersand) {
    struct Case {
        const char* name;
        CameraRequest request;
        const char* url;
    } cases[] = {
        {"table path and query", CameraRequest("", 1, 17, 0, 0, "a=1&b=2", ""), "cgi-bin/time?a=1&b=2"},
        {"own path wins", CameraRequest("cgi-bin/own", 1, 17, 0, 0, "q=1", ""), "cgi-bin/own?q=1"},
        {"no query, no question mark", CameraRequest("", 1, 17, 0, 0, "", ""), "cgi-bin/time"},
        {"table path with a query", CameraRequest("", 1, 13, 0, 0, "video_loss1=1", ""),
         "cgi-bin/jpeg_alarm?vmd_alarm=1&video_loss1=1"},
        {"own path with a query", CameraRequest("cgi-bin/x?y=1", 1, 0, 0, 0, "z=2", ""), "cgi-bin/x?y=1&z=2"},
        {"identification", CameraRequest("", 1, 1, 0, 0, "", ""), "cgi-bin/getinfo?FILE=1"},
        {"unknown id, no path", CameraRequest("", 1, 39, 0, 0, "q=1", ""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildRequestUrl(c.request), c.url) << c.name;
}

TEST(RequestTable, QueueRequestAppendsABareGet) {
    CameraRequestQueue fifo;
    fifo.push_back(CameraRequest("x", 2, 15, 3, 1, "q", "b"));
    QueueRequest(19, fifo);
    ASSERT_EQ(fifo.size(), 2u);
    const CameraRequest& r = fifo.back();
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.method, 1);
    EXPECT_EQ(r.requestId, 19);
    EXPECT_EQ(r.inputNumber, 0);
    EXPECT_EQ(r.streamIndex, 0);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.ticket, 0u);
}

TEST(RequestTable, SplitStringKeepsInnerEmptyPiecesOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {{"a,b,c", {"a", "b", "c"}}, {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}},
                 {",a", {"", "a"}},          {"", {}},                  {",", {""}}};
    for (const Case& c : cases) {
        std::vector<std::string> out{"kept"};
        SplitString(c.text, ',', out);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << '"' << c.text << '"';
    }
}

TEST(RequestTable, PercentEncodingLeavesOnlyAddressCharacters) {
    EXPECT_EQ(PercentEncodeQueryValue("192.168.0.10"), "192.168.0.10");
    EXPECT_EQ(PercentEncodeQueryValue("ntp-1.example_x~"), "ntp-1.example_x~");
    EXPECT_EQ(PercentEncodeQueryValue("fe80::1"), "fe80::1");
    EXPECT_EQ(PercentEncodeQueryValue("a&ntp_port=9#x y%"), "a%26ntp_port%3D9%23x%20y%25");
    EXPECT_EQ(PercentEncodeQueryValue(std::string("\x01\xff", 2)), "%01%FF");
}

TEST(ModelTables, SizesMembersAndUpsideDownKinds) {
    EXPECT_EQ(ModelUpsideDownTable().size(), 70u);
    EXPECT_EQ(LiveSizeJpegModels().size(), 20u);
    EXPECT_EQ(CropStreamModels().size(), 2u);
    struct Kind {
        const char* model;
        int kind;  // 0: not in the table
    } kinds[] = {{"WV-SC385", 3}, {"DG-SC385", 1}, {"WV-SFV311", 4}, {"WV-SFV781L", 2},
                 {"WV-SW395", 1}, {"wv-sc385", 0}, {"KR-C2210", 0},  {"", 0}};
    for (const Kind& k : kinds) {
        auto it = ModelUpsideDownTable().find(k.model);
        EXPECT_EQ(it == ModelUpsideDownTable().end() ? 0 : it->second, k.kind) << k.model;
    }
    EXPECT_TRUE(LiveSizeJpegModels().count("WV-SPN531"));
    EXPECT_TRUE(LiveSizeJpegModels().count("WV-SFV631LT"));
    EXPECT_FALSE(LiveSizeJpegModels().count("WV-SFV781L"));
    EXPECT_TRUE(CropStreamModels().count("WV-SPV781L"));
    EXPECT_FALSE(CropStreamModels().count("WV-SPN531"));
}

// Every builder appends exactly one GET with no path and no body.
std::vector<std::string> Queries(const CameraRequestQueue& fifo, std::vector<int>* ids = nullptr) {
    std::vector<std::string> out;
    for (const CameraRequest& r : fifo) {
        EXPECT_EQ(r.method, 1);
        EXPECT_EQ(r.path, "");
        EXPECT_EQ(r.body, "");
        out.push_back(r.query);
        if (ids) ids->push_back(r.requestId);
    }
    return out;
}

TEST(CameraCommands, BuildersQueueTheirQueries) {
    struct Case {
        const char* name;
        void (*build)(CameraRequestQueue&);
        int id;
        const char* query;
    } cases[] = {
        {"settings query, presets read", [](CameraRequestQueue& f) { CDevice::QueueSettingsQuery(f, true); }, 5, "eV=0"},
        {"settings query, presets not read", [](CameraRequestQueue& f) { CDevice::QueueSettingsQuery(f, false); }, 26,
         "picture=preset&presetno=1"},
        {"time", [](CameraRequestQueue& f) { CDevice::QueueNtpTimeSync(f, "10.1.2.3"); }, 17,
         "time_adjust=1&ntp_addr=10.1.2.3&ntp_port=123&ntp_interval=1&timezone=26"},
        {"time, hostile address", [](CameraRequestQueue& f) { CDevice::QueueNtpTimeSync(f, "x&timezone=1"); }, 17,
         "time_adjust=1&ntp_addr=x%26timezone%3D1&ntp_port=123&ntp_interval=1&timezone=26"},
        {"preset store, channel 0", [](CameraRequestQueue& f) { CDevice::QueuePresetStore(f, 0, 4); }, 25, "presetset=4"},
        {"preset store, channel 2", [](CameraRequestQueue& f) { CDevice::QueuePresetStore(f, 2, 4); }, 25,
         "presetset=4&ch=3"},
        {"preset recall", [](CameraRequestQueue& f) { CDevice::QueuePresetRecall(f, 1, 12); }, 24, "preset=12&ch=2"},
        {"preset delete", [](CameraRequestQueue& f) { CDevice::QueuePresetDelete(f, 0, 7); }, 25, "presetdel=7"},
        {"zoom", [](CameraRequestQueue& f) { CDevice::QueueDirectZoom(f, 0, -3); }, 23, "zoom=-3"},
        {"pan is negated", [](CameraRequestQueue& f) { CDevice::QueueDirectPanTilt(f, 2, 16, -5); }, 23,
         "pan=-16&tilt=-5&ch=3"},
        {"pan INT_MIN", [](CameraRequestQueue& f) { CDevice::QueueDirectPanTilt(f, 0, INT_MIN, 0); }, 23,
         "pan=2147483648&tilt=0"},
        {"negative channel has no suffix", [](CameraRequestQueue& f) { CDevice::QueueDirectZoom(f, -4, 1); }, 23,
         "zoom=1"},
        {"alarm output, one input, open", [](CameraRequestQueue& f) { CDevice::QueueAlarmOutputMode(f, false, false); },
         14, "almtrm=no"},
        {"alarm output, several inputs, closed",
         [](CameraRequestQueue& f) { CDevice::QueueAlarmOutputMode(f, true, true); }, 14, "almtrm=nc&almtrmno=3"},
        {"rtsp H.264, 3 slots", [](CameraRequestQueue& f) { CDevice::QueueRtspModeSetup(f, 5, 3); }, 10,
         "rtsp_mode=1&rtsp_mode2=1&h264_rtsp_mode=1&h264_rtsp_mode2=1&h264_rtsp_mode3=1"},
        {"rtsp JPEG, 1 slot", [](CameraRequestQueue& f) { CDevice::QueueRtspModeSetup(f, 0, 1); }, 10,
         "rtsp_mode=1&rtsp_mode2=1"},
        {"rtsp H.265, no slot", [](CameraRequestQueue& f) { CDevice::QueueRtspModeSetup(f, 6, 0); }, 10,
         "rtsp_mode=1&h264_rtsp_mode=1"},
        {"rtsp none, slots from a hostile profile", [](CameraRequestQueue& f) { CDevice::QueueRtspModeSetup(f, -1, 9); },
         10, "rtsp_mode=1&rtsp_mode2=1"},
        {"rtsp H.264, slot count capped at five", [](CameraRequestQueue& f) { CDevice::QueueRtspModeSetup(f, 5, 1000); },
         10, "rtsp_mode=1&rtsp_mode2=1&h264_rtsp_mode=1&h264_rtsp_mode2=1&h264_rtsp_mode3=1&h264_rtsp_mode4=1"
             "&h264_rtsp_mode5=1"},
    };
    for (const Case& c : cases) {
        CameraRequestQueue fifo;
        c.build(fifo);
        std::vector<int> ids;
        const std::vector<std::string> queries = Queries(fifo, &ids);
        ASSERT_EQ(queries.size(), 1u) << c.name;
        EXPECT_EQ(ids[0], c.id) << c.name;
        EXPECT_EQ(queries[0], c.query) << c.name;
    }
}

TEST(CameraCommands, ChannelSuffix) {
    EXPECT_EQ(CDevice::ChannelSuffix(0), "");
    EXPECT_EQ(CDevice::ChannelSuffix(1), "&ch=2");
    EXPECT_EQ(CDevice::ChannelSuffix(15), "&ch=16");
    EXPECT_EQ(CDevice::ChannelSuffix(INT_MAX), "&ch=2147483648");
}

}  // namespace
