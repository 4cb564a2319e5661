#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

class TiXmlElement;

// Key/value options of a camera connection (stream options rendered behind the stream URL as
// "#key=value"). A set built from a list of allowed options refuses unknown keys and values.
class OptionSet {
public:
    // Marks a key whose value a restricted set refused.
    static const char* const kInvalid;  // "_invalid_"

    OptionSet() = default;
    // Each list entry is a key followed by its allowed values, split at ':', ',', ' ' and '|'
    // ("transport:udp,tcp"). A null first entry leaves the set unrestricted.
    OptionSet(const char* const* list, int count);

    // Replaces the values with the options of text ("a=b&c=d#e=f"); keys and values are lower-cased.
    // 0 when everything was taken, 1 when the last refusal was an unknown key, 2 when it was a
    // value that the key does not allow (stored as kInvalid).
    int Parse(const std::string& text);
    // "#key=value" for every option except the refused ones, in key order.
    std::string ToString() const;
    // The value, or an empty text when absent or refused.
    std::string Get(const std::string& key) const;
    // 2 absent, 1 refused (value untouched in both cases), 3 found.
    int Find(const std::string& key, std::string& value) const;
    // 4 when the key was new, 5 when a value was replaced.
    int Set(const std::string& key, const std::string& value);
    // 6 when removed, 0 when absent.
    int Erase(const std::string& key);

    bool IsRestricted() const { return restricted_; }
    bool WasRefused() const { return refused_; }
    const std::map<std::string, std::string>& Values() const { return values_; }

private:
    // Ordered, so that two sets with the same contents always render (and compare) the same.
    std::map<std::string, std::string> values_;
    bool restricted_ = false;
    bool refused_ = false;
    std::map<std::string, std::set<std::string>> allowed_;
};

// How the module reaches a camera.
class ConnectionSettings {
public:
    // Scheme modes: 1 http on the port, 2 automatic (https first on 443, then http on 80),
    // anything else https on the port.
    ConnectionSettings(int mode, const std::string& host, unsigned short port, const char* const* options,
                       int count);
    // Options restricted to "transport:udp,tcp".
    ConnectionSettings(int mode, const std::string& host, unsigned short port);

    std::string OptionsToString() const { return options.ToString(); }
    int ParseOptions(const std::string& text) { return options.Parse(text); }

    bool operator==(const ConnectionSettings& other) const;
    bool operator!=(const ConnectionSettings& other) const { return !(*this == other); }
    // Bit mask of differences: 1 mode, 16 host, 256 port, 0x1000 options; 0 when equal.
    int Compare(const ConnectionSettings& other) const;

    // "ipAddress" (host and rendered options), "Port", "HttpConfig".
    void WriteXml(TiXmlElement* element) const;
    void ReadXml(const TiXmlElement* element);

    int mode;
    std::string host;
    unsigned short port;
    OptionSet options;
};

// The base URL of a camera for one scheme.
class HttpEndpoint {
public:
    // scheme 1 http, anything else https; port mode 2 uses the scheme's default port.
    HttpEndpoint(const std::string& host, int scheme, int portMode, unsigned short port);
    // "http(s)://host[:port]/", the port left out in port mode 2 or when it is 0.
    std::string ToString() const;

    int32_t https;
    int32_t portMode;
    std::string host;
    unsigned short port;
};
std::ostream& operator<<(std::ostream& out, const HttpEndpoint& endpoint);

// User name and password in clear, as handed to an HTTP channel.
class PlainCredentials {
public:
    PlainCredentials() = default;
    PlainCredentials(const std::string& user, const std::string& password) : user(user), password(password) {}
    bool operator==(const PlainCredentials& other) const {
        return user == other.user && password == other.password;
    }
    bool operator!=(const PlainCredentials& other) const { return !(*this == other); }
    // "username" and "password" in clear: this form goes only to the host's configuration document.
    void WriteXml(TiXmlElement* element) const;

    std::string user;
    std::string password;
};
