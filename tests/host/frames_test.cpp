// Telling video formats apart and writing frames per input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/PeerProcess.h"
#include "tools/host/lib/FrameFiles.h"

namespace {
using hoststub::SniffVideoFormat;
using hoststub::StreamFormat;

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

StreamFormat Sniff(uint32_t codec, const std::string& s) {
    return SniffVideoFormat(codec, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

hoststub::StoredRecord Frame(uint32_t kind, uint32_t address, uint32_t codec, const std::string& data, uint8_t type) {
    hoststub::StoredRecord r;
    r.header.kind = kind;
    r.header.source = address;
    r.header.type = ipcam::kTypeFrameBase | codec;
    r.header.payloadLength = static_cast<uint32_t>(data.size());
    r.header.frameType = type;
    r.payload = data;
    return r;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(SniffVideoFormat, StreamBytesDecideWhereTheCodecValueIsAmbiguous) {
    const std::string hevcVps = Bytes({0, 0, 0, 1, 0x40, 0x01, 0x0c});
    const std::string hevcAud = Bytes({0, 0, 1, 0x46, 0x01, 0x10});
    const std::string hevcIdr = Bytes({0, 0, 0, 1, 0x26, 0x01, 0xaf});
    const std::string avcSps = Bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e});
    const std::string avcIdr = Bytes({0, 0, 1, 0x65, 0x88});
    const std::string avcSlice = Bytes({0, 0, 0, 1, 0x41, 0x9a});
    const std::string jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0});
    const std::string mp4 = Bytes({0, 0, 1, 0xB0, 0x01});
    struct Case {
        const char* name;
        uint32_t codec;
        std::string data;
        StreamFormat format;
    };
    const Case cases[] = {
        {"H.265 VPS with value 0", 0, hevcVps, StreamFormat::H265},
        {"H.265 delimiter with value 0", 0, hevcAud, StreamFormat::H265},
        {"H.265 IDR without parameter sets, value 0", 0, hevcIdr, StreamFormat::H265},
        {"H.265 VPS with an unknown value", 0x77, hevcVps, StreamFormat::H265},
        {"H.264 SPS with host value 64", 64, avcSps, StreamFormat::H264},
        {"H.264 SPS with module value 5", 5, avcSps, StreamFormat::H264},
        {"H.264 SPS with an unknown value", 0x77, avcSps, StreamFormat::H264},
        {"H.264 IDR with an unknown value", 0x77, avcIdr, StreamFormat::H264},
        {"H.264 slice 0x41 is not an H.265 VPS", 0, avcSlice, StreamFormat::H264},
        {"H.264 slice with host value 64", 64, avcSlice, StreamFormat::H264},
        {"JPEG with host value 8", 8, jpeg, StreamFormat::Jpeg},
        {"JPEG with value 0", 0, jpeg, StreamFormat::Jpeg},
        {"JPEG bytes win over an H.264 value", 64, jpeg, StreamFormat::Jpeg},
        {"MPEG-4 with host value 32", 32, mp4, StreamFormat::Mpeg4},
        {"MPEG-4 start code with value 0x77", 0x77, mp4, StreamFormat::Mpeg4},
        {"JPEG value without the marker", 8, "abc", StreamFormat::Jpeg},
        {"nothing recognisable", 0x77, "abc", StreamFormat::Unknown},
        {"empty", 0, "", StreamFormat::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(Sniff(c.codec, c.data)), static_cast<int>(c.format));
    }
}

class FrameFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testsupport::MakeTempDir("hoststub-frames");
        ASSERT_FALSE(root_.empty());
        dir_ = root_ + "/out";
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + root_).c_str()), 0); }
    std::string root_, dir_;
};

TEST_F(FrameFilesTest, OneFilePerInputNamedByFormat) {
    hoststub::FrameFiles files(dir_);
    std::string error;
    ASSERT_TRUE(files.Prepare(&error)) << error;
    const std::string k264 = Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65}), d264 = Bytes({0, 0, 0, 1, 0x41, 1});
    const std::string k265 = Bytes({0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26, 0x01}), d265 = Bytes({0, 0, 0, 1, 0x02, 0x01});
    const std::string jpeg = Bytes({0xFF, 0xD8, 1, 0xFF, 0xD9}), pcm(8, 'p');
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150200, 64, k264, 1));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150200, 64, d264, 2));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x10150201, 0, k265, 1));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x10150201, 0, d265, 2));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150203, 8, jpeg, 1));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150203, 8, jpeg, 1));
    files.Add(Frame(ipcam::kKindAudioFrame, 0x00150210, 128, pcm, 0));
    files.Add(Frame(ipcam::kKindStatus, 0x00150200, 0, "ignored", 0));
    files.CloseAll();
    EXPECT_EQ(ReadAll(dir_ + "/dev2-in0-s0.h264"), k264 + d264);
    EXPECT_EQ(ReadAll(dir_ + "/dev2-in1-s1.h265"), k265 + d265);
    EXPECT_EQ(ReadAll(dir_ + "/dev2-in3-s0.mjpeg"), jpeg + jpeg);
    EXPECT_EQ(ReadAll(dir_ + "/dev2-in0-audio.raw"), pcm);
    EXPECT_EQ(files.Files().size(), 4u);
    EXPECT_TRUE(files.Errors().empty());
}

TEST_F(FrameFilesTest, ACodecSwitchAtAKeyFrameStartsANewFile) {
    hoststub::FrameFiles files(dir_);
    ASSERT_TRUE(files.Prepare(nullptr));
    const std::string k264 = Bytes({0, 0, 0, 1, 0x67, 0x42}), k265 = Bytes({0, 0, 0, 1, 0x40, 0x01});
    const std::string d265 = Bytes({0, 0, 0, 1, 0x02, 0x01});  // reads as H.264 data partition too
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150100, 64, k264, 1));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150100, 0, k265, 1));
    files.Add(Frame(ipcam::kKindVideoFrame, 0x00150100, 0, d265, 2));
    files.CloseAll();
    EXPECT_EQ(ReadAll(dir_ + "/dev1-in0-s0.h264"), k264);
    EXPECT_EQ(ReadAll(dir_ + "/dev1-in0-s0-2.h265"), k265 + d265);
}

TEST_F(FrameFilesTest, UnwritableDirectoryIsReported) {
    ASSERT_EQ(std::system(("touch " + dir_).c_str()), 0);  // a file where the directory should be
    hoststub::FrameFiles files(dir_);
    std::string error;
    EXPECT_FALSE(files.Prepare(&error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
}
