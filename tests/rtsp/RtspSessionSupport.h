#pragma once
// Test support for the RTSP session: the GStreamer server of tests/rtsp/rtsp_session_server.py as
// a peer process, a small subclass of the session handler that keeps what it is handed (frames,
// times, states, results, notes), an observer, and a poll loop that drives handlers the way the
// module's poll pass does (FillFdSets, poll, Perform, then the results are taken).

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "rtsp/RtspCommandHandler.h"
#include "tests/common/PeerProcess.h"

namespace sessiontest {

inline std::string SourcePath(const std::string& rel) { return std::string(KORIDU_SOURCE_DIR) + "/" + rel; }
// 12 s of 160x120 H.264 with B-frames at 10 frames/s and G.711 mu-law audio at 8 kHz.
inline std::string ClipPath() { return SourcePath("tests/streaming/media/h264_pcmu_160x120.mov"); }
constexpr int kClipWidth = 160;
constexpr int kClipHeight = 120;
constexpr double kClipSeconds = 12.0;

class SessionServer {
public:
    ~SessionServer() { Stop(); }

    bool Start(const std::vector<std::string>& extra = {}, const std::string& address = "127.0.0.1",
               const std::string& media = ClipPath()) {
        address_ = address;
        dir_ = testsupport::MakeTempDir("rtspsession");
        log_ = dir_ + "/server.log";
        std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/rtsp/rtsp_session_server.py"),
                                         "--media", media, "--address", address};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!proc_.Start(argv, log_)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
    // Kills the server at once.
    void Kill() { proc_.Stop(std::chrono::milliseconds(0)); }
    int Port() const { return port_; }
    std::string Url(const std::string& path = "/test", const std::string& userInfo = "",
                    const std::string& scheme = "rtsp") const {
        return scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") + address_ + ":" + std::to_string(port_) +
               path;
    }
    std::string Log() const { return testsupport::ReadTextFile(log_); }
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
    std::string address_;
    std::string dir_;
    std::string log_;
    int port_ = 0;
};

class TestObserver : public ipcam::IErrorStatus {
public:
    struct Error {
        int32_t code;
        std::string text;
    };
    void OnTransportError(int32_t code, const std::string& text) override { errors.push_back(Error{code, text}); }
    void OnTransportStatus(int32_t device, int32_t value) override { statuses.push_back(std::make_pair(device, value)); }
    bool HasError(int32_t code) const {
        return std::any_of(errors.begin(), errors.end(), [code](const Error& e) { return e.code == code; });
    }
    std::vector<Error> errors;
    std::vector<std::pair<int32_t, int32_t>> statuses;
};

inline double Seconds(const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Writes what it is handed: the Annex B bytes of every video frame, audio frame sizes and times,
// every state change and every result the session leaves (taken and cleared like the input does).
class TestHandler : public TarvoRtspCommandHandler {
public:
    struct VideoFrameRecord {
        uint32_t size;
        uint8_t type;
        int32_t code;
        double time;
        int32_t state;
        uint64_t order;
    };
    struct AudioFrameRecord {
        uint32_t size;
        int32_t code;
        double time;
        int32_t state;
        uint64_t order;
    };

    TestHandler(int32_t device = 1, int32_t input = 0, int32_t stream = 0, ipcam::IErrorStatus* obs = nullptr)
        : TarvoRtspCommandHandler(device, input, stream, obs) {}
    ~TestHandler() override { Stop(); }

    // Sets the stream URI as the input would, then starts.
    bool Open(const std::string& uri) {
        if (streamUri.ParseStreamAddress(uri) != 0) return false;
        Start();
        return true;
    }

    int32_t GetWidth() override { return width; }
    int32_t GetHeight() override { return height; }
    void OnVideoFrame(uint32_t size, uint8_t type, int32_t code, uint8_t, const struct timeval& t) override {
        video.push_back(VideoFrameRecord{size, type, code, Seconds(t), state, ++order_});
        if (keepBytes) annexB.append(reinterpret_cast<const char*>(videoBuffer.Data()), size);
    }
    void OnAudioFrame(uint32_t size, int32_t code, const struct timeval& t) override {
        audio.push_back(AudioFrameRecord{size, code, Seconds(t), state, ++order_});
    }
    void OnVideoFrameTime(const struct timeval&, const struct timeval&, ext::FrameFlags) override { ++frameTimes; }
    void OnUserData(const uint8_t*, uint32_t length, const struct timeval&) override {
        ++userData;
        userDataBytes += length;
    }
    void OnDataActivity() override { ++activity; }
    void OnStateChanged(int32_t, int32_t to) override { states.push_back(to); }

    // What the input does after every Perform.
    void TakeResults() {
        if (result.code != 0) {
            results.push_back(result);
            result = RtspResult();
        }
        while (!messages.empty()) {
            notes.push_back(messages.front());
            messages.pop_front();
        }
    }
    bool HasResult(int32_t code) const {
        return std::any_of(results.begin(), results.end(), [code](const RtspResult& r) { return r.code == code; });
    }
    std::string ResultTexts() const {
        std::string s;
        for (const RtspResult& r : results) s += "[" + std::to_string(r.code) + "] " + r.text + "\n";
        return s;
    }

    int32_t width = kClipWidth;
    int32_t height = kClipHeight;
    bool keepBytes = true;
    std::vector<VideoFrameRecord> video;
    std::vector<AudioFrameRecord> audio;
    std::string annexB;
    std::vector<int32_t> states;
    std::vector<RtspResult> results;
    std::vector<std::string> notes;
    unsigned frameTimes = 0;
    unsigned userData = 0;
    uint64_t userDataBytes = 0;
    unsigned activity = 0;

private:
    uint64_t order_ = 0;
};

// One poll pass over the handlers: FillFdSets, poll (at most waitMillis), Perform, results.
inline void Pass(const std::vector<TestHandler*>& handlers, int waitMillis = 10) {
    ipcam::DescriptorSet set;
    for (TestHandler* h : handlers) h->FillFdSets(set);
    if (set.Wait(waitMillis) < 0) set.ClearReady();
    for (TestHandler* h : handlers) {
        h->Perform(set);
        h->TakeResults();
    }
}

inline bool RunUntil(const std::vector<TestHandler*>& handlers, const std::function<bool()>& done,
                     int timeoutMillis = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pass(handlers);
    }
    return true;
}

inline void RunFor(const std::vector<TestHandler*>& handlers, int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < deadline) Pass(handlers);
}

}  // namespace sessiontest
