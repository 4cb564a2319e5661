#pragma once
// What the RTSP session sets up of a description: the media kinds and codecs it takes, the
// texts of its set-up notes. The set-up itself, PLAY and the frame call-backs are members of
// TarvoRtspCommandHandler (rtsp/RtspCommandHandler.h).
#include <string>

class MediaSubsession;

// Media kinds, by the medium name (exact comparison).
bool IsVideoSubsession(const MediaSubsession* subsession);        // "video"
bool IsAudioSubsession(const MediaSubsession* subsession);        // "audio"
bool IsBackchannelSubsession(const MediaSubsession* subsession);  // "audio_sendonly"
bool IsMetadataSubsession(const MediaSubsession* subsession);     // "metadata", "application"

// Codec names (exact comparison).
bool IsSupportedVideoCodec(const std::string& name);  // "H265", "H264", "MP4V-ES", "JPEG"
bool IsSupportedAudioCodec(const std::string& name);  // "G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"
bool IsMetadataCodec(const std::string& name);        // "METADATA", "VND.ONVIF.METADATA"

// Text of notice 2002: "Using WxH, Video buffer initial size set to N".
std::string VideoBufferNoticeText(int width, int height, unsigned size);
// Text of notice 2003 for a payload of `received` bytes that lost `missing` more.
std::string BufferGrownNoticeText(unsigned received, unsigned missing);
