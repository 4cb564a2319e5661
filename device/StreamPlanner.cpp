// Matching the host's streams with the camera's streams of the current image mode, the stream
// description in the configuration, and one stream's encoder settings, all on values.
#include "device/StreamPlanner.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/CaptureModes.h"
#include "core/Convert.h"
#include "core/Log.h"

namespace {

// The name a JPEG stream is stored under: a combined fisheye layout's JPEG stream is its first view.
std::string JpegStreamName(const std::string& mode) {
    const std::map<std::string, std::string>& layouts = FisheyeLayoutTable();
    std::map<std::string, std::string>::const_iterator it = layouts.find(mode);
    return it == layouts.end() ? mode : it->second;
}

// For codec 0 the mode goes through the layout table, so a combined layout's JPEG key names its
// view; other codecs are stored under the mode itself.
StreamKey KeyOf(const std::string& mode, int codec, int cameraStream) {
    return StreamKey(codec, cameraStream, codec == 0 ? JpegStreamName(mode) : mode);
}

// Stands in for the current format when an assigned stream has no group in the profile's map.
const StreamDescriptor kDefaultFormat(640, 480, std::string(), 15, true, 512, 4096);

// The set makes the list ascending and free of duplicates: {6, 5} gives "5,6", and an empty set
// gives an empty text.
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

// "_2" for camera stream 1 and so on; nothing for stream 0 or none.
std::string StreamSuffix(int cameraStream) {
    // The number is widened before 1 is added, so even the largest int cannot overflow.
    return cameraStream <= 0 ? std::string() : "_" + std::to_string(static_cast<long long>(cameraStream) + 1);
}

}  // namespace

StreamPlanner::StreamPlanner(const StreamProfile& profile, int channelCount, std::string deviceName)
    : profile_(profile), channelCount_(channelCount), deviceName_(std::move(deviceName)) {}

int StreamPlanner::BestCodec() const {
    return profile_.supportedCodecs.empty() ? -1 : *profile_.supportedCodecs.rbegin();
}

// Counts which of the JPEG key and the best codec's four stream keys the map holds. With best
// codec 5 and a map holding JPEG plus H.264 streams 0 and 1, the result is 3. Assign derives its
// budgets and its candidate list from this number.
int StreamPlanner::CountSlots() const {
    const int best = BestCodec();
    const std::string& mode = profile_.imageMode;
    // Distinct keys: on a JPEG-only camera the best codec's first stream is the JPEG stream.
    std::set<StreamKey> keys;
    keys.insert(StreamKey(0, 0, mode));
    for (int k = 0; k < 4; ++k) keys.insert(StreamKey(best, k, mode));
    int count = 0;
    for (const StreamKey& key : keys)
        if (profile_.streamMap.count(key)) ++count;
    return count;
}

StreamKey StreamPlanner::FindStreamForCodec(std::vector<StreamKey>& candidates, int codec, bool retried) const {
    std::vector<StreamKey>::iterator winner = candidates.end();
    if (codec == -1) {
        // The strict comparison keeps the first of several equal codecs. Among 0/0, 5/0, 6/0, 5/1,
        // 6/1 (codec/stream) the winner is 6/0, so the list order decides which camera stream goes
        // first.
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
        // The key was copied beforehand because erasing invalidates the iterator.
        candidates.erase(winner);
        return key;
    }
    LogMessage(75, "Device(%s): Failed to find stream on camera that even matches codec requested in XML",
               deviceName_.c_str());
    // The retried flag limits this to one change between 5 and 6; without it two missing codecs
    // would call each other forever. The second attempt logs its own failure.
    if (!retried && (codec == 5 || codec == 6)) return FindStreamForCodec(candidates, codec == 5 ? 6 : 5, true);
    return StreamKey(-1, -1, std::string());
}

// Works in passes: inputs that already hold a camera stream are charged to the budgets, each
// channel's candidates are listed and the held ones removed, the waiting inputs then draw from
// what remains, and finally the leftovers decide the offered codecs. The passes must stay in this
// order, since each relies on the lists or budgets the previous one left behind.
StreamPlan StreamPlanner::Assign(const std::vector<StreamRequest>& requests, std::vector<StreamSlotUse> slotUses,
                                 bool allowCodecChange) const {
    const std::set<int>& supported = profile_.supportedCodecs;
    const std::string& mode = profile_.imageMode;
    const int best = BestCodec();
    const int slots = CountSlots();
    if (slotUses.size() < static_cast<size_t>(slots)) slotUses.resize(slots);

    StreamPlan plan;
    plan.inputs.resize(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        // The plan starts as a copy of the requests, so an input that a later pass skips keeps its
        // codec and stream.
        plan.inputs[i].codec = requests[i].codec;
        plan.inputs[i].cameraStream = requests[i].cameraStream;
    }

    // A negative channel count becomes 0; there are then no candidates and no input is assigned a
    // stream.
    const int channels = std::max(0, std::min(channelCount_, kMaxChannelCount));
    std::vector<std::vector<StreamKey>> candidates(channels);
    // Per channel: how many of its streams may still count as used JPEG and encoder streams. An
    // input index without a channel has no budget.
    std::vector<int> jpegBudget(channels, 1);
    // One slot is set aside for JPEG, so 4 slots leave 3 encoder streams. A single slot still
    // gives a budget of 1, and no slots give 0.
    std::vector<int> encoderBudget(channels, slots == 1 ? 1 : std::max(0, slots - 1));
    auto left = [channels](const std::vector<int>& budgets, int index) {
        return index >= 0 && index < channels ? budgets[index] : 0;
    };
    auto take = [channels](std::vector<int>& budgets, int index) {
        if (index < 0 || index >= channels || budgets[index] <= 0) return false;
        --budgets[index];
        return true;
    };

    // All holders are charged before anything is handed out, so the budgets do not depend on the
    // order of the requests. A holder with codec -1 counts against the encoder budget.
    for (const StreamRequest& request : requests)
        if (request.cameraStream >= 0)
            take(request.codec == 0 ? jpegBudget : encoderBudget, request.inputNumber);

    // The request of (channel, stream index); requests are unique per pair.
    auto find = [&requests](int channel, int streamIndex) -> int {
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].inputNumber == channel && requests[i].streamIndex == streamIndex) return static_cast<int>(i);
        return -1;
    };
    std::vector<size_t> toAssign;
    auto join = [&toAssign](size_t i) {
        // Keeps each input once and in the order found, by channel and then by stream index; that
        // is also the order in which inputs draw from the candidates.
        if (std::find(toAssign.begin(), toAssign.end(), i) == toAssign.end()) toAssign.push_back(i);
    };
    for (int ch = 0; ch < channels; ++ch) {
        std::vector<StreamKey>& list = candidates[ch];
        // The JPEG stream is a candidate even if the supported codecs do not contain 0.
        list.push_back(StreamKey(0, 0, JpegStreamName(mode)));
        // With 4 slots k runs over 0, 1 and 2; with 1 or 0 slots the bound is negative and no
        // encoder stream is listed. Streams form the outer loop, so the first entry of a codec is
        // its lowest camera stream.
        for (int k = 0; k <= slots - 2; ++k)
            for (int c : supported)
                if (c > 0) list.push_back(StreamKey(c, k, mode));

        for (int si = 0; si < slots; ++si) {
            const int found = find(ch, si);
            if (found < 0) continue;
            const size_t i = static_cast<size_t>(found);
            StreamAssignment& out = plan.inputs[i];
            int c = out.codec;
            // "Any" codec (-1) is never a codec the camera lacks.
            if (allowCodecChange && c != -1 && !supported.count(c)) {
                // Example: codec 6 with supported {0, 5} becomes 5, and the old stream is dropped
                // because it belonged to the other codec. The input then goes on to the budget
                // check below like one without a stream.
                c = best;
                out.cameraStream = -1;
                out.codec = c;
                plan.reidentify = true;
            } else if (out.cameraStream >= 0) {
                // Without a definite codec no key can be formed, so the input keeps its stream and
                // nothing is removed from the candidates.
                if (c == -1) continue;
                const StreamKey own = KeyOf(mode, c, out.cameraStream);
                std::vector<StreamKey>::iterator it = std::find(list.begin(), list.end(), own);
                if (it != list.end()) {
                    // The held stream leaves the list now, while the drawing starts only after the
                    // last channel is done, so a waiting input cannot be given a stream that
                    // another one holds.
                    list.erase(it);
                } else {
                    // The held stream is not listed, either because the image mode lacks it or
                    // because an earlier input of the channel claimed it. The input draws again
                    // without a budget check, as its use was charged in the first pass.
                    out.cameraStream = -1;
                    join(i);
                }
                continue;
            }
            // An input without a stream waits for one only while its kind has budget left; a codec
            // of -1 is checked later against both budgets.
            if (c == -1 || (c == 0 && jpegBudget[ch] > 0) || (c != 0 && encoderBudget[ch] > 0)) join(i);
        }
    }

    for (size_t i : toAssign) {
        StreamAssignment& out = plan.inputs[i];
        const int c = out.codec;
        const int idx = requests[i].inputNumber;
        int search;
        if (c == -1) {
            if (left(jpegBudget, idx) <= 0 && left(encoderBudget, idx) <= 0) continue;
            search = -1;
        } else {
            // A codec the camera lacks is searched as the best one here, which happens when codec
            // changes were not allowed above. If there is no best codec either, the search is for
            // -1, the highest candidate left.
            search = supported.count(c) ? c : best;
        }
        if (idx < 0 || idx >= channels) continue;
        const StreamKey key = FindStreamForCodec(candidates[idx], search, false);
        // Nothing suitable was left; the input stays unassigned and its present format is not
        // replaced.
        if (key.cameraStream < 0) continue;
        out.cameraStream = key.cameraStream;
        // The codec found can differ from the one requested, for instance 6 after a failed search
        // for 5.
        out.codec = key.codec;

        std::map<StreamKey, StreamGroup>::const_iterator group = profile_.streamMap.find(key);
        out.format = group != profile_.streamMap.end() ? group->second.current : kDefaultFormat;
        if (key.codec == 0) {
            // The group's current rate would otherwise replace the rate the input asked for.
            out.format.frameRate = requests[i].frameRate;
            out.format.formatFlag = false;
        }
        out.assigned = true;

        // The budgets decide only which stream index counts as used, not the assignment.
        const size_t si = static_cast<size_t>(requests[i].streamIndex);
        if (take(key.codec == 0 ? jpegBudget : encoderBudget, idx) && si < slotUses.size()) {
            if (key.codec == 0)
                slotUses[si].jpegInputs.insert(idx);
            else
                slotUses[si].encoderInputs.insert(idx);
        }
    }

    // As soon as one request beyond channel 0 has a stream index above 0, every input is offered
    // the best codec alone.
    bool secondaryStreams = false;
    for (const StreamRequest& request : requests)
        if (request.inputNumber > 0 && request.streamIndex > 0) secondaryStreams = true;
    for (size_t i = 0; i < requests.size(); ++i) {
        StreamAssignment& out = plan.inputs[i];
        if (secondaryStreams) {
            out.offeredCodecs.insert(best);
            continue;
        }
        // Otherwise an input may keep its codec or move to one still free on its channel: codec 5
        // with 0/0 and 5/1 left over gives {0, 5}.
        out.offeredCodecs.insert(out.codec);
        const int n = requests[i].inputNumber;
        if (n >= 0 && n < channels)
            for (const StreamKey& rest : candidates[n]) out.offeredCodecs.insert(rest.codec);
    }
    plan.slotUses.swap(slotUses);
    return plan;
}

bool StreamPlanner::KeepsAfterDump(const StreamRequest& request) const {
    return request.inputNumber < channelCount_ && request.streamIndex <= CountSlots();
}

bool StreamPlanner::DumpBandwidth(const SetdataTable& table, int codec, int cameraStream, int& low, int& high) {
    if (codec != 5) return false;
    // Camera stream 0 reads "H264BWCMIN", camera stream 1 reads "H264BWCMIN_2".
    const std::string key = "H264BWCMIN" + StreamSuffix(cameraStream);
    if (!table.Has(key)) return false;
    low = table.Number(key);
    // The sum is formed in 64 bits and clamped, since a large bound from the camera would overflow
    // an int.
    high = static_cast<int>(ClampInt64(static_cast<int64_t>(low) + 4096, INT_MIN, INT_MAX));
    return true;
}

void StreamPlanner::WriteStandardXml(const std::pair<int, std::set<int>>& codecs, int cameraStream,
                                     TiXmlElement* codec) const {
    if (!codec) return;
    const std::set<int>& offered = codecs.second;
    // The set is ascending, so the first entry other than -1 is the lowest real codec. {0, 5}
    // gives MinStandard 0, MaxStandard 5 and Steps "0,5"; a single codec gets no Steps, and an
    // empty set gives -1 for both bounds.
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
        profile_.streamMap.find(KeyOf(profile_.imageMode, codecs.first, cameraStream));
    if (group != profile_.streamMap.end()) WriteFormatXml(group->second, codec);
}

void StreamPlanner::WriteFormatXml(const StreamGroup& group, TiXmlElement* codec) {
    if (!codec) return;
    if (!group.frameRates.empty()) {
        TiXmlElement rates("Framerate");
        rates.SetAttribute("Steps", JoinNumbers(group.frameRates));
        // InsertEndChild stores a copy, so the local element may go out of scope.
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

bool StreamPlanner::ReadEncodeSettings(const char* answer, const StreamRequest& current, EncodedFormat& read) const {
    const std::string text = answer ? answer : "";
    const std::string suffix = StreamSuffix(current.cameraStream);
    // The comma is part of the key, so "H264," does not match "H264SIZE,". For camera stream 1 the
    // keys become "H264_2," and "H264SIZE_2,".
    auto value = [&](const char* word) { return ValueAfter(text, word + suffix + ","); };

    int codec = current.codec;
    // A value for H264 takes precedence over one for MPEG4; with neither, the input's own codec
    // stands.
    if (!value("H264").empty())
        codec = 5;
    else if (!value("MPEG4").empty())
        codec = 4;

    int width = current.width;
    const std::string size = codec == 5 ? value("H264SIZE") : codec == 4 ? value("MPEG4SIZE") : std::string();
    // A missing size leaves the input's width in place, so it counts as unchanged in the
    // comparison below.
    if (!size.empty()) width = LeadingInt(size);

    int frameRate = current.frameRate;
    const std::string rate = (codec == 5 || codec == 6) ? value("H264NRFRAMERATE")
                             : codec == 4               ? value("MPEG4NRFRAMERATE")
                                                        : std::string();
    if (!rate.empty()) frameRate = LeadingInt(rate);

    // Nothing has been written to read at this point, so on false the caller's structure is as it
    // was.
    if (width == current.width && frameRate == current.frameRate) return false;

    // The height of that width comes from the JPEG stream of the image mode; without one, from the
    // input's own stream.
    int height = -1;
    const StreamGroup* source = nullptr;
    for (const auto& entry : profile_.streamMap)
        if (entry.first.codec == 0 && entry.first.name == profile_.imageMode) {
            source = &entry.second;
            break;
        }
    if (!source) {
        // An input without a camera stream (-1) is looked up as stream 0.
        std::map<StreamKey, StreamGroup>::const_iterator own =
            profile_.streamMap.find(KeyOf(profile_.imageMode, codec, std::max(0, current.cameraStream)));
        if (own != profile_.streamMap.end()) source = &own->second;
    }
    // The first resolution of that width supplies the height; without a match or a source it stays
    // -1.
    if (source)
        for (const StreamDescriptor& resolution : source->resolutions)
            if (resolution.width == width) {
                height = resolution.height;
                break;
            }
    read.width = width;
    read.height = height;
    read.frameRate = frameRate;
    return true;
}
