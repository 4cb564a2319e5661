// Host documents into the manager: configuration (IOCTL) and write documents (PTZ, actions).
// The first byte picks the kind; the rest is the payload as the host lends it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/HostRecord.h"
#include "module/Manager.h"
#include "core/MessageQueue.h"

namespace {
// Every record is dropped; a credential request answered with 0 keeps its buffer as it was, so
// an "encrypted" password is the request itself and decrypts back.
int Quiet(ipcam::HostRecord*, int) { return 0; }

char g_dir[] = "/tmp/koridu-fuzz-manager-XXXXXX";

void RemoveWorkDir() {
    for (const char* name : {"koridu.xml", "koridu.xml.pending", "koridu.xml.prev", "koridu.xml.prev.new", "koridu.xml.bad",
                             "koridu.xml.pending.bad"}) {
        std::string path = std::string(g_dir) + "/" + name;
        unlink(path.c_str());
    }
    rmdir(g_dir);
}

CManager* Manager() {
    static CManager* manager = [] {
        // The manager saves "koridu.xml" in the working directory: give it one of its own.
        if (mkdtemp(g_dir) && chdir(g_dir) == 0) std::atexit(RemoveWorkDir);
        ipcam::SetHostCallbackOverride(&Quiet);
        CManager* m = new CManager();
        CManager::SetInstance(m);
        m->Open();
        return m;
    }();
    return manager;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CManager* m = Manager();
    std::vector<char> payload(data + 1, data + size);
    void* address = payload.empty() ? nullptr : payload.data();
    if (data[0] & 1) {
        ipcam::WriteMessage message(address, static_cast<uint32_t>(payload.size()));
        m->OnWriteMessage(message);
    } else {
        ipcam::IoctlMessage message(address, static_cast<uint32_t>(payload.size()));
        m->OnIoctlMessage(message);
    }
    return 0;
}
