#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alarm/AlarmMessage.h"
#include "input/AnalyticRules.h"
#include "input/PushedRtpReceiver.h"
#include "input/RtpDatagramWindow.h"
#include "core/DescriptorSet.h"
#include "core/HostDocuments.h"
#include "rtsp/RtspCommandHandler.h"

class CDevice;
class CameraRequestQueue;
class CapabilityTable;
class ConnectionSettings;
struct StreamProfile;
class TarvoRTSPInput;
class TiXmlElement;
class UdpPortPool;
struct StreamSlotUse;
namespace ipcam {
class IHttpChannel;
}
// One record per stream index: the inputs whose stream settings were applied, and those that
// switched from JPEG to a video codec.
typedef StreamSlotUse StreamRestartRecord;

// One video input or encoder channel of a camera, and one stream of it. Owned by its device,
// which drives it from the poll pass and routes the camera's answers to it. It observes the
// transport errors of its RTSP session.
class CInput : public ipcam::IErrorStatus, public ipcam::IAnalyticEventObserver {
public:
    CInput(CDevice* device, int inputIndex, int streamIndex);
    ~CInput() override;
    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    // Stream life cycle (called by the device once per pass while it is enabled).
    void OpenStream(CameraRequestQueue& queue, const ConnectionSettings& connection);
    int FillFdSets(ipcam::DescriptorSet& set, const std::string& host, unsigned short port, bool active,
                   bool* failed);
    bool ProcessFdSets(const ipcam::DescriptorSet& set, bool* failed);
    // Right after FillFdSets: -1 when ProcessFdSets (and the stream-session refresh after it)
    // may have work whatever the wait finds; otherwise the microseconds before which, with none
    // of the input's descriptors ready and within the same wall-clock second, they do nothing
    // (INT64_MAX: no such time). Only an RTSP input, or one without any stream, is ever idle.
    int64_t IdleMicros();
    // Right after FillFdSets (the device's OpenStream included): true when another, within the
    // same wall-clock second and with none of the input's code run in between, would change
    // nothing and add the same descriptors.
    bool FillUnchanged();
    // After OnTimer: true when nothing timed is pending (motion, analytic alarms, record
    // actions), so that another OnTimer would do nothing whenever it ran.
    bool TimerIdle() const;
    void RefreshStreamSession(CameraRequestQueue& queue, int64_t now, int intervalSeconds);
    bool ForceClose(bool sendStop, CameraRequestQueue& queue);
    void CloseStream();
    bool ClearStopPending(const char* answer);
    bool HandleUidResponse(const char* answer, CameraRequestQueue& queue, UdpPortPool& pool);

    // The data path of a JPEG or pushed RTP stream. OnStreamData is the HTTP channel's chunk
    // call-back (its result is not looked at); ProcessStreamData appends a chunk and cuts the
    // pictures out of a JPEG stream. OnPushedDatagrams is called by the RTP receiver after it
    // wrote datagrams into the datagram window.
    bool OnStreamData(const char* data, unsigned length);
    void LogAwaitingStream();
    void ProcessStreamData(const char* data, unsigned length, bool* closeStream, bool* sizeSwitched);
    void OnPushedDatagrams();

    // The stream-session requests of a JPEG or pushed RTP stream (each appends one GET; the
    // stops append nothing without a UID). BuildStartRequest appends the start to a URL.
    static void BuildUidRequest(CameraRequestQueue& queue, bool isEncoderModel, int inputIndex, int streamIndex,
                                bool isJpeg, int codec);
    static void BuildStartUdpRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, int32_t port, int codec);
    static void BuildRefreshRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, bool isJpeg, int codec);
    static void BuildStopRequest(CameraRequestQueue& queue, bool isEncoderModel, int inputIndex, int32_t uid,
                                 int streamIndex = 0);
    static void BuildStopUdpRequest(CameraRequestQueue& queue, int inputIndex, int32_t uid, int32_t port, int codec,
                                    int streamIndex = 0);
    static void BuildStartRequest(std::string& url, int inputIndex, int width, int frameRate, int32_t uid);
    void ForceStreamRestart(const std::vector<StreamRestartRecord>& records, CameraRequestQueue& queue);

    // Camera capabilities and settings.
    void ApplyCapabilities(const CapabilityTable& table);
    // Sends the encoder or JPEG settings of the input's stream, fitted to what the camera's stream
    // offers (nothing without a camera stream).
    void ApplyEncoderSettings(CameraRequestQueue& queue);
    static bool ResolveStreamFormat(const StreamProfile& profiles, int codec, int cameraStreamNumber, int& width,
                                    int& height, int& frameRate, int& framePriority, int& ivopSwitch,
                                    bool& multiFrameRate, bool useLargest);
    void RefreshJpegFlag();
    bool IsJpegStream();
    bool SetRotationSupported(int kind);
    bool SetAnalyticRules(std::vector<CameraRuleEntry>&& rules);

    // Configuration: the picture settings ("Input"/"Context") and the stream settings ("Channel").
    // initial: the device was created by this configuration or it came from the stored file; the
    // camera's own picture settings then stand.
    bool ReadConfig(CameraRequestQueue& queue, const TiXmlElement* channel, UdpPortPool& pool,
                    std::vector<StreamRestartRecord>& records, bool initial);
    bool WriteConfig(TiXmlElement* videoInput, TiXmlElement* channel);
    void WriteAnalyticRules(TiXmlElement* input);
    void WriteRuleXml(const ipcam::AnalyticRule& rule, TiXmlElement* parent);
    // Reads the "Rule" children of element: replaces the rule set (replace) or updates the
    // rules' event-metadata switch and OSD colours. False only for a null element.
    bool ParseAnalyticRules(const TiXmlElement* element, bool replace);
    // Throws std::invalid_argument when a rule or OSD id names nothing.
    static void UpdateRuleOsd(std::vector<ipcam::AnalyticRule>& rules, const TiXmlElement* element);

    // Events and timers (times are wall-clock seconds).
    void OnMotion(int64_t now);
    void SetAnalyticAlarm(int64_t now, const AlarmMessage& alarm);
    void SetRecordAction(int64_t seconds, uint16_t milliseconds, int action, bool record);
    void OnTimer(int64_t now);
    // The event flags of the input's frames: 0x80 while motion is active, 0x40 while a record
    // action of the host is in force. Every frame path ORs them into its frame record.
    static constexpr uint8_t kMotionFrameFlag = 0x80;
    static constexpr uint8_t kRecordFrameFlag = 0x40;
    uint8_t FrameFlags() const;

    // Observer of the RTSP session.
    void OnTransportError(int32_t code, const std::string& text) override;
    void OnTransportStatus(int32_t deviceNumber, int32_t status) override;
    // An analytic rule event of the input's rule set, sent to the host.
    void OnAnalyticEvent(const ipcam::AnalyticEventRecord& record) override;

    // The frame address of the input's video frames (also its "ID" in the configuration).
    uint32_t FrameAddress() const;
    // The RTSP input's connected flag, else the streaming flag.
    bool IsConnected() const;
    // The input takes its stream from the HTTP channel (JPEG, or RTP the camera pushes).
    bool UsesHttpSource();
    // Codec names used when a received stream is compared with the input's.
    static const char* StreamCodecName(int codec);

    // Fields the device reads and writes.
    CDevice* device;
    int inputNumber;
    int streamIndex;
    bool enabled = true;
    std::string name;
    int codec = -1;                 // 0 JPEG, 4 MPEG-4, 5 H.264, 6 H.265, -1 none
    int cameraStreamNumber = -1;    // -1 when no camera stream is assigned
    int width = -1;
    int height = -1;
    std::string resolutionName;
    int frameRate = -1;
    bool formatAdopted = true;
    int bandwidthLow = 512;
    int bandwidthHigh = 4096;
    int quality = 5;
    std::set<int> offeredCodecs;
    bool streaming = false;
    bool jpegFlag = false;
    int32_t uid = 0;
    int32_t udpPort = 0;
    TarvoRTSPInput* rtspInput = nullptr;
    // Makes `input` the input's RTSP session (owned from then on), its frames stamped with
    // FrameFlags() at the moment each is sent.
    void AttachRtspInput(TarvoRTSPInput* input);
    // The picture the RTSP input is to expect, as the stream assignment last set it; taken over
    // by the RTSP input when it has one.
    int rtspExpectedWidth = 1920;
    int rtspExpectedHeight = 1080;
    int rtspExpectedFrameRate = -1;
    int wdrAvailability = 0;        // WDR mode: 0 not yet known, 1 available, -1 not usable
    bool wdrOn = false;             // WDR auto
    int rotation = 0;               // 0 not yet known, 1 turned by 180 degrees, -1 not turned
    int rotationSupportKind = 0;    // the camera's upside-down kind, 0 none, 1..4
    uint8_t backFocus = 0;
    bool autoFocus = false;         // focus support: the configuration offers "Focus"
    bool uniMultiSent = false;      // the encoder form was sent since the last connection reset
    // Owned copies of the host's elements, written back as they came; the schedule in use is the
    // second one while the camera runs its own analytics (iVMD).
    std::unique_ptr<TiXmlElement> scheduleElement1;
    std::unique_ptr<TiXmlElement> scheduleElement2;
    std::unique_ptr<TiXmlElement> osdElement;
    std::unique_ptr<TiXmlElement> digPtzElement;
    int32_t preMotion = 1000;       // milliseconds
    int32_t postMotion = 1000;
    // The camera's bandwidth list did not give a bandwidth for the quality (logged once).
    bool bandwidthWarned = false;
    // Queues the camera's stop request of a JPEG or pushed RTP stream; true when one was queued.
    // Tests put their own in its place to see where a restart or forced close asks for one.
    std::function<bool(CInput& input, CameraRequestQueue& queue, bool jpeg)> streamStopHook;
    bool stopPending = false;
    int64_t lastAttemptTime = 0;
    int64_t lastRefreshTime = 0;
    int64_t lastDataTime = 0;
    int64_t motionTime = 0;
    int64_t analyticAlarmTimes[7] = {};
    std::unique_ptr<AnalyticRuleSet> ruleSet;  // made with the first rule list

    // Stream supervision.
    ipcam::IHttpChannel* channel = nullptr;  // owned: the channel of a JPEG stream
    std::unique_ptr<PushedRtpReceiver> rtpReceiver;  // listens on the UDP port while an RTP session runs
    // Bytes received on the channel, and the slot memory of the datagram window. Made with the
    // input's first stream of either kind and kept: nothing is allocated per chunk.
    static constexpr uint32_t kReceiveBufferBytes = 1048576;
    std::unique_ptr<uint8_t[]> receiveBuffer;
    RtpDatagramWindow datagramWindow;
    int32_t previousSlotCount = 0;           // datagrams the window held after the last chunk
    int32_t receiveTimeout = 10;             // seconds of silence that close an HTTP or RTP stream
    int32_t retryDelay = 2;                  // least seconds between two attempts to open the stream
    uint32_t receiveFill = 0;
    int32_t firstDataState = 0;              // 0 new stream, 1 JPEG stream opened, 2 announced
    bool closeRequested = false;             // the data path asks the next FillFdSets to close
    bool motionFrameFlag = false;            // stamp the input's frames (0x80 motion, 0x40 record action)
    bool recordFrameFlag = false;
    // A record action of the host: its start and, once the host ended it, its end (host seconds
    // and milliseconds).
    struct RecordEntry {
        int64_t startSeconds = 0;
        uint16_t startMilliseconds = 0;
        bool ended = false;
        int64_t endSeconds = 0;
        uint16_t endMilliseconds = 0;
        int32_t value = 0;
    };
    std::map<int32_t, RecordEntry> recordActions;  // by the host's action number
    // Monotonic time of the last motion alarm: motion ends 11 s after it even when the wall clock
    // is stepped meanwhile.
    int64_t motionMonoMillis = 0;
    StatusTarget statusTarget;               // {2, device number, input index, stream index}
    // A format change that the session reported while it was restarting: compared once it runs.
    bool formatCheckPending = false;
    // The connected state the host was last told of for this input (-1 never): a new RTSP input
    // starts from it, so one that fails to connect does not report "disconnected" a second time.
    int32_t reportedConnected = -1;
    // Streams opened (tests and benchmarks).
    uint64_t openCount = 0;

private:
    // The stop request of the input's JPEG or RTP stream session; true when one was queued.
    bool QueueStreamStop(CameraRequestQueue& queue, bool jpeg);
    // Opens a due JPEG stream (or the receiver of a granted RTP session); false only when the
    // channel cannot be made.
    bool OpenHttpStream(const std::string& host);
    // Listens on the input's UDP port for the RTP session (nothing when already listening).
    void OpenRtpReceiver(int64_t now);
    // The JPEG channel or the RTP receiver is open.
    bool HasStreamSource() const { return channel != nullptr || rtpReceiver != nullptr; }
    uint8_t* ReceiveBuffer();
    // The first frame of a stream reports the input connected.
    void MarkStreaming();
    // Compares the received stream with the input's and adopts what the camera sends; true when
    // the configuration changed.
    bool CheckReceivedFormat();
    // "device/input/stream": what the input's rate-limited lines are about.
    std::string LogSubject() const;
};
