#pragma once
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <curl/curl.h>
#include <map>
#include <string>
#include <vector>

#include "core/DescriptorSet.h"

// Snapshot of the transfer executor's table.
struct ExecutorStatistics {
    uint32_t active = 0;
    uint32_t peak = 0;
    uint32_t usedSlots = 0;
    uint32_t lowestUsed = 0;   // equals slotCount when no slot is used
    uint32_t highestUsed = 0;
    uint32_t slotCount = 0;
    uint32_t maximumSlots = 0;
};

namespace ipcam {

// Every HTTP transfer of the module runs on one of these, driven by the poll loop: Perform, then
// FdSet before the pass's wait, PerformAfterSelect after it.
class IHttpRequestExecutor {
public:
    IHttpRequestExecutor() = default;
    IHttpRequestExecutor(const IHttpRequestExecutor&) = delete;
    IHttpRequestExecutor& operator=(const IHttpRequestExecutor&) = delete;
    virtual ~IHttpRequestExecutor() = default;

    // Lets the transfers progress; never reports a change of its own.
    virtual bool Perform() = 0;
    // True when Perform would call into libcurl now (a time-out of the transfers is due), so
    // that their call-backs may run; an executor that cannot tell says true.
    virtual bool PerformDue() const { return true; }
    // Adds the transfers' sockets and asks the pass not to wait past the transfers' next
    // time-out; the highest descriptor added, or -1.
    virtual int FdSet(DescriptorSet& set) = 0;
    // The transfers' ready sockets and due time-outs; never reports a change of its own.
    virtual bool PerformAfterSelect(const DescriptorSet& set) = 0;
    virtual void SetSlotLimits(int initial, unsigned int maximum) = 0;
    virtual void GetStatistics(ExecutorStatistics& out) = 0;

    // Optional sink for the executor's own error texts.
    boost::function<void(const std::string&)> logSink;
};

typedef boost::function<bool(CURLcode)> TransferCompletion;

// One transfer in the multi handle; holds both handles alive while it exists.
struct PendingTransfer {
    boost::shared_ptr<CURL> easy;
    boost::shared_ptr<CURLM> multi;
    TransferCompletion completion;
    boost::function<void()> onAttached;
    uint32_t serial = 0;
    bool added = false;  // in the multi handle (adds made inside libcurl's call-backs wait)
};

class CCurlHttpRequestExe : public IHttpRequestExecutor {
public:
    CCurlHttpRequestExe();
    ~CCurlHttpRequestExe() override;

    // The transfer's id (1 or more), or -1 when the table is full or libcurl refused the handle.
    // The completion runs later as a posted call of the delayed executor, never inside libcurl.
    // onAttached runs once the handle is in the multi handle (at once, or after the current
    // perform when called from inside one of libcurl's call-backs).
    int AddRequest(const boost::shared_ptr<CURL>& easy, const TransferCompletion& completion,
                   const boost::function<void()>& onAttached = boost::function<void()>());
    // Drops the transfer without calling its completion; unknown ids are ignored. True when the
    // handle stays in libcurl until the current perform returns (called from a call-back).
    bool RemoveRequest(int id);
    bool IsPerforming() const { return performing_; }

    bool Perform() override;
    bool PerformDue() const override { return multi_ && active_ != 0 && TimerDue(); }
    int FdSet(DescriptorSet& set) override;
    bool PerformAfterSelect(const DescriptorSet& set) override;
    void SetSlotLimits(int initial, unsigned int maximum) override;
    void GetStatistics(ExecutorStatistics& out) override;

    // The posted end of transfer id; a completion whose transfer was removed or replaced in the
    // meantime (another serial in the slot) is ignored and returns false.
    bool OnRequestDone(int id, uint32_t serial, CURLcode code);

    // The multi handle (null before the first transfer); for tests and diagnostics.
    CURLM* MultiHandle() const { return multi_.get(); }

private:
    // libcurl's socket and timer call-backs: what it wants watched, and when it wants to be
    // called without a ready socket.
    static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMillis, void* self);
    // One curl_multi_socket_action (a socket and what it is ready for, or the time-out).
    void SocketAction(curl_socket_t fd, int readiness);
    bool TimerDue() const;
    bool ProcessMessages();
    void DestroyRequest(PendingTransfer* record);
    int Place(size_t index, const boost::shared_ptr<CURL>& easy, const TransferCompletion& completion,
              const boost::function<void()>& onAttached);
    bool AttachToMulti(int id, PendingTransfer* record);
    void FinishDeferred();

    boost::shared_ptr<CURLM> multi_;
    std::vector<PendingTransfer*> slots_;
    int initialSlots_ = 64;
    unsigned int maximumSlots_ = 4096;
    uint32_t active_ = 0;
    uint32_t peak_ = 0;
    uint32_t nextSerial_ = 1;
    // libcurl forbids adding or removing handles from inside its call-backs (a stream's data
    // call-back may close the stream or start another transfer): such changes wait until
    // curl_multi_perform has returned.
    bool performing_ = false;
    std::vector<PendingTransfer*> removed_;
    std::vector<std::pair<int, uint32_t>> deferredAdds_;
    // By socket: CURL_POLL_IN, _OUT or _INOUT, as libcurl last asked.
    std::map<curl_socket_t, int> sockets_;
    int64_t timerDueNanos_ = -1;  // real monotonic clock; -1 while libcurl has no time-out pending
    // Posted completions hold this weakly, so one that outlives the executor does nothing.
    boost::shared_ptr<CCurlHttpRequestExe*> self_;
};

}  // namespace ipcam

// A new executor owned by the caller; the name is not looked at.
ipcam::IHttpRequestExecutor* CreateHttpRequestExecutor(const char* name);
// The process-wide executor as the curl executor; std::bad_cast when there is none or it is
// of another class.
ipcam::CCurlHttpRequestExe& GetCurlHttpRequestExe();
