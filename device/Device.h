#pragma once
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/AlarmIntake.h"
#include "device/AlarmOutputs.h"
#include "device/CameraAnswers.h"
#include "device/CameraLink.h"
#include "device/CameraRequest.h"
#include "device/DeviceObserver.h"
#include "device/Capabilities.h"
#include "device/PtzControl.h"
#include "device/Setdata.h"
#include "device/StreamPlanner.h"
#include "device/StreamProfiles.h"
#include "http/ConnectionSettings.h"
#include "http/CurlHttpChannel.h"
#include "http/DeviceHttpChannel.h"
#include "core/Credentials.h"
#include "core/DescriptorSet.h"
#include "core/HostDocuments.h"

class CInput;
class ModuleServices;
class TiXmlElement;
struct AlarmMessage;
struct DeviceConfigSettings;
namespace orvane {
class CFilterHttpError;
class CIdentificationGate;
}

// A timed alarm-output or preset trigger. Start and end compare as one 64-bit value, seconds high
// and milliseconds low; 0 means not set.
struct TimedTrigger {
    int startMilliseconds = 0;
    int startSeconds = 0;
    int endMilliseconds = 0;
    int endSeconds = 0;
    int number = 0;  // a preset number in an input's map, an output number in the device's
    int64_t Start() const { return Stamp(startSeconds, startMilliseconds); }
    int64_t End() const { return Stamp(endSeconds, endMilliseconds); }
    static int64_t Stamp(int seconds, int milliseconds) {
        return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(seconds)) << 32) |
                                    static_cast<uint32_t>(milliseconds));
    }
};

// A preset list as read from a camera answer.
struct PresetRecord {
    std::map<int, std::string> presetNames;
    int maxPresets = 0;
    std::vector<int> tour;
};

// A preset string of the camera: character i ("0" or "1") stands for preset i + 1, and a "1"
// names it "Preset " and its number; max presets becomes the number of positions. False (and
// nothing read) when the text holds another character or is empty.
bool ReadPresetString(const std::string& text, PresetRecord& record);

// What the device keeps per input number: the video-loss state, the motion windows and the PTZ
// bookkeeping that the timer step uses.
struct InputControlState {
    int videoLossState = -1;  // -1 not yet known, 0 no loss, 1 loss
    std::deque<MotionWindow> motionWindows;

    int channel = 0;  // the input number, sent as the camera channel
    std::map<int, std::string> presetNames;
    int maxPresets = 0;
    std::vector<int> tour;
    int tourPosition = 0;
    int tourEnabled = 0;
    int tourDwell = 0;
    int tourIdle = 0;
    int64_t lastTourStep = 0;
    int panSpeed = 0;
    int tiltSpeed = 0;
    int zoomSpeed = 0;
    int64_t lastPanTiltRequest = 0;
    int64_t lastZoomRequest = 0;
    int64_t lastPtzCommand = 0;
    int currentPreset = 0;
    std::map<int, TimedTrigger> timedTriggers;  // by the host's action number
};

// A camera connection as a device starts it: http on port 80, no host, the stream options
// "transport:udp" and "timestamp:server".
ConnectionSettings DefaultDeviceConnection();

// What the inputs ask of the camera's streams, in list order.
std::vector<StreamRequest> StreamRequestsOf(const std::vector<std::unique_ptr<CInput>>& inputs);

// What went to the camera and came back (tests and benchmarks read it).
struct DeviceRequestCounters {
    uint64_t sent = 0;            // requests handed to the channel
    uint64_t answered = 0;
    uint64_t failed = 0;          // error hooks (a repeated identification counts each time)
    uint64_t identifications = 0; // answers to the identification request
};

// One configured camera or video encoder: its connection and credentials, its inputs, its queue of
// CGI requests and the channel objects that carry them, and everything identification and the
// parsers learn about the camera. Everything runs on the poll loop's thread.
class CDevice {
public:
    // services: the module root's (null: a device alone, with StandaloneServices).
    CDevice(int number, ModuleServices* services);
    ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    int Number() const { return number; }
    bool IsEnabled() const { return enabled; }
    // Camera requests are waiting (the poll pass then waits only 200 ms).
    // Only requests that can go out count: a device without a host, or an offline test device,
    // keeps its queue without hurrying the poll pass.
    bool HasQueuedRequests() const {
        if (testObserver_ && testObserver_->Queued()) return true;
        return !TestOffline() && !fifo.empty() && !connection.host.empty() && !IdentificationWaits();
    }
    // The identification heads the queue and waits for its retry time after an answer that was
    // not a camera's.
    bool IdentificationWaits() const;
    const std::string& Host() const { return connection.host; }
    Credentials& GetCredentials() { return credentials; }
    const std::string& NtpAddress() const { return ntpAddress; }
    const std::string& Model() const { return settings.model; }
    // Scheme of the device channel's last answer: 0 before the first, 1 http, 2 https.
    int WorkingScheme() const;
    // The request in flight (ticket 0 when none).
    uint64_t InFlightTicket() const { return link_->InFlight(); }
    bool HoldsRequestList() const { return link_->HoldsRequestList(); }
    bool HasChannelObjects() const { return link_->HasChannelObjects(); }

    // Devices alive in the process.
    static int LiveCount();
    // Test defaults copied into the test observer of every device made afterwards, which then
    // observes it (null: devices made afterwards have no observer).
    static void SetTestDefaults(const DeviceTestControl* defaults);
    // Puts a test observer on this device (null takes it off).
    void Observe(DeviceObserver* observer);
    // Some device has a test observer: the pass tells them of the offers it passes over.
    static bool AnyObserved();

    // --- life cycle -----------------------------------------------------------------------------
    void SetNtpAddress(const std::string& address);
    // Queues the camera's clock set-up for the NTP address, else the local address.
    void QueueNtpSetup(const std::string& ntpAddress, const std::string& localAddress);
    // Starts the removal: true when the device may be deleted at once; false while stop requests
    // of its inputs still have to go out (the manager parks it and asks IsDeletable).
    bool Shutdown();
    bool IsDeletable();
    // Forgets what the last connection learnt; the inputs close for a quick reconnect.
    void ResetConnection();
    // Reports a changed HTTP status to the host.
    void SetHttpConnected(int status);
    // Deletes the device channel, the HTTP channel and the request list: the next request builds
    // them anew from the current connection and credentials. A request in flight is cancelled and
    // stays at the head of the queue, so it goes out again on the new channel.
    void DropChannelObjects();

    // --- inputs ---------------------------------------------------------------------------------
    // Null for an input number outside 0..15 or a stream index outside 0..4.
    CInput* GetOrCreateInput(int inputNumber, int streamIndex);
    CInput* FindInput(int inputNumber, int streamIndex) const;
    // The highest input number (0 when the device has only input 0 or none).
    unsigned int GetInputCount() const;
    void ClearUnknownVideoLoss(int inputNumber);
    bool UsesLiveSizeJpegQuery() const;
    bool IsCropStreamModel() const;
    void DeleteInputs();

    // --- poll pass ------------------------------------------------------------------------------
    // Before the pass's wait: sends the next camera request and adds the inputs' descriptors; the
    // highest descriptor added, or -1.
    int FillFdSets(ipcam::DescriptorSet& set);
    // After the wait: the inputs handle what the set found ready; true when the configuration changed.
    bool ProcessFdSets(const ipcam::DescriptorSet& set);
    // Right after FillFdSets: -1 when ProcessFdSets may have work whatever the wait finds;
    // otherwise the microseconds before which, with none of the descriptors FillFdSets added
    // ready and within the same wall-clock second, it does nothing (INT64_MAX: no such time),
    // so that the pass may leave it out.
    int64_t IdleMicros() const;
    // Right after FillFdSets: true when another within the same wall-clock second, with none of
    // the device's code run in between, would send nothing, change nothing and add the same
    // descriptors, so that the pass may take the descriptors it added last instead.
    bool FillUnchanged() const;
    // After OnTimer: true when nothing timed is pending (trigger alarms, outputs, PTZ, the
    // inputs' holds), so that another OnTimer would do nothing whenever it ran.
    bool TimerIdle() const;
    void OnTimer(int64_t now);
    // True when the alarm came from this device's camera.
    bool HandleAlarmEvent(int64_t now, const AlarmMessage& alarm);
    // For tests' counts: the pass went past this device in number order with a message the
    // sender index does not name it for (it would have found the message unrelated).
    void AlarmPassedOver();
    // The addresses the camera's alarms may come from: the numeric address the channel really
    // connected to, and the configured host when it is itself an address.
    std::vector<std::string> AlarmSenderAddresses() const;

    // --- request queue --------------------------------------------------------------------------
    // Hand one request to the device channel on a new request list; false when it was not taken
    // (it is then tried again in a later pass).
    bool SendGetRequest(const char* url, bool identification);
    bool SendPostRequest(const std::string& url, const std::string& body, const ipcam::HttpResponseCallback& response);
    // The answer of every request; always false (changes go through the changed flag).
    bool OnHttpData(const char* data, unsigned int length);
    ipcam::OverrideResult OnRequestError(bool& retry, unsigned short code, const char* data, unsigned int length);
    ipcam::OverrideResult OnPostRequestError(bool& retry, unsigned short code, const char* data, unsigned int length);
    // The completion of the device's request list.
    void ResetRequestList(bool done);
    // Empties the queue (a request in flight stays); false also requests a new identification.
    void ClearRequests(bool withoutReidentify);
    // Every input closes its stream; one that queued a stop request makes the device re-identify.
    void RefreshInputs();

    // --- answers (dispatch by the current request's id) -------------------------------------------
    bool HandleResponse(const char* answer);

    // --- configuration and documents --------------------------------------------------------------
    bool ApplyConfigXml(TiXmlElement* device, bool isNew, bool fromFile);
    TiXmlElement* WriteConfigXml(TiXmlElement* devices);
    void WriteAnalyticsXml(TiXmlElement* analytics);
    void WriteCredentials(TiXmlElement* element);
    void SendTriggerEvent(const IoPortInfo& port);

    // --- host commands ----------------------------------------------------------------------------
    void HandleActionXml(TiXmlElement* command);
    // The focus and alarm-output halves of a host action, and the timer step's alarm outputs
    // and per-input timed presets, PTZ repeats and tours.
    void HandleFocusAction(int inputNumber);
    void HandleOutputActions(TiXmlElement* command);
    void OnTimerAlarmOutputs(int64_t now);
    void OnTimerInputStates(int64_t now);
    void HandlePtzCommand(TiXmlElement* command);
    void PtzContinuousMove(InputControlState& state, bool panGiven, int pan, bool tiltGiven, int tilt, bool zoomGiven,
                           int zoom, CameraRequestQueue& fifo);
    static void SetTimedTrigger(std::map<int, TimedTrigger>& triggers, int key, int number, int seconds,
                                int milliseconds, bool set);
    static void MergePresetNames(InputControlState& state, PresetRecord& record);

    // --- camera command builders: each appends one GET to the given queue -------------------------
    static void QueueSettingsQuery(CameraRequestQueue& fifo, bool presetsRead);
    static void QueueNtpTimeSync(CameraRequestQueue& fifo, const std::string& address);
    static void QueuePresetStore(CameraRequestQueue& fifo, int channel, int preset);
    static void QueuePresetRecall(CameraRequestQueue& fifo, int channel, int preset);
    static void QueuePresetDelete(CameraRequestQueue& fifo, int channel, int preset);
    static void QueueDirectZoom(CameraRequestQueue& fifo, int channel, int zoom);
    static void QueueDirectPanTilt(CameraRequestQueue& fifo, int channel, int pan, int tilt);
    static void QueueAlarmOutputMode(CameraRequestQueue& fifo, bool severalInputs, bool closed);
    static void QueueRtspModeSetup(CameraRequestQueue& fifo, int bestCodec, int slotCount);
    // "&ch=" and channel + 1 for a channel above 0, else nothing.
    static std::string ChannelSuffix(int channel);

    // --- parsers and handlers of the answers -------------------------------------------------------
    bool ParseCapabilities(const char* answer, MotionCapabilities& motion, IvmdCapabilities& ivmd,
                           CapabilityTable& table, StreamProfile& profile);
    bool ParseImageSettings(const char* answer, ImageSettings& image);
    void ReconcileSettingsDump(const char* answer);
    bool ParseStreamEncodeSettings(const char* answer, StreamProfile& profile, CInput* input);
    void ParseVmdAreas(const char* answer, MotionCapabilities& motion, std::deque<MotionWindow>& windows);
    int ParseVmdSetupPage(const char* page, MotionCapabilities& motion, std::deque<MotionWindow>& windows,
                          CameraRequestQueue& fifo, const CameraRequest& current);
    void ParseTerminalAlarmPage(const char* page, std::vector<IoPortInfo>& triggerInputs,
                                std::vector<IoPortInfo>& alarmOutputs, CameraRequestQueue& fifo, int inputCount);
    void ParseSetupImagePage(const char* page, StreamProfile& profile);
    bool ReadMotionWindowXml(MotionWindow& window, const TiXmlElement* element, const MotionCapabilities& motion);
    void WriteMotionWindowXml(const MotionWindow& window, TiXmlElement* parent, const MotionCapabilities& motion);
    void QueueMotionWindowUpdate(int inputCount, int channel, CameraRequestQueue& fifo,
                                 const MotionCapabilities& motion, const std::deque<MotionWindow>& windows);
    void QueueMotionUidRelease(int& uid, CameraRequestQueue& fifo);
    int CountStreamSlots(const StreamProfile& profile) const;
    StreamKey FindStreamForCodec(std::vector<StreamKey>& candidates, int codec, bool retried);
    bool AssignStreams(std::vector<StreamSlotUse>& slotUses, bool allowCodecChange);
    void WriteStreamStandardXml(const StreamProfile& profile, const std::pair<int, std::set<int>>& codecs,
                                int cameraStream, TiXmlElement* codec);
    void WriteStreamFormatXml(const StreamGroup& group, TiXmlElement* codec);

    // --- fields (the names every part of the device uses) -------------------------------------------
    // The tests' observer of this device, in use once injected (SetTestDefaults, Observe(&test)).
    DeviceTestControl test;
    DeviceRequestCounters stats;

    int number;
    bool enabled = false;
    ConnectionSettings connection;
    Credentials credentials;
    std::string alarmAddress;  // the numeric address the channel connected to
    std::vector<std::unique_ptr<CInput>> inputs;  // sorted by (input number, stream index)
    std::map<int, InputControlState> inputStates;
    // Model, motion and iVMD capabilities, capability and setdata tables, channel count, the io
    // and terminal-channel flags, terminals and image settings.
    DeviceSettingsState settings;
    // Image mode ("image format"), supported codecs, stream map, RTSP available flag.
    StreamProfile profile;
    bool changed = false;
    StatusTarget statusTarget;
    ModuleServices* services;  // never null
    std::string firmware;
    std::string macAddress;
    CameraRequestQueue fifo;
    std::map<int, int> streamEncodeModes;
    std::string localAddress;
    bool reidentify = false;
    int ptzSupported = 0;
    int ptzAxisMask = 7;  // bit 4 pan, 2 tilt, 1 zoom
    int ptzMode = 1;
    bool presetsRead = false;
    std::map<int, TimedTrigger> timedTriggers;
    std::string ntpAddress;
    AudioSettings audio;
    std::string audioInputName = "Input 1";
    TiXmlElement* schedule = nullptr;  // owned "Schedule"
    int upsideDownKind = 0;
    std::map<std::string, int> upsideDownTable;
    std::string lightMode;
    int httpStatus = -1;
    int windowUid = 0;
    CameraRequest currentRequest;
    int setdataStage = 0;
    std::vector<StreamSlotUse> streamSlotUses;
    std::string tlsCaFile;  // PEM file with the camera's certificate or its CA
    // After an identification answer that was not a camera's: when the identification may go out
    // again, and since when it has been failing (monotonic milliseconds; 0: not failing).
    int64_t identifyRetryAt = 0;
    int64_t identifyFailingSince = 0;

private:
    void Hook(const char* operation);
    void Count(DeviceObserver::Count what, int64_t now = 0);
    bool TestOffline() const { return testObserver_ && testObserver_->Offline(); }
    // PTZ is usable: the camera has it, its model is known, the device is enabled, PTZ mode 1.
    bool PtzUsable() const;
    PtzControl::Context PtzContext(int64_t wall);
    AlarmOutputs::Context OutputContext();
    void SendHead();
    // A stop request of an input (ids 32 to 35) was answered or given up.
    void FinishStopRequest(const CameraRequest& request, const char* answer);
    AlarmIntake::Context IntakeContext();
    // Applies what a host "Device" element said (ApplyConfigXml reads it).
    bool ApplyConfig(const DeviceConfigSettings& read, bool isNew, bool fromFile);
    // Tells the module's sender index what this device's alarms come from now (after a change of
    // the connected address, the host, the MAC or the enabled flag).
    void NoteAlarmSender();
    // The answer-handling part's view of the device, and what identification needs beyond it.
    CameraAnswers::Context AnswerContext();
    CameraAnswers::Identity IdentityContext();

    // The channel objects, the identification gate and the request in flight.
    std::unique_ptr<CameraLink> link_;
    std::unique_ptr<AlarmIntake> alarmIntake_;
    DeviceObserver* testObserver_ = nullptr;  // none outside tests
};
