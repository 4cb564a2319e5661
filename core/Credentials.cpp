/*
 * Has the host encrypt and decrypt credentials through its callback, and keeps a user name and
 * password for storing in XML. Both directions share one exchange, in which the host works in
 * place on a buffer that is wiped afterwards. Encryption puts a marker before the text and
 * decryption insists on finding it, which exposes a wrong answer. Credentials holds the clear
 * password beside its base64 cipher; outOfSync_ records that the cipher is behind, so that the
 * next set or save encrypts again.
 */
#include "core/Credentials.h"

#include <openssl/crypto.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "core/Log.h"

namespace ipcam {
namespace {

// Without the terminating zero, which is not part of the request.
constexpr size_t kMarkerLength = sizeof(kCredentialMarker) - 1;
// The second attempt exists for a host that asked for a larger buffer at the first.
constexpr int kAttempts = 2;

// The buffer lent to the host: it holds passwords, so it is wiped before its memory is given back.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t capacity) : bytes_(capacity, 0) {}
    ~WipedBuffer() { Wipe(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // Grows to capacity, keeping the content and zeroing the new bytes.
    void Grow(size_t capacity) {
        if (capacity <= bytes_.size()) return;
        // A plain resize could move the bytes and free the old block with passwords still in it.
        // Here the old block is wiped first, and the swap leaves it in the local vector to be
        // freed.
        std::vector<unsigned char> larger(capacity, 0);
        std::memcpy(larger.data(), bytes_.data(), bytes_.size());
        Wipe();
        bytes_.swap(larger);
    }
    unsigned char* Data() { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    void Wipe() {
        // A memset just before the memory is freed may be optimized away; OPENSSL_cleanse is made
        // not to be.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};

// All that differs between encrypting and decrypting in the exchange: the request type and the log
// wording.
struct RequestTexts {
    uint32_t type;
    const char* error;        // followed by the host's result
    const char* resizing;     // followed by the size the host asked for
    const char* maxAttempts;
    const char* tooLarge;     // followed by the size
};

const RequestTexts kEncryptTexts = {kTypeEncrypt, "encryption error: ", "Resizing encryption buffer: ",
                                    "Encryption Failure, reached max attempts",
                                    "Encryption buffer too large: "};
const RequestTexts kDecryptTexts = {kTypeDecrypt, "decyrption error: ", "Resizing decryption buffer: ",
                                    "Decryption Failure, reached max attempts",
                                    "Decryption buffer too large: "};

void Say(const CredentialLog& log, const std::string& text) {
    if (log) log(text);
}

// The request/answer exchange shared by both workers. The answer is the host's bytes.
std::optional<std::string> HostRequest(const std::string& request, uint32_t moduleId, HostCallback callback,
                                       const CredentialLog& log, const RequestTexts& texts) {
    if (!callback) return std::nullopt;
    const size_t length = request.size();
    // The extra byte is room for a terminator after the request.
    if (length + 1 > kCredentialBufferMax) {
        Say(log, texts.tooLarge + std::to_string(length + 1));
        return std::nullopt;
    }
    // 100 bytes get a buffer of 512 and 600 bytes get 1,200, up to the maximum, so a longer answer
    // often fits at the first attempt.
    size_t capacity = length < 512 ? 512 : std::min<size_t>(2 * length, kCredentialBufferMax);
    WipedBuffer buffer(capacity);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The host works in place, so every attempt starts from the request text.
        std::memset(buffer.Data(), 0, buffer.Size());
        std::memcpy(buffer.Data(), request.data(), length);
        HostRecord record;
        std::memset(&record, 0, sizeof record);
        record.recordSize = sizeof(HostRecord);
        record.recordCount = 1;
        // payloadLength is the room in the buffer, dataLength the part in use. The host replaces
        // dataLength with the length of its answer.
        record.payloadLength = static_cast<uint32_t>(buffer.Size());
        record.payload = HostAddress(buffer.Data());
        record.source = moduleId;
        record.kind = kKindCredential;
        record.type = texts.type;
        record.partSize = 152;
        record.partCount = 1;
        record.dataLength = static_cast<uint32_t>(length);
        // Zero means the answer is in the buffer, a negative result is an error, and a positive
        // one is the buffer size the host needs. Asked for 700 with 512 at hand, the loop grows
        // the buffer and tries once more.
        const int result = callback(&record, 0);
        if (result == 0) {
            // The length comes from the host, so it is checked before that many bytes are read
            // from the buffer.
            if (record.dataLength > buffer.Size()) {
                Say(log, std::string(texts.error) + "answer of " + std::to_string(record.dataLength) +
                             " bytes in a buffer of " + std::to_string(buffer.Size()));
                return std::nullopt;
            }
            return std::string(reinterpret_cast<const char*>(buffer.Data()), record.dataLength);
        }
        if (result < 0) {
            Say(log, texts.error + std::to_string(result));
            return std::nullopt;
        }
        if (static_cast<uint32_t>(result) > kCredentialBufferMax) {
            Say(log, texts.tooLarge + std::to_string(result));
            return std::nullopt;
        }
        // Never shrink, and always leave room for the request and a terminator.
        buffer.Grow(std::max({static_cast<size_t>(result), length + 1, buffer.Size()}));
        Say(log, texts.resizing + std::to_string(result));
    }
    // Reached when the host still asks for another size at the last attempt.
    Say(log, texts.maxAttempts);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HostEncryptRequest(const std::string& input, uint32_t moduleId, HostCallback callback,
                                              const CredentialLog& log) {
    std::string request(kCredentialMarker, kMarkerLength);
    request += input;
    std::optional<std::string> answer = HostRequest(request, moduleId, callback, log, kEncryptTexts);
    // The request holds the clear text, so it is wiped whether or not the host answered.
    OPENSSL_cleanse(&request[0], request.size());
    return answer;
}

std::optional<std::string> HostDecryptRequest(const std::string& input, uint32_t moduleId, HostCallback callback,
                                              const CredentialLog& log) {
    std::optional<std::string> answer = HostRequest(input, moduleId, callback, log, kDecryptTexts);
    if (!answer) return std::nullopt;
    // A host can report success and still return the wrong bytes; without the marker in front, the
    // answer is refused. It is wiped as well, since it may contain clear text.
    if (answer->size() < kMarkerLength || answer->compare(0, kMarkerLength, kCredentialMarker) != 0) {
        if (!answer->empty()) OPENSSL_cleanse(&(*answer)[0], answer->size());
        Say(log, "decryption failure");
        return std::nullopt;
    }
    // Copied out before the answer is wiped. The caller now owns a clear password and has to wipe
    // it.
    std::string plain = answer->substr(kMarkerLength);
    OPENSSL_cleanse(&(*answer)[0], answer->size());
    return plain;
}

}  // namespace ipcam

namespace orvane_core {
namespace {
// Passed as an argument, not as the format, so a percent sign in the text is harmless.
void LogCredentialText(const std::string& text) { LogMessage(75, "%s", text.c_str()); }
}  // namespace

std::optional<std::string> Encrypt(const std::string& text) {
    // The callback is looked up at each call, so a Cryptographer made earlier uses whichever one
    // is current.
    return ipcam::HostEncryptRequest(text, ipcam::ModuleId, ipcam::CurrentHostCallback(), LogCredentialText);
}

std::optional<std::string> Decrypt(const std::string& text) {
    return ipcam::HostDecryptRequest(text, ipcam::ModuleId, ipcam::CurrentHostCallback(), LogCredentialText);
}

std::shared_ptr<ipcam::Cryptographer> MakeHostCryptographer() {
    return std::make_shared<ipcam::Cryptographer>(&orvane_core::Encrypt, &orvane_core::Decrypt);
}
}  // namespace orvane_core

namespace {
// Overwrites the characters but keeps the length, so callers assign a new value or let the string
// go afterwards.
void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}
}  // namespace

Credentials::~Credentials() { WipeText(password_); }

void Credentials::Read(const TiXmlElement* element) {
    if (!element) return;
    // The mere presence of "encrypt" marks the password as encrypted; its value is not looked at.
    Read(element->Attribute("username"), element->Attribute("password"), element->Attribute("encrypt") != nullptr);
}

void Credentials::Read(const char* user, const char* password, bool encrypted) {
    if (user) userName_ = user;
    if (!password) return;
    if (encrypted)
        SetEncryptedPassword(password);
    else
        SetPassword(password);
}

void Credentials::Write(TiXmlElement* element) {
    if (!element) return;
    // A last chance to encrypt a password whose earlier encryption failed. If it fails again, the
    // older cipher, if there is one, is written.
    if (outOfSync_) Encrypt();
    element->SetAttribute("username", userName_);
    if (encryptedPassword_.empty()) {
        // Nothing encrypted to store: leave the password out rather than write it in clear.
        element->RemoveAttribute("password");
        element->RemoveAttribute("encrypt");
        return;
    }
    element->SetAttribute("password", encryptedPassword_);
    element->SetAttribute("encrypt", encryptTag_);
}

void Credentials::SetPassword(const std::string& plain) {
    // The same password with a current cipher needs no host call. After a failed encryption the
    // same password does go on to Encrypt, which makes setting it again a retry.
    if (!password_.empty() && password_ == plain && !encryptedPassword_.empty() && !outOfSync_) return;
    if (password_ != plain) {
        // Wiped before the assignment, which may free the old block.
        WipeText(password_);
        password_ = plain;
    }
    Encrypt();
}

void Credentials::Encrypt() {
    std::optional<std::string> cipher;
    if (crypto_) cipher = crypto_->Encrypt(password_);
    if (cipher) {
        encryptedPassword_ = Base64Encode(*cipher);
        outOfSync_ = false;
    } else {
        // The previous encrypted value stays (it is the last good one); retried at the next set or save.
        outOfSync_ = true;
    }
}

void Credentials::SetEncryptedPassword(const std::string& base64) {
    // Kept before decryption is tried, so a value the host cannot decrypt now is still written
    // back unchanged. Clearing outOfSync_ stops Write from replacing it with a cipher of the older
    // password_.
    encryptedPassword_ = base64;
    outOfSync_ = false;
    if (!crypto_) return;
    std::optional<std::string> plain = crypto_->Decrypt(Base64Decode(base64));
    if (plain) {
        WipeText(password_);
        password_ = *plain;
        // password_ has its own copy, so this one is wiped before it is freed.
        WipeText(*plain);
    }
}
