#include "input/PushedRtpReceiver.h"

#include "input/Input.h"

namespace {
PushedRtpReceiverFactory& TestFactory() {
    static PushedRtpReceiverFactory factory;
    return factory;
}
}  // namespace

void SetPushedRtpReceiverFactory(PushedRtpReceiverFactory factory) { TestFactory() = std::move(factory); }

std::unique_ptr<PushedRtpReceiver> OpenPushedRtpReceiver(CInput& input, int32_t port) {
    if (TestFactory()) return TestFactory()(input, port);
    // No UDP receiver yet: the input still asks the camera to push and stops the session, but
    // nothing listens on the port.
    return nullptr;
}
