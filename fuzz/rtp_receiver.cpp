// Datagram sequences from a hostile camera through the pushed-RTP receiver's datagram path and
// its window (the socket left out). Input: one flag byte (bit 0: MPEG-4), then datagrams, each
// as a 16-bit big-endian length and its bytes (a length beyond the input takes the rest; a datagram
// beyond a slot is offered with its real length and the slot holding what fits, as the socket
// reports it).
// Every frame handed to the host fits the frame buffer, and an H.264 frame starts with a start code.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/HostRecord.h"
#include "input/RtpReceiver.h"

namespace {

bool g_mpeg4 = false;

int Check(ipcam::HostRecord* record, int) {
    if (record->kind != ipcam::kKindVideoFrame) return 0;
    if (record->payloadLength == 0 || record->payloadLength > RtpDatagramWindow::kFrameBytes) __builtin_trap();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(record->payload));
    if (!g_mpeg4 && (record->payloadLength < 5 || std::memcmp(p, "\0\0\0\x01", 4) != 0)) __builtin_trap();
    if (record->frameType != 1 && record->frameType != 2 && !g_mpeg4) __builtin_trap();
    return 0;
}

// The input's window and slot memory, and the receiver's datagram path.
struct Path {
    Path() : memory(new uint8_t[RtpDatagramWindow::kSlots * RtpDatagramWindow::kSlotBytes]), receiver("Input 1", "1/0/0") {
        ipcam::SetHostCallbackOverride(&Check);
    }
    std::unique_ptr<uint8_t[]> memory;
    RtpDatagramWindow window;
    RtpReceiver receiver;
};
Path* path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!path) path = new Path;
    if (size < 1) return 0;
    // Each input starts a new stream, as an opened receiver does.
    path->window.Reset(path->memory.get());
    g_mpeg4 = (data[0] & 1) != 0;
    const auto assemble = [] {
        uint32_t inUse = 0, left = 0;
        path->window.AssembleFrames(1, 0, 0, &inUse, &left, g_mpeg4);
        if (left > inUse || inUse > RtpDatagramWindow::kSlots) __builtin_trap();
    };
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        path->receiver.Offer(data + at, n, path->window, assemble);
        at += n;
    }
    return 0;
}
