#include "tools/host/lib/HostStub.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

namespace hoststub {
namespace {

// The call-back is a plain C function, so the host it serves is process-wide. Call-backs share the
// lock (they may come from several threads, and a listener may call back into the module);
// switching the active host takes it exclusively, so no call-back runs into a host going away.
std::shared_mutex g_activeMutex;
HostStub* g_active = nullptr;
std::atomic<uint64_t> g_orphans{0};

void PutWord(uint8_t* block, size_t offset, uint32_t value) { std::memcpy(block + offset, &value, sizeof value); }
uint32_t GetWord(const uint8_t* block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
}

template <typename F>
bool Resolve(void* handle, const char* name, F* out, std::string* error) {
    dlerror();
    void* sym = dlsym(handle, name);
    const char* err = dlerror();
    if (err || !sym) {
        *error = std::string("missing export ") + name + (err ? std::string(": ") + err : std::string());
        return false;
    }
    *out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

HostStub::HostStub(uint8_t infoFill, size_t infoSize) : info_(infoSize < 64 ? 64 : infoSize, infoFill) {}

HostStub::~HostStub() {
    if (!Shutdown(std::chrono::seconds(60))) {
        // Unloading under a running Read would crash somewhere less obvious.
        std::fprintf(stderr, "host: Read did not return within 60 s after Close; aborting\n");
        std::abort();
    }
    Deactivate();
}

void HostStub::SetError(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = error;
}

std::string HostStub::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

bool HostStub::LoadModule(const std::string& path) {
    if (handle_) {
        SetError("a module is already loaded");
        return false;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        SetError(std::string("dlopen ") + path + ": " + (err ? err : "unknown error"));
        return false;
    }
    ModuleExports e;
    std::string error;
    if (!Resolve(handle, "Load", &e.Load, &error) || !Resolve(handle, "Unload", &e.Unload, &error) ||
        !Resolve(handle, "Open", &e.Open, &error) || !Resolve(handle, "Close", &e.Close, &error) ||
        !Resolve(handle, "Read", &e.Read, &error) || !Resolve(handle, "Write", &e.Write, &error) ||
        !Resolve(handle, "IOCTL", &e.IOCTL, &error)) {
        dlclose(handle);
        SetError(path + ": " + error);
        return false;
    }
    handle_ = handle;
    exports_ = e;
    return true;
}

bool HostStub::Load() {
    if (!handle_) {
        SetError("no module loaded");
        return false;
    }
    {
        std::unique_lock<std::shared_mutex> lock(g_activeMutex);
        if (g_active && g_active != this) {
            SetError("another host is active in this process");
            return false;
        }
        g_active = this;
    }
    context_.fill(0);
    context_[3] = ipcam::HostAddress(reinterpret_cast<const void*>(&HostStub::Callback));
    exports_.Load(context_.data(), info_.data());
    loaded_ = true;
    return true;
}

int HostStub::Open() { return exports_.Open ? exports_.Open() : 0; }

int HostStub::Close() { return exports_.Close ? exports_.Close() : 0; }

void HostStub::StartRead() {
    if (!exports_.Read || readThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readRunning_ = true;
    }
    readThread_ = std::thread([this] {
        exports_.Read();
        std::lock_guard<std::mutex> lock(mutex_);
        readRunning_ = false;
    });
}

bool HostStub::JoinRead(std::chrono::milliseconds timeout) {
    if (!readThread_.joinable()) return true;
    // Polled for the same reason as RecordStore::WaitFor: no timed condition wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(mutex_);
            hostErrors_.push_back("Read did not return within " + std::to_string(timeout.count()) + " ms");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    readThread_.join();
    return true;
}

bool HostStub::ReadRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readRunning_;
}

int HostStub::Unload() {
    if (!exports_.Unload) return 0;
    int rc = exports_.Unload();
    loaded_ = false;
    Deactivate();
    return rc;
}

void HostStub::UnloadModule() {
    if (!handle_) return;
    if (readThread_.joinable()) {
        std::lock_guard<std::mutex> lock(mutex_);
        hostErrors_.push_back("dlclose refused while the Read thread exists");
        return;
    }
    dlclose(handle_);
    handle_ = nullptr;
    exports_ = ModuleExports();
}

bool HostStub::Shutdown(std::chrono::milliseconds readTimeout) {
    if (!handle_) return true;
    if (loaded_) {
        Close();
        if (!JoinRead(readTimeout)) return false;
        Unload();
    } else if (!JoinRead(readTimeout)) {
        return false;
    }
    UnloadModule();
    return true;
}

void HostStub::Deactivate() {
    std::unique_lock<std::shared_mutex> lock(g_activeMutex);
    if (g_active == this) g_active = nullptr;
}

HostReply HostStub::Call(int (*fn)(void*, void*), std::array<uint8_t, kRequestSize>& request, size_t replyWord) {
    HostReply r;
    if (!fn) return r;
    std::array<uint8_t, kReplySize> reply{};
    fn(request.data(), reply.data());
    r.accepted = GetWord(reply.data(), replyWord) == 1;
    for (uint8_t b : reply)
        if (b) r.untouched = false;
    return r;
}

HostReply HostStub::WriteRaw(uint32_t length, uint32_t address, uint32_t source, uint32_t type) {
    std::array<uint8_t, kRequestSize> request{};
    PutWord(request.data(), 8, sizeof(ipcam::HostRecord));
    PutWord(request.data(), 12, 1);
    PutWord(request.data(), 16, length);
    PutWord(request.data(), 20, address);
    PutWord(request.data(), 24, source);
    PutWord(request.data(), 36, type);
    return Call(exports_.Write, request, 20);
}

bool HostStub::Write(const std::string& payload, uint32_t type, uint32_t source) {
    void* buffer = sink_.Ledger().Lend(payload);
    HostReply r = WriteRaw(static_cast<uint32_t>(payload.size()), ipcam::HostAddress(buffer), source, type);
    if (!r.accepted) sink_.Ledger().Refused(buffer);
    return r.accepted;
}

HostReply HostStub::IoctlRaw(uint32_t code, uint32_t length, uint32_t address) {
    std::array<uint8_t, kRequestSize> request{};
    PutWord(request.data(), 8, code);
    PutWord(request.data(), 20, length);
    PutWord(request.data(), 24, address);
    return Call(exports_.IOCTL, request, 16);
}

bool HostStub::Ioctl(uint32_t code, const std::string& payload) {
    void* buffer = sink_.Ledger().Lend(payload);
    HostReply r = IoctlRaw(code, static_cast<uint32_t>(payload.size()), ipcam::HostAddress(buffer));
    if (!r.accepted) sink_.Ledger().Refused(buffer);
    return r.accepted;
}

bool HostStub::SendConfig(const std::string& xml) { return Ioctl(2, xml); }

bool HostStub::SendConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        SetError("cannot read " + path);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return SendConfig(text.str());
}

bool HostStub::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    return sink_.Store().WaitFor(predicate, timeout);
}

std::vector<std::string> HostStub::Errors() const {
    std::vector<std::string> out = sink_.Errors();
    std::lock_guard<std::mutex> lock(mutex_);
    out.insert(out.end(), hostErrors_.begin(), hostErrors_.end());
    return out;
}

int HostStub::Callback(ipcam::HostRecord* record, int reserved) {
    std::shared_lock<std::shared_mutex> lock(g_activeMutex);
    if (!g_active) {
        ++g_orphans;
        return -1;
    }
    return g_active->sink_.Handle(record, reserved);
}

uint64_t HostStub::OrphanRecords() { return g_orphans.load(); }

}  // namespace hoststub
