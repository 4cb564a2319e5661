// Host documents into the manager: configuration (IOCTL) and write documents (PTZ, actions).
// The first byte picks the kind; the rest is the payload as the host lends it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/HostRecord.h"
#include "module/Manager.h"
#include "module/MessageQueue.h"

namespace {
// Every record is dropped; a credential request answered with 0 keeps its buffer as it was, so
// an "encrypted" password is the request itself and decrypts back.
int Quiet(ipcam::HostRecord*, int) { return 0; }

CManager* Manager() {
    static CManager* manager = [] {
        char dir[] = "/tmp/koridu-fuzz-manager-XXXXXX";
        if (mkdtemp(dir) && chdir(dir) == 0) {
        }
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
