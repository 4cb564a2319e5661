#pragma once
#include <string>

#include "http/ChannelObserver.h"

namespace orvane {

// The device channel's observer: a 404 that is given up changes nothing the host sees (cameras
// answer 404 for optional pages and settings); everything else is reported as usual.
class CFilterHttpError : public ipcam::CConnectionStatusObserver {
public:
    explicit CFilterHttpError(int deviceNumber) : ipcam::CConnectionStatusObserver(deviceNumber) {}
    void OnNetworkError(int scheme, const std::string& requestPath, bool willRetry, unsigned short code,
                        const char* data, unsigned int length) override;
};

}  // namespace orvane
