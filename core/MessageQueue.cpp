/*
 * Queues buffers lent by the host until a consumer takes them in batches and dispatches them by
 * type. Pushing waits for the lock, while the consumer's emptiness check and take give up at once
 * if it is busy. Ownership moves with each message, and a buffer goes back to the host when its
 * last holder is destroyed or overwritten, so a dispatched batch keeps its buffers until it is
 * itself destroyed.
 */
#include "core/MessageQueue.h"

#include <cerrno>
#include <system_error>

#include "core/HostRecord.h"
#include "core/Log.h"

namespace ipcam {

LentBuffer& LentBuffer::operator=(LentBuffer&& other) noexcept {
    if (this != &other) {
        // The buffer held so far goes back before its pointer is overwritten. Clearing the source
        // afterwards keeps one buffer from being released twice.
        if (payload_) ReleaseHostBuffer(payload_);
        payload_ = other.payload_;
        length_ = other.length_;
        other.payload_ = nullptr;
        other.length_ = 0;
    }
    return *this;
}

LentBuffer::~LentBuffer() {
    if (payload_) ReleaseHostBuffer(payload_);
}

void MessageQueue::Push(HostMessage&& message) {
    std::unique_lock<std::mutex> lock(mutex_);  // throws std::system_error on failure
    messages_.push_back(std::move(message));
}

bool MessageQueue::SeemsEmpty() {
    // Under the lock, as the pushes are: a bare atomic beside the deque would be one more thing
    // for the thread checkers to take on trust.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    return lock.owns_lock() && messages_.empty();
}

MessageBatch MessageQueue::TakeBatch(size_t max) {
    MessageBatch batch;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        batch.remaining = -1;
        return batch;
    }
    // The batch starts empty, so the swap empties the queue without moving single messages. With 5
    // queued and a max of 2, the other branch takes the two oldest and reports 3 remaining.
    if (messages_.size() <= max) {
        batch.messages.swap(messages_);
        batch.remaining = 0;
    } else {
        for (size_t i = 0; i < max; ++i) {
            batch.messages.push_back(std::move(messages_.front()));
            messages_.pop_front();
        }
        batch.remaining = static_cast<int32_t>(messages_.size());
    }
    return batch;
}

size_t MessageQueue::SizeForTests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

void DispatchMessages(const MessageVisitor& visitor, MessageBatch& batch) {
    for (HostMessage& m : batch.messages) {
        try {
            // The case numbers follow the order of the types in HostMessage and must change with
            // it. A message without a handler is skipped.
            switch (m.index()) {
            case 0:
                if (visitor.onIoctl) visitor.onIoctl(std::get<0>(m));
                break;
            case 1:
                if (visitor.onWrite) visitor.onWrite(std::get<1>(m));
                break;
            case 2:
                if (visitor.onAudio) visitor.onAudio(std::get<2>(m));
                break;
            }
        } catch (const std::exception& e) {
            LogMessage(75, "host message handler failed: %s", e.what());
        } catch (...) {
            LogMessage(75, "%s", "host message handler failed");
        }
    }
}

}  // namespace ipcam
