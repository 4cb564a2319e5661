#pragma once
// RTSP over TCP with the media interleaved on the same connection ("$" frames): one socket
// per session.
#include "platform/streaming/RtspTcpTransport.h"

namespace transport {

class StreamsockTransport : public RtspTcpTransport {
public:
    StreamsockTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& authenticator,
                        std::shared_ptr<Options> options, ErrorCallback onError, StatusCallback onStatus);
    ~StreamsockTransport() override;

    const char* Name() const override { return "StreamsockTransport"; }
    bool StreamOverTcp() const override { return true; }
    bool NeedsClientPorts() const override { return false; }
    bool CanSendInterleaved() const override { return true; }
};

}  // namespace transport
