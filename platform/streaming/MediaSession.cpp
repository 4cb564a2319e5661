#include "platform/streaming/MediaSession.h"

#include <cstring>

#include "platform/streaming/StreamingEnvironment.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Each media section's own lines, in the order (and with the limits) the description parser
// takes media in, so that section i belongs to media i.
std::vector<std::string> MediaSections(const char* text, size_t length) {
    std::vector<std::string> out;
    bool in = false;
    size_t pos = 0;
    while (text && pos < length) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', length - pos));
        size_t end = nl ? size_t(nl - text) : length;
        std::string line = Trim(std::string(text + pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (line.size() >= 2 && line[0] == 'm' && line[1] == '=') {
            std::string rest = Trim(line.substr(2));
            if (rest.empty() || out.size() >= transport::SdpSession::kMaxMedia) {
                in = false;
                continue;
            }
            out.emplace_back();
            in = true;
        }
        if (in) out.back() += line + "\r\n";
    }
    return out;
}

bool IsAbsoluteUrl(const std::string& s) {
    size_t colon = s.find("://");
    return colon != std::string::npos && colon > 0;
}

}  // namespace

MediaSubsession::MediaSubsession(const transport::SdpMedia& media, std::string lines)
    : media_(media), lines_(std::move(lines)) {}

MediaSubsession::~MediaSubsession() = default;

double MediaSubsession::getNormalPlayTime(const struct timeval&) const { return 0; }

namespace transport {

// ---- TransportMediaSession ----

TransportMediaSession* TransportMediaSession::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        const char* sdpDescription) {
    return createNew(env, std::move(transport), sdpDescription, sdpDescription ? std::strlen(sdpDescription) : 0);
}

TransportMediaSession* TransportMediaSession::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        const char* sdpDescription, size_t length) {
    auto* session = new TransportMediaSession(env, std::move(transport));
    if (!session->Initialize(sdpDescription, length)) {
        Medium::close(session);
        return nullptr;
    }
    return session;
}

TransportMediaSession::TransportMediaSession(UsageEnvironment& env, std::shared_ptr<ITransport> transport)
    : Medium(env), transport_(std::move(transport)) {}

TransportMediaSession::~TransportMediaSession() {
    for (TransportMediaSubsession* s : subsessions_) delete s;
}

bool TransportMediaSession::Initialize(const char* text, size_t length) {
    std::string error;
    if (!description_.Parse(text, length, &error)) {
        envir().setLastError("session description refused: " + error);
        return false;
    }
    std::vector<std::string> sections = MediaSections(text, length);
    const std::string& sessionControl = description_.ControlPath();
    for (size_t i = 0; i < description_.Media().size(); ++i) {
        const SdpMedia& m = description_.Media()[i];
        // SETUP's URL: relative controls stay relative (the client resolves them against its
        // base URL); a session-level control other than "*" is put in front.
        std::string control = m.ControlPath();
        if (!sessionControl.empty() && sessionControl != "*" && !IsAbsoluteUrl(control))
            control = SdpResolveControl(sessionControl, control);
        subsessions_.push_back(new TransportMediaSubsession(*this, m, i < sections.size() ? sections[i] : std::string(),
                                                            control));
    }
    if (subsessions_.empty()) transport::Log(50, "MediaSession: description without media");
    return true;
}

// ---- TransportMediaSubsession ----

TransportMediaSubsession::TransportMediaSubsession(TransportMediaSession& parent, const SdpMedia& media,
                                                   std::string lines, std::string controlUrl)
    : MediaSubsession(media, std::move(lines)), parent_(parent), controlUrl_(std::move(controlUrl)) {}

TransportMediaSubsession::~TransportMediaSubsession() { deInitiate(); }

bool TransportMediaSubsession::initiate(int) {
    if (source_) return true;
    UsageEnvironment& env = parent_.envir();
    const std::shared_ptr<ITransport>& transport = parent_.transport();
    if (!transport) {
        env.setLastError("no transport for the subsession");
        return false;
    }
    if (media_.PayloadType() < 0) {
        env.setLastError(std::string("no payload type in the ") + mediumName() + " media");
        return false;
    }
    const bool overConnection = transport->StreamOverTcp() || transport->IsTunnel();
    record_ = std::make_shared<SubsessionRecord>();
    record_->controlUrl = controlUrl_;
    source_ = TransportRTPSource::createNew(env, media_, overConnection);
    rtcp_ = TransportRTCPInstance::createNew(env, transport, record_, source_);
    TransportRTPSource* source = source_;
    TransportRTCPInstance* rtcp = rtcp_;
    record_->onRtp = [source](unsigned char* data, unsigned length) { source->IncomingPacket(data, length); };
    record_->onRtcp = [rtcp](unsigned char* data, unsigned length) { rtcp->injectReport(data, length, AddrInfo()); };
    record_->rtpSource = source_;
    record_->rtcpInstance = rtcp_;
    rtcp_->setByeHandler([this] {
        std::function<void()> fn = byeHandler_;  // a copy: the handler may close the session
        if (fn) fn();
    });
    if (transport->NeedsClientPorts()) {
        // The ports are taken now, so that a media that cannot get any is known before SETUP.
        if (!transport->RegisterSubsession(record_)) {
            env.setLastError(std::string("no client ports for the ") + mediumName() + " media");
            deInitiate();
            return false;
        }
        registered_ = true;
    }
    return true;
}

void TransportMediaSubsession::deInitiate() {
    if (record_) record_->Detach();
    // Reports stop (with a BYE while the ports are still there), then the routing goes.
    Medium::close(rtcp_);
    rtcp_ = nullptr;
    if (registered_ && record_ && parent_.transport()) parent_.transport()->UnregisterSubsession(record_);
    registered_ = false;
    Medium::close(source_);
    source_ = nullptr;
    record_.reset();
}

bool TransportMediaSubsession::Register() {
    if (!source_ || !record_) return false;
    const std::shared_ptr<ITransport>& transport = parent_.transport();
    if (!transport || !transport->RegisterSubsession(record_)) return false;
    registered_ = true;
    if (rtcp_) rtcp_->startReporting();
    return true;
}

void TransportMediaSubsession::setByeHandler(std::function<void()> fn) { byeHandler_ = std::move(fn); }

uint16_t TransportMediaSubsession::clientPortNum() const { return record_ ? record_->clientRtpPort : 0; }

double TransportMediaSubsession::getNormalPlayTime(const struct timeval& presentationTime) const {
    if (!source_ || !record_) return 0;
    return source_->NormalPlayTime(presentationTime, *record_);
}

}  // namespace transport
