#include "input/RtspInput.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

#include "core/Clock.h"
#include "core/Convert.h"
#include "core/HostDocuments.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/LogRate.h"
#include "core/Status.h"
#include "core/Text.h"
#include "rtsp/RtspTables.h"

uint32_t TarvoRTSPInput::moduleId = ipcam::ModuleId;

namespace {

int64_t AbsSeconds(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// A signed integer read the way a stream extraction reads it; -1 when nothing is readable.
int32_t StreamInt(const std::string& text) {
    int value = 0;
    return ReadInt(text, IntPolicy::kLeading, value) ? value : -1;
}

// A 16-bit option value, or the fallback for anything that is not a whole number in 0..65535.
uint16_t SampleOption(const std::string& text, uint16_t fallback) {
    int64_t value = 0;
    if (!TryStoll(value, FirstWord(text))) return fallback;
    if (value < 0 || value >= 65536) return fallback;
    return static_cast<uint16_t>(value);
}

}  // namespace

TarvoRTSPInput::TarvoRTSPInput(ipcam::IErrorStatus* observerIn, int deviceNumberIn, int inputIndexIn,
                               int streamIndexIn, bool acceptSize)
    : TarvoRtspCommandHandler(deviceNumberIn, inputIndexIn, streamIndexIn, observerIn), acceptSizeChange(acceptSize) {}

TarvoRTSPInput::~TarvoRTSPInput() {
    // A connected input reports itself down before the session goes.
    Restart(false);
}

std::string TarvoRTSPInput::LogSubject(const std::string& kind) const { return StreamLogSubject() + " " + kind; }

uint32_t TarvoRTSPInput::VideoFrameAddress() const {
    return moduleId | ((static_cast<uint32_t>(deviceNumber) << 8) & 0xFFFFu) |
           (static_cast<uint32_t>(inputIndex) & 0xFFu) | (static_cast<uint32_t>(streamIndex) << 28);
}

uint32_t TarvoRTSPInput::AudioFrameAddress() const {
    return moduleId | ((static_cast<uint32_t>(deviceNumber) << 8) & 0xFFFFu) |
           (static_cast<uint32_t>(inputIndex + 16) & 0xFFu);
}

void TarvoRTSPInput::OnDataActivity() { lastDataTime = ipcam::WallSeconds(); }

void TarvoRTSPInput::ReadUriOptions() {
    std::string value;
    if (streamUri.GetParameter(rtspnames::kOptBcAudio, value) && FirstWord(value) == "supported")
        backchannelSupported = true;

    bcSampleSize = 1000;
    if (streamUri.GetParameter(rtspnames::kOptBcSampleSize, value)) bcSampleSize = SampleOption(value, 1000);
    backchannelSampleSize = bcSampleSize;
    bcSampleRate = 8000;
    if (streamUri.GetParameter(rtspnames::kOptBcSampleRate, value)) bcSampleRate = SampleOption(value, 8000);
    backchannelSampleRate = bcSampleRate;

    if (streamUri.GetParameter(rtspnames::kOptBcMode, value) && FirstWord(value) == "ts") backchannelMode = 2;

    if (streamUri.GetParameter(rtspnames::kOptStream, value)) streamSelect = StreamInt(value);
    if (streamUri.GetParameter(rtspnames::kOptTrack, value)) trackSelect = StreamInt(value);
    if (streamUri.GetParameter(rtspnames::kOptTrackId, value)) trackIdSelect = value;

    if (streamUri.GetParameter(rtspnames::kOptTimestamp, value)) {
        const std::string word = FirstWord(value);
        if (word == "server") {
            useLocalClock = true;
            rtcpPending = false;
        } else if (word == "rtcp") {
            useLocalClock = true;
            rtcpPending = true;
        } else if (word == "trusted") {
            trustCameraTime = true;
        }
    } else {
        useLocalClock = false;
        rtcpPending = false;
        trustCameraTime = false;
    }

    bool flag = false;
    if (transport::GetBoolOption(streamUri, rtspnames::kOptEmbedPort, flag)) streamUri.embedPort = flag;
    if (streamUri.HasParameter(rtspnames::kOptHttp)) useVersion10 = true;
    if (streamUri.GetParameter(rtspnames::kOptTunnelAlive, value)) keepAliveMode = KeepAliveModeFromText(value);
}

void TarvoRTSPInput::Connect() {
    ipcam::LogLimited(LogSubject(), 25, "%s connecting to RTSP stream.", name.c_str());
    const int64_t now = ipcam::WallSeconds();
    streamSelect = -1;
    trackSelect = -1;
    restartTime = now;
    lastDataTime = now;
    trackIdSelect.clear();
    useLocalClock = false;
    rtcpPending = false;
    backchannelSupported = false;
    ReadUriOptions();
    streamTimeout = false;
    ++connectCount;
    Start();
}

int TarvoRTSPInput::FillFdSets(ipcam::DescriptorSet& set, int reconnectDelaySeconds) {
    if (restartRequested) {
        restartRequested = false;
        Restart(true);
        return -1;
    }
    const int64_t now = ipcam::WallSeconds();
    if (!session) {
        if (!enabled && client) {
            // Switched off while still setting up: nothing of the attempt is kept.
            Restart(true);
            return -1;
        }
        // An attempt whose requests are still on their way is not cut short by a reconnect delay
        // smaller than the time a camera takes to answer: it would never get its description.
        const bool settingUp = client && state != RtspSessionState::kIdle;
        const int64_t wait = settingUp ? std::max<int64_t>(reconnectDelaySeconds, kSetupGraceSeconds)
                                       : reconnectDelaySeconds;
        if (AbsSeconds(now, restartTime) >= wait && enabled && reconnectPending) Connect();
        return TarvoRtspCommandHandler::FillFdSets(set);
    }
    const int64_t silent = AbsSeconds(now, lastDataTime);
    if (!enabled) {
        // Switched off: the session ends now, also one that has not delivered a frame yet.
        Restart(true);
    } else if (!connected && silent > kDataTimeoutSeconds) {
        ipcam::LogLimited(LogSubject(), 25, "%s: media session timeout.", name.c_str());
        Restart(false);
    } else if (connected && silent > kDataTimeoutSeconds) {
        ipcam::LogLimited(LogSubject(), 50, "%s: stream timeout.", name.c_str());
        streamTimeout = true;
        Restart(true);
    }
    return TarvoRtspCommandHandler::FillFdSets(set);
}

void TarvoRTSPInput::Restart(bool immediate) {
    Stop();
    restartTime = ipcam::WallSeconds();
    reconnectPending = true;
    if (immediate || connected) {
        SetConnected(false);
        restartTime = 0;
    }
}

void TarvoRTSPInput::SetConnected(bool value) {
    if (connected == value) return;
    connected = value;
    const int64_t millis = ipcam::WallMillis();
    if (!videoSubsession && audioSubsession) {
        SendAudioChannelConnected(deviceNumber, inputIndex, connected ? 1 : 0, millis / 1000,
                                  static_cast<uint16_t>(millis % 1000));
    } else {
        const int status = (!connected && enabled) ? StatusDisconnected() : StatusConnected();
        const int32_t state = connected ? 1 : 0;
        if (lastReportedConnected != state) {
            lastReportedConnected = state;
            StatusTarget target;
            target.level = 2;
            target.device = deviceNumber;
            target.channel = inputIndex;
            target.context = streamIndex;
            SendConnectionState(target, status, state);
        }
    }
    // A server can make an input come and go at every reconnect: one line per 10 s of each.
    ipcam::LogLimited(LogSubject(connected ? "up" : "down"), 25, "%s Context %d is %sconnected.", name.c_str(),
                      streamIndex, connected ? "" : "NOT ");
}

bool TarvoRTSPInput::SizeChanged(const VideoMediaSessionPacketHandler& video) {
    const bool changed = (video.width > 0 && video.width != GetWidth()) ||
                         (video.height > 0 && video.height != GetHeight()) ||
                         (video.framesPerSecond >= 1 && video.framesPerSecond != expectedFrameRate);
    if (changed) {
        expectedWidth = video.width;
        expectedHeight = video.height;
        expectedFrameRate = video.framesPerSecond;
    }
    return changed;
}

int64_t TarvoRTSPInput::IdleMicros() const {
    if (streamTimeout || (videoHandler && videoHandler->formatChanged) || (audioHandler && audioHandler->formatChanged))
        return -1;
    return TarvoRtspCommandHandler::IdleMicros();
}

bool TarvoRTSPInput::FillUnchanged() const {
    if (restartRequested || !enabled) return false;
    // Waiting to connect again: the delay runs out at some second, and a connect changes all.
    if (!session) return !reconnectPending;
    return AbsSeconds(ipcam::WallSeconds(), lastDataTime) <= kDataTimeoutSeconds;
}

int32_t TarvoRTSPInput::Perform(const ipcam::DescriptorSet& set) {
    TarvoRtspCommandHandler::Perform(set);
    bool formatChanged = false;

    RtspResult taken = result;
    result = RtspResult();
    if (IsRtspNoticeCode(taken.code)) {
        ipcam::LogLimited(LogSubject(std::to_string(taken.code)), 25, "%s: [%d] %s.", name.c_str(), taken.code,
                          taken.text.c_str());
        if (taken.code == kRtspNoticeBufferGrown) lastDataTime = ipcam::WallSeconds();
    } else if (taken.code != 0) {
        ipcam::LogLimited(LogSubject(std::to_string(taken.code)), 50, "%s: [%d] %s.", name.c_str(), taken.code,
                          taken.text.c_str());
        const int32_t state = connected ? 1 : 0;
        if (lastReportedConnected != state) {
            lastReportedConnected = state;
            StatusTarget target;
            target.level = 2;
            target.device = deviceNumber;
            target.channel = inputIndex;
            target.context = streamIndex;
            // The host reads statuses outside 200..600 as network errors only.
            SendConnectionState(target, StatusFromNetworkError(taken.code), state);
        }
        if (taken.code == 461) {
            streamUri.transportType =
                streamUri.transportType == transport::kTransportRtsp ? transport::kTransportRtspUdp
                                                                     : transport::kTransportRtsp;
            streamUri.transportGiven = false;
            Restart(retryTransportAtOnce);
        } else if (taken.code != transport::kResultAbandoned) {
            Restart(false);
        }
    }

    if (streamEnded && session) {
        // The server ended the stream (a restart, the end of a recording): a new session after
        // the reconnect delay, as for any session that ends, not after the data time-out.
        ipcam::LogLimited(LogSubject(), 25, "%s: server ended the stream.", name.c_str());
        Stop();
        SetConnected(false);
        restartTime = ipcam::WallSeconds();
        reconnectPending = true;
    }

    while (!messages.empty()) {
        std::string note = messages.front();
        messages.pop_front();
        // The notes end in a line break of their own.
        while (!note.empty() && (note.back() == '\n' || note.back() == '\r')) note.pop_back();
        // Each note of the set-up is a kind of its own (they come several to a session).
        ipcam::LogLimited(LogSubject(note), 25, "%s: %s", name.c_str(), note.c_str());
    }

    if (videoHandler && videoHandler->formatChanged) {
        videoHandler->formatChanged = 0;
        const int codec = CodecCodeFromName(videoHandler->codecName);
        VideoMediaSessionPacketHandler* video = AsVideoHandler(videoHandler);
        const bool checkSize = video && !acceptSizeChange;
        bool restart = false;
        if (codec >= 0 && codec != lastCodec) {
            lastCodec = codec;
            if (checkSize) SizeChanged(*video);
            restart = true;
        } else if (checkSize) {
            restart = SizeChanged(*video);
        }
        if (restart) {
            Restart(true);
            formatChanged = true;
        }
    }

    if (audioHandler && audioHandler->formatChanged) {
        audioHandler->formatChanged = 0;
        formatChanged = true;
    }
    return formatChanged ? 1 : 0;
}

void TarvoRTSPInput::OnVideoFrame(uint32_t size, uint8_t frameType, int32_t streamCode, uint8_t flags,
                                  const struct timeval& time) {
    if (!acceptSizeChange) {
        if (VideoMediaSessionPacketHandler* video = AsVideoHandler(videoHandler)) {
            if ((video->width > 0 && video->width != GetWidth()) ||
                (video->height > 0 && video->height != GetHeight())) {
                ipcam::LogLimited(LogSubject(), 25, "%s expect resolution of %dx%d but received %dx%d", name.c_str(),
                                  expectedWidth, expectedHeight, video->width, video->height);
                expectedWidth = video->width;
                expectedHeight = video->height;
                return;
            }
        }
    }
    if (!connected) SetConnected(true);
    const uint8_t events = EventFlags();
    uint8_t frameFlags = static_cast<uint8_t>(flags | events);
    if (!(events & 0x40) && IsRecording()) frameFlags |= 0x40;
    SendVideoFrame(videoBuffer.Data(), size, VideoFrameAddress(), static_cast<int64_t>(time.tv_sec),
                   static_cast<uint16_t>(time.tv_usec / 1000), ToHostCodec(streamCode), frameType, frameFlags, 0,
                   nullptr);
    ++videoFramesSent;
    lastDataTime = ipcam::WallSeconds();
}

void TarvoRTSPInput::OnAudioFrame(uint32_t size, int32_t streamCode, const struct timeval& time) {
    if (!connected) SetConnected(true);
    SendAudioFrame(audioBuffer.Data(), size, AudioFrameAddress(), static_cast<int64_t>(time.tv_sec),
                   static_cast<uint16_t>(time.tv_usec / 1000), ToHostCodec(streamCode));
    ++audioFramesSent;
    if (!videoSubsession) lastDataTime = ipcam::WallSeconds();
}

void TarvoRTSPInput::OnTransportError(int32_t code, const std::string& text) {
    if (code == 404 && !notFound) restartRequested = true;
    TarvoRtspCommandHandler::OnTransportError(code, text);
}

uint32_t TarvoRTSPInput::ToHostCodec(int32_t streamCode) {
    static const uint32_t kTable[] = {1, 2, 4, 8, 16, 32, 64, 0, 128, 0, 16777215};
    if (streamCode < 1 || streamCode > 11) return 0;
    return kTable[streamCode - 1];
}

bool TarvoRTSPInput::IsRecording() {
    const pt::datetime now = pt::now();
    for (std::map<int32_t, pt::datetime>::iterator it = recordUntil.begin(); it != recordUntil.end();) {
        if (pt::isvalid(it->second) && it->second <= now)
            it = recordUntil.erase(it);
        else
            ++it;
    }
    return !recordUntil.empty();
}

int TarvoRTSPInput::OnRecordCommand(const TiXmlElement* element) {
    if (!element) return TIXML_NO_ATTRIBUTE;
    int context = 0, time = 0, milliseconds = 0, action = 0, record = 0;
    int code = TIXML_SUCCESS;
    if (streamIndex == 0 && (code = element->QueryIntAttribute("Context", &context)) != TIXML_SUCCESS) return code;
    if ((code = element->QueryIntAttribute("Time", &time)) != TIXML_SUCCESS) return code;
    if ((code = element->QueryIntAttribute("Milliseconds", &milliseconds)) != TIXML_SUCCESS) return code;
    if ((code = element->QueryIntAttribute("Action", &action)) != TIXML_SUCCESS) return code;
    if ((code = element->QueryIntAttribute("Record", &record)) != TIXML_SUCCESS) return code;
    if (record != 0) {
        recordUntil[action] = pt::invalid_datetime;
    } else {
        const pt::datetime base = pt::utodatetime(time);
        recordUntil[action] = pt::isvalid(base) ? base + milliseconds : pt::invalid_datetime;
    }
    return TIXML_SUCCESS;
}
