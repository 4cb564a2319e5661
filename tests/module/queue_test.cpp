// The host-message queue: batches of at most four, a busy lock takes nothing, and every lent
// buffer goes back exactly once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/HostRecord.h"
#include "core/MessageQueue.h"

namespace {
std::map<uint32_t, int> g_released;
int Capture(ipcam::HostRecord* r, int) {
    if (r->kind == ipcam::kKindRelease) {
        EXPECT_EQ(r->source, ipcam::ModuleId);
        EXPECT_EQ(r->payloadLength, 0u);
        ++g_released[r->payload];
    }
    return 0;
}
struct CaptureScope {
    CaptureScope() { g_released.clear(); ipcam::SetHostCallbackOverride(&Capture); }
    ~CaptureScope() { ipcam::SetHostCallbackOverride(nullptr); }
};
char g_buffers[16][8];
}  // namespace

TEST(MessageQueue, SixMessagesGoFourThenTwoInOrder) {
    CaptureScope capture;
    ipcam::MessageQueue queue;
    for (int i = 0; i < 6; ++i) {
        if (i % 2) queue.Push(ipcam::HostMessage(std::in_place_index<1>, g_buffers[i], 8u));
        else queue.Push(ipcam::HostMessage(std::in_place_index<0>, g_buffers[i], 8u));
    }
    std::vector<void*> seen;
    ipcam::MessageVisitor v;
    v.onIoctl = [&](const ipcam::IoctlMessage& m) { seen.push_back(m.Payload()); };
    v.onWrite = [&](const ipcam::WriteMessage& m) { seen.push_back(m.Payload()); };
    {
        ipcam::MessageBatch b = queue.TakeBatch(4);
        EXPECT_EQ(b.remaining, 2);
        ipcam::DispatchMessages(v, b);
        EXPECT_TRUE(g_released.empty());  // buffers go back only when the batch is destroyed
    }
    EXPECT_EQ(g_released.size(), 4u);
    {
        ipcam::MessageBatch b = queue.TakeBatch(4);
        EXPECT_EQ(b.remaining, 0);
        ipcam::DispatchMessages(v, b);
    }
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i], g_buffers[i]);
    EXPECT_EQ(g_released.size(), 6u);
    for (auto& kv : g_released) EXPECT_EQ(kv.second, 1);
}

TEST(MessageQueue, BusyLockTakesNothing) {
    CaptureScope capture;
    ipcam::MessageQueue queue;
    queue.Push(ipcam::HostMessage(std::in_place_index<1>, g_buffers[0], 8u));
    std::mutex& m = queue.MutexForTests();
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(m);
        ipcam::MessageBatch b = queue.TakeBatch(4);
        EXPECT_EQ(b.remaining, -1);
        EXPECT_TRUE(b.messages.empty());
    });
    holder.join();
    EXPECT_EQ(queue.SizeForTests(), 1u);
}

TEST(MessageQueue, HandlerThatThrowsStillReturnsEveryBuffer) {
    CaptureScope capture;
    ipcam::MessageQueue queue;
    for (int i = 0; i < 3; ++i) queue.Push(ipcam::HostMessage(std::in_place_index<1>, g_buffers[i], 8u));
    queue.Push(ipcam::HostMessage(std::in_place_index<0>, nullptr, 0u));  // no buffer, no release
    int handled = 0;
    ipcam::MessageVisitor v;
    v.onWrite = [&](const ipcam::WriteMessage&) {
        if (handled++ == 0) throw std::runtime_error("bad document");
    };
    v.onIoctl = [&](const ipcam::IoctlMessage&) { ++handled; };
    {
        ipcam::MessageBatch b = queue.TakeBatch(4);
        ipcam::DispatchMessages(v, b);
    }
    EXPECT_EQ(handled, 4);
    EXPECT_EQ(g_released.size(), 3u);
}

TEST(MessageQueue, DestroyingTheQueueReturnsQueuedBuffers) {
    CaptureScope capture;
    {
        ipcam::MessageQueue queue;
        for (int i = 0; i < 3; ++i) queue.Push(ipcam::HostMessage(std::in_place_index<1>, g_buffers[i], 8u));
    }
    EXPECT_EQ(g_released.size(), 3u);
}

TEST(MessageQueue, MovedMessageOwnsTheBufferOnce) {
    CaptureScope capture;
    {
        ipcam::WriteMessage a(g_buffers[5], 8);
        ipcam::WriteMessage b(std::move(a));
        ipcam::WriteMessage c;
        c = std::move(b);
        EXPECT_EQ(a.Payload(), nullptr);
        EXPECT_EQ(c.Payload(), g_buffers[5]);
    }
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released.begin()->second, 1);
}

// The pass skips the take while the queue seems empty: that must follow every push and take, the
// partial ones included, or a message would wait for ever.
TEST(MessageQueue, SeemsEmptyFollowsPushesAndTakes) {
    CaptureScope capture;
    ipcam::MessageQueue queue;
    EXPECT_TRUE(queue.SeemsEmpty());
    for (int i = 0; i < 6; ++i) queue.Push(ipcam::HostMessage(std::in_place_index<1>, g_buffers[i], 8u));
    EXPECT_FALSE(queue.SeemsEmpty());
    { ipcam::MessageBatch b = queue.TakeBatch(4); }
    EXPECT_FALSE(queue.SeemsEmpty()) << "two are left";
    { ipcam::MessageBatch b = queue.TakeBatch(4); }
    EXPECT_TRUE(queue.SeemsEmpty());
    queue.Push(ipcam::HostMessage(std::in_place_index<0>, g_buffers[6], 8u));
    EXPECT_FALSE(queue.SeemsEmpty());
}
