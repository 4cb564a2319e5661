#pragma once
#include <cstddef>
#include <cstdint>

class TiXmlDocument;

// The host's view of the module: every message to the host is one 184-byte record through the
// host's call-back. All fields are little-endian 32-bit words (the host is a 32-bit process).
namespace ipcam {

class IHttpRequestExecutor;

constexpr uint32_t ModuleId = 0x150000;

enum HostRecordKind : uint32_t {
    kKindVideoFrame = 1,
    kKindAudioFrame = 2,
    kKindStatus = 4,
    kKindLog = 64,
    kKindConfig = 256,
    kKindRelease = 512,
    kKindCredential = 32768,
};

constexpr uint32_t kTypeXml = 0x1000010;
constexpr uint32_t kTypeFrameBase = 0x1000000;
constexpr uint32_t kTypeEncrypt = 0x1000002;
constexpr uint32_t kTypeDecrypt = 0x1000400;

#pragma pack(push, 1)
struct HostRecord {
    uint32_t recordSize;      // 0: 184
    uint32_t recordCount;     // 4: 1
    uint32_t payloadLength;   // 8
    uint32_t payload;         // 12: address
    uint32_t source;          // 16
    uint32_t reserved;        // 20
    uint32_t kind;            // 24
    uint32_t type;            // 28
    uint32_t partSize;        // 32: 152 for frames and credential requests
    uint32_t partCount;       // 36
    uint32_t dataLength;      // 40: credential requests
    uint32_t seconds;         // 44
    uint16_t milliseconds;    // 48
    uint8_t frameType;        // 50
    uint8_t frameFlags;       // 51
    uint32_t extensionLength; // 52
    uint8_t extension[128];   // 56
};
#pragma pack(pop)
static_assert(sizeof(HostRecord) == 184, "host record layout");

typedef int (*HostCallback)(HostRecord* record, int reserved);

// The services the module's root provides to every layer below it. Registered at Load and
// cleared at Unload, so nothing below the root needs to know the manager.
struct HostSink {
    HostCallback callback = nullptr;
    int (*secondsPerConnect)(void* context) = nullptr;
    class IHttpRequestExecutor* (*httpExecutor)(void* context) = nullptr;
    void* context = nullptr;
};
void SetHostSink(const HostSink& sink);
void ClearHostSink();

// The call-back records go to: a test's override, or the registered sink's.
HostCallback CurrentHostCallback();
// Tests only: send records to this call-back instead of a manager's (null clears it).
void SetHostCallbackOverride(HostCallback callback);

// The frame address of a device's video input and stream: the host tells streams apart by it.
inline uint32_t InputFrameAddress(int device, int input, int stream) {
    return ModuleId | ((static_cast<uint32_t>(device) << 8) & 0xFFFFu) | (static_cast<uint32_t>(input) & 0xFFu) |
           (static_cast<uint32_t>(stream) << 28);
}

// Pointer to a host-visible 32-bit address (the module runs in a 32-bit process).
inline uint32_t HostAddress(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace ipcam

// Record writers (each builds a zeroed record and calls the host once; results are ignored).
void ReleaseHostBuffer(void* buffer);
void SendXmlDocument(const TiXmlDocument& document, uint32_t kind);
void SendFrameRecord(uint32_t kind, const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds,
                     uint16_t milliseconds, uint32_t codec, uint8_t frameType, uint8_t flags,
                     int32_t extensionLength, const void* extension);
void SendVideoFrame(const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds,
                    uint16_t milliseconds, uint32_t codec, uint8_t frameType, uint8_t flags,
                    int32_t extensionLength, const void* extension);
void SendAudioFrame(const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds,
                    uint16_t milliseconds, uint32_t codec);
// The registered SecondsPerConnect; 300 without a sink.
int GetSecondsPerConnect();
// The manager's HTTP transfer executor (or a test's registered one); null when there is none.
ipcam::IHttpRequestExecutor* GetHttpExecutor();
namespace ipcam {
// Tests only: the executor GetHttpExecutor returns while no manager exists.
void SetHttpExecutorOverride(IHttpRequestExecutor* executor);
}
