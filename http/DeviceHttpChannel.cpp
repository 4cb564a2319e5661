/*
 * Sends a camera's queued HTTP requests one after another and decides after each answer or failure
 * what goes out next. The channel loads the list's record at the cursor into its active request,
 * lets a timer task start the transfer, and hands the outcome back to the list through the loaded
 * call-backs. The list advances its cursor, keeps it or resets it, and the channel then reads
 * HasUnsent to go on or to release the list. The list's completion runs from a separate later
 * task, not from inside the answer. Handlers may delete the channel or replace its list, so both
 * are checked again afterwards.
 */
#include "http/DeviceHttpChannel.h"

#include <arpa/inet.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <strings.h>

#include "http/PostedCalls.h"
#include "core/Log.h"

namespace ipcam {

namespace {

// These texts name the step a full executor refused: the first three go into
// ScheduledTaskLimitReached, the other three into the log line of ScheduleFinish.
const char* kPlaceQueueSend = "http channel queue send";
const char* kPlaceRetry = "http channel retry";
const char* kPlaceSwitch = "http channel switch and retry";
const char* kPlaceFinishAnswer = "http channel request list on error 1";
const char* kPlaceFinishPolicy = "http channel request list on error 2";
const char* kPlaceFinishHook = "http channel request list on error 3";

// What the observer gets for a step the delayed executor refused.
constexpr unsigned short kRefusedTaskCode = kHttpRefusedExecutorFull;

std::string PathText(const char* path) {
    if (!path) return std::string();
    while (*path == '/') ++path;  // the base URL already ends with '/'
    return path;
}

// Rethrows the exception being handled to get at its text, so it may only be called from inside a
// catch block; with no current exception the bare throw ends the process.
std::string ExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Checks one character at a time while label counts the length of the current label. "cam-1.lan"
// passes; "a..b" fails on the empty label, "-cam" and "cam-.lan" on the misplaced hyphen. An
// underscore is accepted, and so is a single trailing dot.
bool IsDnsName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '_') return false;
        // A hyphen may be neither the first nor the last character of a label, so the test looks
        // both back at the label length and ahead to the next dot or the end.
        if ((c == '-') && (label == 0 || i + 1 == host.size() || host[i + 1] == '.')) return false;
        if (++label > 63) return false;
    }
    return true;
}

}  // namespace

bool IsValidCameraHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner = host.substr(1, host.size() - 2);
        in6_addr address;
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
    }
    in_addr address4;
    if (inet_pton(AF_INET, host.c_str(), &address4) == 1) return true;
    return IsDnsName(host);
}

// ---------------------------------------------------------------------------------------------
// CRequestList

CRequestList::CRequestList(const RequestListCompletion& completion) : completion_(completion) {}

CRequestList::~CRequestList() {
    // The finish task holds only a weak reference and would find no list; cancelling it keeps a
    // dead task from waiting in the executor.
    if (finishTask_ >= 1) GetDelayedExecutor()->Cancel(finishTask_);
}

// Builds the record first and then inserts it relative to cursor_, which has to keep naming the
// request whose answer is awaited. OnResponse and OnError find their record by cursor_ alone, so a
// wrong shift would hand an answer to another request.
void CRequestList::AddRequest(const char* path, int failurePolicy, const HttpSetup& setup,
                              const HttpResponseCallback& response, int position, const RequestErrorHook& errorHook,
                              const boost::shared_ptr<SPostHeadersAndBody>& body) {
    HttpRequestRecord record;
    record.path = PathText(path);
    record.failurePolicy = failurePolicy;
    record.setup = setup;
    record.response = response;
    record.errorHook = errorHook;
    record.body = body;
    // With the cursor at 0 and nothing loaded, the new request really is the next one sent. With
    // the cursor at 2 it moves to 3, and the new front record counts as passed: it goes out only
    // if the list is restarted from its first request.
    if (position == kRequestFront) {
        requests_.push_front(std::move(record));
        // The cursor keeps designating the same request: what was sent or is on its way stays so.
        if (cursor_ > 0 || loaded_) ++cursor_;
    } else if (position == kRequestAtCursor) {
        // With cursor 2 and that request loaded, the new one goes in at index 3; not loaded, at
        // index 2. The limit to the list size covers a cursor that already stands at the end.
        const size_t at = std::min<size_t>(cursor_ + (loaded_ ? 1u : 0u), requests_.size());
        requests_.insert(requests_.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
    } else {
        requests_.push_back(std::move(record));
    }
}

void CRequestList::AddGet(const char* path, int failurePolicy, const HttpResponseCallback& response, int position,
                          const RequestErrorHook& errorHook) {
    AddRequest(path, failurePolicy, &SetupGetRequest, response, position, errorHook,
               boost::shared_ptr<SPostHeadersAndBody>());
}

void CRequestList::AddPost(const char* path, int failurePolicy, const HttpResponseCallback& response, int position,
                           const boost::shared_ptr<SPostHeadersAndBody>& post, const RequestErrorHook& errorHook) {
    // The setup binds the shared pointer as well as the record storing it, so a copy of the setup
    // in the active request keeps the body alive on its own.
    AddRequest(path, failurePolicy, boost::bind(&SetupPostFieldsRequest, boost::placeholders::_1, post), response,
               position, errorHook, post);
}

void CRequestList::AddPut(const char* path, const boost::shared_ptr<IPutData>& data, int failurePolicy,
                          const HttpResponseCallback& response, int position) {
    AddRequest(path, failurePolicy, boost::bind(&SetupPutRequest, boost::placeholders::_1, data), response, position,
               RequestErrorHook(), boost::shared_ptr<SPostHeadersAndBody>());
}

void CRequestList::AddDelete(const char* path, int failurePolicy, const HttpResponseCallback& response,
                             int position) {
    AddRequest(path, failurePolicy, &SetupDeleteRequest, response, position, RequestErrorHook(),
               boost::shared_ptr<SPostHeadersAndBody>());
}

// Both steps that can throw for a misused list, the cursor lookup and the shared pointer, come
// before active is touched. The call-backs hold a strong reference, so the list outlives the
// transfer even if its owner lets go; the channel's active request must therefore be cleared to
// free it.
void CRequestList::LoadCurrentRequest(HttpActiveRequest& active) {
    const HttpRequestRecord& record = requests_.at(cursor_);
    boost::shared_ptr<CRequestList> self(weak_from_this());  // boost::bad_weak_ptr when not shared
    active.path = record.path;
    active.setup = record.setup;
    active.response = boost::bind(&CRequestList::OnResponse, self, boost::placeholders::_1, boost::placeholders::_2);
    active.error = boost::bind(&CRequestList::OnError, self, boost::placeholders::_1, boost::placeholders::_2,
                               boost::placeholders::_3);
    loaded_ = true;
}

void CRequestList::LoadFirstRequest(HttpActiveRequest& active) {
    cursor_ = 0;
    LoadCurrentRequest(active);
}

// The request now at the cursor is not loaded yet, so clearing loaded_ lets AddRequest insert
// directly in front of it.
void CRequestList::MoveOn() {
    ++cursor_;
    loaded_ = false;
}

// Since the cursor has advanced before the call-back runs, a throwing handler does not cause the
// request to be sent again. HasUnsent is asked only after the call-back, so requests it appended
// keep the list going and no completion is scheduled.
bool CRequestList::OnResponse(const char* data, unsigned int length) {
    const HttpRequestRecord& record = requests_.at(cursor_);
    // Copies: the call-back may add requests, which moves the records.
    const HttpResponseCallback response = record.response;
    const std::string path = record.path;
    MoveOn();
    bool result = false;
    try {
        if (response) result = response(data, length);
    } catch (...) {
        LogMessage(75, "HTTP request %s: answer handler failed: %s", path.c_str(), ExceptionText().c_str());
        result = false;
    }
    if (!HasUnsent()) ScheduleFinish(true, kPlaceFinishAnswer);
    return result;
}

// The hook is asked first and the failure policy only if the hook leaves the decision open. Hook,
// path and policy are copied beforehand because the hook may add requests and move the records.
bool CRequestList::OnError(unsigned short code, const char* data, unsigned int length) {
    const HttpRequestRecord& record = requests_.at(cursor_);
    const RequestErrorHook hook = record.errorHook;
    const std::string path = record.path;
    const int32_t policy = record.failurePolicy;
    if (hook) {
        // Starts as true, so a hook that returns kOverrideDecided without touching the argument
        // has the request sent again.
        bool retry = true;
        OverrideResult decision = kOverrideByPolicy;
        try {
            decision = hook(retry, code, data, length);
        } catch (...) {
            LogMessage(75, "HTTP request %s: error handler failed: %s", path.c_str(), ExceptionText().c_str());
            decision = kOverrideDecided;
            retry = false;
        }
        if (decision == kOverrideDecided) {
            // The cursor stays on the failed request; the channel loads it again and waits for the
            // retry delay.
            if (retry) return true;
            MoveOn();
            if (!HasUnsent()) ScheduleFinish(true, kPlaceFinishHook);
            return false;
        }
    }
    // Requests answered before the failure are sent again too: a failure at index 3 puts the
    // cursor back to 0, and indexes 0 to 2 are repeated first.
    if (policy == kPolicyRestartList) {
        cursor_ = 0;
        loaded_ = false;
        return true;
    }
    MoveOn();
    if (!HasUnsent()) ScheduleFinish(true, kPlaceFinishPolicy);
    return false;
}

// finishPending_ covers both ways of running Finish, the timer task and the posted call, while
// finishTask_ is set only for the timer, which can be cancelled.
void CRequestList::ScheduleFinish(bool done, const char* place) {
    // One completion for a list that is worked through; a second end before it ran adds nothing.
    if (finishPending_) return;
    finishPending_ = true;
    // Weak: a list that its owner has dropped (an owner being destroyed) is not completed.
    boost::weak_ptr<CRequestList> weak = weak_from_this();
    const int32_t id = GetDelayedExecutor()->ScheduleAfterMs(0, [weak, done]() {
        if (boost::shared_ptr<CRequestList> list = weak.lock()) list->Finish(done);
    });
    if (id >= 1) {
        finishTask_ = id;
        return;
    }
    finishTask_ = -1;
    // A refused timer must not leave the owner waiting for good: complete at the next pass.
    LogMessage(50, "HTTP request list: %s refused at the timer limit; completing at the next pass", place);
    http_detail::PostCall([weak, done]() -> bool {
        if (boost::shared_ptr<CRequestList> list = weak.lock()) list->Finish(done);
        return false;
    });
}

// The pending marks are cleared first, so that a list with new requests can schedule another
// Finish when those are done. After a normal end the channel has usually released the list already
// and channel_ is null here.
void CRequestList::Finish(bool done) {
    finishTask_ = -1;
    finishPending_ = false;
    boost::shared_ptr<CRequestList> self = weak_from_this().lock();
    if (channel_) {
        // Installed again with new requests since: it completes when those are done.
        if (HasUnsent()) return;
        channel_->OnListFinished(this);
    }
    // Called through a copy, with self holding the list, so the completion may call
    // DetachCompletion or drop the owner's last reference while it runs.
    const RequestListCompletion completion = completion_;
    if (completion && self) completion(self, done);
}

void CRequestList::DetachCompletion() {
    completion_.clear();
    if (finishTask_ >= 1) GetDelayedExecutor()->Cancel(finishTask_);
    finishTask_ = -1;
}

// ---------------------------------------------------------------------------------------------
// CDeviceHttpChannel

CDeviceHttpChannel::CDeviceHttpChannel(const ConnectionSettings& settings, const RetrySchedule& schedule,
                                       IHttpChannel* channel, IDelayedExecution* executor,
                                       IChannelObserver* observer)
    : channel_(channel), executor_(executor), observer_(observer), mode_(settings.mode), host_(settings.host),
      port_(settings.port), schedule_(schedule), currentScheme_(settings.mode == 1 ? 1 : 2),
      hostValid_(IsValidCameraHost(settings.host)), alive_(boost::make_shared<bool>(true)) {}

CDeviceHttpChannel::~CDeviceHttpChannel() {
    *alive_ = false;
    // Cuts the list's plain pointer back to this channel; a list that its owner still holds would
    // otherwise reach a deleted channel from Finish.
    if (list_) {
        list_->channel_ = nullptr;
        list_->loaded_ = false;
    }
    // The transfer and any refusal report of the HTTP channel end without calling back here.
    if ((busy_ || inFlight_) && channel_) channel_->Cancel();
    // The task is bound to the plain this pointer, so it must not be left to run after
    // destruction.
    if (sendTask_ >= 1 && executor_) executor_->Cancel(sendTask_);
    sendTask_ = -1;
}

std::string CDeviceHttpChannel::BuildUrl() const {
    std::string url = currentScheme_ == 1 ? "http://" : "https://";
    url += host_;
    if (mode_ != 2 && port_ != 0) {
        url += ':';
        url += std::to_string(port_);
    }
    url += '/';
    return url;
}

std::string CDeviceHttpChannel::LogName() const { return BuildUrl() + active_.path; }

// The checks run before anything is changed, so each early return leaves the current list
// installed. A null list passes them once the old list has nothing unsent, and then only releases
// it.
int CDeviceHttpChannel::SetRequestList(boost::shared_ptr<CRequestList> list) {
    if (inFlight_) return kListBusy;
    if (sendTask_ >= 1) return kListSendPending;
    if (list_ && list_->HasUnsent()) return kListUnsent;
    if (list && !list->HasUnsent()) return kListInvalid;
    try {
        InstallRequestList(list);
    } catch (...) {
        Recover(ExceptionText());
        return kListRefused;
    }
    return kListInstalled;
}

// The old list is released before the new one is linked. When both are the same list, the caller's
// copy keeps it alive and its channel_ pointer is cleared and then set again.
void CDeviceHttpChannel::InstallRequestList(const boost::shared_ptr<CRequestList>& list) {
    active_ = HttpActiveRequest();
    ReleaseList();
    list_ = list;
    if (!list_) return;
    busy_ = true;
    list_->channel_ = this;
    // A new list starts at its first request; a list installed again goes on where it stopped.
    list_->LoadCurrentRequest(active_);
    QueueSend();
}

// The list is moved into a local first, so that list_ and busy_ already show an idle channel when
// the last reference goes and the list is destroyed at the end of the scope.
void CDeviceHttpChannel::ReleaseList() {
    active_ = HttpActiveRequest();
    boost::shared_ptr<CRequestList> list;
    list.swap(list_);
    busy_ = false;
    if (list) {
        list->channel_ = nullptr;
        list->loaded_ = false;
    }
}

// Starts a fresh retry history: firstAttempt_ is set here and not in ScheduleRetry, so all retries
// of a request measure from its first queueing. Throws when the executor gives no id; the callers
// turn that into Recover.
void CDeviceHttpChannel::QueueSend() {
    if (sendTask_ >= 1) return;
    const IDelayedExecution::TimePoint now = executor_->Now();
    firstAttempt_ = now;
    lastAttempt_ = now;
    const int32_t id = executor_->ScheduleAfterMs(0, boost::bind(&CDeviceHttpChannel::Send, this));
    if (id < 1) throw ScheduledTaskLimitReached(kPlaceQueueSend);
    sendTask_ = id;
}

void CDeviceHttpChannel::SendNext() {
    list_->LoadCurrentRequest(active_);
    QueueSend();
}

// Runs as the timer task. sendTask_ is cleared first because the task is spent; left set,
// ScheduleRetry would take it for a waiting send and schedule nothing.
void CDeviceHttpChannel::Send() {
    sendTask_ = -1;
    lastAttempt_ = executor_->Now();
    if (!list_) return;
    // Set before the checks below as well, since their failures go through OnError, which clears
    // it like the end of a real transfer.
    inFlight_ = true;
    if (!hostValid_) {
        // Logged once per channel, because a list that restarts on failure comes back here after
        // every retry delay.
        if (!hostLogged_) {
            LogMessage(75, "%s is not an IPv4 address, a bracketed IPv6 address or a DNS name; camera not contacted",
                       host_.c_str());
            hostLogged_ = true;
        }
        static const char text[] = "invalid camera address";
        // The length passed counts the terminating zero: 22 characters give 23. The other error
        // texts made in this class follow the same rule.
        OnError(CURLE_URL_MALFORMAT, text, sizeof(text));
        return;
    }
    if (!channel_) {
        static const char text[] = "no HTTP channel";
        OnError(kHttpRefusedExecutorFull, text, sizeof(text));
        return;
    }
    const std::string url = BuildUrl() + active_.path;
    try {
        channel_->Execute(url, static_cast<long>(schedule_.connectTimeoutSeconds),
                          static_cast<long>(schedule_.transferTimeoutSeconds), active_.setup, HttpHeaderCallback(),
                          boost::bind(&CDeviceHttpChannel::OnResponse, this, boost::placeholders::_1,
                                      boost::placeholders::_2),
                          boost::bind(&CDeviceHttpChannel::OnError, this, boost::placeholders::_1,
                                      boost::placeholders::_2, boost::placeholders::_3));
    } catch (...) {
        // A set-up that threw: the transfer never started; the list decides as for any failure.
        const std::string text = ExceptionText();
        LogMessage(75, "%s request not started: %s", url.c_str(), text.c_str());
        OnError(CURLE_FAILED_INIT, text.c_str(), static_cast<unsigned int>(text.size() + 1));
    }
}

void CDeviceHttpChannel::Report(bool willRetry, unsigned short code, const char* data, unsigned int length) {
    if (observer_) observer_->OnNetworkError(currentScheme_, active_.path, willRetry, code, data, length);
}

// Runs in a fixed order: note the scheme, tell the observer, let the list handle the answer, then
// send the next request or release the list. The local copies of list and call-back stay valid if
// the handler replaces the active request.
bool CDeviceHttpChannel::OnResponse(const char* data, unsigned int length) {
    inFlight_ = false;
    if (!list_ || !active_.response) return false;
    refusalLogged_ = false;
    // The scheme the camera really answered on: a redirect may have changed it either way.
    workingScheme_ = currentScheme_;
    const std::string effective = channel_ ? channel_->GetEffectiveUrl() : std::string();
    if (strncasecmp(effective.c_str(), "https://", 8) == 0) {
        workingScheme_ = 2;
    } else if (strncasecmp(effective.c_str(), "http://", 7) == 0) {
        workingScheme_ = 1;
    }
    const boost::shared_ptr<CRequestList> list = list_;
    const HttpResponseCallback response = active_.response;
    const boost::shared_ptr<bool> alive = alive_;
    if (observer_) observer_->OnConnected(workingScheme_, active_.path);
    bool result = false;
    try {
        result = response(data, length);
    } catch (...) {
        if (!*alive) return false;
        Recover(ExceptionText());
        return false;
    }
    // The handler may have deleted this channel or installed another list on it.
    if (!*alive || list_ != list) return result;
    active_ = HttpActiveRequest();
    try {
        if (list->HasUnsent()) {
            SendNext();
        } else {
            ReleaseList();
        }
    } catch (...) {
        Recover(ExceptionText());
    }
    return result;
}

// A connection failure in automatic mode before the first answer switches the scheme without
// asking the list, so neither hook nor policy sees it and the same active request goes out again.
// In other cases the list decides between a retry and giving up.
bool CDeviceHttpChannel::OnError(unsigned short code, const char* data, unsigned int length) {
    inFlight_ = false;
    // A failure with no list to decide about it is dropped without a report.
    if (!list_) return false;
    const boost::shared_ptr<bool> alive = alive_;
    try {
        if (mode_ == 2 && workingScheme_ == 0 && channel_ && channel_->IsConnectError(code)) {
            Report(true, code, data, length);
            if (currentScheme_ == 2) {
                LogMessage(50, "%s https connection failed with error %u; trying http", LogName().c_str(),
                           static_cast<unsigned>(code));
            }
            SwitchSchemeAndRetry();
            return false;
        }
        const boost::shared_ptr<CRequestList> list = list_;
        const HttpErrorCallback error = active_.error;
        bool again = true;
        if (error) again = error(code, data, length);
        if (!*alive || list_ != list) return false;
        if (!again) {
            Report(false, code, data, length);
            if (list->HasUnsent()) {
                SendNext();
            } else {
                // Given up as the last request: released like after its answer, so that the
                // channel takes the next list at once.
                ReleaseList();
            }
            return false;
        }
        Report(true, code, data, length);
        // Loaded again because the list may have put its cursor back to the first request, so the
        // active request can differ from the one that failed.
        list->LoadCurrentRequest(active_);
        ScheduleRetry();
    } catch (...) {
        if (!*alive) return false;
        Recover(ExceptionText());
    }
    return false;
}

// Going from https to http costs no delay; going back waits for the retry delay. A camera that is
// switched off thus sees https, http at once, then a pause, then https again, until one of them is
// answered.
void CDeviceHttpChannel::SwitchSchemeAndRetry() {
    if (sendTask_ >= 1) return;
    if (currentScheme_ == 1) {
        currentScheme_ = 2;
        ScheduleRetry();
        return;
    }
    currentScheme_ = 1;
    const int32_t id = executor_->ScheduleAfterMs(0, boost::bind(&CDeviceHttpChannel::Send, this));
    if (id < 1) throw ScheduledTaskLimitReached(kPlaceSwitch);
    sendTask_ = id;
}

// Passes the first and last attempt times to the schedule, which works out the delay from them;
// Send has updated lastAttempt_ for each try.
void CDeviceHttpChannel::ScheduleRetry() {
    if (sendTask_ >= 1) return;
    const IDelayedExecution::TimePoint now = executor_->Now();
    const int64_t delay = schedule_.GetRetryDelay(now, firstAttempt_, lastAttempt_);
    const int32_t id = executor_->ScheduleAfter(delay, boost::bind(&CDeviceHttpChannel::Send, this));
    if (id < 1) throw ScheduledTaskLimitReached(kPlaceRetry);
    sendTask_ = id;
}

// Tells the observer while the list is still installed, then releases it and posts the completion.
// A posted call is used because the timer may be what was just refused. The log line appears once
// until the next answer arrives.
void CDeviceHttpChannel::Recover(const std::string& what) {
    if (!refusalLogged_) {
        LogMessage(75, "%s request dropped: %s", LogName().c_str(), what.c_str());
        refusalLogged_ = true;
    }
    if (sendTask_ >= 1) executor_->Cancel(sendTask_);
    sendTask_ = -1;
    inFlight_ = false;
    const boost::shared_ptr<CRequestList> list = list_;
    const std::string path = active_.path;
    const boost::shared_ptr<bool> alive = alive_;
    if (observer_) {
        observer_->OnNetworkError(currentScheme_, path, false, kRefusedTaskCode, what.c_str(),
                                  static_cast<unsigned int>(what.size() + 1));
    }
    if (!*alive) return;
    // The observer may have installed another list, which must stay. Releasing also clears the
    // list's channel_, and without that Finish would see the unsent requests and return before the
    // completion.
    if (list_ == list) ReleaseList();
    if (!list) return;
    // The owner hears at the next pass (never from inside this call) that the list is off the
    // channel; its unsent requests tell what did not go out.
    if (list->finishPending_) return;
    boost::weak_ptr<CRequestList> weak(list);
    list->finishPending_ = true;
    http_detail::PostCall([weak]() -> bool {
        if (boost::shared_ptr<CRequestList> pending = weak.lock()) pending->Finish(true);
        return false;
    });
}

void CDeviceHttpChannel::OnListFinished(CRequestList* list) {
    // Releases only a list that is really at rest; with a transfer or a send still waiting, the
    // channel needs it to handle the outcome.
    if (list_.get() == list && !list->HasUnsent() && !inFlight_ && sendTask_ < 1) ReleaseList();
}

}  // namespace ipcam
