// A minimal module for the stand-in host's own tests: the seven exports, a queue of host messages
// handled by Read, and commands in the payload text that make it send frames, credential requests
// or deliberately faulty records.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HostRecord.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
using ipcam::HostRecord;

struct Message {
    void* buffer;
    uint32_t length;
    std::string what;  // "ioctl" or "write"
};

ipcam::HostCallback g_callback = nullptr;
std::atomic<bool> g_loaded{false}, g_closed{false};
std::mutex g_mutex;
std::deque<Message> g_queue;

uint32_t Word(const void* block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const char*>(block) + offset, 4);
    return v;
}
void SetWord(void* block, size_t offset, uint32_t v) { std::memcpy(static_cast<char*>(block) + offset, &v, 4); }

HostRecord Fresh(uint32_t kind) {
    HostRecord r;
    std::memset(&r, 0, sizeof r);
    r.recordSize = 184;
    r.recordCount = 1;
    r.kind = kind;
    r.source = ipcam::ModuleId;
    return r;
}

int Send(HostRecord& r) { return g_callback ? g_callback(&r, 0) : 0; }

void SendXml(uint32_t kind, const std::string& text) {
    HostRecord r = Fresh(kind);
    r.type = ipcam::kTypeXml;
    r.payload = ipcam::HostAddress(text.data());
    r.payloadLength = static_cast<uint32_t>(text.size());
    Send(r);
}

void Log(int level, const std::string& text) {
    std::string esc;
    for (char c : text) {
        if (c == '<') esc += "&lt;";
        else if (c == '&') esc += "&amp;";
        else esc += c;
    }
    SendXml(ipcam::kKindLog, "<?xml ?><log_msg level=\"" + std::to_string(level) + "\">" + esc + "</log_msg>");
}

void Release(uint32_t address) {
    HostRecord r = Fresh(ipcam::kKindRelease);
    r.payload = address;
    Send(r);
}

void Frame(uint32_t kind, uint32_t address, uint32_t codec, const std::vector<uint8_t>& data, uint8_t frameType,
           uint32_t seconds) {
    HostRecord r = Fresh(kind);
    r.source = address;
    r.type = ipcam::kTypeFrameBase | codec;
    r.payload = ipcam::HostAddress(data.data());
    r.payloadLength = static_cast<uint32_t>(data.size());
    r.partSize = 152;
    r.partCount = 1;
    r.seconds = seconds;
    r.milliseconds = 250;
    if (kind == ipcam::kKindVideoFrame) r.frameType = frameType;
    Send(r);
}

void Credential(uint32_t type, const std::string& input, uint32_t capacity) {
    std::vector<char> buffer(capacity, 0);
    std::memcpy(buffer.data(), input.data(), std::min<size_t>(input.size(), capacity));
    HostRecord r = Fresh(ipcam::kKindCredential);
    r.type = type;
    r.payload = ipcam::HostAddress(buffer.data());
    r.payloadLength = capacity;
    r.partSize = 152;
    r.partCount = 1;
    r.dataLength = static_cast<uint32_t>(input.size());
    int result = Send(r);
    std::string answer(buffer.data(), result == 0 ? std::min(r.dataLength, capacity) : 0);
    Log(25, "credential result=" + std::to_string(result) + " answer=" + answer);
}

bool Has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Commands are words in the payload; each is what one test needs.
void Handle(const Message& m) {
    const std::string text = m.buffer ? std::string(static_cast<const char*>(m.buffer), m.length) : std::string();
    Log(25, m.what + " length=" + std::to_string(m.length) + " text=" + text.substr(0, 64));
    const uint32_t base = ipcam::ModuleId | (1u << 8);
    if (Has(text, "frames-h264")) {
        std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88};
        std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9a};
        Frame(ipcam::kKindVideoFrame, base, 64, key, 1, 1000);
        Frame(ipcam::kKindVideoFrame, base, 64, delta, 2, 1001);
    }
    if (Has(text, "frames-h265")) {
        std::vector<uint8_t> key = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x26, 0x01};
        std::vector<uint8_t> delta = {0, 0, 0, 1, 0x02, 0x01, 0xd0};
        Frame(ipcam::kKindVideoFrame, base | 1, 0, key, 1, 2000);
        Frame(ipcam::kKindVideoFrame, base | 1, 0, delta, 2, 2001);
        Frame(ipcam::kKindVideoFrame, base | 1, 0, delta, 2, 2002);
    }
    if (Has(text, "frames-jpeg")) {
        std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
        Frame(ipcam::kKindVideoFrame, base | (1u << 28), 8, jpeg, 1, 3000);
    }
    if (Has(text, "frames-audio")) {
        std::vector<uint8_t> pcm(160, 0x55);
        Frame(ipcam::kKindAudioFrame, base | 16, 128, pcm, 0, 4000);
    }
    if (Has(text, "encrypt-hello")) Credential(ipcam::kTypeEncrypt, "hello", 512);
    if (Has(text, "encrypt-small")) Credential(ipcam::kTypeEncrypt, "hello", 6);
    if (Has(text, "bad-record")) {
        HostRecord r = Fresh(ipcam::kKindStatus);
        r.recordSize = 100;
        std::string xml = "<?xml ?><Qelm/>";
        r.type = ipcam::kTypeXml;
        r.payload = ipcam::HostAddress(xml.data());
        r.payloadLength = static_cast<uint32_t>(xml.size());
        Send(r);
    }
    if (Has(text, "status")) SendXml(ipcam::kKindStatus, "<?xml ?><Qelm><Devices ID=\"1376256\"><Device Number=\"1\" Status=\"0\"/></Devices></Qelm>");
    if (Has(text, "return-unknown")) Release(0x1234);
    if (Has(text, "keep-buffer") || !m.buffer) return;
    Release(ipcam::HostAddress(m.buffer));
    if (Has(text, "double-return")) Release(ipcam::HostAddress(m.buffer));
}

bool Take(Message* m) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_queue.empty()) return false;
    *m = g_queue.front();
    g_queue.pop_front();
    return true;
}
}  // namespace

FAKE_EXPORT int Load(void* context, void* info) {
    if (!context || !info || g_loaded) return 0;
    g_callback = reinterpret_cast<ipcam::HostCallback>(static_cast<uintptr_t>(Word(context, 12)));
    SetWord(info, 8, ipcam::ModuleId);
    g_closed = false;
    g_loaded = true;
    return 0;
}

FAKE_EXPORT int Unload() {
    if (!g_loaded) return 0;
    Message m;
    while (Take(&m)) {
        const std::string text = m.buffer ? std::string(static_cast<const char*>(m.buffer), m.length) : std::string();
        if (m.buffer && !Has(text, "keep-buffer")) Release(ipcam::HostAddress(m.buffer));
    }
    g_loaded = false;
    g_callback = nullptr;
    return 0;
}

FAKE_EXPORT int Open() {
    if (g_loaded) SendXml(ipcam::kKindConfig, "<?xml ?><Qelm Delta=\"0\"><Modules><Module Name=\"Fake\" ID=\"1376256\"/></Modules></Qelm>");
    return 0;
}

FAKE_EXPORT int Close() {
    g_closed = true;
    return 0;
}

FAKE_EXPORT int Read() {
    while (g_loaded && !g_closed) {
        Message m;
        while (Take(&m)) Handle(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

FAKE_EXPORT int Write(void* request, void* reply) {
    if (!g_loaded || g_closed || !request || !reply) return 0;
    uint32_t length = Word(request, 16), address = Word(request, 20), source = Word(request, 24), type = Word(request, 36);
    if (source == ipcam::ModuleId || !(type & 0x10) || !address || !length) return 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queue.push_back({reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length, "write"});
    }
    SetWord(reply, 20, 1);
    return 0;
}

FAKE_EXPORT int IOCTL(void* request, void* reply) {
    if (!g_loaded || g_closed || !request || !reply || Word(request, 8) != 2) return 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queue.push_back({reinterpret_cast<void*>(static_cast<uintptr_t>(Word(request, 24))), Word(request, 20), "ioctl"});
    }
    SetWord(reply, 16, 1);
    return 0;
}
