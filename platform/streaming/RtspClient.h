#pragma once
// RTSP client of one session on a transport: builds the requests, holds them while the
// transport is not up, matches the replies by CSeq and hands each to its reply handler from the
// scheduler's perform. Logins are answered here: a 401 is answered once per request, and the
// challenge taken is reused on every later request.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/Authenticator.h"
#include "platform/streaming/RtspMessage.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/Transport.h"
#include "platform/streaming/UsageEnvironment.h"

namespace transport {

class TransportRTSPClient : public Medium {
public:
    // resultCode: 0 for a 2xx reply, else the RTSP status or a negative kResult* code.
    // resultString: a new[] text the handler releases with delete[] (never null): the Public
    // methods of an OPTIONS reply, the body of DESCRIBE and GET_PARAMETER replies, the reason
    // of a failed reply, the cause of a failure of our own.
    typedef void(responseHandler)(TransportRTSPClient* client, int resultCode, char* resultString);

    // The client of a transport (null without one). applicationName goes into the default
    // User-Agent when neither setUserAgentString nor the "user_agent" option gives one.
    static TransportRTSPClient* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                          int verbosityLevel = 0, const char* applicationName = nullptr);

    // Requests. Each returns its CSeq (non-zero) once accepted, whether sent at once or held
    // until SendPendingRequests, and 0 when it could not be made (nothing is called back then).
    // A request without an authenticator uses the credentials and challenge the client holds
    // from earlier requests; one with an authenticator sets the credentials when they differ.
    unsigned sendOptionsCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    unsigned sendDescribeCommand(responseHandler* handler, Authenticator* authenticator = nullptr);
    // SETUP of one subsession: interleaved channels when streamUsingTCP (assigned here when the
    // record has none), else the client UDP ports the transport binds for the record. The record
    // is registered with the transport before the request goes out and updated from the reply.
    // streamOutgoing, forceMulticastOnUnspecified and rateControl are accepted for the callers'
    // sake; this client neither sends media nor joins multicast groups.
    unsigned sendSetupCommand(const std::shared_ptr<SubsessionRecord>& subsession, responseHandler* handler,
                              bool streamOutgoing = false, bool streamUsingTCP = false,
                              bool forceMulticastOnUnspecified = false, bool rateControl = true,
                              Authenticator* authenticator = nullptr);
    // Aggregate requests; an empty URL means SessionUrl(). PLAY: a Range "clock=" when a start
    // time (ISO 8601 text) is given, Scale and Speed when not 1, "Rate-Control: no" without
    // rate control.
    unsigned sendPlayCommand(const std::string& sessionUrl, responseHandler* handler, const char* absStartTime = nullptr,
                             const char* absEndTime = nullptr, float scale = 1.0f, float speed = 1.0f,
                             bool rateControl = true, Authenticator* authenticator = nullptr);
    unsigned sendTeardownCommand(const std::string& sessionUrl, responseHandler* handler,
                                 Authenticator* authenticator = nullptr);
    // Without a parameter name (or with an empty one) the request has no body: a keep-alive.
    unsigned sendGetParameterCommand(const std::string& sessionUrl, responseHandler* handler,
                                     const char* parameterName, Authenticator* authenticator = nullptr);
    unsigned sendSetParameterCommand(const std::string& sessionUrl, responseHandler* handler,
                                     const char* parameterName, const char* parameterValue,
                                     Authenticator* authenticator = nullptr);

    // Requests held because the transport was not up. The client never sends them by itself:
    // the owner calls SendPendingRequests once the transport reports that it is up. Returns how
    // many went out (0 while the transport is still not up).
    unsigned PendingRequests() const { return static_cast<unsigned>(pending_.size()); }
    unsigned SendPendingRequests();
    // Requests sent and awaiting their reply.
    unsigned OutstandingRequests() const { return static_cast<unsigned>(tracker_.Size()); }

    // RTSP bytes from the transport (whole messages, or pieces of them).
    void incomingDataHandler(unsigned char* data, unsigned length);

    // From the transport: the connection could not be made; every held and outstanding request
    // fails with the code.
    void TransportFailed(int code, const std::string& text);
    // From the transport: the connection goes away; outstanding requests are abandoned
    // (kResultAbandoned), held ones stay for a later SendPendingRequests.
    void ConnectionGoingAway(const std::string& why);

    void setUserAgentString(const char* userAgent);
    // The session's time-out in seconds from the last SETUP reply (60 when its Session header
    // names none); 0 before any.
    unsigned sessionTimeoutParameter() const { return sessionTimeout_; }
    const std::string& sessionId() const { return sessionId_; }
    // The stream's request URL (never with credentials).
    const std::string& url() const { return url_; }
    // What relative control URLs refer to: Content-Base, else Content-Location, else the request
    // URL of the DESCRIBE reply; the stream URL before one.
    const std::string& BaseUrl() const { return baseUrl_; }
    std::string ControlUrl(const std::string& control) const;
    // URL of aggregate requests: the last PLAY's, else the base URL.
    const std::string& SessionUrl() const { return sessionUrl_.empty() ? baseUrl_ : sessionUrl_; }
    // Methods of the last OPTIONS reply's Public header.
    const std::vector<std::string>& PublicMethods() const { return publicMethods_; }
    // Whether keep-alives may use GET_PARAMETER; set by the owner from the OPTIONS reply.
    bool ServerSupportsGetParameter() const { return supportsGetParameter_; }
    void SetServerSupportsGetParameter(bool value) { supportsGetParameter_ = value; }
    // The PLAY reply: its RTP-Info entries, range start and scale.
    const std::vector<RtpInfoEntry>& PlayRtpInfo() const { return rtpInfo_; }
    double PlayStart() const { return playStart_; }
    double PlayScale() const { return playScale_; }

    const std::shared_ptr<ITransport>& transport() const { return transport_; }
    // Credentials and challenge in use.
    const Authenticator& CurrentAuthenticator() const { return auth_; }
    // Time-out for replies (from the "reply_timeout" option, else 15 s).
    void SetReplyTimeoutMillis(int64_t millis);

    // The owner's context for its reply handlers, which get only the client: null until set,
    // not owned, gone with the client.
    void setContext(void* context) { context_ = context; }
    void* context() const { return context_; }
    // RTSP clients alive in the process.
    static unsigned LiveCount();

    // An RTSP request that the server sent us gets this answer ("OPTIONS", "GET_PARAMETER" and
    // "SET_PARAMETER" 200, anything else 405).
    static std::string AnswerServerRequest(const RtspMessage& request);

protected:
    TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport, int verbosityLevel,
                        const char* applicationName);
    ~TransportRTSPClient() override;

private:
    enum class Method { kOptions, kDescribe, kSetup, kPlay, kTeardown, kGetParameter, kSetParameter };
    struct Request {
        Method method = Method::kOptions;
        std::string url;
        responseHandler* handler = nullptr;
        std::vector<RtspHeader> headers;   // fixed headers (Transport, Range, Accept, ...)
        std::string body;
        std::shared_ptr<SubsessionRecord> subsession;
        bool retried = false;              // already sent again after a 401
    };
    struct Outstanding {
        uint64_t tag;
        unsigned cseq;
        int64_t sentMonoNanos;
        std::shared_ptr<Request> request;
    };
    struct Failure {
        responseHandler* handler;
        int code;
        std::string text;
    };

    static const char* MethodName(Method method);
    unsigned Submit(const std::shared_ptr<Request>& request, Authenticator* authenticator);
    void TakeAuthenticator(Authenticator* authenticator);
    bool Transmit(const std::shared_ptr<Request>& request, unsigned cseq, std::string* error);
    std::shared_ptr<Request> TakeOutstanding(uint64_t tag);
    void HandleMessage(const char* data, size_t length);
    void HandleReply(const RtspMessage& reply);
    void Finish(const std::shared_ptr<Request>& request, const RtspMessage& reply);
    void ApplySetupReply(Request& request, const RtspMessage& reply);
    void ApplyPlayReply(const RtspMessage& reply);
    void Log(const char* what, const std::string& text) const;
    // Failures of our own are called back from a task of their own, never from inside the
    // caller's request or the transport's call.
    void Defer(responseHandler* handler, int code, const std::string& text);
    void RunDeferred();
    void ArmReplyTimer();
    void ReplyTimerFired();

    std::shared_ptr<ITransport> transport_;
    int verbosity_;
    std::string applicationName_;
    std::string userAgent_;
    std::string url_;
    std::string baseUrl_;
    std::string sessionUrl_;
    std::string sessionId_;
    unsigned sessionTimeout_ = 0;
    bool supportsGetParameter_ = false;
    bool backchannel_ = false;
    std::vector<std::string> publicMethods_;
    std::vector<RtpInfoEntry> rtpInfo_;
    double playStart_ = 0;
    double playScale_ = 1;
    Authenticator auth_;
    void* context_ = nullptr;
    RtspRequestTracker tracker_;
    uint64_t nextTag_ = 1;
    std::vector<Outstanding> outstanding_;
    std::vector<std::pair<unsigned, std::shared_ptr<Request>>> pending_;
    std::vector<std::shared_ptr<SubsessionRecord>> subsessions_;
    int nextChannel_ = 0;
    std::string inbuf_;
    std::vector<Failure> deferred_;
    TaskScheduler::TaskId deferredTask_ = 0;
    TaskScheduler::TaskId replyTask_ = 0;
    int64_t replyTimeoutNanos_;
    unsigned unmatchedReplies_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace transport
