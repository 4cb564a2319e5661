#include "platform/streaming/Transport.h"

#include "platform/streaming/RtspClient.h"
#include "platform/streaming/StreamingEnvironment.h"

namespace transport {

BaseTransport::BaseTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                             std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus)
    : authenticator_(authenticator),
      options_(std::move(options)),
      env_(env),
      onError_(std::move(onError)),
      onStatus_(std::move(onStatus)),
      uri_(uri) {}

BaseTransport::~BaseTransport() = default;

void BaseTransport::ResetTransport() { status_ = kConnectionNotStarted; }

void BaseTransport::ReportError(int code, const std::string& text) {
    if (onError_) onError_(code, text);
}

void BaseTransport::AttachClient(TransportRTSPClient* client) { client_ = client; }

void BaseTransport::DetachClient(TransportRTSPClient* client) {
    if (client_ == client) client_ = nullptr;
}

void BaseTransport::CredentialsRefused() {
    SetStatus(kConnectionFailed, kConnectionErrorCredentials, true);
    ReportError(401, "Unauthorized");
}

int BaseTransport::SendSubsessionRtcp(const SubsessionRecord& record, const unsigned char* data, unsigned length) {
    if (record.rtcpChannel < 0 || record.rtcpChannel > 255 || !CanSendInterleaved()) return 0;
    return SendInterleaved(data, length, static_cast<unsigned char>(record.rtcpChannel)) ? static_cast<int>(length) : 0;
}

void BaseTransport::SetStatus(EConnectionStatus status, EConnectionErrorCode error, bool report) {
    status_ = status;
    if (report) ReportStatus(status, error);
}

void BaseTransport::ReportStatus(EConnectionStatus status, EConnectionErrorCode error) {
    if (onStatus_) onStatus_(status, error);
}

void BaseTransport::DeliverRtsp(unsigned char* data, unsigned length) {
    if (client_) client_->incomingDataHandler(data, length);
}

int BaseTransport::OptionSeconds(const char* key, int def) const {
    int64_t v = 0;
    if (options_ && options_->FindInt(key, v) && v >= 1 && v <= 3600) return static_cast<int>(v);
    return def;
}

}  // namespace transport
