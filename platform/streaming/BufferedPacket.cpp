#include "platform/streaming/BufferedPacket.h"

#include <cstring>

namespace transport {

TransportBufferedPacket::TransportBufferedPacket(unsigned size) : bytes_(size) {}

void TransportBufferedPacket::reset() {
    fill_ = 0;
    wallNanos_ = 0;
    monoNanos_ = 0;
}

bool TransportBufferedPacket::appendData(const unsigned char* data, unsigned length) {
    if (length > bytesAvailable() || (!data && length)) return false;
    if (length) std::memcpy(bytes_.data() + fill_, data, length);
    fill_ += length;
    return true;
}

}  // namespace transport
