#pragma once
#include <string>

#include "device/FilterHttpError.h"

namespace orvane {

// The device's connection observer. An answer to the identification request is reported as a
// connection only once the device has read it as a camera's: a web server that answers 404 or a
// page without identification lines is no camera the host should see as connected.
class CIdentificationGate : public CFilterHttpError {
public:
    explicit CIdentificationGate(int deviceNumber) : CFilterHttpError(deviceNumber) {}

    void OnConnected(int scheme, const std::string& requestPath) override;
    void SetName(const std::string& name) override;

    // The held identification answer was a camera's: reported as a connection now.
    void ReleaseConnected();
    // The held identification answer was not a camera's: reported as a failure with the code (an
    // HTTP status, or a curl code for a server that is no camera) that is retried.
    void ReportIdentificationFailure(unsigned short code);

    static bool IsIdentificationPath(const std::string& requestPath);

private:
    bool held_ = false;
    int heldScheme_ = 1;
    std::string heldPath_;
};

}  // namespace orvane
