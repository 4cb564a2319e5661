/*
 * Sends RTSP requests through a transport and hands each reply, or its failure, to the request's
 * handler. A send command builds a Request and Submit transmits it at once or queues it until
 * SendPendingRequests. Sent requests are kept twice, in tracker_ for matching replies and in
 * outstanding_ for the request itself, joined by a tag, so both must change together. Incoming
 * bytes go through incomingDataHandler, HandleMessage and HandleReply to Finish, which updates
 * session, base URL and play position before calling the handler. Local failures reach handlers
 * from a scheduler task instead. Handlers may close the client, so code that goes on after calling
 * one checks its copy of alive_.
 */
#include "platform/streaming/RtspClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/streaming/StrUtil.h"
#include "platform/streaming/StreamingEnvironment.h"

namespace transport {

namespace {

// Received bytes held while a message is incomplete; a peer that sends more without ever
// completing one is not talking RTSP.
constexpr size_t kMaxHeldBytes = 256 * 1024;


// Three decimals, so 2 is written as 2.000 and 0.5 as 0.500.
std::string FormatFloat(float v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    return buf;
}

// "rtsp://h/p/stream=0" and "stream=0" or "rtsp://h/p/stream=0/" name the same control URL.
bool SameControl(std::string a, std::string b) {
    while (!a.empty() && a.back() == '/') a.pop_back();
    while (!b.empty() && b.back() == '/') b.pop_back();
    // Two empty names would compare equal below; an entry without a URL must not match a track
    // without a control attribute.
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    if (a.size() < b.size()) std::swap(a, b);
    return a.size() > b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0 && a[a.size() - b.size() - 1] == '/';
}

}  // namespace

// Without a transport the result is null and the reason is in the environment's last error. The
// constructor uses the transport unchecked.
TransportRTSPClient* TransportRTSPClient::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                    int verbosityLevel, const char* applicationName) {
    if (!transport) {
        env.setLastError("TransportRTSPClient: no transport");
        return nullptr;
    }
    return new TransportRTSPClient(env, std::move(transport), verbosityLevel, applicationName);
}

TransportRTSPClient::TransportRTSPClient(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                         int verbosityLevel, const char* applicationName)
    : Medium(env),
      transport_(std::move(transport)),
      verbosity_(verbosityLevel),
      applicationName_(applicationName ? applicationName : ""),
      replyTimeoutNanos_(static_cast<int64_t>(kDefaultReplyTimeoutSeconds) * 1000000000LL),
      alive_(std::make_shared<bool>(true)) {
    // Both URLs start out equal. url_ stays the one asked for with OPTIONS and DESCRIBE, while
    // baseUrl_ is replaced by the DESCRIBE reply and serves to resolve control URLs.
    url_ = transport_->StreamUri().RequestUrl();
    baseUrl_ = url_;
    if (std::shared_ptr<Options> options = transport_->GetOptions()) {
        std::string v;
        if (options->Find("user_agent", v)) userAgent_ = v;
        if (options->Find("backchannel_audio", v)) backchannel_ = v == "supported";
        int64_t seconds = 0;
        // Whole seconds from 1 to 3600; any other value leaves the default in place.
        if (options->FindInt("reply_timeout", seconds) && seconds >= 1 && seconds <= 3600)
            replyTimeoutNanos_ = seconds * 1000000000LL;
    }
    // The user_agent option wins over the application name.
    if (userAgent_.empty()) userAgent_ = applicationName_;
    transport_->AttachClient(this);
}

// Handlers of requests still open or queued are not called; their requests are simply dropped.
TransportRTSPClient::~TransportRTSPClient() {
    *alive_ = false;
    // Both tasks capture this and must not run once the client is gone.
    TaskScheduler& s = envir().taskScheduler();
    if (deferredTask_) s.cancelDelayed(deferredTask_);
    if (replyTask_) s.cancelDelayed(replyTask_);
    // Nothing the transport still receives may reach us or the subsessions set up through us.
    for (const auto& r : subsessions_) transport_->UnregisterSubsession(r);
    transport_->DetachClient(this);
}

const char* TransportRTSPClient::MethodName(Method method) {
    switch (method) {
        case Method::kOptions: return "OPTIONS";
        case Method::kDescribe: return "DESCRIBE";
        case Method::kSetup: return "SETUP";
        case Method::kPlay: return "PLAY";
        case Method::kTeardown: return "TEARDOWN";
        case Method::kGetParameter: return "GET_PARAMETER";
        case Method::kSetParameter: return "SET_PARAMETER";
    }
    // Reached only by a value outside the enumeration.
    return "OPTIONS";
}

void TransportRTSPClient::Log(const char* what, const std::string& text) const {
    if (verbosity_ > 0) transport::Log(0, "TransportRTSPClient(%s): %s\n%s", url_.c_str(), what, text.c_str());
}

void TransportRTSPClient::setUserAgentString(const char* userAgent) {
    if (userAgent && *userAgent) userAgent_ = userAgent;
}

// Values below 1 ms are raised to 1 ms. A reply timer already running keeps its moment, and the
// new limit is applied when it fires.
void TransportRTSPClient::SetReplyTimeoutMillis(int64_t millis) {
    if (millis < 1) millis = 1;
    replyTimeoutNanos_ = millis * 1000000LL;
}

// A control with a scheme is used as it stands; anything else is relative to the base URL, so it
// resolves differently before and after the DESCRIBE reply.
std::string TransportRTSPClient::ControlUrl(const std::string& control) const {
    if (control.find("://") != std::string::npos) return control;
    return ResolveControlUrl(baseUrl_, control);
}

// Null keeps the current credentials. Passing the same name and password again with every command
// does not wipe out the challenge learnt from an earlier 401.
void TransportRTSPClient::TakeAuthenticator(Authenticator* authenticator) {
    if (!authenticator) return;
    if (authenticator->username() != auth_.username() || authenticator->password() != auth_.password()) {
        auth_ = *authenticator;  // other credentials: whatever we learnt was for the old ones
    } else if (authenticator->scheme() != Authenticator::Scheme::kNone && auth_.scheme() == Authenticator::Scheme::kNone) {
        auth_ = *authenticator;  // the same credentials with a challenge we do not have yet
    }
}

// ---- requests -------------------------------------------------------------------------------

unsigned TransportRTSPClient::Submit(const std::shared_ptr<Request>& request, Authenticator* authenticator) {
    // Returns the CSeq, or 0 if the request could not be sent. After 0 the handler is not called,
    // so the caller must treat the return value as the failure; after any other value the outcome
    // comes through the handler.
    TakeAuthenticator(authenticator);
    // Numbered even if it has to wait, so that the caller gets its CSeq now; the queue keeps the
    // number for the later send.
    const unsigned cseq = tracker_.NextCSeq();
    const int status = transport_->ConnectionStatus();
    // With older requests still queued a new one joins them even on a live connection, or it would
    // overtake them.
    if (status == kConnectionUp && pending_.empty()) {
        std::string error;
        if (!Transmit(request, cseq, &error)) {
            transport::Log(50, "TransportRTSPClient(%s): %s %s not sent: %s", url_.c_str(), MethodName(request->method),
                           request->url.c_str(), error.c_str());
            envir().setLastError(error);
            return 0;
        }
        return cseq;
    }
    // Held until the owner sends the queue, once the transport reports that it is up.
    pending_.emplace_back(cseq, request);
    // Only a transport that is idle or has failed is opened; in the other states the request just
    // waits. It is already in the queue by then, so whatever Open sets off finds it there.
    if (status == kConnectionNotStarted || status == kConnectionFailed) transport_->Open();
    return cseq;
}

// The message is built at the time of sending, not of queueing, so a request that waited carries
// the session, user agent and credentials valid now. On failure nothing is recorded, and the
// caller decides how the handler learns of it.
bool TransportRTSPClient::Transmit(const std::shared_ptr<Request>& request, unsigned cseq, std::string* error) {
    RtspRequest r;
    r.method = MethodName(request->method);
    r.url = request->url;
    r.cseq = cseq;
    // The header depends on method, URL and body, so it is made anew for each request and again
    // for a retry.
    r.authorization = auth_.authorizationHeader(r.method, r.url, request->body);
    r.userAgent = userAgent_;
    // DESCRIBE goes out without a session, even while one is open.
    if (request->method != Method::kDescribe) r.session = sessionId_;
    r.headers = request->headers;
    r.body = request->body;
    std::string bytes;
    if (!r.Serialize(bytes)) {
        if (error) *error = "the request would not be a valid RTSP message";
        return false;
    }
    const int n =
        transport_->SendRequest(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()), this);
    // Zero counts as refused, just like a negative result.
    if (n <= 0) {
        if (error) *error = std::string(transport_->Name()) + " did not take the request";
        return false;
    }
    Log("sent", bytes);
    if (request->method == Method::kTeardown) {
        // Later requests belong to no session.
        sessionId_.clear();
        sessionTimeout_ = 0;
    }
    // Each transmission gets its own tag, so a retry under a new CSeq is a new entry that shares
    // the same Request object.
    RtspRequestTracker::Entry e;
    e.cseq = cseq;
    e.method = r.method;
    e.url = r.url;
    e.tag = nextTag_++;
    e.sentMonoNanos = transport::MonoNanos();
    // Lets the reply code tell a first challenge from a refusal of credentials that were sent.
    e.hadCredentials = !r.authorization.empty();
    tracker_.Add(e);
    outstanding_.push_back(Outstanding{e.tag, cseq, e.sentMonoNanos, request});
    ArmReplyTimer();
    return true;
}

// Sends what Submit queued, in the same order and under the CSeq numbers already given out. Does
// nothing unless the connection is up; returns how many were sent.
unsigned TransportRTSPClient::SendPendingRequests() {
    if (transport_->ConnectionStatus() != kConnectionUp || pending_.empty()) return 0;
    std::vector<std::pair<unsigned, std::shared_ptr<Request>>> batch;
    // The queue is emptied first, so that the loop runs over a list nothing else can change.
    batch.swap(pending_);
    unsigned sent = 0;
    for (auto& p : batch) {
        std::string error;
        if (Transmit(p.second, p.first, &error)) {
            ++sent;
        } else {
            transport::Log(50, "TransportRTSPClient(%s): %s %s not sent: %s", url_.c_str(),
                           MethodName(p.second->method), p.second->url.c_str(), error.c_str());
            // Submit has already returned a CSeq for this request, so the failure can only be told
            // through the handler.
            Defer(p.second->handler, kResultSendFailed, error);
        }
    }
    return sent;
}

unsigned TransportRTSPClient::sendOptionsCommand(responseHandler* handler, Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kOptions;
    r->url = url_;
    r->handler = handler;
    return Submit(r, authenticator);
}

unsigned TransportRTSPClient::sendDescribeCommand(responseHandler* handler, Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kDescribe;
    r->url = url_;
    r->handler = handler;
    r->headers.push_back(RtspHeader{"Accept", "application/sdp"});
    // Sent only if the backchannel_audio option is "supported". A server that does not know a
    // required feature answers with an error, by the RTSP standard 551, and the handler then gets
    // that status instead of a description.
    if (backchannel_) r->headers.push_back(RtspHeader{"Require", "www.onvif.org/ver20/backchannel"});
    return Submit(r, authenticator);
}

// Returns 0 without calling the handler when there is no record, no free channel pair or no UDP
// port.
unsigned TransportRTSPClient::sendSetupCommand(const std::shared_ptr<SubsessionRecord>& subsession,
                                               responseHandler* handler, bool /*streamOutgoing*/,
                                               bool streamUsingTCP, bool /*forceMulticastOnUnspecified*/,
                                               bool /*rateControl*/, Authenticator* authenticator) {
    if (!subsession) return 0;
    SubsessionRecord& rec = *subsession;
    rec.streamUsingTcp = streamUsingTCP;
    // Channels are chosen only if the record does not hold a valid pair, so a repeated SETUP, or
    // one after a failed registration, keeps its own pair and uses up no new one.
    if (streamUsingTCP && (rec.rtpChannel < 0 || rec.rtpChannel > 255 || rec.rtcpChannel < 0 || rec.rtcpChannel > 255)) {
        // Channel numbers are one byte and a pair needs two of them: 254 still gives 254 and 255,
        // while 256 is past the end.
        if (nextChannel_ > 254) {
            transport::Log(75, "TransportRTSPClient(%s): no interleaved channel left for %s", url_.c_str(),
                           rec.controlUrl.c_str());
            return 0;
        }
        rec.rtpChannel = nextChannel_;
        rec.rtcpChannel = nextChannel_ + 1;
        nextChannel_ += 2;
    }
    // Registration must come before the Transport header is built, as the client ports are read
    // from the record afterwards.
    if (!transport_->RegisterSubsession(subsession)) {
        envir().setLastError("no UDP ports for " + rec.controlUrl);
        return 0;
    }
    // Listed once however often it is set up, and before the port check, so that the destructor
    // unregisters it even if the SETUP is not sent.
    if (std::find(subsessions_.begin(), subsessions_.end(), subsession) == subsessions_.end())
        subsessions_.push_back(subsession);
    if (!streamUsingTCP && rec.clientRtpPort == 0) {
        transport::Log(75, "TransportRTSPClient(%s): %s has no UDP ports for %s", url_.c_str(), transport_->Name(),
                       rec.controlUrl.c_str());
        envir().setLastError(std::string(transport_->Name()) + " has no UDP ports");
        return 0;
    }
    auto r = std::make_shared<Request>();
    r->method = Method::kSetup;
    r->url = ControlUrl(rec.controlUrl);
    r->handler = handler;
    // The reply handling writes the server's ports or channels into this record.
    r->subsession = subsession;
    r->headers.push_back(RtspHeader{
        "Transport", streamUsingTCP ? BuildInterleavedTransport(static_cast<unsigned>(rec.rtpChannel),
                                                                static_cast<unsigned>(rec.rtcpChannel))
                                    : BuildUdpTransport(rec.clientRtpPort, rec.clientRtcpPort)});
    return Submit(r, authenticator);
}

unsigned TransportRTSPClient::sendPlayCommand(const std::string& sessionUrl, responseHandler* handler,
                                              const char* absStartTime, const char* absEndTime, float scale,
                                              float speed, bool rateControl, Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kPlay;
    r->url = sessionUrl.empty() ? SessionUrl() : sessionUrl;
    r->handler = handler;
    // The range is in absolute time. A start without an end leaves it open, as in "clock=START-";
    // an end without a start is ignored.
    if (absStartTime && *absStartTime)
        r->headers.push_back(RtspHeader{"Range", std::string("clock=") + absStartTime + "-" +
                                                     (absEndTime && *absEndTime ? absEndTime : "")});
    // 1 is the normal value of scale and speed and is left out. It is exact in a float, so the
    // direct comparison works.
    if (scale != 1.0f) r->headers.push_back(RtspHeader{"Scale", FormatFloat(scale)});
    if (speed != 1.0f) r->headers.push_back(RtspHeader{"Speed", FormatFloat(speed)});
    // The ONVIF replay header that asks the server not to pace the stream to real time.
    if (!rateControl) r->headers.push_back(RtspHeader{"Rate-Control", "no"});
    const unsigned cseq = Submit(r, authenticator);
    // Kept for a queued request too, but not when sending failed at once.
    if (cseq) sessionUrl_ = r->url;
    return cseq;
}

unsigned TransportRTSPClient::sendTeardownCommand(const std::string& sessionUrl, responseHandler* handler,
                                                  Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kTeardown;
    r->url = sessionUrl.empty() ? SessionUrl() : sessionUrl;
    r->handler = handler;
    return Submit(r, authenticator);
}

// Without a parameter name the request has no body, the usual form of an RTSP keep-alive. With
// one, the body is the name on a line of its own.
unsigned TransportRTSPClient::sendGetParameterCommand(const std::string& sessionUrl, responseHandler* handler,
                                                      const char* parameterName, Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kGetParameter;
    r->url = sessionUrl.empty() ? SessionUrl() : sessionUrl;
    r->handler = handler;
    if (parameterName && *parameterName) {
        r->headers.push_back(RtspHeader{"Content-Type", "text/parameters"});
        r->body = std::string(parameterName) + "\r\n";
    }
    return Submit(r, authenticator);
}

unsigned TransportRTSPClient::sendSetParameterCommand(const std::string& sessionUrl, responseHandler* handler,
                                                      const char* parameterName, const char* parameterValue,
                                                      Authenticator* authenticator) {
    auto r = std::make_shared<Request>();
    r->method = Method::kSetParameter;
    r->url = sessionUrl.empty() ? SessionUrl() : sessionUrl;
    r->handler = handler;
    if (parameterName && *parameterName) {
        r->headers.push_back(RtspHeader{"Content-Type", "text/parameters"});
        // One "name: value" line; a null value leaves the part after the colon empty.
        r->body = std::string(parameterName) + ": " + (parameterValue ? parameterValue : "") + "\r\n";
    }
    return Submit(r, authenticator);
}

// ---- replies --------------------------------------------------------------------------------

void TransportRTSPClient::incomingDataHandler(unsigned char* data, unsigned length) {
    // A call may bring part of a message or several. What is incomplete stays in inbuf_ for the
    // next call, and pos counts the bytes already dealt with.
    if (!data || length == 0) return;
    std::shared_ptr<bool> alive = alive_;
    inbuf_.append(reinterpret_cast<const char*>(data), length);
    size_t pos = 0;
    while (pos < inbuf_.size()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(inbuf_.data()) + pos;
        const size_t n = inbuf_.size() - pos;
        // Blank characters between messages are skipped without a log entry.
        if (*p == '\r' || *p == '\n' || *p == ' ' || *p == '\t') {
            ++pos;
            continue;
        }
        const RtspStart start = ClassifyRtspStart(p, n);
        if (start == RtspStart::kNeedMore) break;
        if (start == RtspStart::kNotStart) {
            // Resynchronise on the next status line.
            const size_t next = inbuf_.find("RTSP/", pos + 1);
            // The search starts one byte on, so it always moves forward. If no status line
            // follows, everything held is dropped.
            const size_t skip = (next == std::string::npos ? inbuf_.size() : next) - pos;
            transport::Log(50, "TransportRTSPClient(%s): %zu bytes that are no RTSP message dropped", url_.c_str(),
                           skip);
            pos += skip;
            continue;
        }
        const RtspFrameScan scan = ScanRtspMessage(p, n);
        if (scan.kind == RtspFrameScan::kNeedMore) break;
        if (scan.kind == RtspFrameScan::kMalformed) {
            transport::Log(50, "TransportRTSPClient(%s): malformed message dropped (%s)", url_.c_str(), scan.reason);
            // At least one byte goes, or a scan that consumes nothing would repeat forever.
            pos += scan.consume ? scan.consume : 1;
            continue;
        }
        // The message is copied out: a handler may close this client (and its buffer).
        const std::string message(reinterpret_cast<const char*>(p), scan.deliver);
        pos += scan.consume;
        // The buffer is brought up to date before the message is handled, because the handling may
        // end in TransportFailed or ConnectionGoingAway, which clear it. A kept position would
        // then point past the end.
        inbuf_.erase(0, pos);
        pos = 0;
        HandleMessage(message.data(), message.size());
        // The client, inbuf_ included, no longer exists, so not even the clean-up below may run.
        if (!*alive) return;
    }
    inbuf_.erase(0, pos);
    // Checked after all complete messages are out, so a large burst of them does not count, only
    // an unfinished rest above 262144 bytes.
    if (inbuf_.size() > kMaxHeldBytes) {
        transport::Log(50, "TransportRTSPClient(%s): %zu bytes without a complete message dropped", url_.c_str(),
                       inbuf_.size());
        inbuf_.clear();
    }
}

// The three methods named get a plain 200 with no body, and any parameters in the request are not
// looked at. Everything else, such as ANNOUNCE, gets 405 with an Allow header. The CSeq is echoed
// when there was one, for the server to match the answer.
std::string TransportRTSPClient::AnswerServerRequest(const RtspMessage& request) {
    unsigned cseq = 0;
    const bool haveCSeq = request.CSeq(cseq);
    const bool known =
        request.method == "OPTIONS" || request.method == "GET_PARAMETER" || request.method == "SET_PARAMETER";
    std::string s = known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 405 Method Not Allowed\r\n";
    if (haveCSeq) s += "CSeq: " + std::to_string(cseq) + "\r\n";
    if (request.method == "OPTIONS") s += "Public: OPTIONS, GET_PARAMETER, SET_PARAMETER\r\n";
    if (!known) s += "Allow: OPTIONS, GET_PARAMETER, SET_PARAMETER\r\n";
    s += "\r\n";
    return s;
}

void TransportRTSPClient::HandleMessage(const char* data, size_t length) {
    RtspMessage m;
    std::string error;
    if (!ParseRtspMessage(data, length, m, &error)) {
        transport::Log(50, "TransportRTSPClient(%s): message dropped: %s", url_.c_str(), error.c_str());
        return;
    }
    // Shows at most the first 2048 bytes; the whole message is still processed.
    Log("received", std::string(data, length < 2048 ? length : 2048));
    if (!m.isReply) {
        const std::string answer = AnswerServerRequest(m);
        // Sent directly and not through Submit: an answer gets no CSeq of ours, no tracker entry
        // and no timeout.
        transport_->SendRequest(reinterpret_cast<const unsigned char*>(answer.data()),
                                static_cast<unsigned>(answer.size()), this);
        return;
    }
    HandleReply(m);
}

// Removes the request as well, so each transmission is settled at most once. Null if nothing is
// held under that tag.
std::shared_ptr<TransportRTSPClient::Request> TransportRTSPClient::TakeOutstanding(uint64_t tag) {
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
        if (it->tag == tag) {
            std::shared_ptr<Request> r = it->request;
            outstanding_.erase(it);
            return r;
        }
    }
    return nullptr;
}

void TransportRTSPClient::HandleReply(const RtspMessage& reply) {
    RtspRequestTracker::Entry e;
    if (!tracker_.TakeForReply(reply, e)) {
        // A reply to something long given up, or a server that numbers its own way.
        if (unmatchedReplies_++ == 0)
            transport::Log(50, "TransportRTSPClient(%s): reply %d without a matching request dropped", url_.c_str(),
                           reply.statusCode);
        return;
    }
    std::shared_ptr<Request> request = TakeOutstanding(e.tag);
    if (!request) return;

    if (reply.statusCode == 401) {
        // One retry per request. The flag lives in the Request, which the second transmission
        // shares, so wrong credentials end at the second 401 instead of going round forever.
        if (!request->retried) {
            const auto result = auth_.takeChallenges(ParseAuthChallenges(reply.Headers("WWW-Authenticate")),
                                                     e.hadCredentials);
            if (result == Authenticator::ChallengeResult::kRetry) {
                request->retried = true;
                std::string error;
                // The retry gets a new CSeq, so the number Submit returned is no longer the one in
                // use. The handler is not called yet; it waits for the second reply.
                if (Transmit(request, tracker_.NextCSeq(), &error)) return;
                Defer(request->handler, kResultSendFailed, error);
                return;
            }
        }
        transport::Log(50, "TransportRTSPClient(%s): %s refused with 401: %s", url_.c_str(), e.method.c_str(),
                       auth_.hasCredentials() ? "the credentials were not accepted" : "the server wants credentials");
        std::shared_ptr<bool> alive = alive_;
        // CredentialsRefused may lead to this client being closed; the local copy keeps the
        // transport alive until that call returns.
        std::shared_ptr<ITransport> transport = transport_;
        transport->CredentialsRefused();
        if (!*alive) return;
    }
    // A final 401 ends here too and reaches the handler as code 401.
    Finish(request, reply);
}

// Takes over what the server settled on, which may differ from what was asked. A reply without a
// usable Transport header still counts as set up, with the values of the request.
void TransportRTSPClient::ApplySetupReply(Request& request, const RtspMessage& reply) {
    if (const std::string* session = reply.Header("Session")) {
        std::string id;
        unsigned timeout = 0;
        if (ParseSessionHeader(*session, id, timeout)) {
            if (!sessionId_.empty() && sessionId_ != id)
                transport::Log(50, "TransportRTSPClient(%s): server changed the session from %s to %s", url_.c_str(),
                               sessionId_.c_str(), id.c_str());
            sessionId_ = id;
            // A header without a timeout gets the RTSP default.
            sessionTimeout_ = timeout ? timeout : kRtspDefaultSessionTimeout;
        }
    }
    if (!request.subsession) return;
    SubsessionRecord& rec = *request.subsession;
    TransportSpec spec;
    if (const std::string* t = reply.Header("Transport")) {
        if (ParseTransportHeader(*t, spec)) {
            // Channels in the reply mean interleaved delivery even if UDP was asked for; the
            // record then follows the server.
            if (spec.tcp || spec.rtpChannel >= 0) {
                rec.streamUsingTcp = true;
                // A channel outside one byte is ignored and the requested pair stays.
                if (spec.rtpChannel >= 0 && spec.rtpChannel <= 255) {
                    rec.rtpChannel = spec.rtpChannel;
                    // Without a valid RTCP channel the one after RTP is taken, within a byte: 4
                    // gives 5 and 255 gives 0.
                    rec.rtcpChannel =
                        spec.rtcpChannel >= 0 && spec.rtcpChannel <= 255 ? spec.rtcpChannel : (spec.rtpChannel + 1) & 0xFF;
                }
            } else {
                // A port that is absent or out of range leaves the record's old value.
                if (spec.serverRtpPort > 0 && spec.serverRtpPort <= 65535)
                    rec.serverRtpPort = static_cast<uint16_t>(spec.serverRtpPort);
                if (spec.serverRtcpPort > 0 && spec.serverRtcpPort <= 65535)
                    rec.serverRtcpPort = static_cast<uint16_t>(spec.serverRtcpPort);
                rec.sourceAddress = spec.source;
            }
            rec.hasSsrc = spec.hasSsrc;
            rec.ssrc = spec.ssrc;
        }
    }
    rec.setUp = true;
    // Registered again: the transport takes the source address or the channels agreed.
    transport_->RegisterSubsession(request.subsession);
}

// Starts from position 0 and scale 1, so nothing of an earlier PLAY remains when the server leaves
// a header out.
void TransportRTSPClient::ApplyPlayReply(const RtspMessage& reply) {
    playStart_ = 0;
    playScale_ = 1;
    if (const std::string* range = reply.Header("Range")) {
        double start = 0, end = -1;
        if (ParseNptRange(*range, start, end)) playStart_ = start;
    }
    if (const std::string* scale = reply.Header("Scale")) {
        char* endp = nullptr;
        const double v = strtod(scale->c_str(), &endp);
        // Unequal pointers mean that a number was read, v == v rules out NaN, and the bounds rule
        // out infinity. Negative values are kept, as reverse play uses them.
        if (endp != scale->c_str() && v == v && v > -1e6 && v < 1e6) playScale_ = v;
    }
    rtpInfo_.clear();
    if (const std::string* info = reply.Header("RTP-Info")) rtpInfo_ = ParseRtpInfo(*info);
    for (const auto& rec : subsessions_) {
        rec->playStart = playStart_;
        rec->playScale = playScale_;
        rec->haveRtpInfo = false;
        const std::string setupUrl = ControlUrl(rec->controlUrl);
        for (const RtpInfoEntry& entry : rtpInfo_) {
            // With one entry and one subsession they belong together whatever the URL says, for
            // example when the server names itself by another address. Otherwise the entry must
            // match the control URL, resolved or as given in the record; the first match wins.
            if ((rtpInfo_.size() == 1 && subsessions_.size() == 1) || SameControl(entry.url, setupUrl) ||
                SameControl(entry.url, rec->controlUrl)) {
                rec->haveRtpInfo = entry.hasSeq || entry.hasRtpTime;
                rec->rtpInfoSeq = entry.seq;
                rec->rtpInfoTime = entry.rtpTime;
                break;
            }
        }
    }
}

// The handler gets 0 for any 2xx status, otherwise the status itself, such as 404, with the
// server's reason. On success the text is the method list, the description or the parameter body,
// and empty for SETUP, PLAY and TEARDOWN.
void TransportRTSPClient::Finish(const std::shared_ptr<Request>& request, const RtspMessage& reply) {
    const bool ok = reply.statusCode >= 200 && reply.statusCode < 300;
    int code = ok ? 0 : reply.statusCode;
    std::string text = ok ? std::string() : reply.reason;
    if (ok) {
        switch (request->method) {
            case Method::kOptions:
                if (const std::string* pub = reply.Header("Public")) {
                    text = *pub;
                    publicMethods_ = ParsePublicHeader(*pub);
                }
                break;
            case Method::kDescribe:
                // Control URLs of later SETUP requests are resolved against this, so it must be in
                // place before the handler runs.
                baseUrl_ = ReplyBaseUrl(reply, request->url);
                // Reported as a bad reply, because a description without its end could lack
                // tracks.
                if (reply.bodyOverLimit) {
                    code = kResultBadReply;
                    text = "session description larger than " + std::to_string(kRtspMaxBody) + " bytes";
                } else {
                    text = reply.body;
                }
                break;
            case Method::kSetup:
                ApplySetupReply(*request, reply);
                break;
            case Method::kPlay:
                ApplyPlayReply(reply);
                break;
            case Method::kGetParameter:
            case Method::kSetParameter:
                text = reply.body;
                break;
            case Method::kTeardown:
                break;
        }
    }
    if (!request->handler) return;  // a keep-alive: its reply ends here
    // The text is a fresh copy that is not released here; it passes to the handler. This must stay
    // the last statement, since the handler may close the client.
    request->handler(this, code, strDup(text.c_str()));
}

// ---- failures of our own ----------------------------------------------------------------------

void TransportRTSPClient::Defer(responseHandler* handler, int code, const std::string& text) {
    // Puts the call off to a scheduler task, so that a handler does not run inside the command or
    // transport call that failed. Failures that come before the task runs share it.
    if (!handler) return;
    deferred_.push_back(Failure{handler, code, text});
    if (deferredTask_) return;
    deferredTask_ = envir().taskScheduler().scheduleDelayed(0, [this] {
        // Cleared first, so that a failure deferred by one of the handlers gets a task of its own.
        deferredTask_ = 0;
        RunDeferred();
    });
}

void TransportRTSPClient::RunDeferred() {
    std::shared_ptr<bool> alive = alive_;
    std::vector<Failure> batch;
    // Handlers may send new commands that fail as well; those land in the emptied list and not in
    // the one being walked.
    batch.swap(deferred_);
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].handler(this, batch[i].code, strDup(batch[i].text.c_str()));
        // The failures left over belong to a closed client and are not reported.
        if (!*alive) return;
    }
}

// Ends every request, sent or still queued. Tracker and list are emptied together, so a stray late
// reply finds no match, and the half message in the buffer goes because its rest will not come.
void TransportRTSPClient::TransportFailed(int code, const std::string& text) {
    tracker_.TakeAll();
    std::vector<Outstanding> outstanding;
    outstanding.swap(outstanding_);
    std::vector<std::pair<unsigned, std::shared_ptr<Request>>> pending;
    pending.swap(pending_);
    inbuf_.clear();
    for (auto& o : outstanding) Defer(o.request->handler, code, text);
    for (auto& p : pending) Defer(p.second->handler, code, text);
}

// Unlike TransportFailed this leaves pending_ alone: queued requests never used the old connection
// and can go out on the next. Those already sent cannot be answered any more.
void TransportRTSPClient::ConnectionGoingAway(const std::string& why) {
    tracker_.TakeAll();
    std::vector<Outstanding> outstanding;
    outstanding.swap(outstanding_);
    inbuf_.clear();
    for (auto& o : outstanding)
        Defer(o.request->handler, kResultAbandoned,
              std::string(MethodName(o.request->method)) + " abandoned: " + why);
}

void TransportRTSPClient::ArmReplyTimer() {
    // One timer serves all requests. Later ones fall due later under the same timeout, so a
    // running timer need not be moved.
    if (replyTask_ || outstanding_.empty()) return;
    int64_t oldest = outstanding_.front().sentMonoNanos;
    for (const auto& o : outstanding_) oldest = std::min(oldest, o.sentMonoNanos);
    int64_t delay = oldest + replyTimeoutNanos_ - transport::MonoNanos();
    if (delay < 0) delay = 0;
    // The extra microsecond makes up for the division cutting off the rest: 2500 ns become 3
    // microseconds, not 2.
    replyTask_ = envir().taskScheduler().scheduleDelayed(delay / 1000 + 1, [this] {
        replyTask_ = 0;
        ReplyTimerFired();
    });
}

// Each overdue request leaves both the tracker and the list before its handler is told, so a reply
// that comes after all is dropped as unmatched.
void TransportRTSPClient::ReplyTimerFired() {
    const int64_t now = transport::MonoNanos();
    for (const RtspRequestTracker::Entry& e : tracker_.TakeSentBefore(now - replyTimeoutNanos_)) {
        std::shared_ptr<Request> request = TakeOutstanding(e.tag);
        if (!request) continue;
        const int64_t ms = replyTimeoutNanos_ / 1000000;
        // Whole seconds are shown as such: 10000 gives "10 s" and 1500 gives "1500 ms".
        const std::string text = "no reply to " + e.method + " within " +
                                 (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s");
        transport::Log(50, "TransportRTSPClient(%s): %s", url_.c_str(), text.c_str());
        Defer(request->handler, kResultReplyTimeout, text);
    }
    // Younger requests still wait, and the timer is set for the oldest of them; with none left it
    // stays off until the next send.
    ArmReplyTimer();
}

}  // namespace transport
