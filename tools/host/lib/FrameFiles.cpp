#include "tools/host/lib/FrameFiles.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace hoststub {
namespace {

// Offset of the first NAL header after an Annex B start code at the very start, or -1.
long AnnexBHeader(const uint8_t* d, size_t n) {
    if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
    if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
    return -1;
}

// An H.265 NAL header of the base layer: forbidden bit clear, layer id 0, temporal id + 1 >= 1.
bool LooksLikeHevc(const uint8_t* h, size_t n) {
    if (n < 2 || (h[0] & 0x81) != 0 || (h[1] >> 3) != 0 || (h[1] & 7) == 0) return false;
    const int type = h[0] >> 1;
    // Parameter sets, delimiter, SEI, and the slice types a stream may open with.
    return (type >= 32 && type <= 35) || type == 39 || type == 40 || (type >= 16 && type <= 21) || type <= 9;
}

bool LooksLikeAvc(const uint8_t* h, size_t n) {
    if (n < 1 || (h[0] & 0x80) != 0) return false;
    const int type = h[0] & 0x1F;
    return type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9;
}

}  // namespace

const char* FormatExtension(StreamFormat format) {
    switch (format) {
        case StreamFormat::H264: return "h264";
        case StreamFormat::H265: return "h265";
        case StreamFormat::Jpeg: return "mjpeg";
        case StreamFormat::Mpeg4: return "m4v";
        case StreamFormat::Audio: return "raw";
        case StreamFormat::Unknown: break;
    }
    return "bin";
}

StreamFormat SniffVideoFormat(uint32_t codec, const uint8_t* d, size_t n) {
    if (n >= 2 && d[0] == 0xFF && d[1] == 0xD8) return StreamFormat::Jpeg;
    const long at = AnnexBHeader(d, n);
    if (at >= 0) {
        const uint8_t* h = d + at;
        const size_t left = n - static_cast<size_t>(at);
        // Host codec values (64 H.264, 32 MPEG-4) and the module's own numbers (5, 4, 6) are
        // unambiguous; 0 is H.265 from the RTSP input, so only the bytes can tell.
        if (codec == 64 || codec == 5) return StreamFormat::H264;
        if (codec == 32 || codec == 4) return StreamFormat::Mpeg4;
        if (codec == 6) return StreamFormat::H265;
        if (left >= 1 && (h[0] == 0xB0 || h[0] == 0xB5 || h[0] == 0xB6)) return StreamFormat::Mpeg4;
        const bool hevc = LooksLikeHevc(h, left);
        const bool avc = LooksLikeAvc(h, left);
        // H.264 never comes as 0, so there an H.265 reading wins.
        if (codec == 0) return (avc && !hevc) ? StreamFormat::H264 : StreamFormat::H265;
        // The two header forms overlap only for rare types; a parameter-set opening decides.
        if (hevc && (!avc || (h[0] >> 1) >= 32)) return StreamFormat::H265;
        if (avc) return StreamFormat::H264;
        if (hevc) return StreamFormat::H265;
        return StreamFormat::Unknown;
    }
    if (codec == 8) return StreamFormat::Jpeg;
    return StreamFormat::Unknown;
}

FrameAddressParts SplitFrameAddress(uint32_t a) {
    FrameAddressParts p;
    p.device = (a >> 8) & 0xFF;
    p.input = a & 0xFF;
    p.stream = a >> 28;
    return p;
}

FrameFiles::FrameFiles(std::string directory) : directory_(std::move(directory)) {}

FrameFiles::~FrameFiles() { CloseAll(); }

bool FrameFiles::Prepare(std::string* error) {
    struct stat st;
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = directory_ + " is not a directory";
        return false;
    }
    return true;
}

bool FrameFiles::Open(uint32_t source, uint32_t kind, Output& out, StreamFormat format) {
    if (out.file) std::fclose(out.file);
    out.file = nullptr;
    out.format = format;
    ++out.generation;
    const FrameAddressParts p = SplitFrameAddress(source);
    char name[96];
    const char* ext = FormatExtension(format);
    const std::string suffix = out.generation > 1 ? "-" + std::to_string(out.generation) : "";
    if (kind == ipcam::kKindAudioFrame) {
        std::snprintf(name, sizeof name, "dev%u-in%u-audio%s.%s", p.device, p.input >= 16 ? p.input - 16 : p.input,
                      suffix.c_str(), ext);
    } else {
        std::snprintf(name, sizeof name, "dev%u-in%u-s%u%s.%s", p.device, p.input, p.stream, suffix.c_str(), ext);
    }
    const std::string path = directory_ + "/" + name;
    out.file = std::fopen(path.c_str(), "wb");
    if (!out.file) {
        if (!out.failed) errors_.push_back("cannot write " + path + ": " + std::strerror(errno));
        out.failed = true;
        return false;
    }
    out.paths.push_back(path);
    return true;
}

void FrameFiles::Add(const StoredRecord& r) {
    const uint32_t kind = r.header.kind;
    if (kind != ipcam::kKindVideoFrame && kind != ipcam::kKindAudioFrame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Output& out = outputs_[r.header.source];
    if (out.failed) return;
    StreamFormat format = StreamFormat::Audio;
    if (kind == ipcam::kKindVideoFrame) {
        format = out.format;
        // The first frame decides, and so does every key frame: a codec switch starts a new file.
        if (!out.file || r.header.frameType == 1) {
            StreamFormat seen = SniffVideoFormat(r.header.type & 0xFFFFFF,
                                                 reinterpret_cast<const uint8_t*>(r.payload.data()), r.payload.size());
            if (!out.file || (seen != StreamFormat::Unknown && seen != out.format)) format = seen;
        }
    }
    if ((!out.file || format != out.format) && !Open(r.header.source, kind, out, format)) return;
    if (!r.payload.empty() && std::fwrite(r.payload.data(), 1, r.payload.size(), out.file) != r.payload.size()) {
        errors_.push_back("write failed for " + out.paths.back() + ": " + std::strerror(errno));
        std::fclose(out.file);
        out.file = nullptr;
        out.failed = true;
    }
}

void FrameFiles::CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [source, out] : outputs_) {
        if (out.file && std::fclose(out.file) != 0) errors_.push_back("closing " + out.paths.back() + " failed");
        out.file = nullptr;
    }
}

std::map<uint32_t, std::vector<std::string>> FrameFiles::Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint32_t, std::vector<std::string>> out;
    for (const auto& [source, o] : outputs_) out[source] = o.paths;
    return out;
}

std::vector<std::string> FrameFiles::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

}  // namespace hoststub
