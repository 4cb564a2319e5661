#pragma once
#include <poll.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/DescriptorSet.h"
#include "core/PollerWait.h"
#include "alarm/AlarmManager.h"
#include "input/ModuleServices.h"
#include "input/UdpPortPool.h"
#include "core/HostRecord.h"
#include "core/MessageQueue.h"
#include "core/XmlStorage.h"

class CDevice;

// Every document the manager builds or parses.
class TinyOneDoc : public TiXmlDocument {};

namespace ipcam {
// The two waits of a poll pass. Tests replace them to see the time-outs, to fake errors and
// signals, and to move a fake clock instead of sleeping.
class IPollWait {
public:
    virtual ~IPollWait() = default;
    // As ppoll(2) without a signal mask: the result, with errno set when it is -1.
    virtual int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) = 0;
    // As nanosleep(2).
    virtual int Sleep(const struct timespec* duration, struct timespec* remaining) = 0;
};
}  // namespace ipcam

// The camera password the host offers for new devices (the cameras' factory setting).
constexpr char kDefaultCameraPasswordSetting[] = "90807";
// The configuration file, in the host process's working directory.
constexpr char kConfigurationFileName[] = "koridu.xml";
// While changes keep coming, the configuration goes to the host (and the file) at most this often.
constexpr int64_t kConfigurationHoldMillis = 1000;

// The one process-wide object behind the exports. It owns the devices (by number 1..255), the
// devices still shutting down, the alarm server, the UDP port pool, the HTTP executor, the host
// message queue and the configuration. Everything but Write/IOCTL/Close runs on the Read thread.
// The devices reach it only as their ModuleServices.
class CManager final : public ModuleServices {
public:
    // A frame address keeps 8 bits of the device number, and 256 would carry the module's own.
    static constexpr int kMaxDeviceNumber = 255;
    // How often a failed save of the configuration is tried again.
    static constexpr int kSaveRetrySeconds = 10;
    // Longest host document taken; a larger one is refused with a log line.
    static constexpr uint32_t kMaxHostDocument = 32u * 1024 * 1024;
    // How long Read keeps polling devices that still have work after Close.
    static constexpr int64_t kShutdownMillis = 5000;

    CManager();
    ~CManager();
    CManager(const CManager&) = delete;
    CManager& operator=(const CManager&) = delete;

    // The process-wide manager (null before Load and after Unload).
    static CManager* Instance();
    static void SetInstance(CManager* manager);

    void SetCallback(ipcam::HostCallback cb) { callback_ = cb; }
    ipcam::HostCallback Callback() const { return callback_; }
    // As the host gave it; users that wait take max(value, 1).
    int SecondsPerConnect() const { return secondsPerConnect_; }
    ipcam::IHttpRequestExecutor* HttpExecutor() const { return httpExecutor_.get(); }

    bool IsOpen() const { return !closed_.load(); }
    void Close() { closed_.store(true); }

    // Module description, then the stored configuration (or the default one).
    void Open();
    // The host's Read: the poll loop until Close, then the shut-down of the devices.
    void Run();
    // One pass of the loop; remaining is DispatchQueuedMessages' result.
    void Poll(int remaining);

    ipcam::MessageQueue& Queue() { return queue_; }
    // Takes at most 4 host messages and handles them; the number still queued (1 when the lock was busy).
    int DispatchQueuedMessages();

    void OnIoctlMessage(const ipcam::IoctlMessage& message);
    void OnWriteMessage(const ipcam::WriteMessage& message);
    void OnAudioMessage(const ipcam::AudioMessage& message);
    void RouteWriteDocument(TiXmlDocument& document);
    void RouteDeviceElements(TiXmlElement* devices, bool ptz);

    void ApplyConfiguration(TiXmlDocument& document, bool fromFile);
    // Builds the configuration; sends it (clear credentials) when asked, then saves it (encrypted
    // credentials). Nothing once Close has been seen.
    void SaveConfiguration(bool send);
    // A pass changed something: the configuration is sent and saved now when none went in the
    // last kConfigurationHoldMillis, otherwise once that time is over (held changes merge into
    // one document; the last state always goes).
    void ConfigurationChanged();
    bool ConfigurationHeld() const { return configurationHeld_; }

    // The device of that number, or null.
    CDevice* DeviceAt(int number) const;
    size_t PendingDeletionCount() const { return pendingDeletion_.size(); }
    UdpPortPool& PortPool() override { return portPool_; }
    unsigned short AlarmPort() const override { return alarms_.Port(); }
    AlarmSenderIndex& AlarmSenders() override { return alarmSenders_; }
    bool PortPoolChanged() const { return portPoolChanged_; }
    AlarmManager& Alarms() { return alarms_; }
    const std::string& NtpAddress() const { return ntpAddress_; }
    const std::string& DefaultCameraPassword() const { return defaultCameraPassword_; }

    // Tests: replaces the poll pass's waits (null restores ppoll and nanosleep).
    void SetPollWait(ipcam::IPollWait* wait) { wait_ = wait; }

private:
    bool LoadStoredConfiguration(TinyOneDoc& document);
    void RemoveDevice(int number);
    void DestroyDevice(CDevice* device);
    void SleepFully(long seconds, long nanoseconds);
    void LogSelectError(int error);
    // Sends and saves a held configuration whose time has come; the nanoseconds until a held one
    // is due, -1 when none is held.
    int64_t SendHeldConfiguration();
    // The configuration built and saved, sent when asked; SaveConfiguration after the Close check.
    void WriteConfiguration(bool send);

    // Field order is construction order; destruction runs the other way after the explicit steps
    // of the destructor.
    bool portPoolChanged_ = false;
    UdpPortPool portPool_;
    AlarmManager alarms_;
    AlarmSenderIndex alarmSenders_;
    uint64_t alarmSendersSeen_ = 0;  // the index's generation the alarm server last heard of
    std::atomic<bool> closed_{false};
    std::array<CDevice*, kMaxDeviceNumber> devices_{};
    std::vector<CDevice*> pendingDeletion_;
    std::string ntpAddress_;
    ipcam::HostCallback callback_ = nullptr;
    int secondsPerConnect_ = 300;
    std::unique_ptr<ipcam::IHttpRequestExecutor> httpExecutor_;
    ipcam::MessageQueue queue_;
    std::unique_ptr<ipcam::MessageVisitor> visitor_;
    std::string incoming_;

    std::string defaultCameraPassword_ = kDefaultCameraPasswordSetting;
    // False after an unloadable file could not be moved aside: it is then never overwritten.
    bool fileWritable_ = true;
    // The last save failed (and how): the retry is scheduled, and the failure was logged once.
    bool saveFailing_ = false;
    XmlSaveFailure lastSaveFailure_;
    int32_t saveRetryTask_ = -1;
    bool curlReady_ = false;
    ipcam::IPollWait* wait_ = nullptr;
    // The pass's descriptors; a member so that its memory is kept from pass to pass.
    ipcam::DescriptorSet descriptors_;
    // Per device number, what the pass knows of the device without touching it: the entries its
    // FillFdSets added to descriptors_, until when (monotonic nanoseconds) its ProcessFdSets has
    // nothing to do unless one of them is ready (-1: it may have work anyway), and whether it
    // may be left out of the next pass altogether (its FillFdSets would change nothing, it was
    // left out of ProcessFdSets and its OnTimer has nothing pending). Such a device's last
    // descriptors are watched for it; whatever may have run its code outside the pass's walk
    // (host messages, posted calls, libcurl, timers, alarms) moves outsideEpoch_ on and takes
    // every device again.
    struct PassSlot {
        uint32_t begin = 0;
        uint32_t end = 0;
        int64_t idleUntil = -1;
        int64_t filledWall = 0;       // the wall-clock second of its last FillFdSets
        uint64_t fillEpoch = 0;       // outsideEpoch_ at its last FillFdSets
        uint64_t timerEpoch = 0;      // outsideEpoch_ at its last OnTimer
        bool fillReusable = false;    // its last FillFdSets changed nothing, and nothing of it ran since
        bool leftOut = false;         // left out of this pass's ProcessFdSets
        bool timerIdle = false;       // its last OnTimer left nothing pending
        bool enabled = false;         // as its last FillFdSets found it
        std::vector<struct pollfd> fds;  // what its last FillFdSets added
        std::vector<uint64_t> pollerIds;  // beside fds: the identity of each poller, 0 for the others
    };
    // The system wait (no scripted one): watches the sessions' epoll instances apart.
    ipcam::PollerWait pollerWait_;
    std::array<PassSlot, kMaxDeviceNumber> passSlots_{};
    uint64_t outsideEpoch_ = 1;
    // When the last configuration went to the host, and whether a change waits for its turn.
    bool configurationSent_ = false;
    int64_t lastConfigurationSend_ = 0;
    bool configurationHeld_ = false;
    // Whether the last wait found sockets ready, and when it returned.
    bool lastPassReady_ = false;
    int64_t lastWake_ = 0;
    int64_t lastSelectErrorLog_ = 0;
    bool selectErrorLogged_ = false;
};
