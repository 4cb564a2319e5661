#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/DescriptorSet.h"

class CInput;

// The receiving side of an RTP stream that the camera pushes to an input's pool port. The input
// makes one on the poll thread when the camera grants the session (the UID answer: a UID and a
// port, just before the start request is queued), and again in FillFdSets after its retry delay
// while the session is held but nothing listens; it drops it whenever its stream closes (receive
// time-out, forced close, stop, restart, connection reset).
//
// A receiver writes each datagram into the input's datagram window (AcquireSlot/AcceptDatagram on
// CInput::datagramWindow) and then calls CInput::OnPushedDatagrams(), which stamps the data time
// and sends what the window assembled. The input's receive time-out covers the receiver as it does
// the HTTP channel.
class PushedRtpReceiver {
public:
    virtual ~PushedRtpReceiver() = default;
    // Adds the receiver's descriptors; the highest one added, or -1.
    virtual int FillFdSets(ipcam::DescriptorSet& set) = 0;
    // Takes what arrived on the descriptors the set reports ready.
    virtual void ProcessFdSets(const ipcam::DescriptorSet& set) = 0;
};

// A receiver for the input's session on port, or null when none can be opened (the input logs
// nothing more, keeps its UID and asks again after its retry delay).
std::unique_ptr<PushedRtpReceiver> OpenPushedRtpReceiver(CInput& input, int32_t port);

// Tests only: a factory that OpenPushedRtpReceiver uses in place of its own (empty: its own).
using PushedRtpReceiverFactory = std::function<std::unique_ptr<PushedRtpReceiver>(CInput& input, int32_t port)>;
void SetPushedRtpReceiverFactory(PushedRtpReceiverFactory factory);
