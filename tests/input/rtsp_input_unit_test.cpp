// The RTSP input and the camera input's RTSP path without a media server: addresses, URI options,
// supervision and reconnect timing, result handling, frame flags and size guard, format and audio
// adoption, configuration subset, capabilities and restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <tinyxml.h>

#include "device/Capabilities.h"
#include "input/UdpPortPool.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"
#include "tests/input/LiveInputSupport.h"

using namespace livetest;

namespace {

// Time moves only when a test calls AdvanceSeconds, so stamps can be compared with WallSeconds()
// exactly. Members are destroyed in reverse order: the devices and streams in loop go first, while
// the log capture and the clock they may still use are alive.
class RtspInputUnit : public ::testing::Test {
protected:
    ClockScope clock;
    testsupport::RecordCapture capture;
    InputLoop loop;
};

// Hands null to the base as its first argument and overrides nothing, so the tests run the
// session's own code and plant its fields directly. The defaults stand for device 1, input 0,
// stream 0 with size changes accepted.
struct SessionDouble : public TarvoRTSPInput {
    SessionDouble(int device = 1, int input = 0, int stream = 0, bool acceptSize = true)
        : TarvoRTSPInput(nullptr, device, input, stream, acceptSize) {}
};

TEST(RtspInputTables, HostCodecOfEveryStreamCode) {
    // Codes 1 to 7 map to one bit each, 1 << (code - 1), so code 7 gives 64. Code 9 takes the next
    // bit, 128, because 8 has no host codec. Code 11 fills the low 24 bits, and codes outside the
    // table, such as -1 and 12, give 0.
    const struct {
        int code;
        uint32_t host;
    } cases[] = {{0, 0},  {1, 1},   {2, 2},  {3, 4},  {4, 8},          {5, 16}, {6, 32},
                 {7, 64}, {8, 0},   {9, 128}, {10, 0}, {11, 16777215}, {12, 0}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.host, TarvoRTSPInput::ToHostCodec(c.code)) << c.code;
}

TEST_F(RtspInputUnit, FrameAddressesOfInputsAndTheirSessions) {
    CDevice* device = loop.Add(3);
    CInput* input = device->GetOrCreateInput(1, 1);
    // The stream number sits in the top four bits, the device number in bits 8 to 15 and the input
    // number in the lowest four. Device 3, input 1, stream 1 is therefore 0x10000000 + 0x150000 +
    // 0x0300 + 0x01.
    EXPECT_EQ(0x10150301u, input->FrameAddress());
    SessionDouble session(3, 1, 1);
    EXPECT_EQ(0x10150301u, session.VideoFrameAddress());
    // Audio sets bit 4 of the low byte (input 1 becomes 0x11) and leaves the stream number out, so
    // stream 1 shows no 1 in the top digit here.
    EXPECT_EQ(0x150311u, session.AudioFrameAddress());
    // Device 256 keeps 8 bits of its number, as the host's address format has it.
    SessionDouble high(256, 15, 4);
    // 256 & 0xFF is 0, so the device byte is 00, the same as for device 0. Stream 4 gives the
    // leading 4 and input 15 the final F.
    EXPECT_EQ(0x4015000Fu, high.VideoFrameAddress());
    EXPECT_EQ(0x15001Fu, high.AudioFrameAddress());
}

TEST_F(RtspInputUnit, ConnectReadsTheUriOptions) {
    // One row per URI with the state expected after Connect. The sizes and rates are the values in
    // force, so a row whose option is rejected lists the defaults 1000 and 8000.
    struct Case {
        const char* uri;
        bool local, rtcp, trusted, bc;
        uint16_t sampleSize, sampleRate;
        int stream, track;
        const char* trackId;
        bool http;
        int keepAlive;
    };
    // Options after the first are joined with "&#". "timestamp=rtcp" turns on the local clock as
    // well as the RTCP wait. Numbers that don't fit 16 bits (65536, -1) or aren't numbers (abc)
    // leave the default. The keep-alive column changes as soon as there is any option, even one
    // that has nothing to do with it.
    const Case cases[] = {
        {"rtsp://127.0.0.1:1/x", false, false, false, false, 1000, 8000, -1, -1, "", false, kKeepAliveAuto},
        {"rtsp://127.0.0.1:1/x#timestamp=server", true, false, false, false, 1000, 8000, -1, -1, "", false, 1},
        {"rtsp://127.0.0.1:1/x#timestamp=rtcp&#stream=2&#track=3&#trackID=v1", true, true, false, false, 1000, 8000,
         2, 3, "v1", false, 1},
        {"rtsp://127.0.0.1:1/x#timestamp=trusted&#bc_audio=supported&#bc_samplesize=320&#bc_samplerate=16000", false,
         false, true, true, 320, 16000, -1, -1, "", false, 1},
        {"rtsp://127.0.0.1:1/x#bc_samplesize=65536&#bc_samplerate=-1&#http=1&#tunnel_alive=options", false, false,
         false, false, 1000, 8000, -1, -1, "", true, kKeepAliveOptions},
        {"rtsp://127.0.0.1:1/x#bc_samplesize=abc&#tunnel_alive=whatever", false, false, false, false, 1000, 8000, -1,
         -1, "", false, kKeepAliveOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        SessionDouble s;
        // The address has to be parsed first, because Connect takes the options from streamUri.
        ASSERT_EQ(0, s.streamUri.ParseStreamAddress(c.uri));
        // Nothing here depends on the connection succeeding: the fields are checked before any
        // Perform pass could handle its outcome.
        s.Connect();
        EXPECT_EQ(c.local, s.useLocalClock);
        EXPECT_EQ(c.rtcp, s.rtcpPending);
        EXPECT_EQ(c.trusted, s.trustCameraTime);
        EXPECT_EQ(c.bc, s.backchannelSupported);
        EXPECT_EQ(c.sampleSize, s.backchannelSampleSize);
        // The sample size is kept in two fields, and both must follow the option.
        EXPECT_EQ(c.sampleSize, s.bcSampleSize);
        EXPECT_EQ(c.sampleRate, s.backchannelSampleRate);
        EXPECT_EQ(c.stream, s.streamSelect);
        EXPECT_EQ(c.track, s.trackSelect);
        EXPECT_EQ(std::string(c.trackId), s.trackIdSelect);
        EXPECT_EQ(c.http, s.useVersion10);
        EXPECT_EQ(c.keepAlive, s.keepAliveMode);
        EXPECT_FALSE(s.streamTimeout);
        // Connect stamps the current time, from which the reconnect delay is then counted.
        EXPECT_EQ(ipcam::WallSeconds(), s.restartTime);
        EXPECT_TRUE(capture.HasLog("Stream connecting to RTSP stream.", 25));
        s.Stop();
    }
}

TEST_F(RtspInputUnit, RefusedConnectReportsOnceAndWaitsForTheDelay) {
    // Nothing listens on this port: every connect is refused at once.
    const int port = testsupport::FreeTcpPort("127.0.160.60");
    SessionDouble s(4, 0, 0);
    ASSERT_EQ(0, s.streamUri.ParseStreamAddress("rtsp://127.0.160.60:" + std::to_string(port) + "/MediaInput/h264/"));
    // A pending reconnect with a restart time of 0 is how a session is told to connect on its next
    // pass.
    s.reconnectPending = true;
    s.restartTime = 0;
    // One supervision round as the poll loop makes it: FillFdSets decides whether a connect is due
    // with a delay of 30 seconds, then Perform handles what came of it. A negative result skips
    // the wait but not Perform, which must still run to take up a failure.
    auto pass = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ipcam::DescriptorSet set;
            if (s.FillFdSets(set, 30) >= 0) set.Wait(20);
            s.Perform(set);
        }
    };
    // Twenty rounds leave real time for the refusal to arrive. The fake clock stands still
    // meanwhile, so the delay can't run out and a second connect would be a bug in the
    // supervision.
    pass(20);
    EXPECT_EQ(1u, s.connectCount);  // the first pass connects whatever the delay
    std::vector<ChannelState> states = ChannelStates(capture);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ(0, states[0].connected);
    // A refused connect is no HTTP status: the host gets the network-error status.
    EXPECT_EQ(2, states[0].status);
    // 29 seconds is one short of the delay, so the count must stay at 1. The 2 seconds added below
    // make 31, and the second connect goes out.
    clock.clock.AdvanceSeconds(29);
    pass(5);
    EXPECT_EQ(1u, s.connectCount);
    clock.clock.AdvanceSeconds(2);
    pass(20);
    EXPECT_EQ(2u, s.connectCount);
    // The second failure while disconnected reports nothing new.
    EXPECT_EQ(1u, ChannelStates(capture).size());
    // -111 is the negated Linux code for a refused connection. Each attempt writes its own error
    // line, so there are two, while the channel state above was sent once because the stream was
    // already known to be down.
    size_t errorLines = 0;
    for (const std::string& t : capture.LogTexts(50))
        if (t.rfind("Stream: [-111] RTSP OPTIONS", 0) == 0) ++errorLines;
    EXPECT_EQ(2u, errorLines);
}

TEST_F(RtspInputUnit, SessionStillSettingUpIsNotCutByAShortDelay) {
    // A server that takes the connection and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F00A03D);  // 127.0.160.61
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname below
    // reads back which.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The kernel completes the TCP handshake for a listening socket without accept being called,
    // so the client counts as connected and its request just stays unanswered.
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    SessionDouble s;
    ASSERT_EQ(0, s.streamUri.ParseStreamAddress("rtsp://127.0.160.61:" + std::to_string(ntohs(address.sin_port)) + "/x"));
    s.reconnectPending = true;
    // The same supervision round as in the refused case, but with a delay of only 1 second, so
    // that the 3 seconds added later are well past it.
    auto pass = [&] {
        ipcam::DescriptorSet set;
        if (s.FillFdSets(set, 1) >= 0) set.Wait(20);
        s.Perform(set);
    };
    for (int i = 0; i < 5; ++i) pass();
    ASSERT_EQ(1u, s.connectCount);
    // Without this check the test could pass for the wrong reason: an idle session would show that
    // the connect had failed, not that a running setup was spared.
    ASSERT_NE(RtspSessionState::kIdle, s.state);  // the OPTIONS request is out, unanswered
    clock.clock.AdvanceSeconds(3);
    // The delay is over but the setup is still under way, so these rounds must not replace it with
    // a new connect.
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(1u, s.connectCount);
    // Switched off meanwhile: the attempt ends and nothing reconnects.
    s.enabled = false;
    pass();
    EXPECT_EQ(nullptr, s.client);
    EXPECT_EQ(RtspSessionState::kIdle, s.state);
    // Long past the delay, so it is the cleared enabled flag alone that holds the reconnect back.
    clock.clock.AdvanceSeconds(60);
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(1u, s.connectCount);
    close(listener);
}

TEST_F(RtspInputUnit, TransportToggleOn461) {
    SessionDouble s;
    ASSERT_EQ(0, s.streamUri.ParseStreamAddress("rtsp://127.0.0.1:1/x#transport=udp"));
    EXPECT_EQ(transport::kTransportRtspUdp, s.streamUri.transportType);
    EXPECT_TRUE(s.streamUri.transportGiven);
    // The address starts on UDP, and every 461 flips the transport: to kTransportRtsp, back to
    // UDP, and to kTransportRtsp again. The toggle has no end state, so a server refusing both is
    // tried with each in turn.
    const int expected[] = {transport::kTransportRtsp, transport::kTransportRtspUdp, transport::kTransportRtsp};
    for (int type : expected) {
        s.result.code = 461;
        s.result.text = "RTSP SETUP: Unsupported Transport";
        // Marks the failure as one of the first attempt. The flag is set again in each round, and
        // the case after the loop clears it to get the delayed restart.
        s.retryTransportAtOnce = true;
        // A value that is neither 0 nor the current time, so the 0 expected below can only have
        // been written by Perform.
        s.restartTime = 77;
        // With an empty descriptor set no socket is ready, and the pass has only the planted
        // result to deal with.
        EXPECT_EQ(0, s.Perform(ipcam::DescriptorSet()));
        EXPECT_EQ(type, s.streamUri.transportType);
        // The transport named in the URI gives way at the first refusal and no longer counts as
        // given.
        EXPECT_FALSE(s.streamUri.transportGiven);
        EXPECT_EQ(0, s.restartTime);  // at once on the first attempt
        EXPECT_TRUE(s.reconnectPending);
        EXPECT_EQ(0, s.result.code);
    }
    // Not the first attempt: the restart waits for the delay.
    s.result.code = 461;
    s.retryTransportAtOnce = false;
    s.Perform(ipcam::DescriptorSet());
    // Now the restart time is the current time rather than 0, so the full reconnect delay has to
    // pass first.
    EXPECT_EQ(ipcam::WallSeconds(), s.restartTime);
}

TEST_F(RtspInputUnit, ResultsNoticesAndNotesAreLoggedAndCleared) {
    SessionDouble s;
    s.name = "Cam";
    // A notice travels in the same result field as errors but is no failure: it is logged, counts
    // as a sign of life by refreshing lastDataTime, and sends the host no channel state.
    s.result.code = kRtspNoticeBufferGrown;
    s.result.text = "grown";
    s.lastDataTime = 5;
    s.messages.push_back("found video media session codec: H264 control path: track1\n");
    s.messages.push_back("second");
    EXPECT_EQ(0, s.Perform(ipcam::DescriptorSet()));
    EXPECT_TRUE(capture.HasLog("Cam: [2003] grown.", 25));
    EXPECT_EQ(ipcam::WallSeconds(), s.lastDataTime);
    EXPECT_TRUE(capture.HasLog("Cam: found video media session codec: H264 control path: track1", 25));
    EXPECT_TRUE(capture.HasLog("Cam: second", 25));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(0, s.result.code);
    EXPECT_TRUE(ChannelStates(capture).empty());

    // An abandoned request changes nothing but the report; a 404 reply is an HTTP status.
    s.result.code = transport::kResultAbandoned;
    s.result.text = "RTSP PLAY: abandoned";
    s.restartTime = 42;
    s.reconnectPending = false;
    s.Perform(ipcam::DescriptorSet());
    EXPECT_TRUE(capture.HasLog("Cam: [-107] RTSP PLAY: abandoned.", 50));
    EXPECT_EQ(42, s.restartTime);
    EXPECT_FALSE(s.reconnectPending);
    std::vector<ChannelState> states = ChannelStates(capture);
    ASSERT_EQ(1u, states.size());
    EXPECT_EQ(2, states[0].status);
    // Forgets what the host was last told. A second failure while disconnected is otherwise not
    // reported, and the 404 would leave no record to check.
    s.lastReportedConnected = -1;
    s.result.code = 404;
    s.result.text = "RTSP DESCRIBE: Not Found";
    s.Perform(ipcam::DescriptorSet());
    states = ChannelStates(capture);
    ASSERT_EQ(2u, states.size());
    // A reply status reaches the host as it is, whereas the negative transport code above was
    // turned into 2.
    EXPECT_EQ(404, states[1].status);
    EXPECT_TRUE(s.reconnectPending);
    // Unlike the abandoned request, a refused DESCRIBE schedules a reconnect, counted from now.
    EXPECT_EQ(ipcam::WallSeconds(), s.restartTime);
}

TEST_F(RtspInputUnit, VideoFramesCarryFlagsAndTheSizeGuardDropsOneFrame) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "size changes accepted" : "size changes refused");
        capture.Clear();
        SessionDouble s(2, 1, 0, accept);
        // The expected 640x360 differs from the 320x240 set on the handler below, so the first
        // frame meets the size guard in both rounds.
        s.expectedWidth = 640;
        s.expectedHeight = 360;
        H264PacketHandler* video = new H264PacketHandler(&s.videoBuffer);
        s.videoHandler = video;
        // Frames are read from the start of this buffer by length. Its bytes count up from 0, so
        // the payload check on the 8-byte frame can tell a wrong offset from a right one.
        uint8_t* data = s.videoBuffer.Grow(64);
        ASSERT_NE(nullptr, data);
        for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i);
        // The host's header has milliseconds, cut and not rounded: 456789 microseconds become 456.
        timeval t{1700000123, 456789};
        video->width = 320;
        video->height = 240;
        // The owning input's event flags, as it answers them at each frame.
        uint8_t eventFlags = 0;
        // Captured by reference, so each frame is stamped with the flags as they are when it is
        // sent, not when the callback was set.
        s.eventFlags = [&eventFlags] { return eventFlags; };
        // When size changes are refused, this frame is dropped and its size is taken over as the
        // new expectation. The next frame has the same size and so passes.
        s.OnVideoFrame(16, 1, kStreamCodeH264, 0, t);
        eventFlags = 0x80;
        s.OnVideoFrame(32, 2, kStreamCodeH264, 0, t);
        eventFlags |= 0x40;
        s.OnVideoFrame(8, 3, kStreamCodeH264, 0, t);
        const std::vector<hoststub::StoredRecord> frames = capture.Records(ipcam::kKindVideoFrame);
        // Refusing costs exactly one frame of the three; the 16-byte one is missing.
        ASSERT_EQ(accept ? 3u : 2u, frames.size());
        if (!accept) {
            EXPECT_TRUE(capture.HasLog("Stream expect resolution of 640x360 but received 320x240", 25));
            EXPECT_EQ(320, s.GetWidth());
            EXPECT_EQ(240, s.GetHeight());
        }
        const hoststub::StoredRecord& last = frames.back();
        // Device 2, input 1, stream 0: with stream 0 the top digit disappears.
        EXPECT_EQ(0x150201u, last.header.source);
        EXPECT_EQ(ipcam::kTypeFrameBase | 64u, last.header.type);
        EXPECT_EQ(1700000123u, last.header.seconds);
        EXPECT_EQ(456, last.header.milliseconds);
        EXPECT_EQ(3, last.header.frameType);
        EXPECT_EQ(0xC0, last.header.frameFlags);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 8), last.payload);
        // Counted from the end, this is the 32-byte frame in both rounds, whether two or three
        // frames were stored. It has only the 0x80 that was set when it was sent.
        EXPECT_EQ(0x80, frames[frames.size() - 2].header.frameFlags);
        EXPECT_TRUE(s.connected);
        // Connected once, for the first delivered frame.
        std::vector<ChannelState> states = ChannelStates(capture);
        ASSERT_EQ(1u, states.size());
        EXPECT_EQ(1, states[0].connected);
        EXPECT_EQ(1, states[0].channel);
        EXPECT_TRUE(capture.HasLog("Stream Context 0 is connected.", 25));
    }
}

TEST_F(RtspInputUnit, AudioFramesUseTheAudioAddressAndRefreshOnlyWithoutVideo) {
    SessionDouble s(2, 1, 0);
    uint8_t* data = s.audioBuffer.Grow(160);
    ASSERT_NE(nullptr, data);
    // An old time, so the refresh by the audio frame can be seen.
    s.lastDataTime = 3;
    timeval t{1700000000, 20000};
    s.OnAudioFrame(160, kStreamCodeAudio, t);
    const std::vector<hoststub::StoredRecord> frames = capture.Records(ipcam::kKindAudioFrame);
    ASSERT_EQ(1u, frames.size());
    // The same input's video address is 0x150201; the added 0x10 marks audio.
    EXPECT_EQ(0x150211u, frames[0].header.source);
    EXPECT_EQ(ipcam::kTypeFrameBase | 128u, frames[0].header.type);
    EXPECT_EQ(20, frames[0].header.milliseconds);
    // No video subsession here: audio alone keeps the stream alive.
    EXPECT_EQ(ipcam::WallSeconds(), s.lastDataTime);
}

TEST_F(RtspInputUnit, RecordUntilEntries) {
    SessionDouble s;
    EXPECT_FALSE(s.IsRecording());
    TiXmlElement e("Record");
    // The element has no attributes yet, so the first one looked up is reported as missing.
    EXPECT_EQ(TIXML_NO_ATTRIBUTE, s.OnRecordCommand(&e));  // stream 0 needs "Context"
    e.SetAttribute("Context", 0);
    e.SetAttribute("Time", "soon");
    // "Time" is present but isn't a number, which is told apart from a missing attribute.
    EXPECT_EQ(TIXML_WRONG_TYPE, s.OnRecordCommand(&e));
    e.SetAttribute("Time", static_cast<int>(ipcam::WallSeconds() + 5));
    e.SetAttribute("Milliseconds", 0);
    e.SetAttribute("Action", 7);
    e.SetAttribute("Record", 0);
    EXPECT_EQ(TIXML_SUCCESS, s.OnRecordCommand(&e));
    // The element is reused, so this command still has Context 0 and the same Time, five seconds
    // from now. Action 8 thus gets an end time like action 7 but ignores it.
    e.SetAttribute("Action", 8);
    e.SetAttribute("Record", 1);
    EXPECT_EQ(TIXML_SUCCESS, s.OnRecordCommand(&e));
    EXPECT_TRUE(s.IsRecording());
    clock.clock.AdvanceSeconds(6);
    EXPECT_TRUE(s.IsRecording());  // action 8 never expires
    // Six seconds on, one past the Time given, only the entry of action 8 is in the map, which is
    // keyed by action.
    EXPECT_EQ(1u, s.recordUntil.size());
    EXPECT_EQ(1u, s.recordUntil.count(8));
}

// ---- the camera input ----

struct AddressCase {
    const char* name;
    // Chooses the device's second channel, which appears in the path as ch_2.
    bool multiChannel;
    // 4 is MPEG-4, 5 is H.264 and 6 is H.265.
    int codec;
    // Counted from 0, while the path counts from 1: stream 1 becomes stream_2.
    int stream;
    // Written with "#" before each option; the finished address joins them with "&#".
    const char* options;
    const char* expected;
};

TEST_F(RtspInputUnit, StreamAddresses) {
    // "timestamp=trusted" is added unless the options name a timestamp, as the second row does,
    // and it goes ahead of the transport whatever the order given. H.264 names its first stream
    // only on a multi-channel device; H.265 always does.
    const AddressCase cases[] = {
        {"first H.264", false, 5, 0, "", "rtsp://cam/MediaInput/h264/#timestamp=trusted"},
        {"second H.264", false, 5, 1, "#transport=udp#timestamp=server",
         "rtsp://cam/MediaInput/h264/stream_2#timestamp=server&#transport=udp"},
        {"H.265 first stream", false, 6, 0, "", "rtsp://cam/MediaInput/stream_1#timestamp=trusted"},
        {"MPEG-4", false, 4, 0, "#transport=udp", "rtsp://cam/MediaInput/mpeg4/#timestamp=trusted&#transport=udp"},
        {"encoder channel", true, 5, 0, "", "rtsp://cam/MediaInput/h264/stream_1/ch_2#timestamp=trusted"},
        {"encoder H.265", true, 6, 1, "", "rtsp://cam/MediaInput/stream_2/ch_2#timestamp=trusted"},
    };
    int number = 1;
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a device with a number of its own, so its input has no stream yet and no
        // earlier attempt to wait for.
        CDevice* device = AddStreamingDevice(loop, number++, "cam", c.options);
        // Covers every codec in the table. With only 0 in the list the input would switch to JPEG
        // and open no RTSP stream.
        device->profile.supportedCodecs = {0, 4, 5, 6};
        CInput* input = device->FindInput(0, 0);
        if (c.multiChannel) input = device->GetOrCreateInput(1, 0);
        input->codec = c.codec;
        input->cameraStreamNumber = c.stream;
        input->OpenStream(device->fifo, device->connection);
        ASSERT_NE(nullptr, input->rtspInput);
        EXPECT_EQ(c.expected, input->rtspInput->streamUri.BuildFragmentUri());
        // The login is held in fields of its own and stays out of the built address.
        EXPECT_EQ("admin", input->rtspInput->streamUri.userName);
        EXPECT_EQ("90807", input->rtspInput->streamUri.password);
        EXPECT_EQ(input->name, input->rtspInput->name);
        EXPECT_TRUE(input->rtspInput->reconnectPending);
        // 0 rather than the current time lets a newly opened stream connect on its first pass,
        // without the reconnect delay.
        EXPECT_EQ(0, input->rtspInput->restartTime);
        EXPECT_EQ(c.codec, input->rtspInput->lastCodec);
        // The log line shows the address as built, with no login in it.
        bool logged = false;
        for (const std::string& t : capture.LogTexts(25))
            if (t.rfind("(" + input->name + "): Opening RTSP stream - rtsp://cam/MediaInput/", 0) == 0) {
                logged = true;
                EXPECT_EQ(std::string::npos, t.find("90807")) << t;
            }
        EXPECT_TRUE(logged);
        capture.Clear();
    }
    EXPECT_TRUE(capture.Errors().empty());
}

TEST_F(RtspInputUnit, OpensOneStreamAtATimeThroughTheRetryGate) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    input->enabled = false;
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(nullptr, input->rtspInput);
    input->enabled = true;
    // Clears the retry delay, so that the queued camera request is the only thing left that can
    // hold the stream back.
    input->lastAttemptTime = 0;
    device->fifo.push_back(CameraRequest());
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(nullptr, input->rtspInput);  // camera requests go first
    device->fifo.clear();
    input->lastAttemptTime = 0;
    input->OpenStream(device->fifo, device->connection);
    TarvoRTSPInput* first = input->rtspInput;
    ASSERT_NE(nullptr, first);
    // A second call on an open stream must leave the session alone: replacing it would cut the
    // video and raise openCount.
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(first, input->rtspInput);
    EXPECT_EQ(1u, input->openCount);
    // Closed again at once: the next open waits for the retry delay.
    input->CloseStream();
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(nullptr, input->rtspInput);
    // Two seconds are enough for the retry delay of the input, which is separate from the
    // session's own reconnect delay.
    clock.clock.AdvanceSeconds(2);
    input->OpenStream(device->fifo, device->connection);
    EXPECT_NE(nullptr, input->rtspInput);
    EXPECT_EQ(2u, input->openCount);
    // ForceClose of an RTSP input queues no camera request.
    EXPECT_FALSE(input->ForceClose(true, device->fifo));
    EXPECT_TRUE(device->fifo.empty());
    EXPECT_EQ(nullptr, input->rtspInput);
    EXPECT_TRUE(capture.HasLog("(Input 1) : ForceClose", 25));
    // Without an assigned camera stream nothing opens.
    clock.clock.AdvanceSeconds(2);
    // The clock was moved on first, so the missing camera stream is the reason nothing opens, not
    // the retry delay.
    input->cameraStreamNumber = -1;
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(nullptr, input->rtspInput);
}

TEST_F(RtspInputUnit, JpegOnlyCameraSwitchesTheInputToJpeg) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    EXPECT_FALSE(input->IsJpegStream());
    device->profile.supportedCodecs = {0};
    // The question has a side effect: finding only codec 0 on the camera, it changes the input's
    // own codec to 0. The jpegFlag is updated separately, by RefreshJpegFlag.
    EXPECT_TRUE(input->IsJpegStream());
    EXPECT_EQ(0, input->codec);
    input->RefreshJpegFlag();
    EXPECT_TRUE(input->jpegFlag);
    // A JPEG stream is not an RTSP stream.
    input->OpenStream(device->fifo, device->connection);
    EXPECT_EQ(nullptr, input->rtspInput);
}

// A session that has just run Perform with a format change, without a server.
void ReportFormatChange(CInput* input, bool active, int receivedCodec) {
    TarvoRTSPInput* s = input->rtspInput;
    // Decides whether the input may compare formats now or has to remember the change for later.
    s->active = active;
    s->lastCodec = receivedCodec;
    // Made only once per session, so a second report keeps the values a test has set on the
    // handler, such as samplesPerFrame.
    if (!s->audioHandler) s->audioHandler = new PcmMuLawAudioPacketHandler(&s->audioBuffer, false);
    // Raised on the audio handler, yet it makes the input compare the video codec too; that is how
    // the tests below report a changed codec.
    s->audioHandler->formatChanged = 1;
}

TEST_F(RtspInputUnit, FormatAdoptionWhileTheSessionRuns) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    ReportFormatChange(input, true, 4);
    // Starts as true, so the false expected below shows that the call wrote it.
    bool failed = true;
    EXPECT_TRUE(input->ProcessFdSets(ipcam::DescriptorSet(), &failed));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(capture.HasLog("(Input 1): Adjusting stream. Received MPEG-4/640x360, expected h.264/640x360.", 50));
    EXPECT_EQ(4, input->codec);
    EXPECT_TRUE(input->formatAdopted);
    // The session is closed because its address was built for the old codec. Only a new open,
    // after the retry delay, gives the mpeg4 path checked at the end.
    EXPECT_EQ(nullptr, input->rtspInput);
    clock.clock.AdvanceSeconds(2);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    EXPECT_EQ("rtsp://cam/MediaInput/mpeg4/#timestamp=trusted", input->rtspInput->streamUri.BuildFragmentUri());
}

TEST_F(RtspInputUnit, FormatChangeDuringARestartIsComparedOnceTheSessionRuns) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    ReportFormatChange(input, false, 4);
    // A null second argument is allowed. The call returns true although the codec is still 5, so
    // the result alone doesn't mean a format was adopted.
    EXPECT_TRUE(input->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
    EXPECT_EQ(5, input->codec);
    EXPECT_NE(nullptr, input->rtspInput);
    EXPECT_FALSE(capture.HasLog("Adjusting stream"));
    // The restarted session runs and reports nothing new: the change is still adopted.
    input->rtspInput->active = true;
    // No new report is planted here: the input has to remember the change from the call before.
    EXPECT_TRUE(input->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
    EXPECT_EQ(4, input->codec);
    EXPECT_TRUE(capture.HasLog("(Input 1): Adjusting stream. Received MPEG-4/640x360, expected h.264/640x360.", 50));
}

TEST_F(RtspInputUnit, AudioAdoptionThenQuickReconnect) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    // Codec 5 is what the input expects, so the video comparison finds nothing and the audio one
    // is reached.
    ReportFormatChange(input, true, 5);
    auto* audio = static_cast<AudioMediaSessionPacketHandler*>(input->rtspInput->audioHandler);
    // Before the first audio frame the handler's values are its defaults: nothing is compared.
    EXPECT_FALSE(input->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
    EXPECT_FALSE(capture.HasLog("Adjusting audio"));
    EXPECT_TRUE(input->formatCheckPending);
    audio->samplesPerFrame = 320;
    // One audio frame sent means the handler's values now come from the stream, which is what the
    // pending check was waiting for.
    input->rtspInput->audioFramesSent = 1;
    EXPECT_TRUE(input->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
    EXPECT_FALSE(input->formatCheckPending);
    EXPECT_TRUE(capture.HasLog("(Input 1): Adjusting audio. Received 320/0, expected 0/0.", 50));
    // The audio format is kept on the device, not on the input. The log's 320/0 is samples per
    // buffer, then standard.
    EXPECT_EQ(320, device->audio.bufferSamples);
    EXPECT_EQ(0, device->audio.standard);
    // Everything matches now: a later drop reconnects at once.
    input->rtspInput->restartTime = 99;
    input->rtspInput->reconnectPending = false;
    ReportFormatChange(input, true, 5);
    EXPECT_FALSE(input->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
    EXPECT_EQ(0, input->rtspInput->restartTime);
    EXPECT_TRUE(input->rtspInput->reconnectPending);
    // A stream without audio skips the audio check; the same holds.
    CInput* second = device->GetOrCreateInput(0, 1);
    second->codec = 5;
    second->cameraStreamNumber = 1;
    second->width = 640;
    second->height = 360;
    second->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, second->rtspInput);
    EXPECT_FALSE(second->rtspInput->audioEnabled);
    ReportFormatChange(second, true, 5);
    // No audio frame has arrived here either, but with audio disabled there is nothing to wait
    // for.
    EXPECT_FALSE(second->ProcessFdSets(ipcam::DescriptorSet(), nullptr));
}

TEST_F(RtspInputUnit, StreamTimeoutClosesTheSessionAndTransportReports) {
    CDevice* device = AddStreamingDevice(loop, 6, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    // Set by hand in place of a real silence. The input, not the session, acts on it and drops the
    // session.
    input->rtspInput->streamTimeout = true;
    input->ProcessFdSets(ipcam::DescriptorSet(), nullptr);
    EXPECT_EQ(nullptr, input->rtspInput);

    // The session is already gone, so transport reports must work without one.
    input->OnTransportError(-104, "connection lost");
    EXPECT_TRUE(capture.HasLog("Input 1: Transport error -104 - connection lost.", 25));
    input->OnTransportStatus(6, 2);
    bool found = false;
    for (const std::string& t : capture.XmlTexts(ipcam::kKindStatus))
        if (t.find("TransportStatus=\"2\"") != std::string::npos && t.find("Number=\"6\"") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(RtspInputUnit, ConfigurationSubset) {
    CDevice* device = AddStreamingDevice(loop, 2, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    std::vector<StreamRestartRecord> records;

    TiXmlElement named("Input");
    named.SetAttribute("Name", "Gate");
    UdpPortPool realPool;
    EXPECT_TRUE(input->ReadConfig(device->fifo, &named, realPool, records, false));
    EXPECT_EQ("Gate", input->name);
    // The running session takes the new name as well, because its log lines start with it.
    EXPECT_EQ("Gate", input->rtspInput->name);

    TiXmlElement off("Channel");
    off.SetAttribute("Enabled", 0);
    input->rtspInput->restartTime = 50;
    EXPECT_TRUE(input->ReadConfig(device->fifo, &off, realPool, records, false));
    EXPECT_FALSE(input->enabled);
    EXPECT_FALSE(input->rtspInput->enabled);
    // Switching the channel off clears the planted 50, so no old delay is left when it is switched
    // on again.
    EXPECT_EQ(0, input->rtspInput->restartTime);
    EXPECT_FALSE(input->formatAdopted);
    // The list is indexed by stream number and grows as needed; the set inside holds input
    // numbers. Stream 0 of input 0 thus gives one record with a 0 in it.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(1u, records[0].encoderInputs.count(0));

    // The same codec again: no change, and nothing to restart.
    records.clear();
    TiXmlElement same("Channel");
    same.SetAttribute("Standard", 5);
    EXPECT_FALSE(input->ReadConfig(device->fifo, &same, realPool, records, false));
    // The record for the stream is added even when nothing changed, so callers must look into its
    // sets and not just at the list's size.
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0].jpegInputs.empty());
    EXPECT_TRUE(records[0].encoderInputs.empty());
    EXPECT_EQ(0, input->cameraStreamNumber);

    // A new codec drops the camera stream.
    records.clear();
    TiXmlElement h265("Channel");
    h265.SetAttribute("Standard", 6);
    h265.SetAttribute("Enabled", 1);
    EXPECT_TRUE(input->ReadConfig(device->fifo, &h265, realPool, records, false));
    EXPECT_EQ(6, input->codec);
    // -1 means no camera stream is assigned, and OpenStream opens nothing until one is.
    EXPECT_EQ(-1, input->cameraStreamNumber);
    EXPECT_TRUE(input->enabled);

    // A stream index beyond the list grows it; JPEG to video is a codec switch.
    CInput* jpeg = device->GetOrCreateInput(0, 2);
    jpeg->codec = 0;
    records.clear();
    EXPECT_TRUE(jpeg->ReadConfig(device->fifo, &same, realPool, records, true));
    // Stream index 2 needs records 0 to 2. Only the last names the input, under the encoder and
    // not the JPEG set, since the new codec decides.
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(1u, records[2].encoderInputs.count(0));
    EXPECT_TRUE(records[2].jpegInputs.empty());

    TiXmlElement other("Rule");
    other.SetAttribute("Name", "x");
    // An element that is neither "Input" nor "Channel" changes nothing, even with a Name on it.
    EXPECT_FALSE(input->ReadConfig(device->fifo, &other, realPool, records, false));

    TiXmlElement inputElement("Input"), channel("Channel");
    input->width = 1280;
    input->height = 720;
    input->frameRate = 10;
    // The result tells whether the stream is connected; both elements are filled in either way, as
    // the checks below show.
    EXPECT_FALSE(input->WriteConfig(&inputElement, &channel));  // not connected
    EXPECT_STREQ("Gate", inputElement.Attribute("Name"));
    EXPECT_STREQ("1", channel.Attribute("Enabled"));
    EXPECT_STREQ("6", channel.Attribute("Standard"));
    EXPECT_STREQ("1280", channel.Attribute("Width"));
    EXPECT_STREQ("720", channel.Attribute("Height"));
    EXPECT_STREQ("10", channel.Attribute("Framerate"));
    // The ID is the video frame address written in decimal: device 2, input 0, stream 0.
    EXPECT_EQ(std::to_string(0x150200), channel.Attribute("ID"));
    input->rtspInput->connected = true;
    EXPECT_TRUE(input->WriteConfig(&inputElement, &channel));
}

TEST_F(RtspInputUnit, CapabilitiesSetFocusAndSdFlags) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> entries;
        bool autoFocus;
        int backFocus;
        int sd;
    };
    // An explicit auto_focus entry wins over the abf one, so "no" with abf "yes" gives neither.
    // Abf alone turns on both focus fields. Values are compared with case, so "Yes" doesn't count.
    // For the sd entry, "yes" gives 1, "no" gives -1, and without the entry the field keeps its 7.
    const Case cases[] = {
        {{}, false, 0, 7},
        {{{"video_server.cam_ctrl.auto_focus.supported", "yes"}}, true, 0, 7},
        {{{"video_server.cam_ctrl.auto_focus.supported", "no"}, {"video_server.cam_ctrl.ptz.abf.supported", "yes"}},
         false, 0, 7},
        {{{"video_server.cam_ctrl.ptz.abf.supported", "yes"}}, true, 1, 7},
        {{{"video_server.cam_ctrl.ptz.abf.supported", "Yes"}, {"video_server.image.sensor.sd", "yes"}}, false, 0, 1},
        {{{"video_server.image.sensor.sd", "no"}}, false, 0, -1},
    };
    CDevice* device = loop.Add(1);
    CInput* input = device->FindInput(0, 0);
    for (const Case& c : cases) {
        CapabilityTable table;
        for (const auto& e : c.entries) table[e.first] = e.second;
        // Both focus fields start switched on, so a case expecting them off shows they are reset.
        // The 7 is a value ApplyCapabilities never gives in these cases, so finding it again means
        // the field was left alone.
        input->autoFocus = true;
        input->backFocus = 1;
        input->wdrAvailability = 7;
        input->ApplyCapabilities(table);
        EXPECT_EQ(c.autoFocus, input->autoFocus);
        EXPECT_EQ(c.backFocus, input->backFocus);
        EXPECT_EQ(c.sd, input->wdrAvailability);
    }
}

TEST_F(RtspInputUnit, RestartRecordsCloseTheNamedStreams) {
    CDevice* device = AddStreamingDevice(loop, 1, "cam");
    CInput* input = device->FindInput(0, 0);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    std::vector<StreamRestartRecord> records;
    // The empty list has no entry for stream 0, and the call has to check that before indexing.
    input->ForceStreamRestart(records, device->fifo);  // no record for the stream: nothing
    EXPECT_NE(nullptr, input->rtspInput);
    records.resize(1);
    records[0].jpegInputs.insert(3);
    input->ForceStreamRestart(records, device->fifo);  // another input's record
    EXPECT_NE(nullptr, input->rtspInput);
    // Either set closes the stream: the jpeg set does so here although this is an RTSP session,
    // and the encoder set does further down.
    records[0].jpegInputs.insert(0);
    input->ForceStreamRestart(records, device->fifo);
    EXPECT_EQ(nullptr, input->rtspInput);
    clock.clock.AdvanceSeconds(2);
    input->OpenStream(device->fifo, device->connection);
    ASSERT_NE(nullptr, input->rtspInput);
    // Empties both sets, so that the second close can be put down to encoderInputs alone.
    records[0].Clear();
    records[0].encoderInputs.insert(0);
    input->ForceStreamRestart(records, device->fifo);
    EXPECT_EQ(nullptr, input->rtspInput);
    // Closing an RTSP stream needs no request to the camera, so two restarts leave the queue
    // empty.
    EXPECT_TRUE(device->fifo.empty());
}

}  // namespace
