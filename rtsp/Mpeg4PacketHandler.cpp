#include "rtsp/Mpeg4PacketHandler.h"

#include <cstring>

#include "core/Log.h"

namespace {

constexpr uint8_t kVolFirst = 0x20;
constexpr uint8_t kVolLast = 0x2F;
constexpr uint8_t kVosStart = 0xB0;
constexpr uint8_t kVosEnd = 0xB1;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kGov = 0xB3;
constexpr uint8_t kSessionError = 0xB4;
constexpr uint8_t kVisualObject = 0xB5;
constexpr uint8_t kVop = 0xB6;
constexpr uint32_t kNone = UINT32_MAX;
// How far into a VOS-prefixed payload its VOP is looked for.
constexpr uint32_t kVosSearchBytes = 1024;

bool StartCodeAt(const uint8_t* d, uint32_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }

// Position of the first start code 00 00 01 <code> at from .. end - 5 (so its next byte is inside),
// kNone when there is none.
uint32_t FindStartCode(const uint8_t* d, uint32_t from, uint32_t end, uint8_t code) {
    for (uint32_t i = from; i + 5 <= end; ++i)
        if (StartCodeAt(d, i) && d[i + 3] == code) return i;
    return kNone;
}

bool IsIntraVop(uint8_t codingByte) { return (codingByte >> 6) == 0; }

}  // namespace

// ---- VOL parser ----

uint32_t Mpeg4VolParser::ReadBits(unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (bitsLeft_ == 0) {
            byte_ = position_ < size_ ? data_[position_] : 0;
            if (position_ < size_) ++position_;
            bitsLeft_ = 8;
        }
        --bitsLeft_;
        v = (v << 1) | ((byte_ >> bitsLeft_) & 1u);
    }
    return v;
}

void Mpeg4VolParser::Skip(unsigned count) {
    while (count > 0) {
        const unsigned n = count > 16 ? 16 : count;
        ReadBits(n);
        count -= n;
    }
}

void Mpeg4VolParser::Parse(const uint8_t* data, uint32_t size) {
    data_ = data;
    size_ = data ? size : 0;
    position_ = 0;
    bitsLeft_ = 0;
    byte_ = 0;
    Skip(1);  // random_accessible_vol
    if (ReadBits(8) == 18) return;  // fine granularity scalable: another syntax
    uint32_t verid = 0;
    const bool hasIdentifier = ReadBits(1) != 0;
    if (hasIdentifier) {
        verid = ReadBits(4);
        Skip(3);  // video_object_layer_priority
    }
    if (ReadBits(4) == 15) Skip(16);  // extended PAR: par_width, par_height
    if (ReadBits(1)) {                // vol_control_parameters
        Skip(3);                      // chroma_format, low_delay
        if (ReadBits(1)) Skip(79);    // vbv_parameters
    }
    const uint32_t shape = ReadBits(2);
    if (shape == 3 && !(hasIdentifier && verid == 1)) return;  // grayscale: a shape extension follows
    Skip(1);
    vop_time_increment_resolution = ReadBits(16);
    uint32_t bits = 0;
    for (uint32_t v = vop_time_increment_resolution > 0 ? vop_time_increment_resolution - 1 : 0; v; v >>= 1) ++bits;
    vop_time_increment_bits = bits < 1 ? 1 : bits;
    Skip(1);
    if (ReadBits(1)) fixed_vop_time_increment = ReadBits(vop_time_increment_bits);
    if (shape != 0) return;
    Skip(1);
    video_object_layer_width = ReadBits(13);
    Skip(1);
    video_object_layer_height = ReadBits(13);
    Skip(1);
}

// ---- handler ----

Mpeg4PacketHandler::Mpeg4PacketHandler(QMRTSP::IMediaBuffer* videoBuffer)
    : VideoMediaSessionPacketHandler(videoBuffer, kStreamCodeMpeg4) {}

uint32_t Mpeg4PacketHandler::OutputBufferSize(int32_t w, int32_t h) { return ScaledBufferSize(w, h, 0.375, 76800); }

uint8_t Mpeg4PacketHandler::SliceTypeToFrameType(uint8_t code) { return static_cast<uint8_t>((code >> 6) + 1); }

uint8_t Mpeg4PacketHandler::HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 48;
}

void Mpeg4PacketHandler::SetConfig(const char* text, uint32_t length) {
    config.clear();
    if (!text) return;
    std::vector<uint8_t> bytes;
    bytes.reserve(length / 2);
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        const uint8_t hi = HexDigitValue(text[i]);
        const uint8_t lo = HexDigitValue(text[i + 1]);
        if (hi > 15 || lo > 15) {
            // Garbage bytes in front of every key frame would break the stream; without a
            // configuration the stream's own headers are used.
            LogMessage(50, "Mpeg4PacketHandler: config of %u characters is not hexadecimal; ignored", length);
            return;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (bytes.size() > kMaxConfigBytes) return;
    config.swap(bytes);
}

void Mpeg4PacketHandler::SaveConfig(uint32_t length) {
    uint32_t granted = 0;
    const uint8_t* d = outputBuffer->GetBuffer(length, granted);
    if (!d) return;
    if (granted > kMaxConfigBytes) {
        LogMessage(0, "Mpeg4PacketHandler: headers of %u bytes not kept as configuration", granted);
        return;
    }
    config.assign(d, d + granted);
}

bool Mpeg4PacketHandler::PrependConfig(uint32_t& size) {
    const uint32_t length = static_cast<uint32_t>(config.size());
    if (length == 0) return false;
    const uint64_t total = uint64_t(size) + length;
    if (total > UINT32_MAX) return false;
    uint8_t* d = outputBuffer->Data();
    if (total <= outputBuffer->Capacity()) {
        std::memmove(d + length, d, size);
        std::memcpy(d, config.data(), length);
        size = static_cast<uint32_t>(total);
        return true;
    }
    // Growing the buffer does not carry the received bytes over: keep them aside.
    uint8_t* payload = static_cast<uint8_t*>(mem::Malloc(size));
    if (!payload) return false;
    std::memcpy(payload, d, size);
    uint32_t granted = 0;
    outputBuffer->GetBuffer(static_cast<uint32_t>(total), granted);
    d = outputBuffer->Data();
    bool done = false;
    if (d && granted >= total) {
        std::memcpy(d, config.data(), length);
        std::memcpy(d + length, payload, size);
        size = static_cast<uint32_t>(total);
        done = true;
    } else if (d && outputBuffer->Capacity() >= size) {
        std::memcpy(d, payload, size);  // handed on as it came
    }
    mem::Free(payload);
    return done;
}

void Mpeg4PacketHandler::SetFormat(int32_t w, int32_t h, int32_t rate) {
    if (w > 0 && w != width) {
        width = w;
        formatChanged = 1;
    }
    if (h > 0 && h != height) {
        height = h;
        formatChanged = 1;
    }
    if (rate > 0 && rate != framesPerSecond) {
        framesPerSecond = rate;
        formatChanged = 1;
    }
}

void Mpeg4PacketHandler::ParseVolHeader(const uint8_t* d, uint32_t size) {
    uint32_t vol = kNone;
    for (uint32_t i = 0; i + 5 <= size; ++i) {
        if (StartCodeAt(d, i) && d[i + 3] >= kVolFirst && d[i + 3] <= kVolLast) {
            vol = i;
            break;
        }
    }
    uint32_t next = kNone;
    if (vol != kNone)
        for (uint32_t i = vol + 4; i + 4 < size; ++i)
            if (StartCodeAt(d, i)) {
                next = i;
                break;
            }
    if (vol == kNone || next == kNone) {
        SetFormat(640, 480, 30);
        return;
    }
    Mpeg4VolParser parser;
    parser.Parse(d + vol + 4, next - (vol + 4));
    int32_t rate = 0;
    if (parser.fixed_vop_time_increment != 0 && parser.vop_time_increment_resolution != 0)
        rate = static_cast<int32_t>(parser.vop_time_increment_resolution / parser.fixed_vop_time_increment);
    SetFormat(static_cast<int32_t>(parser.video_object_layer_width),
              static_cast<int32_t>(parser.video_object_layer_height), rate);
}

uint32_t Mpeg4PacketHandler::HandleFrame(uint32_t size, uint64_t time) {
    if (!outputBuffer) return 0;
    uint8_t* d = outputBuffer->Data();
    if (!d || outputBuffer->Capacity() < size) return 0;
    timestamp = time;
    frameTimes = times;
    userDataReady = 0;
    if (size < 4 || !StartCodeAt(d, 0)) return 0;
    const uint8_t c = d[3];

    if (c < kVolFirst) {  // video object start
        bool found = false;
        for (uint32_t i = 0; i + 5 <= size && !found; ++i) {
            if (!StartCodeAt(d, i)) continue;
            if (d[i + 3] == kVop) {
                // Headers without a VOL: kept, the picture is not handed on.
                frameType = SliceTypeToFrameType(d[i + 4]);
                SaveConfig(i);
                return 0;
            }
            if (d[i + 3] == kVolFirst) {
                const uint32_t vop = FindStartCode(d, 0, size, kVop);
                if (vop == kNone) return 0;
                frameType = SliceTypeToFrameType(d[vop + 4]);
                keyFrameSeen = 1;
                found = true;
            }
        }
        if (!found) return 0;
    } else if (c <= kVolLast) {  // VOL first
        const uint32_t vop = FindStartCode(d, 0, size, kVop);
        if (vop == kNone) return 0;
        SaveConfig(vop);
        const uint8_t coding = d[vop + 4];
        frameType = SliceTypeToFrameType(coding);
        if (IsIntraVop(coding)) {
            // The payload's own headers stay: this frame carries them twice.
            if (PrependConfig(size)) keyFrameSeen = 1;
        }
    } else if (c == kVosStart) {
        const uint32_t limit = size < kVosSearchBytes ? size : kVosSearchBytes;
        const uint32_t vop = FindStartCode(d, 0, limit, kVop);
        if (vop == kNone) {
            SaveConfig(size);
            return 0;
        }
        frameType = SliceTypeToFrameType(d[vop + 4]);
        keyFrameSeen = 1;
    } else if (c == kVosEnd || c == kSessionError || c == kVisualObject) {
        return 0;
    } else if (c == kUserData) {
        if (userDataBuffer) {
            uint32_t granted = 0;
            uint8_t* out = userDataBuffer->GetBuffer(size, granted);
            if (out && granted > 0) {
                std::memcpy(out, outputBuffer->Data(), granted < size ? granted : size);
                userDataReady = 1;
            }
        }
        return 0;
    } else if (c == kGov) {
        const uint32_t vop = FindStartCode(d, 4, size, kVop);
        if (vop == kNone || config.empty() || !IsIntraVop(d[vop + 4])) return 0;
        frameType = SliceTypeToFrameType(d[vop + 4]);
        if (PrependConfig(size)) keyFrameSeen = 1;
    } else if (c == kVop) {
        if (size < 5) return 0;
        const uint8_t coding = d[4];
        frameType = SliceTypeToFrameType(coding);
        if (IsIntraVop(coding) && !config.empty() && PrependConfig(size)) keyFrameSeen = 1;
    } else {
        return 0;
    }

    if (size == 0) return 0;
    if (frameType != kFrameTypeKey) return size;
    ParseVolHeader(outputBuffer->Data(), size);
    return size;
}
