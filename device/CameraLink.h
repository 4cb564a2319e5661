#pragma once
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/ConnectionSettings.h"
#include "http/DeviceHttpChannel.h"
#include "core/Credentials.h"

class CameraRequestQueue;
struct CameraRequest;
namespace orvane {
class CIdentificationGate;
}

// The camera link of a device: the channel objects that carry its CGI requests (the HTTP
// channel, the device channel on it and the request list of the request in flight), the
// identification gate that watches the connection, and the ticket of the request in flight. It
// is handed the device's connection, credentials, CA file and request queue; answers and
// failures go to the call-backs it is given, which it calls only while it is alive.
class CameraLink {
public:
    typedef std::function<ipcam::OverrideResult(bool&, unsigned short, const char*, unsigned int)> ErrorCallback;
    struct Callbacks {
        ipcam::HttpResponseCallback answer;  // the answer of every request
        ErrorCallback getError;
        ErrorCallback postError;
    };

    CameraLink(int number, const ConnectionSettings& connection, const Credentials& credentials,
               const std::string& tlsCaFile, CameraRequestQueue& fifo, Callbacks callbacks);
    // The device channel goes first: it cancels its transfer and its pending send without call-back.
    ~CameraLink();
    CameraLink(const CameraLink&) = delete;
    CameraLink& operator=(const CameraLink&) = delete;

    // No call-back reaches the device any more (the device is going).
    void Detach() { token_.reset(); }

    // One request on a new request list; false when it was not taken.
    bool SendGet(const char* url, bool identification);
    bool SendPost(const std::string& url, const std::string& body, const ipcam::HttpResponseCallback& response);
    // Sends the head of the queue as the current request: false when nothing went out (no host, a
    // request list still held or the head already in flight, an identification that waits for
    // its retry time, or the channel did not take it). A request without a path is dropped.
    bool SendHead(const std::function<bool()>& identificationWaits, CameraRequest& current);
    // Empties the queue; the request in flight stays at its head (its answer or failure still has
    // to find it). dropped: each request that leaves, in queue order.
    void ClearQueue(const std::function<void(const CameraRequest&)>& dropped);
    // The answered or failed request leaves the queue when it still heads it.
    void RemoveHead(uint64_t ticket);
    // The answer call-back, bound to the link's life.
    ipcam::HttpResponseCallback BoundResponse();
    void ResetRequestList(bool done);
    // Deletes the channel objects and the request list; the request in flight is forgotten (it
    // keeps its place at the head and goes out again on the next channel).
    void Drop();

    // Tickets of the request in flight (0: none). Start marks one sent; repeats: its list sends
    // it again on failure.
    uint64_t Start(bool repeats);
    void Unsent();
    // The answered request's ticket, no longer in flight.
    uint64_t TakeAnswered();
    uint64_t InFlight() const { return sentTicket_; }
    bool Repeats() const { return sentRepeats_; }

    // The first answer on these channel objects: the addresses the connection really uses (the
    // peer's and ours); false after the first.
    bool TakeAddresses(std::string& peer, std::string& local);

    bool HoldsRequestList() const { return static_cast<bool>(requestList_); }
    bool HasChannelObjects() const { return deviceChannel_ != nullptr; }
    // Scheme of the device channel's last answer: 0 before the first, 1 http, 2 https.
    int WorkingScheme() const;
    // The HTTP status of the answer being handled (0 when the channel cannot tell).
    int LastAnswerStatus() const;

    // The connection observer: it reports an identification answer as a connection only once
    // the device has read it as a camera's.
    orvane::CIdentificationGate& Gate() { return *gate_; }

    // Inside an answer or error call-back of the channel (the channel objects must stay).
    bool InCallback() const { return callbackDepth_ != 0; }
    struct CallbackScope {
        explicit CallbackScope(CameraLink& link) : depth(link.callbackDepth_) { ++depth; }
        ~CallbackScope() { --depth; }
        int& depth;
    };

private:
    bool EnsureChannelObjects();
    bool InstallRequestList(const boost::shared_ptr<ipcam::CRequestList>& list);
    boost::shared_ptr<ipcam::CRequestList> NewRequestList();
    // The error call-back, bound to the link's life: once it is gone the failure is decided.
    ipcam::RequestErrorHook BoundError(const ErrorCallback& error);
    void OnRequestListDone(const boost::shared_ptr<ipcam::CRequestList>& list, bool done);

    const ConnectionSettings& connection_;
    const Credentials& credentials_;
    const std::string& tlsCaFile_;
    CameraRequestQueue& fifo_;
    Callbacks callbacks_;
    std::unique_ptr<orvane::CIdentificationGate> gate_;
    boost::shared_ptr<ipcam::CRequestList> requestList_;
    ipcam::IHttpChannel* httpChannel_ = nullptr;
    ipcam::CDeviceHttpChannel* deviceChannel_ = nullptr;
    // Bound call-backs hold a weak reference: once the link is detached or gone they do nothing.
    boost::shared_ptr<int> token_;
    uint64_t nextTicket_ = 0;
    uint64_t sentTicket_ = 0;
    bool sentRepeats_ = false;
    bool addressesPending_ = false;
    bool channelLogged_ = false;
    int callbackDepth_ = 0;
};
