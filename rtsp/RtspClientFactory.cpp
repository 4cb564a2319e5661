#include "rtsp/RtspClientFactory.h"

#include <cctype>
#include <cstring>
#include <sstream>

#include "core/Clock.h"
#include "core/Log.h"
#include "platform/streaming/GroupsockTransport.h"
#include "platform/streaming/StreamsockTransport.h"
#include "platform/streaming/TunnelTransport.h"
#include "rtsp/RtspCommandHandler.h"

const char* const kRtspTransportOptions = "IP=V4,Protocol=tcp,RBuffSize=50000";
const char* const kRtspDefaultUserAgent = "e (LIVE555 Streaming Media v2016.11.28)";

namespace {

std::string FirstWord(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

bool WordIs(const std::string& word, const char* name) {
    return TarvoRtspCommandHandler::EqualsNoCase(word.data(), word.size(), name, std::strlen(name));
}

// A whole unsigned decimal number of at most 16 bits; 0 for anything else.
uint16_t ReadPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(ch - '0');
    }
    return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

}  // namespace

int32_t KeepAliveModeFromText(const std::string& text) {
    const std::string word = FirstWord(text);
    if (WordIs(word, "GET_PARAMETER")) return kKeepAliveGetParameter;
    if (WordIs(word, "SET_PARAMETER")) return kKeepAliveSetParameter;
    if (WordIs(word, "OPTIONS")) return kKeepAliveOptions;
    if (WordIs(word, "None")) return kKeepAliveNone;
    if (WordIs(word, "Auto")) return kKeepAliveAuto;
    return kKeepAliveOther;
}

bool TarvoRtspCommandHandler::EqualsNoCase(const char* a, size_t lengthA, const char* b, size_t lengthB) {
    if (lengthA != lengthB) return false;
    if (lengthA && (!a || !b)) return false;
    for (size_t i = 0; i < lengthA; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y && std::toupper(x) != std::toupper(y)) return false;
    }
    return true;
}

void TarvoRtspCommandHandler::CreateClient() {
    if (client || !environment) return;

    // A registration left over by an earlier client of the same stream.
    RtspClientRegistry::RemoveStream(deviceNumber, inputIndex, streamIndex);

    auto options = std::make_shared<transport::Options>(kRtspTransportOptions);
    options->Upsert("http_version", useVersion10 ? "1.0" : "1.1");
    if (!applicationName.empty()) options->Upsert("application_name", applicationName);
    options->Upsert("user_agent", userAgent.empty() ? std::string(kRtspDefaultUserAgent) : userAgent);
    options->Upsert("backchannel_audio", backchannelSupported && backchannelEnabled ? "supported" : "unsupported");

    bool flag = false;
    if (transport::GetBoolOption(streamUri, "embed_port", flag)) streamUri.embedPort = flag;
    if (transport::GetBoolOption(streamUri, "getparameter_override", flag)) keepAliveOverride = flag;
    if (transport::GetBoolOption(streamUri, "RR_override", flag)) receiverReportOverride = flag;
    std::string value;
    if (streamUri.GetParameter("tunnel_alive", value)) keepAliveMode = KeepAliveModeFromText(value);
    if (keepAliveMode < kKeepAliveAuto || keepAliveMode > kKeepAliveOptions)
        options->Upsert("post_receiver_reports", "false");
    if (receiverReportOverride) options->Upsert("post_receiver_reports", "false");
    if (transport::GetBoolOption(streamUri, "embed_credentials", flag)) streamUri.embedCredentials = flag;
    if (streamUri.GetParameter("tunnel_port", value)) streamUri.tunnelPort = ReadPort(value);

    if (!authenticator) authenticator = new Authenticator();
    authenticator->setUsernameAndPassword(streamUri.userName, streamUri.password, false);

    if (transport) {
        transport->ResetTransport();
        retiredTransports_.push_back(std::move(transport));
        transport.reset();
    }

    transport::ContentStreamFragmentUri uri = streamUri;
    if (notFound && !uri.transportGiven) {
        // After a 404 (a tunnel path the camera does not serve) plain RTSP on 554 is tried.
        uri.port = "554";
        uri.tunnelPort = 0;
        uri.transportType = transport::kTransportRtsp;
        keepAliveOverride = false;
    }

    const uint64_t serial = ++transportSerial_;
    transport::BaseTransport::ErrorCallback onError = [this, serial](int code, const std::string& text) {
        if (serial == transportSerial_) OnTransportError(code, text);
    };
    transport::BaseTransport::StatusCallback onStatus = [this, serial](transport::EConnectionStatus status,
                                                                       transport::EConnectionErrorCode error) {
        if (serial == transportSerial_) OnConnectionStatus(status, error);
    };
    switch (uri.transportType) {
        case transport::kTransportRtsp:
        case transport::kTransportRtspTcp:
            transport = std::make_shared<transport::StreamsockTransport>(*environment, uri, *authenticator, options,
                                                                          onError, onStatus);
            break;
        case transport::kTransportRtspUdp:
            transport = std::make_shared<transport::GroupsockTransport>(*environment, uri, *authenticator, options,
                                                                         onError, onStatus);
            break;
        case transport::kTransportTunnel:
        case transport::kTransportTunnelSecure:
            options->Upsert("secure", uri.transportType == transport::kTransportTunnelSecure ? "true" : "false");
            if (uri.GetParameter("TlsCaFile", value)) options->Upsert("TlsCaFile", value);
            // Null when no tunnel transport is registered: such a URI then gets no transport.
            transport = transport::MakeTunnelTransport(*environment, uri, uri.tunnelPort, *authenticator, options,
                                                       onError, onStatus);
            break;
        default:
            break;
    }

    if (!transport) {
        if (observer) observer->OnTransportStatus(deviceNumber, 0);
        return;
    }
    if (observer) observer->OnTransportStatus(deviceNumber, uri.transportType);
    client = transport::TransportRTSPClient::createNew(*environment, transport, 0,
                                                       applicationName.empty() ? nullptr : applicationName.c_str());
    if (client) RtspClientRegistry::Insert(client, this);
}

void TarvoRtspCommandHandler::SendKeepAlive(transport::TransportRTSPClient* c) {
    if (!c) return;
    // Only a tunnel follows the configured mode; a plain RTSP connection always gets Auto.
    const int32_t mode = transport && transport->IsTunnel() ? keepAliveMode : kKeepAliveAuto;
    switch (mode) {
        case kKeepAliveGetParameter:
            c->sendGetParameterCommand(std::string(), nullptr, nullptr, nullptr);
            break;
        case kKeepAliveSetParameter:
            c->sendSetParameterCommand(std::string(), nullptr, "", "", nullptr);
            break;
        case kKeepAliveOptions:
            c->sendOptionsCommand(nullptr, nullptr);
            break;
        case kKeepAliveNone:
            break;
        default:
            if (c->ServerSupportsGetParameter())
                c->sendGetParameterCommand(std::string(), nullptr, nullptr, nullptr);
            else
                c->sendSetParameterCommand(std::string(), nullptr, "", "", nullptr);
            break;
    }
}

void TarvoRtspCommandHandler::KeepAliveFromFrame(bool honourOverride) {
    if (!client) return;
    const unsigned timeout = client->sessionTimeoutParameter();
    if (timeout == 0) return;
    if (honourOverride && keepAliveOverride) return;
    const int64_t now = ipcam::WallSeconds();
    if (lastKeepAlive + static_cast<int64_t>(timeout / 2) < now) {
        SendKeepAlive(client);
        lastKeepAlive = now;
    }
}

std::string TarvoRtspCommandHandler::GetSdpAttribute(const std::string& medium, const std::string& name) const {
    const transport::TransportMediaSubsession* sub = nullptr;
    if (medium == "video")
        sub = videoSubsession;
    else if (medium == "audio")
        sub = audioSubsession;
    else if (medium == "metadata" || medium == "application")
        sub = metadataSubsession;
    if (!sub) return std::string();
    const char* lines = sub->savedSDPLines();
    if (!lines) return std::string();
    const std::string text(lines);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        // Exactly two pieces: one ":" only.
        if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) continue;
        if (line.compare(0, colon, name) == 0 && colon == name.size()) return line.substr(colon + 1);
    }
    return std::string();
}
