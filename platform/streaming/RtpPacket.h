#pragma once
#include <cstddef>
#include <cstdint>

// RTP fixed header, CSRC list, header extension and padding, checked against the packet length.
namespace transport {

struct RtpHeader {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t csrcCount = 0;
    // Header extension (RFC 3550 5.3.1): its 16-bit profile word and the data after the length word.
    bool hasExtension = false;
    uint16_t extensionProfile = 0;
    const uint8_t* extension = nullptr;
    size_t extensionSize = 0;
    // The payload without padding.
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    size_t paddingSize = 0;
};

enum class RtpParseError {
    None,
    TooShort,        // less than the 12-byte fixed header
    BadVersion,      // version is not 2
    CsrcOverrun,     // CSRC list longer than the packet
    ExtensionOverrun,
    BadPadding,      // padding count 0 or longer than the payload
    RtcpPayloadType  // payload type 72..76: an RTCP packet on the RTP port
};

// Parses one packet. The pointers of the header point into data.
RtpParseError ParseRtpPacket(const uint8_t* data, size_t size, RtpHeader& header);
const char* RtpParseErrorText(RtpParseError error);

// Sequence-number order with 16-bit wrap: a is before b.
inline bool RtpSeqBefore(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }

}  // namespace transport
