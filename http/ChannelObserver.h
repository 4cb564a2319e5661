#pragma once
#include <string>

#include "core/HostDocuments.h"

namespace ipcam {

// What a device channel tells about the answers and failures of its camera requests; an
// observer turns them into log lines and connection-status reports for the host.
class IChannelObserver {
public:
    // scheme 1 http, 2 https; willRetry: the request is sent again (retry or scheme switch);
    // code: a curl code, an HTTP status the channel did not accept, or a refusal (101, 102).
    virtual void OnNetworkError(int scheme, const std::string& requestPath, bool willRetry, unsigned short code,
                                const char* data, unsigned int length) = 0;
    virtual void OnConnected(int scheme, const std::string& requestPath) = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnMessage(const char* text) = 0;
    virtual void SetName(const std::string& name) = 0;
    virtual ~IChannelObserver() = default;
};

// The camera device's observer: reports a failure's status when it changes, and the scheme the
// camera answered on ("HttpStatus", with "Status" 0) when it connects or recovers.
class CConnectionStatusObserver : public IChannelObserver {
public:
    explicit CConnectionStatusObserver(int deviceNumber);
    void OnNetworkError(int scheme, const std::string& requestPath, bool willRetry, unsigned short code,
                        const char* data, unsigned int length) override;
    void OnConnected(int scheme, const std::string& requestPath) override;
    void OnDisconnected() override {}
    void OnMessage(const char*) override {}
    // Forgets what was reported: the next failure and the next answer are reported again.
    void SetName(const std::string& name) override;

    const std::string& Name() const { return name_; }
    int LastStatus() const { return lastStatus_; }
    bool IsConnected() const { return connected_; }

protected:
    StatusTarget target_;
    std::string name_;
    int lastStatus_;
    bool connected_;
};

// Reports a connected flag with its status (metadata streams).
class CConnectedStateObserver : public IChannelObserver {
public:
    explicit CConnectedStateObserver(int deviceNumber);
    void OnNetworkError(int scheme, const std::string& requestPath, bool willRetry, unsigned short code,
                        const char* data, unsigned int length) override;
    void OnConnected(int scheme, const std::string& requestPath) override;
    void OnDisconnected() override;
    void OnMessage(const char* text) override;
    void SetName(const std::string& name) override;

    // -1 not yet known, 0 not connected, 1 connected.
    int State() const { return state_; }

protected:
    StatusTarget target_;
    std::string name_;
    int state_;
};

}  // namespace ipcam

// "ConnectionStatus" or "ConnectedState" (compared exactly), owned by the caller; another kind
// throws std::invalid_argument("<kind> is an unknown channel observer.").
ipcam::IChannelObserver* CreateChannelObserver(const char* kind, int deviceNumber);
