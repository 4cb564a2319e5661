#pragma once
#include <vector>

#include "platform/streaming/Depacketizer.h"

namespace transport {

// The AU-header fields of an MPEG4-GENERIC stream, from the description's fmtp (bits each).
struct Mpeg4GenericConfig {
    unsigned sizeLength = 0;
    unsigned indexLength = 0;
    unsigned indexDeltaLength = 0;
    unsigned ctsDeltaLength = 0;
    unsigned dtsDeltaLength = 0;
    bool randomAccessIndication = false;
    unsigned streamStateIndication = 0;
};

// RFC 3640 (MPEG4-GENERIC, AAC in the hbr and lbr modes): the AU-header section is read and taken
// off, and every access unit goes out as a unit of its own; an access unit fragmented over several
// packets is joined up to its AU-size. Sizes that overrun the payload drop the packet whole.
// Without sizeLength the whole payload is one unit. Interleaving (AU-Index above 0) is not undone:
// units go out in the order they arrive.
class DepackMpeg4Generic : public Depacketizer {
public:
    // Field lengths above these are no AAC stream; the packet is dropped.
    static constexpr unsigned kMaxFieldBits = 32;

    explicit DepackMpeg4Generic(const Mpeg4GenericConfig& config);

private:
    void Take(const DepackPacket& packet, bool lossBefore) override;
    void ResetState() override { joining_ = false; unit_.clear(); }

    Mpeg4GenericConfig config_;
    bool valid_;
    bool joining_ = false;
    uint32_t expected_ = 0;  // AU-size of the fragmented unit being joined
    uint32_t timestamp_ = 0;
    std::vector<uint8_t> unit_;
    struct Au {
        size_t offset, size;
    };
    std::vector<Au> aus_;
};

}  // namespace transport
