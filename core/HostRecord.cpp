/*
 * Passes messages to the host, each as one record given synchronously to a single call-back. A
 * writer starts from a cleared record, fills the fields its kind needs and leaves the last step,
 * looking up the call-back in force, to a shared helper. Payloads travel as bare addresses, so the
 * memory behind them has to stay alive for the length of the call. The registered sink and the
 * test overrides are process-wide state, looked up again on each call.
 */
#include "core/HostRecord.h"

#include <cstring>
#include <string>

#include <tinyxml.h>

#include "core/Log.h"
#include "core/LogRate.h"

namespace ipcam {
namespace {
HostCallback g_callbackOverride = nullptr;
HostSink g_sink;
IHttpRequestExecutor* g_executorOverride = nullptr;

void Deliver(HostRecord& record) {
    HostCallback cb = CurrentHostCallback();
    // Without a call-back the record is dropped silently; a release record is then lost too, and
    // the host is not told about that buffer.
    if (cb) cb(&record, 0);
}

HostRecord NewRecord() {
    HostRecord r;
    // Clears the extension bytes as well, so whatever a writer leaves unset reaches the host as 0
    // and not as stack leftovers.
    std::memset(&r, 0, sizeof r);
    r.recordSize = sizeof(HostRecord);
    r.recordCount = 1;
    return r;
}
}  // namespace

HostCallback CurrentHostCallback() {
    // The override wins even while a sink is registered; GetHttpExecutor uses the opposite order.
    if (g_callbackOverride) return g_callbackOverride;
    return g_sink.callback;
}

// A new receiver of the records starts with no line held back.
void SetHostSink(const HostSink& sink) {
    g_sink = sink;
    ResetLogRates();
}
void ClearHostSink() {
    g_sink = HostSink();
    ResetLogRates();
}

void SetHostCallbackOverride(HostCallback callback) {
    g_callbackOverride = callback;
    ResetLogRates();
}
void SetHttpExecutorOverride(IHttpRequestExecutor* executor) { g_executorOverride = executor; }

}  // namespace ipcam

using namespace ipcam;

void ReleaseHostBuffer(void* buffer) {
    HostRecord r = NewRecord();
    r.kind = kKindRelease;
    r.payload = HostAddress(buffer);
    r.source = ModuleId;
    Deliver(r);
}

void SendXmlDocument(const TiXmlDocument& document, uint32_t kind) {
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    document.Accept(&printer);
    // Camera and host texts end up in attributes and element texts: whatever they hold, the host
    // gets well-formed XML.
    const std::string text = WellFormedXmlDocument(printer.Str());
    HostRecord r = NewRecord();
    r.kind = kind;
    r.type = kTypeXml;
    r.source = ModuleId;
    // Points into the local string, which is gone once this function returns, so the address is
    // valid only during the call-back. The length leaves out the terminating null.
    r.payload = HostAddress(text.c_str());
    r.payloadLength = static_cast<uint32_t>(text.size());
    Deliver(r);
}

void SendFrameRecord(uint32_t kind, const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds,
                     uint16_t milliseconds, uint32_t codec, uint8_t frameType, uint8_t flags,
                     int32_t extensionLength, const void* extension) {
    HostRecord r = NewRecord();
    r.payloadLength = length;
    r.payload = HostAddress(data);
    r.source = frameAddress;
    r.kind = kind;
    r.type = kTypeFrameBase | codec;
    r.partSize = 152;
    r.partCount = 1;
    // Only the low 32 bits are kept: 4294967297 goes out as 1.
    r.seconds = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
    r.milliseconds = milliseconds;
    if (kind == kKindVideoFrame) {
        r.frameType = frameType;
        r.frameFlags = flags;
        // A negative length means no extension; beyond 128 only the first 128 bytes fit.
        if (extensionLength > 0 && extension) {
            // A length of 200 is cut to 128; a length of 20 is copied whole and the other 108
            // bytes stay zero.
            uint32_t n = extensionLength > 128 ? 128 : static_cast<uint32_t>(extensionLength);
            r.extensionLength = n;
            std::memcpy(r.extension, extension, n);
        }
    }
    Deliver(r);
}

void SendVideoFrame(const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds, uint16_t milliseconds,
                    uint32_t codec, uint8_t frameType, uint8_t flags, int32_t extensionLength, const void* extension) {
    SendFrameRecord(kKindVideoFrame, data, length, frameAddress, seconds, milliseconds, codec, frameType, flags,
                    extensionLength, extension);
}

void SendAudioFrame(const void* data, uint32_t length, uint32_t frameAddress, int64_t seconds, uint16_t milliseconds,
                    uint32_t codec) {
    SendFrameRecord(kKindAudioFrame, data, length, frameAddress, seconds, milliseconds, codec, 0, 0, 0, nullptr);
}

int GetSecondsPerConnect() {
    return g_sink.secondsPerConnect ? g_sink.secondsPerConnect(g_sink.context) : 300;
}

IHttpRequestExecutor* GetHttpExecutor() {
    if (g_sink.httpExecutor) {
        // A sink whose function returns null still falls through to the override.
        if (IHttpRequestExecutor* e = g_sink.httpExecutor(g_sink.context)) return e;
    }
    return g_executorOverride;
}
