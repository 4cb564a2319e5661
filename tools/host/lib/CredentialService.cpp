#include "tools/host/lib/CredentialService.h"

#include <cstring>
#include <utility>

#include "core/HostRecord.h"

namespace hoststub {
namespace {
constexpr unsigned char kMask = 0x5A;
constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string EncryptTransform(const std::string& plain) {
    std::string out;
    out.reserve(plain.size() * 2);
    for (size_t i = plain.size(); i-- > 0;) {
        unsigned char b = static_cast<unsigned char>(plain[i]) ^ kMask;
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::optional<std::string> DecryptTransform(const std::string& cipher) {
    if (cipher.size() % 2) return std::nullopt;
    std::string out(cipher.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = HexValue(cipher[2 * i]), lo = HexValue(cipher[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[out.size() - 1 - i] = static_cast<char>(((hi << 4) | lo) ^ kMask);
    }
    return out;
}

int CredentialService::Answer(uint32_t type, uint8_t* buffer, uint32_t capacity, uint32_t* dataLength,
                              CredentialRequest* request) {
    CredentialRequest req;
    req.type = type;
    req.capacity = capacity;
    req.dataLength = dataLength ? *dataLength : 0;
    const bool usable = buffer && dataLength && capacity && *dataLength <= capacity;
    if (usable) req.input.assign(reinterpret_cast<const char*>(buffer), *dataLength);

    std::lock_guard<std::mutex> lock(mutex_);
    int scripted = 0;
    if (!script_.empty()) {
        scripted = script_.front();
        script_.pop_front();
        req.scripted = scripted != 0;
    }
    if (req.scripted) {
        req.result = scripted;
    } else if (type != ipcam::kTypeEncrypt && type != ipcam::kTypeDecrypt) {
        req.result = kErrorUnknownType;
    } else if (!usable) {
        req.result = kErrorBadRequest;
    } else {
        std::optional<std::string> answer;
        if (type == ipcam::kTypeEncrypt) {
            answer = EncryptTransform(req.input);
        } else {
            answer = DecryptTransform(req.input);
        }
        if (!answer) {
            req.result = kErrorNotDecryptable;
        } else if (answer->size() > 0x7FFFFFFFu) {
            req.result = kErrorBadRequest;
        } else if (answer->size() > capacity) {
            req.result = static_cast<int>(answer->size());
        } else {
            std::memcpy(buffer, answer->data(), answer->size());
            *dataLength = static_cast<uint32_t>(answer->size());
            req.answer = std::move(*answer);
            req.result = 0;
        }
    }
    int result = req.result;
    if (request) *request = req;
    history_.push_back(std::move(req));
    return result;
}

void CredentialService::ScriptCredentialAnswers(std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
}

size_t CredentialService::ScriptedLeft() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

size_t CredentialService::Requests(uint32_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const CredentialRequest& r : history_)
        if (r.type == type) ++n;
    return n;
}

size_t CredentialService::EncryptRequests() const { return Requests(ipcam::kTypeEncrypt); }
size_t CredentialService::DecryptRequests() const { return Requests(ipcam::kTypeDecrypt); }

std::vector<CredentialRequest> CredentialService::History() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

void CredentialService::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.clear();
    history_.clear();
}

}  // namespace hoststub
