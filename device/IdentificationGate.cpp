#include "device/IdentificationGate.h"

namespace orvane {

bool CIdentificationGate::IsIdentificationPath(const std::string& requestPath) {
    static const char kPath[] = "cgi-bin/getinfo";
    return requestPath.compare(0, sizeof(kPath) - 1, kPath) == 0;
}

void CIdentificationGate::OnConnected(int scheme, const std::string& requestPath) {
    if (IsIdentificationPath(requestPath)) {
        held_ = true;
        heldScheme_ = scheme;
        heldPath_ = requestPath;
        return;
    }
    CFilterHttpError::OnConnected(scheme, requestPath);
}

void CIdentificationGate::SetName(const std::string& name) {
    held_ = false;
    CFilterHttpError::SetName(name);
}

void CIdentificationGate::ReleaseConnected() {
    if (!held_) return;
    held_ = false;
    CFilterHttpError::OnConnected(heldScheme_, heldPath_);
}

void CIdentificationGate::ReportIdentificationFailure(unsigned short code) {
    const int scheme = heldScheme_;
    held_ = false;
    static const char kText[] = "not a camera's identification";
    CFilterHttpError::OnNetworkError(scheme, heldPath_.empty() ? std::string("cgi-bin/getinfo") : heldPath_, true,
                                     code, kText, sizeof(kText));
}

}  // namespace orvane
