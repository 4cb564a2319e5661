#pragma once
#include <vector>

#include "platform/streaming/Depacketizer.h"

namespace transport {

// RTP payload format for JPEG (RFC 2435): the fragments of one picture are joined by their
// offsets and the whole JFIF picture is rebuilt in front of the scan data: SOI, APP0 "JFIF", DQT
// (from Q, or the in-band tables for Q >= 128), SOF0, DRI for the restart-marker types, the
// standard Huffman tables, SOS, the scan and EOI. Types 0 and 1 (4:2:2 and 4:2:0) and their
// restart forms 64 and 65 are taken; other types and 16-bit tables are refused. Tolerated: a
// picture without a marker bit ends when the next picture's first fragment arrives; a width or
// height of 0 (pictures above 2040 pixels) takes the description's size when it has one.
class DepackJpeg : public Depacketizer {
public:
    // fallbackWidth/Height: the description's picture size, 0 when unknown.
    explicit DepackJpeg(unsigned fallbackWidth = 0, unsigned fallbackHeight = 0);

    // The 64 luminance and 64 chrominance quantiser values (zigzag order) of Q 1..99, as RFC 2435
    // derives them from the JPEG standard's example tables.
    static void MakeTables(int q, uint8_t* luma, uint8_t* chroma);

private:
    struct Header {
        uint32_t offset = 0;
        uint8_t type = 0;
        uint8_t q = 0;
        unsigned width = 0, height = 0;
        uint16_t restartInterval = 0;
    };

    void Take(const DepackPacket& packet, bool lossBefore) override;
    void ResetState() override;
    void Abandon(const char* why);
    bool StartPicture(const Header& h, const uint8_t*& p, size_t& n);
    // Emits the joined picture; with marker false it is one whose sender left the marker off.
    void Finish(uint16_t sequence, bool marker);

    unsigned fallbackWidth_, fallbackHeight_;
    bool active_ = false;
    uint32_t timestamp_ = 0;
    Header header_;
    std::vector<uint8_t> tables_;  // quantiser tables of the picture being joined
    std::vector<uint8_t> scan_;
    uint32_t fragments_ = 0;
    // Two pictures may be finished by one packet (the one before it that had no marker, and its
    // own), and both stay valid until the next Push.
    std::vector<uint8_t> pictures_[2];
    unsigned nextPicture_ = 0;
    // Q 128..254: tables sent once may be left out of later pictures with the same Q.
    int cachedQ_ = -1;
    std::vector<uint8_t> cachedTables_;
};

}  // namespace transport
