// The device's side of the stream plan: the inputs' requests go to the planner as values, and
// its plan comes back into the inputs, the slot records and the re-identification flag.
#include <tinyxml.h>

#include <string>
#include <vector>

#include "device/Device.h"
#include "device/StreamPlanner.h"
#include "input/Input.h"

namespace {

// The input's fields are copied by value, so the planner works without access to the input itself.
StreamRequest RequestOf(const CInput& input) {
    StreamRequest request;
    request.inputNumber = input.inputNumber;
    request.streamIndex = input.streamIndex;
    request.codec = input.codec;
    request.cameraStream = input.cameraStreamNumber;
    request.width = input.width;
    request.frameRate = input.frameRate;
    return request;
}

// The planner keeps a reference to the record, not a copy, so the record must outlive it. The
// callers here use the planner within a single expression.
StreamPlanner PlannerOf(const CDevice& device, const StreamProfile& record) {
    return StreamPlanner(record, device.settings.channelCount, device.connection.host);
}

}  // namespace

// Order and count follow the inputs, which lets AssignStreams pair plan entry i with input i. The
// pointers are dereferenced unchecked, so none may be null.
std::vector<StreamRequest> StreamRequestsOf(const std::vector<std::unique_ptr<CInput>>& inputs) {
    std::vector<StreamRequest> requests;
    requests.reserve(inputs.size());
    for (const auto& input : inputs) requests.push_back(RequestOf(*input));
    return requests;
}

int CDevice::CountStreamSlots(const StreamProfile& record) const { return PlannerOf(*this, record).CountSlots(); }

StreamKey CDevice::FindStreamForCodec(std::vector<StreamKey>& candidates, int codec, bool retried) {
    return PlannerOf(*this, profile).FindStreamForCodec(candidates, codec, retried);
}

bool CDevice::AssignStreams(std::vector<StreamSlotUse>& slotUses, bool allowCodecChange) {
    // The planner works on a copy of slotUses; the caller's records stay as they were until the
    // swap below.
    StreamPlan plan = PlannerOf(*this, profile).Assign(StreamRequestsOf(inputs), slotUses, allowCodecChange);
    for (size_t i = 0; i < inputs.size(); ++i) {
        CInput& input = *inputs[i];
        StreamAssignment& given = plan.inputs[i];
        // Codec and camera stream are taken over even without a new assignment, because the plan
        // may have switched the codec or dropped a stream to -1.
        input.codec = given.codec;
        input.cameraStreamNumber = given.cameraStream;
        // The format is filled in only for a stream assigned in this run; otherwise the input
        // keeps its present size and rate.
        if (given.assigned) {
            const StreamDescriptor& format = given.format;
            input.width = format.width;
            input.height = format.height;
            input.resolutionName = format.name;
            input.frameRate = format.frameRate;
            input.formatAdopted = format.formatFlag;
            input.bandwidthLow = format.bandwidthLow;
            input.bandwidthHigh = format.bandwidthHigh;
            if (input.rtspInput) {
                input.rtspExpectedWidth = format.width;
                input.rtspExpectedHeight = format.height;
                input.rtspExpectedFrameRate = format.frameRate;
            }
        }
        input.offeredCodecs.swap(given.offeredCodecs);
    }
    slotUses.swap(plan.slotUses);
    // The flag is only raised here, so a request for re-identification that is already pending
    // survives a plan that needs none.
    if (plan.reidentify) reidentify = true;
    return true;
}

void CDevice::WriteStreamStandardXml(const StreamProfile& record, const std::pair<int, std::set<int>>& codecs,
                                     int cameraStream, TiXmlElement* codec) {
    PlannerOf(*this, record).WriteStandardXml(codecs, cameraStream, codec);
}

void CDevice::WriteStreamFormatXml(const StreamGroup& group, TiXmlElement* codec) {
    StreamPlanner::WriteFormatXml(group, codec);
}

bool CDevice::ParseStreamEncodeSettings(const char* answer, StreamProfile& record, CInput* input) {
    if (!input) return false;
    EncodedFormat read;
    // On false the input is left untouched: the answer brought no change of width or frame rate.
    if (!PlannerOf(*this, record).ReadEncodeSettings(answer, RequestOf(*input), read)) return false;
    input->width = read.width;
    // The height can be -1 here, when the profile knows no resolution of the new width.
    input->height = read.height;
    input->frameRate = read.frameRate;
    input->formatAdopted = false;
    return true;
}
