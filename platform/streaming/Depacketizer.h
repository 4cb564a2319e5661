#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Depacketisers turn RTP payloads, in sequence order, back into the units a payload handler
// takes: whole NAL units without start codes for H.264 and H.265, whole JFIF pictures for JPEG,
// one VOP with its headers for MPEG-4 Visual, one access unit for AAC, one document for metadata,
// one payload per unit for the sample-based audio codecs. No I/O; one small interface for all
// codecs.
namespace transport {

class SdpMedia;

// One RTP payload as the receiver hands it back.
struct DepackPacket {
    const uint8_t* payload = nullptr;
    size_t size = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    // First packet of a new source or of a restarted sequence: the history is forgotten.
    bool restart = false;
};

// Flags of a unit.
constexpr uint32_t kDepackMarker = 1u << 0;      // the packet carrying the unit's last byte had the marker bit
constexpr uint32_t kDepackAfterLoss = 1u << 1;   // packets were missing since the previous unit
constexpr uint32_t kDepackAggregated = 1u << 2;  // taken out of an aggregation packet
constexpr uint32_t kDepackFragmented = 1u << 3;  // joined from fragments

// One complete unit. data points into the payload given to Push or into the depacketiser's own
// storage; it stays valid until the next Push or Reset (keep the payload untouched until then).
struct DepackUnit {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;  // of the packet that completed the unit
    uint32_t flags = 0;     // kDepack... flags
};

struct DepackStats {
    uint64_t packets = 0;
    uint64_t units = 0;
    uint64_t bytes = 0;                // unit bytes handed out
    uint64_t emptyPackets = 0;
    uint64_t malformed = 0;            // too short for its own headers
    uint64_t badAggregates = 0;        // aggregation packet whose sizes overrun it (dropped whole)
    uint64_t orphanFragments = 0;      // fragment without its start (dropped)
    uint64_t incompleteUnits = 0;      // fragment sequence cut by loss or by a new start (dropped)
    uint64_t oversizeUnits = 0;        // fragment sequence beyond kMaxUnitBytes (dropped)
    uint64_t unsupported = 0;          // packet types this client does not take
    uint64_t outOfOrder = 0;           // repeated or earlier sequence number (dropped)
    uint64_t unreadUnits = 0;          // units not taken before the next Push
};

class Depacketizer {
public:
    // A frame's own cap: a fragment sequence that grows beyond it is dropped.
    static constexpr size_t kMaxUnitBytes = 4 * 1024 * 1024;

    virtual ~Depacketizer() = default;
    // Takes the next payload in sequence order (gaps in the sequence numbers are loss).
    void Push(const DepackPacket& packet);
    // The next complete unit found by the last Push.
    bool Next(DepackUnit& unit);
    // Forgets any partial unit and the sequence history (after a restart of the stream).
    void Reset();
    // Codec name (upper case) this depacketiser was made for.
    const std::string& CodecName() const { return codec_; }
    const DepackStats& Stats() const { return stats_; }

protected:
    explicit Depacketizer(std::string codec) : codec_(std::move(codec)) {}
    virtual void Take(const DepackPacket& packet, bool lossBefore) = 0;
    virtual void ResetState() {}
    void Emit(const uint8_t* data, size_t size, uint32_t timestamp, uint16_t sequence, uint32_t flags);
    // Logs the first occurrence of each kind of drop at level 50, later ones at level 0.
    void NoteDrop(uint64_t& counter, const char* what);

    DepackStats stats_;

private:
    std::string codec_;
    std::vector<DepackUnit> units_;
    size_t read_ = 0;
    bool haveSeq_ = false;
    uint16_t lastSeq_ = 0;
    bool lossPending_ = false;
    uint32_t loggedKinds_ = 0;
};

// The depacketiser for an upper-case codec name ("H264", "H265", "JPEG", "MP4V-ES",
// "MPEG4-GENERIC", "PCMU", "PCMA", "L16", "G726-32", "METADATA", "VND.ONVIF.METADATA"); null for
// codecs without one. media, when given, supplies fmtp parameters (H.265 "sprop-max-don-diff",
// the AU-header fields of MPEG4-GENERIC), the channel count (L16) and the picture size (JPEG
// pictures larger than RFC 2435 can describe).
std::unique_ptr<Depacketizer> CreateDepacketizer(const std::string& codecName, const SdpMedia* media = nullptr);

// Copies a unit into a caller's buffer of the given capacity the way a frame source delivers it:
// returns the bytes copied and puts the bytes cut off in truncated.
size_t DepackCopyOut(const DepackUnit& unit, uint8_t* to, size_t capacity, size_t& truncated);

}  // namespace transport
