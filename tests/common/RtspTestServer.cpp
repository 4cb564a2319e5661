#include "tests/common/RtspTestServer.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {
std::string SourcePath(const std::string& rel) { return std::string(KORIDU_SOURCE_DIR) + "/" + rel; }
}  // namespace

std::string RtspClipPath() { return SourcePath("tests/streaming/media/h264_pcmu_160x120.mov"); }

RtspTestServer::~RtspTestServer() {
    Stop();
    RemoveLog();
}

bool RtspTestServer::Start(const std::vector<std::string>& flags, const std::string& address,
                           std::chrono::seconds timeout) {
    Stop();
    RemoveLog();
    address_ = address;
    port_ = 0;
    dir_ = MakeTempDir("rtspserver");
    log_ = dir_ + "/server.log";
    std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/common/rtsp_test_server.py"), "--address",
                                     address};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!process_.Start(argv, log_)) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : Lines("PORT ")) {
            port_ = atoi(line.c_str() + 5);
            if (port_ > 0) return true;
        }
        if (!process_.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void RtspTestServer::RemoveLog() {
    if (dir_.empty()) return;
    RemoveTree(dir_);
    dir_.clear();
    log_.clear();
}

std::string RtspTestServer::Url(const std::string& path, const std::string& userInfo, const std::string& scheme) const {
    return scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") + address_ + ":" + std::to_string(port_) + path;
}

std::string RtspTestServer::Log() const { return ReadTextFile(log_); }

std::vector<std::string> RtspTestServer::Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

size_t RtspTestServer::Count(const std::string& fragment) const {
    size_t n = 0;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line))
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

}  // namespace testsupport
