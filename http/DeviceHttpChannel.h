#pragma once
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <string>

#include "http/ChannelObserver.h"
#include "http/ConnectionSettings.h"
#include "http/CurlHttpChannel.h"
#include "http/RetrySchedule.h"
#include "core/DelayedExecutor.h"

// A camera's CGI requests go out through one device channel, one at a time, in batches (request
// lists). Failures are retried on the retry schedule, an automatic-scheme camera falls back
// between https and http until it first answers, and the observer hears of every answer and
// every failure.
namespace ipcam {

class CDeviceHttpChannel;
class CRequestList;

// What an error hook decided: kOverrideDecided (its retry argument says whether the request is
// sent again), anything else leaves the decision to the request's failure policy.
typedef int OverrideResult;
constexpr OverrideResult kOverrideDecided = 0;
constexpr OverrideResult kOverrideByPolicy = 1;

typedef boost::function<OverrideResult(bool& retry, unsigned short code, const char* data, unsigned int length)>
    RequestErrorHook;
// Called once the channel is done with the list: worked through, or dropped after a refused
// timer (then the list still has unsent requests). It names the list, so an owner that has
// since made another list can tell a late completion from its current list's.
typedef boost::function<void(const boost::shared_ptr<CRequestList>& list, bool done)> RequestListCompletion;

// Where AddRequest puts a request.
constexpr int kRequestFront = 0;
constexpr int kRequestBack = 1;
constexpr int kRequestAtCursor = 2;

// Failure policies: 0 sends the list again from its first request after the retry delay; any
// other value gives the failed request up and goes on with the next.
constexpr int kPolicyRestartList = 0;
constexpr int kPolicyGiveUp = 1;

struct HttpRequestRecord {
    std::string path;        // relative to the camera's base URL, no leading '/'
    int32_t failurePolicy = kPolicyGiveUp;
    HttpSetup setup;         // sets method and body on the easy handle
    HttpResponseCallback response;
    RequestErrorHook errorHook;
    boost::shared_ptr<SPostHeadersAndBody> body;  // keeps a POST's body alive with the record
};

// The request a device channel is sending; its call-backs lead into the list.
struct HttpActiveRequest {
    std::string path;
    HttpSetup setup;
    HttpResponseCallback response;
    HttpErrorCallback error;
};

// A batch of camera requests with a cursor (the request in flight, or the next one to send).
// Always held by a boost::shared_ptr (boost::make_shared).
class CRequestList : public boost::enable_shared_from_this<CRequestList> {
public:
    explicit CRequestList(const RequestListCompletion& completion);
    ~CRequestList();
    CRequestList(const CRequestList&) = delete;
    CRequestList& operator=(const CRequestList&) = delete;

    // position kRequestFront, kRequestAtCursor (the next one sent; behind the request in flight
    // when one is), anything else at the back. A request added while one is in flight never
    // takes that request's answer.
    void AddRequest(const char* path, int failurePolicy, const HttpSetup& setup, const HttpResponseCallback& response,
                    int position, const RequestErrorHook& errorHook,
                    const boost::shared_ptr<SPostHeadersAndBody>& body);
    void AddGet(const char* path, int failurePolicy, const HttpResponseCallback& response, int position,
                const RequestErrorHook& errorHook = RequestErrorHook());
    void AddPost(const char* path, int failurePolicy, const HttpResponseCallback& response, int position,
                 const boost::shared_ptr<SPostHeadersAndBody>& post,
                 const RequestErrorHook& errorHook = RequestErrorHook());
    void AddPut(const char* path, const boost::shared_ptr<IPutData>& data, int failurePolicy,
                const HttpResponseCallback& response, int position);
    void AddDelete(const char* path, int failurePolicy, const HttpResponseCallback& response, int position);

    bool HasUnsent() const { return cursor_ < requests_.size(); }

    // Loads the request at the cursor (std::out_of_range past the end); the active request's
    // call-backs hold the list.
    void LoadCurrentRequest(HttpActiveRequest& active);
    // Cursor back to 0, then LoadCurrentRequest.
    void LoadFirstRequest(HttpActiveRequest& active);
    // The answer to the request at the cursor: the record's response call-back (an exception from
    // it is logged and counts as handled); the cursor moves on first, so a request the call-back
    // appends is the next one sent.
    bool OnResponse(const char* data, unsigned int length);
    // The failure of the request at the cursor: true when it (or, with policy 0, the list from its
    // first request) is to be sent again. A throwing hook gives the request up.
    bool OnError(unsigned short code, const char* data, unsigned int length);
    // Runs the completion (as a timer task after the last request was answered or given up).
    void Finish(bool done);
    // The completion will not be called (an owner going away drops it here). Dropping every
    // reference to the list has the same effect on a completion still pending.
    void DetachCompletion();

    size_t Size() const { return requests_.size(); }
    uint32_t Cursor() const { return cursor_; }
    const HttpRequestRecord& Record(size_t index) const { return requests_.at(index); }
    // The channel sending the list, or null.
    CDeviceHttpChannel* Channel() const { return channel_; }

private:
    friend class CDeviceHttpChannel;
    // Schedules Finish(done) at the next timer run; a refused timer becomes a posted call, so the
    // owner always hears.
    void ScheduleFinish(bool done, const char* place);
    void MoveOn();

    CDeviceHttpChannel* channel_ = nullptr;
    RequestListCompletion completion_;
    std::deque<HttpRequestRecord> requests_;
    uint32_t cursor_ = 0;
    int32_t finishTask_ = -1;
    bool finishPending_ = false;
    bool loaded_ = false;  // the record at the cursor is loaded in a channel (queued, in flight or waiting)
};

// Results of SetRequestList.
constexpr int kListInstalled = 0;
constexpr int kListBusy = 1;          // a transfer is in flight
constexpr int kListSendPending = 2;   // a send, retry or scheme switch is waiting
constexpr int kListUnsent = 3;        // the installed list still has requests to send
constexpr int kListRefused = 4;       // the timer was refused; the channel is idle again
constexpr int kListInvalid = -1;      // the list has nothing to send

class CDeviceHttpChannel {
public:
    // Copies mode, host and port of the settings and the whole schedule; channel, executor and
    // observer stay the caller's (observer may be null).
    CDeviceHttpChannel(const ConnectionSettings& settings, const RetrySchedule& schedule, IHttpChannel* channel,
                       IDelayedExecution* executor, IChannelObserver* observer);
    // Ends a transfer in flight and a pending send without any call-back.
    ~CDeviceHttpChannel();
    CDeviceHttpChannel(const CDeviceHttpChannel&) = delete;
    CDeviceHttpChannel& operator=(const CDeviceHttpChannel&) = delete;

    // kListInstalled and sending starts at the list's cursor (0 for a new list); kListBusy,
    // kListSendPending, kListUnsent and kListInvalid change nothing (the caller keeps its list);
    // kListRefused: the delayed executor refused the send, the observer was told and the list's
    // completion follows. A null list releases a worked-through list.
    int SetRequestList(boost::shared_ptr<CRequestList> list);
    // The scheme of the last answer: 0 before the first, then 1 http or 2 https.
    int GetWorkingScheme() const { return workingScheme_; }

    // The HTTP channel's call-backs (posted completions of the transfer executor).
    bool OnResponse(const char* data, unsigned int length);
    bool OnError(unsigned short code, const char* data, unsigned int length);

    // "http(s)://host[:port]/" for the current scheme; no port in automatic mode or when it is 0.
    std::string BuildUrl() const;

    // A list is installed and not yet worked through.
    bool IsBusy() const { return busy_; }
    bool IsInFlight() const { return inFlight_; }
    // Nothing installed, pending or in flight.
    bool IsIdle() const { return !busy_ && !inFlight_ && sendTask_ < 1; }
    int CurrentScheme() const { return currentScheme_; }
    int32_t SendTask() const { return sendTask_; }
    const boost::shared_ptr<CRequestList>& RequestList() const { return list_; }
    const HttpActiveRequest& ActiveRequest() const { return active_; }
    IHttpChannel* HttpChannel() const { return channel_; }
    const RetrySchedule& Schedule() const { return schedule_; }

private:
    friend class CRequestList;
    void InstallRequestList(const boost::shared_ptr<CRequestList>& list);
    void QueueSend();
    void SendNext();
    void Send();
    void SwitchSchemeAndRetry();
    void ScheduleRetry();
    // Drops the installed list (its channel reference too); the channel is no longer busy.
    void ReleaseList();
    // A step that could not be scheduled: back to idle, the observer hears of it and the list's
    // owner gets its completion, so that nothing stays busy for good.
    void Recover(const std::string& what);
    // The list's Finish ran while it was still installed here.
    void OnListFinished(CRequestList* list);
    void Report(bool willRetry, unsigned short code, const char* data, unsigned int length);
    std::string LogName() const;

    bool busy_ = false;
    IHttpChannel* channel_;
    IDelayedExecution* executor_;
    IChannelObserver* observer_;
    int32_t mode_;
    std::string host_;
    uint16_t port_;
    RetrySchedule schedule_;
    int32_t currentScheme_;
    int32_t workingScheme_ = 0;
    IDelayedExecution::TimePoint firstAttempt_{};
    IDelayedExecution::TimePoint lastAttempt_{};
    int32_t sendTask_ = -1;
    HttpActiveRequest active_;
    boost::shared_ptr<CRequestList> list_;
    bool inFlight_ = false;
    bool hostValid_;
    bool hostLogged_ = false;
    bool refusalLogged_ = false;
    // Cleared by the destructor: a call-back that deleted the channel is noticed on return.
    boost::shared_ptr<bool> alive_;
};

// An IPv4 literal, a bracketed IPv6 literal or a DNS name: the only hosts a camera URL is built
// from (anything else could smuggle a path, a user or another host into the URL).
bool IsValidCameraHost(const std::string& host);

}  // namespace ipcam
