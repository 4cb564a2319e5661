#pragma once
// Names shared by the RTSP session, the stream URIs and the RTSP input: the encoding names of
// a session description, the media kinds of subsessions, the stream-URI option keys, and the
// conversion between codec names and the module's video codec numbers. Built once at load.
#include <string>
#include <vector>

namespace rtspnames {

// Encoding names (exact, case-sensitive comparisons).
extern const std::string kH263;
extern const std::string kH264;
extern const std::string kH265;
extern const std::string kMp4vEs;
extern const std::string kJpeg;
extern const std::string kG726_32;
extern const std::string kL16;
extern const std::string kPcmu;
extern const std::string kPcma;
extern const std::string kMpeg4Generic;
extern const std::string kMetadata;
extern const std::string kOnvifMetadata;

// "H263", "H264", "H265", "MP4V-ES", "JPEG"
const std::vector<std::string>& VideoEncodings();
// "G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"
const std::vector<std::string>& AudioEncodings();
// "METADATA", "VND.ONVIF.METADATA"
const std::vector<std::string>& MetadataEncodings();
bool InList(const std::vector<std::string>& list, const std::string& name);

// Media kinds of subsessions.
extern const std::string kMediumVideo;          // "video"
extern const std::string kMediumAudio;          // "audio"
extern const std::string kMediumBackchannel;    // "audio_sendonly"
extern const std::string kMediumMetadata;       // "metadata"
extern const std::string kMediumApplication;    // "application"

// Stream-URI option keys, in the order of the key table.
extern const std::string kOptStream;
extern const std::string kOptAudio;
extern const std::string kOptBcAudio;
extern const std::string kOptBcMode;
extern const std::string kOptBcSampleSize;
extern const std::string kOptBcSampleRate;
extern const std::string kOptMetadata;
extern const std::string kOptExclude;
extern const std::string kOptTrack;
extern const std::string kOptTrackId;
extern const std::string kOptTransport;
extern const std::string kOptTimestamp;
extern const std::string kOptEmbedPort;
extern const std::string kOptHttp;
extern const std::string kOptTunnelAlive;
extern const std::string kOptRateControl;
extern const std::string kOptStartTime;
extern const std::string kOptEndTime;
extern const std::string kOptSpeed;
extern const std::string kOptScale;
const std::vector<std::string>& OptionKeys();

}  // namespace rtspnames

// Video codec number of a codec name: "JPEG" 0, "MPEG4" and "MP4V-ES" 4, "H264" and "H263" 5,
// "H265" 6 (exact, case-sensitive); -1 for any other text.
int CodecCodeFromName(const std::string& name);
// Name of a video codec number: 0 "JPEG", 4 "MPEG4", 5 "H264", 6 "H265", else "INVALID".
std::string CodecNameFromCode(int code);
// The same; 0, 4, 5 and 6 map to themselves and every other value to -1 first.
std::string CodecNameFromIndex(int index);
