#pragma once
// Test support for the RTSP session: the GStreamer test server as a peer process, a small subclass
// of the session handler that keeps what it is handed (frames, times, states, results, notes), an
// observer, and a poll loop that drives handlers the way the module's poll pass does
// (FillFdSets, poll, Perform, then the results are taken).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "rtsp/RtspCommandHandler.h"
#include "tests/common/Passes.h"
#include "tests/common/RtspTestServer.h"

namespace sessiontest {

inline std::string ClipPath() { return testsupport::RtspClipPath(); }
constexpr int kClipWidth = 160;
constexpr int kClipHeight = 120;
constexpr double kClipSeconds = 12.0;

// The test server as the session tests run it: audio in 20 ms packets, a session gone as soon as
// its --session-timeout has passed, and only the requests that passed the login check in its log.
class SessionServer : public testsupport::RtspTestServer {
public:
    bool Start(const std::vector<std::string>& extra = {}, const std::string& address = "127.0.0.1",
               const std::string& media = ClipPath()) {
        std::vector<std::string> flags = {"--media", media, "--audio-ptime", "20", "--timeout-grace", "0"};
        flags.insert(flags.end(), extra.begin(), extra.end());
        return RtspTestServer::Start(flags, address);
    }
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
        video.push_back(VideoFrameRecord{size, type, code, Seconds(t), static_cast<int32_t>(state), ++order_});
        if (keepBytes) annexB.append(reinterpret_cast<const char*>(videoBuffer.Data()), size);
    }
    void OnAudioFrame(uint32_t size, int32_t code, const struct timeval& t) override {
        audio.push_back(AudioFrameRecord{size, code, Seconds(t), static_cast<int32_t>(state), ++order_});
    }
    void OnVideoFrameTime(const struct timeval&, const struct timeval&, ext::FrameFlags) override { ++frameTimes; }
    void OnUserData(const uint8_t*, uint32_t length, const struct timeval&) override {
        ++userData;
        userDataBytes += length;
    }
    void OnDataActivity() override { ++activity; }
    void OnStateChanged(RtspSessionState, RtspSessionState to) override { states.push_back(static_cast<int32_t>(to)); }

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
    return testsupport::PassUntil([&] { Pass(handlers); }, done, std::chrono::milliseconds(timeoutMillis));
}

inline void RunFor(const std::vector<TestHandler*>& handlers, int millis) {
    testsupport::PassFor([&] { Pass(handlers); }, std::chrono::milliseconds(millis));
}

}  // namespace sessiontest
