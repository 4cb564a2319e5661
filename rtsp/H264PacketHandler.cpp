#include "rtsp/H264PacketHandler.h"

#include <cstring>
#include <new>

#include "core/Log.h"
#include "core/LogRate.h"
#include "platform/streaming/SpropParameterSets.h"
#include "rtsp/H264BitReader.h"

namespace {

// slice_type 5..9 means "all slices of the picture have this type"; above 9 is damage.
uint32_t ReduceSliceType(uint32_t sliceType) {
    if (sliceType > 9) return 0;
    return sliceType >= 5 ? sliceType - 5 : sliceType;
}

bool StartsWithStartCode(const uint8_t* p, uint32_t size) {
    return size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

}  // namespace

uint8_t H264SliceFrameType(uint32_t sliceType) {
    switch (sliceType) {
        case 1: return kFrameTypeB;
        case 2: case 4: return kFrameTypeKey;
        default: return kFrameTypeP;
    }
}

H264PacketHandler::H264PacketHandler(QMRTSP::IMediaBuffer* videoBuffer)
    : VideoMediaSessionPacketHandler(videoBuffer, kStreamCodeH264), pipeline_(*this, "H264PacketHandler") {}

H264PacketHandler::~H264PacketHandler() = default;

uint32_t H264PacketHandler::OutputBufferSize(int32_t w, int32_t h) {
    return ScaledBufferSize(w, h, 0.225, 262144);
}

uint32_t H264PacketHandler::HandleFrame(uint32_t size, uint64_t timestamp) {
    if (!outputBuffer) return 0;
    const uint8_t* unit = outputBuffer->Data();
    if (!unit || size == 0 || outputBuffer->Capacity() < size) return 0;
    try {
        uint32_t firstMb = 0;
        uint32_t sliceType = 0;
        if ((unit[0] & ~0xE4u) == 1) {  // coded slice, IDR or not
            H264BitReader reader(unit + 1, size - 1);
            firstMb = reader.ReadUe();
            sliceType = reader.ReadUe();
        }
        userDataReady = 0;
        if (unit[0] == 0) return HandleByteStream(unit, size, timestamp);
        switch (unit[0] & 0x1F) {
            case 1: case 2: case 3: case 4: case 5:
                // Data partitions (2..4) carry no slice header here and count as first P slices.
                return AssembleSlice(ReduceSliceType(sliceType), size, firstMb, timestamp);
            case 6:
                pipeline_.CopyUserData(unit, size);
                return 0;
            case 7:
                StoreSps(unit, size);
                return 0;
            case 8:
                StorePps(unit, size);
                return 0;
            default:
                return 0;
        }
    } catch (const std::bad_alloc&) {
        ipcam::LogLimited(logSubject, 75, "H264PacketHandler: out of memory, unit of %u bytes dropped", size);
        return 0;
    }
}

uint32_t H264PacketHandler::DropPicture(uint32_t size, uint64_t) {
    userDataReady = 0;
    if (!outputBuffer) return 0;
    const uint8_t* unit = outputBuffer->Data();
    if (!unit || size == 0 || outputBuffer->Capacity() < size) return 0;
    const uint32_t type = unit[0] & 0x1F;
    if (type < 1 || type > 5) return 0;  // a cut SEI or parameter set is simply not taken
    uint32_t firstMb = 0;
    if ((unit[0] & ~0xE4u) == 1) {
        // The head of the unit arrived whole; only its tail is missing.
        H264BitReader reader(unit + 1, size - 1);
        firstMb = reader.ReadUe();
    }
    ++droppedCutPictures_;
    // A cut unit that starts a new picture: the previous one is whole and goes out as usual; the
    // new one is never assembled, and its further slices find no frame.
    return pipeline_.DropPicture(firstMb == 0);
}

uint32_t H264PacketHandler::HandleByteStream(const uint8_t* bytes, uint32_t size, uint64_t time) {
    // Some cameras send whole access units in byte-stream form; they are handed on unchanged.
    if (!StartsWithStartCode(bytes, size)) return 0;
    uint32_t remaining = size;
    const uint8_t* unit = H264SpsParser::FindNalUnit(bytes, remaining);
    while (unit) {
        H264BitReader reader(unit, remaining);
        reader.ReadBits(3);
        uint32_t type = reader.ReadBits(5);
        if (type == 1 || type == 5) {
            reader.ReadUe();  // first_mb_in_slice
            frameType = SliceTypeToFrameType(static_cast<uint8_t>(ReduceSliceType(reader.ReadUe())));
            timestamp = time;
            if (frameType == kFrameTypeKey) {
                keyFrameSeen = 1;
                UpdateFormat(bytes, size);
            }
            return size;
        }
        unit = H264SpsParser::FindNalUnit(unit, remaining);
    }
    return 0;
}

uint32_t H264PacketHandler::AssembleSlice(uint32_t sliceType, uint32_t size, uint32_t firstMb, uint64_t time) {
    const uint8_t* data = outputBuffer->Data();
    if (!data || sliceType > 4) return 0;
    uint8_t type = H264SliceFrameType(sliceType);
    if (firstMb != 0) {
        // A further slice of the current picture, appended straight from the buffer.
        pipeline_.AddUnit(data, size, time);
        return 0;
    }
    uint32_t result = pipeline_.StartPicture(data, size, type);
    if (type == kFrameTypeKey) {
        WriteParameterSets();
        UpdateFormat(pipeline_.Current()->Data(), pipeline_.Current()->Size());
    }
    pipeline_.AddFirstUnit(time);
    return result;
}

void H264PacketHandler::WriteParameterSets() {
    // Appends pass time 0; the slice's own append sets the frame's time.
    if (!sps_.empty()) {
        pipeline_.Append(sps_.data(), static_cast<uint32_t>(sps_.size()), 0);
        if (ppsList_.empty()) return;
    } else if (ppsList_.empty()) {
        return;
    }
    for (const Unit& pps : ppsList_) pipeline_.Append(pps.data(), static_cast<uint32_t>(pps.size()), 0);
    RestoreSpropPps();
}

void H264PacketHandler::RestoreSpropPps() {
    // An in-band PPS goes in front of the next key frame once; the SDP's go in front of all.
    if (ppsList_.empty()) return;
    for (Unit& unit : ppsList_) sparePps_.push_back(std::move(unit));
    ppsList_.clear();
    for (const Unit& unit : spropList_)
        if (!unit.empty() && (unit[0] & 0x1F) == 8) StorePps(unit.data(), static_cast<uint32_t>(unit.size()));
}

void H264PacketHandler::UpdateFormat(const uint8_t* bytes, uint32_t size) {
    uint32_t sliceType = 0;
    parser_.ScanAccessUnit(bytes, size, sliceType);
    // An unknown or absurd size (0) is never adopted.
    pipeline_.AdoptFormat(parser_.GetWidth(), parser_.GetHeight(),
                          parser_.FixedFrameRate() ? static_cast<int32_t>(parser_.FrameRate()) : 30);
}

uint32_t H264PacketHandler::StoreSps(const uint8_t* unit, uint32_t size) {
    if (!unit || size == 0 || (unit[0] & 0x1F) != 7) return 0;
    if (size > kMaxParameterSetBytes) {
        ipcam::LogLimited(logSubject, 50, "H264PacketHandler: SPS of %u bytes ignored", size);
        return 0;
    }
    sps_.assign(unit, unit + size);
    return size;
}

uint32_t H264PacketHandler::StorePps(const uint8_t* unit, uint32_t size) {
    if (!unit || size == 0) return 0;
    for (const Unit& pps : ppsList_)
        if (pps.size() == size && std::memcmp(pps.data(), unit, size) == 0) return size;
    if (size > kMaxParameterSetBytes || ppsList_.size() >= kMaxPpsUnits) {
        ipcam::LogLimited(logSubject, 50, "H264PacketHandler: PPS of %u bytes ignored (%u stored)", size,
                          static_cast<unsigned>(ppsList_.size()));
        return 0;
    }
    if (sparePps_.empty()) {
        ppsList_.emplace_back(unit, unit + size);
    } else {
        ppsList_.push_back(std::move(sparePps_.back()));
        sparePps_.pop_back();
        ppsList_.back().assign(unit, unit + size);
    }
    return size;
}

void H264PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t size) {
    if (!unit || size == 0) return;
    switch (unit[0] & 0x1F) {
        case 7: StoreSps(unit, size); break;
        case 8: StorePps(unit, size); break;
        default: break;
    }
}

void H264PacketHandler::SetSpropParameterSets(const char* text, size_t length) {
    spropList_.clear();
    if (!text) return;
    for (const auto& unit : parseSPropParameterSets(text, length)) {
        if (unit.empty()) continue;
        uint32_t size = static_cast<uint32_t>(unit.size());
        StoreParameterSet(unit.data(), size);
        spropList_.emplace_back(unit.begin(), unit.end());
    }
}
