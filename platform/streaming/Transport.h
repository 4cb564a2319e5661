#pragma once
// Transports of the RTSP client: what carries the RTSP requests and replies of one session and
// the RTP/RTCP packets of its media. The client speaks to ITransport only; BaseTransport holds
// what every transport shares (options, call-backs, the attached client).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/streaming/Authenticator.h"
#include "platform/streaming/ContentStreamUri.h"
#include "platform/streaming/Options.h"
#include "platform/streaming/UsageEnvironment.h"

namespace transport {

class TransportRTSPClient;
class TransportRTPSource;
class TransportRTCPInstance;

// What the status call-back reports.
enum EConnectionStatus : int {
    kConnectionNotStarted = -1,   // never opened, or reset (ConnectionStatus only, never reported)
    kConnectionStartingOver = 0,  // the transport starts again (after a login challenge, a reopen)
    kConnectionConnecting = 1,    // opening (ConnectionStatus only, never reported)
    kConnectionUp = 2,            // up: requests can go out (reported once each time it comes up)
    kConnectionFailed = 3,        // down for good; the error code says why
};

enum EConnectionErrorCode : int {
    kConnectionErrorNone = 0,
    kConnectionErrorConnect = 1,      // the connection could not be made (refused, unreachable, timed out)
    kConnectionErrorLost = 2,         // the connection closed or broke after it was up
    kConnectionErrorAddress = 3,      // no usable address or socket
    kConnectionErrorCredentials = 4,  // the server refused the credentials
};

// Negative result codes of the layer, given to reply handlers and to the error call-back.
// Positive codes are RTSP (or HTTP) statuses.
enum : int {
    kResultAbandoned = -107,       // only: the request was abandoned because its connection is going away
    kResultConnectFailed = -111,   // the connection could not be made (refused, unreachable, reset)
    kResultConnectTimeout = -110,  // no connection within the connect time-out
    kResultConnectionLost = -104,  // the server closed or reset a connection that was up
    kResultNoAddress = -113,       // the host name gave no usable address
    kResultNoSocket = -24,         // no socket (descriptors exhausted)
    kResultReplyTimeout = -62,     // no reply within the reply time-out
    kResultSendFailed = -105,      // the request could not be queued for sending
    kResultBadReply = -71,         // a reply that cannot be used (a description over the size limit)
};

// Time-outs the TCP transports and the client take from the options ("connect_timeout",
// "reply_timeout", in seconds) when given.
constexpr int kDefaultConnectTimeoutSeconds = 10;
constexpr int kDefaultReplyTimeoutSeconds = 15;
// Receive buffer asked for every RTP socket (the "RBuffSize" option can only raise it).
constexpr int kMinUdpReceiveBuffer = 2 * 1024 * 1024;

// Bytes of one RTP or RTCP packet for its media. The buffer belongs to the transport and is
// valid for the call only; the receiver may change the bytes in place.
using PacketSink = std::function<void(unsigned char* data, unsigned length)>;

// One media subsession as its transport sees it: where its packets arrive (interleaved channels
// or UDP ports), who takes them, and what SETUP agreed on. The media subsession owns it and
// fills the sinks; the client fills the SETUP and PLAY results; the transport routes by it.
// Shared, so that a transport that outlives the subsession never points at freed memory: the
// subsession calls Detach before it goes, and nothing more reaches it.
struct SubsessionRecord {
    // Request URL of SETUP: absolute, or relative to the client's base URL.
    std::string controlUrl;

    // Interleaved channel ids; -1 until the client assigns them (or the SETUP reply names them).
    int rtpChannel = -1;
    int rtcpChannel = -1;
    // UDP ports bound by the transport (0 while none are bound).
    uint16_t clientRtpPort = 0;
    uint16_t clientRtcpPort = 0;

    // From the SETUP reply.
    bool streamUsingTcp = false;       // RTP/AVP/TCP: the packets come interleaved
    uint16_t serverRtpPort = 0;
    uint16_t serverRtcpPort = 0;
    std::string sourceAddress;         // "source=" (empty: the server's own address)
    bool hasSsrc = false;
    uint32_t ssrc = 0;
    bool setUp = false;                // a SETUP reply succeeded

    // From the PLAY reply (RTP-Info of this subsession's URL, the range and scale of the play).
    bool haveRtpInfo = false;
    uint16_t rtpInfoSeq = 0;
    uint32_t rtpInfoTime = 0;
    double playStart = 0;
    double playScale = 1;

    PacketSink onRtp;
    PacketSink onRtcp;
    // The media subsession's receivers, for transports that fill the source's packet buffer
    // themselves (the tunnel); null when the subsession has none or has gone.
    TransportRTPSource* rtpSource = nullptr;
    TransportRTCPInstance* rtcpInstance = nullptr;

    // Stops all delivery to this subsession.
    void Detach() {
        onRtp = nullptr;
        onRtcp = nullptr;
        rtpSource = nullptr;
        rtcpInstance = nullptr;
    }
    bool DeliverRtp(unsigned char* data, unsigned length) const {
        if (!onRtp) return false;
        onRtp(data, length);
        return true;
    }
    bool DeliverRtcp(unsigned char* data, unsigned length) const {
        if (!onRtcp) return false;
        onRtcp(data, length);
        return true;
    }
};

class ITransport {
public:
    virtual ~ITransport() = default;

    // Short name, used as the context of error texts.
    virtual const char* Name() const = 0;
    // Starts connecting (or restarts a transport that failed or was reset). The result of the
    // connection comes through the status call-back, never from inside this call. 0 when started
    // (or already underway), else a negative result code.
    virtual int Open() = 0;
    // Sends one serialised RTSP request of the client; the client is attached (its replies go to
    // its incomingDataHandler). Returns the bytes taken, 0 when nothing could be queued.
    virtual int SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) = 0;
    // True: the RTSP requests ride a byte-stream connection (there is no RTSP control over UDP).
    virtual bool IsConnectionOriented() const = 0;
    // Routes the record's packets to its sinks from now on (by its channels, or on UDP ports
    // that a transport which needs them binds here and writes into the record). Registering a
    // record again takes its changed fields (channels, source address). False when the record
    // cannot be served (no UDP ports could be bound).
    virtual bool RegisterSubsession(std::shared_ptr<SubsessionRecord> record) = 0;
    // Stops routing to the record (and releases its UDP ports).
    virtual void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) = 0;
    // Sends one "$"-framed packet on the RTSP connection; 1 when queued, 0 when not.
    virtual int SendInterleaved(const unsigned char* data, unsigned length, unsigned char channel) = 0;
    // Drops the connection (requests awaiting replies are abandoned); the next Open starts over.
    virtual void ResetTransport() = 0;
    // An EConnectionStatus value.
    virtual int ConnectionStatus() const = 0;
    virtual const ContentStreamUri& StreamUri() const = 0;

    // What SETUP asks: RTP and RTCP come over the RTSP connection (interleaved, or the tunnel).
    virtual bool StreamOverTcp() const = 0;
    // SETUP must name client UDP ports (RegisterSubsession binds them).
    virtual bool NeedsClientPorts() const = 0;
    virtual bool IsMulticast() const = 0;
    // RTCP reports can go out interleaved on the RTSP connection.
    virtual bool CanSendInterleaved() const = 0;
    virtual bool IsTunnel() const = 0;
    virtual bool IsSecure() const = 0;
    virtual bool SupportsBackchannel() const = 0;
    // The two address texts of the connection when it has them (local, peer), else empty.
    virtual std::string GetBaseTextA() const = 0;
    virtual std::string GetBaseTextB() const = 0;
    // Calls the error call-back.
    virtual void ReportError(int code, const std::string& text) = 0;

    // The client that sends on this transport; replies and connection notices go to it.
    virtual void AttachClient(TransportRTSPClient* client) = 0;
    // The client is going away: nothing reaches it any more.
    virtual void DetachClient(TransportRTSPClient* client) = 0;
    // The client's login was refused: status "failed" with the credentials code.
    virtual void CredentialsRefused() = 0;
    // One RTCP compound of a subsession towards the server (on its RTCP port, or interleaved on
    // its RTCP channel). Bytes sent (or queued), 0 when it could not go.
    virtual int SendSubsessionRtcp(const SubsessionRecord& record, const unsigned char* data, unsigned length) = 0;
    // The session's option set (may be null).
    virtual std::shared_ptr<Options> GetOptions() const = 0;
};

// What every transport shares. Derived transports give Name, Open, SendRequest, the subsession
// routing, SendInterleaved and the capability answers.
class BaseTransport : public ITransport {
public:
    using ErrorCallback = std::function<void(int code, const std::string& text)>;
    using StatusCallback = std::function<void(EConnectionStatus status, EConnectionErrorCode error)>;

    BaseTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                  std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~BaseTransport() override;
    BaseTransport(const BaseTransport&) = delete;
    BaseTransport& operator=(const BaseTransport&) = delete;

    const char* Name() const override { return "BaseTransport"; }
    bool IsConnectionOriented() const override { return true; }
    void ResetTransport() override;
    int ConnectionStatus() const override { return status_; }
    const ContentStreamUri& StreamUri() const override { return uri_; }
    bool IsMulticast() const override { return false; }
    bool IsTunnel() const override { return false; }
    bool IsSecure() const override { return false; }
    bool SupportsBackchannel() const override { return false; }
    std::string GetBaseTextA() const override { return textA_; }
    std::string GetBaseTextB() const override { return textB_; }
    void ReportError(int code, const std::string& text) override;

    // Attachment is kept here for every transport, so a closed client is never called.
    void AttachClient(TransportRTSPClient* client) final;
    void DetachClient(TransportRTSPClient* client) final;
    void CredentialsRefused() override;
    int SendSubsessionRtcp(const SubsessionRecord& record, const unsigned char* data, unsigned length) override;
    std::shared_ptr<Options> GetOptions() const override { return options_; }

    UsageEnvironment& envir() const { return env_; }
    TransportRTSPClient* RegisteredClient() const { return client_; }
    const Authenticator& TransportAuthenticator() const { return authenticator_; }

protected:
    // Stores the status; reports it through the status call-back when asked.
    void SetStatus(EConnectionStatus status, EConnectionErrorCode error, bool report);
    void ReportStatus(EConnectionStatus status, EConnectionErrorCode error);
    // RTSP bytes received: to the attached client, dropped without one.
    void DeliverRtsp(unsigned char* data, unsigned length);
    // An option read as a whole number of seconds within [1, 3600], else def.
    int OptionSeconds(const char* key, int def) const;

    std::string textA_;
    Authenticator authenticator_;
    std::shared_ptr<Options> options_;
    UsageEnvironment& env_;
    TransportRTSPClient* client_ = nullptr;
    ErrorCallback onError_;
    StatusCallback onStatus_;
    std::string textB_;
    ContentStreamUri uri_;
    int status_ = kConnectionNotStarted;
};

}  // namespace transport
