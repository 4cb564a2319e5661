#include "platform/streaming/RtpPacket.h"

namespace transport {

RtpParseError ParseRtpPacket(const uint8_t* data, size_t size, RtpHeader& h) {
    h = RtpHeader();
    if (!data || size < 12) return RtpParseError::TooShort;
    if ((data[0] >> 6) != 2) return RtpParseError::BadVersion;
    bool padding = (data[0] & 0x20) != 0;
    bool extension = (data[0] & 0x10) != 0;
    h.csrcCount = data[0] & 0x0F;
    h.marker = (data[1] & 0x80) != 0;
    h.payloadType = data[1] & 0x7F;
    // With the marker bit, 200..204 (SR, RR, SDES, BYE, APP) read as payload types 72..76.
    if (h.payloadType >= 72 && h.payloadType <= 76) return RtpParseError::RtcpPayloadType;
    h.sequence = uint16_t((data[2] << 8) | data[3]);
    h.timestamp = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    h.ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];

    size_t pos = 12 + size_t(h.csrcCount) * 4;
    if (pos > size) return RtpParseError::CsrcOverrun;
    if (extension) {
        if (size - pos < 4) return RtpParseError::ExtensionOverrun;
        h.hasExtension = true;
        h.extensionProfile = uint16_t((data[pos] << 8) | data[pos + 1]);
        size_t words = size_t((data[pos + 2] << 8) | data[pos + 3]);
        pos += 4;
        if (words * 4 > size - pos) return RtpParseError::ExtensionOverrun;
        h.extension = data + pos;
        h.extensionSize = words * 4;
        pos += words * 4;
    }
    size_t end = size;
    if (padding) {
        size_t pad = data[size - 1];
        if (pad == 0 || pad > size - pos) return RtpParseError::BadPadding;
        h.paddingSize = pad;
        end -= pad;
    }
    h.payload = data + pos;
    h.payloadSize = end - pos;
    return RtpParseError::None;
}

const char* RtpParseErrorText(RtpParseError error) {
    switch (error) {
    case RtpParseError::None: return "ok";
    case RtpParseError::TooShort: return "shorter than an RTP header";
    case RtpParseError::BadVersion: return "not RTP version 2";
    case RtpParseError::CsrcOverrun: return "CSRC list beyond the packet";
    case RtpParseError::ExtensionOverrun: return "header extension beyond the packet";
    case RtpParseError::BadPadding: return "bad padding count";
    case RtpParseError::RtcpPayloadType: return "RTCP packet on the RTP channel";
    }
    return "?";
}

}  // namespace transport
