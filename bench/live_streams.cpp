// Live streams into one module: for 1, 16 and 64 simulated cameras streaming 1080p H.264 over
// RTSP (interleaved TCP), the module's CPU seconds per stream-second and resident memory per
// stream, beside ffmpeg reading the same streams (-c copy, one process per stream) in the same
// run. The module runs in the stand-in host program (build/host), so its CPU and memory are that
// process's, less a run of the same length without cameras.
//
//   bench_live_streams            1, 16 and 64 cameras, 1080p, 20 s each
//   bench_live_streams --smoke    1 and 2 cameras, 640x360, 6 s (also KORIDU_BENCH_SMOKE=1)
//   KORIDU_BENCH_CAMERAS=1,4 KORIDU_BENCH_SECONDS=30 bench_live_streams
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/common/Camsim.h"
#include "tests/common/PeerProcess.h"

extern char** environ;

namespace {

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

std::string SelfDirectory() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

// From the host's summary: video inputs and the seconds of stream between their first and last frame.
void ReadSummary(const std::string& text, int* inputs, double* streamSeconds, unsigned long long* frames) {
    *inputs = 0;
    *streamSeconds = 0;
    *frames = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" video type ") == std::string::npos) continue;
        unsigned long long count = 0, bytes = 0, keys = 0;
        double first = 0, last = 0;
        const size_t at = line.find(": ");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, ": %llu frames, %llu bytes, %llu key, first %lf last %lf", &count, &bytes, &keys,
                        &first, &last) != 5)
            continue;
        ++*inputs;
        *frames += count;
        *streamSeconds += last - first;
    }
}

struct Result {
    int cameras = 0;
    int received = 0;
    double moduleCpu = 0, moduleStreamSeconds = 0;
    long moduleRss = 0;
    unsigned long long frames = 0;
    double ffmpegCpu = 0, ffmpegStreamSeconds = 0;
    long ffmpegRss = 0;
    int ffmpegFailures = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    std::vector<int> counts = smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 16, 64};
    if (const char* list = getenv("KORIDU_BENCH_CAMERAS")) {
        counts.clear();
        std::istringstream in(list);
        std::string item;
        while (std::getline(in, item, ','))
            if (atoi(item.c_str()) > 0 && atoi(item.c_str()) <= 128) counts.push_back(atoi(item.c_str()));
    }
    int seconds = smoke ? 6 : 20;
    if (const char* s = getenv("KORIDU_BENCH_SECONDS"))
        if (atoi(s) >= 3 && atoi(s) <= 600) seconds = atoi(s);
    const std::string profile = smoke ? "single_h264" : "single_1080p";
    const std::string hostProgram = SelfDirectory() + "/host";
    const std::string ffmpeg = testsupport::FindProgram("ffmpeg");
    std::printf("live streams: %s, %d s per run, module in %s, ffmpeg %s\n", profile.c_str(), seconds,
                hostProgram.c_str(), ffmpeg.empty() ? "missing" : ffmpeg.c_str());

    // The module's alarm server out of the way of anything else on this machine.
    setenv("KORIDU_ALARM_BIND", "127.0.165.250", 1);
    setenv("KORIDU_ALARM_PORT", "0", 1);
    const std::string dir = testsupport::MakeTempDir("bench-live");
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 4096)) {
        limit.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    auto runHost = [&](const std::string& devices, const std::string& name) {
        const std::string work = dir + "/" + name;
        mkdir(work.c_str(), 0700);
        const std::string config = work + "/config.xml";
        testsupport::WriteTextFile(config, "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\">" + devices +
                                               "</Devices></Qelm>");
        const std::string out = work + "/host.out";
        const pid_t pid = Spawn({hostProgram, "--module", KORIDU_MODULE_PATH, "--config", config, "--seconds",
                                 std::to_string(seconds)},
                                out, work);
        Usage u = Wait(pid);
        return std::make_pair(u, testsupport::ReadTextFile(out));
    };

    // The host with the module and no camera: what every run costs besides its streams.
    const auto idle = runHost("", "idle");
    std::printf("baseline without cameras: %.2f s CPU, %ld KiB resident\n", idle.first.cpuSeconds, idle.first.maxRssKiB);

    std::vector<Result> results;
    int failures = 0;
    for (int n : counts) {
        Result r;
        r.cameras = n;
        testsupport::Camsim cam;
        testsupport::CamsimOptions options;
        options.profile = profile;
        options.address = "127.0.165.1";
        options.rtspPort = 554;
        options.count = n;
        // The H.265 mount of the 1080p profile is not read here; a small clip spares its encoding.
        options.extra = {"--mount", "/MediaInput/stream_1=h265_320x240"};
        if (!cam.Start(options)) {
            std::printf("%d cameras: the camera simulator did not start\n", n);
            ++failures;
            continue;
        }
        std::vector<std::map<std::string, std::string>> list;
        const std::string raw = cam.Ready("cameras");
        for (size_t at = 0; (at = raw.find('{', at)) != std::string::npos;) {
            const size_t end = raw.find('}', at);
            list.push_back(testsupport::ParseFlatJson(raw.substr(at, end - at + 1)));
            at = end;
        }
        if (list.empty())  // a single camera's ready line names it at the top level only
            list.push_back({{"address", cam.Address()}, {"http_port", std::to_string(cam.HttpPort())}});
        std::string devices;
        for (size_t i = 0; i < list.size(); ++i)
            devices += "<Device Number=\"" + std::to_string(i + 1) + "\" Enabled=\"1\" ipAddress=\"" +
                       list[i]["address"] + "\" Port=\"" + list[i]["http_port"] +
                       "\" HttpConfig=\"1\" username=\"admin\" password=\"90807\"><Video><Input Number=\"0\"/></Video>"
                       "<Codec><Encoder Number=\"0\"><Channel Number=\"0\" Standard=\"5\"/></Encoder></Codec></Device>";
        const auto run = runHost(devices, "module" + std::to_string(n));
        ReadSummary(run.second, &r.received, &r.moduleStreamSeconds, &r.frames);
        r.moduleCpu = run.first.cpuSeconds - idle.first.cpuSeconds;
        r.moduleRss = run.first.maxRssKiB - idle.first.maxRssKiB;
        if (run.first.status != 0 || r.received != n) {
            std::printf("%d cameras: host exit %d, %d of %d inputs delivered video\n", n, run.first.status, r.received, n);
            ++failures;
        }

        // ffmpeg reading the same streams over the same transport, one process per stream.
        if (!ffmpeg.empty()) {
            std::vector<pid_t> pids;
            for (size_t i = 0; i < list.size(); ++i)
                pids.push_back(Spawn({ffmpeg, "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                      "rtsp://admin:90807@" + list[i]["address"] + "/MediaInput/h264/", "-t",
                                      std::to_string(seconds), "-c", "copy", "-f", "null", "-"},
                                     dir + "/ffmpeg" + std::to_string(n) + "-" + std::to_string(i) + ".out"));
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
        cam.Stop();
        results.push_back(r);
    }

    std::printf("\n%8s %8s %10s %16s %14s %16s %14s %10s\n", "cameras", "inputs", "frames", "module cpu/s-s",
                "module KiB/st", "ffmpeg cpu/s-s", "ffmpeg KiB/st", "cpu ratio");
    for (const Result& r : results) {
        const double moduleRate = r.moduleStreamSeconds > 0 ? r.moduleCpu / r.moduleStreamSeconds : 0;
        const double ffmpegRate = r.ffmpegStreamSeconds > 0 ? r.ffmpegCpu / r.ffmpegStreamSeconds : 0;
        std::printf("%8d %8d %10llu %16.5f %14ld %16.5f %14ld %10.2f\n", r.cameras, r.received, r.frames, moduleRate,
                    r.cameras ? r.moduleRss / r.cameras : 0, ffmpegRate, r.ffmpegRss,
                    ffmpegRate > 0 ? moduleRate / ffmpegRate : 0.0);
        if (r.ffmpegFailures) std::printf("         (%d ffmpeg readers failed)\n", r.ffmpegFailures);
    }
    std::printf("cpu/s-s: CPU seconds per second of stream received; KiB/st: resident memory per stream "
                "(module: above the run without cameras; ffmpeg: one whole process per stream)\n");
    testsupport::RemoveTree(dir);
    return failures ? 1 : 0;
}
