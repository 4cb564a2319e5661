/*
 * Keeps one process-wide factory for tunnel transports and forwards each creation request to it,
 * so a request made before a maker is registered yields null.
 */
#include "platform/streaming/TunnelTransport.h"

namespace transport {

namespace {
// Built on first use, so registration works even from another file's static initialiser. The slot
// has no lock: setting and making must not overlap on different threads.
TunnelTransportMaker& Maker() {
    static TunnelTransportMaker maker;
    return maker;
}
}  // namespace

void SetTunnelTransportMaker(TunnelTransportMaker maker) { Maker() = std::move(maker); }

std::shared_ptr<BaseTransport> MakeTunnelTransport(UsageEnvironment& env, const ContentStreamUri& uri,
                                                   uint16_t tunnelPort, Authenticator& authenticator,
                                                   std::shared_ptr<Options> options,
                                                   BaseTransport::ErrorCallback onError,
                                                   BaseTransport::StatusCallback onStatus) {
    const TunnelTransportMaker& maker = Maker();
    if (!maker) return nullptr;
    return maker(env, uri, tunnelPort, authenticator, std::move(options), std::move(onError), std::move(onStatus));
}

}  // namespace transport
