#include "rtsp/QmContentStreamUri.h"

#include "core/Convert.h"
#include "core/Text.h"

namespace transport {
QmContentStreamUri::QmContentStreamUri() {
    scheme.clear();
    host.clear();
    userName.clear();
    password.clear();
    port.clear();
    path.clear();
    ContentStreamUri::Clear();
    tunnelPort = 0;
    embedPort = false;
    embedCredentials = false;
}

QmContentStreamUri::~QmContentStreamUri() = default;

const char* QmContentStreamUri::SchemeName(int type) const {
    switch (type) {
        case kTransportRtsp: return "rtsp";
        case kTransportRtspUdp: return "rtspu";
        case kTransportRtspTcp: return "rtspt";
        case kTransportHttp: return "http";
        case kTransportTunnel: return "rtsph";
        default: return "rtsphs";
    }
}

int QmContentStreamUri::SchemeFromName(const std::string& name) const {
    if (name == "rtsp") return kTransportRtsp;
    if (name == "rtspu" || name == "udp") return kTransportRtspUdp;
    if (name == "rtspt" || name == "tcp") return kTransportRtspTcp;
    if (name == "http") return kTransportHttp;
    if (name == "rtsph") return kTransportTunnel;
    if (name == "rtsphs") return kTransportTunnelSecure;
    return kTransportUnknown;
}

bool QmContentStreamUri::HasExplicitTransport() const { return transportGiven; }
bool QmContentStreamUri::IsSecure() const { return transportType == kTransportTunnelSecure; }
bool QmContentStreamUri::IsTunnel() const {
    return transportType == kTransportTunnel || transportType == kTransportTunnelSecure;
}
bool QmContentStreamUri::IsTcp() const { return transportType == kTransportRtspTcp || IsTunnel(); }

void QmContentStreamUri::Clear() {
    ContentStreamUri::Clear();
    tunnelPort = 0;
    embedPort = false;
}

uint16_t QmContentStreamUri::TunnelPortOrDefault(uint16_t p) const {
    if (tunnelPort != 0) return tunnelPort;
    if (p != 0) return p;
    return IsSecure() ? 443 : 80;
}

std::string QmContentStreamUri::BuildUri() const {
    std::string out = scheme + "://";
    if (embedCredentials) out += userName + ":" + password + "@";
    out += host;
    if (IsTunnel()) {
        if (embedPort) out += ":" + std::to_string(tunnelPort != 0 ? tunnelPort : 554);
    } else if (port == "0" || port.empty()) {
        // An empty port text (a cleared URI) is "no port" as well.
        if (embedPort) out += ":554";
    } else if (port != "554" && port != "80") {
        out += ":" + port;
    }
    if (!path.empty()) out += "/" + path;
    return out;
}

ContentStreamFragmentUri::ContentStreamFragmentUri() = default;
ContentStreamFragmentUri::~ContentStreamFragmentUri() = default;

int ContentStreamFragmentUri::ParseStreamAddress(const std::string& text) {
    const size_t hash = text.find('#');
    if (hash == std::string::npos) {
        const int r = ContentStreamUri::ParseStreamAddress(text);
        if (r == 0) parameters_.clear();
        return r;
    }
    const int r = ContentStreamUri::ParseStreamAddress(text.substr(0, hash));
    if (r != 0) return r;
    return ParseFragment(text.substr(hash + 1));
}

int ContentStreamFragmentUri::ParseFragment(const std::string& text) {
    parameters_.clear();
    if (text.empty()) return 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t sep = text.find_first_of("&#", start);
        if (sep == std::string::npos) sep = text.size();
        const std::string token = text.substr(start, sep - start);
        start = sep + 1;
        if (token.empty()) continue;
        // Split at "=", a run of "=" counting as one separator: exactly two parts are used.
        const size_t eq = token.find('=');
        if (eq == std::string::npos) continue;
        size_t valueStart = eq;
        while (valueStart < token.size() && token[valueStart] == '=') ++valueStart;
        const std::string key = token.substr(0, eq);
        const std::string value = token.substr(valueStart);
        if (value.find('=') != std::string::npos) continue;
        parameters_[key] = value;
        const std::string lowered = LowerAscii(key);
        if (lowered == "transport") {
            transportType = SchemeFromName(LowerAscii(value));
            transportGiven = true;
        } else if (lowered == "tunnelport") {
            // A port out of range is no port at all, rather than the wrong one.
            const int64_t n = SaturatingStoll(value, 0, INT64_MIN, INT64_MAX);
            tunnelPort = (n >= 0 && n <= 65535) ? static_cast<uint16_t>(n) : 0;
        }
    }
    return 0;
}

void ContentStreamFragmentUri::SetParameter(const std::string& key, const std::string& value) {
    parameters_[key] = value;
}

bool ContentStreamFragmentUri::GetParameterAt(size_t index, std::string& key, std::string& value) const {
    if (index >= parameters_.size()) return false;
    auto it = parameters_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    key = it->first;
    value = it->second;
    return true;
}

bool ContentStreamFragmentUri::GetParameter(const std::string& key, std::string& value) const {
    auto it = parameters_.find(key);
    if (it == parameters_.end()) return false;
    value = it->second;
    return true;
}

std::string ContentStreamFragmentUri::BuildFragmentUri() const {
    std::string out = scheme + "://" + host;
    if (!IsTunnel() && !port.empty() && port != "0" && port != "554" && port != "80") out += ":" + port;
    if (!path.empty()) out += "/" + path;
    bool first = true;
    for (const auto& p : parameters_) {
        out += first ? "#" : "&#";
        out += p.first + "=" + p.second;
        first = false;
    }
    return out;
}

bool GetBoolOption(const ContentStreamFragmentUri& uri, const std::string& key, bool& value) {
    value = false;
    std::string text;
    if (!uri.GetParameter(key, text)) return false;
    value = text == "1" || LowerAscii(text) == "true";
    return true;
}

}  // namespace transport
