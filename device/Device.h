#pragma once
#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module/Credentials.h"

class CManager;
class TiXmlElement;
struct AlarmTransaction;

// One configured camera. This body keeps only what the manager needs: it is created, configured,
// written, shut down and deleted by number, and takes part in the poll pass. It keeps the
// attributes of its configuration element and writes them back.
class CDevice {
public:
    CDevice(int number, CManager* manager);
    ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    int Number() const { return number_; }
    bool IsEnabled() const { return enabled_; }
    // Camera requests are waiting to be sent (the poll pass then waits only 200 ms).
    bool HasQueuedRequests() const { return standIn.queued; }
    const std::string& Host() const;

    void SetNtpAddress(const std::string& address);
    const std::string& NtpAddress() const { return ntpAddress_; }

    // True when the host's view of the device changed.
    bool ApplyConfigXml(TiXmlElement* device, bool isNew, bool fromFile);
    // True when the device may be deleted at once; otherwise the manager parks it.
    bool Shutdown();
    bool IsDeletable();
    // Appends the device's "Device" element (credentials in clear) and returns it.
    TiXmlElement* WriteConfigXml(TiXmlElement* devices);
    void WriteAnalyticsXml(TiXmlElement* analytics);
    // Replaces the element's credentials with the stored (encrypted) form.
    void WriteCredentials(TiXmlElement* element);
    void HandleActionXml(TiXmlElement* command);
    void HandlePtzCommand(TiXmlElement* command);

    int FillFdSets(fd_set* read, fd_set* write, fd_set* except);
    bool ProcessFdSets(fd_set* read, fd_set* write, fd_set* except);
    void OnTimer(int64_t now);
    // True when the alarm came from this device's camera.
    bool HandleAlarmEvent(int32_t now, const AlarmTransaction& alarm);

    Credentials& GetCredentials() { return credentials_; }
    CManager* Manager() const { return manager_; }

    // Devices alive in the process.
    static int LiveCount();

    // What this body does in the poll pass, and what it saw; tests set and read it.
    struct StandIn {
        bool shutdownAtOnce = true;
        bool deletable = true;
        bool queued = false;
        bool changed = false;       // the next ProcessFdSets reports a change
        int watchFd = -1;           // added to the read set by FillFdSets
        std::function<void(const char*)> hook;  // called first in every poll-pass operation
        int fillCalls = 0, processCalls = 0, timerCalls = 0, alarmOffers = 0, alarmsTaken = 0;
        int actionCalls = 0, ptzCalls = 0, ntpChanges = 0, applyCalls = 0;
        int64_t lastTimerNow = 0;
    };
    StandIn standIn;

private:
    void Hook(const char* operation);
    const std::string* Find(const std::string& name) const;

    int number_;
    bool enabled_ = false;
    Credentials credentials_;
    CManager* manager_;
    std::string ntpAddress_;
    std::vector<std::pair<std::string, std::string>> attributes_;
};
