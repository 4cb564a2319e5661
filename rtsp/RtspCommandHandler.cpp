#include "rtsp/RtspCommandHandler.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Clock.h"
#include "core/Log.h"
#include "rtsp/BackchannelAudioSource.h"
#include "rtsp/ModuleEnvironment.h"

// ---- results ----

bool IsRtspNoticeCode(int32_t code) { return code >= kRtspNoticeFirst && code <= kRtspNoticeLast; }

bool IsRtspErrorCode(int32_t code) { return code != 0 && !IsRtspNoticeCode(code); }

void FormatRtspError(RtspResult& result, int32_t code, const std::string& context, const char* text) {
    if (!text || !*text)
        result.text = context + " error code " + std::to_string(code);
    else
        result.text = context + ": " + text;
    result.code = code;
}

void FormatRtspError(RtspResult& result, int32_t code, const std::string& context, const std::string& text) {
    FormatRtspError(result, code, context, text.c_str());
}

// ---- reply routing ----

TarvoRtspCommandHandler* TarvoRtspCommandHandler::HandlerOf(transport::TransportRTSPClient* client) {
    return client ? static_cast<TarvoRtspCommandHandler*>(client->context()) : nullptr;
}

// ---- handler ----

TarvoRtspCommandHandler::TarvoRtspCommandHandler(int32_t device, int32_t input, int32_t stream,
                                                 ipcam::IErrorStatus* errorObserver)
    : observer(errorObserver),
      deviceNumber(device),
      inputIndex(input),
      streamIndex(stream),
      videoBuffer("   Video Buffer", 262144, 4194304, 1.05),
      audioBuffer("   Audio Buffer", 1024, 65536, 1.05),
      metadataBuffer("Metadata Buffer", 8192, 65536, 1.05),
      userDataBuffer("Userdata Buffer", 256, 65536, 256) {
    UseModuleEnvironment();
    // The poll pass then waits on one descriptor per session instead of each RTP, RTCP and
    // RTSP socket.
    scheduler = FdSetTaskScheduler::createNew(FdSetTaskScheduler::WaitMode::kEpoll);
    environment = BasicUsageEnvironment::createNew(*scheduler);
    Reset();
}

void TarvoRtspCommandHandler::Reset() {
    streamUri.Clear();
    streamUri.ClearParameters();
    notFound = false;
    active = false;
    state = RtspSessionState::kIdle;
    CloseSinks();
    videoBuffer.Release();
    audioBuffer.Release();
    metadataBuffer.Release();
    userDataBuffer.Release();
    lastKeepAlive = 0;
    firstTransportAttempt = true;
    videoSetUp = audioSetUp = backchannelSetUp = metadataSetUp = false;
    firstVideoTime = RtspFirstTime();
    firstAudioTime = RtspFirstTime();
    firstMetadataTime = RtspFirstTime();
    streamSelect = -1;
    trackSelect = -1;
    trackIdSelect.clear();
    audioFailed = metadataFailed = false;
    keepAliveOverride = receiverReportOverride = false;
    videoCodecs.clear();
    messages.clear();
}

TarvoRtspCommandHandler::~TarvoRtspCommandHandler() {
    // Closes the client too: no reply can find this handler once it is gone.
    Shutdown();
    CloseSinks();
    delete authenticator;
    authenticator = nullptr;
    // Everything that refers to the environment or the scheduler goes before them.
    if (transport) {
        transport->ResetTransport();
        transport.reset();
    }
    ReleaseRetiredTransports();
    if (environment) {
        if (environment->reclaim()) {
            delete scheduler;
        } else {
            // Media still refer to both; leaking them is safer than freeing what they use.
            LogMessage(75, "RTSP session %d/%d/%d: %u media still open at destruction", deviceNumber, inputIndex,
                       streamIndex, environment->liveMediaCount());
        }
    } else {
        delete scheduler;
    }
    environment = nullptr;
    scheduler = nullptr;
}

// Defaults of the virtual operations.
bool TarvoRtspCommandHandler::AcceptSubsession(transport::TransportMediaSubsession*) { return true; }
void TarvoRtspCommandHandler::OnUserData(const uint8_t*, uint32_t, const struct timeval&) {}
void TarvoRtspCommandHandler::OnMetadata(const uint8_t*, uint32_t, const struct timeval&) {}
uint32_t TarvoRtspCommandHandler::OnRtpExtension(const uint8_t*, uint32_t length, uint16_t) { return length; }
void TarvoRtspCommandHandler::OnDataActivity() {}
void TarvoRtspCommandHandler::OnStateChanged(RtspSessionState, RtspSessionState) {}

void TarvoRtspCommandHandler::SetState(RtspSessionState value) {
    if (state == value) return;
    const RtspSessionState from = state;
    state = value;
    OnStateChanged(from, value);
}

void TarvoRtspCommandHandler::Start() {
    active = false;
    streamEnded = false;
    messages.clear();
    cutPayloadLogged_ = false;
    Connect();
    active = true;
    lastKeepAlive = ipcam::WallSeconds();
    firstVideoTime = RtspFirstTime();
    firstAudioTime = RtspFirstTime();
    firstMetadataTime = RtspFirstTime();
}

void TarvoRtspCommandHandler::Stop() {
    Shutdown();
    active = false;
}

void TarvoRtspCommandHandler::Connect() {
    if (state != RtspSessionState::kTransportUp && state != RtspSessionState::kTornDown && client) {
        // A connect on a running session ends it.
        Stop();
        return;
    }
    if (!client) CreateClient();
    if (!client) return;
    if (state == RtspSessionState::kTransportUp) {
        if (client->PendingRequests()) {
            SetState(RtspSessionState::kOptionsSent);
            client->SendPendingRequests();
        } else {
            SetState(RtspSessionState::kTornDown);
        }
        return;
    }
    SetState(RtspSessionState::kOptionsSent);
    if (!userAgent.empty()) client->setUserAgentString(userAgent.c_str());
    client->sendOptionsCommand(&OnOptionsResponse, authenticator);
}

void TarvoRtspCommandHandler::SendDescribe() {
    if (!client) CreateClient();
    if (!client) return;
    SetState(RtspSessionState::kDescribeSent);
    client->sendDescribeCommand(&OnDescribeResponse, authenticator);
}

void TarvoRtspCommandHandler::CloseClientObjects() {
    Medium::close(session);
    session = nullptr;
    Medium::close(client);
    client = nullptr;
    delete authenticator;
    authenticator = nullptr;
    // No data may reach a closed client: the connection goes with it. The transport may be the
    // caller further up this very call (a reply handler), so it is released after the call.
    if (transport) {
        transport->ResetTransport();
        retiredTransports_.push_back(std::move(transport));
        transport.reset();
    }
    videoSubsession = audioSubsession = backchannelSubsession = metadataSubsession = nullptr;
}

void TarvoRtspCommandHandler::ReleaseRetiredTransports() {
    if (retiredTransports_.empty()) return;
    std::vector<std::shared_ptr<transport::ITransport>> batch;
    batch.swap(retiredTransports_);
    batch.clear();
}

void TarvoRtspCommandHandler::Shutdown() {
    // Closed while its environment still exists.
    Medium::close(backchannelSource);
    backchannelSource = nullptr;
    if (!client) {
        SetState(RtspSessionState::kIdle);
        return;
    }
    // The TEARDOWN reply must find no handler.
    client->setContext(nullptr);
    if (session) client->sendTeardownCommand(std::string(), &OnTeardownResponse, nullptr);
    if (backchannelSubsession && backchannelSubsession->sink) backchannelSubsession->sink->stopPlaying();
    CloseClientObjects();
    CloseSinks();
    SetState(RtspSessionState::kIdle);
}

void TarvoRtspCommandHandler::CloseSinks() {
    if (videoHandler) {
        userDataBuffer.Release();
        videoBuffer.Release();
        videoHandler->Reset();
        delete videoHandler;
        videoHandler = nullptr;
    }
    if (audioHandler) {
        audioBuffer.Release();
        audioHandler->Reset();
        delete audioHandler;
        audioHandler = nullptr;
    }
    if (metadataHandler) {
        metadataBuffer.Release();
        metadataHandler->Reset();
        delete metadataHandler;
        metadataHandler = nullptr;
    }
    delete subsessionIterator;
    subsessionIterator = nullptr;
}

void TarvoRtspCommandHandler::ForceTeardown() {
    if (!client) return;
    if (session && client->sendTeardownCommand(std::string(), &OnTeardownResponse, nullptr) != 0) return;
    // No reply can come: finish as a successful TEARDOWN reply would.
    client->setContext(nullptr);
    SetState(RtspSessionState::kTornDown);
}

void TarvoRtspCommandHandler::ForceTeardown(std::function<void(int32_t code, const std::string& text)> onDone) {
    onTornDown = std::move(onDone);
    ForceTeardown();
}

void TarvoRtspCommandHandler::OnStreamTornDown() {
    if (!client) return;
    SetState(RtspSessionState::kIdle);
    CloseClientObjects();
    CloseSinks();
    if (onTornDown) {
        std::function<void(int32_t, const std::string&)> done;
        done.swap(onTornDown);
        done(0, "Stream Torndown");
    }
}

namespace {

unsigned WatchFromConditions(int conditions) {
    return ((conditions & kSocketReadable) ? ipcam::kWatchRead : 0u) |
           ((conditions & kSocketWritable) ? ipcam::kWatchWrite : 0u) |
           ((conditions & kSocketException) ? ipcam::kWatchExcept : 0u);
}

int ConditionsFromWatch(unsigned watch) {
    return ((watch & ipcam::kWatchRead) ? kSocketReadable : 0) | ((watch & ipcam::kWatchWrite) ? kSocketWritable : 0) |
           ((watch & ipcam::kWatchExcept) ? kSocketException : 0);
}

}  // namespace

int TarvoRtspCommandHandler::FillFdSets(ipcam::DescriptorSet& set) {
    schedulerSockets.clear();
    ReleaseRetiredTransports();
    if (state == RtspSessionState::kTransportUp) {
        Connect();
        return -1;
    }
    if (state == RtspSessionState::kTornDown) {
        OnStreamTornDown();
        return -1;
    }
    if (!scheduler) return -1;
    const int highest = scheduler->fdset(schedulerSockets);
    for (const SocketSet::Entry& e : schedulerSockets.entries()) {
        if (e.fd == scheduler->epollDescriptor())
            set.AddPoller(e.fd, scheduler->epollIdentity());
        else
            set.Add(e.fd, WatchFromConditions(e.conditions));
    }
    // Queued back-channel audio goes out in this pass's Perform, even to a sink that waits.
    if (backchannelSource && backchannelSource->QueuedChunks() > 0)
        scheduler->triggerEvent(backchannelSource->EventTrigger());
    return highest < 0 ? -1 : highest;
}

int32_t TarvoRtspCommandHandler::Perform(const ipcam::DescriptorSet& set) {
    errno = 0;
    for (SocketSet::Entry& e : schedulerSockets.entries()) e.ready = ConditionsFromWatch(set.Ready(e.fd)) & e.conditions;
    if (scheduler) scheduler->perform(schedulerSockets);
    // Readiness belongs to this pass only: a Perform without a FillFdSets before it finds none.
    schedulerSockets.clear();
    ReleaseRetiredTransports();
    return 0;
}

int64_t TarvoRtspCommandHandler::NextTimeoutMicros() const {
    if (state == RtspSessionState::kTransportUp || state == RtspSessionState::kTornDown) return 0;
    return scheduler ? scheduler->nextTimeoutMicros() : -1;
}

int64_t TarvoRtspCommandHandler::IdleMicros() const {
    if (result.code != 0 || !messages.empty() || (streamEnded && session) || !retiredTransports_.empty()) return -1;
    const int64_t next = NextTimeoutMicros();
    if (next == 0) return -1;
    return next < 0 ? INT64_MAX : next;
}

void TarvoRtspCommandHandler::OnConnectionStatus(transport::EConnectionStatus status,
                                                 transport::EConnectionErrorCode) {
    if (status == transport::kConnectionUp)
        SetState(RtspSessionState::kTransportUp);
    else if (status == transport::kConnectionStartingOver)
        SetState(RtspSessionState::kTransportStartingOver);
}

void TarvoRtspCommandHandler::OnTransportError(int32_t code, const std::string& text) {
    if (code == 404) notFound = true;
    if (observer) {
        observer->OnTransportError(code, text);
        return;
    }
    FormatRtspError(result, code, transport ? transport->Name() : "Transport", text);
}

// ---- reply handlers ----

void TarvoRtspCommandHandler::OnOptionsResponse(transport::TransportRTSPClient* c, int code, char* text) {
    std::unique_ptr<char[]> release(text);
    TarvoRtspCommandHandler* h = HandlerOf(c);
    if (!h) return;
    if (code != 0) {
        FormatRtspError(h->result, code, "RTSP OPTIONS", text);
        return;
    }
    if (text && std::strstr(text, "GET_PARAMETER")) c->SetServerSupportsGetParameter(true);
    h->OnDataActivity();
    h->SendDescribe();
    h->videoCodecs.clear();
}

void TarvoRtspCommandHandler::OnDescribeResponse(transport::TransportRTSPClient* c, int code, char* text) {
    std::unique_ptr<char[]> release(text);
    TarvoRtspCommandHandler* h = HandlerOf(c);
    if (!h) return;
    if (code != 0) {
        FormatRtspError(h->result, code, "RTSP DESCRIBE", text);
        return;
    }
    h->OnDataActivity();
    if (h->session) {
        // A second description replaces the first: nothing of the old set-up may stay.
        h->CloseSinks();
        h->videoSubsession = h->audioSubsession = h->backchannelSubsession = h->metadataSubsession = nullptr;
        Medium::close(h->session);
        h->session = nullptr;
    }
    if (h->environment)
        h->session = transport::TransportMediaSession::createNew(*h->environment, h->transport, text ? text : "");
    if (h->session && h->session->hasSubsessions()) {
        delete h->subsessionIterator;
        h->subsessionIterator = new MediaSubsessionIterator(*h->session);
        h->videoSetUp = h->audioSetUp = h->backchannelSetUp = h->metadataSetUp = false;
        HandleRtspSetupState(h);
    } else {
        h->Shutdown();
    }
}

void TarvoRtspCommandHandler::OnSetupResponse(transport::TransportRTSPClient* c, int code, char* text) {
    std::unique_ptr<char[]> release(text);
    TarvoRtspCommandHandler* h = HandlerOf(c);
    if (!h) return;
    if (code == 0) {
        h->OnDataActivity();
        HandleRtspSetupState(h);
        return;
    }
    if (code == 461) {
        h->retryTransportAtOnce = h->firstTransportAttempt;
        FormatRtspError(h->result, 461, "RTSP SETUP", text);
        h->firstTransportAttempt = false;
        return;
    }
    if (code == 503 && h->observer)
        h->observer->OnTransportError(503, h->backchannelEnabled ? std::string("Backchannel Audio")
                                                                 : std::string(text ? text : ""));
}

void TarvoRtspCommandHandler::OnPlayResponse(transport::TransportRTSPClient* c, int code, char* text) {
    std::unique_ptr<char[]> release(text);
    TarvoRtspCommandHandler* h = HandlerOf(c);
    if (!h) return;
    if (code != 0) {
        FormatRtspError(h->result, code, "RTSP PLAY", text);
        return;
    }
    h->OnDataActivity();
    h->firstTransportAttempt = false;
}

void TarvoRtspCommandHandler::OnTeardownResponse(transport::TransportRTSPClient* c, int code, char* text) {
    std::unique_ptr<char[]> release(text);
    TarvoRtspCommandHandler* h = HandlerOf(c);
    if (h) {
        h->SetState(RtspSessionState::kTornDown);
        if (code != 0) FormatRtspError(h->result, code, "RTSP TEARDOWN", text);
    }
    if (c) c->setContext(nullptr);
}
