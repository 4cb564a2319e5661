#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>

// Messages the host lends to the module through Write and IOCTL. Each owns the host's buffer
// until it is destroyed, which hands the buffer back with a kind-512 record.
namespace ipcam {

class LentBuffer {
public:
    LentBuffer() = default;
    LentBuffer(void* payload, uint32_t length) : payload_(payload), length_(length) {}
    LentBuffer(LentBuffer&& other) noexcept : payload_(other.payload_), length_(other.length_) {
        other.payload_ = nullptr;
        other.length_ = 0;
    }
    LentBuffer& operator=(LentBuffer&& other) noexcept;
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;
    ~LentBuffer();
    void* Payload() const { return payload_; }
    uint32_t Length() const { return length_; }
private:
    void* payload_ = nullptr;
    uint32_t length_ = 0;
};

struct IoctlMessage : LentBuffer {
    using LentBuffer::LentBuffer;
};
struct WriteMessage : LentBuffer {
    using LentBuffer::LentBuffer;
};
// Three host words, the first a payload address; nothing in the module makes one.
struct AudioMessage : LentBuffer {
    AudioMessage() = default;
    AudioMessage(void* payload, uint32_t w1, uint32_t w2) : LentBuffer(payload, w1), word2(w2) {}
    AudioMessage(AudioMessage&& o) noexcept : LentBuffer(std::move(o)), word2(o.word2) { o.word2 = 0; }
    AudioMessage& operator=(AudioMessage&& o) noexcept {
        LentBuffer::operator=(std::move(o));
        word2 = o.word2;
        o.word2 = 0;
        return *this;
    }
    uint32_t word2 = 0;
};

typedef std::variant<IoctlMessage, WriteMessage, AudioMessage> HostMessage;

struct MessageBatch {
    std::deque<HostMessage> messages;
    int32_t remaining = 0;  // left in the queue after the take; -1 when its lock was busy
};

struct MessageVisitor {
    std::function<void(const AudioMessage&)> onAudio;
    std::function<void(const WriteMessage&)> onWrite;
    std::function<void(const IoctlMessage&)> onIoctl;
};

class MessageQueue {
public:
    // Throws std::system_error when the lock fails; the caller then still owns the message.
    void Push(HostMessage&& message);
    // Never blocks: a busy lock gives an empty batch with remaining -1.
    MessageBatch TakeBatch(size_t max);
    // Whether the queue holds nothing (false while the lock is busy: the take then says so). A
    // pass that sees it empty skips the take, and the batch it would make and free.
    bool SeemsEmpty();
    size_t SizeForTests();
    std::mutex& MutexForTests() { return mutex_; }
private:
    std::mutex mutex_;
    std::deque<HostMessage> messages_;
};

// Calls the visitor's handler for each message, oldest first. A handler that throws does not
// stop the rest of the batch; the error is logged.
void DispatchMessages(const MessageVisitor& visitor, MessageBatch& batch);

}  // namespace ipcam
