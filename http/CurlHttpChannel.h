#pragma once
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <curl/curl.h>
#include <map>
#include <string>
#include <vector>

#include "http/ConnectionSettings.h"

namespace ipcam {

// Call-backs of one transfer. Data handed to a response or error call-back is NUL-terminated
// and its length counts that NUL ("CurlContinuousEx" errors: libcurl's text and its strlen).
typedef boost::function<void(void*)> HttpSetup;                                     // the easy handle
typedef boost::function<void(const char*, unsigned int)> HttpHeaderCallback;        // one header line
typedef boost::function<bool(const char*, unsigned int)> HttpResponseCallback;
typedef boost::function<bool(unsigned short, const char*, unsigned int)> HttpErrorCallback;

// Refusal codes handed to an error call-back instead of a curl code or an HTTP status.
constexpr unsigned short kHttpRefusedBusy = 101;          // the channel had a transfer pending
constexpr unsigned short kHttpRefusedExecutorFull = 102;  // no executor, or no free slot
// Longest answer a "cURL" channel collects; beyond it the transfer fails with curl's 23.
constexpr size_t kHttpBodyLimit = 4u * 1024u * 1024u;
// Delay before a refusal is reported, so that a caller retrying at once does not spin.
constexpr uint32_t kHttpRefusalDelayMs = 10000;

class IHttpHeaders {
public:
    virtual ~IHttpHeaders() = default;
    // Sets the header list on the handle of the channel that made it.
    virtual void Apply() = 0;
};

class CCurlHttpHeaders : public IHttpHeaders {
public:
    CCurlHttpHeaders(const boost::weak_ptr<CURL>& handle, const std::vector<std::string>& lines);
    ~CCurlHttpHeaders() override;
    CCurlHttpHeaders(const CCurlHttpHeaders&) = delete;
    CCurlHttpHeaders& operator=(const CCurlHttpHeaders&) = delete;
    // Does nothing once the channel's handle is gone.
    void Apply() override;
    curl_slist* List() const { return list_; }

private:
    boost::weak_ptr<CURL> handle_;
    curl_slist* list_ = nullptr;
};

// A streamed POST body: libcurl asks the read call-back for it, piece by piece.
class IPostData {
public:
    virtual ~IPostData() = default;
    // Keeps the lines as the request's header list (an empty list keeps the previous one) and the
    // upload size (0: not given, the body goes out chunked).
    virtual void SetHeaders(const std::vector<std::string>& lines, unsigned int size) = 0;
    virtual void SetReadFunction(curl_read_callback function, void* user) = 0;
    virtual void SetSeekFunction(curl_seek_callback function, void* user) = 0;
};

class CCurlPostData : public IPostData {
public:
    CCurlPostData() = default;
    ~CCurlPostData() override;
    CCurlPostData(const CCurlPostData&) = delete;
    CCurlPostData& operator=(const CCurlPostData&) = delete;
    void SetHeaders(const std::vector<std::string>& lines, unsigned int size) override;
    void SetReadFunction(curl_read_callback function, void* user) override;
    void SetSeekFunction(curl_seek_callback function, void* user) override;

    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    curl_read_callback read = nullptr;
    curl_seek_callback seek = nullptr;
    uint32_t size = 0;
    void* user = nullptr;
};

// A PUT body held in memory.
class IPutData {
public:
    virtual ~IPutData() = default;
    virtual void SetBody(std::string body) = 0;
    // Replaces the header list when the lines are not empty.
    virtual void SetHeaders(const std::vector<std::string>& lines) = 0;
};

class CCurlPutData : public IPutData {
public:
    CCurlPutData() = default;
    ~CCurlPutData() override;
    CCurlPutData(const CCurlPutData&) = delete;
    CCurlPutData& operator=(const CCurlPutData&) = delete;
    void SetBody(std::string body) override;
    void SetHeaders(const std::vector<std::string>& lines) override;
    // libcurl read call-back over the body.
    static size_t OnRead(char* buffer, size_t size, size_t count, void* data);

    std::string body;
    uint32_t position = 0;
    curl_slist* list = nullptr;
};

// Headers and body of a queued POST; the request that holds it keeps both alive.
struct SPostHeadersAndBody {
    SPostHeadersAndBody() = default;
    SPostHeadersAndBody(const boost::shared_ptr<IHttpHeaders>& headers, const std::string& body)
        : headers(headers), body(body) {}
    boost::shared_ptr<IHttpHeaders> headers;
    std::string body;
};

// One camera transfer at a time on one libcurl easy handle.
class IHttpChannel {
public:
    virtual ~IHttpChannel() = default;
    // Option 0: connection reuse (enabled: keep connections; disabled: a fresh one per transfer).
    virtual void SetOption(int option, bool enabled) = 0;
    // Kind 1 user name, kind 2 password.
    virtual void SetCredential(int kind, const std::string& text) = 0;
    // Starts one transfer; set-up runs with the easy handle before the time-outs and the URL are
    // set. A channel with a transfer pending refuses (101, reported 10 s later to this call's
    // error call-back); a full or missing executor gives 102. Any call-back may be empty.
    virtual void Execute(std::string url, long connectTimeoutSeconds, long timeoutSeconds, const HttpSetup& setup,
                         const HttpHeaderCallback& header, const HttpResponseCallback& response,
                         const HttpErrorCallback& error) = 0;
    // Ends the pending transfer and every pending refusal report without calling back.
    virtual void Cancel() = 0;
    // What an upload read call-back returns to pause (CURL_READFUNC_PAUSE).
    virtual int GetReadPauseCode() = 0;
    // Lifts a pause of the transfer; 0.
    virtual int Resume() = 0;
    // Local address of the first accepted transfer.
    virtual const std::string& GetLocalAddress() = 0;
    // Whether the last accepted transfer followed a redirect.
    virtual bool WasRedirected() = 0;
    // Curl codes that allow the http/https fallback: 7, 28, 35.
    virtual bool IsConnectError(unsigned short code) = 0;
    virtual boost::shared_ptr<IPutData> CreatePutData() = 0;
    virtual boost::shared_ptr<IPostData> CreatePostData() = 0;
    virtual boost::shared_ptr<IHttpHeaders> CreateHeaders(const std::vector<std::string>& lines) = 0;
    // PEM file with the camera's own certificate or its CA (empty: the system's CAs). Verification
    // is never switched off.
    virtual void SetTlsCaFile(const std::string& path) = 0;
    // Effective URL of the last transfer that got an answer (the scheme a camera really answered on).
    virtual const std::string& GetEffectiveUrl() = 0;
    // Numeric address of the peer of the last transfer that connected.
    virtual const std::string& GetPrimaryAddress() = 0;
    // True while no transfer and no executor-full report is pending.
    virtual bool IsIdle() const = 0;
};

// The "cURL" channel: the answer is collected and handed over at the end.
class CCurlHttpChannel : public IHttpChannel {
public:
    // authKind: 1 Basic, 2 Digest, anything else any scheme. optionText: "AcceptHttpCode=N"
    // entries add accepted statuses, "TlsCaFile=path" sets the CA file.
    CCurlHttpChannel(const PlainCredentials& credentials, int authKind, const std::string& optionText);
    ~CCurlHttpChannel() override;
    CCurlHttpChannel(const CCurlHttpChannel&) = delete;
    CCurlHttpChannel& operator=(const CCurlHttpChannel&) = delete;

    void SetOption(int option, bool enabled) override;
    void SetCredential(int kind, const std::string& text) override;
    void Execute(std::string url, long connectTimeoutSeconds, long timeoutSeconds, const HttpSetup& setup,
                 const HttpHeaderCallback& header, const HttpResponseCallback& response,
                 const HttpErrorCallback& error) override;
    void Cancel() override;
    int GetReadPauseCode() override { return CURL_READFUNC_PAUSE; }
    int Resume() override;
    const std::string& GetLocalAddress() override { return localAddress_; }
    bool WasRedirected() override { return redirected_ == 1; }
    bool IsConnectError(unsigned short code) override { return code == 7 || code == 28 || code == 35; }
    boost::shared_ptr<IPutData> CreatePutData() override;
    boost::shared_ptr<IPostData> CreatePostData() override;
    boost::shared_ptr<IHttpHeaders> CreateHeaders(const std::vector<std::string>& lines) override;
    void SetTlsCaFile(const std::string& path) override;
    const std::string& GetEffectiveUrl() override { return effectiveUrl_; }
    const std::string& GetPrimaryAddress() override { return primaryAddress_; }
    bool IsIdle() const override { return url_.empty() && requestId_ < 1; }

    // The end of a transfer, run as a posted call; its result marks the poll pass as changed.
    virtual bool OnComplete(CURLcode code);

    // False when libcurl gave no easy handle (the factory then returns null).
    bool IsValid() const { return handle_ != nullptr; }
    CURL* GetHandle() const { return handle_.get(); }
    const std::vector<unsigned short>& AcceptedStatuses() const { return accepted_; }
    bool IsAccepted(long status) const;
    // Number of refusal reports still waiting.
    size_t PendingReports() const { return reports_.size(); }

    // libcurl call-backs (data is the channel's handle box).
    static size_t OnBodyData(char* data, size_t size, size_t count, void* box);
    static size_t OnChunk(char* data, size_t size, size_t count, void* box);
    static size_t OnHeaderLine(char* line, size_t size, size_t count, void* box);
    static curl_socket_t OnOpenSocket(void* box, curlsocktype purpose, curl_sockaddr* address);

protected:
    // What a transfer's end hands to the call-backs, taken out of the channel before it resets.
    struct Outcome {
        CURLcode code = CURLE_OK;
        long status = 0;
        bool accepted = false;
        std::vector<char> body;  // NUL-terminated
        HttpResponseCallback response;
        HttpErrorCallback error;
        std::string url;
    };
    // Ends the transfer's bookkeeping and fills the outcome; the channel is idle afterwards.
    Outcome TakeOutcome(CURLcode code);
    void Reset();
    // The text an error call-back gets for a refusal.
    virtual void ReportRefusal(unsigned short code, const HttpErrorCallback& error);
    void ScheduleReport(unsigned short code, const HttpErrorCallback& error, bool resetBefore);
    void RunReport(unsigned int key);
    void CancelReports();
    std::string LogName() const;
    void EnterExecute(std::string& url, long connectTimeoutSeconds, long timeoutSeconds, const HttpSetup& setup,
                      const HttpHeaderCallback& header, const HttpResponseCallback& response,
                      const HttpErrorCallback& error);

    struct HandleBox;
    struct Report {
        int taskId = -1;
        unsigned short code = 0;
        HttpErrorCallback error;
        bool resetBefore = false;
    };

    boost::shared_ptr<HandleBox> box_;
    boost::shared_ptr<CURL> handle_;
    std::vector<char> body_;
    std::string localAddress_;
    signed char redirected_ = -1;
    char* errorText_;  // libcurl's error buffer, kept in the handle box: libcurl may write it late
    std::string url_;
    HttpResponseCallback response_;
    HttpErrorCallback error_;
    unsigned short status_ = 0;
    int requestId_ = 0;
    std::vector<unsigned short> accepted_;
    std::map<unsigned int, Report> reports_;
    unsigned int nextReportKey_ = 1;
    HttpHeaderCallback header_;
    boost::function<bool(CURLcode)> completion_;
    unsigned short refusalCode_ = 65535;
    bool bodyOverflow_ = false;
    std::string caFile_;
    std::string effectiveUrl_;
    std::string primaryAddress_;
    bool noTimeout_ = false;
    boost::shared_ptr<bool> alive_;
};

// "CurlContinuous": every chunk goes to the response call-back as it arrives; no transfer time-out.
class CCurlContinuousChannel : public CCurlHttpChannel {
public:
    CCurlContinuousChannel(const PlainCredentials& credentials, int authKind, const std::string& optionText = "");
    ~CCurlContinuousChannel() override;
    void Execute(std::string url, long connectTimeoutSeconds, long timeoutSeconds, const HttpSetup& setup,
                 const HttpHeaderCallback& header, const HttpResponseCallback& response,
                 const HttpErrorCallback& error) override;
};

// "CurlContinuousEx": chunks as they arrive, the caller's time-out applies, errors carry libcurl's text.
class CCurlContinuousChannelEx : public CCurlHttpChannel {
public:
    CCurlContinuousChannelEx(const PlainCredentials& credentials, int authKind, const std::string& optionText = "");
    ~CCurlContinuousChannelEx() override;
    bool OnComplete(CURLcode code) override;

protected:
    void ReportRefusal(unsigned short code, const HttpErrorCallback& error) override;
};

// Statuses listed as "AcceptHttpCode=N" (low 16 bits, 100..599), in text order.
std::vector<unsigned short> ParseAcceptHttpCodes(const std::string& optionText);
// The value of "TlsCaFile=" up to the next ',' (blanks trimmed); empty when absent.
std::string ParseTlsCaFile(const std::string& optionText);
// The URL without user information, for log lines.
std::string RedactUrl(const std::string& url);

}  // namespace ipcam

// "cURL", "CurlContinuous" or "CurlContinuousEx"; null when libcurl gives no handle; another kind
// throws std::invalid_argument("<kind> is an unknown channel type.").
ipcam::IHttpChannel* CreateHttpChannel(const char* kind, const PlainCredentials& credentials, int authKind,
                                       const std::string& optionText);

// Request set-ups bound as Execute's set-up. Each fully sets the method, so a transfer never
// inherits the previous one's (an upload flag, a custom verb, a body).
void SetupGetRequest(void* handle);
void SetupDeleteRequest(void* handle);
void SetupPutRequest(void* handle, const boost::shared_ptr<ipcam::IPutData>& data);
void SetupPostFieldsRequest(void* handle, const boost::shared_ptr<ipcam::SPostHeadersAndBody>& post);
void SetupStreamedPostRequest(void* handle, const boost::shared_ptr<ipcam::IPostData>& data);
