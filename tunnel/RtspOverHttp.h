#pragma once
// The two HTTP transfers of an RTSP-over-HTTP(S) tunnel: the GET whose endless answer carries
// the camera's replies and interleaved packets, and the POST whose endless body carries our
// requests and packets in base64. Both run on "CurlContinuousEx" channels of the camera HTTP
// channel; all call-backs come from the poll loop's thread.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/CurlHttpChannel.h"

namespace ipcam {

// One parsed status line.
struct ResponseStatus {
    int32_t protocol = 0;  // 0 "HTTP", 1 "RTSP"
    int32_t version = 0;   // 0 "1.0", 1 "1.1"
    uint16_t statusCode = 0;
    std::string reason;
};

// "HTTP/1.1 401 Unauthorized\r\n" -> (0, 1, 401, "Unauthorized"). A line without CR LF or
// without two blanks before it gives the start values (HTTP, 1.0, status 0).
ResponseStatus ParseResponseStatus(const char* line, unsigned length);

// Header names of HTTP are case-insensitive.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// The GET half: parses each response's header block and hands status and headers to the
// transport at its end, the body chunks as they come, and libcurl's errors.
class CRtspOverHttpGetChannel {
public:
    using ErrorCallback = std::function<void(int code, const char* text, unsigned length)>;
    using StatusCallback = std::function<bool(const ResponseStatus&, const HeaderMap&)>;
    using DataCallback = boost::function<bool(const char* data, unsigned length)>;
    using SetupCallback = boost::function<void(void*)>;

    // A header block holds at most this many fields (more are ignored), each value at most kMaxValue bytes.
    static constexpr size_t kMaxHeaders = 100;
    static constexpr size_t kMaxValue = 8192;
    static constexpr long kConnectTimeoutSeconds = 9;

    CRtspOverHttpGetChannel(const std::string& url, StatusCallback onStatus, DataCallback onData, SetupCallback setup,
                            IHttpChannel* channel, ErrorCallback onError);
    ~CRtspOverHttpGetChannel();
    CRtspOverHttpGetChannel(const CRtspOverHttpGetChannel&) = delete;
    CRtspOverHttpGetChannel& operator=(const CRtspOverHttpGetChannel&) = delete;

    void Start();
    bool OnHeader(const char* line, unsigned length);
    bool OnData(const char* data, unsigned length);
    bool OnError(unsigned short code, const char* text, unsigned length);

    int32_t authenticationKind = 3;  // 3 any scheme, 1 Basic, 2 Digest (from a 401 answer)
    const ResponseStatus& Status() const { return status_; }
    const HeaderMap& Headers() const { return headers_; }
    // Every "WWW-Authenticate" value of the current response, in order.
    const std::vector<std::string>& Challenges() const { return challenges_; }

private:
    IHttpChannel* channel_;
    ErrorCallback onError_;
    StatusCallback onStatus_;
    DataCallback onData_;
    SetupCallback setup_;
    ResponseStatus status_;
    HeaderMap headers_;
    std::vector<std::string> challenges_;
    std::string url_;
};

// The POST half: a queue of base64 texts streamed as one request body. The body has a fixed
// length; when the POST ends (an error, an answer, or the length used up) it is over for good:
// Send refuses and the end is reported once, so that the session starts over.
class CRtspOverHttpPostChannel {
public:
    using SetupCallback = boost::function<void(void*, boost::shared_ptr<IPostData>)>;
    using EndCallback = std::function<void(int code, const std::string& text)>;

    static constexpr long kConnectTimeoutSeconds = 9;
    // Body length announced in "Content-Length": far more than a session sends.
    static constexpr unsigned kBodyLength = 9995999;
    // Bytes queued beyond which Send refuses (a stalled upload must not grow without end).
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

    // Owns the channel.
    CRtspOverHttpPostChannel(const std::string& url, IHttpChannel* channel, SetupCallback setup);
    ~CRtspOverHttpPostChannel();
    CRtspOverHttpPostChannel(const CRtspOverHttpPostChannel&) = delete;
    CRtspOverHttpPostChannel& operator=(const CRtspOverHttpPostChannel&) = delete;

    // Queues a text and starts or resumes the upload; false (nothing queued) once the POST has ended.
    bool Send(const std::string& text);
    static size_t OnRead(char* buffer, size_t size, size_t count, void* user);
    static int OnSeek(void* user, curl_off_t offset, int origin);
    void ConfigureRequest(void* handle, boost::shared_ptr<IPostData> data);
    bool OnError(unsigned short code, const char* text, unsigned length);
    bool OnAnswer(const char* data, unsigned length);

    void SetUrl(const std::string& url) { url_ = url; }
    const std::string& Url() const { return url_; }
    void SetEndCallback(EndCallback onEnd) { onEnd_ = std::move(onEnd); }
    bool Started() const { return static_cast<bool>(postData_); }
    bool Ended() const { return ended_; }
    const std::deque<std::string>& Queue() const { return queue_; }
    IHttpChannel* Channel() const { return channel_.get(); }

    // 0 "1.0", 1 "1.1": the version of the GET's 200 answer; 1 until that answer.
    int32_t serverHttpVersion = 1;

private:
    void End(int code, const std::string& text);

    std::string url_;
    std::deque<std::string> queue_;
    uint32_t readOffset_ = 0;
    size_t queuedBytes_ = 0;
    uint64_t bodyLeft_ = kBodyLength;
    boost::shared_ptr<IPostData> postData_;
    std::unique_ptr<IHttpChannel> channel_;
    SetupCallback setup_;
    EndCallback onEnd_;
    bool ended_ = false;
};

}  // namespace ipcam
