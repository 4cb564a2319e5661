// The seven functions the host calls. None reports an error and none lets an exception out.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/HostRecord.h"
#include "core/Log.h"
#include "module/Manager.h"
#include "tunnel/CurlTransport.h"

#define KORIDU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
inline uint32_t Word(const void* block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const char*>(block) + offset, sizeof v);
    return v;
}
inline void SetWord(void* block, size_t offset, uint32_t v) {
    std::memcpy(static_cast<char*>(block) + offset, &v, sizeof v);
}
inline void* AddressOf(uint32_t word) { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

void LogFailure(const char* where, const char* what) {
    try {
        LogMessage(75, "%s failed: %s", where, what);
    } catch (...) {
    }
}
}  // namespace

#define GUARDED(where, body)                    \
    try {                                       \
        body                                    \
    } catch (const std::exception& e) {         \
        LogFailure(where, e.what());            \
    } catch (...) {                             \
        LogFailure(where, "unknown exception"); \
    }                                           \
    return 0;

KORIDU_EXPORT int Load(void* context, void* info) {
    GUARDED("Load", {
        if (!context || !info) return 0;
        uint32_t cbWord = Word(context, 12);
        if (!cbWord) return 0;
        SetWord(info, 8, ipcam::ModuleId);
        SetWord(info, 20, 0x2000010);
        SetWord(info, 24, 0x2000010);
        uint16_t v257 = 257;
        std::memcpy(static_cast<char*>(info) + 54, &v257, sizeof v257);
        // A second Load without Unload keeps the first manager.
        if (CManager::Instance()) return 0;
        // Stream URIs "rtsph" and "rtsphs" run through the HTTP(S) tunnel.
        transport::RegisterCurlTransport();
        CManager* m = new CManager();
        m->SetCallback(reinterpret_cast<ipcam::HostCallback>(AddressOf(cbWord)));
        CManager::SetInstance(m);
    })
}

KORIDU_EXPORT int Unload() {
    GUARDED("Unload", {
        CManager* m = CManager::Instance();
        if (!m) return 0;
        delete m;
        CManager::SetInstance(nullptr);
    })
}

KORIDU_EXPORT int Open() {
    GUARDED("Open", {
        if (CManager* m = CManager::Instance()) m->Open();
    })
}

KORIDU_EXPORT int Close() {
    GUARDED("Close", {
        if (CManager* m = CManager::Instance()) m->Close();
    })
}

KORIDU_EXPORT int Read() {
    GUARDED("Read", {
        if (CManager* m = CManager::Instance()) m->Run();
    })
}

KORIDU_EXPORT int Write(void* request, void* reply) {
    GUARDED("Write", {
        CManager* m = CManager::Instance();
        if (!m || !request || !reply) return 0;
        uint32_t length = Word(request, 16);
        uint32_t address = Word(request, 20);
        uint32_t source = Word(request, 24);
        uint32_t type = Word(request, 36);
        if (source == ipcam::ModuleId || !m->IsOpen() || !(type & 0x10) || !address || !length) return 0;
        ipcam::HostMessage message(std::in_place_index<1>, AddressOf(address), length);
        try {
            m->Queue().Push(std::move(message));
        } catch (...) {
            // The local message still owns the buffer and hands it back as it goes.
            return 0;
        }
        SetWord(reply, 20, 1);
    })
}

KORIDU_EXPORT int IOCTL(void* request, void* reply) {
    GUARDED("IOCTL", {
        CManager* m = CManager::Instance();
        if (!m || !request || !reply) return 0;
        if (!m->IsOpen() || Word(request, 8) != 2) return 0;
        ipcam::HostMessage message(std::in_place_index<0>, AddressOf(Word(request, 24)), Word(request, 20));
        try {
            m->Queue().Push(std::move(message));
        } catch (...) {
            return 0;
        }
        SetWord(reply, 16, 1);
    })
}
