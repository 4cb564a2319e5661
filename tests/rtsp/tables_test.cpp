// RTSP name tables and the codec-name conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/RtspTables.h"

namespace {

TEST(RtspTables, ListsInTheirOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"H263", "H264", "H265", "MP4V-ES", "JPEG"}), rtspnames::VideoEncodings());
    EXPECT_EQ((V{"G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"}), rtspnames::AudioEncodings());
    EXPECT_EQ((V{"METADATA", "VND.ONVIF.METADATA"}), rtspnames::MetadataEncodings());
    EXPECT_EQ((V{"stream", "audio", "bc_audio", "bc_mode", "bc_samplesize", "bc_samplerate", "metadata", "exclude",
                 "track", "trackID", "transport", "timestamp", "embed_port", "http", "tunnel_alive", "rate_control",
                 "start_time", "end_time", "speed", "scale"}),
              rtspnames::OptionKeys());
    EXPECT_TRUE(rtspnames::InList(rtspnames::VideoEncodings(), "H263"));
    EXPECT_FALSE(rtspnames::InList(rtspnames::VideoEncodings(), "h264"));
    EXPECT_EQ("audio_sendonly", rtspnames::kMediumBackchannel);
    EXPECT_EQ("VND.ONVIF.METADATA", rtspnames::kOnvifMetadata);
    EXPECT_EQ("trackID", rtspnames::kOptTrackId);
}

TEST(RtspTables, CodecNames) {
    struct {
        const char* name;
        int code;
    } names[] = {{"JPEG", 0}, {"MPEG4", 4}, {"MP4V-ES", 4}, {"H264", 5}, {"H263", 5}, {"H265", 6},
                 {"h264", -1}, {"", -1},     {"H264 ", -1}, {"INVALID", -1}, {"H26", -1}, {"PCMU", -1}};
    for (const auto& n : names) EXPECT_EQ(n.code, CodecCodeFromName(n.name)) << n.name;
    EXPECT_EQ(-1, CodecCodeFromName(std::string("H264\0x", 6)));

    struct {
        int code;
        const char* name;
    } codes[] = {{0, "JPEG"},    {4, "MPEG4"},   {5, "H264"},    {6, "H265"},    {1, "INVALID"},
                 {2, "INVALID"}, {3, "INVALID"}, {7, "INVALID"}, {-1, "INVALID"}, {1000, "INVALID"}};
    for (const auto& c : codes) {
        EXPECT_EQ(c.name, CodecNameFromCode(c.code)) << c.code;
        EXPECT_EQ(c.name, CodecNameFromIndex(c.code)) << c.code;
    }
    EXPECT_EQ("MPEG4", CodecNameFromCode(CodecCodeFromName("MP4V-ES")));
    EXPECT_EQ("H264", CodecNameFromCode(CodecCodeFromName("H263")));
}

}  // namespace
