#include "rtsp/H265PacketHandler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Log.h"
#include "platform/streaming/SpropParameterSets.h"

namespace {

constexpr uint32_t kNalVps = 32;
constexpr uint32_t kNalSps = 33;
constexpr uint32_t kNalPps = 34;
constexpr uint32_t kNalPrefixSei = 39;

uint32_t NalUnitType(const uint8_t* unit) { return (unit[0] >> 1) & 0x3F; }

bool IsSliceSegment(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }

bool SameBytes(const std::vector<uint8_t>& stored, const uint8_t* unit, uint32_t size) {
    return stored.size() == size && std::memcmp(stored.data(), unit, size) == 0;
}

}  // namespace

uint8_t H265SliceFrameType(uint32_t sliceType) {
    switch (sliceType) {
        case 0: return kFrameTypeB;
        case 1: return kFrameTypeP;
        case 2: return kFrameTypeKey;
        default: return 0;
    }
}

namespace ipcam {

H265PacketHandler::H265PacketHandler(QMRTSP::IMediaBuffer* videoBuffer)
    : VideoMediaSessionPacketHandler(videoBuffer, kStreamCodeH265), pipeline_(*this, "H265PacketHandler") {}

H265PacketHandler::~H265PacketHandler() = default;

uint32_t H265PacketHandler::OutputBufferSize(int32_t w, int32_t h) { return ScaledBufferSize(w, h, 0.2, 262144); }

uint32_t H265PacketHandler::HandleFrame(uint32_t size, uint64_t timestamp) {
    if (!outputBuffer) return 0;
    const uint8_t* unit = outputBuffer->Data();
    if (!unit || size < 2 || outputBuffer->Capacity() < size) return 0;
    userDataReady = 0;
    const uint32_t type = NalUnitType(unit);
    try {
        if (IsSliceSegment(type)) return size < 3 ? 0 : AssembleSlice(type, size, timestamp);
        switch (type) {
            case kNalVps: StoreVps(unit, size); return 0;
            case kNalSps: StoreSps(unit, size); return 0;
            case kNalPps: StorePps(unit, size); return 0;
            case kNalPrefixSei:
                pipeline_.CopyUserData(unit, size);
                return 0;
            default:
                // Delimiters, end of sequence or bitstream, filler, suffix SEI, reserved types.
                return 0;
        }
    } catch (const std::bad_alloc&) {
        LogMessage(75, "H265PacketHandler: out of memory, unit of %u bytes dropped", size);
        return 0;
    }
}

uint32_t H265PacketHandler::AssembleSlice(uint32_t type, uint32_t size, uint64_t time) {
    const uint8_t* data = outputBuffer->Data();
    if (!(data[2] & 0x80)) {
        // A further segment of the picture being built, appended straight from the buffer.
        pipeline_.AddUnit(data, size, time);
        return 0;
    }
    H265SliceHeader header;
    if (!parser_.ParseSliceHeader(data + 2, size - 2, type, header)) {
        // The picture could not be decoded without its parameter sets: the one before it is
        // whole and goes out; this one and its further segments are dropped.
        if (droppedPictures_++ == 0)
            LogMessage(50, "H265PacketHandler: picture dropped, its first slice names no known parameter set or is "
                           "damaged (logged once)");
        return pipeline_.DropPicture(true);
    }
    sliceHeader_ = std::move(header);
    UpdateFormat();
    const uint8_t frameType = H265SliceFrameType(sliceHeader_.slice_type);
    const uint32_t result = pipeline_.StartPicture(data, size, frameType);
    if (frameType == kFrameTypeKey) WriteParameterSets();
    pipeline_.AddFirstUnit(time);
    return result;
}

uint32_t H265PacketHandler::DropPicture(uint32_t size, uint64_t) {
    userDataReady = 0;
    if (!outputBuffer) return 0;
    const uint8_t* unit = outputBuffer->Data();
    if (!unit || size < 3 || outputBuffer->Capacity() < size) return 0;
    // A cut parameter set or SEI is simply not taken.
    if (!IsSliceSegment(NalUnitType(unit))) return 0;
    ++droppedPictures_;
    return pipeline_.DropPicture((unit[2] & 0x80) != 0);
}

void H265PacketHandler::WriteParameterSets() {
    // Without a VPS, or with neither SPS nor PPS, there is nothing a decoder could start from.
    auto any = [](const std::vector<Unit>& list) {
        return std::any_of(list.begin(), list.end(), [](const Unit& u) { return !u.empty(); });
    };
    if (!any(vps_) || (!any(sps_) && !any(pps_))) return;
    // Appends pass time 0; the slice's own append sets the frame's time.
    for (const std::vector<Unit>* list : {&vps_, &sps_, &pps_})
        for (const Unit& u : *list)
            if (!u.empty()) pipeline_.Append(u.data(), static_cast<uint32_t>(u.size()), 0);
}

void H265PacketHandler::UpdateFormat() {
    pipeline_.AdoptFormat(static_cast<int32_t>(parser_.GetWidth()), static_cast<int32_t>(parser_.GetHeight()),
                          static_cast<int32_t>(parser_.FrameRate()));
}

void H265PacketHandler::NoteRefused(const char* what, uint32_t size) {
    LogMessage(refusedUnits_++ == 0 ? 50 : 0, "H265PacketHandler: %s of %u bytes refused", what, size);
}

bool H265PacketHandler::Keep(std::vector<Unit>& list, int32_t id, const uint8_t* unit, uint32_t size) {
    if (list.size() <= static_cast<size_t>(id)) list.resize(static_cast<size_t>(id) + 1);
    list[static_cast<size_t>(id)].assign(unit, unit + size);
    UpdateFormat();
    return true;
}

bool H265PacketHandler::StoreVps(const uint8_t* unit, uint32_t size) {
    if (!unit || size < 3 || NalUnitType(unit) != kNalVps) return false;
    const uint32_t id = unit[2] >> 4;
    if (id < vps_.size() && SameBytes(vps_[id], unit, size)) return true;
    const int32_t parsed = size > kMaxParameterSetBytes ? -1 : parser_.ParseVps(unit, size);
    if (parsed < 0) {
        NoteRefused("VPS", size);
        return false;
    }
    return Keep(vps_, parsed, unit, size);
}

bool H265PacketHandler::StoreSps(const uint8_t* unit, uint32_t size) {
    if (!unit || size < 3 || NalUnitType(unit) != kNalSps) return false;
    // Cameras repeat their SPS before every key frame; a known one costs no parse.
    for (const Unit& stored : sps_)
        if (SameBytes(stored, unit, size)) return true;
    const int32_t parsed = size > kMaxParameterSetBytes ? -1 : parser_.ParseSps(unit, size);
    if (parsed < 0) {
        NoteRefused("SPS", size);
        return false;
    }
    return Keep(sps_, parsed, unit, size);
}

bool H265PacketHandler::StorePps(const uint8_t* unit, uint32_t size) {
    if (!unit || size < 3 || NalUnitType(unit) != kNalPps) return false;
    for (const Unit& stored : pps_)
        if (SameBytes(stored, unit, size)) return true;
    const int32_t parsed = size > kMaxParameterSetBytes ? -1 : parser_.ParsePps(unit, size);
    if (parsed < 0) {
        NoteRefused("PPS", size);
        return false;
    }
    return Keep(pps_, parsed, unit, size);
}

void H265PacketHandler::StoreParameterSet(const uint8_t* unit, uint32_t size) {
    if (!unit || size < 2) return;
    switch (NalUnitType(unit)) {
        case kNalVps: StoreVps(unit, size); break;
        case kNalSps: StoreSps(unit, size); break;
        case kNalPps: StorePps(unit, size); break;
        default: break;
    }
}

void H265PacketHandler::SetSpropParameterSets(const char* text, size_t length) {
    if (!text) return;
    for (auto& unit : parseSPropParameterSets(text, length)) {
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        if (unit.size() < 2) continue;
        StoreParameterSet(unit.data(), static_cast<uint32_t>(unit.size()));
    }
}

}  // namespace ipcam
