/*
 * Collects pushed RTP datagrams in fixed slots and rebuilds whole video frames from them. A caller
 * hands over slot memory through Reset, then for each datagram asks AcquireSlot for room, writes
 * the bytes there and has AcceptDatagram check and hold them; AssembleFrames then finds the
 * complete frames, sends them and frees their slots. The slot table is the state these steps
 * share: a slot is in use exactly while its payload pointer is set. Nothing here locks, so calls
 * on one window must not overlap.
 */
#include "input/RtpDatagramWindow.h"

#include <cstdio>
#include <cstring>

#include "core/Clock.h"
#include "core/HostRecord.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kFuA = 28;
// Codec codes of the frame records of a pushed stream.
constexpr uint32_t kCodecMpeg4 = 32;
constexpr uint32_t kCodecH264 = 64;

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string Hex4(const char* format, unsigned a, unsigned b = 0) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

int ParseRtpHeader(const uint8_t* data, size_t size, uint32_t* headerLength, uint32_t* timestamp, uint16_t* sequence,
                   uint8_t* marker, uint32_t* ssrc) {
    if (!data || size < 12) return 0;
    // The mask leaves out only the extension bit, so 0x80 and 0x90 are the two first bytes that
    // pass.
    if ((data[0] & 0xEF) != 0x80) return 0;
    const uint8_t b1 = data[1];
    if (b1 != 0x60 && b1 != 0x62 && b1 != 0xE0 && b1 != 0xE2) return 0;
    uint32_t header = 12;
    if (data[0] & 0x10) {
        if (size < 16) return 0;
        // The extension's length counts 32-bit words after its own 4 bytes: with 2 words the
        // header is (2 + 4) * 4 = 24 bytes.
        header = (static_cast<uint32_t>(Be16(data + 14)) + 4) * 4;
        if (header > size) return 0;
    }
    if (headerLength) *headerLength = header;
    if (sequence) *sequence = Be16(data + 2);
    if (timestamp) *timestamp = Be32(data + 4);
    if (ssrc) *ssrc = Be32(data + 8);
    if (marker) *marker = (b1 & 0x80) ? 1 : 0;
    return 1;
}

const uint8_t* FindBytes(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength) {
    if (!data || !pattern || patternLength == 0 || length < patternLength) return nullptr;
    for (size_t i = 0; i + patternLength <= length; ++i)
        if (data[i] == pattern[0] && std::memcmp(data + i, pattern, patternLength) == 0) return data + i;
    return nullptr;
}

bool FindMpeg4VopType(const uint8_t* data, size_t length, int* type) {
    static const uint8_t kVop[4] = {0, 0, 1, 0xB6};
    const uint8_t* vop = FindBytes(data, length, kVop, sizeof kVop);
    // The type is in the top two bits of the byte after the start code, so a start code that ends
    // the data gives no type.
    if (!vop || vop + 4 >= data + length) return false;
    *type = (vop[4] >> 6) + 1;
    return true;
}

bool GetH264AudType(const uint8_t* data, size_t length, int* type) {
    if (!data || length < 2 || data[0] != 0x09) return false;
    if (data[1] == 0x10) {
        *type = 1;
        return true;
    }
    if (data[1] == 0x30) {
        *type = 2;
        return true;
    }
    return false;
}

RtpDatagramWindow::RtpDatagramWindow() : frame_(new uint8_t[kFrameBytes]) {}

// The fields left alone need no clearing: with lastValid_ and synchronised_ false, each is set
// again before its value decides anything.
void RtpDatagramWindow::Reset(uint8_t* slotMemory) {
    memory_ = slotMemory;
    for (Slot& s : slots_) s = Slot();
    lastValid_ = false;
    baseTimestamp_ = 0;
    synchronised_ = false;
}

// Does not mark the slot as taken: until AcceptDatagram holds a datagram in it, the next call
// returns the same slot, so a refused datagram is overwritten.
uint8_t* RtpDatagramWindow::AcquireSlot(uint32_t* index, bool* wasReset) {
    if (wasReset) *wasReset = false;
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (slots_[i].payload) continue;
        *index = i;
        return memory_ + i * kSlotBytes;
    }
    Reset(memory_);
    *index = 0;
    if (wasReset) *wasReset = true;
    return memory_;
}

int RtpDatagramWindow::FindSlot(uint16_t sequence) const {
    for (uint32_t i = 0; i < kSlots; ++i)
        if (slots_[i].payload && slots_[i].sequence == sequence) return static_cast<int>(i);
    return -1;
}

int RtpDatagramWindow::AcceptDatagram(uint32_t index, uint32_t length, bool* firstOfSync, uint8_t* marker,
                                      std::string& message) {
    *firstOfSync = !synchronised_;
    *marker = 0;
    message.clear();
    uint32_t header = 0, timestamp = 0, ssrc = 0;
    uint16_t s = 0;
    uint8_t m = 0;
    // A datagram that does not fit its slot, or carries no payload, is no datagram of a frame.
    if (index >= kSlots || !memory_ || length > kSlotBytes ||
        !ParseRtpHeader(memory_ + index * kSlotBytes, length, &header, &timestamp, &s, &m, &ssrc) || header >= length) {
        message = "ignoring datagram with invalid RTP header";
        return 0;
    }
    const uint16_t prior = previous_;
    previous_ = s;
    if (synchronised_) {
        const uint16_t e = expected_;
        // expected_ is the last sequence that fell within range, not the next one. This admits e -
        // 128 to e + 127: with e = 100, 227 gives 255 and passes, 228 gives 256 and does not.
        if (static_cast<uint16_t>(s - e + 128) >= 256) {
            // One stray is ignored, but two in a row mean the stream has jumped: with e = 100,
            // 5000 is ignored and 5001 empties the window. 5001 itself is not held; 5002
            // synchronises.
            if (s == static_cast<uint16_t>(prior + 1)) {
                message = "restarting datagram processing";
                Reset(memory_);
                return 0;
            }
            message = Hex4("ignoring datagram sequence 0x%04x out of window around 0x%04x", s, e);
            return 0;
        }
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (i != index && slots_[i].payload && slots_[i].length && slots_[i].sequence == s) {
            message = Hex4("ignoring duplicate datagram sequence 0x%04x", s);
            // Drops every held datagram, not just the repeated one; the next valid datagram
            // synchronises anew.
            Reset(memory_);
            return 0;
        }
    }
    if (!synchronised_) {
        expected_ = s;
        synchronised_ = true;
    } else {
        const uint16_t next = static_cast<uint16_t>(expected_ + 1);
        // Moves on even across a gap: after 10, 12 is refused but 13 is then taken. The frame with
        // the hole never completes, because the walk back in AssembleFrames stops at the missing
        // 12.
        expected_ = s;
        if (s != next) {
            message = Hex4("missed RTP sequence - expected 0x%04x, received 0x%04x", next, s);
            return 0;
        }
    }
    Slot& slot = slots_[index];
    slot.sequence = s;
    slot.marker = m;
    slot.timestamp = timestamp;
    // Setting the payload is what puts the slot in use; a refused datagram returns before this.
    slot.payload = memory_ + index * kSlotBytes + header;
    slot.length = length - header;
    *marker = m;
    return 1;
}

// Keeps last itself, because its marker is what proves where the next frame begins. With last = 5,
// sequence 0xFFFE is 7 back and is freed.
void RtpDatagramWindow::Purge(uint16_t last, uint32_t* slotsLeft) {
    for (Slot& s : slots_) {
        if (!s.payload) continue;
        // Sequences last - 256 .. last - 1, wrapping.
        const uint16_t back = static_cast<uint16_t>(last - s.sequence);
        if (back >= 1 && back <= 256) {
            s = Slot();
            if (*slotsLeft) --*slotsLeft;
        }
    }
}

bool RtpDatagramWindow::AssembleFrames(int deviceNumber, int inputIndex, int streamIndex, uint32_t* slotsInUse,
                                       uint32_t* slotsLeft, bool mpeg4) {
    *slotsInUse = 0;
    *slotsLeft = 0;
    // Queued by the slot of the marker, which is not sequence order once freed slots are reused.
    std::deque<Frame> frames;
    for (uint32_t i = 0; i < kSlots; ++i) {
        const Slot& end = slots_[i];
        if (!end.payload) continue;
        ++*slotsInUse;
        if (!end.marker) continue;
        // The frame runs back to the datagram after the previous frame's marker, which must still
        // be held. A frame of one marker datagram counts too.
        Frame f;
        f.last = end.sequence;
        f.first = end.sequence;
        f.length = end.length;
        f.timestamp = end.timestamp;
        f.slot = i;
        bool complete = false;
        // With 10 (marker), 11, 12 and 13 (marker) held, the walk from 13 stops at 10 and gives
        // the frame 11 to 13. The first frame after synchronising has no marker before it, so it
        // is not sent, but its own marker completes the next one.
        for (uint32_t steps = 1; steps < kSlots; ++steps) {
            const int at = FindSlot(static_cast<uint16_t>(end.sequence - steps));
            if (at < 0) break;
            const Slot& before = slots_[at];
            if (before.marker) {
                complete = true;
                break;
            }
            f.length += before.length;
            f.first = before.sequence;
            f.timestamp = before.timestamp;
            f.slot = static_cast<uint32_t>(at);
        }
        if (complete && f.length > 0) frames.push_back(f);
    }
    *slotsLeft = *slotsInUse;
    if (frames.empty()) return false;

    for (auto it = frames.begin(); it != frames.end();) {
        const Slot& first = slots_[it->slot];
        int type = 0;
        // Only the frame's first datagram is searched for the type.
        const bool known =
            mpeg4 ? FindMpeg4VopType(first.payload, first.length, &type) : GetH264AudType(first.payload, first.length, &type);
        if (!known) {
            // Leaves the queue only; its slots stay held until a later purge or reset.
            it = frames.erase(it);
            continue;
        }
        it->key = type == 1;
        ++it;
    }

    const uint32_t address = ipcam::InputFrameAddress(deviceNumber, inputIndex, streamIndex);
    bool sent = false;
    for (const Frame& f : frames) {
        const bool follows = lastValid_ && f.first == static_cast<uint16_t>(lastFrame_.last + 1);
        if (!f.key && !follows) {
            // Wait for the frame in between, unless a frame was sent since (it is lost then) or
            // nothing was sent yet (a key frame comes first).
            if (sent || !lastValid_) Purge(f.last, slotsLeft);
            continue;
        }
        // A frame found at the start of this call may have lost datagrams since, to the purge of
        // a frame before it in the queue (a sequence that jumped back within the window): sent, it
        // would reach the host with pieces missing, or empty.
        bool whole = true;
        // The end test comes after the body so that a frame of one datagram is checked and a range
        // such as 0xFFFE to 1 wraps correctly.
        for (uint16_t seq = f.first;; ++seq) {
            if (FindSlot(seq) < 0) {
                whole = false;
                break;
            }
            if (seq == f.last) break;
        }
        if (!whole) {
            Purge(f.last, slotsLeft);
            continue;
        }
        frameLength_ = 0;
        bool fits = true;
        auto append = [&](const uint8_t* data, size_t n) {
            // Once one piece does not fit, later smaller ones are refused too, so no frame is
            // built with a hole. frameLength_ never exceeds kFrameBytes, so the subtraction cannot
            // wrap.
            if (!fits || n > kFrameBytes - frameLength_) {
                fits = false;
                return;
            }
            std::memcpy(frame_.get() + frameLength_, data, n);
            frameLength_ += static_cast<uint32_t>(n);
        };
        for (uint16_t seq = f.first;; ++seq) {
            const int at = FindSlot(seq);
            if (at >= 0) {
                const Slot& s = slots_[at];
                if (mpeg4) {
                    // MPEG-4 payloads are joined as they come, with no start codes added.
                    append(s.payload, s.length);
                } else if ((s.payload[0] & 0x1F) != kFuA) {
                    append(kStartCode, sizeof kStartCode);
                    append(s.payload, s.length);
                } else if (s.length >= 2) {
                    // Only the first fragment of a split NAL unit has this bit; later ones just
                    // add their bytes.
                    if (s.payload[1] & 0x80) {
                        // The NAL header is rebuilt from the top three bits of the first byte and
                        // the type in the second: 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
                        const uint8_t nal = static_cast<uint8_t>((s.payload[0] & 0xE0) | (s.payload[1] & 0x1F));
                        append(kStartCode, sizeof kStartCode);
                        append(&nal, 1);
                    }
                    append(s.payload + 2, s.length - 2);
                }
            }
            if (seq == f.last) break;
        }
        int64_t when = 0;
        // Each key frame ties its RTP timestamp to the wall clock, and the frames after it are
        // timed from that pair, so drift between the clocks does not build up past a key frame.
        if (f.key) {
            when = ipcam::WallMillis();
            baseTime_ = when;
            baseTimestamp_ = f.timestamp;
        } else {
            // 90 ticks make a millisecond. The unsigned difference survives a timestamp wrap: from
            // 0xFFFFFC7C to 2700 is 3600 ticks, or 40 ms.
            when = baseTime_ + static_cast<int64_t>(static_cast<uint32_t>(f.timestamp - baseTimestamp_) / 90);
        }
        // A frame beyond the buffer is not cut short: it is not sent, and the next frame sent is
        // a key frame.
        lastValid_ = fits;
        if (fits) {
            lastFrame_ = f;
            // Rounds down for times before 1970 too, which keeps ms within 0 to 999: -1500 gives
            // -2 seconds and 500 ms.
            const int64_t seconds = when >= 0 ? when / 1000 : -((-when + 999) / 1000);
            const uint16_t ms = static_cast<uint16_t>(when - seconds * 1000);
            SendVideoFrame(frame_.get(), frameLength_, address, seconds, ms, mpeg4 ? kCodecMpeg4 : kCodecH264,
                           f.key ? 1 : 2, static_cast<uint8_t>((motionFlag << 7) | (recordFlag << 6)), 0, nullptr);
            sent = true;
        }
        // Runs for an oversized frame as well, so its datagrams do not go on filling the window.
        Purge(f.last, slotsLeft);
    }
    return sent;
}
