#pragma once
// The HTTP(S) tunnel transport is built above this layer (it runs on the camera HTTP channel);
// whoever provides it registers a maker here, and the RTSP session asks for one by this seam.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/streaming/Transport.h"

namespace transport {

using TunnelTransportMaker = std::function<std::shared_ptr<BaseTransport>(
    UsageEnvironment& env, const ContentStreamUri& uri, uint16_t tunnelPort, Authenticator& authenticator,
    std::shared_ptr<Options> options, BaseTransport::ErrorCallback onError, BaseTransport::StatusCallback onStatus)>;

// Replaces the maker (an empty one removes it).
void SetTunnelTransportMaker(TunnelTransportMaker maker);
// A new tunnel transport; null when none is registered.
std::shared_ptr<BaseTransport> MakeTunnelTransport(UsageEnvironment& env, const ContentStreamUri& uri,
                                                   uint16_t tunnelPort, Authenticator& authenticator,
                                                   std::shared_ptr<Options> options,
                                                   BaseTransport::ErrorCallback onError,
                                                   BaseTransport::StatusCallback onStatus);

}  // namespace transport
