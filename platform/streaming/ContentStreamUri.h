#pragma once
// Address of a camera stream: scheme "://" [user [":" password] "@"] host [":" port] ["/" path].
// The texts are kept as written (the host with its IPv6 brackets, the path without its leading
// "/"); the port text is decimal and "0" stands for "no port given".
#include <cstdint>
#include <string>

namespace transport {

class ContentStreamUri {
public:
    // Results of ParseStreamAddress.
    enum ParseResult : int {
        kParsed = 0,
        kNoScheme = 1,       // no "scheme://"
        kBadScheme = 2,
        kBadUserInfo = 3,
        kBadHost = 4,        // empty, bad characters, unclosed "[" ...
        kBadPort = 5,        // not 1 to 5 digits, or above 65535
        kBadCharacter = 6,   // blanks or control characters anywhere
        kTooLong = 7,
    };
    // Longest address taken: it must fit in an RTSP request line.
    static constexpr size_t kMaxAddressLength = 4096;

    ContentStreamUri();
    virtual ~ContentStreamUri();
    ContentStreamUri(const ContentStreamUri&) = default;
    ContentStreamUri& operator=(const ContentStreamUri&) = default;

    // Fills the six texts and the transport type (from the scheme, through SchemeFromName of
    // its lower-cased form) and clears the transport-given flag. Anything after a "#" is not
    // part of the address and is ignored here. Returns kParsed (0); on failure another value,
    // and nothing is changed.
    int ParseStreamAddress(const std::string& text);
    // Empties the six texts, transport type 0, transport-given flag cleared.
    virtual void Clear();

    // Scheme table; the layer itself knows the plain RTSP schemes only.
    virtual const char* SchemeName(int type) const;
    virtual int SchemeFromName(const std::string& name) const;

    // The host as a socket address text: without the brackets of an IPv6 literal.
    std::string HostAddress() const;
    // The port number, or defaultPort when none is given ("0" or empty).
    uint16_t PortOr(uint16_t defaultPort) const;
    // The URL for RTSP request lines: "rtsp://" host [":" port, when given and not 554]
    // "/" path; never with credentials.
    std::string RequestUrl() const;

    std::string scheme;
    std::string host;
    std::string userName;
    std::string password;
    std::string port;
    std::string path;
    int transportType = 0;
    bool transportGiven = false;
};

}  // namespace transport
