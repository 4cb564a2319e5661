#include "rtsp/RtspTables.h"

namespace rtspnames {

const std::string kH263 = "H263";
const std::string kH264 = "H264";
const std::string kH265 = "H265";
const std::string kMp4vEs = "MP4V-ES";
const std::string kJpeg = "JPEG";
const std::string kG726_32 = "G726-32";
const std::string kL16 = "L16";
const std::string kPcmu = "PCMU";
const std::string kPcma = "PCMA";
const std::string kMpeg4Generic = "MPEG4-GENERIC";
const std::string kMetadata = "METADATA";
const std::string kOnvifMetadata = "VND.ONVIF.METADATA";

// Built on first use: other objects built at load may ask for them.
const std::vector<std::string>& VideoEncodings() {
    static const std::vector<std::string> list = {"H263", "H264", "H265", "MP4V-ES", "JPEG"};
    return list;
}

const std::vector<std::string>& AudioEncodings() {
    static const std::vector<std::string> list = {"G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"};
    return list;
}

const std::vector<std::string>& MetadataEncodings() {
    static const std::vector<std::string> list = {"METADATA", "VND.ONVIF.METADATA"};
    return list;
}

bool InList(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& entry : list)
        if (entry == name) return true;
    return false;
}

const std::string kMediumVideo = "video";
const std::string kMediumAudio = "audio";
const std::string kMediumBackchannel = "audio_sendonly";
const std::string kMediumMetadata = "metadata";
const std::string kMediumApplication = "application";

const std::string kOptStream = "stream";
const std::string kOptAudio = "audio";
const std::string kOptBcAudio = "bc_audio";
const std::string kOptBcMode = "bc_mode";
const std::string kOptBcSampleSize = "bc_samplesize";
const std::string kOptBcSampleRate = "bc_samplerate";
const std::string kOptMetadata = "metadata";
const std::string kOptExclude = "exclude";
const std::string kOptTrack = "track";
const std::string kOptTrackId = "trackID";
const std::string kOptTransport = "transport";
const std::string kOptTimestamp = "timestamp";
const std::string kOptEmbedPort = "embed_port";
const std::string kOptHttp = "http";
const std::string kOptTunnelAlive = "tunnel_alive";
const std::string kOptRateControl = "rate_control";
const std::string kOptStartTime = "start_time";
const std::string kOptEndTime = "end_time";
const std::string kOptSpeed = "speed";
const std::string kOptScale = "scale";

const std::vector<std::string>& OptionKeys() {
    static const std::vector<std::string> list = {
        "stream",    "audio",     "bc_audio",   "bc_mode", "bc_samplesize", "bc_samplerate", "metadata",
        "exclude",   "track",     "trackID",    "transport", "timestamp",   "embed_port",    "http",
        "tunnel_alive", "rate_control", "start_time", "end_time", "speed", "scale"};
    return list;
}

}  // namespace rtspnames

int CodecCodeFromName(const std::string& name) {
    struct Row {
        const char* name;
        int code;
    };
    static const Row kRows[] = {{"JPEG", 0}, {"MPEG4", 4}, {"MP4V-ES", 4}, {"H264", 5}, {"H263", 5}, {"H265", 6}};
    for (const Row& row : kRows)
        if (name == row.name) return row.code;
    return -1;
}

std::string CodecNameFromCode(int code) {
    switch (code) {
        case 0: return "JPEG";
        case 4: return "MPEG4";
        case 5: return "H264";
        case 6: return "H265";
        default: return "INVALID";
    }
}

std::string CodecNameFromIndex(int index) {
    const int code = (index == 0 || index == 4 || index == 5 || index == 6) ? index : -1;
    return CodecNameFromCode(code);
}
