// Camera requests through one device channel against a local nginx (the python fault server when
// nginx is missing), beside a plain libcurl multi loop against the same server in the same run.
// Prints requests per second and poll passes (loop iterations) per request.
//
// The device channel rows run passes in the poll loop's order (perform, posted calls, select,
// perform after select, timers):
//   "module wait"  select waits up to 200 ms even with a send task due at once, as the module's
//                  pass does while a device has queued requests (a listening socket stands in for
//                  the alarm server's);
//   "timer wait"   select does not wait while a timer is pending: the channel's own cost.
//
//   bench_http_device_channel            full run
//   bench_http_device_channel --smoke    a few requests (also KORIDU_BENCH_SMOKE=1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "http/CurlHttpChannel.h"
#include "http/DeviceHttpChannel.h"
#include "http/HttpRequestExecutor.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "tests/common/PeerProcess.h"

namespace {

typedef std::chrono::steady_clock Watch;

const char* const kAddress = "127.0.0.1";

double SecondsSince(Watch::time_point start) {
    return std::chrono::duration<double>(Watch::now() - start).count();
}

void PrintRow(const char* name, int requests, int failures, double seconds, long passes) {
    std::printf("%-40s %8d %8d %10.3f %12.1f %12.2f\n", name, requests, failures, seconds,
                seconds > 0 ? requests / seconds : 0.0, requests ? static_cast<double>(passes) / requests : 0.0);
}

// The local server: nginx answering /hello, or the fault server.
class Server {
public:
    Server() {
        dir_ = testsupport::MakeTempDir("bench-device-channel");
        port_ = testsupport::FreeTcpPort(kAddress);
        const std::string nginx = testsupport::FindProgram("nginx");
        if (!nginx.empty()) {
            const std::string conf =
                "user root;\nworker_processes 1;\ndaemon off;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                " client_body_temp_path " + dir_ + "/body;\n proxy_temp_path " + dir_ + "/proxy;\n"
                " fastcgi_temp_path " + dir_ + "/fastcgi;\n uwsgi_temp_path " + dir_ + "/uwsgi;\n"
                " scgi_temp_path " + dir_ + "/scgi;\n keepalive_requests 100000;\n"
                " server { listen " + std::string(kAddress) + ":" + std::to_string(port_) +
                "; location = /hello { return 200 \"hello\"; } }\n}\n";
            testsupport::WriteTextFile(dir_ + "/nginx.conf", conf);
            started_ = process_.Start({nginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                                      dir_ + "/nginx.out") &&
                       process_.WaitForPort(kAddress, port_);
            name_ = "nginx";
        }
        if (!started_) {
            process_.Stop();
            started_ = process_.Start({"python3", std::string(KORIDU_SOURCE_DIR) + "/tests/http/faultserver.py",
                                       "--bind", kAddress, "--port", std::to_string(port_), "--log",
                                       dir_ + "/requests.log"},
                                      dir_ + "/server.out") &&
                       process_.WaitForPort(kAddress, port_);
            name_ = "python fault server";
        }
    }
    ~Server() {
        process_.Stop();
        testsupport::RemoveTree(dir_);
    }
    bool Started() const { return started_; }
    int Port() const { return port_; }
    const std::string& Name() const { return name_; }

private:
    std::string dir_;
    std::string name_;
    int port_ = -1;
    bool started_ = false;
    testsupport::PeerProcess process_;
};

// The poll pass, reduced to the HTTP executor and the delayed executor.
class PollPasses {
public:
    PollPasses(ipcam::CCurlHttpRequestExe& executor, bool moduleWait) : executor_(executor), moduleWait_(moduleWait) {
        if (!moduleWait_) return;
        // Nobody connects: it only makes select wait like the module's pass with its alarm socket.
        standIn_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kAddress, &address.sin_addr);
        if (bind(standIn_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(standIn_, 1) != 0) {
            close(standIn_);
            standIn_ = -1;
        }
    }
    ~PollPasses() {
        if (standIn_ >= 0) close(standIn_);
    }
    void Pass() {
        ++passes;
        ipcam::CDelayedExecutor* delayed = GetDelayedExecutor();
        executor_.Perform();
        delayed->RunPosted();
        set_.Clear();
        executor_.FdSet(set_);
        if (standIn_ >= 0) set_.Add(standIn_, ipcam::kWatchRead);
        int timeout = 200;
        if (!moduleWait_ && delayed->HasTasks()) timeout = 0;
        if (set_.WakeNanos() >= 0 && set_.WakeNanos() / 1000000 < timeout) timeout = static_cast<int>(set_.WakeNanos() / 1000000);
        int ready = 0;
        if (!set_.Empty()) {
            ready = set_.Wait(timeout);
        } else if (timeout != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        executor_.PerformAfterSelect(set_);
        if (ready > 0) {
            delayed->RunOneDue();
        } else {
            delayed->RunAllDue();
        }
    }
    long passes = 0;

private:
    ipcam::CCurlHttpRequestExe& executor_;
    bool moduleWait_;
    int standIn_ = -1;
    ipcam::DescriptorSet set_;
};

// requests through one device channel; perList requests per installed list (0: all in one).
void RunDeviceChannel(const char* name, const Server& server, int requests, int perList, bool moduleWait) {
    ipcam::CCurlHttpRequestExe executor;
    ipcam::SetHttpExecutorOverride(&executor);
    GetDelayedExecutor()->CancelAll();
    {
        ipcam::IHttpChannel* http = CreateHttpChannel("cURL", PlainCredentials(), 3, "AcceptHttpCode=204, AcceptHttpCode=404");
        ipcam::CDeviceHttpChannel channel(ConnectionSettings(1, kAddress, static_cast<unsigned short>(server.Port())),
                                          RetrySchedule([] { return 300; }), http, GetDelayedExecutor(), nullptr);
        PollPasses loop(executor, moduleWait);
        int answered = 0, failed = 0, queued = 0;
        auto onAnswer = [&answered](const char*, unsigned int) {
            ++answered;
            return false;
        };
        auto onError = [&failed](bool& retry, unsigned short, const char*, unsigned int) {
            ++failed;
            retry = false;
            return ipcam::kOverrideDecided;
        };
        boost::shared_ptr<ipcam::CRequestList> list;
        const Watch::time_point start = Watch::now();
        const Watch::time_point deadline = start + std::chrono::seconds(120);
        while (answered + failed < requests && Watch::now() < deadline) {
            if (queued < requests && channel.IsIdle()) {
                // Like the device: a new list once the channel is done with the previous one.
                const int batch = perList > 0 ? std::min(perList, requests - queued) : requests - queued;
                list = boost::make_shared<ipcam::CRequestList>(ipcam::RequestListCompletion());
                for (int i = 0; i < batch; ++i) list->AddGet("hello", 1, onAnswer, ipcam::kRequestBack, onError);
                if (channel.SetRequestList(list) == ipcam::kListInstalled) queued += batch;
            }
            loop.Pass();
        }
        PrintRow(name, answered, failed, SecondsSince(start), loop.passes);
        if (answered + failed < requests) std::printf("  (stopped after 120 s)\n");
        delete http;
    }
    GetDelayedExecutor()->CancelAll();
    ipcam::SetHttpExecutorOverride(nullptr);
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same requests on one reused easy handle in a bare multi loop.
void RunPlainMulti(const Server& server, int requests) {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    const std::string url = "http://" + std::string(kAddress) + ":" + std::to_string(server.Port()) + "/hello";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    int answered = 0, failed = 0;
    long iterations = 0;
    const Watch::time_point start = Watch::now();
    curl_multi_add_handle(multi, easy);
    while (answered + failed < requests) {
        ++iterations;
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (message->data.result == CURLE_OK && status == 200) {
                ++answered;
            } else {
                ++failed;
            }
            done = true;
        }
        if (done) {
            curl_multi_remove_handle(multi, easy);
            if (answered + failed < requests) curl_multi_add_handle(multi, easy);
            continue;
        }
        int ready = 0;
        curl_multi_wait(multi, nullptr, 0, 200, &ready);
    }
    PrintRow("plain libcurl multi loop", answered, failed, SecondsSince(start), iterations);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = std::getenv("KORIDU_BENCH_SMOKE") != nullptr;
    for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Server server;
    if (!server.Started()) {
        std::printf("no local server could be started\n");
        return 1;
    }
    const int requests = smoke ? 50 : 3000;
    const int slow = smoke ? 4 : 25;
    std::printf("server: %s on %s:%d%s\n", server.Name().c_str(), kAddress, server.Port(), smoke ? " (smoke)" : "");
    std::printf("%-40s %8s %8s %10s %12s %12s\n", "loop", "answers", "failed", "seconds", "requests/s", "passes/req");
    RunPlainMulti(server, requests);
    RunDeviceChannel("device channel, one list, timer wait", server, requests, 0, false);
    RunDeviceChannel("device channel, list each, timer wait", server, requests, 1, false);
    RunDeviceChannel("device channel, list each, module wait", server, slow, 1, true);
    RunPlainMulti(server, requests);
    curl_global_cleanup();
    return 0;
}
