#pragma once
// The RTSP source of one camera input: the session of TarvoRtspCommandHandler plus what the
// module needs around it. It reads its connect options from the stream URI, supervises the
// session (reconnect delay, data time-outs, restarts), hands every frame to the host as a frame
// record, reports the input's connected state and watches the stream for a change of codec,
// picture size or frame rate. Owned by its CInput; everything runs on the poll thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/ptypes/ptime.h"
#include "rtsp/RtspCommandHandler.h"

class TiXmlElement;

class TarvoRTSPInput : public TarvoRtspCommandHandler {
public:
    // Module id the frame addresses are formed from; the input sets it before it makes one.
    static uint32_t moduleId;

    // Seconds without data after which a session is restarted (the difference must exceed it).
    static constexpr int64_t kDataTimeoutSeconds = 9;
    // Least seconds a session still setting up is given before a reconnect replaces it: beyond
    // the transport's connect and reply time-outs, which end a stuck attempt by themselves.
    static constexpr int64_t kSetupGraceSeconds = 30;

    TarvoRTSPInput(ipcam::IErrorStatus* observer, int deviceNumber, int inputIndex, int streamIndex,
                   bool acceptSizeChange);
    ~TarvoRTSPInput() override;

    int32_t GetWidth() override { return expectedWidth; }
    int32_t GetHeight() override { return expectedHeight; }
    void OnTransportError(int32_t code, const std::string& text) override;
    using TarvoRtspCommandHandler::FillFdSets;
    // Supervision, then the session's descriptors; -1 when it restarted the session instead.
    int FillFdSets(ipcam::DescriptorSet& set, int reconnectDelaySeconds);
    // The session's I/O and results; 1 when the stream's format changed, else 0.
    int32_t Perform(const ipcam::DescriptorSet& set) override;
    // As the session's IdleMicros, with the input's own results (a changed format, a time-out).
    int64_t IdleMicros() const;
    // Right after FillFdSets: true when another FillFdSets within the same wall-clock second,
    // with none of the session's code run in between, would change nothing (no restart, no
    // connect, no time-out) and add the same descriptors.
    bool FillUnchanged() const;
    void OnVideoFrame(uint32_t size, uint8_t frameType, int32_t streamCode, uint8_t flags,
                      const struct timeval& time) override;
    void OnAudioFrame(uint32_t size, int32_t streamCode, const struct timeval& time) override;
    void OnVideoFrameTime(const struct timeval&, const struct timeval&, ext::FrameFlags) override {}
    void OnDataActivity() override;

    // Reads the URI options into the session and starts it (called by FillFdSets only). Hides
    // the session's own Connect, which Start calls.
    void Connect();
    // Ends the session; the next FillFdSets reconnects at once when immediate or when the input
    // was connected, else after the reconnect delay.
    void Restart(bool immediate);
    void SetConnected(bool value);
    // Drops expired record-until entries; true while any remain.
    bool IsRecording();
    // Host codec value of a payload handler's stream code.
    static uint32_t ToHostCodec(int32_t streamCode);
    // Reads a record command; 0 (TIXML_SUCCESS) or the XML reader's error code.
    int OnRecordCommand(const TiXmlElement* element);

    uint32_t VideoFrameAddress() const;
    uint32_t AudioFrameAddress() const;

    // The owning input's event flags (0x80 motion, 0x40 record action), asked for each video
    // frame as it is sent, so that a change between two frames marks the very next one. The
    // input alone keeps that state; without an owner the frames carry none.
    std::function<uint8_t()> eventFlags;
    uint8_t EventFlags() const { return eventFlags ? eventFlags() : 0; }

    // ---- fields ----
    int32_t lastReportedConnected = -1;  // -1 until the first report
    std::string name = "Stream";
    int32_t expectedFrameRate = -1;
    int32_t expectedWidth = 1920;
    int32_t expectedHeight = 1080;
    int32_t lastCodec = 5;
    bool enabled = true;
    int64_t restartTime = 0;
    bool reconnectPending = false;
    bool connected = false;
    int64_t lastDataTime = 0;
    std::map<int32_t, pt::datetime> recordUntil;  // an invalid date-time never expires
    bool restartRequested = false;
    bool streamTimeout = false;
    bool acceptSizeChange;
    uint16_t bcSampleSize = 1000;
    uint16_t bcSampleRate = 8000;

    // Counters for tests and benchmarks.
    uint64_t connectCount = 0;
    uint64_t videoFramesSent = 0;
    uint64_t audioFramesSent = 0;

private:
    void ReadUriOptions();
    // What a rate-limited line of this stream is about: the stream, and the kind when one format
    // carries several kinds.
    std::string LogSubject(const std::string& kind = std::string()) const;
    // The size check of the format watch: true when the handler's picture differs.
    bool SizeChanged(const VideoMediaSessionPacketHandler& video);
};
