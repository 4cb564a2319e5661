/*
 * Plays an RTSP stream and records what arrives, so that a test can judge frames and timing
 * afterwards. Start only sends the first request; each reply handler then sends the next one,
 * finding its receiver through a static registry keyed by client. Once reads are armed, AfterFrame
 * updates the track and asks for the next frame. The caller has to run the scheduler and call Poll
 * between passes, because Poll sends requests held until the connection is up and notices the end
 * of the stream. Failures are kept in error_, and Done reports either outcome.
 */
#pragma once
// A receiver on the streaming layer alone, driven the way the RTSP session code drives it:
// OPTIONS, DESCRIBE, a media session from the description, SETUP of every subsession, Register
// and getNextFrame on each read source, PLAY; then frames until the server ends the stream.
// Video NAL units are kept as Annex B, audio payloads counted; presentation times are checked
// against the wall clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "platform/streaming/GroupsockTransport.h"
#include "platform/streaming/MediaSession.h"
#include "platform/streaming/RtspClient.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/StreamsockTransport.h"
#include "platform/streaming/UsageEnvironment.h"
#include "tests/common/OffsetClock.h"

namespace livetest {

// The wall clock of the layer, a fixed offset ahead of the system's: times taken from it (before
// the first sender report) are easy to tell from the server's clock (after it).
using testsupport::OffsetClock;

class LiveReceiver {
public:
    // One subsession and its results. Its address is the client data of the pending read and its
    // buffer is the target, so a Track must stay where it is; the receiver therefore holds it by
    // unique_ptr.
    struct Track {
        LiveReceiver* owner = nullptr;
        // Belongs to the session, so it must not be used after Close. The counters stay readable.
        transport::TransportMediaSubsession* sub = nullptr;
        std::string medium;
        std::string codec;
        // A frame longer than these 512 KB is cut, and the missing bytes are added to truncated.
        std::vector<unsigned char> buffer = std::vector<unsigned char>(512 * 1024);
        uint64_t frames = 0;
        uint64_t bytes = 0;
        uint64_t truncated = 0;
        uint64_t durationMicros = 0;
        std::string annexB;
        // Presentation times: frames on the sender's clock and on ours, and how far each was
        // from the clock it should be on.
        uint64_t syncedFrames = 0;
        uint64_t unsyncedFrames = 0;
        // Zero-based index of the first frame on the sender's clock, -1 until there is one.
        int64_t firstSyncedFrame = -1;
        uint64_t syncedAfterUnsynced = 0;  // synced frames once a synced one had come (must stay synced)
        // Frames that fell back to the local clock after synchronization; a correct stream leaves
        // this at 0.
        uint64_t unsyncedAfterSynced = 0;
        double maxSyncedSkew = 0;
        double maxUnsyncedSkew = 0;
        bool flagSynced = false;  // ext::FrameFlags said so for the last frame
        // Frames where the flag delivered with the data and the subsession's own answer disagreed.
        uint64_t flagMismatches = 0;
        std::chrono::steady_clock::time_point lastFrame;
    };

    // The scheduler and the clock are kept by reference and must outlive the receiver.
    LiveReceiver(FdSetTaskScheduler& scheduler, const OffsetClock& clock, std::string url, bool tcp, bool reportFlag)
        : scheduler_(scheduler), clock_(clock), url_(std::move(url)), tcp_(tcp), reportFlag_(reportFlag) {
        env_ = BasicUsageEnvironment::createNew(scheduler_);
    }
    // The order matters: session, client and transport all use the environment, so it is reclaimed
    // last.
    ~LiveReceiver() {
        Close();
        transport_.reset();
        env_->reclaim();
    }
    // The registry, the tracks and the transport callbacks hold this object's address, so a copy
    // would not be reached by them.
    LiveReceiver(const LiveReceiver&) = delete;
    LiveReceiver& operator=(const LiveReceiver&) = delete;

    // True means only that the first request was issued. Later failures show up through Done and
    // Error.
    bool Start() {
        transport::ContentStreamUri uri;
        if (uri.ParseStreamAddress(url_) != 0) return Fail("bad URL " + url_);
        options_ = std::make_shared<transport::Options>("IP=V4,Protocol=tcp,RBuffSize=50000");
        auto onError = [this](int code, const std::string& text) {
            // Once the stream has ended, a dropped connection is expected and not an error.
            if (!finished_) Fail("transport error " + std::to_string(code) + ": " + text);
        };
        auto onStatus = [this](transport::EConnectionStatus s, transport::EConnectionErrorCode) {
            // Only notes the event; Poll sends the waiting requests later, outside the transport's
            // callback.
            if (s == transport::kConnectionUp) up_ = true;
        };
        if (tcp_)
            transport_ = std::make_shared<transport::StreamsockTransport>(*env_, uri, auth_, options_, onError, onStatus);
        else
            transport_ = std::make_shared<transport::GroupsockTransport>(*env_, uri, auth_, options_, onError, onStatus);
        client_ = transport::TransportRTSPClient::createNew(*env_, transport_, 0, "livetest");
        if (!client_) return Fail("no client");
        // Must come before the first command, whose reply handler looks the receiver up here.
        Registry()[client_] = this;
        client_->sendOptionsCommand(&OnOptions);
        return true;
    }

    // Before every pass: what the session code does once the transport is up.
    void Poll() {
        if (up_ && client_) {
            up_ = false;
            client_->SendPendingRequests();
        }
        if (!playing_ || finished_) return;
        // Starts false without tracks, so that an empty list does not count as all having said
        // BYE.
        bool allBye = !tracks_.empty();
        bool idle = true;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& t : tracks_) {
            allBye = allBye && t->sub->byeReceived();
            // Silence ends the run only if each track has had a frame and none came for more than
            // 1.5 seconds. A track that never receives one rules this out, and then BYE on all
            // tracks is needed.
            idle = idle && t->frames > 0 && now - t->lastFrame > std::chrono::milliseconds(1500);
        }
        if (allBye || idle) finished_ = true;
    }
    bool Done() const { return finished_ || !error_.empty(); }

    void Close() {
        if (client_) {
            // Unregistering first makes reply handlers that still run find no owner and return.
            Registry().erase(client_);
            if (session_) client_->sendTeardownCommand("", nullptr);
        }
        Medium::close(session_);
        // With the pointers cleared, the destructor's call after an explicit Close sends no second
        // TEARDOWN.
        session_ = nullptr;
        Medium::close(client_);
        client_ = nullptr;
    }

    const std::string& Error() const { return error_; }
    const std::string& Url() const { return url_; }
    bool Tcp() const { return tcp_; }
    std::vector<std::unique_ptr<Track>>& Tracks() { return tracks_; }
    // Gives the first track of that medium, or null if the description had none.
    Track* Find(const std::string& medium) {
        for (auto& t : tracks_)
            if (t->medium == medium) return t.get();
        return nullptr;
    }

private:
    bool Fail(const std::string& why) {
        // The first reason is kept, since later errors are often just its consequences. The false
        // result lets Start return the call directly.
        if (error_.empty()) error_ = why;
        return false;
    }
    static LiveReceiver* Owner(transport::TransportRTSPClient* client) {
        auto it = Registry().find(client);
        return it == Registry().end() ? nullptr : it->second;
    }
    // Reply handlers are plain functions that get only the client, hence this map. It has no lock,
    // so all receivers must run on one thread.
    static std::map<transport::TransportRTSPClient*, LiveReceiver*>& Registry() {
        static std::map<transport::TransportRTSPClient*, LiveReceiver*> registry;
        return registry;
    }

    static void OnOptions(transport::TransportRTSPClient* client, int code, char* text) {
        LiveReceiver* r = Owner(client);
        // The handler owns the reply text and frees it before any return, also when the receiver
        // is gone.
        delete[] text;
        if (!r) return;
        if (code != 0) {
            r->Fail("OPTIONS " + std::to_string(code));
            return;
        }
        client->sendDescribeCommand(&OnDescribe);
    }

    static void OnDescribe(transport::TransportRTSPClient* client, int code, char* text) {
        LiveReceiver* r = Owner(client);
        // Copied before the text is freed, because the session is built from it further down.
        std::string sdp = text ? text : "";
        delete[] text;
        if (!r) return;
        if (code != 0) {
            r->Fail("DESCRIBE " + std::to_string(code));
            return;
        }
        r->session_ = transport::TransportMediaSession::createNew(*r->env_, r->transport_, sdp.c_str());
        if (!r->session_ || !r->session_->hasSubsessions()) {
            r->Fail("no media in the description");
            return;
        }
        MediaSubsessionIterator it(*r->session_);
        while (transport::TransportMediaSubsession* sub = it.next()) {
            if (!sub->initiate(-1)) {
                r->Fail(std::string("initiate failed: ") + r->env_->lastError());
                return;
            }
            std::unique_ptr<Track> t(new Track);
            t->owner = r;
            t->sub = sub;
            t->medium = sub->mediumName();
            t->codec = sub->codecName();
            r->tracks_.push_back(std::move(t));
        }
        // Called only when all tracks exist, as the SETUP chain ends at the size of the list.
        r->SetupNext();
    }

    void SetupNext() {
        // One SETUP is under way at a time. With two tracks, indexes 0 and 1 each send one, and
        // the call with index 2 goes on to Register and PLAY.
        if (setupIndex_ < tracks_.size()) {
            Track& t = *tracks_[setupIndex_];
            client_->sendSetupCommand(t.sub->Record(), &OnSetup, false, transport_->StreamOverTcp(), false, true);
            return;
        }
        for (auto& t : tracks_) {
            t->sub->setReceiverReportFlag(reportFlag_);
            if (!t->sub->Register()) {
                Fail("Register failed");
                return;
            }
            t->lastFrame = std::chrono::steady_clock::now();
            // Reads are armed before PLAY is sent, so the first packets already find a reader.
            t->sub->readSource()->getNextFrame(t->buffer.data(), static_cast<unsigned>(t->buffer.size()), &AfterFrame,
                                               t.get(), nullptr, nullptr);
        }
        client_->sendPlayCommand("", &OnPlay);
    }

    static void OnSetup(transport::TransportRTSPClient* client, int code, char* text) {
        LiveReceiver* r = Owner(client);
        delete[] text;
        if (!r) return;
        if (code != 0) {
            r->Fail("SETUP " + std::to_string(code));
            return;
        }
        // Moves on only after success, so the index names the track whose SETUP is in flight.
        ++r->setupIndex_;
        r->SetupNext();
    }

    static void OnPlay(transport::TransportRTSPClient* client, int code, char* text) {
        LiveReceiver* r = Owner(client);
        delete[] text;
        if (!r) return;
        if (code != 0) {
            r->Fail("PLAY " + std::to_string(code));
            return;
        }
        // From here on Poll looks for the end of the stream.
        r->playing_ = true;
    }

    static void AfterFrame(void* clientData, unsigned frameSize, unsigned truncated, struct timeval pt,
                           unsigned duration, struct timeval, ext::FrameFlags flags) {
        Track* t = static_cast<Track*>(clientData);
        LiveReceiver* r = t->owner;
        ++t->frames;
        t->bytes += frameSize;
        t->truncated += truncated;
        t->durationMicros += duration;
        t->lastFrame = std::chrono::steady_clock::now();
        if (t->medium == "video") {
            // Frames arrive without a start code, so one is put in front of each to make the
            // recording valid Annex B.
            static const unsigned char kStart[4] = {0, 0, 0, 1};
            t->annexB.append(reinterpret_cast<const char*>(kStart), 4);
            t->annexB.append(reinterpret_cast<const char*>(t->buffer.data()), frameSize);
        }
        const double ptSeconds = double(pt.tv_sec) + double(pt.tv_usec) / 1e6;
        const double realNow = double(OffsetClock::SystemWallNanos()) / 1e9;
        const bool synced = t->sub->hasBeenSynchronizedUsingRTCP();
        if (synced != flags.Has(ext::FrameFlags::kSynchronized)) ++t->flagMismatches;
        if (synced) {
            // The frame has already been counted, so the index is one less: 0 if the very first
            // frame was synchronized.
            if (t->firstSyncedFrame < 0) t->firstSyncedFrame = int64_t(t->frames - 1);
            ++t->syncedFrames;
            t->maxSyncedSkew = std::max(t->maxSyncedSkew, std::fabs(ptSeconds - realNow));
        } else {
            ++t->unsyncedFrames;
            if (t->firstSyncedFrame >= 0) ++t->unsyncedAfterSynced;
            // Before synchronization the times come from the shifted clock. With an offset of 3600
            // seconds they should lie an hour ahead of the system's time.
            const double local = realNow + double(r->clock_.WallOffset()) / 1e9;
            t->maxUnsyncedSkew = std::max(t->maxUnsyncedSkew, std::fabs(ptSeconds - local));
        }
        // A read delivers a single frame, so the next must be requested here. It comes last
        // because it hands the buffer over to be overwritten.
        t->sub->readSource()->getNextFrame(t->buffer.data(), static_cast<unsigned>(t->buffer.size()), &AfterFrame, t,
                                           nullptr, nullptr);
    }

    FdSetTaskScheduler& scheduler_;
    const OffsetClock& clock_;
    std::string url_;
    bool tcp_;
    bool reportFlag_;
    BasicUsageEnvironment* env_ = nullptr;
    Authenticator auth_;
    std::shared_ptr<transport::Options> options_;
    std::shared_ptr<transport::ITransport> transport_;
    transport::TransportRTSPClient* client_ = nullptr;
    transport::TransportMediaSession* session_ = nullptr;
    std::vector<std::unique_ptr<Track>> tracks_;
    size_t setupIndex_ = 0;
    bool up_ = false;
    bool playing_ = false;
    bool finished_ = false;
    std::string error_;
};

}  // namespace livetest
