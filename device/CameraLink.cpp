/*
 * Sends the request at the head of the queue over HTTP, one at a time, and ties each answer to its
 * request by a ticket. SendHead stamps the head with a fresh ticket, puts it into a new request
 * list and installs that on the channels, which are made on first use. The ticket stays in flight
 * until TakeAnswered, Unsent or Drop clears it; a head whose ticket is set back to 0 can go out
 * again. Call-backs first check that token_ is still alive, so they do nothing once the link is
 * gone.
 */
#include "device/CameraLink.h"

#include <curl/curl.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <exception>
#include <vector>

#include "device/CameraRequest.h"
#include "device/IdentificationGate.h"
#include "device/RequestTable.h"
#include "http/CurlHttpChannel.h"
#include "http/RetrySchedule.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "core/Log.h"

namespace {

const char kAcceptedStatuses[] = "AcceptHttpCode=204, AcceptHttpCode=404";

}  // namespace

// No channel is made here; that waits for the first send. token_ matters by its lifetime alone:
// the call-backs hold weak references to it and never read its number.
CameraLink::CameraLink(int number, const ConnectionSettings& connection, const Credentials& credentials,
                       const std::string& tlsCaFile, CameraRequestQueue& fifo, Callbacks callbacks)
    : connection_(connection),
      credentials_(credentials),
      tlsCaFile_(tlsCaFile),
      fifo_(fifo),
      callbacks_(std::move(callbacks)),
      gate_(new orvane::CIdentificationGate(number)),
      token_(boost::make_shared<int>(number)) {}

CameraLink::~CameraLink() {
    // The token goes first, so a call-back that fires during the teardown finds the link gone. The
    // device channel was given pointers to the HTTP channel and the gate, so it is deleted before
    // both.
    token_.reset();
    if (requestList_) requestList_->DetachCompletion();
    delete deviceChannel_;
    deviceChannel_ = nullptr;
    delete httpChannel_;
    httpChannel_ = nullptr;
    requestList_.reset();
    gate_.reset();
}

int CameraLink::WorkingScheme() const { return deviceChannel_ ? deviceChannel_->GetWorkingScheme() : 0; }

int CameraLink::LastAnswerStatus() const {
    // The channel hands over the body only; the status of the transfer just completed is still on
    // its handle.
    const ipcam::CCurlHttpChannel* curl = dynamic_cast<const ipcam::CCurlHttpChannel*>(httpChannel_);
    // The cast also gives null when there is no channel yet or when it is not a curl one.
    if (!curl || !curl->GetHandle()) return 0;
    long status = 0;
    if (curl_easy_getinfo(curl->GetHandle(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    // Curl gives 0 when no response has arrived, so 0 means "no status" here; values of 1000 and
    // more are treated the same way.
    return status > 0 && status < 1000 ? static_cast<int>(status) : 0;
}

void CameraLink::Drop() {
    // Detached before it is released, because the channel may hold its own reference and could
    // still complete the list.
    if (requestList_) requestList_->DetachCompletion();
    requestList_.reset();
    // The device channel first: it cancels its transfer and its pending send without call-back.
    delete deviceChannel_;
    deviceChannel_ = nullptr;
    delete httpChannel_;
    httpChannel_ = nullptr;
    // The cancelled request keeps its place at the head and goes out on the next channel.
    sentTicket_ = 0;
    sentRepeats_ = false;
    addressesPending_ = false;
}

uint64_t CameraLink::Start(bool repeats) {
    // A new number for each send, so a late answer to an earlier send does not match a head that
    // has been sent again.
    sentTicket_ = ++nextTicket_;
    sentRepeats_ = repeats;
    return sentTicket_;
}

void CameraLink::Unsent() {
    sentTicket_ = 0;
    sentRepeats_ = false;
}

uint64_t CameraLink::TakeAnswered() {
    // Read before Unsent clears it. A second call returns 0, which RemoveHead ignores.
    const uint64_t ticket = sentTicket_;
    Unsent();
    return ticket;
}

bool CameraLink::TakeAddresses(std::string& peer, std::string& local) {
    // The addresses are handed out once for each new channel; further calls return false and leave
    // both strings as they were.
    if (!addressesPending_ || !httpChannel_) return false;
    addressesPending_ = false;
    peer = httpChannel_->GetPrimaryAddress();
    local = httpChannel_->GetLocalAddress();
    return true;
}

bool CameraLink::SendHead(const std::function<bool()>& identificationWaits, CameraRequest& current) {
    // One request at a time: the next one goes out once the list of the last one has completed.
    if (HoldsRequestList()) return false;
    const std::string& host = connection_.host;
    if (host.empty()) return false;
    // The queue must not be empty here; the caller has to make sure of it.
    CameraRequest& head = fifo_.front();
    if (head.ticket != 0 && head.ticket == InFlight()) return false;
    if (head.requestId == RequestId::GetInfo && identificationWaits()) return false;
    const std::string url = BuildRequestUrl(head);
    if (url.empty()) {
        LogMessage(75, "Device(%s): Request %d has no path - dropped.", host.c_str(), head.requestId);
        // Dropped, as it could never be sent and would block everything behind it. The next
        // request has to wait for another call.
        fifo_.pop_front();
        return false;
    }
    current = head;
    LogMessage(0, "Device(%s): Preparing request - %s.", host.c_str(), url.c_str());
    // Only an identification sent as a GET is marked as repeating, in line with the restart policy
    // SendGet gives it.
    const uint64_t ticket = Start(head.method != 2 && head.requestId == RequestId::GetInfo);
    // The copy in current was taken before the ticket existed, so both are stamped, and before the
    // hand-over, so a call-back finds them matching.
    head.ticket = ticket;
    current.ticket = ticket;
    const bool handed = head.method == 2 ? SendPost(url, head.body, BoundResponse())
                                         : SendGet(url.c_str(), head.requestId == RequestId::GetInfo);
    if (!handed) {
        Unsent();
        // The head is looked up again by its ticket, since the queue may have changed during the
        // hand-over. Ticket 0 lets a later call send it again.
        if (!fifo_.empty() && fifo_.front().ticket == ticket) fifo_.front().ticket = 0;
        return false;
    }
    return true;
}

void CameraLink::ClearQueue(const std::function<void(const CameraRequest&)>& dropped) {
    // A request in flight keeps its place, so that its answer still finds it. With three queued
    // and the first in flight, two are reported as dropped and one remains.
    const bool keepHead = sentTicket_ != 0 && !fifo_.empty() && fifo_.front().ticket == sentTicket_;
    // Reported while still in the queue, so the call-back must not change the queue itself.
    for (size_t i = keepHead ? 1 : 0; i < fifo_.size(); ++i) dropped(fifo_[i]);
    if (keepHead) {
        CameraRequest head = fifo_.front();
        fifo_.clear();
        fifo_.push_back(head);
    } else {
        fifo_.clear();
    }
}

void CameraLink::RemoveHead(uint64_t ticket) {
    // Requests not yet sent carry ticket 0 as well, so a 0 must not remove anything.
    if (ticket != 0 && !fifo_.empty() && fifo_.front().ticket == ticket) fifo_.pop_front();
}

ipcam::HttpResponseCallback CameraLink::BoundResponse() {
    boost::weak_ptr<int> alive = token_;
    const ipcam::HttpResponseCallback answer = callbacks_.answer;
    return [alive, answer](const char* data, unsigned int length) {
        return alive.lock() ? answer(data, length) : false;
    };
}

boost::shared_ptr<ipcam::CRequestList> CameraLink::NewRequestList() {
    boost::weak_ptr<int> alive = token_;
    // The plain pointer is used only after the token check, and the destructor lets go of the
    // token before anything else.
    CameraLink* self = this;
    return boost::make_shared<ipcam::CRequestList>(
        [alive, self](const boost::shared_ptr<ipcam::CRequestList>& list, bool done) {
            if (alive.lock()) self->OnRequestListDone(list, done);
        });
}

ipcam::RequestErrorHook CameraLink::BoundError(const ErrorCallback& error) {
    boost::weak_ptr<int> alive = token_;
    return [alive, error](bool& retry, unsigned short code, const char* data, unsigned int length) {
        if (!alive.lock()) {
            // With the link gone nobody is left to decide, so the retry is refused and the
            // decision marked as made.
            retry = false;
            return ipcam::kOverrideDecided;
        }
        return error(retry, code, data, length);
    };
}

bool CameraLink::EnsureChannelObjects() {
    if (deviceChannel_) return true;
    ipcam::IHttpChannel* channel = nullptr;
    try {
        channel = CreateHttpChannel("cURL", PlainCredentials(credentials_.UserName(), credentials_.Password()), 3,
                                    kAcceptedStatuses);
    } catch (const std::exception& e) {
        LogMessage(75, "Device(%s): HTTP channel not made: %s", connection_.host.c_str(), e.what());
    }
    if (!channel) {
        // Logged once for a run of failures, as each send tries again; a channel that is made
        // resets this.
        if (!channelLogged_) LogMessage(75, "Device(%s): HTTP channel not available.", connection_.host.c_str());
        channelLogged_ = true;
        return false;
    }
    channelLogged_ = false;
    if (!tlsCaFile_.empty()) channel->SetTlsCaFile(tlsCaFile_);
    delete httpChannel_;
    httpChannel_ = channel;
    RetrySchedule retry(&GetSecondsPerConnect);
    gate_->SetName(connection_.host);
    delete deviceChannel_;
    // The device channel works on the HTTP channel and the gate through plain pointers, so both
    // must exist before it and outlive it.
    deviceChannel_ = new ipcam::CDeviceHttpChannel(connection_, retry, httpChannel_, GetDelayedExecutor(), gate_.get());
    addressesPending_ = true;
    return true;
}

bool CameraLink::InstallRequestList(const boost::shared_ptr<ipcam::CRequestList>& list) {
    int result = ipcam::kListRefused;
    try {
        result = deviceChannel_->SetRequestList(list);
    } catch (const ipcam::ScheduledTaskLimitReached& e) {
        LogMessage(75, "Device(%s): Request not sent (%s); trying again in the next pass.", connection_.host.c_str(),
                   e.what());
        // The link does not keep this list, so its completion must not call back.
        list->DetachCompletion();
        return false;
    }
    if (result != ipcam::kListInstalled) {
        // Never added to a list the channel is still finishing: a fresh list goes next pass.
        if (result == ipcam::kListRefused)
            LogMessage(75, "Device(%s): Request not sent (timer limit); trying again in the next pass.",
                       connection_.host.c_str());
        list->DetachCompletion();
        return false;
    }
    // Held only once installed. While it is held SendHead sends nothing, and OnRequestListDone
    // accepts no other list.
    requestList_ = list;
    return true;
}

bool CameraLink::SendGet(const char* url, bool identification) {
    if (!url || !EnsureChannelObjects()) return false;
    boost::shared_ptr<ipcam::CRequestList> list = NewRequestList();
    // A failed identification restarts its list, while other requests give up and leave the
    // outcome to the error call-back.
    list->AddGet(url, identification ? ipcam::kPolicyRestartList : ipcam::kPolicyGiveUp, BoundResponse(),
                 ipcam::kRequestBack, BoundError(callbacks_.getError));
    return InstallRequestList(list);
}

bool CameraLink::SendPost(const std::string& url, const std::string& body, const ipcam::HttpResponseCallback& response) {
    if (!EnsureChannelObjects()) return false;
    // The headers come from the HTTP channel, so the channels must be made first.
    boost::shared_ptr<ipcam::SPostHeadersAndBody> post = boost::make_shared<ipcam::SPostHeadersAndBody>(
        httpChannel_->CreateHeaders(std::vector<std::string>()), body);
    boost::shared_ptr<ipcam::CRequestList> list = NewRequestList();
    list->AddPost(url.c_str(), ipcam::kPolicyGiveUp, response, ipcam::kRequestBack, post,
                  BoundError(callbacks_.postError));
    return InstallRequestList(list);
}

void CameraLink::OnRequestListDone(const boost::shared_ptr<ipcam::CRequestList>& list, bool done) {
    // A late completion of a list the link no longer holds changes nothing.
    if (!list || list != requestList_) return;
    // A list dropped with its request unsent (a refused timer): the head goes out again.
    if (list->HasUnsent() && sentTicket_ != 0) {
        // Cleared on the head and in the link alike, so that SendHead no longer takes the request
        // for one in flight.
        if (!fifo_.empty() && fifo_.front().ticket == sentTicket_) fifo_.front().ticket = 0;
        Unsent();
    }
    // Released in either case: a list the channel has let go of never takes another request.
    ResetRequestList(true);
    (void)done;
}

void CameraLink::ResetRequestList(bool done) {
    if (done) requestList_.reset();
}
