#include "platform/streaming/DepackJpeg.h"

#include <cstring>

namespace transport {
namespace {

constexpr size_t kMainHeader = 8;
constexpr size_t kRestartHeader = 4;
constexpr size_t kTableHeader = 4;

// JPEG standard (ITU-T T.81) tables K.1 and K.2 in natural order.
const uint8_t kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural position of each zigzag index.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Huffman tables of T.81 K.3: code counts by length, then the values.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

void Put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void Marker(std::vector<uint8_t>& out, uint8_t m, size_t segmentLength) {
    out.push_back(0xFF);
    out.push_back(m);
    Put16(out, segmentLength);
}

void PutHuffman(std::vector<uint8_t>& out, uint8_t classAndId, const uint8_t* bits, const uint8_t* values,
                size_t count) {
    out.push_back(classAndId);
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), values, values + count);
}

}  // namespace

DepackJpeg::DepackJpeg(unsigned fallbackWidth, unsigned fallbackHeight)
    : Depacketizer("JPEG"), fallbackWidth_(fallbackWidth), fallbackHeight_(fallbackHeight) {}

void DepackJpeg::MakeTables(int q, uint8_t* luma, uint8_t* chroma) {
    int factor = q < 1 ? 1 : (q > 99 ? 99 : q);
    const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (int i = 0; i < 64; ++i) {
        int l = (kLuma[kZigzag[i]] * scale + 50) / 100;
        int c = (kChroma[kZigzag[i]] * scale + 50) / 100;
        luma[i] = uint8_t(l < 1 ? 1 : (l > 255 ? 255 : l));
        chroma[i] = uint8_t(c < 1 ? 1 : (c > 255 ? 255 : c));
    }
}

void DepackJpeg::ResetState() {
    active_ = false;
    scan_.clear();
    tables_.clear();
}

void DepackJpeg::Abandon(const char* why) {
    if (!active_) return;
    active_ = false;
    scan_.clear();
    NoteDrop(stats_.incompleteUnits, why);
}

void DepackJpeg::Take(const DepackPacket& pk, bool lossBefore) {
    if (lossBefore) Abandon("picture cut by packet loss");
    const uint8_t* p = pk.payload;
    size_t n = pk.size;
    if (n < kMainHeader) {
        NoteDrop(stats_.malformed, "payload shorter than its JPEG header");
        return;
    }
    Header h;
    h.offset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    h.type = p[4];
    h.q = p[5];
    h.width = unsigned(p[6]) * 8;
    h.height = unsigned(p[7]) * 8;
    p += kMainHeader;
    n -= kMainHeader;
    if (h.type >= 64 && h.type <= 127) {
        if (n < kRestartHeader) {
            NoteDrop(stats_.malformed, "payload shorter than its restart marker header");
            return;
        }
        h.restartInterval = uint16_t((p[0] << 8) | p[1]);
        p += kRestartHeader;
        n -= kRestartHeader;
    }
    if (h.offset == 0) {
        // Nothing was lost since the previous picture began: it was whole, only its marker is missing.
        if (active_ && pk.timestamp != timestamp_) Finish(uint16_t(pk.sequence - 1), false);
        if (active_) Abandon("picture without its last fragment");
        if (!StartPicture(h, p, n)) return;
        timestamp_ = pk.timestamp;
        fragments_ = 0;
    } else {
        if (!active_) {
            NoteDrop(stats_.orphanFragments, "fragment without the start of its picture");
            return;
        }
        if (pk.timestamp != timestamp_ || h.offset != scan_.size()) {
            Abandon("picture with a missing fragment");
            NoteDrop(stats_.orphanFragments, "fragment without the start of its picture");
            return;
        }
    }
    if (n > kMaxUnitBytes - 1024 - scan_.size()) {
        active_ = false;
        scan_.clear();
        NoteDrop(stats_.oversizeUnits, "picture beyond the frame cap");
        return;
    }
    scan_.insert(scan_.end(), p, p + n);
    ++fragments_;
    if (pk.marker) Finish(pk.sequence, true);
}

bool DepackJpeg::StartPicture(const Header& h, const uint8_t*& p, size_t& n) {
    const uint8_t base = h.type >= 64 ? uint8_t(h.type - 64) : h.type;
    if (base > 1) {
        NoteDrop(stats_.unsupported, "JPEG type other than 0, 1, 64 or 65");
        return false;
    }
    tables_.clear();
    if (h.q >= 128) {
        if (n < kTableHeader) {
            NoteDrop(stats_.malformed, "payload shorter than its quantization table header");
            return false;
        }
        const uint8_t precision = p[1];
        const size_t length = size_t((p[2] << 8) | p[3]);
        p += kTableHeader;
        n -= kTableHeader;
        if (length > n) {
            NoteDrop(stats_.malformed, "quantization tables longer than their payload");
            return false;
        }
        if (length == 0) {
            if (h.q == 255 || cachedQ_ != h.q) {
                NoteDrop(stats_.malformed, "picture whose quantization tables were never sent");
                return false;
            }
            tables_ = cachedTables_;
        } else {
            if (precision != 0 || length % 64 != 0 || length > 128) {
                NoteDrop(stats_.unsupported, "quantization tables other than one or two of 8 bits");
                return false;
            }
            tables_.assign(p, p + length);
            if (h.q != 255) {
                cachedQ_ = h.q;
                cachedTables_ = tables_;
            }
        }
        p += length;
        n -= length;
    } else {
        tables_.resize(128);
        MakeTables(h.q, tables_.data(), tables_.data() + 64);
    }
    header_ = h;
    header_.type = base;
    if (header_.width == 0) header_.width = fallbackWidth_;
    if (header_.height == 0) header_.height = fallbackHeight_;
    if (header_.width == 0 || header_.height == 0 || header_.width > 65535 || header_.height > 65535) {
        NoteDrop(stats_.unsupported, "picture without a size");
        return false;
    }
    active_ = true;
    scan_.clear();
    return true;
}

void DepackJpeg::Finish(uint16_t sequence, bool marker) {
    active_ = false;
    const Header& h = header_;
    std::vector<uint8_t>& out = pictures_[nextPicture_];
    nextPicture_ ^= 1;
    out.clear();
    out.reserve(scan_.size() + 700);
    out.push_back(0xFF);
    out.push_back(0xD8);
    static const uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    Marker(out, 0xE0, 2 + sizeof kJfif);
    out.insert(out.end(), kJfif, kJfif + sizeof kJfif);
    const size_t tableCount = tables_.size() / 64;
    Marker(out, 0xDB, 2 + 65 * tableCount);
    for (size_t t = 0; t < tableCount; ++t) {
        out.push_back(uint8_t(t));
        out.insert(out.end(), tables_.begin() + long(64 * t), tables_.begin() + long(64 * (t + 1)));
    }
    const uint8_t chromaTable = tableCount > 1 ? 1 : 0;
    Marker(out, 0xC0, 17);
    out.push_back(8);
    Put16(out, h.height);
    Put16(out, h.width);
    out.push_back(3);
    const uint8_t lumaSampling = h.type == 0 ? 0x21 : 0x22;
    const uint8_t components[3][3] = {{1, lumaSampling, 0}, {2, 0x11, chromaTable}, {3, 0x11, chromaTable}};
    for (const auto& c : components) out.insert(out.end(), c, c + 3);
    if (h.restartInterval) {
        Marker(out, 0xDD, 4);
        Put16(out, h.restartInterval);
    }
    Marker(out, 0xC4, 2 + 4 * 17 + 12 + 12 + 162 + 162);
    PutHuffman(out, 0x00, kDcLumaBits, kDcValues, 12);
    PutHuffman(out, 0x10, kAcLumaBits, kAcLumaValues, 162);
    PutHuffman(out, 0x01, kDcChromaBits, kDcValues, 12);
    PutHuffman(out, 0x11, kAcChromaBits, kAcChromaValues, 162);
    static const uint8_t kScan[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    Marker(out, 0xDA, 2 + sizeof kScan);
    out.insert(out.end(), kScan, kScan + sizeof kScan);
    out.insert(out.end(), scan_.begin(), scan_.end());
    const size_t s = scan_.size();
    if (s < 2 || scan_[s - 2] != 0xFF || scan_[s - 1] != 0xD9) {
        out.push_back(0xFF);
        out.push_back(0xD9);
    }
    scan_.clear();
    uint32_t flags = marker ? kDepackMarker : 0;
    if (fragments_ > 1) flags |= kDepackFragmented;
    Emit(out.data(), out.size(), timestamp_, sequence, flags);
}

}  // namespace transport
