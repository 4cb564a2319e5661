#pragma once
// Which sender a UDP subsession takes its RTP from when the stream does not come from the RTSP
// server's address. Datagrams are taken from the server's address (or the SETUP reply's
// "source=") only, which keeps strangers from injecting packets; but a multi-homed camera or
// server may send its RTP from another of its addresses. The subsession then latches onto that
// address once, when for kObserveMillis every RTP datagram came from it alone, all with one SSRC
// (the one the SETUP reply named, when it named one), and none came from the server's address.
// Anything from a third address is never taken. Sans-I/O: addresses, bytes and times go in.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace transport {

class UdpSourceLatch {
public:
    static constexpr int64_t kObserveMillis = 2000;

    enum class Verdict {
        kDrop,     // not taken (still observing, or from a sender that does not qualify)
        kLatched,  // this datagram completed the observation: take it, and the sender from now on
    };

    // Starts over for a subsession whose SETUP reply named ssrc (or none).
    void Reset(bool haveSsrc, uint32_t ssrc);
    // An RTP datagram came from the server's own address: nothing is ever latched.
    void OnServerDatagram() { serverHeard_ = true; }
    // An RTP datagram from an address that is not the server's, before any latch.
    Verdict OnForeignRtp(const sockaddr* from, const uint8_t* data, size_t size, int64_t nowMillis);

    bool Latched() const { return latched_; }
    // A datagram (RTP or RTCP) from the latched address.
    bool FromLatched(const sockaddr* from) const;
    const sockaddr_storage& Address() const { return candidate_; }
    socklen_t AddressLength() const { return candidateLength_; }

private:
    void Forget() { candidateLength_ = 0; }

    bool haveSsrc_ = false;
    uint32_t ssrc_ = 0;           // the SETUP reply's, or the candidate's first
    bool serverHeard_ = false;
    bool latched_ = false;
    sockaddr_storage candidate_{};
    socklen_t candidateLength_ = 0;
    uint32_t candidateSsrc_ = 0;
    int64_t sinceMillis_ = 0;
};

}  // namespace transport
