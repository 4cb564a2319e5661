#include "input/PushedRtpReceiver.h"

#include "device/Device.h"
#include "input/Input.h"
#include "input/RtpReceiver.h"

namespace {

PushedRtpReceiverFactory& TestFactory() {
    static PushedRtpReceiverFactory factory;
    return factory;
}

// The input's session on its pool port: a UDP socket on every local address (the camera sends to
// the address it saw the module's request come from), taking only the camera's datagrams, written
// into the input's datagram window; the input assembles at each frame's end.
class UdpPushedRtpReceiver final : public PushedRtpReceiver {
public:
    explicit UdpPushedRtpReceiver(CInput& input)
        : input_(input),
          receiver_(input.name, std::to_string(input.device ? input.device->Number() : 0) + "/" +
                                    std::to_string(input.inputNumber) + "/" + std::to_string(input.streamIndex)),
          assemble_([this] { input_.OnPushedDatagrams(); }) {}

    bool Open(int32_t port) {
        if (port <= 0 || port > 65535) return false;
        return receiver_.Open(static_cast<unsigned short>(port), CameraAddresses());
    }
    int FillFdSets(ipcam::DescriptorSet& set) override { return receiver_.FillFdSets(set); }
    void ProcessFdSets(const ipcam::DescriptorSet& set) override {
        if (receiver_.Descriptor() < 0 || !set.Readable(receiver_.Descriptor())) return;
        // The camera's address is what its HTTP channel connected to last, which a new connection
        // may change.
        receiver_.SetSenders(CameraAddresses());
        receiver_.ProcessFdSets(set, input_.datagramWindow, assemble_);
    }

private:
    std::vector<std::string> CameraAddresses() const {
        return input_.device ? input_.device->AlarmSenderAddresses() : std::vector<std::string>();
    }

    CInput& input_;
    RtpReceiver receiver_;
    RtpReceiver::Assemble assemble_;
};

}  // namespace

void SetPushedRtpReceiverFactory(PushedRtpReceiverFactory factory) { TestFactory() = std::move(factory); }

std::unique_ptr<PushedRtpReceiver> OpenPushedRtpReceiver(CInput& input, int32_t port) {
    if (TestFactory()) return TestFactory()(input, port);
    std::unique_ptr<UdpPushedRtpReceiver> receiver(new UdpPushedRtpReceiver(input));
    if (!receiver->Open(port)) return nullptr;
    return std::unique_ptr<PushedRtpReceiver>(receiver.release());
}
