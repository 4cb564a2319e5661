#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/HostRecord.h"

class TiXmlElement;

namespace ipcam {

// Encryption of stored credentials; the host does the work.
class CryptoManager {
public:
    virtual std::optional<std::string> Encrypt(const std::string& text) = 0;
    virtual std::optional<std::string> Decrypt(const std::string& text) = 0;

protected:
    // Held by shared pointers created as the implementation, never deleted through this type.
    ~CryptoManager() = default;
};

class Cryptographer : public CryptoManager {
public:
    typedef std::function<std::optional<std::string>(const std::string&)> Function;
    Cryptographer(Function encrypt, Function decrypt) : encrypt_(std::move(encrypt)), decrypt_(std::move(decrypt)) {}
    virtual ~Cryptographer() = default;
    // An empty function throws std::bad_function_call.
    std::optional<std::string> Encrypt(const std::string& text) override { return encrypt_(text); }
    std::optional<std::string> Decrypt(const std::string& text) override { return decrypt_(text); }

private:
    Function encrypt_;
    Function decrypt_;
};

// Put in front of every password before the host encrypts it and expected at the start of every
// decrypted answer. It was chosen once and must never change: passwords already stored in
// "koridu.xml" could not be read back with another one.
constexpr char kCredentialMarker[] = "Kr1d$";
static_assert(sizeof(kCredentialMarker) == 6, "the marker is five characters");

// The largest credential buffer the module lends the host; a host asking for more gets nothing.
constexpr uint32_t kCredentialBufferMax = 1024 * 1024;

typedef std::function<void(const std::string&)> CredentialLog;

// Asks the host (kind 32768, type 0x1000002) to encrypt the marker and the input; at most two
// attempts, growing the buffer when the host asks for more. Nothing on failure.
std::optional<std::string> HostEncryptRequest(const std::string& input, uint32_t moduleId, HostCallback callback,
                                              const CredentialLog& log);
// Asks the host (type 0x1000400) to decrypt; the answer must begin with the marker, which is
// removed.
std::optional<std::string> HostDecryptRequest(const std::string& input, uint32_t moduleId, HostCallback callback,
                                              const CredentialLog& log);

}  // namespace ipcam

namespace orvane_core {
// The host requests with the current call-back; failures are logged at level 75.
std::optional<std::string> Encrypt(const std::string& text);
std::optional<std::string> Decrypt(const std::string& text);
// A cryptographer made of the two functions above.
std::shared_ptr<ipcam::Cryptographer> MakeHostCryptographer();
}  // namespace orvane_core

// A camera's user name and password. The plain password is what the camera needs and what the
// host sees in its configuration; only the host's encryption of it is ever written to the file.
class Credentials {
public:
    Credentials() = default;
    Credentials(std::string encryptTag, std::shared_ptr<ipcam::CryptoManager> crypto)
        : encryptTag_(std::move(encryptTag)), crypto_(std::move(crypto)) {}
    Credentials(const Credentials&) = default;
    Credentials& operator=(const Credentials&) = default;
    ~Credentials();

    // "username"; "password" plain, or encrypted when "encrypt" is present too.
    void Read(const TiXmlElement* element);
    // The same from the attribute texts (null: absent).
    void Read(const char* user, const char* password, bool encrypted);
    // "username", "password" (the encrypted form) and "encrypt". An encryption that failed is
    // tried again first; without any good encrypted value "password" and "encrypt" are removed,
    // so a plain password never reaches the file.
    void Write(TiXmlElement* element);

    void SetPassword(const std::string& plain);
    void SetEncryptedPassword(const std::string& base64);
    void SetUserName(const std::string& user) { userName_ = user; }

    const std::string& UserName() const { return userName_; }
    const std::string& Password() const { return password_; }
    const std::string& EncryptedPassword() const { return encryptedPassword_; }
    const std::string& EncryptTag() const { return encryptTag_; }
    // True while the encrypted password does not belong to the plain one (the last encryption failed).
    bool OutOfSync() const { return outOfSync_; }
    const std::shared_ptr<ipcam::CryptoManager>& Crypto() const { return crypto_; }

private:
    void Encrypt();

    std::string userName_;
    std::string password_;
    std::string encryptedPassword_;
    std::string encryptTag_;
    std::shared_ptr<ipcam::CryptoManager> crypto_;
    bool outOfSync_ = false;
};
