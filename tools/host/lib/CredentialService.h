#pragma once
// The host's side of credential requests (kind 32768): it works in the module's buffer, writes the
// answer's length at byte 40 and returns 0 when done, the capacity it needs when the buffer is too
// small, or a negative value on an error.
//
// The transform is reversible and printable: encrypting turns every byte b, last byte first, into
// the two lower-case hex digits of b ^ 0x5A, so the answer is twice the input; decrypting undoes it
// and refuses any text that is not such an answer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hoststub {

std::string EncryptTransform(const std::string& plain);
std::optional<std::string> DecryptTransform(const std::string& cipher);

struct CredentialRequest {
    uint32_t type = 0;
    uint32_t capacity = 0;    // payload length of the request
    uint32_t dataLength = 0;  // as the module wrote it
    std::string input;        // the first dataLength bytes of the buffer
    int result = 0;           // what the host answered
    bool scripted = false;    // the answer came from the script
    std::string answer;       // the text written back (result 0 only)
};

class CredentialService {
public:
    // Error results.
    static constexpr int kErrorUnknownType = -1;
    static constexpr int kErrorBadRequest = -2;   // no buffer, or data length beyond the capacity
    static constexpr int kErrorNotDecryptable = -3;

    // Answers one request in place; updates *dataLength when it returns 0. Thread-safe. The
    // request as kept in the history is also copied to *request when given.
    int Answer(uint32_t type, uint8_t* buffer, uint32_t capacity, uint32_t* dataLength,
               CredentialRequest* request = nullptr);

    // The next answers.size() requests get these results instead of the work (a value > 0: "the
    // buffer must be this large", < 0: an error, 0: do the work as usual).
    void ScriptCredentialAnswers(std::vector<int> answers);
    size_t ScriptedLeft() const;

    size_t Requests(uint32_t type) const;
    size_t EncryptRequests() const;
    size_t DecryptRequests() const;
    std::vector<CredentialRequest> History() const;
    void Reset();

private:
    mutable std::mutex mutex_;
    std::deque<int> script_;
    std::vector<CredentialRequest> history_;
};

}  // namespace hoststub
