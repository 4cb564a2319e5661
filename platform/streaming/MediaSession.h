#pragma once
// Media sessions from a DESCRIBE reply's session description: one subsession per "m=" section,
// each of which, once initiated, has an RTP read source and an RTCP instance fed by the
// session's transport.
//
// Use: createNew with the description; walk the subsessions with MediaSubsessionIterator;
// initiate the wanted ones; SETUP each with its Record(); Register each before PLAY (routes its
// packets by what SETUP agreed); getNextFrame on readSource(). Closing the session stops all
// delivery to it.
#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/MediaSink.h"
#include "platform/streaming/RtcpInstance.h"
#include "platform/streaming/RtpSource.h"
#include "platform/streaming/SdpSession.h"
#include "platform/streaming/Transport.h"
#include "platform/streaming/UsageEnvironment.h"

// What a description says about one media.
class MediaSubsession {
public:
    virtual ~MediaSubsession();
    MediaSubsession(const MediaSubsession&) = delete;
    MediaSubsession& operator=(const MediaSubsession&) = delete;

    // "video", "audio", "application", ... exactly as written.
    const char* mediumName() const { return media_.Medium().c_str(); }
    // Encoding name, upper case ("" for a dynamic payload type without rtpmap).
    const char* codecName() const { return media_.CodecName().c_str(); }
    const char* protocolName() const { return media_.Protocol().c_str(); }
    // The "a=control" value as written ("" when missing).
    const char* controlPath() const { return media_.ControlPath().c_str(); }
    // RTP clock rate (0 when the description gives none).
    unsigned rtpTimestampFrequency() const { return media_.ClockRate(); }
    unsigned numChannels() const { return media_.Channels(); }
    // -1 when the "m=" line names no usable payload type.
    int rtpPayloadFormat() const { return media_.PayloadType(); }
    unsigned videoWidth() const { return media_.VideoWidth(); }
    unsigned videoHeight() const { return media_.VideoHeight(); }
    double videoFPS() const { return media_.FrameRate(); }
    unsigned bandwidth() const { return media_.BandwidthKbps(); }
    // Range of the media ("a=range:npt", the session's when it has none); -1 when absent.
    double playStartTime() const { return media_.RangeStart(); }
    double playEndTime() const { return media_.RangeEnd(); }

    // An fmtp parameter ("sprop-parameter-sets", "sprop-vps", "config", ...; names ignore case),
    // "" when absent.
    const char* attrVal_str(const char* name) const { return media_.attrVal_str(name); }
    // The same read as a number (0 when absent or not a number), and as a flag (non-zero).
    unsigned attrVal_int(const char* name) const { return media_.FmtpUnsigned(name, 0); }
    bool attrVal_bool(const char* name) const { return attrVal_int(name) != 0; }
    const char* fmtp_config() const { return media_.fmtp_config(); }
    const char* fmtp_spropparametersets() const { return attrVal_str("sprop-parameter-sets"); }
    const char* fmtp_spropvps() const { return attrVal_str("sprop-vps"); }
    const char* fmtp_spropsps() const { return attrVal_str("sprop-sps"); }
    const char* fmtp_spproppps() const { return attrVal_str("sprop-pps"); }

    // This media's own lines of the description, from its "m=" line on, each ending in CRLF.
    const char* savedSDPLines() const { return lines_.c_str(); }
    const transport::SdpMedia& Description() const { return media_; }

    // Normal play time of a presentation time that this subsession's source delivered, from the
    // PLAY reply's range and RTP-Info; 0 without them.
    virtual double getNormalPlayTime(const struct timeval& presentationTime) const;

    // The sink playing towards this subsession (back-channel), when one is set up.
    MediaSink* sink = nullptr;
    // Free for the user.
    void* miscPtr = nullptr;

protected:
    MediaSubsession(const transport::SdpMedia& media, std::string lines);

    transport::SdpMedia media_;
    std::string lines_;
};

namespace transport {

class TransportMediaSession;

class TransportMediaSubsession : public MediaSubsession {
public:
    // Creates the RTP source and the RTCP instance and the record the transport routes by; with a
    // transport that needs client UDP ports they are bound here (an even RTP port, the next odd
    // one for RTCP). useSpecialRTPoffset is accepted and unused. False (with the reason in the
    // environment's last error) when nothing can be received for this media; true again when
    // already initiated.
    bool initiate(int useSpecialRTPoffset = -1);
    // Stops delivery to this subsession and releases its source, RTCP instance and ports.
    void deInitiate();
    bool isInitiated() const { return source_ != nullptr; }

    // Routes the packets by what SETUP agreed (channels, ports, source address) and starts the
    // RTCP reports; called once SETUP has succeeded, before the source is read. False when the
    // transport cannot serve it.
    bool Register();

    FramedSource* readSource() const { return source_; }
    TransportRTPSource* rtpSource() const { return source_; }
    TransportRTCPInstance* rtcpInstance() const { return rtcp_; }
    // Shared with the transport and the client (SETUP fills it).
    const std::shared_ptr<SubsessionRecord>& Record() const { return record_; }
    TransportMediaSession& parentSession() const { return parent_; }

    // The source's times come from the server's sender reports.
    bool hasBeenSynchronizedUsingRTCP() const { return source_ && source_->hasBeenSynchronizedUsingRTCP(); }
    // The RTCP instance's report flag (see TransportRTCPInstance); false without one.
    bool receiverReportFlag() const { return rtcp_ && rtcp_->receiverReportFlag(); }
    void setReceiverReportFlag(bool on) {
        if (rtcp_) rtcp_->setReceiverReportFlag(on);
    }
    // Called when the server says BYE for this subsession's stream.
    void setByeHandler(std::function<void()> fn);
    bool byeReceived() const { return rtcp_ && rtcp_->byeReceived(); }

    // The RTP port bound for this subsession (0 without one).
    uint16_t clientPortNum() const;

    double getNormalPlayTime(const struct timeval& presentationTime) const override;

private:
    friend class TransportMediaSession;
    TransportMediaSubsession(TransportMediaSession& parent, const SdpMedia& media, std::string lines,
                             std::string controlUrl);
    ~TransportMediaSubsession() override;

    TransportMediaSession& parent_;
    std::string controlUrl_;
    std::shared_ptr<SubsessionRecord> record_;
    TransportRTPSource* source_ = nullptr;
    TransportRTCPInstance* rtcp_ = nullptr;
    std::function<void()> byeHandler_;
    bool registered_ = false;
};

class TransportMediaSession : public Medium {
public:
    // Null when the description cannot be parsed (longer than the description limit); a
    // description without usable media gives a session without subsessions.
    static TransportMediaSession* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            const char* sdpDescription);
    static TransportMediaSession* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            const char* sdpDescription, size_t length);

    bool hasSubsessions() const { return !subsessions_.empty(); }
    unsigned numSubsessions() const { return static_cast<unsigned>(subsessions_.size()); }
    TransportMediaSubsession* subsession(unsigned index) const {
        return index < subsessions_.size() ? subsessions_[index] : nullptr;
    }

    const char* sessionName() const { return description_.SessionName().c_str(); }
    const char* controlPath() const { return description_.ControlPath().c_str(); }
    double playStartTime() const { return description_.RangeStart(); }
    double playEndTime() const { return description_.RangeEnd(); }
    const SdpSession& Description() const { return description_; }
    const std::shared_ptr<ITransport>& transport() const { return transport_; }

protected:
    TransportMediaSession(UsageEnvironment& env, std::shared_ptr<ITransport> transport);
    ~TransportMediaSession() override;

private:
    bool Initialize(const char* text, size_t length);

    std::shared_ptr<ITransport> transport_;
    SdpSession description_;
    std::vector<TransportMediaSubsession*> subsessions_;
};

}  // namespace transport

// Walks a session's subsessions in description order.
class MediaSubsessionIterator {
public:
    explicit MediaSubsessionIterator(const transport::TransportMediaSession& session) : session_(session) {}
    // Null after the last one.
    transport::TransportMediaSubsession* next() {
        transport::TransportMediaSubsession* s = session_.subsession(index_);
        if (s) ++index_;
        return s;
    }
    void reset() { index_ = 0; }

private:
    const transport::TransportMediaSession& session_;
    unsigned index_ = 0;
};
