// Fuzzes the RTSP client's reply handling: replies (and requests of the server) in arbitrary
// pieces against requests of every kind awaiting their reply, logins, SETUP and PLAY results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/streaming/RtspClient.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/Transport.h"
#include "platform/streaming/UsageEnvironment.h"

using namespace transport;

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

class FuzzTransport : public BaseTransport {
public:
    FuzzTransport(UsageEnvironment& env, const ContentStreamUri& uri, Authenticator& auth)
        : BaseTransport(env, uri, auth, std::make_shared<Options>("IP=V4"), nullptr, nullptr) {
        status_ = kConnectionUp;
    }
    const char* Name() const override { return "FuzzTransport"; }
    int Open() override { return 0; }
    int SendRequest(const unsigned char*, unsigned length, TransportRTSPClient* client) override {
        if (client) AttachClient(client);
        return static_cast<int>(length);
    }
    bool RegisterSubsession(std::shared_ptr<SubsessionRecord> r) override {
        if (!r->streamUsingTcp && r->clientRtpPort == 0) {
            r->clientRtpPort = 5000;
            r->clientRtcpPort = 5001;
        }
        return true;
    }
    void UnregisterSubsession(const std::shared_ptr<SubsessionRecord>&) override {}
    int SendInterleaved(const unsigned char*, unsigned, unsigned char) override { return 1; }
    bool StreamOverTcp() const override { return true; }
    bool NeedsClientPorts() const override { return false; }
    bool CanSendInterleaved() const override { return true; }
    void Feed(unsigned char* data, unsigned length) { DeliverRtsp(data, length); }
};

void OnReply(TransportRTSPClient*, int, char* text) {
    Check(text != nullptr);
    delete[] text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    if (size < 1) return 0;
    ContentStreamUri uri;
    uri.ParseStreamAddress("rtsp://127.0.0.1:8554/live");
    Authenticator auth("user", "pass");
    auto transport = std::make_shared<FuzzTransport>(*env, uri, auth);
    TransportRTSPClient* client = TransportRTSPClient::createNew(*env, transport);
    auto tcp = std::make_shared<SubsessionRecord>();
    tcp->controlUrl = "track1";
    auto udp = std::make_shared<SubsessionRecord>();
    udp->controlUrl = "track2";
    // CSeq 1 to 7, in this order.
    client->sendOptionsCommand(&OnReply, &auth);
    client->sendDescribeCommand(&OnReply);
    client->sendSetupCommand(tcp, &OnReply, false, true);
    client->sendSetupCommand(udp, &OnReply, false, false);
    client->sendPlayCommand("", &OnReply);
    client->sendGetParameterCommand("", nullptr, nullptr);
    client->sendTeardownCommand("", &OnReply);

    // The first byte sets the piece size.
    const size_t piece = 1 + data[0] % 64;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t i = 0; i < bytes.size(); i += piece) {
        const size_t n = bytes.size() - i < piece ? bytes.size() - i : piece;
        transport->Feed(reinterpret_cast<unsigned char*>(&bytes[i]), static_cast<unsigned>(n));
    }
    for (const auto& r : {tcp, udp}) {
        Check(r->rtpChannel >= -1 && r->rtpChannel <= 255 && r->rtcpChannel >= -1 && r->rtcpChannel <= 255);
    }
    Check(client->sessionId().size() < 70000);
    scheduler->perform(nullptr);
    Medium::close(client);
    scheduler->perform(nullptr);
    return 0;
}
