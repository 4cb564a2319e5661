// Live streams into one module: for 16, 64 and 255 simulated cameras (255 is every device number
// the module has) streaming H.264 with G.711 audio over RTSP, interleaved in TCP and over UDP, the
// module's CPU seconds per stream-second and resident memory per stream, beside ffmpeg reading the
// same streams over the same transport (-c copy -f null, one process per stream) and GStreamer
// (rtspsrc ! fakesink, one process with a branch per stream) in the same run. The module runs in
// the stand-in host program (build/host), so its CPU and memory are that process's, less a run of
// the same length without cameras. 255 cameras over UDP hold about 1,300 descriptors (an RTSP
// connection and two RTP/RTCP pairs each), far more than select could watch.
//
// Every frame delivered, per run: every camera's video and audio reached the host, each input's
// frame count matches what its stream sent over the time it streamed (the simulator sends its
// clips at a fixed rate; a frame or two either way for the B-frames at the ends), the kernel
// dropped no datagram on any of the module's UDP sockets, and the module logged no drop.
//
// Start-up (KORIDU_BENCH_STARTS, 10 in the full run, at the largest camera count): the host
// started that many times against the same simulators; per start the time from the host's start to the last camera's
// first video frame (by the frames' own time stamps) and the configuration documents the host
// received. KORIDU_BENCH_HOST and KORIDU_BENCH_MODULE run another build's host and module (an
// earlier commit's, for a before-and-after figure).
//
//   bench_live_streams            16, 64 and 255 cameras over TCP, 16 and 64 over UDP, 640x360, 30 s
//                                 each, and ten starts of 255 cameras
//   bench_live_streams --smoke    2 cameras, TCP and UDP, 6 s, and one start (also KORIDU_BENCH_SMOKE=1)
//   KORIDU_BENCH_CAMERAS=1,4 KORIDU_BENCH_SECONDS=60 KORIDU_BENCH_TRANSPORTS=udp
//   KORIDU_BENCH_PROFILE=single_1080p   (1080p main streams, made on first use; the full run keeps
//                                        the 640x360 clip: 255 cameras at 1080p and 4 Mbit/s, with
//                                        255 ffmpeg beside them, are too much for a shared machine)
//   KORIDU_BENCH_TRANSPORTS=none KORIDU_BENCH_STARTS=10   (only the starts)
//   KORIDU_BENCH_GSTREAMER=0            (no GStreamer column)
//
// Where the time per packet goes: perf record on the host with 64 cameras over TCP (20 s, the
// 640x360 clip, about 45 RTP packets per stream-second: 15 pictures, most in one packet, and 25
// audio packets), the module's CPU per stream-second divided by that, split by the profile's share:
//
//   part                                                before µs/packet   after µs/packet
//   walks over every device, input and RTSP scheduler            27             20
//     per pass (FillFdSets, ProcessFdSets, Perform,
//     OnTimer, alarm times, the cameras' alarm addresses)
//   the wait over every descriptor (ppoll, tcp_poll)             23              7
//   wake-ups (task switches)                                     15              3
//   clock readings (clock_gettime per object and packet)         14              1
//   TCP receive and the rest of the kernel                       16             14
//   RTP/RTSP receive, depacketising, frames to the host          12             11
//   allocation, copies, the stand-in host's record store          7              6
//   the rest                                                       7              6
//   total (module CPU s per stream-second 0.0054 -> 0.0031)     121             68
//
// The cuts: one clock reading for the pass's work before its wait and one after it; after a pass
// that found sockets ready the next begins no sooner than 4 ms later, so that a pass takes a few
// milliseconds of packets instead of one or two (the walks and the wait are per pass, and there
// were about 870 passes a second); the alarm addresses parsed only when they change. Most of what
// is left is per pass and grows with the cameras: the descriptor list and the walks rebuilt from
// every object (an incremental list and epoll would cut them next), then the receive path itself.
//
// The pass, cut again: the same profile (64 cameras over TCP, 15 s; the host beside this round's
// earlier build, with the receive path's own cuts of the round in the later one), its shares
// times each build's module CPU from one side-by-side run of 20 s:
//
//   part                                                before µs/packet   after µs/packet
//   walks over devices, inputs and RTSP schedulers               12.0            5.7
//   the wait (ppoll, sock_poll, tcp_poll)                         4.4            4.5
//   wake-ups (task switches)                                      1.7            1.9
//   TCP receive and the rest of the kernel                       11.3           12.6
//   RTP/RTSP receive, depacketising, frames to the host           5.4            7.1
//   allocation, copies, the stand-in host's record store          4.0            4.2
//   the rest (clock readings included)                            6.4            5.8
//   total (module CPU s per stream-second 0.00203 -> 0.00188)    45.1           41.8
//
// The walks were mostly cache misses: every pass touched every device, input, RTSP session and
// scheduler (at 16 cameras about 360 µs a pass, a fifth of it the walks, another fifth the two
// sleeps per pass and the wait, for about three packets). Now a device with no descriptor
// ready, no scheduler task or trigger due and no timed state pending (motion, alarms, outputs,
// PTZ) is left out of the pass altogether: the manager keeps its descriptor range and what it
// said of its work side by side, watches the descriptors its last FillFdSets added, and takes
// every device again when anything may have reached one outside the walk (host messages,
// posted calls, libcurl, timers, alarms) or a new second begins. The streaming scheduler keeps
// its descriptor list between changes and no longer allocates per pass. Side by side in one
// run (module CPU s per stream-second, earlier -> this build; ratio to ffmpeg):
//
//   16 TCP  0.00407 -> 0.00258 (0.38 -> 0.30)      16 UDP  0.00363 -> 0.00370 (0.37 -> 0.36)
//   64 TCP  0.00203 -> 0.00188 (0.22 -> 0.18)      64 UDP  0.00294 -> 0.00235 (0.27 -> 0.26)
//   255 TCP 0.00209 -> 0.00147 (0.21 -> 0.15)   every frame delivered in each run
//
// Over UDP the wait is now the largest part (a quarter at 16 cameras: ppoll over five
// descriptors per camera): epoll over the same list, kept between passes, is the next cut.
//
// The receive path, the same 64 cameras (per RTP packet; µs from the profile's share as above):
//
//   part                                                before             after
//   RTP/RTSP receive, depacketising, frames (TCP; UDP)   9.1; 7.8 µs        7.8; 7.3 µs
//   allocation and copies (TCP; UDP)                      3.7; 4.1 µs        2.8; 3.1 µs
//   system calls (TCP recv; UDP recvmmsg)                 0.91; 0.89         0.91; 0.89
//   heap allocations of the receive path                  2.8                0.06
//   payload copies, socket to host (TCP video; audio)     6; 5               4; 3
//
// A readable connection was already read in one block a pass (a pass finds about 0.2 packets a
// connection); each read was copied into the splitter's buffer, which built three handler
// wrappers on the heap per read and copied a handler per packet, and the RTP source copied every
// payload once more. Now the connection receives into the splitter's buffer, the frames are split
// there, and the source depacketises the receiver's packet in place; reads start at 4 KiB and grow
// while they come back full, so resident memory per stream stays about 300 KiB. The receive path
// still allocates per RTCP packet (its parsing and timer); per frame the stand-in host's record
// store makes two allocations and the pass about one. Module CPU per stream-second over five runs
// each beside ffmpeg: TCP 0.0023 -> 0.0020 (0.24 -> 0.22 of ffmpeg), UDP 0.0025 -> 0.0026 (0.29 ->
// 0.28): the run-to-run spread on the shared machine (0.0017-0.0032) is larger than the cut.
//
// The pass interval, 4 ms -> 8 ms: at 16 cameras a pass found about three packets, and the sleep,
// the wait and the walk are paid per pass. Side by side (the same tree with each interval,
// alternating, two runs of 20 s each, module CPU s per stream-second and ratio to ffmpeg):
//
//   16 TCP  0.00353, 0.00335 (0.33, 0.29) -> 0.00213, 0.00266 (0.25, 0.24)
//   16 UDP  0.00354, 0.00347 (0.42, 0.36) -> 0.00196, 0.00275 (0.23, 0.25)
//   64 TCP  0.00166, 0.00192 (0.19, 0.19) -> 0.00143, 0.00179 (0.19, 0.18)
//   64 UDP  0.00182, 0.00240 (0.22, 0.24) -> 0.00146, 0.00181 (0.18, 0.19)
//
// every frame delivered in each run. The cost: a frame reaches the host up to 8 ms after it
// arrived instead of 4 (its time stamps do not change).
//
// The wait on epoll: each RTSP session's scheduler keeps its sockets (RTSP, and the RTP and RTCP
// pairs over UDP) in an epoll instance of its own, and the pass keeps those instances in one of
// its own, registered once per instance (an instance under a reused number comes with a new
// identity and is registered afresh); poll(2) gets the rest (libcurl's sockets, the alarm
// server) and that one descriptor. At 16 cameras over UDP the wait went from about 100
// descriptors to 2. The same profile as above at 16 cameras over UDP (perf cpu-clock, 15 s; the
// share of the host's CPU by part, before -> after):
//
//   the wait (ppoll, epoll, the sockets' poll)            28.6 % -> 18.1 %
//   wake-ups (the pause between passes, task switches)      7.6 %  ->  9.6 %
//   UDP receive in the kernel (recvmmsg)                   11.9 %  -> 12.1 %
//   walks over devices, inputs and schedulers              12.2 %  -> 15.1 %
//   RTP receive, depacketising, frames to the host         12.0 %  -> 14.7 %
//   allocation, copies, the stand-in host's record store    8.5 %  ->  7.0 %
//   the rest                                               18.9 %  -> 23.6 %
//
// With about 45 RTP packets per stream-second, 16 UDP went from about 64 to about 54 µs of CPU
// per packet (most of it per pass: a pass at 16 cameras takes about six packets). Side by side,
// the earlier build and this one alternating, 20 s each (module CPU s per stream-second, ratio
// to ffmpeg): 16 UDP 0.00351, 0.00284, 0.00301 (0.26, 0.26, 0.25) -> 0.00239, 0.00264, 0.00243
// (0.21, 0.22, 0.23); 16 TCP 0.00316, 0.00300 (0.23, 0.24) -> 0.00307, 0.00321 (0.23, 0.25): one
// connection per camera gains nothing from the nesting. The same round took the heap allocations
// per frame to none (the stand-in host's two per record, the frame pool's, the empty message
// batch of every pass) and the three dynamic_casts per frame out; RTCP still allocates.
//
// The full run on that tree (30 s per row, 640x360 with G.711 audio; module / ffmpeg / GStreamer
// CPU s per stream-second, ratio, module resident KiB per stream; every frame delivered, no
// datagram dropped):
//
//   tcp 16   0.00334 / 0.01136 / 0.01129   0.29   356      udp 16   0.00263 / 0.00980 / 0.00703   0.27   380
//   tcp 64   0.00201 / 0.01005 / 0.00855   0.20   306      udp 64   0.00184 / 0.00988 / 0.00558   0.19   322
//   tcp 255  0.00179 / 0.00920 / 0.00759   0.19   295
//   ten starts of 255 cameras: all streaming, last first frame 1.88 / 2.36 / 2.53 s, 5 documents each
//
// At 16 cameras the figure sat at a quarter of ffmpeg's, above or below it from run to run.
//
// The pass interval, 8 ms -> 16 ms, and the sessions' epoll instance asked first. A profile at 16
// cameras over TCP (perf, 15 s) found about a third of the host's CPU paid per pass (the pause
// between passes 9 %, ppoll 6.5 %, epoll_wait 5 %, the walks) and a quarter in the receive's
// acknowledgement (on loopback the sender's handling of the ACK runs in the reader's system call:
// one per read, so one per socket and pass). poll(2) over the pass's epoll instance looked
// through every ready session's instance, and epoll_wait then did it again: now epoll_wait goes
// first, and when it finds something poll(2) gets only the other descriptors, without waiting.
// The interval alone, three builds alternating, two runs of 20 s each (ratio to ffmpeg):
//
//   16 TCP   8 ms 0.26, 0.27    12 ms 0.25, 0.23    16 ms 0.18, 0.20
//   16 UDP   8 ms 0.24, 0.25    12 ms 0.18, 0.19    16 ms 0.18, 0.16
//
// Both cuts against the earlier build, alternating (module CPU s per stream-second, ratio):
// 16 TCP 0.00419, 0.00422 (0.24, 0.25) -> 0.00317, 0.00288 (0.21, 0.20); 16 UDP 0.00352, 0.00354
// (0.23, 0.23) -> 0.00247, 0.00234 (0.18, 0.19); three more runs of 30 s: TCP 0.21, 0.21, 0.23,
// UDP 0.20, 0.19, 0.20. At 1080p (KORIDU_BENCH_PROFILE=single_1080p, 30 s; module / ffmpeg,
// ratio, module resident KiB per stream): 16 TCP 0.00310 / 0.01378, 0.22, 677; 16 UDP 0.00289 /
// 0.01373, 0.21, 657; 64 TCP 0.00246 / 0.01130, 0.22, 625; 64 UDP 0.00208 / 0.01098, 0.19, 602
// (before the cuts: 16 TCP 0.29, 16 UDP 0.31). A frame now reaches the host up to 16 ms after it
// arrived, under a frame's time at 60 a second; requests and host messages still cut the pause
// short. The full run on that tree (as above):
//
//   tcp 16   0.00201 / 0.00880 / 0.00934   0.23   361      udp 16   0.00110 / 0.00417 / 0.00278   0.26   366
//   tcp 64   0.00114 / 0.00698 / 0.00867   0.16   284      udp 64   0.00143 / 0.00971 / 0.00593   0.15   310
//   tcp 255  0.00168 / 0.00910 / 0.00775   0.18   297
//   ten starts of 255 cameras: all streaming, last first frame 1.90 / 2.26 / 2.54 s, 5 documents each
//
// The 16 UDP row's ffmpeg figure (0.0042) is well under what it was in every other 16 UDP run that
// day (0.0075-0.0153), the module's too: the shared machine was quieter for that row. A second
// full run, the same tree:
//
//   tcp 16   0.00218 / 0.01075 / 0.01104   0.20   388      udp 16   0.00174 / 0.00754 / 0.00677   0.23   367
//   tcp 64   0.00169 / 0.00855 / 0.00517   0.20   303      udp 64   0.00122 / 0.00945 / 0.00582   0.13   306
//   tcp 255  0.00147 / 0.00823 / 0.00789   0.18   286
//   ten starts of 255 cameras: all streaming, last first frame 1.97 / 2.18 / 2.43 s, 5 documents each
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"

extern char** environ;

namespace {

// The simulator's clips: 15 pictures a second, G.711 in packets of 320 samples at 8 kHz.
constexpr double kVideoRate = 15.0;
constexpr double kAudioRate = 8000.0 / 320.0;
// Frames an input may be short of its rate's count: the B-frames at the ends of the span.
constexpr long kEndSlack = 2;
// Cameras per simulator process (each simulator's RTSP servers share one process).
constexpr int kCamerasPerSimulator = 64;

struct Usage {
    double cpuSeconds = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Starts a program with its output in a file; the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile, const std::string& cwd = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    std::string oldCwd;
    if (!cwd.empty()) {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) oldCwd = buf;
        if (chdir(cwd.c_str()) != 0) return -1;
    }
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    if (!oldCwd.empty() && chdir(oldCwd.c_str()) != 0) std::perror("chdir");
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

Usage Wait(pid_t pid) {
    Usage u;
    struct rusage ru;
    int status = 0;
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        u.cpuSeconds = bench::CpuSeconds(ru);
        u.maxRssKiB = ru.ru_maxrss;
        u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return u;
}

// Waits up to seconds for pid, then stops it with SIGINT (and SIGKILL 10 s later): for readers
// without a duration option of their own.
Usage WaitStopping(pid_t pid, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    for (;;) {
        int status = 0;
        struct rusage ru;
        const pid_t r = pid > 0 ? wait4(pid, &status, WNOHANG, &ru) : -1;
        if (r == pid || r < 0) {
            Usage u;
            if (r == pid) {
                u.cpuSeconds = bench::CpuSeconds(ru);
                u.maxRssKiB = ru.ru_maxrss;
                // Ended by our own SIGINT is the normal end, and so is our SIGKILL after it (a
                // reader of 255 streams takes longer than 10 s to tear them all down).
                const bool ours = interrupted && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGKILL);
                u.status = WIFEXITED(status) ? WEXITSTATUS(status) : (ours ? 0 : 128 + WTERMSIG(status));
            }
            return u;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!interrupted && elapsed >= seconds) {
            kill(pid, SIGINT);
            interrupted = true;
        } else if (interrupted && elapsed >= seconds + 10) {
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string SelfDirectory() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

// What a running process holds, sampled while it runs: its descriptors, and the datagrams the
// kernel dropped on its UDP sockets (the drops column of /proc/net/udp, per socket inode).
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid) : pid_(pid) {}
    void Sample() {
        std::set<unsigned long> inodes;
        size_t descriptors = 0;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                ++descriptors;
                char target[64] = {0};
                const std::string link = dir + "/" + e->d_name;
                unsigned long inode = 0;
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
                    inodes.insert(inode);
            }
            closedir(d);
        }
        peakDescriptors_ = std::max(peakDescriptors_, descriptors);
        size_t udpNow = 0;
        std::ifstream udp("/proc/net/udp");
        std::string line;
        std::getline(udp, line);  // the heading
        while (std::getline(udp, line)) {
            std::istringstream in(line);
            std::vector<std::string> fields;
            for (std::string f; in >> f;) fields.push_back(f);
            if (fields.size() < 13) continue;
            const unsigned long inode = std::strtoul(fields[9].c_str(), nullptr, 10);
            if (!inodes.count(inode)) continue;
            unsigned long long& d = drops_[inode];
            d = std::max(d, std::strtoull(fields[12].c_str(), nullptr, 10));
            ++udpNow;
        }
        peakUdpSockets_ = std::max(peakUdpSockets_, udpNow);
    }
    size_t PeakDescriptors() const { return peakDescriptors_; }
    size_t PeakUdpSockets() const { return peakUdpSockets_; }
    unsigned long long Drops() const {
        unsigned long long sum = 0;
        for (const auto& d : drops_) sum += d.second;
        return sum;
    }

private:
    pid_t pid_;
    size_t peakDescriptors_ = 0;
    size_t peakUdpSockets_ = 0;
    std::map<unsigned long, unsigned long long> drops_;
};

// One line of the host's summary: an input's frames, the seconds between its first and last, and
// the gaps in between (a stream restarted once its camera's audio format was known, for one).
struct InputFrames {
    bool audio = false;
    unsigned long long frames = 0;
    double span = 0;
    double silent = 0;
    unsigned gaps = 0;
    double first = 0;  // the first frame's time stamp, seconds since 1970
    // What the stream's rate gives while it flowed: each gap is one more stretch with its own
    // first frame.
    unsigned long long Expected(double rate) const {
        return static_cast<unsigned long long>(std::llround((span - silent) * rate)) + gaps + 1;
    }
    double StreamSeconds() const { return span - silent; }
};

std::vector<InputFrames> ReadSummary(const std::string& text) {
    std::vector<InputFrames> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const bool video = line.find(" video type ") != std::string::npos;
        const bool audio = line.find(" audio type ") != std::string::npos;
        if (!video && !audio) continue;
        unsigned long long count = 0, bytes = 0, keys = 0;
        double first = 0, last = 0;
        const size_t at = line.find(": ");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, ": %llu frames, %llu bytes, %llu key, first %lf last %lf", &count, &bytes, &keys,
                        &first, &last) != 5)
            continue;
        InputFrames f;
        f.audio = audio;
        f.frames = count;
        f.span = last - first;
        f.first = first;
        const size_t silent = line.find(", silent ");
        if (silent != std::string::npos) std::sscanf(line.c_str() + silent, ", silent %lf in %u", &f.silent, &f.gaps);
        out.push_back(f);
    }
    return out;
}

// The module's log lines (as the host prints them) at level 50 and above that tell of lost data.
std::vector<std::string> DropLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int level = 0;
        if (std::sscanf(line.c_str(), "[log %d]", &level) != 1 || level < 50) continue;
        if (line.find("dropped") != std::string::npos || line.find(" lost") != std::string::npos ||
            line.find("overflow") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

struct Result {
    std::string transport;
    int cameras = 0;
    int videoInputs = 0, audioInputs = 0;
    unsigned long long frames = 0, expected = 0;
    int shortInputs = 0;  // inputs with fewer frames than their rate gives
    size_t descriptors = 0, udpSockets = 0;
    unsigned long long kernelDrops = 0;
    size_t dropLines = 0;
    double moduleCpu = 0, moduleStreamSeconds = 0;
    long moduleRss = 0;
    double ffmpegCpu = 0, ffmpegStreamSeconds = 0;
    long ffmpegRss = 0;
    int ffmpegFailures = 0;
    double gstCpu = 0, gstStreamSeconds = 0;
    long gstRss = 0;
    bool gstRan = false;
    bool EveryFrame() const {
        return videoInputs == cameras && audioInputs == cameras && shortInputs == 0 && kernelDrops == 0 && dropLines == 0;
    }
};

struct StartUp {
    int streaming = 0;         // cameras whose video reached the host
    double lastFirstFrame = 0;  // seconds from the host's start to the last camera's first frame
    int documents = 0;          // configuration documents the host received
    size_t documentBytes = 0;
};

std::vector<std::string> List(const char* variable, const std::vector<std::string>& fallback) {
    const char* text = getenv(variable);
    if (!text || !*text) return fallback;
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    std::vector<int> counts;
    for (const std::string& item : List("KORIDU_BENCH_CAMERAS", smoke ? std::vector<std::string>{"2"}
                                                                      : std::vector<std::string>{"16", "64", "255"}))
        if (atoi(item.c_str()) > 0 && atoi(item.c_str()) <= 255) counts.push_back(atoi(item.c_str()));
    std::vector<std::string> transports;
    // "none": only the starts.
    for (const std::string& t : List("KORIDU_BENCH_TRANSPORTS", {"tcp", "udp"}))
        if (t == "tcp" || t == "udp") transports.push_back(t);
    int seconds = smoke ? 6 : 30;
    if (const char* s = getenv("KORIDU_BENCH_SECONDS"))
        if (atoi(s) >= 3 && atoi(s) <= 600) seconds = atoi(s);
    const std::string profile = getenv("KORIDU_BENCH_PROFILE") && *getenv("KORIDU_BENCH_PROFILE")
                                    ? getenv("KORIDU_BENCH_PROFILE")
                                    : "single_h264";
    const std::string hostProgram =
        getenv("KORIDU_BENCH_HOST") && *getenv("KORIDU_BENCH_HOST") ? getenv("KORIDU_BENCH_HOST") : SelfDirectory() + "/host";
    const std::string modulePath =
        getenv("KORIDU_BENCH_MODULE") && *getenv("KORIDU_BENCH_MODULE") ? getenv("KORIDU_BENCH_MODULE") : KORIDU_MODULE_PATH;
    const std::string ffmpeg = testsupport::FindProgram("ffmpeg");
    const bool wantGst = !(getenv("KORIDU_BENCH_GSTREAMER") && std::strcmp(getenv("KORIDU_BENCH_GSTREAMER"), "0") == 0);
    const std::string gst = wantGst ? testsupport::FindProgram("gst-launch-1.0") : std::string();
    int starts = smoke ? 1 : 0;
    if (const char* s = getenv("KORIDU_BENCH_STARTS"))
        if (atoi(s) >= 0 && atoi(s) <= 100) starts = atoi(s);
    std::printf("live streams: %s with audio, %d s per run, module %s in %s, ffmpeg %s, GStreamer %s\n", profile.c_str(),
                seconds, modulePath.c_str(), hostProgram.c_str(), ffmpeg.empty() ? "missing" : ffmpeg.c_str(),
                gst.empty() ? "not run" : gst.c_str());

    // The simulators on NET.k.1 (KORIDU_BENCH_NET, 127.166 unless told: a profiling run on
    // addresses of its own does not meet a benchmark run), the module's alarm server out of the
    // way of anything else on this machine.
    const std::string net =
        getenv("KORIDU_BENCH_NET") && *getenv("KORIDU_BENCH_NET") ? getenv("KORIDU_BENCH_NET") : "127.166";
    setenv("KORIDU_ALARM_BIND", net == "127.166" ? "127.0.165.250" : (net + ".250.250").c_str(), 1);
    setenv("KORIDU_ALARM_PORT", "0", 1);
    const std::string dir = testsupport::MakeTempDir("bench-live");
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192 &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 8192)) {
        limit.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // The host with the module, sampled while it runs; its usage and its output.
    struct HostRun {
        Usage usage;
        std::string output;
        size_t descriptors = 0, udpSockets = 0;
        unsigned long long drops = 0;
        double startWall = 0;  // when the host was started, in seconds since 1970
    };
    auto runHost = [&](const std::string& devices, const std::string& name, int runSeconds) {
        HostRun run;
        const std::string work = dir + "/" + name;
        mkdir(work.c_str(), 0700);
        const std::string config = work + "/config.xml";
        testsupport::WriteTextFile(config, "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">" + devices +
                                               "</Devices></Qelm>");
        const std::string out = work + "/host.out";
        struct timeval startWall;
        gettimeofday(&startWall, nullptr);
        run.startWall = double(startWall.tv_sec) + double(startWall.tv_usec) / 1e6;
        const pid_t pid = Spawn({hostProgram, "--module", modulePath, "--config", config, "--seconds",
                                 std::to_string(runSeconds)},
                                out, work);
        ProcessWatch watch(pid);
        // Sampled until the host closes (its summary follows the close): drops only grow while a
        // socket lives.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            watch.Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        run.usage = Wait(pid);
        run.output = testsupport::ReadTextFile(out);
        run.descriptors = watch.PeakDescriptors();
        run.udpSockets = watch.PeakUdpSockets();
        run.drops = watch.Drops();
        return run;
    };

    // The host with the module and no camera: what every run costs besides its streams.
    const HostRun idle = runHost("", "idle", seconds);
    std::printf("baseline without cameras: %.2f s CPU, %ld KiB resident\n", idle.usage.cpuSeconds, idle.usage.maxRssKiB);

    std::vector<Result> results;
    int failures = 0;
    if (!smoke && !getenv("KORIDU_BENCH_STARTS")) starts = 10;
    // UDP up to this many cameras (64 in the full run: 255 over UDP hold some 1,300 descriptors
    // and 255 ffmpeg processes of their own; KORIDU_BENCH_UDP_MAX=255 runs them too).
    int udpMax = 255;
    if (!smoke) udpMax = 64;
    if (const char* s = getenv("KORIDU_BENCH_UDP_MAX"))
        if (atoi(s) >= 1 && atoi(s) <= 255) udpMax = atoi(s);
    std::vector<StartUp> startUps;
    int startCameras = 0;
    for (int n : counts) {
        // Simulators of up to 64 cameras each, on NET.k.1 and up. Started from this thread: a
        // simulator ends with the thread that started it.
        std::vector<std::unique_ptr<testsupport::Camsim>> sims;
        std::vector<char> started;
        const int simulators = (n + kCamerasPerSimulator - 1) / kCamerasPerSimulator;
        for (int k = 0; k < simulators; ++k) {
            testsupport::CamsimOptions options;
            options.profile = profile;
            options.address = net + "." + std::to_string(k) + ".1";
            options.rtspPort = 554;
            options.count = std::min(kCamerasPerSimulator, n - k * kCamerasPerSimulator);
            options.extra = {"--rtsp-shared", "--rtp-own-address"};
            // The H.265 mount of the 1080p profile is not read here; a small clip spares its encoding.
            if (profile == "single_1080p")
                options.extra.insert(options.extra.end(), {"--mount", "/MediaInput/stream_1=h265_320x240"});
            sims.emplace_back(new testsupport::Camsim);
            started.push_back(sims.back()->Start(options));
        }
        std::vector<std::map<std::string, std::string>> cameras;
        bool simulatorsUp = true;
        for (int k = 0; k < simulators; ++k) {
            if (!started[k]) {
                simulatorsUp = false;
                continue;
            }
            const std::string raw = sims[k]->Ready("cameras");
            size_t listed = 0;
            for (size_t at = 0; (at = raw.find('{', at)) != std::string::npos; ++listed) {
                const size_t end = raw.find('}', at);
                cameras.push_back(testsupport::ParseFlatJson(raw.substr(at, end - at + 1)));
                at = end;
            }
            if (listed == 0)  // a single camera's ready line names it at the top level only
                cameras.push_back({{"address", sims[k]->Address()}, {"http_port", std::to_string(sims[k]->HttpPort())}});
        }
        if (!simulatorsUp || static_cast<int>(cameras.size()) != n) {
            std::printf("%d cameras: the camera simulators did not start\n", n);
            ++failures;
            continue;
        }

        auto devicesFor = [&](const std::string& transport) {
            std::string devices;
            for (size_t i = 0; i < cameras.size(); ++i)
                devices += "<Device Number=\"" + std::to_string(i + 1) + "\" Enabled=\"1\" ipAddress=\"" +
                           cameras[i]["address"] + (transport == "udp" ? "#transport=udp" : "") + "\" Port=\"" +
                           cameras[i]["http_port"] +
                           "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video>"
                           "<Codec><Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Device>";
            return devices;
        };

        // Start-up at the largest count: the host started again and again against the same cameras.
        if (starts > 0 && n == counts.back()) {
            const int startSeconds = smoke ? 6 : 15;
            for (int k = 0; k < starts; ++k) {
                // The simulators' sessions of the last start end first.
                if (k > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
                StartUp s;
                const HostRun run = runHost(devicesFor("tcp"), "start" + std::to_string(k), startSeconds);
                double lastFirst = 0;
                for (const InputFrames& f : ReadSummary(run.output)) {
                    if (f.audio) continue;
                    ++s.streaming;
                    lastFirst = std::max(lastFirst, f.first);
                }
                s.lastFirstFrame = s.streaming ? lastFirst - run.startWall : 0;
                std::istringstream lines(run.output);
                for (std::string line; std::getline(lines, line);)
                    if (line.compare(0, 9, "[config] ") == 0) {
                        ++s.documents;
                        s.documentBytes += line.size() - 9;
                    }
                std::printf("start %2d of %d cameras: %d streaming, last first frame %.2f s after the host started, %d "
                            "configuration documents (%.1f MB)\n",
                            k + 1, n, s.streaming, s.lastFirstFrame, s.documents, double(s.documentBytes) / 1e6);
                if (s.streaming != n) ++failures;
                startUps.push_back(s);
            }
            startCameras = n;
        }

        for (const std::string& transport : transports) {
            if (transport == "udp" && n > udpMax) continue;
            Result r;
            r.transport = transport;
            r.cameras = n;
            const std::string devices = devicesFor(transport);
            const HostRun run = runHost(devices, "module-" + transport + std::to_string(n), seconds);
            for (const InputFrames& f : ReadSummary(run.output)) {
                (f.audio ? r.audioInputs : r.videoInputs) += 1;
                const unsigned long long expected = f.Expected(f.audio ? kAudioRate : kVideoRate);
                r.frames += f.frames;
                r.expected += expected;
                if (static_cast<long long>(f.frames) + kEndSlack < static_cast<long long>(expected)) ++r.shortInputs;
                if (!f.audio) r.moduleStreamSeconds += f.StreamSeconds();
            }
            r.descriptors = run.descriptors;
            r.udpSockets = run.udpSockets;
            r.kernelDrops = run.drops;
            const std::vector<std::string> drops = DropLines(run.output);
            r.dropLines = drops.size();
            for (size_t i = 0; i < drops.size() && i < 5; ++i) std::printf("  %s\n", drops[i].c_str());
            r.moduleCpu = run.usage.cpuSeconds - idle.usage.cpuSeconds;
            r.moduleRss = run.usage.maxRssKiB - idle.usage.maxRssKiB;
            if (run.usage.status != 0 || !r.EveryFrame()) {
                std::printf("%s %d cameras: host exit %d, video from %d and audio from %d of %d cameras, %d inputs short "
                            "of their rate, %llu datagrams dropped by the kernel, %zu drop lines\n",
                            transport.c_str(), n, run.usage.status, r.videoInputs, r.audioInputs, n, r.shortInputs,
                            r.kernelDrops, r.dropLines);
                ++failures;
            }

            // ffmpeg reading the same streams over the same transport, one process per stream.
            if (!ffmpeg.empty()) {
                std::vector<pid_t> pids;
                for (size_t i = 0; i < cameras.size(); ++i)
                    pids.push_back(Spawn({ffmpeg, "-nostdin", "-loglevel", "error", "-rtsp_transport", transport, "-i",
                                          "rtsp://admin:90807@" + cameras[i]["address"] + "/MediaInput/h264/", "-t",
                                          std::to_string(seconds), "-c", "copy", "-f", "null", "-"},
                                         dir + "/ffmpeg-" + transport + std::to_string(n) + "-" + std::to_string(i) + ".out"));
                long rssSum = 0;
                for (pid_t pid : pids) {
                    const Usage u = Wait(pid);
                    r.ffmpegCpu += u.cpuSeconds;
                    rssSum += u.maxRssKiB;
                    if (u.status != 0) ++r.ffmpegFailures;
                }
                r.ffmpegStreamSeconds = double(seconds) * double(pids.size() - r.ffmpegFailures);
                r.ffmpegRss = pids.empty() ? 0 : rssSum / long(pids.size());
            }

            // GStreamer: one process, an "rtspsrc ! fakesink" branch per stream, stopped after the
            // same time.
            if (!gst.empty()) {
                std::vector<std::string> argv = {gst, "-q"};
                for (size_t i = 0; i < cameras.size(); ++i) {
                    argv.push_back("rtspsrc");
                    argv.push_back("location=rtsp://admin:90807@" + cameras[i]["address"] + "/MediaInput/h264/");
                    argv.push_back("protocols=" + transport);
                    argv.push_back("!");
                    argv.push_back("fakesink");
                }
                const pid_t pid = Spawn(argv, dir + "/gst-" + transport + std::to_string(n) + ".out");
                const Usage u = WaitStopping(pid, seconds);
                r.gstRan = u.status == 0;
                r.gstCpu = u.cpuSeconds;
                r.gstStreamSeconds = double(seconds) * double(cameras.size());
                r.gstRss = cameras.empty() ? 0 : u.maxRssKiB / long(cameras.size());
                if (!r.gstRan) std::printf("  GStreamer %s %d: exit %d\n", transport.c_str(), n, u.status);
            }
            results.push_back(r);
        }
        for (auto& sim : sims) sim->Stop();
    }

    std::printf("\n%5s %7s %6s %5s %9s %8s %7s %6s %5s %10s %10s %10s %7s %9s %9s %9s\n", "trans", "cameras", "video",
                "audio", "frames", "of sent", "descr.", "udp", "drops", "module", "ffmpeg", "GStreamer", "ratio",
                "mod KiB/s", "ffm KiB/s", "gst KiB/s");
    for (const Result& r : results) {
        const double moduleRate = r.moduleStreamSeconds > 0 ? r.moduleCpu / r.moduleStreamSeconds : 0;
        const double ffmpegRate = r.ffmpegStreamSeconds > 0 ? r.ffmpegCpu / r.ffmpegStreamSeconds : 0;
        char gstText[16] = "-";
        char gstRss[16] = "-";
        if (r.gstRan && r.gstStreamSeconds > 0) {
            std::snprintf(gstText, sizeof gstText, "%.5f", r.gstCpu / r.gstStreamSeconds);
            std::snprintf(gstRss, sizeof gstRss, "%ld", r.gstRss);
        }
        std::printf("%5s %7d %6d %5d %9llu %7.1f%% %7zu %6zu %5llu %10.5f %10.5f %10s %7.2f %9ld %9ld %9s%s\n",
                    r.transport.c_str(), r.cameras, r.videoInputs, r.audioInputs, r.frames,
                    r.expected ? 100.0 * double(r.frames) / double(r.expected) : 0.0, r.descriptors, r.udpSockets,
                    r.kernelDrops + r.dropLines, moduleRate, ffmpegRate, gstText,
                    ffmpegRate > 0 ? moduleRate / ffmpegRate : 0.0, r.cameras ? r.moduleRss / r.cameras : 0,
                    r.ffmpegRss, gstRss, r.EveryFrame() ? "" : "  NOT every frame delivered");
        if (r.ffmpegFailures) std::printf("      (%d ffmpeg readers failed)\n", r.ffmpegFailures);
    }
    if (!results.empty())
        std::printf("video/audio: cameras whose input delivered it; frames: video and audio frames the host received, "
                    "\"of sent\" against what each input's stream sent over the time it streamed (the simulator sends "
                    "15 pictures and 25 audio frames a second); descr.: the module process's peak descriptors; udp: its "
                    "peak UDP sockets; drops: datagrams the kernel dropped on them plus the module's drop lines; module, "
                    "ffmpeg, GStreamer: CPU seconds per second of stream received (module: above the run without "
                    "cameras); ratio: module / ffmpeg; KiB/s: resident memory per stream (module: above the run "
                    "without cameras; ffmpeg: one whole process per stream; GStreamer: its one process / streams)\n");
    if (!startUps.empty()) {
        std::vector<double> times;
        std::vector<double> documents;
        int whole = 0;
        for (const StartUp& s : startUps) {
            times.push_back(s.lastFirstFrame);
            documents.push_back(s.documents);
            if (s.streaming == startCameras) ++whole;
        }
        std::printf("start-up, %zu starts of %d cameras over TCP (%d with every camera streaming): last first frame "
                    "%.2f / %.2f / %.2f s (least / median / most), configuration documents sent %.0f / %.0f / %.0f\n",
                    startUps.size(), startCameras, whole, *std::min_element(times.begin(), times.end()), bench::Median(times),
                    *std::max_element(times.begin(), times.end()),
                    *std::min_element(documents.begin(), documents.end()), bench::Median(documents),
                    *std::max_element(documents.begin(), documents.end()));
    }
    // KORIDU_BENCH_KEEP=1 keeps the hosts' and ffmpeg's output for a look.
    if (getenv("KORIDU_BENCH_KEEP") && *getenv("KORIDU_BENCH_KEEP") == '1')
        std::printf("output kept in %s\n", dir.c_str());
    else
        testsupport::RemoveTree(dir);
    return failures ? 1 : 0;
}
