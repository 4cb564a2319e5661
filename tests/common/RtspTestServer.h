#pragma once
// GStreamer's RTSP server (tests/common/rtsp_test_server.py) as a peer process for tests and
// benchmarks: started with its scenario flags on a loopback address and a free port, its log lines
// (one per request, connection, challenge, expiry, received RTCP packet) read back while it runs.
#include <chrono>
#include <string>
#include <vector>

#include "tests/common/PeerProcess.h"

namespace testsupport {

// 12 s of 160x120 H.264 with B-frames at 10 frames/s and G.711 mu-law audio at 8 kHz.
std::string RtspClipPath();

class RtspTestServer {
public:
    RtspTestServer() = default;
    ~RtspTestServer();
    RtspTestServer(const RtspTestServer&) = delete;
    RtspTestServer& operator=(const RtspTestServer&) = delete;

    // True once the server printed its port; false when it exited or did not listen in time.
    bool Start(const std::vector<std::string>& flags, const std::string& address = "127.0.0.1",
               std::chrono::seconds timeout = std::chrono::seconds(30));
    // SIGTERM, then SIGKILL after the grace. The log stays readable until the next Start or the
    // end of this object.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500)) { process_.Stop(grace); }
    // Kills the server at once (no grace).
    void Kill() { Stop(std::chrono::milliseconds(0)); }
    bool Running() { return process_.Running(); }

    int Port() const { return port_; }
    const std::string& Address() const { return address_; }
    std::string Url(const std::string& path = "/test", const std::string& userInfo = "",
                    const std::string& scheme = "rtsp") const;

    std::string Log() const;
    // Log lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const;
    // Log lines that contain fragment.
    size_t Count(const std::string& fragment) const;

private:
    void RemoveLog();

    PeerProcess process_;
    std::string address_;
    std::string dir_;
    std::string log_;
    int port_ = 0;
};

}  // namespace testsupport
