/*
 * Runs the two halves of an RTSP tunnel on HTTP channels, both driven by call-backs from the
 * channel's transfer. On the download half, header lines build up a status and a header map, which
 * are handed over at the blank line; body bytes then pass through untouched. On the upload half,
 * texts wait in a queue that libcurl's read call-back drains, pausing when it runs dry and resumed
 * by the next text. An error or an answer ends the upload for good. The call-backs hold the raw
 * object pointer, so each destructor cancels its channel first.
 */
#include "tunnel/RtspOverHttp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"

namespace ipcam {

namespace {

// The line need not end in a null byte, so the length is checked before memcmp reads the prefix's
// bytes.
bool StartsWith(const char* line, unsigned length, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(line, prefix, n) == 0;
}

std::string TrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// When one name is the start of the other, the shorter sorts first. The casts matter because
// tolower is undefined for negative char values.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Only the first two blanks separate fields, so the reason may hold more: in "HTTP/1.0 404 Not
// Found\r\n" the blanks at 8 and 12 give code 404 and reason "Not Found".
ResponseStatus ParseResponseStatus(const char* line, unsigned length) {
    ResponseStatus status;
    if (!line) return status;
    unsigned crlf = 0;
    while (crlf + 1 < length && !(line[crlf] == '\r' && line[crlf + 1] == '\n')) ++crlf;
    // Comparing crlf + 1 instead of length - 1 keeps a length of 0 from wrapping round to a huge
    // value.
    if (crlf + 1 >= length) return status;
    const char* end = line + crlf;
    const char* first = static_cast<const char*>(std::memchr(line, ' ', crlf));
    if (!first) return status;
    const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
    if (!second) return status;

    const std::string head(line, first);
    std::string name = "HTTP";
    std::string version = "1.0";
    const size_t slash = head.find('/');
    if (slash != std::string::npos) {
        name = head.substr(0, slash);
        version = head.substr(slash + 1);
    }
    if (name == "RTSP") status.protocol = 1;
    if (version == "1.1") status.version = 1;
    // atoi over the code's own text only, kept in 16 bits.
    const std::string code(first + 1, second);
    status.statusCode = static_cast<uint16_t>(std::atoi(code.c_str()));
    status.reason.assign(second + 1, end);
    return status;
}

// ---- GET ------------------------------------------------------------------------------------

CRtspOverHttpGetChannel::CRtspOverHttpGetChannel(const std::string& url, StatusCallback onStatus, DataCallback onData,
                                                 SetupCallback setup, IHttpChannel* channel, ErrorCallback onError)
    : channel_(channel),
      onError_(std::move(onError)),
      onStatus_(std::move(onStatus)),
      onData_(std::move(onData)),
      setup_(std::move(setup)),
      url_(url) {}

// The channel is cancelled but not deleted, as this class does not own it. The owner then hears of
// the closing through the error call-back, with code 0.
CRtspOverHttpGetChannel::~CRtspOverHttpGetChannel() {
    if (channel_) channel_->Cancel();
    if (onError_) onError_(0, "closed", 6);
}

void CRtspOverHttpGetChannel::Start() {
    if (!channel_) return;
    channel_->Execute(
        url_, kConnectTimeoutSeconds, 0, setup_,
        [this](const char* line, unsigned length) { OnHeader(line, length); },
        [this](const char* data, unsigned length) { return OnData(data, length); },
        [this](unsigned short code, const char* text, unsigned length) { return OnError(code, text, length); });
}

bool CRtspOverHttpGetChannel::OnHeader(const char* line, unsigned length) {
    if (!line) return false;
    // A status line starts a new block, so the fields and challenges of an earlier answer, such as
    // a 401 before a 200, are dropped here.
    if (length > 13 && (StartsWith(line, length, "HTTP/") || StartsWith(line, length, "RTSP/"))) {
        headers_.clear();
        challenges_.clear();
        status_ = ParseResponseStatus(line, length);
        return false;
    }
    std::string text;
    text.reserve(length);
    for (unsigned i = 0; i < length; ++i)
        if (line[i] != '\r' && line[i] != '\n') text.push_back(line[i]);
    const size_t colon = text.find(':');
    if (!text.empty() && colon != std::string::npos) {
        const std::string name = text.substr(0, colon);
        std::string value = TrimBlanks(text.substr(colon + 1));
        if (value.size() > kMaxValue) value.resize(kMaxValue);
        // Neither name sorting before the other means they are equal whatever their case.
        // Challenges get their own list because the map keeps just the first value of a repeated
        // name.
        if (HeaderNameLess()(name, "WWW-Authenticate") == HeaderNameLess()("WWW-Authenticate", name) &&
            challenges_.size() < kMaxHeaders)
            challenges_.push_back(value);
        if (headers_.size() < kMaxHeaders) headers_.emplace(name, value);
    }
    // A bare CR LF is 2 bytes long and closes the block; the status call-back's result goes back
    // to the caller.
    if (length <= 2) return onStatus_ ? onStatus_(status_, headers_) : false;
    return false;
}

bool CRtspOverHttpGetChannel::OnData(const char* data, unsigned length) { return onData_ ? onData_(data, length) : false; }

bool CRtspOverHttpGetChannel::OnError(unsigned short code, const char* text, unsigned length) {
    // Statuses at the end of a transfer were already seen in their header block.
    if (code < 200 && onError_) onError_(code, text ? text : "", length);
    return false;
}

// ---- POST -----------------------------------------------------------------------------------

CRtspOverHttpPostChannel::CRtspOverHttpPostChannel(const std::string& url, IHttpChannel* channel, SetupCallback setup)
    : url_(url), channel_(channel), setup_(std::move(setup)) {}

CRtspOverHttpPostChannel::~CRtspOverHttpPostChannel() {
    if (channel_) channel_->Cancel();
    setup_.clear();
    channel_.reset();
    postData_.reset();
}

bool CRtspOverHttpPostChannel::Send(const std::string& text) {
    if (ended_ || !channel_) return false;
    // The limit itself is allowed: with 1048000 bytes waiting, a text of 576 is taken and one of
    // 577 refused.
    if (queuedBytes_ + text.size() > kMaxQueuedBytes) {
        LogMessage(50, "RTSP tunnel POST: %u bytes waiting, text of %u bytes refused",
                   static_cast<unsigned>(queuedBytes_), static_cast<unsigned>(text.size()));
        return false;
    }
    // The first text starts the request; later ones feed the same body, since postData_ stays set.
    if (!postData_) {
        postData_ = channel_->CreatePostData();
        if (!postData_) return false;
        postData_->SetReadFunction(&CRtspOverHttpPostChannel::OnRead, this);
        postData_->SetSeekFunction(&CRtspOverHttpPostChannel::OnSeek, this);
        boost::shared_ptr<IPostData> data = postData_;
        channel_->Execute(
            url_, kConnectTimeoutSeconds, 0, [this, data](void* handle) { ConfigureRequest(handle, data); },
            HttpHeaderCallback(), [this](const char* d, unsigned n) { return OnAnswer(d, n); },
            [this](unsigned short code, const char* t, unsigned n) { return OnError(code, t, n); });
        // Execute may report a failure before it returns; the text must not then enter a queue
        // that End has already cleared.
        if (ended_) return false;
    }
    // The text must be queued before Resume, or the read call-back could find the queue empty and
    // pause again.
    queue_.push_back(text);
    queuedBytes_ += text.size();
    channel_->Resume();
    return true;
}

// Hands out at most one text per call. A text of 300 bytes read through a 128-byte buffer leaves
// as 128, 128 and 44 bytes, then is removed and the offset returns to 0.
size_t CRtspOverHttpPostChannel::OnRead(char* buffer, size_t size, size_t count, void* user) {
    CRtspOverHttpPostChannel* self = static_cast<CRtspOverHttpPostChannel*>(user);
    if (!self || self->bodyLeft_ == 0) return 0;
    // Returning 0 here would tell libcurl that the body is complete; a pause keeps the request
    // open.
    if (self->queue_.empty()) return CURL_READFUNC_PAUSE;
    const std::string& front = self->queue_.front();
    size_t n = size * count;
    if (n > front.size() - self->readOffset_) n = front.size() - self->readOffset_;
    if (n > self->bodyLeft_) n = static_cast<size_t>(self->bodyLeft_);
    std::memcpy(buffer, front.data() + self->readOffset_, n);
    self->readOffset_ += static_cast<uint32_t>(n);
    self->bodyLeft_ -= n;
    // A text counts in full towards queuedBytes_ until its last byte is copied.
    if (self->readOffset_ >= front.size()) {
        self->queuedBytes_ -= front.size();
        self->queue_.pop_front();
        self->readOffset_ = 0;
    }
    return n;
}

int CRtspOverHttpPostChannel::OnSeek(void*, curl_off_t, int) {
    // Sent texts are gone: resending from the middle of the body would corrupt the stream.
    return CURL_SEEKFUNC_CANTSEEK;
}

void CRtspOverHttpPostChannel::ConfigureRequest(void* handle, boost::shared_ptr<IPostData> data) {
    if (setup_) setup_(handle, data);
    CURL* curl = static_cast<CURL*>(handle);
    // With null post fields libcurl takes the body from the read call-back. This follows setup_ so
    // that these settings win over its own.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    // Never a trace: it would print the Authorization header.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    SetupStreamedPostRequest(handle, data);
}

// ended_ is set first, so a nested call returns at once. The call-back runs from a local copy and
// no member is touched after it, so it may replace itself or destroy this object.
void CRtspOverHttpPostChannel::End(int code, const std::string& text) {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    readOffset_ = 0;
    if (onEnd_) {
        EndCallback onEnd = onEnd_;
        onEnd(code, text);
    }
}

bool CRtspOverHttpPostChannel::OnError(unsigned short code, const char* text, unsigned length) {
    // The text may lack a null byte, so strnlen stops at the given length or at an earlier null.
    std::string message = text ? std::string(text, ::strnlen(text, length)) : std::string();
    End(code, message);
    return false;
}

// The first bytes of an answer end the upload, whatever they say, and are reported with code 0.
bool CRtspOverHttpPostChannel::OnAnswer(const char*, unsigned) {
    End(0, "the POST ended");
    return false;
}

}  // namespace ipcam
