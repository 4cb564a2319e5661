// The RTSP session against the camera simulator's GStreamer server for the codecs an input does
// not take over RTSP by itself: Motion JPEG pictures handed on by the JPEG handler decode at the
// clip's size, every one a key frame with its size read from it.
#include <gtest/gtest.h>

#include "rtsp/JpegPacketHandler.h"
#include "tests/common/Camsim.h"
#include "tests/rtsp/RtspSessionSupport.h"

using namespace sessiontest;

namespace {

TEST(RtspSessionCodecs, MotionJpegPicturesDecodeAtTheirSize) {
    testsupport::Camsim cam;
    testsupport::CamsimOptions o;
    o.address = "127.0.172.3";
    o.rtspPort = 0;
    o.extra = {"--rtsp-auth", "none", "--mount", "/MediaInput/h264/=mjpeg_320x240"};
    ASSERT_TRUE(cam.Start(o));
    TestHandler h;
    h.width = 320;
    h.height = 240;
    ASSERT_TRUE(h.Open("rtsp://127.0.172.3:" + std::to_string(cam.RtspPort()) + "/MediaInput/h264/"));
    ASSERT_TRUE(RunUntil({&h}, [&] { return h.video.size() >= 20; }, 20000)) << h.ResultTexts();
    auto* jpeg = dynamic_cast<JpegPacketHandler*>(h.videoHandler);
    ASSERT_NE(nullptr, jpeg);
    EXPECT_EQ(320, jpeg->width);
    EXPECT_EQ(240, jpeg->height);
    for (const TestHandler::VideoFrameRecord& f : h.video) {
        EXPECT_EQ(kStreamCodeJpeg, f.code);
        EXPECT_EQ(kFrameTypeKey, f.type);
    }
    // Audio goes with it.
    EXPECT_FALSE(h.audio.empty());
    const std::string dir = testsupport::MakeTempDir("mjpeg");
    testsupport::WriteTextFile(dir + "/v.mjpeg", h.annexB);
    const std::string out = testsupport::CommandOutput(
        "ffprobe -v error -f mjpeg -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
        "-of csv=p=0 " + dir + "/v.mjpeg");
    testsupport::RemoveTree(dir);
    int width = 0, height = 0;
    long frames = 0;
    sscanf(out.c_str(), "%d,%d,%ld", &width, &height, &frames);
    EXPECT_EQ(320, width);
    EXPECT_EQ(240, height);
    EXPECT_EQ(long(h.video.size()), frames);
}

}  // namespace
