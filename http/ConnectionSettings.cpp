#include "http/ConnectionSettings.h"

#include <sstream>
#include <tinyxml.h>
#include <vector>

#include "core/Convert.h"
#include "core/Text.h"
#include "core/XmlHelpers.h"

const char* const OptionSet::kInvalid = "_invalid_";

namespace {

std::vector<std::string> SplitAny(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = text.find_first_of(separators, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

const char* const kDefaultOption[] = {"transport:udp,tcp"};

}  // namespace

OptionSet::OptionSet(const char* const* list, int count) {
    if (!list || !list[0]) return;
    restricted_ = true;
    for (int i = 0; i < count; ++i) {
        if (!list[i]) continue;
        std::vector<std::string> pieces = SplitAny(list[i], ":, |");
        std::set<std::string>& values = allowed_[pieces[0]];
        for (size_t p = 1; p < pieces.size(); ++p) {
            // "udp, tcp" splits into an empty piece too; an empty value is never an allowed one.
            if (!pieces[p].empty()) values.insert(pieces[p]);
        }
    }
}

int OptionSet::Parse(const std::string& text) {
    values_.clear();
    refused_ = false;
    int result = 0;
    if (text.empty()) return 0;
    for (const std::string& piece : SplitAny(text, "&#")) {
        if (piece.empty()) continue;
        std::vector<std::string> kv = SplitAny(piece, "=");
        if (kv.size() != 2) continue;
        std::string key = LowerAscii(kv[0]);
        std::string value = LowerAscii(kv[1]);
        if (!restricted_) {
            // A key-less entry would render as "#=value" behind a stream URL.
            if (key.empty()) continue;
            values_[key] = value;
            continue;
        }
        auto allowed = allowed_.find(key);
        if (allowed == allowed_.end()) {
            result = 1;
            continue;
        }
        if (allowed->second.count(value) || allowed->second.count("*")) {
            values_[key] = value;
        } else {
            values_[key] = kInvalid;
            refused_ = true;
            result = 2;
        }
    }
    return result;
}

std::string OptionSet::ToString() const {
    std::string out;
    for (const auto& entry : values_) {
        if (entry.second == kInvalid) continue;
        out += '#';
        out += entry.first;
        out += '=';
        out += entry.second;
    }
    return out;
}

std::string OptionSet::Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second == kInvalid) return std::string();
    return it->second;
}

int OptionSet::Find(const std::string& key, std::string& value) const {
    auto it = values_.find(key);
    if (it == values_.end()) return 2;
    if (it->second == kInvalid) return 1;
    value = it->second;
    return 3;
}

int OptionSet::Set(const std::string& key, const std::string& value) {
    auto inserted = values_.insert(std::make_pair(key, value));
    if (inserted.second) return 4;
    inserted.first->second = value;
    return 5;
}

int OptionSet::Erase(const std::string& key) { return values_.erase(key) ? 6 : 0; }

ConnectionSettings::ConnectionSettings(int mode, const std::string& host, unsigned short port,
                                       const char* const* list, int count)
    : mode(mode), host(host), port(port), options(list, count) {}

ConnectionSettings::ConnectionSettings(int mode, const std::string& host, unsigned short port)
    : mode(mode), host(host), port(port), options(kDefaultOption, 1) {}

bool ConnectionSettings::operator==(const ConnectionSettings& other) const {
    return mode == other.mode && port == other.port && host == other.host &&
           options.ToString() == other.options.ToString();
}

int ConnectionSettings::Compare(const ConnectionSettings& other) const {
    int diff = 0;
    if (mode != other.mode) diff |= 1;
    if (host != other.host) diff |= 16;
    if (port != other.port) diff |= 256;
    if (options.ToString() != other.options.ToString()) diff |= 0x1000;
    return diff;
}

void ConnectionSettings::WriteXml(TiXmlElement* element) const {
    if (!element) return;
    element->SetAttribute("ipAddress", host + options.ToString());
    element->SetAttribute("Port", static_cast<int>(port));
    element->SetAttribute("HttpConfig", mode);
}

void ConnectionSettings::ReadXml(const TiXmlElement* element) {
    if (!element) return;
    int value = 0;
    if (ReadIntAttribute(element, "Port", IntPolicy::kLeading, value) && value >= 0 && value <= 65535)
        port = static_cast<unsigned short>(value);
    if (const char* text = element->Attribute("ipAddress")) {
        std::string address(text);
        std::string::size_type hash = address.find('#');
        if (hash == std::string::npos) {
            host = address;
            options.Parse(std::string());
        } else {
            host = address.substr(0, hash);
            options.Parse(address.substr(hash));
        }
    }
    if (ReadIntAttribute(element, "HttpConfig", IntPolicy::kLeading, value)) mode = value;
}

HttpEndpoint::HttpEndpoint(const std::string& host, int scheme, int portMode, unsigned short port)
    : https(scheme != 1), portMode(portMode), host(host), port(port) {
    if (portMode == 2) this->port = scheme == 1 ? 80 : 443;
}

std::ostream& operator<<(std::ostream& out, const HttpEndpoint& endpoint) {
    out << (endpoint.https ? "https://" : "http://") << endpoint.host;
    if (endpoint.portMode != 2 && endpoint.port != 0) out << ':' << endpoint.port;
    return out << '/';
}

std::string HttpEndpoint::ToString() const {
    std::ostringstream out;
    out << *this;
    return out.str();
}

void PlainCredentials::WriteXml(TiXmlElement* element) const {
    if (!element) return;
    element->SetAttribute("username", user);
    element->SetAttribute("password", password);
}
