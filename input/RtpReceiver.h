#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/DescriptorSet.h"
#include "input/RtpDatagramWindow.h"

// The receiving side of an RTP stream that a camera pushes to one of the module's UDP ports: a
// socket bound on that port, read on the poll thread, taking datagrams only from the camera's
// own addresses. Each datagram goes straight from the socket into the slot the datagram window
// gives, and the owner of the window is called to assemble as soon as a frame's last datagram is
// held (and once more at the end of a pass), so a burst larger than the window (a key frame)
// never overruns it.
//
// Anything a peer sends is taken as hostile: a stranger's datagram is read away without touching
// the window, a datagram beyond a slot is refused by the window on its real length (the socket
// reports it), and a pass reads at most kDatagramsPerPass so that a flood cannot hold the loop.
class RtpReceiver {
public:
    // Two windows' worth: a camera's burst between two passes is read in one, a flood is not.
    static constexpr int kDatagramsPerPass = 2 * static_cast<int>(RtpDatagramWindow::kSlots);
    // Kernel buffer asked for, so that a key frame's burst waits there while a pass runs.
    static constexpr int kSocketBufferBytes = 1 << 20;

    struct Counters {
        uint64_t datagrams = 0;     // from the camera
        uint64_t accepted = 0;      // held by the window
        uint64_t refused = 0;       // from the camera but refused by the window (header, size, order)
        uint64_t foreign = 0;       // from any other address, dropped
        uint64_t windowResets = 0;  // a full window started over
    };
    // Called when the window may hold a complete frame: the owner assembles and sends it.
    using Assemble = std::function<void()>;

    // name: the input's name, first word of every line; subject: what the rate of its
    // peer-caused lines is kept for.
    RtpReceiver(std::string name, std::string subject);
    ~RtpReceiver();
    RtpReceiver(const RtpReceiver&) = delete;
    RtpReceiver& operator=(const RtpReceiver&) = delete;

    // Binds a UDP socket on port (every local address, or bindAddress when given; port 0 takes a
    // free one). senders: the camera's numeric addresses. False, logged, when the socket cannot be
    // made.
    bool Open(unsigned short port, const std::vector<std::string>& senders, const std::string& bindAddress = "");
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // The bound port (0 when closed).
    unsigned short Port() const { return port_; }
    // The camera's addresses may change with a new connection to it. IPv4 literals only; others
    // are ignored (the socket is IPv4).
    void SetSenders(const std::vector<std::string>& senders);

    // The descriptor's read watch; the highest descriptor added, or -1.
    int FillFdSets(ipcam::DescriptorSet& set) const;
    // Reads what the socket holds when the pass found it readable, into window. The number of
    // datagrams the camera sent (accepted or not).
    uint32_t ProcessFdSets(const ipcam::DescriptorSet& set, RtpDatagramWindow& window, const Assemble& assemble);
    // The same without the pass: reads until the socket is empty or the pass's share is read.
    uint32_t Receive(RtpDatagramWindow& window, const Assemble& assemble);
    // One datagram of length bytes as if it had come from the camera (fuzzing, benchmarks): the
    // same path as a received one, without the socket. Needs no Open.
    void Offer(const uint8_t* data, size_t length, RtpDatagramWindow& window, const Assemble& assemble);

    const Counters& Stats() const { return counters_; }

private:
    bool FromCamera(const struct sockaddr_in& from) const;
    // The slot of the next datagram (the window starts over when it is full).
    uint8_t* NextSlot(RtpDatagramWindow& window, uint32_t* index);
    // The datagram of length bytes now in slot index, offered to the window; assembly called when
    // it ended a frame.
    void Take(RtpDatagramWindow& window, uint32_t index, size_t length, const Assemble& assemble);

    std::string name_;
    std::string subject_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::vector<struct in_addr> senders_;
    bool unassembled_ = false;  // a datagram held since the last assembly
    Counters counters_;
};
