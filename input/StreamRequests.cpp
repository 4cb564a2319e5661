// The stream sessions a camera grants to an input that is not driven over RTSP: the UID
// handshake and the requests that start, refresh and stop a multipart JPEG or pushed RTP stream.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/Clock.h"
#include "device/Device.h"
#include "input/Input.h"
#include "input/UdpPortPool.h"

namespace {

void Append(CameraRequestQueue& queue, int id, int input, int stream, std::string query) {
    queue.push_back(CameraRequest(std::string(), 1, id, input, stream, std::move(query), std::string()));
}

std::string Channel(int inputIndex) { return std::to_string(static_cast<long long>(inputIndex) + 1); }

int StreamRequestId(int codec) {
    return codec == 6 ? RequestId::H265 : codec == 5 ? RequestId::H264 : RequestId::Mpeg4;
}

const char* CodecWord(bool isJpeg, int codec, const char* h265, const char* h264, const char* other) {
    if (isJpeg) return "jpeg";
    return codec == 6 ? h265 : codec == 5 ? h264 : other;
}

}  // namespace

void CInput::BuildUidRequest(CameraRequestQueue& queue, bool isEncoderModel, int inputIndex, int streamIndex,
                             bool isJpeg, int codec) {
    std::string query;
    if (inputIndex != 0 || isEncoderModel) query = "ch=" + Channel(inputIndex) + "&";
    query += std::string("FILE=2&vcodec=") + CodecWord(isJpeg, codec, "h265", "h264", "mpeg-4") + "&page=20040830203157";
    Append(queue, RequestId::GetUid, inputIndex, streamIndex, query);
}

void CInput::BuildStartUdpRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, int32_t port, int codec) {
    std::string query = "connect=start&my_port=" + std::to_string(port) + "&protocol=rtp&UID=" + std::to_string(uid);
    if (inputIndex != 0) query += "&ch=" + Channel(inputIndex);
    Append(queue, StreamRequestId(codec), 0, 0, query);
}

void CInput::BuildRefreshRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, bool isJpeg, int codec) {
    std::string query = std::string("mode=") + CodecWord(isJpeg, codec, "h265", "h264", "mpeg4") +
                        "&protocol=" + (isJpeg ? "http" : "rtp") + "&UID=" + std::to_string(uid);
    if (inputIndex != 0) query += "&ch=" + Channel(inputIndex);
    Append(queue, RequestId::KeepAlive, 0, 0, query);
}

void CInput::BuildStopRequest(CameraRequestQueue& queue, bool isEncoderModel, int inputIndex, int32_t uid,
                              int streamIndex) {
    if (uid == 0) return;
    std::string query = "connect=stop";
    if (inputIndex != 0 || isEncoderModel) query += "&ch=" + Channel(inputIndex);
    query += "&UID=" + std::to_string(uid);
    Append(queue, RequestId::JpegStream, inputIndex, streamIndex, query);
}

void CInput::BuildStopUdpRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, int32_t port, int codec,
                                 int streamIndex) {
    if (uid == 0 || (codec != 4 && codec != 5 && codec != 6)) return;
    std::string query = "connect=stop";
    if (inputIndex != 0) query += "&ch=" + Channel(inputIndex);
    query += "&my_port=" + std::to_string(port) + "&protocol=rtp&UID=" + std::to_string(uid);
    // Like the JPEG stop, its answer (or its failure) finds the input waiting for it.
    Append(queue, StreamRequestId(codec), inputIndex, streamIndex, query);
}

void CInput::BuildStartRequest(std::string& url, int inputIndex, int width, int frameRate, int32_t uid) {
    url += "cgi-bin/jpeg?connect=start&resolution=" + std::to_string(width) + "&framerate=" + std::to_string(frameRate) +
           "&UID=" + std::to_string(uid);
    if (inputIndex != 0) url += "&ch=" + Channel(inputIndex);
}

bool CInput::HandleUidResponse(const char* answer, CameraRequestQueue& queue, UdpPortPool& pool) {
    const char* text = answer ? answer : "";
    auto delay = [&] {
        lastAttemptTime = lastDataTime = ipcam::WallSeconds();
        retryDelay = std::max(GetSecondsPerConnect(), 1);
    };
    if (device && device->profile.rtspAvailable && codec != 0) {
        LogMessage(25, "(%s): Unable to parse UID response for channel : %d.", name.c_str(), uid);
        return false;
    }
    if (std::strstr(text, "Reached the concurrent access limit") || std::strstr(text, "Please try again later")) {
        delay();
        LogMessage(50, "(%s): Reached concurrent access limit on channel. Delay stream reattempt.", name.c_str());
        return true;
    }
    const char* at = std::strstr(text, "UID=");
    if (!std::strstr(text, "ImageFormat=") || !at) {
        delay();
        LogMessage(75, "(%s): Failed to parse expected UID response on channel. Delay stream reattempt.", name.c_str());
        return true;
    }
    const char* p = at + 4;
    while (*p == ' ' || *p == '\t') ++p;
    const bool negative = *p == '-';
    if (negative) ++p;
    int64_t value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    // No number, a negative one or 0 names no session: the camera is as good as refusing.
    if (!digits || negative || value == 0) {
        delay();
        LogMessage(50, "(%s): Reached concurrent access limit on channel. Delay stream reattempt.", name.c_str());
        return true;
    }
    const int32_t granted = static_cast<int32_t>(value);
    retryDelay = 2;
    if (codec <= 0) {
        uid = granted;
        LogMessage(25, "(%s): Received new JPEG UID response for channel : %d.", name.c_str(), granted);
        return true;
    }
    udpPort = pool.Allocate(device ? device->Number() : 0, inputNumber);
    if (udpPort == 0) {
        delay();
        LogMessage(0, "(%s): Failed to create socket - no UDP ports available. Delay stream reattempt.", name.c_str());
        return true;
    }
    uid = granted;
    BuildStartUdpRequest(queue, inputNumber, uid, udpPort, codec);
    const char* codecName = codec == 6 ? "h.265" : codec == 5 ? "h.264" : "MPEG-4";
    LogMessage(25, "(%s): Received new %s UID response for channel : %d.", name.c_str(), codecName, uid);
    // Listening before the start request goes out (the device sends it after this answer), so the
    // camera's first datagrams are taken. Opened after the request is built: opening announces the
    // stream, which settles the input's codec and must not change the request.
    rtpReceiver.reset();
    OpenRtpReceiver(ipcam::WallSeconds());
    return true;
}
