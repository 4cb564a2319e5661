#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "module/HostRecord.h"
#include "module/MessageQueue.h"

class TiXmlDocument;

// The one process-wide object behind the exports.
class CManager {
public:
    CManager();
    ~CManager();

    // The process-wide manager (null before Load and after Unload).
    static CManager* Instance();
    static void SetInstance(CManager* manager);

    void SetCallback(ipcam::HostCallback cb) { callback_ = cb; }
    ipcam::HostCallback Callback() const { return callback_; }
    int SecondsPerConnect() const { return secondsPerConnect_; }
    ipcam::IHttpRequestExecutor* HttpExecutor() const { return httpExecutor_; }

    bool IsOpen() const { return !closed_.load(); }
    void Close() { closed_.store(true); }

    void Open();
    // The host's Read: the poll loop until Close.
    void Run();

    ipcam::MessageQueue& Queue() { return queue_; }
    // Takes at most 4 host messages and handles them; the number still queued (1 when the lock was busy).
    int DispatchQueuedMessages();

    void OnIoctlMessage(const ipcam::IoctlMessage& message);
    void OnWriteMessage(const ipcam::WriteMessage& message);
    void OnAudioMessage(const ipcam::AudioMessage& message);

private:
    std::atomic<bool> closed_{false};
    ipcam::HostCallback callback_ = nullptr;
    int secondsPerConnect_ = 300;
    ipcam::IHttpRequestExecutor* httpExecutor_ = nullptr;
    ipcam::MessageQueue queue_;
    ipcam::MessageVisitor visitor_;
    std::string incoming_;
};
