#include "http/HttpRequestExecutor.h"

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
constexpr uint32_t kIdMask = (1u << kIdBits) - 1;
constexpr unsigned int kSlotCeiling = kIdMask;  // ids must fit the private token
constexpr size_t kGrowStep = 16;

void* MakeToken(int id, uint32_t serial) {
    uintptr_t token = (static_cast<uintptr_t>(serial) << kIdBits) | static_cast<uintptr_t>(id & kIdMask);
    return reinterpret_cast<void*>(token);
}

}  // namespace

CCurlHttpRequestExe::CCurlHttpRequestExe() : self_(new CCurlHttpRequestExe*(this)) {}

CCurlHttpRequestExe::~CCurlHttpRequestExe() {
    *self_ = nullptr;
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
    }
    const unsigned int maximum = std::min(maximumSlots_, kSlotCeiling);
    if (slots_.empty() && initialSlots_ > 0) {
        slots_.resize(std::min(static_cast<size_t>(initialSlots_), static_cast<size_t>(maximum)), nullptr);
    }
    auto empty = std::find(slots_.begin(), slots_.end(), nullptr);
    if (empty != slots_.end()) return Place(static_cast<size_t>(empty - slots_.begin()), easy, completion, onAttached);
    if (slots_.size() >= maximum) return -1;
    size_t oldSize = slots_.size();
    slots_.resize(oldSize + std::min(kGrowStep, static_cast<size_t>(maximum) - oldSize), nullptr);
    return Place(oldSize, easy, completion, onAttached);
}

int CCurlHttpRequestExe::Place(size_t index, const boost::shared_ptr<CURL>& easy,
                               const TransferCompletion& completion, const boost::function<void()>& onAttached) {
    int id = static_cast<int>(index) + 1;
    PendingTransfer* record = new PendingTransfer;
    record->easy = easy;
    record->multi = multi_;
    record->completion = completion;
    record->onAttached = onAttached;
    record->serial = nextSerial_++;
    if (nextSerial_ == 0) nextSerial_ = 1;
    curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, MakeToken(id, record->serial));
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
    if (record->added && record->multi && record->easy) curl_multi_remove_handle(record->multi.get(), record->easy.get());
    delete record;
}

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

bool CCurlHttpRequestExe::Perform() {
    if (!multi_ || active_ == 0) return false;
    int running = -1;
    performing_ = true;
    CURLMcode result = curl_multi_perform(multi_.get(), &running);
    performing_ = false;
    FinishDeferred();
    if (result != CURLM_OK) return false;
    return ProcessMessages();
}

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

int CCurlHttpRequestExe::FdSet(fd_set* read, fd_set* write, fd_set* except) {
    if (!multi_ || active_ == 0) return -1;
    int maxFd = -1;
    if (curl_multi_fdset(multi_.get(), read, write, except, &maxFd) != CURLM_OK) return -1;
    return maxFd;
}

bool CCurlHttpRequestExe::PerformAfterSelect(fd_set*, fd_set*, fd_set*) { return Perform(); }

void CCurlHttpRequestExe::SetSlotLimits(int initial, unsigned int maximum) {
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
    out.lowestUsed = out.slotCount;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) continue;
        ++out.usedSlots;
        if (i < out.lowestUsed) out.lowestUsed = static_cast<uint32_t>(i);
        out.highestUsed = static_cast<uint32_t>(i);
    }
}

}  // namespace ipcam

ipcam::IHttpRequestExecutor* CreateHttpRequestExecutor(const char*) { return new ipcam::CCurlHttpRequestExe; }

ipcam::CCurlHttpRequestExe& GetCurlHttpRequestExe() {
    ipcam::CCurlHttpRequestExe* executor = dynamic_cast<ipcam::CCurlHttpRequestExe*>(GetHttpExecutor());
    if (!executor) throw std::bad_cast();
    return *executor;
}
