/*
 * Runs many HTTP transfers side by side on one libcurl multi handle, driven by an outer
 * select-style loop. Each transfer takes a slot, and its id is the slot index plus one. The loop
 * collects sockets and the next deadline through FdSet, waits, and calls PerformAfterSelect or
 * Perform, which let libcurl work and post a call for each finished transfer. OnRequestDone later
 * frees the slot and runs the completion. While libcurl is running, adds and removals are only
 * noted, and FinishDeferred carries them out afterwards.
 */
#include "http/HttpRequestExecutor.h"

#include <time.h>

#include <algorithm>
#include <exception>
#include <typeinfo>

#include <boost/weak_ptr.hpp>

#include "http/PostedCalls.h"
#include "core/HostRecord.h"
#include "core/Log.h"

namespace ipcam {

namespace {

// CURLOPT_PRIVATE carries the slot id and the low bits of the transfer's serial, so that a DONE
// message is tied to the exact transfer that produced it.
constexpr uint32_t kIdBits = 16;
// 16 bits give the mask 65535, which is also the highest slot id and therefore the upper limit for
// the number of slots.
constexpr uint32_t kIdMask = (1u << kIdBits) - 1;
constexpr unsigned int kSlotCeiling = kIdMask;  // ids must fit the private token
constexpr size_t kGrowStep = 16;

// libcurl times its transfers on the real clock, whatever clock the rest of the process reads.
int64_t CurlClockNanos() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Id 3 with serial 5 gives 5 * 65536 + 3 = 327683. Where pointers have 32 bits only the low 16
// bits of the serial fit, and ProcessMessages compares just the bits that survive.
void* MakeToken(int id, uint32_t serial) {
    uintptr_t token = (static_cast<uintptr_t>(serial) << kIdBits) | static_cast<uintptr_t>(id & kIdMask);
    return reinterpret_cast<void*>(token);
}

}  // namespace

// Posted calls hold a weak reference to this small shared cell instead of the executor, so they
// can tell that it has been destroyed.
CCurlHttpRequestExe::CCurlHttpRequestExe() : self_(new CCurlHttpRequestExe*(this)) {}

CCurlHttpRequestExe::~CCurlHttpRequestExe() {
    *self_ = nullptr;
    if (multi_) {
        // The handle's clean-up may still report sockets; nothing is to hear them then.
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
    }
    // Every easy handle is taken out of the multi handle before multi_ is given up, the order
    // libcurl requires for clean-up.
    for (PendingTransfer*& record : slots_) {
        if (record) DestroyRequest(record);
        record = nullptr;
    }
    slots_.clear();
    for (PendingTransfer* record : removed_) DestroyRequest(record);
    removed_.clear();
    active_ = 0;
    multi_.reset();
    logSink.clear();
}

// Returns the slot id, or -1 for a null handle, a failed libcurl call or a full table. The multi
// handle is created at the first request, and the first free slot is used before the table grows.
int CCurlHttpRequestExe::AddRequest(const boost::shared_ptr<CURL>& easy, const TransferCompletion& completion,
                                    const boost::function<void()>& onAttached) {
    if (!easy) return -1;
    if (!multi_) {
        CURLM* multi = curl_multi_init();
        if (!multi) {
            LogMessage(75, "HTTP executor: curl_multi_init failed");
            return -1;
        }
        multi_.reset(multi, curl_multi_cleanup);
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CCurlHttpRequestExe::OnSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CCurlHttpRequestExe::OnTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    const unsigned int maximum = std::min(maximumSlots_, kSlotCeiling);
    if (slots_.empty() && initialSlots_ > 0) {
        slots_.resize(std::min(static_cast<size_t>(initialSlots_), static_cast<size_t>(maximum)), nullptr);
    }
    auto empty = std::find(slots_.begin(), slots_.end(), nullptr);
    if (empty != slots_.end()) return Place(static_cast<size_t>(empty - slots_.begin()), easy, completion, onAttached);
    if (slots_.size() >= maximum) return -1;
    size_t oldSize = slots_.size();
    // Grows by 16 slots but not past the maximum: with a maximum of 20, a table of 16 grows by 4.
    // The first new index is the old size.
    slots_.resize(oldSize + std::min(kGrowStep, static_cast<size_t>(maximum) - oldSize), nullptr);
    return Place(oldSize, easy, completion, onAttached);
}

// The private token is set before the handle joins the multi handle, so any DONE message can be
// matched. A returned id does not prove that the transfer was started: one added while libcurl
// runs may still fail in FinishDeferred and then ends through its completion.
int CCurlHttpRequestExe::Place(size_t index, const boost::shared_ptr<CURL>& easy,
                               const TransferCompletion& completion, const boost::function<void()>& onAttached) {
    int id = static_cast<int>(index) + 1;
    PendingTransfer* record = new PendingTransfer;
    record->easy = easy;
    record->multi = multi_;
    record->completion = completion;
    record->onAttached = onAttached;
    record->serial = nextSerial_++;
    // Skips 0 when the counter wraps, so no transfer has serial 0.
    if (nextSerial_ == 0) nextSerial_ = 1;
    curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, MakeToken(id, record->serial));
    // libcurl refuses to add handles from inside its own call-backs, so the pair of id and serial
    // waits until the running call has returned.
    if (performing_) {
        deferredAdds_.push_back(std::make_pair(id, record->serial));
    } else if (!AttachToMulti(id, record)) {
        // A transfer libcurl did not take must not hold a slot: it would never finish.
        delete record;
        return -1;
    }
    slots_[index] = record;
    ++active_;
    peak_ = std::max(peak_, active_);
    return id;
}

// onAttached runs only after libcurl has accepted the handle, which for a deferred add is later
// than the AddRequest call.
bool CCurlHttpRequestExe::AttachToMulti(int id, PendingTransfer* record) {
    CURLMcode added = curl_multi_add_handle(record->multi.get(), record->easy.get());
    if (added != CURLM_OK) {
        LogMessage(75, "HTTP executor: transfer %d not started: %s", id, curl_multi_strerror(added));
        return false;
    }
    record->added = true;
    if (record->onAttached) record->onAttached();
    return true;
}

void CCurlHttpRequestExe::DestroyRequest(PendingTransfer* record) {
    // A record whose add is still deferred or has failed was never in the multi handle and is only
    // deleted.
    if (record->added && record->multi && record->easy) curl_multi_remove_handle(record->multi.get(), record->easy.get());
    delete record;
}

// Frees the slot without calling the completion. True means that libcurl is still using the handle
// until the current call returns; false means that it is out, or that the id was not in use.
bool CCurlHttpRequestExe::RemoveRequest(int id) {
    if (id < 1 || static_cast<size_t>(id) > slots_.size()) return false;
    PendingTransfer* record = slots_[id - 1];
    if (!record) return false;
    slots_[id - 1] = nullptr;
    --active_;
    if (performing_) {
        // Still inside libcurl: keep the handle alive and in the multi handle until perform returns.
        record->completion.clear();
        removed_.push_back(record);
        return record->added;
    }
    DestroyRequest(record);
    return false;
}

// Works on swapped-out lists, so entries made meanwhile go into fresh ones. Removals come first
// because libcurl rejects a handle that is still attached, and the same easy handle may have been
// removed and added again during one call.
void CCurlHttpRequestExe::FinishDeferred() {
    std::vector<PendingTransfer*> removed;
    removed.swap(removed_);
    for (PendingTransfer* record : removed) DestroyRequest(record);
    std::vector<std::pair<int, uint32_t>> adds;
    adds.swap(deferredAdds_);
    for (const auto& add : adds) {
        int id = add.first;
        if (static_cast<size_t>(id) > slots_.size()) continue;
        PendingTransfer* record = slots_[id - 1];
        // If id 3 was added with serial 7, removed, and reused with serial 8 in one call, both
        // pairs are in the list: the first fails the serial check and only the second is attached.
        if (!record || record->serial != add.second || record->added) continue;
        if (AttachToMulti(id, record)) continue;
        // Its channel already took the id: end the transfer through its completion.
        uint32_t serial = record->serial;
        boost::weak_ptr<CCurlHttpRequestExe*> weak(self_);
        http_detail::PostCall([weak, id, serial]() -> bool {
            boost::shared_ptr<CCurlHttpRequestExe*> self = weak.lock();
            if (!self || !*self) return false;
            return (*self)->OnRequestDone(id, serial, CURLE_FAILED_INIT);
        });
    }
}

// Keeps sockets_ equal to what libcurl wants watched, as FdSet and PerformAfterSelect read it. The
// stored value is a bit set, so CURL_POLL_INOUT later yields both read and write.
int CCurlHttpRequestExe::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    CCurlHttpRequestExe* executor = static_cast<CCurlHttpRequestExe*>(self);
    if (!executor) return 0;
    if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE)
        executor->sockets_.erase(fd);
    else
        executor->sockets_[fd] = what;
    return 0;
}

// Turns libcurl's relative timeout into a deadline: 50 ms becomes the current time plus 50,000,000
// ns. A negative timeout means no timer and is stored as -1.
int CCurlHttpRequestExe::OnTimer(CURLM*, long timeoutMillis, void* self) {
    CCurlHttpRequestExe* executor = static_cast<CCurlHttpRequestExe*>(self);
    if (!executor) return 0;
    executor->timerDueNanos_ =
        timeoutMillis < 0 ? -1 : CurlClockNanos() + static_cast<int64_t>(timeoutMillis) * 1000000LL;
    return 0;
}

bool CCurlHttpRequestExe::TimerDue() const { return timerDueNanos_ >= 0 && CurlClockNanos() >= timerDueNanos_; }

// The one place that lets libcurl work. performing_ must be false again before FinishDeferred,
// since call-backs started there may add or remove transfers directly. A deadline that OnTimer
// sets during the call survives because the old one was cleared beforehand.
void CCurlHttpRequestExe::SocketAction(curl_socket_t fd, int readiness) {
    if (fd == CURL_SOCKET_TIMEOUT) timerDueNanos_ = -1;  // libcurl sets the next one while it runs
    int running = 0;
    performing_ = true;
    const CURLMcode result = curl_multi_socket_action(multi_.get(), fd, readiness, &running);
    performing_ = false;
    FinishDeferred();
    if (result != CURLM_OK) LogMessage(75, "HTTP executor: socket action failed: %s", curl_multi_strerror(result));
}

bool CCurlHttpRequestExe::Perform() {
    if (!multi_ || active_ == 0) return false;
    if (TimerDue()) SocketAction(CURL_SOCKET_TIMEOUT, 0);
    return ProcessMessages();
}

// Posts the completions instead of running them here, so a handler cannot change the slots in the
// middle of the loop. A message counts only if its id, easy handle and serial bits all match the
// slot.
bool CCurlHttpRequestExe::ProcessMessages() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* privateToken = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateToken);
        uintptr_t token = reinterpret_cast<uintptr_t>(privateToken);
        int id = static_cast<int>(token & kIdMask);
        uint32_t serialBits = static_cast<uint32_t>(token >> kIdBits);
        if (id < 1 || static_cast<size_t>(id) > slots_.size()) continue;
        PendingTransfer* record = slots_[id - 1];
        if (!record || record->easy.get() != message->easy_handle ||
            (record->serial & (UINTPTR_MAX >> kIdBits)) != serialBits) {
            continue;
        }
        uint32_t serial = record->serial;
        // The result is copied now because the message belongs to libcurl and is not valid once
        // the handle is removed.
        CURLcode code = message->data.result;
        boost::weak_ptr<CCurlHttpRequestExe*> weak(self_);
        http_detail::PostCall([weak, id, serial, code]() -> bool {
            boost::shared_ptr<CCurlHttpRequestExe*> self = weak.lock();
            if (!self || !*self) return false;
            return (*self)->OnRequestDone(id, serial, code);
        });
    }
    return false;
}

// The slot may have been freed or reused since the call was posted, so the full serial is compared
// again. Slot and handle are released before the completion runs, which lets it start a new
// transfer even in the same slot.
bool CCurlHttpRequestExe::OnRequestDone(int id, uint32_t serial, CURLcode code) {
    if (id < 1 || static_cast<size_t>(id) > slots_.size()) return false;
    PendingTransfer* record = slots_[id - 1];
    if (!record || record->serial != serial) return false;
    TransferCompletion completion;
    completion.swap(record->completion);
    slots_[id - 1] = nullptr;
    --active_;
    DestroyRequest(record);
    try {
        return completion(code);
    } catch (const std::exception& e) {
        if (logSink) logSink(std::string("Error '") + e.what() + "' processing HTTP response.");
        LogMessage(75, "Error '%s' processing HTTP response.", e.what());
        return false;
    }
}

// Returns the highest descriptor the set accepted, or -1 when there is none. The deadline is
// passed on as the remaining time, which is negative if it has already gone by.
int CCurlHttpRequestExe::FdSet(DescriptorSet& set) {
    if (!multi_ || active_ == 0) return -1;
    int highest = -1;
    for (const auto& entry : sockets_) {
        const unsigned watch = ((entry.second & CURL_POLL_IN) ? kWatchRead : 0u) |
                               ((entry.second & CURL_POLL_OUT) ? kWatchWrite : 0u);
        if (set.Add(entry.first, watch)) highest = std::max(highest, static_cast<int>(entry.first));
    }
    if (timerDueNanos_ >= 0) set.WakeWithin(timerDueNanos_ - CurlClockNanos());
    return highest;
}

bool CCurlHttpRequestExe::PerformAfterSelect(const DescriptorSet& set) {
    if (!multi_ || active_ == 0) return false;
    // Taken first: every action may change what libcurl watches.
    std::vector<std::pair<curl_socket_t, int>> ready;
    for (const auto& entry : sockets_) {
        const unsigned found = set.Ready(entry.first);
        const int readiness = ((found & kWatchRead) ? CURL_CSELECT_IN : 0) | ((found & kWatchWrite) ? CURL_CSELECT_OUT : 0);
        if (readiness) ready.emplace_back(entry.first, readiness);
    }
    for (const auto& r : ready)
        if (sockets_.count(r.first)) SocketAction(r.first, r.second);
    if (TimerDue()) SocketAction(CURL_SOCKET_TIMEOUT, 0);
    return ProcessMessages();
}

void CCurlHttpRequestExe::SetSlotLimits(int initial, unsigned int maximum) {
    // An initial value of 5 becomes 16 and 40 stays 40. A negative one is kept and means no slots
    // in advance; the table then grows on demand. It matters only while the table is empty.
    initialSlots_ = (initial >= 0 && initial < 16) ? 16 : initial;
    maximumSlots_ = maximum;
}

void CCurlHttpRequestExe::GetStatistics(ExecutorStatistics& out) {
    out.active = active_;
    out.peak = peak_;
    out.slotCount = static_cast<uint32_t>(slots_.size());
    out.maximumSlots = maximumSlots_;
    out.usedSlots = 0;
    out.highestUsed = 0;
    // Lowest and highest are indexes from 0, one less than the ids. With 16 slots and indexes 2
    // and 5 in use they are 2 and 5; with none in use they stay at 16 and 0.
    out.lowestUsed = out.slotCount;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) continue;
        ++out.usedSlots;
        if (i < out.lowestUsed) out.lowestUsed = static_cast<uint32_t>(i);
        out.highestUsed = static_cast<uint32_t>(i);
    }
}

}  // namespace ipcam

// The argument is ignored, and the caller owns the new object.
ipcam::IHttpRequestExecutor* CreateHttpRequestExecutor(const char*) { return new ipcam::CCurlHttpRequestExe; }

// Throws std::bad_cast when no executor is installed or when it is of another type, so callers get
// a usable reference or an exception.
ipcam::CCurlHttpRequestExe& GetCurlHttpRequestExe() {
    ipcam::CCurlHttpRequestExe* executor = dynamic_cast<ipcam::CCurlHttpRequestExe*>(GetHttpExecutor());
    if (!executor) throw std::bad_cast();
    return *executor;
}
