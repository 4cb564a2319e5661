#pragma once
// Test support for the RTSP client and its transports: the GStreamer test server as a peer
// process, and one session (scheduler, environment, transport, client, subsession records)
// driven by a plain select loop the way the module's poll pass drives it.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "platform/streaming/GroupsockTransport.h"
#include "platform/streaming/RtspClient.h"
#include "platform/streaming/Scheduler.h"
#include "platform/streaming/SdpSession.h"
#include "platform/streaming/StreamsockTransport.h"
#include "platform/streaming/UsageEnvironment.h"
#include "tests/common/PeerProcess.h"

namespace rtsptest {

inline std::string SourcePath(const std::string& rel) { return std::string(KORIDU_SOURCE_DIR) + "/" + rel; }
inline std::string ClipPath() { return SourcePath("tests/streaming/media/h264_pcmu_160x120.mov"); }

// GStreamer's RTSP server (tests/streaming/rtsp_server.py) on 127.0.0.1 with a free port.
class TestServer {
public:
    ~TestServer() { Stop(); }

    bool Start(const std::vector<std::string>& extra = {}) {
        dir_ = testsupport::MakeTempDir("rtspsrv");
        log_ = dir_ + "/server.log";
        std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/streaming/rtsp_server.py"),
                                         "--media", ClipPath()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!proc_.Start(argv, log_)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : Lines("PORT ")) {
                port_ = atoi(line.c_str() + 5);
                if (port_ > 0) return true;
            }
            if (!proc_.Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop() {
        proc_.Stop(std::chrono::milliseconds(500));
        if (!dir_.empty()) {
            testsupport::RemoveTree(dir_);
            dir_.clear();
        }
    }
    // Kills the server at once (no grace).
    void Kill() { proc_.Stop(std::chrono::milliseconds(0)); }
    int Port() const { return port_; }
    std::string Url(const std::string& path = "/test", const std::string& userInfo = "") const {
        return "rtsp://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string Log() const { return testsupport::ReadTextFile(log_); }
    // Log lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        return out;
    }
    size_t Count(const std::string& fragment) const {
        size_t n = 0;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line))
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }

private:
    testsupport::PeerProcess proc_;
    std::string dir_;
    std::string log_;
    int port_ = 0;
};

struct Reply {
    int code;
    std::string text;
};

struct Media {
    std::shared_ptr<transport::SubsessionRecord> record = std::make_shared<transport::SubsessionRecord>();
    std::string medium;
    int payloadType = -1;
    uint64_t rtp = 0;
    uint64_t rtcp = 0;
    uint64_t wrongPayloadType = 0;
    uint64_t bytes = 0;
};

// One session in its own scheduler (or a shared one).
class Session {
public:
    explicit Session(FdSetTaskScheduler* shared = nullptr) {
        if (shared) {
            scheduler_ = shared;
        } else {
            scheduler_ = FdSetTaskScheduler::createNew();
            ownScheduler_ = true;
        }
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
    }
    ~Session() {
        Close();
        transport_.reset();
        env_->reclaim();
        if (ownScheduler_) delete scheduler_;
    }

    // kind: 1 interleaved (StreamsockTransport), 2 UDP (GroupsockTransport).
    bool Create(const std::string& url, int kind, const std::string& optionText = "IP=V4,Protocol=tcp,RBuffSize=50000",
                const std::string& user = "", const std::string& password = "") {
        transport::ContentStreamUri uri;
        if (uri.ParseStreamAddress(url) != 0) return false;
        options_ = std::make_shared<transport::Options>(optionText);
        authenticator_.setUsernameAndPassword(user, password);
        auto onError = [this](int code, const std::string& text) { errors.push_back(Reply{code, text}); };
        auto onStatus = [this](transport::EConnectionStatus s, transport::EConnectionErrorCode e) {
            statuses.push_back(std::make_pair(static_cast<int>(s), static_cast<int>(e)));
            if (s == transport::kConnectionUp) upReported_ = true;
        };
        if (kind == 2)
            transport_ = std::make_shared<transport::GroupsockTransport>(*env_, uri, authenticator_, options_, onError,
                                                                          onStatus);
        else
            transport_ = std::make_shared<transport::StreamsockTransport>(*env_, uri, authenticator_, options_,
                                                                           onError, onStatus);
        client_ = transport::TransportRTSPClient::createNew(*env_, transport_, 0, "rtsptest");
        if (!client_) return false;
        Registry()[client_] = this;
        return true;
    }

    void Close() {
        if (client_) {
            Registry().erase(client_);
            Medium::close(client_);
            client_ = nullptr;
        }
    }

    // One pass: what the owner does after a status 2 (send the held requests), then select and
    // perform.
    void Pass(int waitMillis = 20) {
        SendPendingIfUp();
        scheduler_->runOnce(static_cast<int64_t>(waitMillis) * 1000);
    }
    void SendPendingIfUp() {
        if (upReported_ && autoSendPending) {
            upReported_ = false;
            if (client_) pendingSent += client_->SendPendingRequests();
        }
    }

    bool RunUntil(const std::function<bool()>& done, int timeoutMillis = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pass();
        }
        return true;
    }
    void RunFor(int millis) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (std::chrono::steady_clock::now() < deadline) Pass();
    }

    // Waits for the next reply (or failure) of a request.
    bool Await(size_t count, int timeoutMillis = 10000) {
        return RunUntil([&] { return replies.size() >= count; }, timeoutMillis);
    }

    static void OnReply(transport::TransportRTSPClient* client, int code, char* text) {
        auto it = Registry().find(client);
        if (it != Registry().end()) it->second->replies.push_back(Reply{code, text ? text : ""});
        delete[] text;
    }

    // OPTIONS, DESCRIBE, a SETUP per media (interleaved when tcp), PLAY. False at the first
    // failure (the replies tell which).
    bool Play(bool tcp, Authenticator* auth = nullptr) {
        size_t n = replies.size();
        client_->sendOptionsCommand(&OnReply, auth);
        if (!Await(n + 1) || replies.back().code != 0) return false;
        client_->sendDescribeCommand(&OnReply, auth);
        if (!Await(n + 2) || replies.back().code != 0) return false;
        sdp.Parse(replies.back().text);
        for (const transport::SdpMedia& m : sdp.Media()) {
            Media media;
            media.medium = m.Medium();
            media.payloadType = m.PayloadType();
            media.record->controlUrl = sdp.MediaUrl(m, client_->BaseUrl());
            media_.push_back(media);
        }
        for (size_t i = 0; i < media_.size(); ++i) {
            Media* m = &media_[i];
            m->record->onRtp = [m](unsigned char* data, unsigned length) {
                ++m->rtp;
                m->bytes += length;
                if (length < 12 || (data[1] & 0x7F) != m->payloadType) ++m->wrongPayloadType;
            };
            m->record->onRtcp = [m](unsigned char*, unsigned) { ++m->rtcp; };
            const size_t before = replies.size();
            if (!client_->sendSetupCommand(m->record, &OnReply, false, tcp)) return false;
            if (!Await(before + 1) || replies.back().code != 0) return false;
        }
        const size_t before = replies.size();
        client_->sendPlayCommand("", &OnReply);
        return Await(before + 1) && replies.back().code == 0;
    }

    uint64_t TotalRtp() const {
        uint64_t n = 0;
        for (const Media& m : media_) n += m.rtp;
        return n;
    }

    transport::TransportRTSPClient* client() { return client_; }
    const std::shared_ptr<transport::ITransport>& transport() { return transport_; }
    std::vector<Media>& media() { return media_; }
    FdSetTaskScheduler* scheduler() { return scheduler_; }
    UsageEnvironment* env() { return env_; }

    std::vector<Reply> replies;
    std::vector<Reply> errors;
    std::vector<std::pair<int, int>> statuses;
    transport::SdpSession sdp;
    bool autoSendPending = true;
    unsigned pendingSent = 0;

    static std::map<transport::TransportRTSPClient*, Session*>& Registry() {
        static std::map<transport::TransportRTSPClient*, Session*> registry;
        return registry;
    }

private:
    FdSetTaskScheduler* scheduler_ = nullptr;
    bool ownScheduler_ = false;
    BasicUsageEnvironment* env_ = nullptr;
    std::shared_ptr<transport::Options> options_;
    Authenticator authenticator_;
    std::shared_ptr<transport::ITransport> transport_;
    transport::TransportRTSPClient* client_ = nullptr;
    std::vector<Media> media_;
    bool upReported_ = false;
};

}  // namespace rtsptest
