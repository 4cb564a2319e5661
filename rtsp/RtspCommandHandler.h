#pragma once
// The client side of one RTSP session (one camera stream of one input): OPTIONS, DESCRIBE, a
// SETUP per chosen subsession and PLAY on the streaming layer, the payloads of the video, audio
// and metadata subsessions received into four media buffers and turned into frames by the
// payload handlers, and the frames handed to the derived class. The session has its own
// scheduler and environment; the owner calls FillFdSets before its wait and Perform after it,
// and every reply, frame and transport call-back of the session runs inside Perform.
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/DescriptorSet.h"
#include "platform/streaming/Authenticator.h"
#include "platform/streaming/FramedSource.h"
#include "platform/streaming/MediaSession.h"
#include "platform/streaming/Options.h"
#include "platform/streaming/RtspClient.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/Transport.h"
#include "platform/streaming/UsageEnvironment.h"
#include "rtsp/MediaBuffer.h"
#include "rtsp/PacketHandler.h"
#include "rtsp/QmContentStreamUri.h"
#include "rtsp/RtspClientFactory.h"

namespace transport {
class BackchannelAudioSource;
}

namespace ipcam {

// The session's error observer (the input that owns the session).
class IErrorStatus {
public:
    // A transport or stream error of the session.
    virtual void OnTransportError(int32_t code, const std::string& text) = 0;
    // The transport type in use, once per client creation (0: no transport could be made).
    virtual void OnTransportStatus(int32_t deviceNumber, int32_t value) = 0;
    virtual ~IErrorStatus() = default;
};

}  // namespace ipcam

// Result codes of the session besides RTSP statuses and the layer's negative codes.
constexpr int32_t kRtspNoticeFirst = 2001;
constexpr int32_t kRtspNoticeBufferSize = 2002;    // initial video buffer size chosen
constexpr int32_t kRtspNoticeBufferGrown = 2003;   // a payload was cut; its buffer grew
constexpr int32_t kRtspNoticeEmptyFrame = 2004;    // an empty video payload
constexpr int32_t kRtspNoticeLast = 2004;
constexpr int32_t kRtspSetupFailed = -1;            // a subsession could not be initialised

// The last result of a session: the derived class reads it after each Perform and clears it.
struct RtspResult {
    int32_t code = 0;  // 0: nothing to report
    std::string text;
};

// 2001 to 2004: the derived class logs them and goes on.
bool IsRtspNoticeCode(int32_t code);
// Any other non-zero code.
bool IsRtspErrorCode(int32_t code);
// Stores code and context ": " text, or context " error code " code when the text is empty or
// missing. An earlier result is overwritten.
void FormatRtspError(RtspResult& result, int32_t code, const std::string& context, const char* text);
void FormatRtspError(RtspResult& result, int32_t code, const std::string& context, const std::string& text);

// The state of a session. The numbers are the ones the session has always carried (2 and 8 are not
// used); each is entered and left as noted.
enum class RtspSessionState : int32_t {
    kIdle = 0,                    // construction, OnStreamTornDown; left by Start
    kTransportStartingOver = 1,   // the transport starts over; left by the next request or kTransportUp
    kTransportUp = 3,             // the transport is up; the next FillFdSets sends what the client holds
    kOptionsSent = 4,             // OPTIONS sent, or the held requests once the transport is up
    kDescribeSent = 5,
    kSetupSent = 6,               // each SETUP, until PLAY
    kPlaying = 7,                 // PLAY sent: frames are handed on (only in this state)
    kTornDown = 9,                // TEARDOWN answered or forced; the next FillFdSets goes back to kIdle
};

// The first presentation time of a medium since Start, also as seconds.
struct RtspFirstTime {
    struct timeval time {};
    double seconds = 0;
};

class TarvoRtspCommandHandler {
public:
    TarvoRtspCommandHandler(int32_t deviceNumber, int32_t inputIndex, int32_t streamIndex,
                            ipcam::IErrorStatus* observer);
    virtual ~TarvoRtspCommandHandler();
    TarvoRtspCommandHandler(const TarvoRtspCommandHandler&) = delete;
    TarvoRtspCommandHandler& operator=(const TarvoRtspCommandHandler&) = delete;

    // False keeps the subsession out of the set-up.
    virtual bool AcceptSubsession(transport::TransportMediaSubsession* subsession);
    // User data (SEI) of the video stream, from the user-data buffer.
    virtual void OnUserData(const uint8_t* data, uint32_t length, const struct timeval& time);
    // One metadata document from the metadata buffer.
    virtual void OnMetadata(const uint8_t* data, uint32_t length, const struct timeval& time);
    // RTP header-extension data of the video source; returns the length by default.
    virtual uint32_t OnRtpExtension(const uint8_t* data, uint32_t length, uint16_t profile);
    // Expected picture size (the video buffer is sized from it).
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    // The transports' error call-back.
    virtual void OnTransportError(int32_t code, const std::string& text);
    // The transports' status call-back.
    virtual void OnConnectionStatus(transport::EConnectionStatus status, transport::EConnectionErrorCode error);
    // Before the wait: adds the session's descriptors; the highest one, or -1.
    virtual int FillFdSets(ipcam::DescriptorSet& set);
    // After the wait: runs the session's I/O, replies and frames for what the set found ready
    // (nothing after a failed wait: ClearReady). Always 0.
    virtual int32_t Perform(const ipcam::DescriptorSet& set);
    // A finished video frame at the start of the video buffer.
    virtual void OnVideoFrame(uint32_t size, uint8_t frameType, int32_t streamCode, uint8_t flags,
                              const struct timeval& time) = 0;
    // A finished audio frame at the start of the audio buffer.
    virtual void OnAudioFrame(uint32_t size, int32_t streamCode, const struct timeval& time) = 0;
    // The presentation time as received, the layer's second time value and its frame flags.
    virtual void OnVideoFrameTime(const struct timeval& received, const struct timeval& secondTime,
                                  ext::FrameFlags flags) = 0;
    // The payload handler for a subsession's codec, or null.
    virtual MediaSessionPacketHandler* CreatePacketHandler(transport::TransportMediaSubsession* subsession);
    // After every successful OPTIONS, DESCRIBE, SETUP and PLAY reply.
    virtual void OnDataActivity();
    // Every change of the session state (old, new); for observers of the state machine.
    virtual void OnStateChanged(RtspSessionState from, RtspSessionState to);

    // Opens the session.
    void Start();
    // Ends the session.
    void Stop();
    void Connect();
    void SendDescribe();
    void Shutdown();
    void CloseSinks();
    void ForceTeardown();
    void ForceTeardown(std::function<void(int32_t code, const std::string& text)> onDone);
    void OnStreamTornDown();

    // Client creation, transport choice and keep-alive.
    void CreateClient();
    void SendKeepAlive(transport::TransportRTSPClient* client);
    static bool EqualsNoCase(const char* a, size_t lengthA, const char* b, size_t lengthB);
    std::string GetSdpAttribute(const std::string& medium, const std::string& name) const;

    // Subsession set-up, PLAY and frame delivery.
    static void HandleRtspSetupState(TarvoRtspCommandHandler* handler);
    void SendPlay();
    static void ClientDataProc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                               struct timeval presentationTime, unsigned durationInMicroseconds,
                               struct timeval secondTime, ext::FrameFlags flags);
    static void ClientAudioDataProc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                    struct timeval presentationTime, unsigned durationInMicroseconds,
                                    struct timeval secondTime, ext::FrameFlags flags);
    static void ClientMetaDataProc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds,
                                   struct timeval secondTime, ext::FrameFlags flags);
    static void OnBackchannelPlayingEnded(void* clientData);
    // Puts a presentation time on the local clock (see the session's time modes); returns it as
    // a date-time (milliseconds since 0001-01-01).
    int64_t AdjustPresentationTime(struct timeval& time);
    // Step R of a medium: the first time, and re-basing once the source is synchronised by RTCP.
    void RebasePresentationTime(RtspFirstTime& first, struct timeval& time, bool synchronized,
                                double normalPlayTime);

    // The handler a client's replies go to (the client's context); null once the handler has let
    // the client go, so that a late reply is dropped.
    static TarvoRtspCommandHandler* HandlerOf(transport::TransportRTSPClient* client);
    // Reply handlers (the layer's signature); each releases the text.
    static void OnOptionsResponse(transport::TransportRTSPClient* client, int resultCode, char* resultString);
    static void OnDescribeResponse(transport::TransportRTSPClient* client, int resultCode, char* resultString);
    static void OnSetupResponse(transport::TransportRTSPClient* client, int resultCode, char* resultString);
    static void OnPlayResponse(transport::TransportRTSPClient* client, int resultCode, char* resultString);
    static void OnTeardownResponse(transport::TransportRTSPClient* client, int resultCode, char* resultString);

    // Microseconds until the session's scheduler has work without I/O (-1: none), so a loop can
    // shorten its wait.
    int64_t NextTimeoutMicros() const;
    // Right after FillFdSets: -1 when the next Perform has work whatever the wait finds (a reply,
    // a note or an error to hand on, a trigger or task due); otherwise the microseconds until
    // its scheduler's next task (INT64_MAX: none), before which a Perform with none of the
    // session's descriptors ready does nothing.
    int64_t IdleMicros() const;
    // "device/input/stream": what the session's rate-limited lines are about.
    std::string StreamLogSubject() const;

    // ---- fields ----
    bool notFound = false;
    ipcam::IErrorStatus* observer;
    int32_t deviceNumber;
    int32_t inputIndex;
    int32_t streamIndex;
    bool audioEnabled = true;
    bool backchannelEnabled = false;
    MediaSessionPacketHandler* videoHandler = nullptr;
    MediaSessionPacketHandler* audioHandler = nullptr;
    MediaSessionPacketHandler* metadataHandler = nullptr;
    uint32_t videoBufferSize = 0;
    int64_t lastKeepAlive = 0;
    std::vector<std::string> videoCodecs;
    std::list<std::string> messages;
    bool retryTransportAtOnce = false;
    transport::ContentStreamFragmentUri streamUri;
    std::shared_ptr<transport::ITransport> transport;
    transport::BackchannelAudioSource* backchannelSource = nullptr;
    FdSetTaskScheduler* scheduler = nullptr;
    // What the scheduler added in the last FillFdSets, marked from the pass's set in Perform.
    SocketSet schedulerSockets;
    int64_t playStart = 0;
    int64_t playEnd = 0;
    float scale = 1.0f;
    float speed = 1.0f;
    int32_t rateControl = 1;
    std::function<void(int32_t code, const std::string& text)> onTornDown;
    transport::TransportRTSPClient* client = nullptr;
    UsageEnvironment* environment = nullptr;
    transport::TransportMediaSession* session = nullptr;
    transport::TransportMediaSubsession* videoSubsession = nullptr;
    transport::TransportMediaSubsession* audioSubsession = nullptr;
    transport::TransportMediaSubsession* backchannelSubsession = nullptr;
    transport::TransportMediaSubsession* metadataSubsession = nullptr;
    Authenticator* authenticator = nullptr;
    MediaSubsessionIterator* subsessionIterator = nullptr;
    MediaBuffer videoBuffer;
    MediaBuffer audioBuffer;
    MediaBuffer metadataBuffer;
    MediaBuffer userDataBuffer;
    bool active = false;
    bool firstTransportAttempt = true;
    bool videoSetUp = false;
    bool audioSetUp = false;
    bool backchannelSetUp = false;
    bool metadataSetUp = false;
    RtspResult result;
    RtspFirstTime firstVideoTime;
    RtspFirstTime firstAudioTime;
    RtspFirstTime firstMetadataTime;
    int64_t clockOffset = 0;
    RtspSessionState state = RtspSessionState::kIdle;
    std::string userAgent;
    std::string applicationName;
    int32_t streamSelect = -1;
    int32_t trackSelect = -1;
    std::string trackIdSelect;
    bool audioFailed = false;
    bool metadataFailed = false;
    bool keepAliveOverride = false;
    bool receiverReportOverride = false;
    bool rtpExtensionEnabled = false;
    bool useVersion10 = false;
    bool useLocalClock = false;
    bool trustCameraTime = false;
    bool rtcpPending = false;
    bool backchannelSupported = false;
    uint16_t backchannelSampleSize = 0;
    uint16_t backchannelSampleRate = 0;
    int32_t backchannelMode = 0;
    int32_t keepAliveMode = kKeepAliveAuto;
    // The server said BYE on every subsession the session receives: the stream is over. The
    // owner ends the session after Perform.
    bool streamEnded = false;

protected:
    void SetState(RtspSessionState value);

private:
    void Reset();
    void CloseClientObjects();
    void ReleaseRetiredTransports();
    void DropCutPayload(const char* medium, unsigned frameSize, unsigned truncated);
    void NoteBufferGrown(MediaBuffer& buffer, const char* context, unsigned frameSize, unsigned truncated);
    void KeepAliveFromFrame(bool honourOverride);
    // A BYE of one subsession; sets streamEnded once every subsession received has had one.
    void OnSubsessionBye();

    // Transports dropped inside a call-back of their own; released once the call-back is over.
    std::vector<std::shared_ptr<transport::ITransport>> retiredTransports_;
    bool cutPayloadLogged_ = false;
    // Counts the transports made; call-backs of an earlier one are ignored.
    uint64_t transportSerial_ = 0;
};
