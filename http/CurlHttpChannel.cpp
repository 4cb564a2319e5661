#include "http/CurlHttpChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "http/HttpRequestExecutor.h"
#include "http/PostedCalls.h"
#include "core/Log.h"

namespace ipcam {

// The easy handle and the channel that libcurl's call-backs reach. The executor's record holds
// the box through the handle, so a call-back that runs after the channel is gone finds no
// channel and ends the transfer instead of touching freed memory.
struct CCurlHttpChannel::HandleBox {
    CURL* curl = nullptr;
    CCurlHttpChannel* channel = nullptr;
    // The set-up of the current transfer: it holds the request's body and header objects, whose
    // memory libcurl reads while the transfer runs.
    HttpSetup keepAlive;
    // Set while a cancelled transfer of this handle is still inside libcurl (cancelled from one
    // of its own call-backs): its remaining call-backs end it instead of reaching the channel.
    bool suspended = false;
    // libcurl writes here when a transfer fails, possibly after the channel is gone.
    char errorText[CURL_ERROR_SIZE] = {0};
    ~HandleBox() {
        if (curl) curl_easy_cleanup(curl);
    }
};

namespace {

const char* const kAcceptKey = "AcceptHttpCode=";
const size_t kAcceptKeyLength = 15;
const char* const kCaFileKey = "TlsCaFile=";

curl_slist* BuildList(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) break;
        list = grown;
    }
    return list;
}

// Options that keep a transfer safe whatever a request's set-up did: certificates are always
// verified, no proxy is taken from the environment, redirects stay few.
void ApplySafetyOptions(CURL* curl, const std::string& caFile) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
}

std::string Trim(const std::string& text) {
    std::string::size_type begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    std::string::size_type end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::vector<unsigned short> ParseAcceptHttpCodes(const std::string& optionText) {
    std::vector<unsigned short> codes;
    std::string::size_type from = 0;
    while (from + kAcceptKeyLength <= optionText.size()) {
        std::string::size_type at = optionText.find(kAcceptKey, from);
        if (at == std::string::npos) break;
        const char* number = optionText.c_str() + at + kAcceptKeyLength;
        long long value = strtoll(number, nullptr, 10);
        unsigned short code = static_cast<unsigned short>(static_cast<unsigned long long>(value) & 0xFFFFu);
        if (code >= 100 && code < 600) codes.push_back(code);
        from = at + kAcceptKeyLength + 1;
    }
    return codes;
}

std::string ParseTlsCaFile(const std::string& optionText) {
    std::string::size_type at = optionText.find(kCaFileKey);
    if (at == std::string::npos) return std::string();
    at += strlen(kCaFileKey);
    std::string::size_type end = optionText.find(',', at);
    return Trim(optionText.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

std::string RedactUrl(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    std::string::size_type authority = scheme == std::string::npos ? 0 : scheme + 3;
    std::string::size_type end = url.find_first_of("/?#", authority);
    std::string::size_type at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

// ---------------------------------------------------------------------------------------------
// Request data objects

CCurlHttpHeaders::CCurlHttpHeaders(const boost::weak_ptr<CURL>& handle, const std::vector<std::string>& lines)
    : handle_(handle), list_(BuildList(lines)) {}

CCurlHttpHeaders::~CCurlHttpHeaders() { curl_slist_free_all(list_); }

void CCurlHttpHeaders::Apply() {
    boost::shared_ptr<CURL> handle = handle_.lock();
    if (handle) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list_);
}

CCurlPostData::~CCurlPostData() { curl_slist_free_all(list); }

void CCurlPostData::SetHeaders(const std::vector<std::string>& newLines, unsigned int newSize) {
    lines = newLines;
    size = newSize;
    if (!newLines.empty()) {
        curl_slist_free_all(list);
        list = BuildList(newLines);
    }
}

void CCurlPostData::SetReadFunction(curl_read_callback function, void* userData) {
    read = function;
    user = userData;
}

void CCurlPostData::SetSeekFunction(curl_seek_callback function, void* userData) {
    seek = function;
    user = userData;
}

CCurlPutData::~CCurlPutData() { curl_slist_free_all(list); }

void CCurlPutData::SetBody(std::string text) {
    body = std::move(text);
    position = 0;
}

void CCurlPutData::SetHeaders(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    curl_slist_free_all(list);
    list = BuildList(lines);
}

size_t CCurlPutData::OnRead(char* buffer, size_t size, size_t count, void* data) {
    CCurlPutData* put = static_cast<CCurlPutData*>(data);
    if (!put || put->position >= put->body.size()) return 0;
    size_t room = size * count;
    size_t n = std::min(room, put->body.size() - put->position);
    memcpy(buffer, put->body.data() + put->position, n);
    put->position += static_cast<uint32_t>(n);
    return n;
}

namespace {
// An authentication round or a redirect makes libcurl send the body again from the start.
int OnSeekPut(void* data, curl_off_t offset, int origin) {
    CCurlPutData* put = static_cast<CCurlPutData*>(data);
    if (!put || origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > put->body.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    put->position = static_cast<uint32_t>(offset);
    return CURL_SEEKFUNC_OK;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// The channel

CCurlHttpChannel::CCurlHttpChannel(const PlainCredentials& credentials, int authKind, const std::string& optionText)
    : box_(boost::make_shared<HandleBox>()), alive_(boost::make_shared<bool>(true)) {
    errorText_ = box_->errorText;
    errorText_[0] = 0;
    box_->channel = this;
    box_->curl = curl_easy_init();
    if (!box_->curl) {
        LogMessage(75, "HTTP channel: curl_easy_init failed");
        return;
    }
    // The handle shares the box's life: whoever holds the handle keeps the box.
    handle_ = boost::shared_ptr<CURL>(box_, box_->curl);
    accepted_ = ParseAcceptHttpCodes(optionText);
    caFile_ = ParseTlsCaFile(optionText);

    CURL* curl = box_->curl;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!credentials.user.empty() || !credentials.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    ApplySafetyOptions(curl, caFile_);
    long auth = authKind == 1 ? CURLAUTH_BASIC : authKind == 2 ? CURLAUTH_DIGEST : CURLAUTH_ANY;
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, auth);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, box_.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::OnBodyData);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, box_.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CCurlHttpChannel::OnHeaderLine);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, box_.get());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CCurlHttpChannel::OnOpenSocket);

    // Bound to the member, so the call is virtual and reaches a subclass's override.
    completion_ = boost::bind(&CCurlHttpChannel::OnComplete, this, boost::placeholders::_1);
}

CCurlHttpChannel::~CCurlHttpChannel() {
    CancelReports();
    Cancel();
    // Call-backs still running inside libcurl (a stream closed from its own data call-back)
    // now find no channel.
    box_->channel = nullptr;
    *alive_ = false;
}

bool CCurlHttpChannel::IsAccepted(long status) const {
    if (status == 200 || status == 204) return true;
    for (unsigned short code : accepted_) {
        if (code == status) return true;
    }
    return false;
}

std::string CCurlHttpChannel::LogName() const {
    return url_.empty() ? std::string("HttpChannel") : RedactUrl(url_);
}

void CCurlHttpChannel::SetOption(int option, bool enabled) {
    if (option != 0 || !handle_) return;
    curl_easy_setopt(handle_.get(), CURLOPT_FRESH_CONNECT, enabled ? 0L : 1L);
}

void CCurlHttpChannel::SetCredential(int kind, const std::string& text) {
    if (!handle_) return;
    if (kind == 1) curl_easy_setopt(handle_.get(), CURLOPT_USERNAME, text.c_str());
    if (kind == 2) curl_easy_setopt(handle_.get(), CURLOPT_PASSWORD, text.c_str());
}

void CCurlHttpChannel::SetTlsCaFile(const std::string& path) {
    caFile_ = path;
    if (!handle_) return;
    // An empty path goes back to the system's CA store (verification stays on either way).
    curl_easy_setopt(handle_.get(), CURLOPT_CAINFO, caFile_.empty() ? nullptr : caFile_.c_str());
}

void CCurlHttpChannel::Execute(std::string url, long connectTimeoutSeconds, long timeoutSeconds,
                               const HttpSetup& setup, const HttpHeaderCallback& header,
                               const HttpResponseCallback& response, const HttpErrorCallback& error) {
    EnterExecute(url, connectTimeoutSeconds, timeoutSeconds, setup, header, response, error);
}

void CCurlHttpChannel::EnterExecute(std::string& url, long connectTimeoutSeconds, long timeoutSeconds,
                                    const HttpSetup& setup, const HttpHeaderCallback& header,
                                    const HttpResponseCallback& response, const HttpErrorCallback& error) {
    if (!IsIdle()) {
        // The pending transfer stays as it is; the refused call hears about it on its own call-back.
        refusalCode_ = kHttpRefusedBusy;
        ScheduleReport(kHttpRefusedBusy, error, false);
        return;
    }
    url_ = std::move(url);
    header_ = header;
    response_ = response;
    error_ = error;
    body_.clear();
    status_ = 0;
    bodyOverflow_ = false;
    errorText_[0] = 0;
    if (!handle_) {
        requestId_ = -1;
        refusalCode_ = kHttpRefusedExecutorFull;
        ScheduleReport(kHttpRefusedExecutorFull, error_, true);
        return;
    }
    CURL* curl = handle_.get();
    box_->keepAlive = setup;
    try {
        if (setup) setup(curl);
    } catch (...) {
        Reset();
        throw;
    }
    ApplySafetyOptions(curl, caFile_);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    if (noTimeout_) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    } else if (timeoutSeconds != 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());

    int id = -1;
    try {
        HandleBox* box = box_.get();  // the executor's record holds the box through the handle
        id = GetCurlHttpRequestExe().AddRequest(handle_, completion_, [box]() { box->suspended = false; });
    } catch (const std::bad_cast&) {
        LogMessage(75, "%s no HTTP executor", LogName().c_str());
    }
    if (id < 1) {
        requestId_ = -1;
        refusalCode_ = kHttpRefusedExecutorFull;
        ScheduleReport(kHttpRefusedExecutorFull, error_, true);
        return;
    }
    requestId_ = id;
}

void CCurlHttpChannel::Cancel() {
    if (requestId_ >= 1) {
        try {
            if (GetCurlHttpRequestExe().RemoveRequest(requestId_)) box_->suspended = true;
        } catch (const std::bad_cast&) {
        }
    }
    CancelReports();
    if (!url_.empty() || requestId_ != 0) Reset();
}

int CCurlHttpChannel::Resume() {
    if (handle_) curl_easy_pause(handle_.get(), CURLPAUSE_CONT);
    return 0;
}

boost::shared_ptr<IPutData> CCurlHttpChannel::CreatePutData() { return boost::make_shared<CCurlPutData>(); }

boost::shared_ptr<IPostData> CCurlHttpChannel::CreatePostData() { return boost::make_shared<CCurlPostData>(); }

boost::shared_ptr<IHttpHeaders> CCurlHttpChannel::CreateHeaders(const std::vector<std::string>& lines) {
    return boost::make_shared<CCurlHttpHeaders>(boost::weak_ptr<CURL>(handle_), lines);
}

void CCurlHttpChannel::Reset() {
    requestId_ = 0;
    url_.clear();
    response_.clear();
    error_.clear();
    body_.clear();
    status_ = 0;
}

// --- refusal reports ---------------------------------------------------------------------------

void CCurlHttpChannel::ScheduleReport(unsigned short code, const HttpErrorCallback& error, bool resetBefore) {
    unsigned int key = nextReportKey_++;
    Report& report = reports_[key];
    report.code = code;
    report.error = error;
    report.resetBefore = resetBefore;
    report.taskId = http_detail::ScheduleAfterMs(kHttpRefusalDelayMs, [this, key]() { RunReport(key); });
    if (report.taskId >= 1) return;
    // The timer table is full: report at the next pass instead of leaving the caller waiting.
    LogMessage(50, "%s refusal %u reported without delay (timer limit reached)", LogName().c_str(),
               static_cast<unsigned>(code));
    boost::weak_ptr<bool> alive(alive_);
    http_detail::PostCall([this, alive, key]() -> bool {
        boost::shared_ptr<bool> living = alive.lock();
        if (living && *living) RunReport(key);
        return false;
    });
}

void CCurlHttpChannel::RunReport(unsigned int key) {
    auto it = reports_.find(key);
    if (it == reports_.end()) return;
    Report report = it->second;
    reports_.erase(it);
    if (report.resetBefore) Reset();
    // Last: the call-back may delete this channel.
    ReportRefusal(report.code, report.error);
}

void CCurlHttpChannel::ReportRefusal(unsigned short code, const HttpErrorCallback& error) {
    if (error) error(code, "", 1);
}

void CCurlHttpChannel::CancelReports() {
    std::map<unsigned int, Report> reports;
    reports.swap(reports_);
    for (const auto& entry : reports) http_detail::CancelTask(entry.second.taskId);
}

// --- completion --------------------------------------------------------------------------------

CCurlHttpChannel::Outcome CCurlHttpChannel::TakeOutcome(CURLcode code) {
    Outcome outcome;
    outcome.code = code;
    CURL* curl = handle_.get();
    long status = 0;
    if (curl) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    outcome.status = status;
    status_ = static_cast<unsigned short>(status);
    outcome.accepted = code == CURLE_OK && IsAccepted(status);
    if (curl) {
        char* primary = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primary) == CURLE_OK && primary && *primary) {
            primaryAddress_ = primary;
        }
        if (code == CURLE_OK) {
            char* effective = nullptr;
            if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
                effectiveUrl_ = effective;
            }
        }
        if (outcome.accepted) {
            if (localAddress_.empty()) {
                char* local = nullptr;
                if (curl_easy_getinfo(curl, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local) localAddress_ = local;
            }
            long redirects = 0;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
            redirected_ = redirects > 0 ? 1 : 0;
        }
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        LogMessage(75, "%s TLS certificate not accepted (%s); %s", LogName().c_str(),
                   errorText_[0] ? errorText_ : curl_easy_strerror(code),
                   caFile_.empty() ? "set \"TlsCaFile\" to the camera's certificate or its CA"
                                   : "check \"TlsCaFile\"");
    }
    body_.push_back('\0');
    outcome.body.swap(body_);
    outcome.response.swap(response_);
    outcome.error.swap(error_);
    outcome.url = url_;
    Reset();
    return outcome;
}

bool CCurlHttpChannel::OnComplete(CURLcode code) {
    Outcome outcome = TakeOutcome(code);
    const char* data = outcome.body.data();
    unsigned int length = static_cast<unsigned int>(outcome.body.size());
    if (code != CURLE_OK) {
        if (!outcome.error) return false;
        bool result = outcome.error(static_cast<unsigned short>(code), data, length);
        return code == CURLE_RECV_ERROR ? true : result;
    }
    if (outcome.accepted) {
        if (!outcome.response) return false;
        return outcome.response(data, length);
    }
    if (!outcome.error) return false;
    return outcome.error(static_cast<unsigned short>(outcome.status), data, length);
}

// --- libcurl call-backs --------------------------------------------------------------------------

size_t CCurlHttpChannel::OnBodyData(char* data, size_t size, size_t count, void* box) {
    CCurlHttpChannel* channel = static_cast<HandleBox*>(box)->channel;
    size_t n = size * count;
    if (!channel || n == 0 || static_cast<HandleBox*>(box)->suspended) return 0;
    if (channel->body_.size() + n > kHttpBodyLimit) {
        if (!channel->bodyOverflow_) {
            LogMessage(75, "%s answer longer than %u bytes, transfer ended", channel->LogName().c_str(),
                       static_cast<unsigned>(kHttpBodyLimit));
        }
        channel->bodyOverflow_ = true;
        return 0;
    }
    channel->body_.insert(channel->body_.end(), data, data + n);
    return n;
}

size_t CCurlHttpChannel::OnChunk(char* data, size_t size, size_t count, void* box) {
    HandleBox* handleBox = static_cast<HandleBox*>(box);
    CCurlHttpChannel* channel = handleBox->channel;
    size_t n = size * count;
    if (!channel || handleBox->suspended) return 0;
    if (channel->response_) {
        // Exceptions must not unwind through libcurl.
        try {
            HttpResponseCallback response = channel->response_;
            response(data, static_cast<unsigned int>(n));
        } catch (const std::exception& e) {
            LogMessage(75, "%s data call-back failed: %s", channel->LogName().c_str(), e.what());
            return 0;
        } catch (...) {
            return 0;
        }
    }
    // The call-back may have closed the stream (and deleted the channel) or cancelled it.
    return handleBox->channel && !handleBox->suspended ? n : 0;
}

size_t CCurlHttpChannel::OnHeaderLine(char* line, size_t size, size_t count, void* box) {
    HandleBox* handleBox = static_cast<HandleBox*>(box);
    CCurlHttpChannel* channel = handleBox->channel;
    size_t n = size * count;
    if (!channel || handleBox->suspended) return 0;
    if (channel->header_) {
        try {
            HttpHeaderCallback header = channel->header_;
            header(line, static_cast<unsigned int>(n));
        } catch (const std::exception& e) {
            LogMessage(75, "%s header call-back failed: %s", channel->LogName().c_str(), e.what());
            return 0;
        } catch (...) {
            return 0;
        }
    }
    return handleBox->channel && !handleBox->suspended ? n : 0;
}

curl_socket_t CCurlHttpChannel::OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// ---------------------------------------------------------------------------------------------
// Continuous channels

CCurlContinuousChannel::CCurlContinuousChannel(const PlainCredentials& credentials, int authKind,
                                               const std::string& optionText)
    : CCurlHttpChannel(credentials, authKind, optionText) {
    accepted_.clear();  // a stream accepts 200 and 204 only
    noTimeout_ = true;
    if (handle_) {
        curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, box_.get());
        curl_easy_setopt(handle_.get(), CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::OnChunk);
    }
}

CCurlContinuousChannel::~CCurlContinuousChannel() = default;

void CCurlContinuousChannel::Execute(std::string url, long connectTimeoutSeconds, long timeoutSeconds,
                                     const HttpSetup& setup, const HttpHeaderCallback& header,
                                     const HttpResponseCallback& response, const HttpErrorCallback& error) {
    // A stream runs for as long as the camera sends: no transfer time-out, whatever is asked.
    EnterExecute(url, connectTimeoutSeconds, timeoutSeconds, setup, header, response, error);
}

CCurlContinuousChannelEx::CCurlContinuousChannelEx(const PlainCredentials& credentials, int authKind,
                                                   const std::string& optionText)
    : CCurlHttpChannel(credentials, authKind, optionText) {
    accepted_.clear();
    if (handle_) {
        curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, box_.get());
        curl_easy_setopt(handle_.get(), CURLOPT_WRITEFUNCTION, &CCurlHttpChannel::OnChunk);
    }
}

CCurlContinuousChannelEx::~CCurlContinuousChannelEx() = default;

bool CCurlContinuousChannelEx::OnComplete(CURLcode code) {
    // The error text first: a set-up may have given libcurl a buffer of its own.
    std::string text = errorText_;
    if (text.empty() && code != CURLE_OK) text = curl_easy_strerror(code);
    Outcome outcome = TakeOutcome(code);
    if (code == CURLE_OK && outcome.accepted) {
        if (!outcome.response) return false;
        return outcome.response(outcome.body.data(), static_cast<unsigned int>(outcome.body.size()));
    }
    if (!outcome.error) return false;
    unsigned short reported = code != CURLE_OK ? static_cast<unsigned short>(code)
                                               : static_cast<unsigned short>(outcome.status);
    return outcome.error(reported, text.c_str(), static_cast<unsigned int>(text.size()));
}

void CCurlContinuousChannelEx::ReportRefusal(unsigned short code, const HttpErrorCallback& error) {
    if (!error) return;
    const char* text = code == kHttpRefusedBusy ? "HTTP channel busy" : "HTTP executor full";
    error(code, text, static_cast<unsigned int>(strlen(text)));
}

}  // namespace ipcam

// ---------------------------------------------------------------------------------------------

ipcam::IHttpChannel* CreateHttpChannel(const char* kind, const PlainCredentials& credentials, int authKind,
                                       const std::string& optionText) {
    std::string name(kind ? kind : "");
    ipcam::CCurlHttpChannel* channel = nullptr;
    if (name == "cURL") {
        channel = new ipcam::CCurlHttpChannel(credentials, authKind, optionText);
    } else if (name == "CurlContinuous") {
        channel = new ipcam::CCurlContinuousChannel(credentials, authKind, optionText);
    } else if (name == "CurlContinuousEx") {
        channel = new ipcam::CCurlContinuousChannelEx(credentials, authKind, optionText);
    } else {
        throw std::invalid_argument(name + " is an unknown channel type.");
    }
    if (!channel->IsValid()) {
        delete channel;
        return nullptr;
    }
    return channel;
}

namespace {
// What every set-up clears, so that no transfer inherits the method or body of the one before.
void ClearMethod(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
}
}  // namespace

void SetupGetRequest(void* handle) {
    if (!handle) return;
    ClearMethod(static_cast<CURL*>(handle));
}

void SetupDeleteRequest(void* handle) {
    if (!handle) return;
    CURL* curl = static_cast<CURL*>(handle);
    ClearMethod(curl);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
}

void SetupPutRequest(void* handle, const boost::shared_ptr<ipcam::IPutData>& data) {
    ipcam::CCurlPutData* put = dynamic_cast<ipcam::CCurlPutData*>(data.get());
    if (!handle || !put) return;
    CURL* curl = static_cast<CURL*>(handle);
    ClearMethod(curl);
    put->position = 0;  // a retried PUT sends its whole body again
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(put->body.size()));
    curl_easy_setopt(curl, CURLOPT_READDATA, put);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ipcam::CCurlPutData::OnRead);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, put);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &ipcam::OnSeekPut);
    if (put->list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, put->list);
}

void SetupPostFieldsRequest(void* handle, const boost::shared_ptr<ipcam::SPostHeadersAndBody>& post) {
    if (!handle || !post) return;
    CURL* curl = static_cast<CURL*>(handle);
    ClearMethod(curl);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Copied, so the body cannot go away under a running transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, post->body.data());
    if (post->headers) post->headers->Apply();
}

void SetupStreamedPostRequest(void* handle, const boost::shared_ptr<ipcam::IPostData>& data) {
    ipcam::CCurlPostData* post = dynamic_cast<ipcam::CCurlPostData*>(data.get());
    if (!handle || !post) return;
    CURL* curl = static_cast<CURL*>(handle);
    ClearMethod(curl);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (!post->read) {
        // Without a source the body is empty (libcurl's default would read standard input).
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        if (post->list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post->list);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, post->read);
    curl_easy_setopt(curl, CURLOPT_READDATA, post->user);
    if (post->seek) {
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, post->seek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, post->user);
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     post->size ? static_cast<curl_off_t>(post->size) : static_cast<curl_off_t>(-1));
    if (post->list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post->list);
}
