// The stream sessions of inputs that are not driven over RTSP: the request texts of the UID
// handshake and of a JPEG or pushed RTP session, and the camera's UID answers with their lines
// and delays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/UdpPortPool.h"
#include "tests/common/RecordCapture.h"

namespace {

// Checks the exact query texts that the request builders of CInput put on a queue, and what an
// input does with each kind of answer to its UID request. Texts flattens a queue to one string per
// request, request number first, so one assertion compares a whole queue, order included. The
// first test calls the builders without any device. The second hands answers to HandleUidResponse
// under a fake clock and compares the UID, the retry delay, the log line and the follow-up
// request.
std::vector<std::string> Texts(const CameraRequestQueue& queue) {
    std::vector<std::string> out;
    for (const CameraRequest& r : queue) out.push_back(std::to_string(r.requestId) + " " + r.query);
    return out;
}

// Fifteen builder calls leave twelve texts, since the three marked as nothing must add no entry.
// They share one queue, so a stray request would shift the later entries and fail the comparison.
TEST(StreamRequests, Texts) {
    CameraRequestQueue q;
    // Input numbers count from 0 and ch counts from 1, so input 2 sends ch=3. Input 0 sends no ch
    // unless the first flag is set, which gives ch=1.
    CInput::BuildUidRequest(q, false, 0, 0, true, 0);
    CInput::BuildUidRequest(q, true, 0, 0, false, 5);
    CInput::BuildUidRequest(q, false, 2, 1, false, 6);
    CInput::BuildUidRequest(q, false, 0, 0, false, 4);
    // The codec picks the request number: 5 goes out as 34, 6 as 35 and 4 as 33. UID and port are
    // neighbouring integers, so swapping them would still compile; here 1234 is the UID and 556
    // the port.
    CInput::BuildStartUdpRequest(q, 1, 1234, 556, 5);
    CInput::BuildStartUdpRequest(q, 0, 7, 554, 6);
    CInput::BuildStartUdpRequest(q, 0, 7, 554, 4);
    // The flag selects jpeg over http; without it the codec names the mode and the protocol is
    // rtp. Codec 4 is spelled mpeg4 here but mpeg-4 in the UID request.
    CInput::BuildRefreshRequest(q, 0, 9, true, 0);
    CInput::BuildRefreshRequest(q, 3, 9, false, 4);
    CInput::BuildStopRequest(q, true, 0, 5);
    CInput::BuildStopRequest(q, false, 0, 5);
    CInput::BuildStopRequest(q, false, 0, 0);  // no UID: nothing
    // Stop and start share number 34 for codec 5, but the stop puts ch before my_port while the
    // start puts it last.
    CInput::BuildStopUdpRequest(q, 1, 5, 558, 5);
    CInput::BuildStopUdpRequest(q, 0, 5, 558, 0);  // no RTP codec: nothing
    CInput::BuildStopUdpRequest(q, 0, 0, 558, 5);  // no UID: nothing
    EXPECT_EQ(Texts(q), (std::vector<std::string>{
                            "36 FILE=2&vcodec=jpeg&page=20040830203157",
                            "36 ch=1&FILE=2&vcodec=h264&page=20040830203157",
                            "36 ch=3&FILE=2&vcodec=h265&page=20040830203157",
                            "36 FILE=2&vcodec=mpeg-4&page=20040830203157",
                            "34 connect=start&my_port=556&protocol=rtp&UID=1234&ch=2",
                            "35 connect=start&my_port=554&protocol=rtp&UID=7",
                            "33 connect=start&my_port=554&protocol=rtp&UID=7",
                            "37 mode=jpeg&protocol=http&UID=9",
                            "37 mode=mpeg4&protocol=rtp&UID=9&ch=4",
                            "32 connect=stop&ch=1&UID=5",
                            "32 connect=stop&UID=5",
                            "34 connect=stop&ch=2&my_port=558&protocol=rtp&UID=5",
                        }));
    // The query of this entry says only ch=3, so the stream index travels on the queue entry
    // alone.
    EXPECT_EQ(q[2].inputNumber, 2);
    EXPECT_EQ(q[2].streamIndex, 1) << "the UID answer finds its input";
    std::string url = "http://10.0.0.1:80/";
    CInput::BuildStartRequest(url, 0, 640, 15, 77);
    EXPECT_EQ(url, "http://10.0.0.1:80/cgi-bin/jpeg?connect=start&resolution=640&framerate=15&UID=77");
}

TEST(StreamRequests, UidAnswers) {
    struct Case {
        const char* name;
        int codec;
        const char* answer;
        int32_t uid;          // afterwards
        int retryDelay;       // afterwards
        const char* line;     // expected log text
        int level;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {"JPEG session", 0, "ImageFormat=JPEG\r\nUID= 42\r\n", 42, 2,
         "(Input 1): Received new JPEG UID response for channel : 42.", 25, {}},
        {"RTP session takes a port", 5, "ImageFormat=H264\r\nUID=43\r\n", 43, 2,
         "(Input 1): Received new h.264 UID response for channel : 43.", 25,
         {"34 connect=start&my_port=554&protocol=rtp&UID=43"}},
        {"concurrent-access limit", 0, "Reached the concurrent access limit", 0, 300,
         "(Input 1): Reached concurrent access limit on channel. Delay stream reattempt.", 50, {}},
        {"try again later", 0, "Please try again later", 0, 300,
         "(Input 1): Reached concurrent access limit on channel. Delay stream reattempt.", 50, {}},
        {"UID -1 is a refusal", 0, "ImageFormat=JPEG\r\nUID=-1\r\n", 0, 300,
         "(Input 1): Reached concurrent access limit on channel. Delay stream reattempt.", 50, {}},
        {"UID 0 is unusable", 0, "ImageFormat=JPEG\r\nUID=0\r\n", 0, 300,
         "(Input 1): Reached concurrent access limit on channel. Delay stream reattempt.", 50, {}},
        {"no ImageFormat", 0, "UID=42\r\n", 0, 300,
         "(Input 1): Failed to parse expected UID response on channel. Delay stream reattempt.", 75, {}},
        {"unparsable", 0, "<html>busy</html>", 0, 300,
         "(Input 1): Failed to parse expected UID response on channel. Delay stream reattempt.", 75, {}},
    };
    for (const Case& c : cases) {
        // Clock, device, pool and queue are new for each case, so neither a 300 s delay nor a
        // taken port carries over. The fresh pool is why the RTP case can expect port 554.
        ipcam::FakeClock clock(1700000000);
        ipcam::SetClockSource(&clock);
        testsupport::RecordCapture capture;
        CDevice device(1, nullptr);
        CInput* input = device.GetOrCreateInput(0, 0);
        input->name = "Input 1";
        input->codec = c.codec;
        UdpPortPool pool;
        CameraRequestQueue queue;
        // True means the answer was handled, not that a session was granted: refusals and
        // unparsable answers return it too.
        EXPECT_TRUE(input->HandleUidResponse(c.answer, queue, pool)) << c.name;
        EXPECT_EQ(input->uid, c.uid) << c.name;
        EXPECT_EQ(input->retryDelay, c.retryDelay) << c.name;
        EXPECT_TRUE(capture.HasLog(c.line, c.level)) << c.name << ::testing::PrintToString(capture.LogTexts());
        EXPECT_EQ(Texts(queue), c.queued) << c.name;
        // The refusal is stamped with the time of the answer, so the 300 s count from there.
        if (c.retryDelay == 300) EXPECT_EQ(input->lastAttemptTime, 1700000000) << c.name;
        // The clock source points at a local of this iteration and has to be reset before that
        // clock goes out of scope.
        ipcam::SetClockSource(nullptr);
    }

    // An RTSP camera's video input takes no UID; a full pool delays.
    CDevice device(2, nullptr);
    device.profile.rtspAvailable = true;
    CInput* input = device.GetOrCreateInput(0, 0);
    input->codec = 5;
    UdpPortPool pool;
    CameraRequestQueue queue;
    EXPECT_FALSE(input->HandleUidResponse("ImageFormat=H264\r\nUID=5\r\n", queue, pool));
    device.profile.rtspAvailable = false;
    // The range 554 to 554 holds a single port, which Allocate takes. The UID in the next answer
    // is valid, yet it is not kept, because the session would have no port to receive on.
    UdpPortPool full(nullptr, 554, 554);
    full.Allocate(9, 9);
    EXPECT_TRUE(input->HandleUidResponse("ImageFormat=H264\r\nUID=5\r\n", queue, full));
    EXPECT_EQ(input->uid, 0);
    // Both calls used this queue, so it also shows that the declined answer queued no start
    // request.
    EXPECT_TRUE(queue.empty());
}

}  // namespace
