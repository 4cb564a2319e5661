/*
 * Runs the observation that lets one foreign sender become the source of a stream. Reset starts
 * it, OnForeignRtp feeds it, and once that returns kLatched the caller recognises the sender with
 * FromLatched. A candidate length of zero means that there is no candidate.
 */
#include "platform/streaming/UdpSourceLatch.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/streaming/NetUtil.h"

namespace transport {

void UdpSourceLatch::Reset(bool haveSsrc, uint32_t ssrc) {
    *this = UdpSourceLatch();
    haveSsrc_ = haveSsrc;
    ssrc_ = ssrc;
}

UdpSourceLatch::Verdict UdpSourceLatch::OnForeignRtp(const sockaddr* from, const uint8_t* data, size_t size,
                                                     int64_t nowMillis) {
    // A latched sender also gets kDrop here, so callers have to ask FromLatched first.
    if (latched_ || serverHeard_ || !from) return Verdict::kDrop;
    // Only RTP (version 2, a whole fixed header) can make a sender the stream's.
    if (!data || size < 12 || (data[0] >> 6) != 2) {
        // Even a bad datagram from the candidate itself ends its observation.
        Forget();
        return Verdict::kDrop;
    }
    const uint32_t ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    if (haveSsrc_ && ssrc != ssrc_) {
        Forget();
        return Verdict::kDrop;
    }
    if (candidateLength_ == 0 || !net::SameHost(from, reinterpret_cast<const sockaddr*>(&candidate_)) ||
        ssrc != candidateSsrc_) {
        // A first sender, or a second one: the observation starts over with it.
        const socklen_t length = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memset(&candidate_, 0, sizeof candidate_);
        std::memcpy(&candidate_, from, length);
        candidateLength_ = length;
        candidateSsrc_ = ssrc;
        sinceMillis_ = nowMillis;
        return Verdict::kDrop;
    }
    // No timer runs: a candidate first seen at 5000 is still dropped at 6999 and latches with a
    // datagram at 7000 or later.
    if (nowMillis - sinceMillis_ < kObserveMillis) return Verdict::kDrop;
    latched_ = true;
    return Verdict::kLatched;
}

bool UdpSourceLatch::FromLatched(const sockaddr* from) const {
    return latched_ && net::SameHost(from, reinterpret_cast<const sockaddr*>(&candidate_));
}

}  // namespace transport
