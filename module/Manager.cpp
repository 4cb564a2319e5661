#include "module/Manager.h"

#include <time.h>

#include "module/HostDocuments.h"
#include "module/Log.h"

namespace {
CManager* g_manager = nullptr;
}

CManager* CManager::Instance() { return g_manager; }
void CManager::SetInstance(CManager* manager) { g_manager = manager; }

CManager::CManager() {
    visitor_.onAudio = [this](const ipcam::AudioMessage& m) { OnAudioMessage(m); };
    visitor_.onWrite = [this](const ipcam::WriteMessage& m) { OnWriteMessage(m); };
    visitor_.onIoctl = [this](const ipcam::IoctlMessage& m) { OnIoctlMessage(m); };
    incoming_.reserve(16384);
}

CManager::~CManager() = default;

void CManager::Open() {
    if (!IsOpen()) return;
    SendModuleDescription();
}

int CManager::DispatchQueuedMessages() {
    int remaining;
    {
        ipcam::MessageBatch batch = queue_.TakeBatch(4);
        remaining = batch.remaining;
        ipcam::DispatchMessages(visitor_, batch);
    }
    return remaining < 0 ? 1 : remaining;
}

void CManager::Run() {
    while (IsOpen()) {
        int waiting = DispatchQueuedMessages();
        struct timespec ts = {0, waiting ? 200000000L : 0};
        if (!waiting) ts.tv_sec = 1;
        nanosleep(&ts, nullptr);
    }
    while (DispatchQueuedMessages() > 0) {
    }
}

void CManager::OnIoctlMessage(const ipcam::IoctlMessage&) {}
void CManager::OnWriteMessage(const ipcam::WriteMessage&) {}
void CManager::OnAudioMessage(const ipcam::AudioMessage&) {}
