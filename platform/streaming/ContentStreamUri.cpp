#include "platform/streaming/ContentStreamUri.h"

#include <cctype>

namespace transport {
namespace {

bool IsSchemeChar(char c, bool first) {
    if (isalpha(static_cast<unsigned char>(c))) return true;
    if (first) return false;
    return isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ValidIpv6Literal(const std::string& inner) {
    // hex digits, ':' and '.' (an embedded IPv4 part), then an optional "%zone".
    size_t zone = inner.find('%');
    std::string addr = inner.substr(0, zone);
    if (addr.size() < 2 || addr.find(':') == std::string::npos) return false;
    for (char c : addr)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    if (zone != std::string::npos) {
        std::string z = inner.substr(zone + 1);
        if (z.empty()) return false;
        for (char c : z)
            if (!IsNameChar(c)) return false;
    }
    return true;
}

}  // namespace

ContentStreamUri::ContentStreamUri() = default;
ContentStreamUri::~ContentStreamUri() = default;

void ContentStreamUri::Clear() {
    scheme.clear();
    host.clear();
    userName.clear();
    password.clear();
    port.clear();
    path.clear();
    transportType = 0;
    transportGiven = false;
}

const char* ContentStreamUri::SchemeName(int type) const {
    switch (type) {
        case 1: return "rtsp";
        case 2: return "rtspu";
        case 3: return "rtspt";
        default: return "";
    }
}

int ContentStreamUri::SchemeFromName(const std::string& name) const {
    if (name == "rtsp") return 1;
    if (name == "rtspu") return 2;
    if (name == "rtspt") return 3;
    return 0;
}

int ContentStreamUri::ParseStreamAddress(const std::string& input) {
    std::string text = input.substr(0, input.find('#'));
    if (text.size() > kMaxAddressLength) return kTooLong;
    // Blanks and control characters would split or end an RTSP request line.
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return kBadCharacter;
    }
    const size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return kNoScheme;
    for (size_t i = 0; i < sep; ++i)
        if (!IsSchemeChar(text[i], i == 0)) return kBadScheme;
    std::string newScheme = text.substr(0, sep);

    const size_t authStart = sep + 3;
    size_t authEnd = text.find('/', authStart);
    if (authEnd == std::string::npos) authEnd = text.size();
    std::string authority = text.substr(authStart, authEnd - authStart);
    std::string newPath = authEnd < text.size() ? text.substr(authEnd + 1) : std::string();

    std::string newUser, newPassword;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t colon = info.find(':');
        newUser = info.substr(0, colon);
        if (colon != std::string::npos) newPassword = info.substr(colon + 1);
        if (newUser.empty() && !newPassword.empty()) return kBadUserInfo;
    }

    std::string newHost, portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return kBadHost;
        if (!ValidIpv6Literal(authority.substr(1, close - 1))) return kBadHost;
        newHost = authority.substr(0, close + 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return kBadHost;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        newHost = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (newHost.empty()) return kBadHost;
        for (char c : newHost)
            if (!IsNameChar(c)) return kBadHost;
    }

    std::string newPort = "0";
    if (hasPort) {
        if (portText.empty() || portText.size() > 5) return kBadPort;
        unsigned value = 0;
        for (char c : portText) {
            if (!isdigit(static_cast<unsigned char>(c))) return kBadPort;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return kBadPort;
        newPort = std::to_string(value);
    }

    std::string lowered = newScheme;
    for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const int type = SchemeFromName(lowered);

    scheme = newScheme;
    host = newHost;
    userName = newUser;
    password = newPassword;
    port = newPort;
    path = newPath;
    transportType = type;
    transportGiven = false;
    return kParsed;
}

std::string ContentStreamUri::HostAddress() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

uint16_t ContentStreamUri::PortOr(uint16_t defaultPort) const {
    if (port.empty() || port.size() > 5) return defaultPort;
    unsigned value = 0;
    for (char c : port) {
        if (!isdigit(static_cast<unsigned char>(c))) return defaultPort;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return defaultPort;
    return static_cast<uint16_t>(value);
}

std::string ContentStreamUri::RequestUrl() const {
    std::string url = "rtsp://" + host;
    const uint16_t p = PortOr(554);
    if (p != 554) url += ":" + std::to_string(p);
    url += "/";
    url += path;
    return url;
}

}  // namespace transport
