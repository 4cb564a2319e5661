#include "device/Device.h"

#include <arpa/inet.h>
#include <tinyxml.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>

#include "device/CameraCommands.h"
#include "device/DeviceInputs.h"
#include "device/FilterHttpError.h"
#include "device/IdentificationGate.h"
#include "device/RequestTable.h"
#include "http/RetrySchedule.h"
#include "alarm/AlarmTransaction.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "input/ModuleServices.h"
#include "core/Status.h"

namespace {

std::atomic<int> g_liveDevices{0};
const DeviceTestControl* g_testDefaults = nullptr;
std::atomic<int> g_observedDevices{0};

bool IsStopRequestId(int id) {
    return id == RequestId::JpegStream || id == RequestId::Mpeg4 || id == RequestId::H264 || id == RequestId::H265;
}

const char* const kConnectionOptions[] = {"transport:udp", "timestamp:server"};

}  // namespace

ConnectionSettings DefaultDeviceConnection() {
    return ConnectionSettings(1, std::string(), 80, kConnectionOptions, 2);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

CDevice::CDevice(int deviceNumber, ModuleServices* rootServices)
    : number(deviceNumber),
      connection(DefaultDeviceConnection()),
      credentials("VWF0539", orvane_core::MakeHostCryptographer()),
      services(rootServices ? rootServices : &StandaloneServices()),
      alarmIntake_(new AlarmIntake) {
    CameraLink::Callbacks callbacks;
    callbacks.answer = [this](const char* data, unsigned int length) { return OnHttpData(data, length); };
    callbacks.getError = [this](bool& retry, unsigned short code, const char* data, unsigned int length) {
        return OnRequestError(retry, code, data, length);
    };
    callbacks.postError = [this](bool& retry, unsigned short code, const char* data, unsigned int length) {
        return OnPostRequestError(retry, code, data, length);
    };
    link_.reset(new CameraLink(deviceNumber, connection, credentials, tlsCaFile, fifo, std::move(callbacks)));
    if (g_testDefaults) {
        test = *g_testDefaults;
        Observe(&test);
    }
    statusTarget.level = 0;
    statusTarget.device = deviceNumber;
    schedule = new TiXmlElement("Schedule");
    TiXmlElement entry("Entry");
    entry.SetAttribute("FirstHour", 0);
    entry.SetAttribute("LastHour", 167);
    entry.SetAttribute("Record", 0);
    schedule->InsertEndChild(entry);
    currentRequest = CameraRequest(std::string(), 1, 0, 0, 0, std::string(), std::string());
    ++g_liveDevices;

    ResetConnection();
    GetOrCreateInput(0, 0);
    reidentify = false;
    changed = false;
    settings.terminalAlarmChannelFlag = false;
    upsideDownTable = ModelUpsideDownTable();
    streamSlotUses.emplace_back();
}

CDevice::~CDevice() {
    // From here on no bound call-back reaches the device.
    link_->Detach();
    Observe(nullptr);
    services->AlarmSenders().Unregister(this);
    DeleteInputs();
    LogMessage(0, "Device(%s): Deleting.", connection.host.c_str());
    delete schedule;
    schedule = nullptr;
    link_.reset();
    --g_liveDevices;
}

int CDevice::LiveCount() { return g_liveDevices.load(); }

void CDevice::SetTestDefaults(const DeviceTestControl* defaults) { g_testDefaults = defaults; }

void CDevice::Observe(DeviceObserver* observer) {
    if (observer && !testObserver_) ++g_observedDevices;
    if (!observer && testObserver_) --g_observedDevices;
    testObserver_ = observer;
}

bool CDevice::AnyObserved() { return g_observedDevices.load() > 0; }

void CDevice::Hook(const char* operation) {
    if (testObserver_) testObserver_->Entered(operation);
}

void CDevice::Count(DeviceObserver::Count what, int64_t now) {
    if (testObserver_) testObserver_->Counted(what, now);
}

int CDevice::WorkingScheme() const { return link_->WorkingScheme(); }

void CDevice::DeleteInputs() { DeviceInputs::DeleteAll(inputs); }

// ---------------------------------------------------------------------------------------------
// Inputs

CInput* CDevice::FindInput(int inputNumber, int streamIndex) const {
    return DeviceInputs::Find(inputs, inputNumber, streamIndex);
}

CInput* CDevice::GetOrCreateInput(int inputNumber, int streamIndex) {
    return DeviceInputs::GetOrCreate(inputs, inputStates, this, connection.host, inputNumber, streamIndex);
}

unsigned int CDevice::GetInputCount() const { return DeviceInputs::Highest(inputs); }

void CDevice::ClearUnknownVideoLoss(int inputNumber) {
    std::map<int, InputControlState>::iterator it = inputStates.find(inputNumber);
    if (it == inputStates.end() || it->second.videoLossState != -1) return;
    it->second.videoLossState = 0;
    if (GetInputCount() != 0) {
        const int64_t millis = ipcam::WallMillis();
        SendVideoLoss(number, inputNumber, 0, millis / 1000, static_cast<uint16_t>(millis % 1000));
    }
}

bool CDevice::UsesLiveSizeJpegQuery() const { return LiveSizeJpegModels().count(settings.model) != 0; }

bool CDevice::IsCropStreamModel() const { return CropStreamModels().count(settings.model) != 0; }

// ---------------------------------------------------------------------------------------------
// Life cycle

void CDevice::SetNtpAddress(const std::string& address) {
    if (address == ntpAddress) return;
    ntpAddress = address;
    Count(DeviceObserver::Count::kNtpChange);
    QueueNtpSetup(ntpAddress, localAddress);
}

void CDevice::QueueNtpSetup(const std::string& ntp, const std::string& local) {
    CameraCommands::NtpSetup(fifo, ntp, local);
}

void CDevice::ResetConnection() {
    settings.ivmdCapabilities.Clear();
    ptzAxisMask = 7;
    ptzSupported = 0;
    enabled = false;
    presetsRead = false;
    settings.setdataIoFlag = false;
    for (const auto& input : inputs) {
        input->uniMultiSent = false;
        input->CloseStream();
    }
    NoteAlarmSender();
}

void CDevice::SetHttpConnected(int status) {
    if (status == httpStatus) return;
    httpStatus = status;
    SendConnectionStatusOnly(statusTarget, status);
}

bool CDevice::Shutdown() {
    Hook("Shutdown");
    // A device on its way out never identifies its camera again nor reopens its inputs; it only
    // sends what its inputs queue to stop the camera's streams.
    enabled = false;
    NoteAlarmSender();
    ClearRequests(false);
    RefreshInputs();
    if (testObserver_ && testObserver_->HoldShutdown()) return false;
    if (!fifo.empty()) return false;
    DeleteInputs();
    return true;
}

bool CDevice::IsDeletable() {
    Hook("IsDeletable");
    if (testObserver_ && testObserver_->HoldDeletion()) return false;
    for (const auto& input : inputs)
        if (input->enabled && input->stopPending) return false;
    return true;
}

void CDevice::DropChannelObjects() {
    link_->Drop();
    alarmAddress.clear();
    NoteAlarmSender();
}

// ---------------------------------------------------------------------------------------------
// Poll pass

int CDevice::FillFdSets(ipcam::DescriptorSet& set) {
    Hook("FillFdSets");
    Count(DeviceObserver::Count::kFill);
    int highest = -1;
    const int watchFd = testObserver_ ? testObserver_->WatchFd() : -1;
    if (watchFd >= 0 && set.Add(watchFd, ipcam::kWatchRead)) highest = watchFd;

    // Inputs may queue (the UID request ahead of an HTTP stream, for instance).
    if (enabled && fifo.empty() && !reidentify)
        for (size_t i = 0; i < inputs.size(); ++i) inputs[i]->OpenStream(fifo, connection);

    if (fifo.empty()) {
        if (!enabled) return highest;
        if (reidentify) {
            reidentify = false;
            fifo.push_back(CameraRequest(std::string(), 1, RequestId::GetInfo, 0, 0, std::string(), std::string()));
        }
    }

    // Also for a disabled device: what was queued before it was disabled (its stop requests) goes out.
    if (!fifo.empty()) SendHead();

    if (!enabled) return highest;
    for (size_t i = 0; i < inputs.size(); ++i) {
        bool failed = false;
        highest = std::max(highest, inputs[i]->FillFdSets(set, connection.host, connection.port, true, &failed));
        if (failed) {
            ClearRequests(false);
            RefreshInputs();
        }
    }
    return highest;
}

int64_t CDevice::IdleMicros() const {
    if (testObserver_ || changed) return -1;
    if (!enabled) return INT64_MAX;
    int64_t idle = INT64_MAX;
    for (const std::unique_ptr<CInput>& input : inputs) {
        const int64_t micros = input->IdleMicros();
        if (micros < 0) return -1;
        idle = std::min(idle, micros);
    }
    return idle;
}

bool CDevice::FillUnchanged() const {
    if (testObserver_ || !fifo.empty() || reidentify) return false;
    if (!enabled) return true;
    for (const std::unique_ptr<CInput>& input : inputs)
        if (!input->FillUnchanged()) return false;
    return true;
}

bool CDevice::ProcessFdSets(const ipcam::DescriptorSet& set) {
    Hook("ProcessFdSets");
    Count(DeviceObserver::Count::kProcess);
    bool result = false;
    if (testObserver_) {
        const int watchFd = testObserver_->WatchFd();
        if (watchFd >= 0 && set.Readable(watchFd)) testObserver_->WatchedReady();
        if (testObserver_->TakeChanged()) result = true;
    }
    const int64_t now = ipcam::WallSeconds();
    if (enabled) {
        for (size_t i = 0; i < inputs.size() && enabled; ++i) {
            bool failed = false;
            if (inputs[i]->ProcessFdSets(set, &failed)) result = true;
            if (failed) {
                ClearRequests(false);
                RefreshInputs();
                continue;
            }
            inputs[i]->RefreshStreamSession(fifo, now, 60);
        }
    }
    // Reported only once the chain of requests that caused it has run out.
    if (changed && fifo.empty()) {
        changed = false;
        result = true;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Request queue

void CDevice::ClearRequests(bool withoutReidentify) {
    // A disabled device has no use for an identification its list keeps repeating: the channel
    // objects go, and with them the repeat (never from inside the channel's own call-back).
    if (!enabled && link_->Repeats() && !link_->InCallback()) DropChannelObjects();
    // A stop that will never go out no longer holds its input back.
    link_->ClearQueue([this](const CameraRequest& request) { FinishStopRequest(request, ""); });
    if (!withoutReidentify) reidentify = true;
}

void CDevice::RefreshInputs() {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i]->ForceClose(true, fifo)) reidentify = true;
}

void CDevice::SendHead() {
    if (TestOffline()) return;
    if (link_->SendHead([this] { return IdentificationWaits(); }, currentRequest)) ++stats.sent;
}

bool CDevice::SendGetRequest(const char* url, bool identification) { return link_->SendGet(url, identification); }

bool CDevice::SendPostRequest(const std::string& url, const std::string& body,
                              const ipcam::HttpResponseCallback& response) {
    return link_->SendPost(url, body, response);
}

void CDevice::FinishStopRequest(const CameraRequest& request, const char* answer) {
    // The RTP start requests share their paths with the stops.
    if (!IsStopRequestId(request.requestId) || request.query.compare(0, 12, "connect=stop") != 0) return;
    if (CInput* input = FindInput(request.inputNumber, request.streamIndex)) input->ClearStopPending(answer);
}

bool CDevice::OnHttpData(const char* data, unsigned int) {
    const char* answer = data ? data : "";
    CameraLink::CallbackScope depth(*link_);
    const uint64_t ticket = link_->TakeAnswered();
    ++stats.answered;
    std::string peer, local;
    if (link_->TakeAddresses(peer, local)) {
        // The first answer on these channel objects: the addresses this connection really uses.
        alarmAddress = peer.empty() ? connection.host : peer;
        NoteAlarmSender();
        if (!local.empty() && local != localAddress) {
            localAddress = local;
            QueueNtpSetup(ntpAddress, localAddress);
        }
    }
    const CameraRequest answered = currentRequest;
    bool result = false;
    try {
        result = HandleResponse(answer);
    } catch (const std::exception& e) {
        LogMessage(75, "Device(%s): Answer to request %d not handled: %s", connection.host.c_str(),
                   answered.requestId, e.what());
    }
    FinishStopRequest(answered, answer);
    link_->RemoveHead(ticket);
    return result;
}

ipcam::OverrideResult CDevice::OnRequestError(bool& retry, unsigned short, const char*, unsigned int) {
    retry = false;
    ++stats.failed;
    CameraLink::CallbackScope depth(*link_);
    // The identification is sent again by its list after the retry delay: it stays at the head,
    // still in flight, and nothing else goes out meanwhile.
    if (link_->Repeats()) return ipcam::kOverrideByPolicy;
    const uint64_t ticket = link_->TakeAnswered();
    FinishStopRequest(currentRequest, "");
    link_->RemoveHead(ticket);
    return ipcam::kOverrideByPolicy;
}

ipcam::OverrideResult CDevice::OnPostRequestError(bool& retry, unsigned short code, const char* data,
                                                  unsigned int length) {
    return OnRequestError(retry, code, data, length);
}

void CDevice::ResetRequestList(bool done) { link_->ResetRequestList(done); }

// ---------------------------------------------------------------------------------------------
// Answers

// HandleResponse and the answer handlers are with the identification.

// ---------------------------------------------------------------------------------------------
// The timer step and the alarm intake are in AlarmIntake.cpp.
