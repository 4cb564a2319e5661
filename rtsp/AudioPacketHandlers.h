#pragma once
// Audio payload handlers besides G.711: G.726 keeps its codec with its codewords repacked for the
// host, L16 becomes G.711 mu-law, AAC gets an AU-header section in front. Each works in place in
// the session's audio buffer and returns the length of the audio frame now at its start, or 0.
#include <cstdint>

#include "rtsp/PacketHandler.h"

// G.726 at 2, 3, 4 or 5 bits per codeword. The cameras pack the first codeword of each group into
// its most significant bits (the AAL2 order); the host wants it in the least significant bits.
// A sender that follows RFC 3551 already uses the host's order, and gets it swapped here.
class G726AudioPacketHandler : public AudioMediaSessionPacketHandler {
public:
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;

    // Repacks the whole groups of count bytes in place; a last, partial group stays as it is.
    static void Repack(uint8_t* data, uint32_t count, unsigned bitsPerCodeword);

protected:
    G726AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, const char* description, unsigned bitsPerCodeword);

private:
    unsigned bits_;
};

class G726_16AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_16AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
};
class G726_24AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_24AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
};
class G726_32AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_32AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
};
class G726_40AudioPacketHandler : public G726AudioPacketHandler {
public:
    explicit G726_40AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
};

// 16-bit big-endian linear PCM to mu-law, in place (the result is half as long).
class L16AudioPacketHandler : public AudioMediaSessionPacketHandler {
public:
    explicit L16AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;
    // Swaps the two bytes of each of the count / 2 samples in place.
    static void SwapBytes(uint8_t* data, uint32_t count);
};

// One AAC access unit (the depacketiser has taken the RTP AU headers off) gets the RFC 3640
// AU-header section of one AU in front: AU-headers-length 16, AU-size in 13 bits, AU-Index 0.
class AACAudioPacketHandler : public AudioMediaSessionPacketHandler {
public:
    static constexpr uint32_t kHeaderBytes = 4;
    // 13 bits of AU-size: a larger unit cannot be described by the header.
    static constexpr uint32_t kMaxAccessUnitBytes = 8191;

    explicit AACAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer);
    uint32_t HandleFrame(uint32_t size, uint64_t timestamp) override;

    // Access units dropped because they were too large for the header or the buffer.
    uint32_t DroppedUnits() const { return dropped_; }

private:
    uint32_t dropped_ = 0;
};
