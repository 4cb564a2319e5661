// The RTSP session without a server: result texts, keep-alive modes, client creation and its
// transport choice, the registry, presentation times, and the set-up and frame path driven by
// replies given by hand (the client's transport never comes up, so everything it would send stays
// held).
#include <gtest/gtest.h>

#include <cstring>

#include "core/Clock.h"
#include "platform/ptypes/ptime.h"
#include "platform/streaming/StrUtil.h"
#include "platform/streaming/StreamsockTransport.h"
#include "rtsp/H264PacketHandler.h"
#include "rtsp/PcmMuLawAudioPacketHandler.h"
#include "rtsp/RtspSubsessions.h"
#include "tests/common/RecordCapture.h"
#include "tests/rtsp/RtspSessionSupport.h"
#include "tests/rtsp/h264_test_util.h"

using namespace sessiontest;
using h264test::Bytes;

namespace {

// FillFdSets into a set nobody waits on.
template <class Handler>
int Fill(Handler& h) {
    // The set is new on each call and dropped on return. Tests call this for its side effect: a
    // pass moves the session on, such as from 3 to 4 once the transport is up, or from 9 to 0
    // after a teardown.
    ipcam::DescriptorSet set;
    return h.FillFdSets(set);
}

// live555 gives its response handlers a heap string that they must delete[], so every reply made
// by hand needs its own copy. Passing a literal or a c_str() would have the handler free memory it
// does not own.
char* Text(const std::string& s) { return strDup(s.c_str()); }

// The port is picked once and kept in a static, so all URLs of one run name the same port. Nothing
// is started on it, so requests stay queued and the test supplies the replies. Options go into the
// tail as a fragment, for example "/test#tunnel_alive=none".
std::string ClosedUrl(const std::string& scheme = "rtsp", const std::string& tail = "/test") {
    static const int port = testsupport::FreeTcpPort("127.0.0.1");
    return scheme + "://127.0.0.1:" + std::to_string(port) + tail;
}

// The order of the media matters to the tests. The H.263 media comes first and is not usable, so
// track2 is the first video that can be set up and trackID=3 the second. The two control path
// styles exercise the track number and identifier selectors, and the last attribute has two colons
// for the attribute lookup.
const char* const kDescription =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Test\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 34\r\n"
    "a=rtpmap:34 H263/90000\r\n"
    "a=control:track1\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:track2\r\n"
    "m=video 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=control:trackID=3\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:track4\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "a=control:track5\r\n"
    "a=x-odd:one:two\r\n";

// The OPTIONS and DESCRIBE replies, then every SETUP answered until PLAY.
void Describe(TestHandler& h, const std::string& sdp = kDescription,
              const std::string& methods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER") {
    // The order is fixed: the OPTIONS reply takes the session from 4 to 5, and the DESCRIBE reply
    // then takes it to 6, with the first SETUP issued. The client is read again for the second
    // call.
    TarvoRtspCommandHandler::OnOptionsResponse(h.client, 0, Text(methods));
    TarvoRtspCommandHandler::OnDescribeResponse(h.client, 0, Text(sdp));
}
void AnswerSetups(TestHandler& h) {
    // One reply answers one SETUP and triggers the next, until PLAY moves the state to 7 and ends
    // the loop. The full description takes three rounds: video, audio and metadata. The limit of
    // 10 keeps a session stuck in 6 from hanging the test.
    for (int i = 0; i < 10 && h.state == 6; ++i) TarvoRtspCommandHandler::OnSetupResponse(h.client, 0, Text(""));
}

bool HasNote(const TestHandler& h, const std::string& prefix) {
    // Compares the start of the note only, so callers may leave off its tail, such as the line
    // break. A note shorter than the prefix simply does not match.
    for (const std::string& n : h.messages)
        if (n.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Slices of hand-made H.264: the handler reads first_mb_in_slice and slice_type only.
Bytes Slice(uint8_t header, unsigned firstMb, unsigned sliceType, size_t padding = 40) {
    // The three Exp-Golomb values are first_mb_in_slice, slice_type and the picture parameter set
    // number. The padding goes behind the trailing bits and contains no zero byte, so it cannot
    // form a start code in the Annex B output.
    h264test::BitWriter w;
    w.Ue(firstMb);
    w.Ue(sliceType);
    w.Ue(0);
    w.Trailing();
    Bytes b = h264test::Nal(header, w.Raw());
    b.insert(b.end(), padding, 0x5A);
    return b;
}
Bytes Idr(unsigned firstMb = 0) { return Slice(0x65, firstMb, 7); }
// The low five bits of 0x41 give NAL type 1, a non-IDR slice, and slice type 5 means P for the
// whole picture.
Bytes PSlice(unsigned firstMb = 0) { return Slice(0x41, firstMb, 5); }

// Both values are stored as given, with no carry from microseconds into seconds.
struct timeval Tv(int64_t s, int64_t us = 0) {
    struct timeval t {};
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

}  // namespace

// ---- results and names ----

TEST(RtspSessionResults, FormatRtspError) {
    struct Case {
        int32_t code;
        const char* context;
        const char* text;
        const char* expected;
    } cases[] = {
        {454, "RTSP PLAY", nullptr, "RTSP PLAY error code 454"},
        {454, "RTSP PLAY", "", "RTSP PLAY error code 454"},
        {454, "RTSP PLAY", "Session Not Found", "RTSP PLAY: Session Not Found"},
        {-111, "StreamsockTransport", "connection refused", "StreamsockTransport: connection refused"},
        {2004, "ClientDataProc", "No bytes in frame", "ClientDataProc: No bytes in frame"},
    };
    // The result starts out filled and is reused from case to case, so a formatter that appended,
    // or left a field untouched, would fail on the next comparison.
    RtspResult r;
    r.code = 7;
    r.text = "earlier";
    for (const Case& c : cases) {
        FormatRtspError(r, c.code, c.context, c.text);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.expected, r.text);
    }
}

// Zero is neither a notice nor an error. Of the codes tried, 2001, 2002 and 2004 are notices,
// while their neighbours 2000 and 2005 are errors, as are RTSP statuses and negative codes. Tests
// that scan results for errors rely on notices not counting.
TEST(RtspSessionResults, NoticeAndErrorCodes) {
    struct Case {
        int32_t code;
        bool notice;
        bool error;
    } cases[] = {{0, false, false},    {2000, false, true}, {2001, true, false}, {2002, true, false},
                 {2004, true, false},  {2005, false, true}, {-1, false, true},   {461, false, true},
                 {-107, false, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.notice, IsRtspNoticeCode(c.code)) << c.code;
        EXPECT_EQ(c.error, IsRtspErrorCode(c.code)) << c.code;
    }
}

TEST(RtspSessionResults, NoticeTexts) {
    EXPECT_EQ("Using 1920x1080, Video buffer initial size set to 466560", VideoBufferNoticeText(1920, 1080, 466560));
    // The arguments are the old size and the number of bytes cut off; the text leads with their
    // sum, 1024 + 68976 = 70000.
    EXPECT_EQ("70000 byte frame exceeded max of 1024 By 68976 Bytes, Buffer Increased.",
              BufferGrownNoticeText(1024, 68976));
}

TEST(RtspSessionNames, EqualsNoCase) {
    // Lengths are passed separately and must agree, so a prefix is no match in either direction,
    // while two empty strings are equal.
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"Auto", "AUTO", true}, {"Auto", "auto", true}, {"Auto", "Autos", false},
                 {"Auto", "Aut", false}, {"", "", true},         {"None", "Nona", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.equal, TarvoRtspCommandHandler::EqualsNoCase(c.a, strlen(c.a), c.b, strlen(c.b)))
            << c.a << " " << c.b;
}

TEST(RtspSessionNames, MediaKindsAndCodecs) {
    EXPECT_TRUE(IsSupportedVideoCodec("H264"));
    EXPECT_TRUE(IsSupportedVideoCodec("H265"));
    EXPECT_TRUE(IsSupportedVideoCodec("MP4V-ES"));
    EXPECT_TRUE(IsSupportedVideoCodec("JPEG"));
    EXPECT_FALSE(IsSupportedVideoCodec("H263"));
    // The lookup is case-sensitive and expects upper case. live555 upper-cases the codec name when
    // it parses rtpmap, so "vnd.onvif.metadata" in a description arrives here as
    // "VND.ONVIF.METADATA".
    EXPECT_FALSE(IsSupportedVideoCodec("h264"));
    for (const char* name : {"G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"}) EXPECT_TRUE(IsSupportedAudioCodec(name));
    EXPECT_FALSE(IsSupportedAudioCodec("OPUS"));
    EXPECT_TRUE(IsMetadataCodec("METADATA"));
    EXPECT_TRUE(IsMetadataCodec("VND.ONVIF.METADATA"));
    EXPECT_FALSE(IsMetadataCodec("vnd.onvif.metadata"));
}

TEST(RtspSessionNames, KeepAliveModes) {
    // Leading blanks are skipped and the first word is compared as a whole, ignoring case. So "
    // AUTO  trailing" gives 1 but "Automatic" gives 0, the value for empty or unknown text.
    struct Case {
        const char* text;
        int32_t mode;
    } cases[] = {{"GET_PARAMETER", 2}, {"get_parameter", 2}, {"SET_PARAMETER", 3}, {"Options", 4},
                 {"OPTIONS", 4},       {"None", 5},          {"none", 5},          {"Auto", 1},
                 {"auto", 1},          {"  AUTO  trailing", 1}, {"Automatic", 0}, {"", 0},
                 {"bogus", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.mode, KeepAliveModeFromText(c.text)) << "'" << c.text << "'";
}

// ---- client creation ----

TEST(RtspSessionClient, OptionsWrittenForTheTransport) {
    // Receiver reports are switched off in three ways: a keep-alive mode of 5 (none), a mode of 0
    // from an unknown word, or RR_override=true. The second row starts from 3 so that a mode kept
    // is told apart from one reset to a default.
    struct Case {
        const char* fragment;
        int32_t modeBefore;
        int32_t modeAfter;
        bool noReports;
    } cases[] = {
        {"", 1, 1, false},
        {"", 3, 3, false},  // without the option the mode stays
        {"#tunnel_alive=none", 1, 5, true},
        {"#tunnel_alive=auto", 4, 1, false},
        {"#tunnel_alive=GET_PARAMETER", 1, 2, false},
        {"#tunnel_alive=set_parameter", 1, 3, false},
        {"#tunnel_alive=Options", 1, 4, false},
        {"#tunnel_alive=whatever", 1, 0, true},
        {"#RR_override=true", 1, 1, true},
        {"#RR_override=0", 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        TestHandler h;
        ASSERT_EQ(0, h.streamUri.ParseStreamAddress(ClosedUrl("rtsp", std::string("/test") + c.fragment)));
        // Set before CreateClient, which overwrites the mode only when the fragment carries
        // tunnel_alive.
        h.keepAliveMode = c.modeBefore;
        h.CreateClient();
        ASSERT_NE(nullptr, h.client);
        EXPECT_EQ(c.modeAfter, h.keepAliveMode);
        std::string value;
        // When reports stay on, the option is absent rather than "true", so its value is looked at
        // only in the other case.
        EXPECT_EQ(c.noReports, h.transport->GetOptions()->Find("post_receiver_reports", value));
        if (c.noReports) {
            EXPECT_EQ("false", value);
        }
    }

    TestHandler h;
    // The whole option string is compared, so its order counts too. application_name does not
    // appear here; once a name is set it stands between http_version and user_agent.
    ASSERT_EQ(0, h.streamUri.ParseStreamAddress(ClosedUrl()));
    h.CreateClient();
    ASSERT_TRUE(h.transport);
    EXPECT_EQ(
        "IP=V4,Protocol=tcp,RBuffSize=50000,http_version=1.1,user_agent=e (LIVE555 Streaming Media v2016.11.28),"
        "backchannel_audio=unsupported",
        h.transport->GetOptions()->ToString());

    // Several options share one fragment, joined by "&#", and flags accept both "1" and "TRUE".
    // The handler's own fields supply the version, application name and user agent.
    TestHandler named;
    ASSERT_EQ(0, named.streamUri.ParseStreamAddress(
                     ClosedUrl("rtsp", "/test#embed_port=1&#embed_credentials=TRUE&#tunnel_port=8443&#getparameter_override=1")));
    named.useVersion10 = true;
    named.applicationName = "koridu";
    named.userAgent = "Koridu/1";
    named.backchannelSupported = true;  // without the enabled flag it stays unsupported
    named.CreateClient();
    ASSERT_TRUE(named.transport);
    EXPECT_EQ(
        "IP=V4,Protocol=tcp,RBuffSize=50000,http_version=1.0,application_name=koridu,user_agent=Koridu/1,"
        "backchannel_audio=unsupported",
        named.transport->GetOptions()->ToString());
    EXPECT_TRUE(named.streamUri.embedPort);
    EXPECT_TRUE(named.streamUri.embedCredentials);
    EXPECT_EQ(8443, named.streamUri.tunnelPort);
    EXPECT_TRUE(named.keepAliveOverride);

    TestHandler badPort;
    ASSERT_EQ(0, badPort.streamUri.ParseStreamAddress(ClosedUrl("rtsp", "/test#tunnel_port=http")));
    // Overwritten after the parse, so the 0 expected below can only come from CreateClient: a
    // tunnel port that is not a number clears the field instead of leaving 99.
    badPort.streamUri.tunnelPort = 99;
    badPort.CreateClient();
    EXPECT_EQ(0, badPort.streamUri.tunnelPort);
}

TEST(RtspSessionClient, TransportByType) {
    // A transport named in the fragment beats the scheme, whatever its case: "rtsp" with
    // "#transport=UDP" is reported as 2. HTTP tunnels, rtsps and an unknown scheme get no client.
    struct Case {
        const char* scheme;
        const char* fragment;
        int32_t reported;
        const char* name;  // null: no client
    } cases[] = {
        {"rtsp", "", 1, "StreamsockTransport"},   {"rtspt", "", 3, "StreamsockTransport"},
        {"tcp", "", 3, "StreamsockTransport"},    {"rtspu", "", 2, "GroupsockTransport"},
        {"udp", "", 2, "GroupsockTransport"},     {"rtsph", "", 0, nullptr},
        {"rtsphs", "", 0, nullptr},               {"rtsp", "#transport=http", 0, nullptr},
        {"rtsp", "#transport=rtsps", 0, nullptr}, {"rtsp", "#transport=UDP", 2, "GroupsockTransport"},
        {"bogus", "", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + c.fragment);
        TestObserver observer;
        TestHandler h(7, 1, 0, &observer);
        ASSERT_EQ(0, h.streamUri.ParseStreamAddress(ClosedUrl(c.scheme, std::string("/test") + c.fragment)));
        h.Start();
        // The observer is told once per start even when no client comes of it; the type is then 0.
        ASSERT_EQ(1u, observer.statuses.size());
        EXPECT_EQ(std::make_pair(7, c.reported), observer.statuses[0]);
        if (c.name) {
            ASSERT_NE(nullptr, h.client);
            EXPECT_STREQ(c.name, h.transport->Name());
            EXPECT_EQ(4, h.state);  // OPTIONS held until the transport is up
            EXPECT_EQ(1u, h.client->PendingRequests());
            // Replies reach the handler through this registry entry, so it has to exist as soon as
            // the first request is queued.
            EXPECT_EQ(&h, RtspClientRegistry::Find(h.client));
        } else {
            EXPECT_EQ(nullptr, h.client);
            EXPECT_FALSE(h.transport);
            EXPECT_EQ(0, h.state);
        }
    }
}

TEST(RtspSessionClient, NotFoundFallsBackToTcpOn554) {
    TestObserver observer;
    TestHandler h(3, 0, 0, &observer);
    ASSERT_EQ(0, h.streamUri.ParseStreamAddress("rtsph://127.0.13.1:8080/MediaInput/h264#getparameter_override=1"));
    h.Start();
    EXPECT_EQ(nullptr, h.client);  // no tunnel in this build
    // The 404 must come between the two starts: it sets notFound, and the next Start acts on that
    // flag by choosing TCP on 554.
    h.OnTransportError(404, "Not Found");
    EXPECT_TRUE(h.notFound);
    EXPECT_TRUE(observer.HasError(404));  // set even though an observer took the error
    // With an observer present the error goes there and the handler's own result stays untouched.
    EXPECT_EQ(0, h.result.code);
    h.Start();
    ASSERT_NE(nullptr, h.client);
    EXPECT_EQ(std::make_pair(3, 1), observer.statuses.back());
    EXPECT_STREQ("StreamsockTransport", h.transport->Name());
    EXPECT_EQ("554", h.transport->StreamUri().port);
    EXPECT_EQ(1, h.transport->StreamUri().transportType);
    // The same getparameter_override=1 sets this flag on an ordinary client, as tested above; the
    // fall-back client goes without it.
    EXPECT_FALSE(h.keepAliveOverride);
    // The handler's own URI is left as it was.
    EXPECT_EQ(6, h.streamUri.transportType);
    // The fall-back works on a URI of its own, held by the transport. Type 6 and port 8080
    // therefore survive here, while the transport sees type 1 and port 554.
    EXPECT_EQ("8080", h.streamUri.port);

    // A URI that names its transport keeps it.
    TestObserver observer2;
    TestHandler given(4, 0, 0, &observer2);
    ASSERT_EQ(0, given.streamUri.ParseStreamAddress("rtsph://127.0.13.1:8080/x#transport=rtsph"));
    // The error is reported before any start, so the one start that follows already knows of the
    // 404. The transport named in the fragment still rules out the fall-back, and type 0 is
    // reported.
    given.OnTransportError(404, "Not Found");
    given.Start();
    EXPECT_EQ(nullptr, given.client);
    EXPECT_EQ(std::make_pair(4, 0), observer2.statuses.back());
}

// With no observer the error is written to the handler's result, with the transport's name as
// context. An empty text falls back to the form with the code, and a 404 sets notFound here as
// well.
TEST(RtspSessionClient, TransportErrorWithoutObserverBecomesTheResult) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    h.OnTransportError(-104, "connection closed by the server");
    EXPECT_EQ(-104, h.result.code);
    EXPECT_EQ("StreamsockTransport: connection closed by the server", h.result.text);
    h.OnTransportError(404, "");
    EXPECT_TRUE(h.notFound);
    EXPECT_EQ("StreamsockTransport error code 404", h.result.text);
}

// ---- registry ----

TEST(RtspSessionRegistry, EntriesFollowTheClients) {
    // Sizes are compared with this starting value rather than with zero, so entries that exist
    // before the test do not disturb it.
    const size_t before = RtspClientRegistry::Size();
    // The three numbers identify the stream. Handlers a and b share all three, while the last one
    // differs in the third and must keep its entry when b takes over from a.
    TestHandler a(5, 1, 2);
    TestHandler b(5, 1, 2);
    TestHandler other(5, 1, 3);
    ASSERT_EQ(0, a.streamUri.ParseStreamAddress(ClosedUrl()));
    ASSERT_EQ(0, b.streamUri.ParseStreamAddress(ClosedUrl()));
    ASSERT_EQ(0, other.streamUri.ParseStreamAddress(ClosedUrl()));
    a.CreateClient();
    other.CreateClient();
    EXPECT_EQ(&a, RtspClientRegistry::Find(a.client));
    // A client of the same stream takes the place of the stale one.
    b.CreateClient();
    EXPECT_EQ(nullptr, RtspClientRegistry::Find(a.client));
    EXPECT_EQ(&b, RtspClientRegistry::Find(b.client));
    EXPECT_EQ(&other, RtspClientRegistry::Find(other.client));
    // An insert overwrites.
    RtspClientRegistry::Insert(b.client, &other);
    EXPECT_EQ(&other, RtspClientRegistry::Find(b.client));
    // Puts the right handler back, so that the entries match the clients again before the stops
    // below are counted.
    RtspClientRegistry::Insert(b.client, &b);
    b.Stop();
    other.Stop();
    // This handler lost its entry to b but still has its client. Stopping it must neither fail on
    // the missing entry nor remove another one.
    a.Stop();
    EXPECT_EQ(before, RtspClientRegistry::Size());

    // The destructor removes every entry of its handler.
    auto* gone = new TestHandler(9, 0, 0);
    // Serves purely as a map key. There is no client behind the pointer, so the registry and the
    // handler's destructor must not look through it.
    auto* fake = reinterpret_cast<transport::TransportRTSPClient*>(gone);
    RtspClientRegistry::Insert(fake, gone);
    delete gone;
    EXPECT_EQ(nullptr, RtspClientRegistry::Find(fake));
    EXPECT_EQ(before, RtspClientRegistry::Size());
}

TEST(RtspSessionRegistry, ReplyAfterShutdownIsDropped) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    // Stop clears h.client, so the old pointer is saved first. From then on it is only a key: each
    // reply call-back has to find its handler in the registry before it touches the client.
    transport::TransportRTSPClient* stale = h.client;
    h.Stop();
    ASSERT_EQ(nullptr, RtspClientRegistry::Find(stale));
    // Opening and stopping have recorded states of their own; with the list empty, a late reply
    // that moved the session would show up.
    h.states.clear();
    TarvoRtspCommandHandler::OnOptionsResponse(stale, 0, Text("OPTIONS, GET_PARAMETER"));
    TarvoRtspCommandHandler::OnDescribeResponse(stale, 0, Text(kDescription));
    // The 461 is the telling one here: on a live session it would set both the result and
    // retryTransportAtOnce.
    TarvoRtspCommandHandler::OnSetupResponse(stale, 461, Text("Unsupported transport"));
    TarvoRtspCommandHandler::OnPlayResponse(stale, 0, Text(""));
    TarvoRtspCommandHandler::OnTeardownResponse(stale, 0, Text(""));
    EXPECT_TRUE(h.states.empty());
    EXPECT_EQ(0, h.result.code);
    EXPECT_EQ(nullptr, h.session);
    EXPECT_FALSE(h.retryTransportAtOnce);
}

// ---- state machine ----

TEST(RtspSessionStates, RepliesDriveTheSetUp) {
    TestObserver observer;
    TestHandler h(1, 0, 0, &observer);
    h.width = 0;  // unknown size: the buffer is sized for 1920 x 1080
    ASSERT_TRUE(h.Open(ClosedUrl()));
    EXPECT_EQ(std::vector<int32_t>({4}), h.states);
    EXPECT_TRUE(h.active);
    EXPECT_EQ(ipcam::WallSeconds(), h.lastKeepAlive);

    TarvoRtspCommandHandler::OnOptionsResponse(h.client, 0, Text("OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER"));
    EXPECT_TRUE(h.client->ServerSupportsGetParameter());
    EXPECT_EQ(5, h.state);
    TarvoRtspCommandHandler::OnDescribeResponse(h.client, 0, Text(kDescription));
    ASSERT_NE(nullptr, h.session);
    EXPECT_EQ(6, h.state);
    ASSERT_NE(nullptr, h.videoSubsession);
    EXPECT_STREQ("track2", h.videoSubsession->controlPath());
    // The result holds a notice at this point, not an error; setting up the video leaves its
    // buffer size there.
    EXPECT_EQ(kRtspNoticeBufferSize, h.result.code);
    EXPECT_EQ("HandleRtspSetupState: Using 1920x1080, Video buffer initial size set to 466560", h.result.text);
    EXPECT_EQ(466560u, h.videoBufferSize);
    ASSERT_NE(nullptr, dynamic_cast<H264PacketHandler*>(h.videoHandler));
    EXPECT_EQ("H264", h.videoHandler->codecName);
    EXPECT_EQ(1, h.videoHandler->formatChanged);

    AnswerSetups(h);
    EXPECT_EQ(7, h.state);
    EXPECT_EQ(std::vector<int32_t>({4, 5, 6, 7}), h.states);
    ASSERT_NE(nullptr, h.audioSubsession);
    EXPECT_STREQ("track4", h.audioSubsession->controlPath());
    ASSERT_NE(nullptr, dynamic_cast<PcmMuLawAudioPacketHandler*>(h.audioHandler));
    EXPECT_EQ(8000, static_cast<AudioMediaSessionPacketHandler*>(h.audioHandler)->sampleRate);
    ASSERT_NE(nullptr, h.metadataSubsession);
    ASSERT_NE(nullptr, dynamic_cast<MetadataPacketHandler*>(h.metadataHandler));
    EXPECT_EQ("VND.ONVIF.METADATA", h.metadataHandler->codecName);
    // The expected value repeats the float arithmetic on purpose. 466560 x 1.05 is 489888, but the
    // float product can fall just below that and be truncated to one less.
    EXPECT_EQ(static_cast<uint32_t>(466560.0f * 1.05f), h.videoBuffer.Capacity());  // with its headroom
    EXPECT_EQ(1024u, h.audioBuffer.Capacity());
    EXPECT_EQ(8192u, h.metadataBuffer.Capacity());
    // Every source is being read, and the requests wait for the transport.
    EXPECT_TRUE(h.videoSubsession->readSource()->isCurrentlyAwaitingData());
    EXPECT_TRUE(h.audioSubsession->readSource()->isCurrentlyAwaitingData());
    EXPECT_TRUE(h.metadataSubsession->readSource()->isCurrentlyAwaitingData());
    EXPECT_EQ(6u, h.client->PendingRequests());  // OPTIONS, DESCRIBE, 3 x SETUP, PLAY
    TarvoRtspCommandHandler::OnPlayResponse(h.client, 0, Text(""));
    EXPECT_FALSE(h.firstTransportAttempt);
    // One count for each reply given: OPTIONS, DESCRIBE, three SETUPs and PLAY.
    EXPECT_EQ(6u, h.activity);

    // The notes: every media found, then what was set up.
    std::vector<std::string> expected = {
        "found video media session codec: H264 control path: track2\n",
        "setup video media session codec: H264 control path: track2\n",
        "found video media session codec: H264 control path: trackID=3\n",
        "found audio media session found codec: PCMU control path: track4\n",
        "setup audio media session codec: PCMU control path: track4\n",
        "found metadata media session found codec: VND.ONVIF.METADATA control path: track5\n",
        "setup metadata media session codec: VND.ONVIF.METADATA control path: track5\n",
    };
    EXPECT_EQ(expected, std::vector<std::string>(h.messages.begin(), h.messages.end()));
    // Both H.264 media are listed although one was set up. The H.263 media is in neither this list
    // nor the notes.
    EXPECT_EQ(std::vector<std::string>({"H264", "H264"}), h.videoCodecs);

    // A connect on a running session ends it; Start opens a new one.
    h.Connect();
    EXPECT_EQ(0, h.state);
    EXPECT_EQ(nullptr, h.client);
    EXPECT_EQ(nullptr, h.videoHandler);
    EXPECT_EQ(nullptr, h.subsessionIterator);
    EXPECT_EQ(nullptr, h.authenticator);
    EXPECT_EQ(0u, h.videoBuffer.Capacity());
    h.Start();
    EXPECT_EQ(4, h.state);
    EXPECT_NE(nullptr, h.client);
    EXPECT_TRUE(h.messages.empty());
}

TEST(RtspSessionStates, SubsessionSelectors) {
    // A selector of -1 or an empty identifier means no choice, and the first usable video is
    // taken. The stream index is not the track number in general: index 2 gives trackID=3. Track 2
    // looks for "track2", and identifier "3" for "trackID=3".
    struct Case {
        int32_t stream;
        int32_t track;
        const char* trackId;
        const char* chosen;  // null: no video
        const char* note;
    } cases[] = {
        {-1, -1, "", "track2", "setup video media session codec: H264 control path: track2\n"},
        {1, -1, "", "track2", "stream index override index: 1 setup video media session codec: H264 control path: track2\n"},
        {2, -1, "", "trackID=3",
         "stream index override index: 2 setup video media session codec: H264 control path: trackID=3\n"},
        {5, -1, "", nullptr, nullptr},
        {-1, 2, "", "track2", "track index override track: 2 setup video media session codec: H264 control path: track2\n"},
        {-1, 1, "", nullptr, nullptr},  // track1 is H.263: not usable
        {-1, -1, "3", "trackID=3", "trackID override: 3 setup video media session codec: H264 control path: trackID=3\n"},
        {-1, -1, "9", nullptr, nullptr},
        {-1, 3, "3", nullptr, nullptr},  // a track number rules out the identifier
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + " " + std::to_string(c.track) + " '" + c.trackId + "'");
        TestHandler h;
        ASSERT_TRUE(h.Open(ClosedUrl()));
        // The selectors are read when the DESCRIBE reply starts the set-up, so setting them after
        // Open is early enough, and after Describe would be too late.
        h.streamSelect = c.stream;
        h.trackSelect = c.track;
        h.trackIdSelect = c.trackId;
        Describe(h);
        AnswerSetups(h);
        EXPECT_EQ(7, h.state);
        // The selectors apply to video alone. With no match the session still reaches 7 and
        // carries the audio.
        if (!c.chosen) {
            EXPECT_EQ(nullptr, h.videoSubsession);
            EXPECT_EQ(nullptr, h.videoHandler);
            EXPECT_NE(nullptr, h.audioSubsession);
            continue;
        }
        ASSERT_NE(nullptr, h.videoSubsession);
        EXPECT_STREQ(c.chosen, h.videoSubsession->controlPath());
        EXPECT_TRUE(HasNote(h, c.note));
    }
}

TEST(RtspSessionStates, FailedReplies) {
    TestObserver observer;
    TestHandler h(1, 0, 0, &observer);
    ASSERT_TRUE(h.Open(ClosedUrl()));
    TarvoRtspCommandHandler::OnOptionsResponse(h.client, 401, Text("Unauthorized"));
    EXPECT_EQ(401, h.result.code);
    EXPECT_EQ("RTSP OPTIONS: Unauthorized", h.result.text);
    EXPECT_EQ(4, h.state);  // a failed reply only records its result

    // Without GET_PARAMETER (and without any text) DESCRIBE goes out all the same.
    TarvoRtspCommandHandler::OnOptionsResponse(h.client, 0, Text(""));
    EXPECT_FALSE(h.client->ServerSupportsGetParameter());
    EXPECT_EQ(5, h.state);
    TarvoRtspCommandHandler::OnDescribeResponse(h.client, 404, Text("Not Found"));
    EXPECT_EQ("RTSP DESCRIBE: Not Found", h.result.text);
    EXPECT_EQ(5, h.state);
    EXPECT_EQ(nullptr, h.session);

    TarvoRtspCommandHandler::OnDescribeResponse(h.client, 0, Text(kDescription));
    EXPECT_EQ(6, h.state);
    // The first 461 asks for an immediate change of transport and uses up firstTransportAttempt.
    // The second one finds that flag cleared and takes the request back.
    TarvoRtspCommandHandler::OnSetupResponse(h.client, 461, Text("Unsupported transport"));
    EXPECT_TRUE(h.retryTransportAtOnce);
    EXPECT_FALSE(h.firstTransportAttempt);
    EXPECT_EQ(461, h.result.code);
    EXPECT_EQ("RTSP SETUP: Unsupported transport", h.result.text);
    TarvoRtspCommandHandler::OnSetupResponse(h.client, 461, Text("Unsupported transport"));
    EXPECT_FALSE(h.retryTransportAtOnce);
    // 503 goes to the observer; other statuses leave the session waiting.
    TarvoRtspCommandHandler::OnSetupResponse(h.client, 503, Text("Service Unavailable"));
    ASSERT_TRUE(observer.HasError(503));
    // The observer gets the server's text as it came, without the "RTSP SETUP" context that
    // results carry.
    EXPECT_EQ("Service Unavailable", observer.errors.back().text);
    // Cleared so that a 454 wrongly recorded as a result would be seen; the 461 before it would
    // otherwise hide that.
    h.result = RtspResult();
    TarvoRtspCommandHandler::OnSetupResponse(h.client, 454, Text("Session Not Found"));
    EXPECT_EQ(0, h.result.code);
    EXPECT_EQ(6, h.state);
    // The failed replies left the state at 6, so good ones can still complete the set-up and bring
    // out PLAY.
    AnswerSetups(h);
    TarvoRtspCommandHandler::OnPlayResponse(h.client, 457, Text("Invalid Range"));
    EXPECT_EQ("RTSP PLAY: Invalid Range", h.result.text);
    // Even a refused TEARDOWN ends the session: the state goes to 9 and the entry is removed. With
    // an empty text the result shows the code instead.
    TarvoRtspCommandHandler::OnTeardownResponse(h.client, 500, Text(""));
    EXPECT_EQ("RTSP TEARDOWN error code 500", h.result.text);
    EXPECT_EQ(9, h.state);
    EXPECT_EQ(nullptr, RtspClientRegistry::Find(h.client));
}

TEST(RtspSessionStates, DescriptionWithoutMediaShutsDown) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    // A description that parses but has no media closes everything within the reply itself,
    // without waiting for another pass, and leaves no error in the result.
    Describe(h, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Empty\r\nt=0 0\r\n");
    EXPECT_EQ(nullptr, h.client);
    EXPECT_EQ(nullptr, h.session);
    EXPECT_EQ(0, h.state);
    EXPECT_EQ(0, h.result.code);
}

TEST(RtspSessionStates, ForceTeardownWithoutSessionFinishesAtOnce) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    int calls = 0;
    // Starts at a value the call-back must not deliver, so the 0 checked below proves that it was
    // really passed.
    int32_t code = -5;
    std::string text;
    // No DESCRIBE has been answered, so there is no session to tear down. The state goes straight
    // to 9 and the registry entry disappears, but the client itself lives until the next pass.
    h.ForceTeardown([&](int32_t c, const std::string& t) {
        ++calls;
        code = c;
        text = t;
    });
    EXPECT_EQ(9, h.state);
    EXPECT_EQ(nullptr, RtspClientRegistry::Find(h.client));
    EXPECT_EQ(-1, Fill(h));
    EXPECT_EQ(0, h.state);
    EXPECT_EQ(nullptr, h.client);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(0, code);
    EXPECT_EQ("Stream Torndown", text);
    // A further pass on the closed handler must not report the teardown a second time.
    Fill(h);
    EXPECT_EQ(1, calls);

    // With a session the TEARDOWN is sent and its reply finishes.
    TestHandler s;
    ASSERT_TRUE(s.Open(ClosedUrl()));
    Describe(s);
    AnswerSetups(s);
    // With media set up the state stays at 7 and the entry stays registered, because the TEARDOWN
    // reply has to find its handler. That reply moves it to 9, and the pass after it frees the
    // session and its handlers.
    s.ForceTeardown();
    EXPECT_EQ(7, s.state);
    EXPECT_EQ(&s, RtspClientRegistry::Find(s.client));
    TarvoRtspCommandHandler::OnTeardownResponse(s.client, 0, Text(""));
    EXPECT_EQ(9, s.state);
    Fill(s);
    EXPECT_EQ(0, s.state);
    EXPECT_EQ(nullptr, s.session);
    EXPECT_EQ(nullptr, s.videoHandler);
}

TEST(RtspSessionStates, TransportStatus) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    h.OnConnectionStatus(transport::kConnectionStartingOver, transport::kConnectionErrorNone);
    EXPECT_EQ(1, h.state);
    // A failed attempt leaves the state alone; only the restart before it and the connection
    // coming up after it change it.
    h.OnConnectionStatus(transport::kConnectionFailed, transport::kConnectionErrorCredentials);
    EXPECT_EQ(1, h.state);
    h.OnConnectionStatus(transport::kConnectionUp, transport::kConnectionErrorNone);
    EXPECT_EQ(3, h.state);
    // The next pass sends what the client holds (the transport is still not up here).
    EXPECT_EQ(-1, Fill(h));
    EXPECT_EQ(4, h.state);
    // The queued OPTIONS is still the only request: the pass must not add a second one.
    EXPECT_EQ(1u, h.client->PendingRequests());
}

namespace {
// A transport that cannot receive the media at "track2" (the video of the description).
class NoVideoPorts : public transport::StreamsockTransport {
public:
    // Built with options of its own and null for the last two arguments, so it shares nothing with
    // the transport that Open created beyond the environment, URI and authenticator passed in.
    NoVideoPorts(UsageEnvironment& env, const transport::ContentStreamUri& uri, Authenticator& auth)
        : StreamsockTransport(env, uri, auth, std::make_shared<transport::Options>(), nullptr, nullptr) {}
    bool NeedsClientPorts() const override { return true; }
    bool RegisterSubsession(std::shared_ptr<transport::SubsessionRecord> record) override {
        // Refusing by control URL makes track2 alone fail. Other media go on to the base class,
        // which lets the test watch the set-up continue past the failure.
        if (record->controlUrl.find("track2") != std::string::npos) return false;
        return StreamsockTransport::RegisterSubsession(record);
    }
};
}  // namespace

TEST(RtspSessionStates, VideoInitiationFailureClearsTheGate) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    // Swapped in after Open and before the DESCRIBE reply, since that reply starts the set-up that
    // asks the transport to register each media.
    h.transport = std::make_shared<NoVideoPorts>(*h.environment, h.streamUri, *h.authenticator);
    Describe(h);
    // The failure is the result, and the set-up goes on with the next usable video.
    EXPECT_TRUE(HasNote(h, "setup video media session codec: H264 control path: track2"));
    EXPECT_EQ(6, h.state);
    ASSERT_NE(nullptr, h.videoSubsession);
    EXPECT_STREQ("trackID=3", h.videoSubsession->controlPath());
    h.Stop();

    // With the only video failing, audio is not held back for a key frame that cannot come.
    TestHandler a;
    ASSERT_TRUE(a.Open(ClosedUrl()));
    a.transport = std::make_shared<NoVideoPorts>(*a.environment, a.streamUri, *a.authenticator);
    Describe(a,
             "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=T\r\nt=0 0\r\n"
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track2\r\n"
             "m=audio 0 RTP/AVP 0\r\na=control:track4\r\n");
    EXPECT_EQ(kRtspSetupFailed, a.result.code);
    EXPECT_EQ("RTSP AFTER SETUP: Failed to initialize Video Subsession", a.result.text);
    AnswerSetups(a);
    EXPECT_EQ(7, a.state);
    EXPECT_EQ(nullptr, a.videoSubsession);
    EXPECT_EQ(nullptr, a.videoHandler);
    // Audio waits for a key frame only while this flag is set, so a failed video has to clear it
    // or the session would stay silent.
    EXPECT_FALSE(a.videoSetUp);
    ASSERT_NE(nullptr, a.audioSubsession);
    memset(a.audioBuffer.Data(), 0xFF, 160);
    // Ends the read started by the set-up. The call-back asks for the next frame itself, and
    // live555 aborts when a source is read again while a read is still outstanding.
    a.audioSubsession->readSource()->stopGettingFrames();
    // 160 bytes of G.711 at 8000 samples a second last 20 ms, hence the duration of 20000
    // microseconds.
    TarvoRtspCommandHandler::ClientAudioDataProc(&a, 160, 0, Tv(ipcam::WallSeconds()), 20000, Tv(0), ext::FrameFlags());
    EXPECT_EQ(1u, a.audio.size());
}

// ---- frames ----

class RtspSessionFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before Open, so the times taken while the session is set up come from the fake
        // clock too.
        ipcam::SetClockSource(&clock_);
        ASSERT_TRUE(h_.Open(ClosedUrl()));
        Describe(h_);
        AnswerSetups(h_);
        ASSERT_EQ(7, h_.state);
        ASSERT_NE(nullptr, h_.videoSubsession);
        ASSERT_NE(nullptr, h_.audioSubsession);
    }
    void TearDown() override {
        h_.Stop();
        // The source points into the fixture, so it has to be withdrawn before clock_ is
        // destroyed; later tests would otherwise read a dead object. The session is stopped first,
        // while its clock is still there.
        ipcam::SetClockSource(nullptr);
    }
    // One payload as the layer delivers it: into the buffer, then the call-back.
    void Video(const Bytes& unit, unsigned truncated = 0) {
        // A failed ASSERT returns from this helper, so an oversized unit never reaches the memcpy.
        ASSERT_LE(unit.size(), h_.videoBuffer.Capacity());
        memcpy(h_.videoBuffer.Data(), unit.data(), unit.size());
        h_.videoSubsession->readSource()->stopGettingFrames();
        // Each payload is 40 ms later than the last, whether it starts a picture or continues one.
        now_ += 40000;
        TarvoRtspCommandHandler::ClientDataProc(&h_, static_cast<unsigned>(unit.size()), truncated, Tv(0, now_), 0,
                                                Tv(ipcam::WallSeconds()), ext::FrameFlags());
        // Holds for every payload, including those dropped or cut: a call-back that failed to ask
        // for the next frame would stop the stream for good.
        EXPECT_TRUE(h_.videoSubsession->readSource()->isCurrentlyAwaitingData());
    }
    void Audio(unsigned size = 160, unsigned truncated = 0) {
        // Limited to the capacity, so a size beyond the buffer can be claimed without writing past
        // its end.
        memset(h_.audioBuffer.Data(), 0xFF, std::min(size, h_.audioBuffer.Capacity()));
        h_.audioSubsession->readSource()->stopGettingFrames();
        TarvoRtspCommandHandler::ClientAudioDataProc(&h_, size, truncated, Tv(0, now_), 20000, Tv(0),
                                                     ext::FrameFlags());
        EXPECT_TRUE(h_.audioSubsession->readSource()->isCurrentlyAwaitingData());
    }

    ipcam::FakeClock clock_;
    TestHandler h_;
    int64_t now_ = int64_t(1700000000) * 1000000;
};

TEST_F(RtspSessionFrames, NothingBeforeTheFirstKeyFrame) {
    h_.keepBytes = false;
    Audio();  // before any key frame: dropped, reading goes on
    // A picture is handed on when the next one begins, so three P slices complete two pictures.
    // Both have to be held back, as no key frame has come yet.
    Video(PSlice());
    Video(PSlice());
    Video(PSlice());
    EXPECT_TRUE(h_.video.empty());
    Audio();
    EXPECT_TRUE(h_.audio.empty());
    Video(Idr());
    Video(PSlice());  // finishes the key frame
    ASSERT_EQ(1u, h_.video.size());
    EXPECT_EQ(kFrameTypeKey, h_.video[0].type);
    EXPECT_EQ(kStreamCodeH264, h_.video[0].code);
    EXPECT_EQ(1u, h_.frameTimes);
    Audio();
    ASSERT_EQ(1u, h_.audio.size());
    EXPECT_EQ(160u, h_.audio[0].size);
    // Frames reach the derived class only in state 7.
    h_.state = 6;
    // This slice completes the P picture begun above, which is lost because the state is 6. The
    // slice sent after the return to 7 completes this one, so the count rises by one and not by
    // two.
    Video(PSlice());
    Audio();
    EXPECT_EQ(1u, h_.video.size());
    EXPECT_EQ(1u, h_.audio.size());
    h_.state = 7;
    Video(PSlice());
    EXPECT_EQ(2u, h_.video.size());
    EXPECT_EQ(kFrameTypeP, h_.video[1].type);
}

TEST_F(RtspSessionFrames, CutPayloadsNeverReachTheHost) {
    testsupport::RecordCapture capture;
    Video(Idr());
    Video(PSlice());  // the key frame goes out
    ASSERT_EQ(1u, h_.video.size());
    // Size of the key frame alone, the starting point for the byte count at the end.
    const size_t full = h_.annexB.size();
    // A cut unit starting a new picture: the whole earlier picture goes out, the cut one never.
    const Bytes cut = PSlice(0);
    Video(cut, 300);
    ASSERT_EQ(2u, h_.video.size());
    EXPECT_EQ(kFrameTypeP, h_.video[1].type);
    EXPECT_EQ(kRtspNoticeBufferGrown, h_.result.code);
    // The buffer notice reports what was received plus what was cut off, so the expected text is
    // built from the unit's real size and 300.
    const unsigned size = static_cast<unsigned>(cut.size());
    EXPECT_EQ("ClientDataProc: " + BufferGrownNoticeText(size, 300), h_.result.text);
    // A further slice of the dropped picture finds nothing to join; the next picture is whole.
    Video(PSlice(5));
    // Starts a whole picture, which the next slice then completes as the third frame. That next
    // slice opens another picture, and the cut slice below spoils it.
    Video(PSlice(0));
    Video(PSlice(0));
    ASSERT_EQ(3u, h_.video.size());
    // A cut slice in the middle of a picture drops that picture.
    Video(PSlice(7), 10);
    Video(PSlice(0));
    ASSERT_EQ(3u, h_.video.size());
    Video(PSlice(0));
    EXPECT_EQ(4u, h_.video.size());
    // The two are the picture whose first slice was cut and the one spoiled by the cut slice at
    // macroblock 7.
    EXPECT_EQ(2u, static_cast<H264PacketHandler*>(h_.videoHandler)->DroppedCutPictures());
    // Every frame handed out is whole: the key frame plus whole P pictures of one slice each.
    const size_t pSize = h264test::AnnexB({PSlice(0)}).size();
    // The three P pictures are the one before the first cut, the one after it and the one after
    // the second cut. Any byte of a cut unit in the output would break the sum.
    EXPECT_EQ(full + 3 * pSize, h_.annexB.size());
    // Logged once per session.
    size_t lines = 0;
    for (const std::string& t : capture.LogTexts(50))
        if (t.find("its frame is dropped") != std::string::npos) ++lines;
    EXPECT_EQ(1u, lines);
}

TEST_F(RtspSessionFrames, EmptyPayloadAndBufferGrowth) {
    h_.videoSubsession->readSource()->stopGettingFrames();
    TarvoRtspCommandHandler::ClientDataProc(&h_, 0, 0, Tv(1700000000), 0, Tv(0), ext::FrameFlags());
    EXPECT_EQ(kRtspNoticeEmptyFrame, h_.result.code);
    EXPECT_EQ("ClientDataProc: No bytes in frame", h_.result.text);
    EXPECT_TRUE(h_.videoSubsession->readSource()->isCurrentlyAwaitingData());

    // A 70000-byte audio payload cut to the buffer: the buffer grows to its maximum.
    Video(Idr());
    Video(PSlice());
    const unsigned cap = h_.audioBuffer.Capacity();
    ASSERT_EQ(1024u, cap);
    // 1024 bytes received and 68976 cut off make 70000, more than the 65536 the buffer may reach,
    // so it stops at that maximum.
    Audio(cap, 70000 - cap);
    EXPECT_EQ(65536u, h_.audioBuffer.Capacity());
    EXPECT_EQ("ClientAudioDataProc: 70000 byte frame exceeded max of 1024 By 68976 Bytes, Buffer Increased.",
              h_.result.text);
    EXPECT_TRUE(h_.audio.empty());  // the cut payload is not handed on
    Audio(160);
    EXPECT_EQ(1u, h_.audio.size());

    // A video payload beyond the buffer grows it by 5 %.
    const unsigned vcap = h_.videoBuffer.Capacity();
    Bytes big = Slice(0x41, 0, 5, vcap);
    // The slice header and padding together exceed the capacity. Trimming to exactly that size
    // gives a full buffer that the helper still accepts.
    big.resize(vcap);
    Video(big, 100000);
    // The new size comes from the whole payload, received and cut bytes together, plus 5 %: about
    // 590,000 bytes become about 619,000.
    EXPECT_EQ(static_cast<unsigned>(float(vcap + 100000) * 1.05f), h_.videoBuffer.Capacity());
}

TEST_F(RtspSessionFrames, UserDataFromSei) {
    Bytes sei = {0x06, 0x05, 0x04, 'k', 'o', 'r', 'i', 0x80};
    Video(sei);
    EXPECT_EQ(1u, h_.userData);
    // The count covers the whole NAL unit, 8 bytes with its header and trailing byte, not just the
    // four letters. It is delivered although no key frame has come.
    EXPECT_EQ(sei.size(), h_.userDataBytes);
    Video(PSlice());
    EXPECT_EQ(1u, h_.userData);
}

// ---- presentation times ----

TEST(RtspSessionTimes, AdjustPresentationTime) {
    ipcam::FakeClock clock(1700000000);
    ipcam::SetClockSource(&clock);
    const int64_t now = 1700000000;
    // Date-times count milliseconds, so 30 seconds appear as 30000 in the sums below.
    const int64_t nowDt = pt::utodatetime(now);
    {
        // Camera 30 s behind: kept.
        TestHandler h;
        struct timeval t = Tv(now - 30, 250000);
        EXPECT_EQ(nowDt - 30000 + 250, h.AdjustPresentationTime(t));
        EXPECT_EQ(now - 30, t.tv_sec);
        EXPECT_EQ(250000, t.tv_usec);
        EXPECT_EQ(0, h.clockOffset);
        // 60.999 s is still kept, 61 s is not.
        t = Tv(now - 61, 1000);
        EXPECT_EQ(nowDt - 60999, h.AdjustPresentationTime(t));
        t = Tv(now - 61);
        EXPECT_EQ(nowDt, h.AdjustPresentationTime(t));
        EXPECT_EQ(61000, h.clockOffset);
    }
    {
        // Camera 70 s behind: the offset is learnt, that frame gets the local time, later ones
        // camera time plus the offset.
        TestHandler h;
        struct timeval t = Tv(now - 70);
        EXPECT_EQ(nowDt, h.AdjustPresentationTime(t));
        EXPECT_EQ(70000, h.clockOffset);
        EXPECT_EQ(now, t.tv_sec);
        // The clock moves on 500 ms but the camera only 400 ms, so the expected +400 shows that
        // the learnt offset was applied and not the local time.
        clock.AdvanceMillis(500);
        t = Tv(now - 70, 400000);
        EXPECT_EQ(nowDt + 400, h.AdjustPresentationTime(t));
        EXPECT_EQ(now, t.tv_sec);
        EXPECT_EQ(400000, t.tv_usec);
        EXPECT_EQ(70000, h.clockOffset);
        // Seconds 0 always resets the offset.
        t = Tv(0, 5000);
        EXPECT_EQ(nowDt + 500, h.AdjustPresentationTime(t));
        EXPECT_EQ(nowDt + 500 - pt::unix_epoch_datetime - 5, h.clockOffset);
        // Turns the shared clock back, since the blocks below compare with nowDt again.
        clock.AdvanceMillis(-500);
    }
    {
        TestHandler h;
        h.trustCameraTime = true;
        // A trusted camera keeps its time even 1000 seconds behind. The 1500 microseconds are cut
        // to a whole millisecond, hence the + 1.
        struct timeval t = Tv(now - 1000, 1500);
        EXPECT_EQ(nowDt - 1000000 + 1, h.AdjustPresentationTime(t));
        // The local clock wins when both flags are set.
        h.useLocalClock = true;
        t = Tv(now - 1000);
        EXPECT_EQ(nowDt, h.AdjustPresentationTime(t));
        EXPECT_EQ(now, t.tv_sec);
    }
    {
        // "rtcp": local time until the source is synchronised by RTCP, camera time after.
        TestHandler h;
        h.useLocalClock = true;
        h.rtcpPending = true;
        RtspFirstTime first;
        struct timeval t = Tv(now - 20);
        h.RebasePresentationTime(first, t, false, 0);
        EXPECT_EQ(now - 20, first.time.tv_sec);
        EXPECT_EQ(nowDt, h.AdjustPresentationTime(t));
        t = Tv(now - 19);
        // The first synchronised time clears both flags, so the adjustment after it returns camera
        // time, 19 seconds behind.
        h.RebasePresentationTime(first, t, true, 0);
        EXPECT_FALSE(h.rtcpPending);
        EXPECT_FALSE(h.useLocalClock);
        EXPECT_EQ(nowDt - 19000, h.AdjustPresentationTime(t));
    }
    {
        // A synchronised time before the first one is put on the first time plus the play time.
        TestHandler h;
        RtspFirstTime first;
        struct timeval t = Tv(1000, 500000);
        h.RebasePresentationTime(first, t, false, 0);
        EXPECT_DOUBLE_EQ(1000.5, first.seconds);
        t = Tv(400);
        // 400 lies before the first time of 1000.5, so it is replaced by 1000.5 + 2.25 = 1002.75.
        // The later time of 2000 passes unchanged.
        h.RebasePresentationTime(first, t, true, 2.25);
        EXPECT_EQ(1002, t.tv_sec);
        EXPECT_EQ(750000, t.tv_usec);
        t = Tv(2000);
        h.RebasePresentationTime(first, t, true, 2.25);
        EXPECT_EQ(2000, t.tv_sec);
    }
    // The clock is local to this test, so it must not stay installed after the test returns.
    ipcam::SetClockSource(nullptr);
}

// ---- description attributes ----

TEST(RtspSessionSdp, GetSdpAttribute) {
    TestHandler h;
    ASSERT_TRUE(h.Open(ClosedUrl()));
    // Before a description has arrived the answer is an empty string, the same as for an attribute
    // that is not found.
    EXPECT_EQ("", h.GetSdpAttribute("video", "a=rtpmap"));
    Describe(h);
    AnswerSetups(h);
    // Read from the video that was set up, so it is the line of track2 and not that of the H.263
    // media listed first. The part behind the colon is returned.
    EXPECT_EQ("96 H264/90000", h.GetSdpAttribute("video", "a=rtpmap"));
    EXPECT_EQ("96 packetization-mode=1", h.GetSdpAttribute("video", "a=fmtp"));
    EXPECT_EQ("track2", h.GetSdpAttribute("video", "a=control"));
    EXPECT_EQ("0 PCMU/8000", h.GetSdpAttribute("audio", "a=rtpmap"));
    // "metadata" and "application" name the same media. The text comes back as the server wrote
    // it, in lower case, unlike the codec name.
    EXPECT_EQ("107 vnd.onvif.metadata/90000", h.GetSdpAttribute("metadata", "a=rtpmap"));
    EXPECT_EQ("107 vnd.onvif.metadata/90000", h.GetSdpAttribute("application", "a=rtpmap"));
    EXPECT_EQ("", h.GetSdpAttribute("application", "a=x-odd"));  // more than one ":"
    EXPECT_EQ("", h.GetSdpAttribute("video", "rtpmap"));
    EXPECT_EQ("", h.GetSdpAttribute("text", "a=rtpmap"));
}

// ---- G.711 ----

TEST(RtspSessionG711, PassThroughAndALaw) {
    // The quietest level of each sign: the top bit, which holds the sign, is the same in both
    // codings.
    EXPECT_EQ(0xFE, AlawToUlaw(0xD5));
    EXPECT_EQ(0x7E, AlawToUlaw(0x55));
    MediaBuffer buffer("   Audio Buffer", 1024, 65536, 1.05);
    // With false the bytes pass through unchanged; with true they are converted from A-law in
    // place, and the length stays the same either way.
    PcmMuLawAudioPacketHandler mu(&buffer, false);
    EXPECT_EQ("PCM-MuLaw", mu.description);
    EXPECT_EQ(0, mu.codecCode);
    EXPECT_EQ(0, mu.formatChanged);
    buffer.Grow(1024);
    memset(buffer.Data(), 0x12, 160);
    EXPECT_EQ(160u, mu.HandleFrame(160, 0));
    EXPECT_EQ(0x12, buffer.Data()[0]);
    EXPECT_EQ(160, mu.samplesPerFrame);
    EXPECT_EQ(1, mu.formatChanged);  // 1024 -> 160
    mu.formatChanged = 0;
    EXPECT_EQ(164u, mu.HandleFrame(164, 0));
    EXPECT_EQ(0, mu.formatChanged);  // a change of 4 is no change

    PcmMuLawAudioPacketHandler a(&buffer, true);
    // Preset to the size of the coming frame, so that formatChanged stays 0 and the conversion is
    // tested alone.
    a.samplesPerFrame = 160;
    buffer.Data()[0] = 0xD5;
    buffer.Data()[1] = 0x55;
    EXPECT_EQ(160u, a.HandleFrame(160, 0));
    EXPECT_EQ(0xFE, buffer.Data()[0]);
    EXPECT_EQ(0x7E, buffer.Data()[1]);
    EXPECT_EQ(0, a.formatChanged);
}
