#include "input/EncoderSettings.h"

#include <string>

#include "core/Convert.h"
#include "device/CaptureModes.h"
#include "device/Device.h"

namespace {

constexpr int kGet = 1;
constexpr int kPost = 2;
// The encoder requests carry their own path; this id has none in the request table.
constexpr int kEncoderRequestId = 39;

int64_t ClampQuality(int quality) { return ClampInt64(quality, 1, 10); }
// Host values reach the formulas on their own scale only.
int64_t ClampPercent(int value) { return ClampInt64(value, 1, 100); }

std::string Text(int64_t value) { return std::to_string(static_cast<long long>(value)); }

const char* CodecWord(int codec) { return codec == 5 || codec == 6 ? "h264" : "mpeg"; }

const char* EncodeType(int codec) {
    if (codec == 5) return "encode_type=1&";
    if (codec == 6) return "encode_type=2&";
    return "";
}

std::string EncoderPath(int codec, int cameraStreamNumber) {
    std::string path = std::string("cgi-bin/set_") + CodecWord(codec);
    if (cameraStreamNumber > 0) path += "_" + Text(static_cast<int64_t>(cameraStreamNumber) + 1);
    return path;
}

// An encoder channel above the first is named at the end, except on the encoder model: its video
// channels of one stream are set alike (a restart copies one channel's settings to all).
std::string ChannelPart(int inputIndex, int codec, bool isGxe500) {
    if (inputIndex <= 0 || isGxe500) return std::string();
    return std::string("&ch_") + CodecWord(codec) + "=" + Text(static_cast<int64_t>(inputIndex) + 1);
}

// Without a bandwidth the query loses that term and the separators it leaves behind.
std::string Tidy(const std::string& query) {
    std::string out;
    for (char c : query) {
        if (c == '&' && (out.empty() || out.back() == '&')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '&') out.pop_back();
    return out;
}

void Push(CameraRequestQueue& queue, int method, int id, int inputIndex, int streamIndex, const std::string& query,
          const std::string& body) {
    queue.push_back(CameraRequest(std::string(), method, id, inputIndex, streamIndex, query, body));
}

void PushImage(CameraRequestQueue& queue, const std::string& body) {
    Push(queue, kPost, RequestId::ImageAdjust, 0, 0, std::string(), body);
}

}  // namespace

bool ResolveStreamFormat(const StreamProfile& profiles, int codec, int cameraStreamNumber, int& width, int& height,
                         int& frameRate, int& framePriority, int& ivopSwitch, bool& multiFrameRate, bool useLargest) {
    // A combined fisheye layout streams its JPEG pictures from its first view.
    std::string mode = profiles.imageMode;
    if (codec == 0) {
        const std::map<std::string, std::string>& layouts = FisheyeLayoutTable();
        std::map<std::string, std::string>::const_iterator row = layouts.find(mode);
        if (row != layouts.end()) mode = row->second;
    }
    std::map<StreamKey, StreamGroup>::const_iterator found =
        profiles.streamMap.find(StreamKey(codec, cameraStreamNumber, mode));
    if (found == profiles.streamMap.end()) return false;
    const StreamGroup& group = found->second;

    int largestWidth = 0, largestHeight = 0;
    bool matched = false;
    int matchedHeight = 0;
    for (const StreamDescriptor& size : group.resolutions) {
        if (size.width >= largestWidth) {
            largestWidth = size.width;
            largestHeight = size.height;
        }
        if (size.width == width) {
            matched = true;
            matchedHeight = size.height;
        }
    }
    if (useLargest || !matched) {
        width = largestWidth;
        height = largestHeight;
    } else {
        height = matchedHeight;
    }

    if (group.frameRates.empty())
        frameRate = 1;
    else if (!group.frameRates.count(frameRate))
        frameRate = *group.frameRates.rbegin();
    multiFrameRate = group.frameRates.size() > 1;
    framePriority = group.priority;
    ivopSwitch = group.smartCoding;
    return true;
}

BandwidthList StreamBandwidths(const StreamProfile& profiles, int codec, int cameraStreamNumber) {
    std::map<StreamKey, StreamGroup>::const_iterator found =
        profiles.streamMap.find(StreamKey(codec, cameraStreamNumber, profiles.imageMode));
    return found == profiles.streamMap.end() ? BandwidthList() : found->second.bandwidths;
}

bool ChooseBandwidth(const BandwidthList& list, int bandwidthLow, int bandwidthHigh, int quality, int& bandwidth) {
    if (list.empty()) return false;
    const int64_t count = static_cast<int64_t>(list.size());
    BandwidthList::const_iterator low = list.lower_bound(bandwidthLow);
    BandwidthList::const_iterator high = list.lower_bound(bandwidthHigh);
    const int64_t lo = low == list.end() ? count : low->second;
    const int64_t hi = high == list.end() ? list.rbegin()->second : high->second;
    const int64_t position = lo + (hi - lo) * (ClampQuality(quality) - 1) / 9;
    if (position < 1 || position > count) return false;
    BandwidthList::const_iterator entry = list.begin();
    for (int64_t k = 1; k < position; ++k) ++entry;
    bandwidth = entry->first;
    return true;
}

EncoderRequest BuildEncoderSettingsRequest(CameraRequestQueue& queue, int inputIndex, int streamIndex,
                                           int cameraStreamNumber, const EncoderFormat& format, int quality,
                                           int framePriority, const BandwidthList& bandwidths, int codec,
                                           bool multiFrameRate, bool isGxe500) {
    if (static_cast<int64_t>(format.width) + format.height == 0) return EncoderRequest::kNotSent;
    const std::string word = CodecWord(codec);
    int bandwidth = 0;
    const bool haveBandwidth = ChooseBandwidth(bandwidths, format.bandwidthLow, format.bandwidthHigh, quality, bandwidth);
    const std::string rate = multiFrameRate ? "&nr_framerate=" + Text(format.frameRate) : std::string();

    // The encoder model takes a resolution only for its two fixed sizes.
    std::string query;
    if (!isGxe500 || format.width == 640 || format.width == 320)
        query = "nr_" + word + "_resolution=" + Text(format.width);
    if (!query.empty()) query += "&";
    query += EncodeType(codec);
    const std::string rated = haveBandwidth ? "nr_" + word + "_bandwidth=" + Text(bandwidth) : std::string();
    switch (framePriority) {
        case 0:
        case 2:
            query += rated;
            break;
        case 1:
        case 3:
            query += rated + rate;
            break;
        case 4:
            query += (haveBandwidth ? "&" + word + "_bandwidth=" + Text(bandwidth) : std::string()) + rate;
            break;
        default:
            break;
    }
    query += ChannelPart(inputIndex, codec, isGxe500);
    if (!haveBandwidth) query = Tidy(query);
    queue.push_back(
        CameraRequest(EncoderPath(codec, cameraStreamNumber), kGet, kEncoderRequestId, inputIndex, streamIndex, query,
                      std::string()));
    return haveBandwidth ? EncoderRequest::kSent : EncoderRequest::kSentWithoutBandwidth;
}

EncoderRequest BuildUniMultiEncoderRequest(CameraRequestQueue& queue, int inputIndex, int streamIndex,
                                           int cameraStreamNumber, const EncoderFormat& format, int quality,
                                           int framePriority, int ivopSwitch, const BandwidthList& bandwidths,
                                           int codec, bool multiFrameRate, bool isGxe500) {
    if (static_cast<int64_t>(format.width) + format.height == 0) return EncoderRequest::kNotSent;
    const std::string word = CodecWord(codec);
    int bandwidth = 0;
    const bool haveBandwidth = ChooseBandwidth(bandwidths, format.bandwidthLow, format.bandwidthHigh, quality, bandwidth);
    const std::string b = haveBandwidth ? "&" + word + "_bandwidth=" + Text(bandwidth) : std::string();
    const std::string f = multiFrameRate ? "&nr_framerate=" + Text(format.frameRate) : std::string();
    const std::string v = "&" + word + "_Ivop=1";

    std::string query = word + "_unimulti=uni&" + EncodeType(codec) + "nr_" + word + "_resolution=" +
                        Text(format.width) + "&f_priority=" + Text(framePriority);
    switch (framePriority) {
        case 0:
        case 2:
            query += b + v;
            break;
        case 1:
            query += b + v + f;
            break;
        case 3:
            query += b + f + v;
            break;
        case 4:
            query += b + f + (ivopSwitch == 0 ? v : std::string());
            break;
        default:
            break;
    }
    query += ChannelPart(inputIndex, codec, isGxe500);
    queue.push_back(
        CameraRequest(EncoderPath(codec, cameraStreamNumber), kGet, kEncoderRequestId, inputIndex, streamIndex, query,
                      std::string()));
    return haveBandwidth ? EncoderRequest::kSent : EncoderRequest::kSentWithoutBandwidth;
}

void BuildJpegSettingsRequest(CameraRequestQueue& queue, bool isGxe500, bool liveSizeModel, int inputIndex,
                              int streamIndex, const EncoderFormat& format, int quality, int flags) {
    const std::string q = Text(10 - ClampQuality(quality));
    const std::string width = Text(format.width);
    const std::string rate = Text(format.frameRate);
    const bool withSize = (flags & kJpegSettingsResolution) != 0;
    std::string query;
    int id = RequestId::SetJpeg;
    if (!isGxe500 && liveSizeModel) {
        id = RequestId::SetdataStream;
        query = "LIVESIZE=" + width + "&LIVEQUAL1280=" + q + "&LIVEQUAL640=" + q + "&LIVEQUAL320=" + q;
    } else if (!isGxe500) {
        query = "jpeg_interval=" + rate;
        if (withSize) query += "&jpeg_resolution=" + width;
        query += "&jpeg_quality=" + q;
        if (inputIndex > 0) query += "&ch_jpeg=" + Text(static_cast<int64_t>(inputIndex) + 1);
    } else {
        const std::string channel = inputIndex > 0 ? "_ch" + Text(static_cast<int64_t>(inputIndex) + 1) : std::string();
        query = "jpeg_interval" + channel + "=" + rate;
        if (withSize) query += "&jpeg_resolution" + channel + "=" + width;
        query += "&jpeg_quality" + channel + "=" + q;
    }
    Push(queue, kGet, id, 0, streamIndex, query, std::string());
}

void BuildBrightnessRequest(CameraRequestQueue& queue, int brightness, int kind) {
    const int64_t b = ClampPercent(brightness);
    int64_t value = -1;
    if (kind == 1)
        value = ClampInt64(b * 255 / 100, 0, 255);
    else if (kind == 0)
        value = ClampInt64(b * 31 / 100, 0, 31);
    else if (kind == 2)
        value = ClampInt64(b * 16 / 100 - 8, -8, 8);
    PushImage(queue, (kind == 2 ? "brightness=" : "pedestal=") + Text(value));
}

void BuildSharpnessRequest(CameraRequestQueue& queue, int sharpness, int kind) {
    const int64_t s = ClampPercent(sharpness);
    int64_t value = -1;
    if (kind == 0)
        value = ClampInt64(s * 31 / 100, 0, 31);
    else if (kind == 1)
        value = ClampInt64(s * 63 / 100, 0, 63);
    else if (kind == 2)
        value = ClampInt64(s * 8 / 100 - 4, -4, 4);
    PushImage(queue, "sharpness=" + Text(value));
}

void BuildSaturationRequest(CameraRequestQueue& queue, int saturation) {
    PushImage(queue, "chroma=" + Text(ClampInt64(ClampPercent(saturation) * 255 / 100, 1, 255)));
}

void BuildHueRequest(CameraRequestQueue& queue, int hue) {
    const int64_t v = ClampInt64((ClampPercent(hue) - 50) / 3 + 127, 1, 255);
    PushImage(queue, "bvol=" + Text(v) + "&rvol=" + Text(255 - v));
}

void BuildWdrRequest(CameraRequestQueue& queue, bool on) {
    Push(queue, kGet, RequestId::ImageAdjust, 0, 0, on ? "sd=1" : "sd=0", std::string());
}

void BuildUpsideDownRequest(int upsideDownKind, CameraRequestQueue& queue, bool on) {
    const bool digit = upsideDownKind == 3 ? !on : on;
    const int id = (upsideDownKind >= 2 && upsideDownKind <= 4) ? RequestId::SetBasicInput : RequestId::SetCamFuncInput;
    Push(queue, kGet, id, 0, 0, digit ? "upsidedown=1" : "upsidedown=0", std::string());
}
