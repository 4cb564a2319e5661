/*
 * Rewrites a received audio payload, in the session's buffer, into the form the host expects.
 * HandleFrame of each codec gets the payload, converts it and returns the new length, with 0
 * meaning that there is no frame to pass on. G.726 keeps its length, L16 shrinks to half and AAC
 * grows by its header, which is why the AAC handler alone has to ask for more room and move the
 * data.
 */
#include "rtsp/AudioPacketHandlers.h"

#include <cstring>

#include "core/Log.h"
#include "rtsp/G711.h"

namespace {

constexpr int32_t kCodecMuLaw = 0;
constexpr int32_t kCodecAac = 4;
constexpr int32_t kCodecG726 = 5;

}  // namespace

// ---- G.726 ----

G726AudioPacketHandler::G726AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer, const char* description,
                                               unsigned bitsPerCodeword)
    : AudioMediaSessionPacketHandler(audioBuffer, description, kCodecG726, 1), bits_(bitsPerCodeword) {}

G726_16AudioPacketHandler::G726_16AudioPacketHandler(QMRTSP::IMediaBuffer* b)
    : G726AudioPacketHandler(b, "Generic G726-16 audio", 2) {}
G726_24AudioPacketHandler::G726_24AudioPacketHandler(QMRTSP::IMediaBuffer* b)
    : G726AudioPacketHandler(b, "G726-24", 3) {}
G726_32AudioPacketHandler::G726_32AudioPacketHandler(QMRTSP::IMediaBuffer* b)
    : G726AudioPacketHandler(b, "G726-32", 4) {}
G726_40AudioPacketHandler::G726_40AudioPacketHandler(QMRTSP::IMediaBuffer* b)
    : G726AudioPacketHandler(b, "G726-40", 5) {}

// Reverses the order of the codewords within a group but not the bits within a codeword. Widths
// outside 2 to 5 leave the data untouched.
void G726AudioPacketHandler::Repack(uint8_t* data, uint32_t count, unsigned bits) {
    if (!data || bits < 2 || bits > 5) return;
    // The smallest whole number of bytes that holds whole codewords.
    const uint32_t groupBytes = (bits == 3 || bits == 5) ? bits : 1;
    // Two bits give 4 codewords in one byte, four bits give 2 in one byte; three and five bits
    // give 8 codewords in 3 and 5 bytes.
    const unsigned perGroup = groupBytes * 8 / bits;
    const uint64_t mask = (1u << bits) - 1;
    for (uint32_t pos = 0; pos + groupBytes <= count; pos += groupBytes) {
        uint64_t in = 0;
        // Loaded first byte highest, so codeword 0 is at the top. Five bytes need 40 bits, hence
        // the 64-bit type.
        for (uint32_t i = 0; i < groupBytes; ++i) in = (in << 8) | data[pos + i];
        uint64_t out = 0;
        const unsigned totalBits = groupBytes * 8;
        for (unsigned k = 0; k < perGroup; ++k) {
            // With 4 bits the byte 0xAB yields 0xA for k = 0, stored low, then 0xB, stored high:
            // the result is 0xBA.
            const uint64_t codeword = (in >> (totalBits - bits * (k + 1))) & mask;
            out |= codeword << (bits * k);
        }
        // Written lowest byte first, the opposite of the load, so that codeword 0 ends in the low
        // bits of the first byte.
        for (uint32_t i = 0; i < groupBytes; ++i) data[pos + i] = uint8_t(out >> (8 * i));
    }
}

uint32_t G726AudioPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    uint8_t* data = ClaimPayload(size);
    if (!data) return 0;
    bitRate = int32_t(bits_ * 8000);
    // Length in samples: 160 bytes at 4 bits are 320. The 64-bit product keeps size * 8 from
    // wrapping.
    NoteFrameLength(int32_t(uint64_t(size) * 8 / bits_));
    Repack(data, size, bits_);
    return size;
}

// ---- L16 ----

L16AudioPacketHandler::L16AudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer)
    : AudioMediaSessionPacketHandler(audioBuffer, "L16", kCodecMuLaw, 0) {}

void L16AudioPacketHandler::SwapBytes(uint8_t* data, uint32_t count) {
    if (!data) return;
    // An odd last byte has no partner and stays as it is.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        const uint8_t t = data[i];
        data[i] = data[i + 1];
        data[i + 1] = t;
    }
}

uint32_t L16AudioPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    uint8_t* data = ClaimPayload(size);
    if (!data) return 0;
    // Has to come before the encoder, which reads native samples: bytes 01 00 become 00 01, which
    // a little-endian host reads as 256.
    SwapBytes(data, size);
    NoteFrameLength(int32_t(size));
    // In place: each mu-law byte lands at or before the sample it came from.
    const uint32_t n = EncodeUlaw(data, reinterpret_cast<const int16_t*>(data), size);
    return n <= size ? n : 0;
}

// ---- AAC ----

AACAudioPacketHandler::AACAudioPacketHandler(QMRTSP::IMediaBuffer* audioBuffer)
    : AudioMediaSessionPacketHandler(audioBuffer, "AAC", kCodecAac, 1) {}

uint32_t AACAudioPacketHandler::HandleFrame(uint32_t size, uint64_t) {
    if (!outputBuffer || size == 0) return 0;
    uint8_t* data = outputBuffer->Data();
    if (!data || outputBuffer->Capacity() < size) return 0;
    if (size > kMaxAccessUnitBytes) {
        // A header with the size cut to 13 bits would send the host's parser into the middle of
        // the unit; such a unit is no AAC frame anyway (at most 768 bytes a channel).
        if (dropped_++ == 0)
            LogMessage(50, "AACAudioPacketHandler: access unit of %u bytes dropped (AU-size has 13 bits)", size);
        return 0;
    }
    const uint32_t total = size + kHeaderBytes;
    uint32_t granted = 0;
    uint8_t* out = nullptr;
    if (outputBuffer->Capacity() < total) {
        // Growing the buffer does not carry the received bytes over.
        uint8_t* unit = static_cast<uint8_t*>(mem::Malloc(size));
        // The unit is saved first because the larger buffer may come without its bytes; the copy
        // is freed whether or not the grant was enough.
        if (unit) {
            std::memcpy(unit, data, size);
            out = outputBuffer->GetBuffer(total, granted);
            if (out && granted >= total) std::memcpy(out + kHeaderBytes, unit, size);
            mem::Free(unit);
        }
        if (!unit || !out || granted < total) {
            // The counter is shared with the size check above, so one line is logged for the first
            // drop of either kind.
            if (dropped_++ == 0)
                LogMessage(50, "AACAudioPacketHandler: access unit of %u bytes dropped, audio buffer granted %u", size,
                           granted);
            return 0;
        }
    } else {
        out = outputBuffer->GetBuffer(total, granted);
        if (!out || granted < total) return 0;
        // Source and destination overlap, so memcpy would not do. This relies on GetBuffer keeping
        // the payload at the start when the request fits the capacity.
        std::memmove(out + kHeaderBytes, out, size);
    }
    const uint32_t header = size << 3;  // AU-size, then AU-Index 0 in the low 3 bits
    // The first two bytes are 16, the header length in bits, high byte first. A unit of 300 bytes
    // gives 300 << 3 = 0x0960, so bytes 09 60 follow; the largest, 8191, gives 0xFFF8 and still
    // fits.
    out[0] = 0x00;
    out[1] = 0x10;
    out[2] = uint8_t(header >> 8);
    out[3] = uint8_t(header);
    return total;
}
