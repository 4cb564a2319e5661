// The streaming layer alone against GStreamer's RTSP server: H.264 with PCMU, H.265, PCMA and
// L16, each over interleaved TCP and over UDP, all sessions at once in one scheduler. Video must
// decode (ffprobe) at the clip's size and frame count, audio must arrive payload by payload, and
// RTCP must work both ways: the server's sender reports move presentation times onto its clock,
// and the server sees our receiver reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveReceiver.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RtspTestServer.h"

using livetest::LiveReceiver;
using livetest::OffsetClock;

namespace {

constexpr int kClipFrames = 50;       // 2 s at 25 frames/s
constexpr int kClipWidth = 160;
constexpr int kClipHeight = 120;
constexpr int kAudioPayloads = 100;   // 2 s in 20 ms packets
constexpr int64_t kClockOffsetNanos = 1000LL * 1000000000LL;

std::string Source(const std::string& rel) { return std::string(KORIDU_SOURCE_DIR) + "/" + rel; }

struct Case {
    const char* mount;
    bool tcp;
    bool reportFlag;  // reports over the RTSP connection (what "RR_override" asks for)
};

// Two sessions per clip; the H.265 one over TCP keeps the report flag off to show that nothing
// is reported over the connection then.
const Case kCases[] = {
    {"/h264pcmu", true, true}, {"/h264pcmu", false, false}, {"/h265", true, false}, {"/h265", false, false},
    {"/pcma", true, true},     {"/pcma", false, false},     {"/l16", true, true},   {"/l16", false, false},
};

struct Result {
    Case c;
    std::string error;
    struct Track {
        std::string medium, codec;
        uint64_t frames = 0, bytes = 0, truncated = 0, durationMicros = 0;
        uint64_t synced = 0, unsynced = 0, unsyncedAfterSynced = 0, flagMismatches = 0;
        double maxSyncedSkew = 0, maxUnsyncedSkew = 0;
        bool synchronizedAtEnd = false;
        bool bye = false;
        uint32_t rtcpSsrc = 0;
        uint64_t reportsSent = 0;
        uint64_t senderReports = 0;
        uint64_t lost = 0;
        std::string annexBPath;
    };
    std::vector<Track> tracks;
    const Track* Find(const std::string& medium) const {
        for (const Track& t : tracks)
            if (t.medium == medium) return &t;
        return nullptr;
    }
};

class LiveMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(testsupport::MakeTempDir("livemedia"));
        results_ = new std::vector<Result>();
        serverLog_ = new std::string();
        programLog_ = new std::string();
        programOut_ = new std::string();
        Run();
    }
    static void TearDownTestSuite() {
        testsupport::RemoveTree(*dir_);
        delete dir_;
        delete results_;
        delete serverLog_;
        delete programLog_;
        delete programOut_;
    }

    static void Run() {
        testsupport::RtspTestServer server;
        if (!server.Start({"--h264", Source("tests/streaming/media/h264_pcm_160x120.mkv"), "--h265",
                           Source("tests/streaming/media/h265_160x120.mkv"), "--rtcp-interval", "400"},
                          "127.0.0.1", std::chrono::seconds(20))) {
            setupError_ = "server gave no port: " + server.Log();
            return;
        }
        const int port = server.Port();

        // The receiver program on its own, beside the sessions of this process.
        testsupport::PeerProcess program;
        const std::string programLog = *dir_ + "/receive.log";
        *programOut_ = *dir_ + "/program";
        program.Start({LIVE_RECEIVE_PATH, "rtsp://127.0.0.1:" + std::to_string(port) + "/h265", "--udp", "--seconds",
                       "12", "--out", *programOut_},
                      programLog);

        OffsetClock clock(kClockOffsetNanos);
        ipcam::SetClockSource(&clock);
        FdSetTaskScheduler* scheduler = FdSetTaskScheduler::createNew();
        {
            std::vector<std::unique_ptr<LiveReceiver>> receivers;
            for (const Case& c : kCases) {
                const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + c.mount;
                receivers.emplace_back(new LiveReceiver(*scheduler, clock, url, c.tcp, c.reportFlag));
                receivers.back()->Start();
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            for (;;) {
                bool all = true;
                for (auto& r : receivers) {
                    r->Poll();
                    all = all && r->Done();
                }
                if (all || std::chrono::steady_clock::now() > end) break;
                scheduler->runOnce(20000);
            }
            for (size_t i = 0; i < receivers.size(); ++i) {
                LiveReceiver& r = *receivers[i];
                Result res;
                res.c = kCases[i];
                res.error = r.Done() ? r.Error() : "timed out: " + r.Error();
                for (auto& t : r.Tracks()) {
                    Result::Track o;
                    o.medium = t->medium;
                    o.codec = t->codec;
                    o.frames = t->frames;
                    o.bytes = t->bytes;
                    o.truncated = t->truncated;
                    o.durationMicros = t->durationMicros;
                    o.synced = t->syncedFrames;
                    o.unsynced = t->unsyncedFrames;
                    o.unsyncedAfterSynced = t->unsyncedAfterSynced;
                    o.flagMismatches = t->flagMismatches;
                    o.maxSyncedSkew = t->maxSyncedSkew;
                    o.maxUnsyncedSkew = t->maxUnsyncedSkew;
                    o.synchronizedAtEnd = t->sub->hasBeenSynchronizedUsingRTCP();
                    o.bye = t->sub->byeReceived();
                    o.rtcpSsrc = t->sub->rtcpInstance()->ssrc();
                    o.reportsSent = t->sub->rtcpInstance()->Stats().reportsSent;
                    o.senderReports = t->sub->rtcpInstance()->Stats().senderReports;
                    o.lost = t->sub->rtpSource()->ReceiverStats().lost;
                    if (t->medium == "video") {
                        o.annexBPath = *dir_ + "/" + std::to_string(i) + (t->codec == "H265" ? ".h265" : ".h264");
                        testsupport::WriteTextFile(o.annexBPath, t->annexB);
                    }
                    res.tracks.push_back(o);
                }
                results_->push_back(res);
            }
            // Let the last receiver reports and the TEARDOWNs go out before the server goes.
            for (auto& r : receivers) r->Close();
            for (int i = 0; i < 5; ++i) scheduler->runOnce(20000);
        }
        delete scheduler;
        ipcam::SetClockSource(nullptr);
        for (int i = 0; i < 100 && program.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        program.Stop(std::chrono::milliseconds(500));
        programStatus_ = program.ExitStatus();
        *programLog_ = testsupport::ReadTextFile(programLog);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Stop();
        *serverLog_ = server.Log();
    }

    static std::string Label(const Result& r) { return std::string(r.c.mount) + (r.c.tcp ? " over TCP" : " over UDP"); }

    // Decoded frames and picture size of an Annex B file.
    static bool Probe(const std::string& path, int& frames, int& width, int& height) {
        const std::string out = path + ".probe";
        int rc = testsupport::RunCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                          "-show_entries", "stream=width,height,nb_read_frames", "-of",
                                          "default=noprint_wrappers=1", path},
                                         out);
        if (rc != 0) return false;
        frames = width = height = -1;
        std::istringstream in(testsupport::ReadTextFile(out));
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "width=") == 0) width = atoi(line.c_str() + 6);
            if (line.compare(0, 7, "height=") == 0) height = atoi(line.c_str() + 7);
            if (line.compare(0, 15, "nb_read_frames=") == 0) frames = atoi(line.c_str() + 15);
        }
        return frames >= 0;
    }

    static size_t ServerLines(const std::string& fragment) {
        size_t n = 0;
        std::istringstream in(*serverLog_);
        std::string line;
        while (std::getline(in, line))
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }

    void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

    static std::string* dir_;
    static std::vector<Result>* results_;
    static std::string* serverLog_;
    static std::string* programLog_;
    static std::string* programOut_;
    static int programStatus_;
    static std::string setupError_;
};

std::string* LiveMedia::dir_ = nullptr;
std::vector<Result>* LiveMedia::results_ = nullptr;
std::string* LiveMedia::serverLog_ = nullptr;
std::string* LiveMedia::programLog_ = nullptr;
std::string* LiveMedia::programOut_ = nullptr;
int LiveMedia::programStatus_ = -1;
std::string LiveMedia::setupError_;

TEST_F(LiveMedia, EverySessionPlaysToTheEnd) {
    ASSERT_EQ(sizeof kCases / sizeof kCases[0], results_->size());
    for (const Result& r : *results_) {
        for (const auto& t : r.tracks)
            printf("%-22s %-5s %-4s frames %4llu bytes %6llu on our clock %3llu then on the sender's %4llu "
                   "(skew %.3f s) SRs %llu RRs %llu BYE %d\n",
                   Label(r).c_str(), t.medium.c_str(), t.codec.c_str(), (unsigned long long)t.frames,
                   (unsigned long long)t.bytes, (unsigned long long)t.unsynced, (unsigned long long)t.synced,
                   t.maxSyncedSkew, (unsigned long long)t.senderReports, (unsigned long long)t.reportsSent, t.bye);
        EXPECT_EQ("", r.error) << Label(r);
        const size_t media = std::string(r.c.mount) == "/h264pcmu" ? 2u : 1u;
        EXPECT_EQ(media, r.tracks.size()) << Label(r);
        for (const auto& t : r.tracks) EXPECT_EQ(0u, t.truncated) << Label(r) << " " << t.medium;
    }
}

TEST_F(LiveMedia, VideoDecodesAtTheClipSizeAndFrameCount) {
    int checked = 0;
    for (const Result& r : *results_) {
        const Result::Track* v = r.Find("video");
        if (!v) continue;
        ++checked;
        EXPECT_EQ(std::string(r.c.mount) == "/h265" ? "H265" : "H264", v->codec) << Label(r);
        int frames = 0, width = 0, height = 0;
        ASSERT_TRUE(Probe(v->annexBPath, frames, width, height)) << Label(r);
        EXPECT_EQ(kClipWidth, width) << Label(r);
        EXPECT_EQ(kClipHeight, height) << Label(r);
        // A frame or two at the start may be missed; nothing more, and nothing invented.
        EXPECT_GE(frames, kClipFrames - 3) << Label(r);
        EXPECT_LE(frames, kClipFrames) << Label(r);
        EXPECT_EQ(0u, v->lost) << Label(r);
    }
    EXPECT_EQ(4, checked);
}

TEST_F(LiveMedia, AudioArrivesOnePayloadPerFrame) {
    int checked = 0;
    for (const Result& r : *results_) {
        const Result::Track* a = r.Find("audio");
        if (!a) continue;
        ++checked;
        const std::string mount = r.c.mount;
        const char* codec = mount == "/h264pcmu" ? "PCMU" : mount == "/pcma" ? "PCMA" : "L16";
        EXPECT_EQ(codec, a->codec) << Label(r);
        const uint64_t bytesPerPayload = a->codec == "L16" ? 320 : 160;  // 20 ms at 8 kHz
        EXPECT_GE(a->frames, uint64_t(kAudioPayloads - 2)) << Label(r);
        EXPECT_LE(a->frames, uint64_t(kAudioPayloads)) << Label(r);
        EXPECT_EQ(a->frames * bytesPerPayload, a->bytes) << Label(r);
        // Durations add up to the audio received.
        EXPECT_EQ(a->frames * 20000, a->durationMicros) << Label(r);
    }
    EXPECT_EQ(6, checked);
}

TEST_F(LiveMedia, SenderReportsMovePresentationTimesToTheServersClock) {
    int switched = 0;
    for (const Result& r : *results_) {
        for (const auto& t : r.tracks) {
            // A stream whose first sender report came before its first packet is on the sender's
            // clock from the start; the others show the switch.
            if (t.unsynced > 0 && t.synced > 0) ++switched;
            const std::string what = Label(r) + " " + t.medium;
            EXPECT_GT(t.senderReports, 0u) << what;
            EXPECT_TRUE(t.synchronizedAtEnd) << what;
            EXPECT_GT(t.synced, 0u) << what;
            // Once on the sender's clock, always on it.
            EXPECT_EQ(0u, t.unsyncedAfterSynced) << what;
            EXPECT_EQ(0u, t.flagMismatches) << what;
            // On the sender's clock the times are the server's wall clock; before, ours (which runs
            // 1000 s ahead).
            EXPECT_LT(t.maxSyncedSkew, 2.0) << what;
            if (t.unsynced) {
                EXPECT_LT(t.maxUnsyncedSkew, 2.0) << what;
            }
        }
    }
    EXPECT_GE(switched, 3);
}

TEST_F(LiveMedia, ServerSeesReceiverReports) {
    for (const Result& r : *results_) {
        for (const auto& t : r.tracks) {
            const std::string what = Label(r) + " " + t.medium;
            const std::string rr = std::string("RTCP ") + r.c.mount + " 201 " + std::to_string(t.rtcpSsrc);
            const std::string sdes = std::string("RTCP ") + r.c.mount + " 202 " + std::to_string(t.rtcpSsrc);
            if (!r.c.tcp || r.c.reportFlag) {
                EXPECT_GT(t.reportsSent, 0u) << what;
                EXPECT_GT(ServerLines(rr), 0u) << what << "\n" << *serverLog_;
                EXPECT_GT(ServerLines(sdes), 0u) << what;
            } else {
                // Over the RTSP connection only with the report flag.
                EXPECT_EQ(0u, t.reportsSent) << what;
                EXPECT_EQ(0u, ServerLines(rr)) << what;
            }
        }
    }
}

// The receiver program (the same receiver in a process of its own) plays a clip to its end.
TEST_F(LiveMedia, ReceiverProgramPlaysAClip) {
    EXPECT_EQ(0, programStatus_) << *programLog_;
    EXPECT_NE(std::string::npos, programLog_->find("TRACK video H265 frames ")) << *programLog_;
    EXPECT_NE(std::string::npos, programLog_->find(" bye 1")) << *programLog_;
    int frames = 0, width = 0, height = 0;
    ASSERT_TRUE(Probe(*programOut_ + ".h265", frames, width, height)) << *programLog_;
    EXPECT_EQ(kClipWidth, width);
    EXPECT_GE(frames, kClipFrames - 3);
    EXPECT_LE(frames, kClipFrames);
}

}  // namespace
