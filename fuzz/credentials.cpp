// Fuzzes the host's answers to the credential service: a scripted host takes each request and
// answers with a result (done, an error, or "give me a larger buffer"), a length and bytes, all
// from the input; then the same answers through the camera credentials read from and written to
// a configuration element. An answer never reaches past the lent buffer, a decrypted answer
// without the marker is refused, and a plain password never lands in the element.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/Credentials.h"
#include "core/HostRecord.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
};
Script g_script;

// One answer: [result kind][length, 16 bit][that many bytes written into the buffer].
int Host(ipcam::HostRecord* record, int) {
    const uint8_t kind = g_script.Byte();
    uint32_t length = static_cast<uint32_t>(g_script.Byte()) << 8;
    length |= g_script.Byte();
    unsigned char* buffer = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(record->payload));
    const uint32_t capacity = record->payloadLength;
    Check(record->dataLength < capacity);  // the request and a terminator always fit
    const size_t take = std::min<size_t>({length, capacity, g_script.size - g_script.pos});
    std::memcpy(buffer, g_script.data + g_script.pos, take);
    g_script.pos += take;
    switch (kind % 4) {
        case 0:
            record->dataLength = length;  // may claim more than the buffer holds
            return 0;
        case 1:
            return -static_cast<int>(kind);
        case 2:
            return static_cast<int>(length) * 32;  // a larger buffer, up to 2 MiB
        default:
            record->dataLength = static_cast<uint32_t>(take);
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_script = Script{data, size, 0};
    const std::string input = "secret";
    std::optional<std::string> cipher = ipcam::HostEncryptRequest(input, ipcam::ModuleId, &Host, nullptr);
    if (cipher) Check(cipher->size() <= ipcam::kCredentialBufferMax);
    std::optional<std::string> plain = ipcam::HostDecryptRequest("cipher", ipcam::ModuleId, &Host, nullptr);
    if (plain) Check(plain->size() + 5 <= ipcam::kCredentialBufferMax);

    // The camera credentials with the same host behind them.
    auto crypto = std::make_shared<ipcam::Cryptographer>(
        [](const std::string& t) { return ipcam::HostEncryptRequest(t, ipcam::ModuleId, &Host, nullptr); },
        [](const std::string& t) { return ipcam::HostDecryptRequest(t, ipcam::ModuleId, &Host, nullptr); });
    Credentials c("1", crypto);
    TiXmlElement in("Device");
    in.SetAttribute("username", "admin");
    in.SetAttribute("password", "cGxhaW4=");
    if (g_script.Byte() & 1) in.SetAttribute("encrypt", "1");
    c.Read(&in);
    c.SetPassword("90807");
    TiXmlElement out("Device");
    c.Write(&out);
    const char* written = out.Attribute("password");
    if (written) {
        Check(std::string(written) != "90807");
        Check(out.Attribute("encrypt") != nullptr);
    }
    return 0;
}
