#include "http/ChannelObserver.h"

#include <cstring>
#include <stdexcept>

#include "core/Log.h"
#include "core/Status.h"

namespace ipcam {
namespace {

const char* SchemeName(int scheme) { return scheme == 1 ? "http" : "https"; }

StatusTarget DeviceTarget(int deviceNumber) {
    StatusTarget target;
    target.level = 0;
    target.device = deviceNumber;
    return target;
}

}  // namespace

// --- CConnectionStatusObserver -------------------------------------------------------------------

CConnectionStatusObserver::CConnectionStatusObserver(int deviceNumber)
    : target_(DeviceTarget(deviceNumber)), lastStatus_(StatusNone()), connected_(false) {}

void CConnectionStatusObserver::OnNetworkError(int scheme, const std::string& requestPath, bool, unsigned short code,
                                               const char*, unsigned int) {
    LogMessage(25, "%s Network error %d from request %s using scheme %s.", name_.c_str(), static_cast<int>(code),
               requestPath.c_str(), SchemeName(scheme));
    const int status = StatusFromNetworkError(code);
    if (status == lastStatus_) return;
    lastStatus_ = status;
    SendConnectionStatusOnly(target_, status);
    if (connected_) connected_ = status != StatusNetworkError();
}

void CConnectionStatusObserver::OnConnected(int scheme, const std::string&) {
    // Once a failure has been reported, the host shows it until it hears that the camera answers
    // again; otherwise a second outage with the same status would never reach it.
    const bool failureShown = lastStatus_ != StatusNone() && lastStatus_ != StatusConnected();
    if (connected_ && !failureShown) return;
    connected_ = true;
    lastStatus_ = StatusConnected();
    LogMessage(25, "%s Connected using %s.", name_.c_str(), SchemeName(scheme));
    SendHttpStatus(target_.device, scheme);
}

void CConnectionStatusObserver::SetName(const std::string& name) {
    name_ = name;
    connected_ = false;
    lastStatus_ = StatusNone();
}

// --- CConnectedStateObserver ---------------------------------------------------------------------

CConnectedStateObserver::CConnectedStateObserver(int deviceNumber) : target_(DeviceTarget(deviceNumber)), state_(-1) {}

void CConnectedStateObserver::OnNetworkError(int, const std::string&, bool, unsigned short code, const char*,
                                             unsigned int) {
    if (state_ != 0) {
        state_ = 0;
        SendConnectionState(target_, StatusFromNetworkError(code), 0);
        LogMessage(75, "%s - network communication error %d in the metadata stream", name_.c_str(),
                   static_cast<int>(code));
        return;
    }
    LogMessage(25, "%s - network communication error %d in the metadata stream", name_.c_str(),
               static_cast<int>(code));
}

void CConnectedStateObserver::OnConnected(int, const std::string&) {
    if (state_ == 1) return;
    state_ = 1;
    SendConnectionState(target_, StatusConnected(), 1);
}

void CConnectedStateObserver::OnDisconnected() {
    if (state_ == 1) SendConnectionState(target_, StatusConnected(), 0);
}

void CConnectedStateObserver::OnMessage(const char* text) {
    LogMessage(25, "%s - %s", name_.c_str(), text ? text : "");
}

void CConnectedStateObserver::SetName(const std::string& name) {
    state_ = -1;
    name_ = name;
}

}  // namespace ipcam

ipcam::IChannelObserver* CreateChannelObserver(const char* kind, int deviceNumber) {
    const std::string name = kind ? kind : "";
    if (name == "ConnectionStatus") return new ipcam::CConnectionStatusObserver(deviceNumber);
    if (name == "ConnectedState") return new ipcam::CConnectedStateObserver(deviceNumber);
    throw std::invalid_argument(name + " is an unknown channel observer.");
}
