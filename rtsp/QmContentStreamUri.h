#pragma once
// Stream URIs of camera streams: the scheme table with its transport types, the tunnel port,
// the rendering flags, and the options written after "#" as key=value joined by "&#".
#include <cstdint>
#include <map>
#include <string>

#include "platform/streaming/ContentStreamUri.h"

namespace transport {

// Transport types of the scheme table.
enum : int {
    kTransportUnknown = 0,
    kTransportRtsp = 1,        // "rtsp"
    kTransportRtspUdp = 2,     // "rtspu", "udp"
    kTransportRtspTcp = 3,     // "rtspt", "tcp"
    kTransportHttp = 4,        // "http"
    kTransportNone = 5,
    kTransportTunnel = 6,      // "rtsph"
    kTransportTunnelSecure = 7 // "rtsphs"
};

class QmContentStreamUri : public ContentStreamUri {
public:
    QmContentStreamUri();
    ~QmContentStreamUri() override;
    QmContentStreamUri(const QmContentStreamUri&) = default;
    QmContentStreamUri& operator=(const QmContentStreamUri&) = default;

    // Rendered scheme name of a transport type ("rtsphs" for every type without one).
    const char* SchemeName(int type) const override;
    // Transport type of an accepted scheme name (exact, case-sensitive); 0 for any other.
    int SchemeFromName(const std::string& name) const override;
    // The URI as text (credentials only with the embed-credentials flag).
    virtual std::string BuildUri() const;
    virtual bool HasExplicitTransport() const;
    virtual bool IsSecure() const;
    virtual bool IsTunnel() const;
    virtual bool IsTcp() const;
    // The base's Clear, then tunnel port 0 and the embed-port flag cleared (the
    // embed-credentials flag stays).
    void Clear() override;

    // The tunnel port, else port, else 443 for a secure tunnel and 80 otherwise.
    uint16_t TunnelPortOrDefault(uint16_t port) const;

    uint16_t tunnelPort = 0;
    bool embedPort = false;
    bool embedCredentials = false;
};

class ContentStreamFragmentUri : public QmContentStreamUri {
public:
    ContentStreamFragmentUri();
    ~ContentStreamFragmentUri() override;
    ContentStreamFragmentUri(const ContentStreamFragmentUri&) = default;
    ContentStreamFragmentUri& operator=(const ContentStreamFragmentUri&) = default;

    // The address before the first "#" goes to the base; the text after it to ParseFragment.
    // Without "#" the options are emptied. A failed address changes nothing.
    int ParseStreamAddress(const std::string& text);
    // Options of the fragment: tokens split at every "&" and "#", each key=value (a run of "="
    // is one separator; tokens that do not give exactly two parts are dropped). Any case of
    // "transport" sets the transport type and the transport-given flag, any case of
    // "tunnelport" the tunnel port. Always 0.
    int ParseFragment(const std::string& text);

    // Stores an option as it is; the transport type and tunnel port are not touched.
    void SetParameter(const std::string& key, const std::string& value);
    // The option at a position in key order; false past the last.
    bool GetParameterAt(size_t index, std::string& key, std::string& value) const;
    // The value of an option by exact key; false when absent.
    bool GetParameter(const std::string& key, std::string& value) const;
    bool HasParameter(const std::string& key) const { return parameters_.count(key) != 0; }
    const std::map<std::string, std::string>& Parameters() const { return parameters_; }
    void ClearParameters() { parameters_.clear(); }

    // The URI without credentials, followed by every option ("#k=v", then "&#k=v").
    std::string BuildFragmentUri() const;

private:
    std::map<std::string, std::string> parameters_;
};

// Reads a boolean option: value false and result false when absent; otherwise result true and
// value true for "1" or any case of "true".
bool GetBoolOption(const ContentStreamFragmentUri& uri, const std::string& key, bool& value);

}  // namespace transport
