// Matching the host's streams (one CInput each) with the camera's streams of the current image
// mode, the stream description in the configuration, and one stream's encoder settings.
#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/CaptureModes.h"
#include "device/Device.h"
#include "input/Input.h"
#include "core/Convert.h"
#include "core/Log.h"

namespace {

int BestCodec(const std::set<int>& codecs) { return codecs.empty() ? -1 : *codecs.rbegin(); }

// The name a JPEG stream is stored under: a combined fisheye layout's JPEG stream is its first view.
std::string JpegStreamName(const std::string& mode) {
    const std::map<std::string, std::string>& layouts = FisheyeLayoutTable();
    std::map<std::string, std::string>::const_iterator it = layouts.find(mode);
    return it == layouts.end() ? mode : it->second;
}

StreamKey KeyOf(const std::string& mode, int codec, int cameraStream) {
    return StreamKey(codec, cameraStream, codec == 0 ? JpegStreamName(mode) : mode);
}

const StreamDescriptor kDefaultFormat(640, 480, std::string(), 15, true, 512, 4096);

std::string JoinNumbers(const std::set<int>& numbers) {
    std::string text;
    for (int n : numbers) {
        if (!text.empty()) text += ",";
        text += std::to_string(n);
    }
    return text;
}

// The value behind the first occurrence of key up to the next CR LF (the rest of the text
// without one); empty when the key is missing.
std::string ValueAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size();
    const size_t end = text.find("\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

int CDevice::CountStreamSlots(const StreamProfile& record) const {
    const int best = BestCodec(record.supportedCodecs);
    const std::string& mode = record.imageMode;
    // Distinct keys: on a JPEG-only camera the best codec's first stream is the JPEG stream.
    std::set<StreamKey> keys;
    keys.insert(StreamKey(0, 0, mode));
    for (int k = 0; k < 4; ++k) keys.insert(StreamKey(best, k, mode));
    int count = 0;
    for (const StreamKey& key : keys)
        if (record.streamMap.count(key)) ++count;
    return count;
}

StreamKey CDevice::FindStreamForCodec(std::vector<StreamKey>& candidates, int codec, bool retried) {
    std::vector<StreamKey>::iterator winner = candidates.end();
    if (codec == -1) {
        for (std::vector<StreamKey>::iterator it = candidates.begin(); it != candidates.end(); ++it)
            if (it->codec > -1 && (winner == candidates.end() || it->codec > winner->codec)) winner = it;
    } else {
        for (std::vector<StreamKey>::iterator it = candidates.begin(); it != candidates.end(); ++it)
            if (it->codec == codec) {
                winner = it;
                break;
            }
    }
    if (winner != candidates.end()) {
        // Taken out, so that no two inputs receive the same camera stream.
        StreamKey key = *winner;
        candidates.erase(winner);
        return key;
    }
    LogMessage(75, "Device(%s): Failed to find stream on camera that even matches codec requested in XML",
               connection.host.c_str());
    if (!retried && (codec == 5 || codec == 6)) return FindStreamForCodec(candidates, codec == 5 ? 6 : 5, true);
    return StreamKey(-1, -1, std::string());
}

bool CDevice::AssignStreams(std::vector<StreamSlotUse>& slotUses, bool allowCodecChange) {
    const std::set<int>& supported = profile.supportedCodecs;
    const std::string& mode = profile.imageMode;
    const int best = BestCodec(supported);
    const int slots = CountStreamSlots(profile);
    if (slotUses.size() < static_cast<size_t>(slots)) slotUses.resize(slots);

    const int channels = std::max(0, std::min(settings.channelCount, kMaxChannelCount));
    std::vector<std::vector<StreamKey>> candidates(channels);
    // Per channel: how many of its streams may still count as used JPEG and encoder streams. An
    // input index without a channel has no budget.
    std::vector<int> jpegBudget(channels, 1);
    std::vector<int> encoderBudget(channels, slots == 1 ? 1 : std::max(0, slots - 1));
    auto left = [channels](const std::vector<int>& budgets, int index) {
        return index >= 0 && index < channels ? budgets[index] : 0;
    };
    auto take = [channels](std::vector<int>& budgets, int index) {
        if (index < 0 || index >= channels || budgets[index] <= 0) return false;
        --budgets[index];
        return true;
    };

    for (const auto& input : inputs)
        if (input->cameraStreamNumber >= 0) take(input->codec == 0 ? jpegBudget : encoderBudget, input->inputNumber);

    std::vector<CInput*> toAssign;
    auto join = [&toAssign](CInput* input) {
        if (std::find(toAssign.begin(), toAssign.end(), input) == toAssign.end()) toAssign.push_back(input);
    };
    for (int ch = 0; ch < channels; ++ch) {
        std::vector<StreamKey>& list = candidates[ch];
        list.push_back(StreamKey(0, 0, JpegStreamName(mode)));
        for (int k = 0; k <= slots - 2; ++k)
            for (int c : supported)
                if (c > 0) list.push_back(StreamKey(c, k, mode));

        for (int si = 0; si < slots; ++si) {
            CInput* input = FindInput(ch, si);
            if (!input) continue;
            int c = input->codec;
            // "Any" codec (-1) is never a codec the camera lacks.
            if (allowCodecChange && c != -1 && !supported.count(c)) {
                c = best;
                input->cameraStreamNumber = -1;
                input->codec = c;
                reidentify = true;
            } else if (input->cameraStreamNumber >= 0) {
                if (c == -1) continue;
                const StreamKey own = KeyOf(mode, c, input->cameraStreamNumber);
                std::vector<StreamKey>::iterator it = std::find(list.begin(), list.end(), own);
                if (it != list.end()) {
                    list.erase(it);
                } else {
                    input->cameraStreamNumber = -1;
                    join(input);
                }
                continue;
            }
            if (c == -1 || (c == 0 && jpegBudget[ch] > 0) || (c != 0 && encoderBudget[ch] > 0)) join(input);
        }
    }

    for (CInput* input : toAssign) {
        const int c = input->codec;
        const int idx = input->inputNumber;
        int search;
        if (c == -1) {
            if (left(jpegBudget, idx) <= 0 && left(encoderBudget, idx) <= 0) continue;
            search = -1;
        } else {
            search = supported.count(c) ? c : best;
        }
        if (idx < 0 || idx >= channels) continue;
        const StreamKey key = FindStreamForCodec(candidates[idx], search, false);
        if (key.cameraStream < 0) continue;
        input->cameraStreamNumber = key.cameraStream;
        input->codec = key.codec;

        std::map<StreamKey, StreamGroup>::const_iterator group = profile.streamMap.find(key);
        StreamDescriptor format = group != profile.streamMap.end() ? group->second.current : kDefaultFormat;
        if (key.codec == 0) {
            format.frameRate = input->frameRate;
            format.formatFlag = false;
        }
        input->width = format.width;
        input->height = format.height;
        input->resolutionName = format.name;
        input->frameRate = format.frameRate;
        input->formatAdopted = format.formatFlag;
        input->bandwidthLow = format.bandwidthLow;
        input->bandwidthHigh = format.bandwidthHigh;
        if (input->rtspInput) {
            input->rtspExpectedWidth = format.width;
            input->rtspExpectedHeight = format.height;
            input->rtspExpectedFrameRate = format.frameRate;
        }

        // The budgets decide only which stream index counts as used, not the assignment.
        const size_t si = static_cast<size_t>(input->streamIndex);
        if (take(key.codec == 0 ? jpegBudget : encoderBudget, idx) && si < slotUses.size()) {
            if (key.codec == 0)
                slotUses[si].jpegInputs.insert(idx);
            else
                slotUses[si].encoderInputs.insert(idx);
        }
    }

    bool secondaryStreams = false;
    for (const auto& input : inputs)
        if (input->inputNumber > 0 && input->streamIndex > 0) secondaryStreams = true;
    for (const auto& input : inputs) {
        input->offeredCodecs.clear();
        if (secondaryStreams) {
            input->offeredCodecs.insert(best);
            continue;
        }
        input->offeredCodecs.insert(input->codec);
        if (input->inputNumber >= 0 && input->inputNumber < channels)
            for (const StreamKey& left : candidates[input->inputNumber]) input->offeredCodecs.insert(left.codec);
    }
    return true;
}

void CDevice::WriteStreamStandardXml(const StreamProfile& record, const std::pair<int, std::set<int>>& codecs,
                                     int cameraStream, TiXmlElement* codec) {
    if (!codec) return;
    const std::set<int>& offered = codecs.second;
    int lowest = -1;
    for (int c : offered)
        if (c != -1) {
            lowest = c;
            break;
        }
    codec->SetAttribute("MinStandard", lowest);
    codec->SetAttribute("MaxStandard", offered.empty() ? -1 : *offered.rbegin());
    if (offered.size() > 1) codec->SetAttribute("Steps", JoinNumbers(offered));

    std::map<StreamKey, StreamGroup>::const_iterator group =
        record.streamMap.find(KeyOf(record.imageMode, codecs.first, cameraStream));
    if (group != record.streamMap.end()) WriteStreamFormatXml(group->second, codec);
}

void CDevice::WriteStreamFormatXml(const StreamGroup& group, TiXmlElement* codec) {
    if (!codec) return;
    if (!group.frameRates.empty()) {
        TiXmlElement rates("Framerate");
        rates.SetAttribute("Steps", JoinNumbers(group.frameRates));
        codec->InsertEndChild(rates);
    }
    for (const StreamDescriptor& resolution : group.resolutions) {
        TiXmlElement element("Resolution");
        element.SetAttribute("Width", resolution.width);
        element.SetAttribute("Height", resolution.height);
        element.SetAttribute("Name", resolution.name);
        codec->InsertEndChild(element);
    }
}

bool CDevice::ParseStreamEncodeSettings(const char* answer, StreamProfile& record, CInput* input) {
    if (!input) return false;
    const std::string text = answer ? answer : "";
    const std::string suffix =
        input->cameraStreamNumber <= 0 ? std::string()
                                       : "_" + std::to_string(static_cast<long long>(input->cameraStreamNumber) + 1);
    auto value = [&](const char* word) { return ValueAfter(text, word + suffix + ","); };

    int codec = input->codec;
    if (!value("H264").empty())
        codec = 5;
    else if (!value("MPEG4").empty())
        codec = 4;

    int width = input->width;
    const std::string size = codec == 5 ? value("H264SIZE") : codec == 4 ? value("MPEG4SIZE") : std::string();
    if (!size.empty()) width = LeadingInt(size);

    int frameRate = input->frameRate;
    const std::string rate = (codec == 5 || codec == 6) ? value("H264NRFRAMERATE")
                             : codec == 4               ? value("MPEG4NRFRAMERATE")
                                                        : std::string();
    if (!rate.empty()) frameRate = LeadingInt(rate);

    if (width == input->width && frameRate == input->frameRate) return false;

    // The height of that width comes from the JPEG stream of the image mode; without one, from the
    // input's own stream.
    int height = -1;
    const StreamGroup* source = nullptr;
    for (const auto& entry : record.streamMap)
        if (entry.first.codec == 0 && entry.first.name == record.imageMode) {
            source = &entry.second;
            break;
        }
    if (!source) {
        std::map<StreamKey, StreamGroup>::const_iterator own =
            record.streamMap.find(KeyOf(record.imageMode, codec, std::max(0, input->cameraStreamNumber)));
        if (own != record.streamMap.end()) source = &own->second;
    }
    if (source)
        for (const StreamDescriptor& resolution : source->resolutions)
            if (resolution.width == width) {
                height = resolution.height;
                break;
            }
    input->width = width;
    input->height = height;
    input->frameRate = frameRate;
    input->formatAdopted = false;
    return true;
}
