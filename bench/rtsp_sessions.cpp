// CPU cost of receiving RTSP: 1, 16 and 64 concurrent sessions of a 1080p H.264 clip from one
// GStreamer RTSP server, all in this process and one poll loop (interleaved TCP, frames assembled
// by the H.264 handler and handed to a session that only counts them), beside
// `ffmpeg -rtsp_transport tcp -i URL -c copy -f null -` on the same mount in the same run.
// Prints CPU seconds (user + system) per second of stream received, and the ratio to ffmpeg's.
//
// The clip (10 s, 1920x1080, 25 frames/s, B-frames) is encoded once with ffmpeg and kept in
// $TMPDIR (or /tmp) as koridu_bench_1080p.mov; KORIDU_BENCH_CLIP names another one.
//
//   bench_rtsp_sessions            full run
//   bench_rtsp_sessions --smoke    one session for a few seconds (also KORIDU_BENCH_SMOKE=1)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/RtspCommandHandler.h"
#include "tests/common/PeerProcess.h"

namespace {

// Deadlines and wall times use a monotonic clock, so a change of system time can neither cut a run
// short nor distort its length.
typedef std::chrono::steady_clock Watch;

constexpr int kClipSeconds = 10;
constexpr int kClipFps = 25;

// User and system time added up, in seconds: 1 s 250000 us user plus 0 s 500000 us system gives
// 1.75.
double CpuSeconds(const struct rusage& u) {
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
           double(u.ru_stime.tv_usec) / 1e6;
}
// RUSAGE_SELF covers every thread of this process but no other process, so the server's and
// ffmpeg's work stays out of the session figures.
double SelfCpu() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// An empty file counts as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string ClipPath() {
    if (const char* given = std::getenv("KORIDU_BENCH_CLIP")) return given;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/koridu_bench_1080p.mov";
}

bool MakeClip(const std::string& path) {
    // An existing file is taken as it is. RunSessions() turns frames into seconds with kClipFps,
    // so a clip of another frame rate would skew the results.
    if (Exists(path)) return true;
    std::printf("encoding %s once (1080p, %d s) ...\n", path.c_str(), kClipSeconds);
    std::fflush(stdout);
    // Encoding goes to a neighbouring name and is renamed when complete, so an interrupted run
    // leaves no half-written clip that Exists() would accept later. The name still ends in .mov
    // because ffmpeg picks the container from the extension.
    const std::string part = path + ".part.mov";
    const int rc = testsupport::RunCommand(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=" + std::to_string(kClipFps), "-t", std::to_string(kClipSeconds), "-c:v",
         "libx264", "-preset", "veryfast", "-bf", "2", "-g", std::to_string(kClipFps), "-b:v", "4M", "-maxrate", "5M",
         "-bufsize", "4M", "-pix_fmt", "yuv420p", part});
    if (rc != 0 || rename(part.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "bench_rtsp_sessions: ffmpeg could not make the clip (%d)\n", rc);
        unlink(part.c_str());
        return false;
    }
    return true;
}

class Server {
public:
    ~Server() { proc_.Stop(std::chrono::milliseconds(500)); }
    bool Start(const std::string& clip) {
        dir_ = testsupport::MakeTempDir("bench-rtsp");
        log_ = dir_ + "/server.log";
        if (!proc_.Start({"/usr/bin/python3", std::string(KORIDU_SOURCE_DIR) + "/tests/rtsp/rtsp_session_server.py",
                          "--media", clip, "--address", "127.0.0.1"},
                         log_))
            return false;
        // The server reports its port through the log: a line "PORT 8554" sets port_ to 8554. The
        // whole log is read again every 50 ms until such a line appears.
        const auto deadline = Watch::now() + std::chrono::seconds(30);
        while (Watch::now() < deadline) {
            std::istringstream in(testsupport::ReadTextFile(log_));
            std::string line;
            while (std::getline(in, line))
                if (line.compare(0, 5, "PORT ") == 0) port_ = atoi(line.c_str() + 5);
            if (port_ > 0) return true;
            // A server that has already exited fails the start at once instead of using up the 30
            // seconds.
            if (!proc_.Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/test";
    }
    void Cleanup() {
        // The server is stopped first because its log lies in the directory being removed.
        proc_.Stop(std::chrono::milliseconds(500));
        testsupport::RemoveTree(dir_);
    }

private:
    testsupport::PeerProcess proc_;
    std::string dir_;
    std::string log_;
    int port_ = 0;
};

// A session that counts what it is handed, as the input would before sending it on.
class CountingSession : public TarvoRtspCommandHandler {
public:
    explicit CountingSession(int device) : TarvoRtspCommandHandler(device, 0, 0, nullptr) {}
    // Stop() runs while the object is still a CountingSession; in the base destructor, virtual
    // calls would no longer reach the overrides below.
    ~CountingSession() override { Stop(); }
    int32_t GetWidth() override { return 1920; }
    int32_t GetHeight() override { return 1080; }
    void OnVideoFrame(uint32_t size, uint8_t, int32_t, uint8_t, const struct timeval&) override {
        ++frames;
        bytes += size;
        last = Watch::now();
    }
    void OnAudioFrame(uint32_t, int32_t, const struct timeval&) override {}
    void OnVideoFrameTime(const struct timeval&, const struct timeval&, ext::FrameFlags) override {}

    uint64_t frames = 0;
    uint64_t bytes = 0;
    // Meaningful only once frames is above 0; RunSessions() checks that before measuring the idle
    // time.
    Watch::time_point last{};
};

// One line of results. For several sessions, frames and streamSeconds are sums: 16 sessions of 250
// frames give 4000 frames and 160 stream seconds.
struct Row {
    int sessions = 0;
    uint64_t frames = 0;
    double streamSeconds = 0;
    double cpu = 0;
    double wall = 0;
    int errors = 0;
};

Row RunSessions(const Server& server, int count, int seconds) {
    Row row;
    row.sessions = count;
    std::vector<std::unique_ptr<CountingSession>> sessions;
    // Read before the sessions exist, so connecting and setting up count towards the cost.
    const double cpu0 = SelfCpu();
    const auto start = Watch::now();
    for (int i = 0; i < count; ++i) {
        sessions.emplace_back(new CountingSession(i + 1));
        sessions.back()->streamUri.ParseStreamAddress(server.Url("rtspt"));
        sessions.back()->Start();
    }
    const auto deadline = start + std::chrono::seconds(seconds + 20);
    ipcam::DescriptorSet set;
    const auto stopAt = start + std::chrono::seconds(seconds);
    while (Watch::now() < deadline) {
        set.Clear();
        // At most 100 ms per wait, so the end conditions below are tested even when nothing
        // arrives. A negative timeout from a session leaves this limit unchanged.
        int64_t wait = 100000;
        for (auto& s : sessions) {
            s->FillFdSets(set);
            const int64_t next = s->NextTimeoutMicros();
            if (next >= 0) wait = std::min(wait, next);
        }
        // Microseconds are rounded up to milliseconds: 1500 becomes 2 and 1 becomes 1. Rounding
        // down would turn short waits into 0 and spin, adding CPU time to the measurement. After a
        // failed wait, the ready marks are cleared before Perform() sees the set.
        if (set.Wait(static_cast<int>((wait + 999) / 1000)) < 0) set.ClearReady();
        for (auto& s : sessions) {
            s->Perform(set);
            if (IsRtspErrorCode(s->result.code)) ++row.errors;
            // Reset after reading, so one error is not counted again in the next round; messages
            // are dropped so they do not pile up.
            s->result = RtspResult();
            s->messages.clear();
        }
        // Done once every session has had frames and none came for a while (the clip ended),
        // or at the time limit of a short run.
        const auto now = Watch::now();
        // Applies to the smoke run only, as a full run has seconds equal to kClipSeconds and ends
        // through the idle test.
        if (now >= stopAt && seconds < kClipSeconds) break;
        bool ended = true;
        // One session without any frame keeps the loop going until the deadline.
        for (auto& s : sessions)
            ended = ended && s->frames > 0 && now - s->last > std::chrono::milliseconds(1500);
        if (ended) break;
    }
    for (auto& s : sessions) row.frames += s->frames;
    // Destroyed before the CPU time is read, so teardown is included.
    sessions.clear();
    row.cpu = SelfCpu() - cpu0;
    row.wall = std::chrono::duration<double>(Watch::now() - start).count();
    row.streamSeconds = double(row.frames) / kClipFps;
    return row;
}

// ffmpeg copying the same mount to nothing; its own CPU time from wait4.
Row RunFfmpeg(const Server& server, int seconds) {
    Row row;
    row.sessions = 1;
    const std::string url = server.Url("rtsp");
    const std::string limit = std::to_string(seconds);
    const auto start = Watch::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
               url.c_str(), "-t", limit.c_str(), "-c", "copy", "-f", "null", "-", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit skips the stdio buffers inherited from the parent, and
        // status 127 is recorded as an error below.
        _exit(127);
    }
    // With streamSeconds left at 0, main() gets a reference of 0 and the ratios print as "-".
    if (pid < 0) return row;
    int status = 0;
    struct rusage u {};
    // Bounded: a stuck ffmpeg is killed.
    const auto deadline = start + std::chrono::seconds(seconds + 20);
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &u)) == 0 && Watch::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(pid, SIGKILL);
        // This blocking wait reaps the killed child and fills in its CPU time.
        wait4(pid, &status, 0, &u);
        row.errors = 1;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        row.errors = 1;
    }
    row.cpu = CpuSeconds(u);
    row.wall = std::chrono::duration<double>(Watch::now() - start).count();
    // Seconds and frames come from the requested limit, not from a count: 3 seconds give 75
    // frames.
    row.streamSeconds = seconds;
    row.frames = static_cast<uint64_t>(seconds) * kClipFps;
    return row;
}

// The ratio is cut to six characters, not rounded: 1.234567 prints as 1.2345x. A reference of 0
// prints "-", as for ffmpeg's own row.
void Print(const char* name, const Row& r, double reference) {
    const double perStream = r.streamSeconds > 0 ? r.cpu / r.streamSeconds : 0;
    std::printf("%-22s %8d %9llu %10.1f %8.3f %8.1f %16.5f %10s\n", name, r.sessions,
                static_cast<unsigned long long>(r.frames), r.streamSeconds, r.cpu, r.wall, perStream,
                reference > 0 ? (std::to_string(perStream / reference).substr(0, 6) + "x").c_str() : "-");
    if (r.errors) std::printf("%-22s   %d error result(s)\n", "", r.errors);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    // An empty value or "0" leaves smoke mode off; the command-line option can still turn it on.
    if (const char* env = std::getenv("KORIDU_BENCH_SMOKE")) smoke = *env && std::strcmp(env, "0") != 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;

    const std::string clip = ClipPath();
    if (!MakeClip(clip)) return 1;
    Server server;
    if (!server.Start(clip)) {
        std::fprintf(stderr, "bench_rtsp_sessions: the RTSP server did not start\n");
        return 1;
    }
    const int seconds = smoke ? 3 : kClipSeconds;
    std::printf("1080p H.264 %d frames/s, interleaved TCP, %s\n", kClipFps, smoke ? "smoke run" : "whole clip");
    std::printf("%-22s %8s %9s %10s %8s %8s %16s %10s\n", "", "sessions", "frames", "stream-s", "cpu-s", "wall-s",
                "cpu-s/stream-s", "vs ffmpeg");
    // Runs first because each session row is printed against its cost per stream second.
    const Row ffmpeg = RunFfmpeg(server, seconds);
    const double reference = ffmpeg.streamSeconds > 0 ? ffmpeg.cpu / ffmpeg.streamSeconds : 0;
    Print("ffmpeg -c copy", ffmpeg, 0);
    std::vector<int> counts = smoke ? std::vector<int>{1} : std::vector<int>{1, 16, 64};
    for (int n : counts) {
        const Row row = RunSessions(server, n, seconds);
        Print(("session handler x" + std::to_string(n)).c_str(), row, reference);
    }
    server.Cleanup();
    return 0;
}
