#include "tunnel/CurlTransport.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Convert.h"
#include "core/Log.h"
#include "platform/streaming/RtspClient.h"
#include "platform/streaming/TunnelTransport.h"

namespace transport {

namespace {

const char* const kUserAgent = "e (LIVE555 Streaming Media v2016.11.28)";
const char* const kSecureUserAgent = "Tarvo Technologies";

bool SystemRandom(unsigned char* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = getrandom(buffer + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The scheme token of a challenge, when what follows it is a blank or the end.
bool IsScheme(const std::string& challenge, const char* scheme) {
    const size_t n = std::strlen(scheme);
    return StartsWithNoCase(challenge, scheme) && (challenge.size() == n || challenge[n] == ' ' || challenge[n] == '\t');
}

curl_slist* Append(curl_slist* list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    return grown ? grown : list;
}

std::string Base64(const unsigned char* data, size_t length) { return Base64Encode(data, length); }

}  // namespace

bool (*CurlTransport::fillRandom)(unsigned char* buffer, size_t length) = &SystemRandom;

CurlTransport::CurlTransport(UsageEnvironment& env, const ContentStreamUri& uri, uint16_t tunnelPort,
                             Authenticator& authenticator, std::shared_ptr<Options> options, ErrorCallback onError,
                             StatusCallback onStatus)
    : BaseTransport(env, uri, authenticator, std::move(options), std::move(onError), std::move(onStatus)),
      tunnelPort_(tunnelPort),
      stream_(kMaxHeldBytes),
      alive_(std::make_shared<bool>(true)) {
    std::string value;
    if (options_) {
        if (options_->Find("secure", value)) secure_ = value == "true";
        if (options_->Find("post_receiver_reports", value)) postReceiverReports_ = value == "true";
        if (options_->Find("backchannel_audio", value)) backchannel_ = value == "supported";
        if (options_->Find("http_version", value)) http10_ = value == "1.0";
        if (options_->Find("user_agent", value)) userAgent_ = value;
        if (options_->Find("TlsCaFile", value)) caFile_ = value;
    }
    stream_.SetHandlers([this](unsigned char* d, unsigned n) { OnRtspData(d, n); },
                        [this](unsigned char ch, unsigned char* d, unsigned n) { OnFrame(ch, d, n); },
                        [this](unsigned char ch, unsigned char* d, unsigned n) { OnFrame(ch, d, n); });
    makeChannel_ = [this](const PlainCredentials& credentials, int authKind) -> ipcam::IHttpChannel* {
        ipcam::IHttpChannel* channel = CreateHttpChannel("CurlContinuousEx", credentials, authKind, std::string());
        if (channel && !caFile_.empty()) channel->SetTlsCaFile(caFile_);
        return channel;
    };
}

CurlTransport::~CurlTransport() {
    *alive_ = false;
    stream_.SetHandlers(nullptr, nullptr, nullptr);
    channels_.clear();
    postSide_.reset();
    getSide_.reset();
    getChannel_.reset();
    if (getHeaders_) curl_slist_free_all(getHeaders_);
    if (statusAliases_) curl_slist_free_all(statusAliases_);
}

std::string CurlTransport::BuildTunnelUrl() const {
    unsigned port = tunnelPort_;
    if (port == 0 && !uri_.port.empty()) {
        const long value = std::strtol(uri_.port.c_str(), nullptr, 10);
        if (value > 0 && value <= 65535) port = static_cast<unsigned>(value);
    }
    if (port == 0) port = uri_.transportType == 7 ? 443 : 80;
    return std::string(secure_ ? "https://" : "http://") + uri_.host + ":" + std::to_string(port) + "/" + uri_.path;
}

bool CurlTransport::MakeCookie(std::string& cookie) {
    unsigned char bytes[16];
    if (!fillRandom || !fillRandom(bytes, sizeof bytes)) return false;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    cookie = Base64(bytes, sizeof bytes).substr(0, 22);
    return cookie.size() == 22;
}

int CurlTransport::Open() {
    firstChallenge_ = true;
    if (!needNew_ && getSide_ && postSide_ && !postSide_->Ended()) {
        getSide_->Start();
        return 0;
    }
    // A new tunnel: a new cookie, new channels, both sides new.
    needNew_ = false;
    postSide_.reset();
    getSide_.reset();
    stream_.Reset();
    SetStatus(kConnectionConnecting, kConnectionErrorNone, false);
    url_ = BuildTunnelUrl();
    std::string cookie;
    if (!MakeCookie(cookie)) {
        const int error = errno;
        LogMessage(75, "CurlTransport: getrandom failed: %s", std::strerror(error));
        SetStatus(kConnectionFailed, kConnectionErrorAddress, false);
        ReportError(kResultNoSocket, "getrandom: " + std::string(std::strerror(error)));
        return kResultNoSocket;
    }
    cookie_ = cookie;
    const PlainCredentials credentials(uri_.userName, uri_.password);
    getChannel_.reset(makeChannel_ ? makeChannel_(credentials, 3) : nullptr);
    ipcam::IHttpChannel* postChannel = makeChannel_ ? makeChannel_(credentials, 3) : nullptr;
    if (!getChannel_ || !postChannel) {
        delete postChannel;
        getChannel_.reset();
        SetStatus(kConnectionFailed, kConnectionErrorAddress, false);
        ReportError(kResultNoSocket, "no HTTP channel for the tunnel");
        return kResultNoSocket;
    }
    getSide_.reset(new ipcam::CRtspOverHttpGetChannel(
        url_, [this](const ipcam::ResponseStatus& s, const ipcam::HeaderMap& h) { return OnResponseStatus(s, h); },
        [this](const char* d, unsigned n) { return OnGetData(d, n); }, [this](void* handle) { ConfigureGet(handle); },
        getChannel_.get(), [this](int code, const char* text, unsigned n) { OnHttpError(code, text, n); }));
    postSide_.reset(new ipcam::CRtspOverHttpPostChannel(
        url_, postChannel,
        [this](void* handle, boost::shared_ptr<ipcam::IPostData> data) { ConfigurePost(handle, data); }));
    postSide_->SetEndCallback([this](int code, const std::string& text) { OnPostEnd(code, text); });
    getSide_->Start();
    return 0;
}

std::vector<std::string> CurlTransport::GetHeaderLines() const {
    std::vector<std::string> lines;
    for (const curl_slist* l = getHeaders_; l; l = l->next) lines.emplace_back(l->data);
    return lines;
}

void CurlTransport::ConfigureGet(void* handle) {
    CURL* curl = static_cast<CURL*>(handle);
    getHandle_ = handle;
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A secure tunnel never leaves TLS.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure_ ? "https" : "http,https");
    const bool http10 = !secure_ && http10_;
    if (secure_) curl_easy_setopt(curl, CURLOPT_USERAGENT, kSecureUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     static_cast<long>(http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));

    if (statusAliases_) curl_slist_free_all(statusAliases_);
    statusAliases_ = curl_slist_append(nullptr, "RTSP/1.0 200 OK");
    curl_easy_setopt(curl, CURLOPT_HTTP200ALIASES, statusAliases_);

    if (getHeaders_) curl_slist_free_all(getHeaders_);
    getHeaders_ = nullptr;
    if (http10) getHeaders_ = Append(getHeaders_, "Host:");
    getHeaders_ = Append(getHeaders_, "User-Agent: " + (userAgent_.empty() ? std::string(kUserAgent) : userAgent_));
    getHeaders_ = Append(getHeaders_, "CSeq: 1");
    getHeaders_ = Append(getHeaders_, "x-sessioncookie: " + cookie_);
    getHeaders_ = Append(getHeaders_, "Accept: application/x-rtsp-tunnelled");
    getHeaders_ = Append(getHeaders_, "Pragma: no-cache");
    getHeaders_ = Append(getHeaders_, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, getHeaders_);
}

bool CurlTransport::OnResponseStatus(const ipcam::ResponseStatus& status, const ipcam::HeaderMap& headers) {
    const unsigned code = status.statusCode;
    if (code >= 300 && code < 400 && headers.count("Location")) {
        // libcurl follows it within the transfer; the answer after it tells.
        return false;
    }
    if (code == 401) {
        bool digest = false;
        bool basic = false;
        if (getSide_) {
            for (const std::string& challenge : getSide_->Challenges()) {
                if (IsScheme(challenge, "Digest")) digest = true;
                if (IsScheme(challenge, "Basic")) basic = true;
            }
            if (digest)
                getSide_->authenticationKind = 2;
            else if (basic)
                getSide_->authenticationKind = 1;
        }
        if (firstChallenge_) {
            firstChallenge_ = false;
            SetStatus(kConnectionStartingOver, kConnectionErrorNone, true);
        } else {
            SetStatus(kConnectionFailed, kConnectionErrorCredentials, true);
            ReportError(401, "Unauthorized");
        }
        return false;
    }
    if (code == 200) {
        if (postSide_) {
            postSide_->serverHttpVersion = status.version;
            // The POST goes where the GET was answered (after any redirect).
            char* effective = nullptr;
            if (getHandle_ && curl_easy_getinfo(static_cast<CURL*>(getHandle_), CURLINFO_EFFECTIVE_URL, &effective) ==
                                  CURLE_OK &&
                effective && *effective)
                postSide_->SetUrl(effective);
        }
        SetStatus(kConnectionUp, kConnectionErrorNone, true);
        return false;
    }
    ReportError(static_cast<int>(code), "Curl Transport Get Response : " + status.reason);
    return false;
}

bool CurlTransport::OnGetData(const char* data, unsigned length) {
    if (!data || length == 0) return false;
    std::shared_ptr<bool> alive = alive_;
    const bool kept = stream_.Feed(reinterpret_cast<const unsigned char*>(data), length);
    if (!*alive) return false;
    if (!kept) {
        LogMessage(50, "CurlTransport(%s): more than %u bytes without a complete message", uri_.host.c_str(),
                   static_cast<unsigned>(kMaxHeldBytes));
        ReportError(kResultBadReply, "Curl Transport Get : more than 131072 bytes without a complete message");
    }
    return false;
}

void CurlTransport::OnHttpError(int code, const char* text, unsigned) {
    if (code == 0) return;
    SetStatus(kConnectionFailed, kConnectionErrorLost, false);
    ReportError(code, text ? std::string(text) : std::string());
}

void CurlTransport::OnRtspData(unsigned char* data, unsigned length) { DeliverRtsp(data, length); }

void CurlTransport::OnFrame(unsigned char channel, unsigned char* data, unsigned length) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    // A copy: the sink may unregister the record while it runs.
    std::shared_ptr<SubsessionRecord> hold = it->second;
    if (hold->rtpChannel == channel)
        hold->DeliverRtp(data, length);
    else
        hold->DeliverRtcp(data, length);
}

bool CurlTransport::RegisterSubsession(std::shared_ptr<SubsessionRecord> record) {
    if (!record) return false;
    UnregisterSubsession(record);
    if (record->rtpChannel >= 0) channels_[static_cast<unsigned>(record->rtpChannel)] = record;
    if (record->rtcpChannel >= 0) channels_[static_cast<unsigned>(record->rtcpChannel)] = record;
    return true;
}

void CurlTransport::UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) {
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->second == record)
            it = channels_.erase(it);
        else
            ++it;
    }
}

int CurlTransport::SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) {
    AttachClient(client);
    if (!postSide_ || !data) return 0;
    const std::string text = Base64(data, length);
    if (!postSide_->Send(text)) return 0;
    return static_cast<int>(text.size());
}

int CurlTransport::SendInterleaved(const unsigned char* data, unsigned length, unsigned char channel) {
    if (!postSide_ || !data) return 0;
    if (!postReceiverReports_ && !backchannel_) return 0;
    // The frame's length field has 16 bits.
    if (length > 65535) return 0;
    const unsigned char head[4] = {'$', channel, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xFF)};
    return postSide_->Send(Base64(head, 4) + Base64(data, length)) ? 1 : 0;
}

void CurlTransport::ConfigurePost(void* handle, boost::shared_ptr<ipcam::IPostData> data) {
    CURL* curl = static_cast<CURL*>(handle);
    const int kind = getSide_ ? getSide_->authenticationKind : 3;
    if (kind == 1) curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    if (kind == 2) curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure_ ? "https" : "http,https");
    bool http10 = false;
    if (secure_) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kSecureUserAgent);
    } else {
        http10 = (postSide_ && postSide_->serverHttpVersion == 0) || http10_;
    }
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     static_cast<long>(http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
    std::vector<std::string> lines;
    if (http10) lines.push_back("Host:");
    lines.push_back("Content-Length: " + std::to_string(ipcam::CRtspOverHttpPostChannel::kBodyLength));
    lines.push_back("Transfer-Encoding:");
    const char* const common[] = {"Expires: Sun, 9 Jan 1972 00:00:00 GMT", "Pragma: no-cache", "Cache-Control: no-cache",
                                  "Accept:", "CSeq: 1", "Expect:", "User-Agent: e (LIVE555 Streaming Media v2016.11.28)"};
    for (const char* line : common) lines.push_back(line);
    lines.push_back("x-sessioncookie: " + cookie_);
    lines.push_back("Content-Type: application/x-rtsp-tunnelled");
    lines.push_back("Pragma: no-cache");
    lines.push_back("Cache-Control: no-cache");
    lines.push_back("Expires: Sun, 9 Jan 1972 00:00:00 GMT");
    if (data) data->SetHeaders(lines, ipcam::CRtspOverHttpPostChannel::kBodyLength);
}

void CurlTransport::OnPostEnd(int code, const std::string& text) {
    LogMessage(50, "CurlTransport(%s): the tunnel's POST ended (%d %s)", uri_.host.c_str(), code, text.c_str());
    SetStatus(kConnectionFailed, kConnectionErrorLost, false);
    ReportError(code != 0 ? code : kResultConnectionLost, "Curl Transport Post : " + text);
}

void CurlTransport::ResetTransport() {
    BaseTransport::ResetTransport();
    // The sides may be further up this very call (a reply handler runs inside the GET's data
    // call-back): their transfers end now, the objects go at the next Open or with the transport.
    if (getChannel_) getChannel_->Cancel();
    if (postSide_ && postSide_->Channel()) postSide_->Channel()->Cancel();
    stream_.Reset();
    needNew_ = true;
}

void RegisterCurlTransport() {
    SetTunnelTransportMaker([](UsageEnvironment& env, const ContentStreamUri& uri, uint16_t tunnelPort,
                               Authenticator& authenticator, std::shared_ptr<Options> options,
                               BaseTransport::ErrorCallback onError, BaseTransport::StatusCallback onStatus) {
        return std::make_shared<CurlTransport>(env, uri, tunnelPort, authenticator, std::move(options),
                                               std::move(onError), std::move(onStatus));
    });
}

}  // namespace transport
