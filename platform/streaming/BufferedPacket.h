#pragma once
// One received packet in a buffer of fixed size, filled by whoever received it (the tunnel's
// splitter copies interleaved frames into one) and handed back to its RTP source.
#include <cstdint>
#include <vector>

namespace transport {

class TransportBufferedPacket {
public:
    // Room for any RTP packet that an interleaved frame (16-bit length) or a UDP datagram carries.
    static constexpr unsigned kDefaultSize = 65536;

    explicit TransportBufferedPacket(unsigned size = kDefaultSize);

    // Empties the packet (the buffer stays).
    void reset();
    // Appends bytes; false, and nothing appended, when they do not fit the free room.
    bool appendData(const unsigned char* data, unsigned length);

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    unsigned dataSize() const { return fill_; }
    unsigned totalBufferSize() const { return static_cast<unsigned>(bytes_.size()); }
    // Size minus fill.
    unsigned bytesAvailable() const { return totalBufferSize() - fill_; }

    // Arrival time, set by the receiver (wall and monotonic nanoseconds; 0 when not set: the
    // source then takes the time it processes the packet).
    void setArrival(int64_t wallNanos, int64_t monoNanos) {
        wallNanos_ = wallNanos;
        monoNanos_ = monoNanos;
    }
    int64_t arrivalWallNanos() const { return wallNanos_; }
    int64_t arrivalMonoNanos() const { return monoNanos_; }

private:
    std::vector<unsigned char> bytes_;
    unsigned fill_ = 0;
    int64_t wallNanos_ = 0;
    int64_t monoNanos_ = 0;
};

}  // namespace transport
