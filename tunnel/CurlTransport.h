#pragma once
// One RTSP session through an HTTP or HTTPS tunnel: a GET whose endless answer carries the
// camera's replies and "$" frames, and a POST whose endless body carries our requests and
// frames in base64, paired by the "x-sessioncookie" header. It lives above the streaming layer
// because it runs on the camera HTTP channel; RegisterCurlTransport hands the streaming layer
// a maker for it.
#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/streaming/RtpDeInterleave.h"
#include "platform/streaming/Transport.h"
#include "tunnel/RtspOverHttp.h"

namespace transport {

class CurlTransport : public BaseTransport {
public:
    // Longest incomplete message or frame held while the rest arrives (a frame is at most 65539 bytes).
    static constexpr size_t kMaxHeldBytes = 131072;
    static constexpr long kReceiveBufferSize = 120000;
    // How the transport makes its HTTP channels (tests put scripted channels here).
    using ChannelMaker = std::function<ipcam::IHttpChannel*(const PlainCredentials& credentials, int authKind)>;

    CurlTransport(UsageEnvironment& env, const ContentStreamUri& uri, uint16_t tunnelPort, Authenticator& authenticator,
                  std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~CurlTransport() override;

    const char* Name() const override { return "CurlTransport"; }
    int Open() override;
    int SendRequest(const unsigned char* data, unsigned length, TransportRTSPClient* client) override;
    bool RegisterSubsession(std::shared_ptr<SubsessionRecord> record) override;
    void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>& record) override;
    int SendInterleaved(const unsigned char* data, unsigned length, unsigned char channel) override;
    void ResetTransport() override;
    bool StreamOverTcp() const override { return true; }
    bool NeedsClientPorts() const override { return false; }
    bool CanSendInterleaved() const override { return true; }
    bool IsTunnel() const override { return true; }
    bool IsSecure() const override { return secure_; }
    bool SupportsBackchannel() const override { return backchannel_; }

    // Call-backs of the GET and POST sides.
    bool OnResponseStatus(const ipcam::ResponseStatus& status, const ipcam::HeaderMap& headers);
    bool OnGetData(const char* data, unsigned length);
    void ConfigureGet(void* handle);
    void OnHttpError(int code, const char* text, unsigned length);
    void ConfigurePost(void* handle, boost::shared_ptr<ipcam::IPostData> data);

    // "http://" or "https://", host, ":" port, "/" path.
    std::string BuildTunnelUrl() const;
    const std::string& Cookie() const { return cookie_; }
    const std::string& Url() const { return url_; }
    ipcam::CRtspOverHttpGetChannel* GetSide() const { return getSide_.get(); }
    ipcam::CRtspOverHttpPostChannel* PostSide() const { return postSide_.get(); }
    size_t HeldBytes() const { return stream_.Buffered(); }
    // The GET's header list as last set up.
    std::vector<std::string> GetHeaderLines() const;
    void SetChannelMaker(ChannelMaker maker) { makeChannel_ = std::move(maker); }
    // The system's random source; tests replace it. Fills the buffer or returns false with errno set.
    static bool (*fillRandom)(unsigned char* buffer, size_t length);

protected:
    // RTSP text from the GET: to the registered client.
    virtual void OnRtspData(unsigned char* data, unsigned length);

private:
    void OnFrame(unsigned char channel, unsigned char* data, unsigned length);
    void OnPostEnd(int code, const std::string& text);
    bool MakeCookie(std::string& cookie);

    char curlError_[CURL_ERROR_SIZE] = {0};
    bool backchannel_ = false;
    curl_slist* getHeaders_ = nullptr;
    curl_slist* statusAliases_ = nullptr;
    std::unique_ptr<ipcam::CRtspOverHttpGetChannel> getSide_;
    std::unique_ptr<ipcam::IHttpChannel> getChannel_;
    std::unique_ptr<ipcam::CRtspOverHttpPostChannel> postSide_;
    std::string cookie_;
    std::string url_;
    uint16_t tunnelPort_ = 0;
    bool secure_ = false;
    bool postReceiverReports_ = true;
    bool firstChallenge_ = false;
    bool http10_ = false;
    bool needNew_ = false;  // reset: the next Open builds a new tunnel
    std::string userAgent_;
    std::string caFile_;
    void* getHandle_ = nullptr;
    InterleavedStream stream_;
    std::map<unsigned, std::shared_ptr<SubsessionRecord>> channels_;
    ChannelMaker makeChannel_;
    std::shared_ptr<bool> alive_;
};

// Makes the streaming layer's tunnel transports CurlTransports.
void RegisterCurlTransport();

}  // namespace transport
