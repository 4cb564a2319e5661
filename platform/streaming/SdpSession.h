#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Session descriptions (SDP) as a camera sends them in its DESCRIBE reply: parsed without I/O into
// a small model of the session and its media, which the media-session classes wrap.
namespace transport {

// One "key=value" parameter of an fmtp line; the key is kept lower-case (keys are case-insensitive),
// the value byte for byte (base64 parameter sets are case-sensitive).
struct SdpFmtpParam {
    std::string key;
    std::string value;
};

// One "m=" section.
class SdpMedia {
public:
    // "video", "audio", "application", ... exactly as written.
    const std::string& Medium() const { return medium_; }
    // Encoding name of the chosen payload type, upper-cased; empty for a dynamic payload type
    // without "a=rtpmap".
    const std::string& CodecName() const { return codecName_; }
    // The first payload type of the "m=" line (the one a client receives); -1 when none is usable.
    int PayloadType() const { return payloadType_; }
    // All payload types of the "m=" line, in order.
    const std::vector<int>& PayloadTypes() const { return payloadTypes_; }
    // RTP clock rate of the chosen payload type (0 when unknown).
    uint32_t ClockRate() const { return clockRate_; }
    // Audio channels ("a=rtpmap" third field), 1 when not given.
    unsigned Channels() const { return channels_; }
    // The "a=control" value as written (empty when the attribute is missing).
    const std::string& ControlPath() const { return control_; }
    const std::string& Protocol() const { return protocol_; }   // "RTP/AVP", "RTP/AVP/TCP", ...
    unsigned Port() const { return port_; }
    // Address of the media's "c=" line (or the session's), without TTL; empty when none.
    const std::string& ConnectionAddress() const { return connection_; }
    // "b=AS" in kbit/s, 0 when absent.
    unsigned BandwidthKbps() const { return bandwidthKbps_; }
    // "a=sendonly" / "a=recvonly" / "a=sendrecv" / "a=inactive"; empty when not given.
    const std::string& Direction() const { return direction_; }
    // "a=range:npt=" of this media (or, when it has none, of the session); -1 when absent,
    // end -1 for an open range.
    double RangeStart() const { return rangeStart_; }
    double RangeEnd() const { return rangeEnd_; }
    // Picture size and rate when the description gives them ("a=x-dimensions", "a=framesize",
    // "a=cliprect", "a=framerate"); 0 otherwise.
    unsigned VideoWidth() const { return width_; }
    unsigned VideoHeight() const { return height_; }
    double FrameRate() const { return frameRate_; }

    // The fmtp parameters of the chosen payload type.
    const std::vector<SdpFmtpParam>& FmtpParams() const { return fmtp_; }
    // Value of one fmtp parameter (key compared ignoring case); null when absent.
    const char* FmtpValue(const char* key) const;
    // The fmtp parameter as text, "" when absent (how payload handlers read "sprop-parameter-sets",
    // "sprop-vps", "sprop-sps", "sprop-pps", "config", "mode", ...).
    const char* attrVal_str(const char* key) const;
    bool HasFmtp(const char* key) const { return FmtpValue(key) != nullptr; }
    // An fmtp parameter read as an unsigned number (saturated), def when absent or not a number.
    uint32_t FmtpUnsigned(const char* key, uint32_t def) const;
    // The fmtp "config" value (MPEG-4), "" when absent.
    const char* fmtp_config() const { return attrVal_str("config"); }

    // Every "a=" line of the section as (name, value) in order, names as written.
    const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attributes_; }
    // Value of the first attribute with that name (exact); null when absent.
    const char* Attribute(const char* name) const;

private:
    friend class SdpSession;
    std::string medium_;
    std::string codecName_;
    std::string protocol_;
    std::string control_;
    std::string connection_;
    std::string direction_;
    std::vector<int> payloadTypes_;
    std::vector<SdpFmtpParam> fmtp_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    int payloadType_ = -1;
    uint32_t clockRate_ = 0;
    unsigned channels_ = 1;
    unsigned port_ = 0;
    unsigned bandwidthKbps_ = 0;
    unsigned width_ = 0;
    unsigned height_ = 0;
    double frameRate_ = 0;
    double rangeStart_ = -1;
    double rangeEnd_ = -1;
    bool ownRange_ = false;
};

class SdpSession {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    static constexpr size_t kMaxMedia = 32;

    // Parses a description. False (with the reason in *error) only when the text is longer than
    // kMaxBytes; malformed lines are skipped and media beyond kMaxMedia are left out (both logged),
    // so a description without usable media parses to a session without media.
    bool Parse(const char* text, size_t length, std::string* error = nullptr);
    bool Parse(const std::string& text, std::string* error = nullptr) {
        return Parse(text.data(), text.size(), error);
    }

    const std::vector<SdpMedia>& Media() const { return media_; }
    const std::string& SessionName() const { return name_; }
    const std::string& Info() const { return info_; }
    // Session-level "a=control" ("*", an absolute URL, a relative path or empty).
    const std::string& ControlPath() const { return control_; }
    // Session-level "a=range:npt=", -1 when absent (end -1 for an open range).
    double RangeStart() const { return rangeStart_; }
    double RangeEnd() const { return rangeEnd_; }
    // Media sections left out because of kMaxMedia.
    size_t MediaDropped() const { return mediaDropped_; }
    // Lines skipped as malformed.
    size_t LinesSkipped() const { return linesSkipped_; }

    // URL of aggregate requests (PLAY, TEARDOWN of the whole session). base is the Content-Base /
    // Content-Location of the reply, else the DESCRIBE URL.
    std::string SessionUrl(const std::string& base) const;
    // URL of requests for one media (SETUP): its control resolved against the session URL.
    std::string MediaUrl(const SdpMedia& media, const std::string& base) const;

private:
    std::vector<SdpMedia> media_;
    std::string name_;
    std::string info_;
    std::string control_;
    std::string connection_;
    double rangeStart_ = -1;
    double rangeEnd_ = -1;
    size_t mediaDropped_ = 0;
    size_t linesSkipped_ = 0;
};

// Resolves an "a=control" value against a base URL the way cameras expect it: an absolute URL
// (with a scheme) stands for itself, "*" and "" mean the base, anything else is appended to the
// base after a single "/" (query strings of the base included, as servers put them there).
std::string SdpResolveControl(const std::string& base, const std::string& control);

// Parses an "npt=" range ("npt=0-", "npt=now-", "npt=12.5-30", "npt=00:01:02.5-"); false when the
// text is no npt range. end is -1 for an open range; "now" counts as 0.
bool SdpParseNptRange(const std::string& text, double& start, double& end);

}  // namespace transport
