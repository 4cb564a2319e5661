#include "device/FilterHttpError.h"

namespace orvane {

void CFilterHttpError::OnNetworkError(int scheme, const std::string& requestPath, bool willRetry, unsigned short code,
                                      const char* data, unsigned int length) {
    if (code == 404 && !willRetry) return;
    ipcam::CConnectionStatusObserver::OnNetworkError(scheme, requestPath, willRetry, code, data, length);
}

}  // namespace orvane
