#include "platform/streaming/StreamsockTransport.h"

namespace transport {

StreamsockTransport::StreamsockTransport(UsageEnvironment& env, const ContentStreamUri& uri,
                                         Authenticator& authenticator, std::shared_ptr<Options> options,
                                         ErrorCallback onError, StatusCallback onStatus)
    : RtspTcpTransport(env, uri, authenticator, std::move(options), std::move(onError), std::move(onStatus)) {}

StreamsockTransport::~StreamsockTransport() = default;

}  // namespace transport
