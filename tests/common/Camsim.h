#pragma once
// The camera simulator (tools/camsim) as a test peer: starts it on a loopback address, reads its
// ready line, sends control commands and reads its request log.
#include <map>
#include <string>
#include <vector>

#include "tests/common/PeerProcess.h"

namespace testsupport {

// A flat JSON object read as text values (strings unescaped, numbers/true/false/null as written;
// nested objects and arrays kept as their raw text).
std::map<std::string, std::string> ParseFlatJson(const std::string& text);

struct CamsimOptions {
    std::string profile = "single_h264";
    std::string address = "127.0.0.5";
    int httpPort = 0;    // 0 picks a free port, -1 switches off
    int httpsPort = -1;
    int rtspPort = -1;
    std::string user = "admin";
    std::string password = "90807";
    std::string auth = "both";
    int count = 1;
    std::vector<std::string> extra;  // further command-line arguments
};

struct CamsimRequest {
    std::map<std::string, std::string> fields;  // every field of the log line
    std::string Get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    std::string method() const { return Get("method"); }
    std::string path() const { return Get("path"); }
    std::string query() const { return Get("query"); }
    std::string body() const { return Get("body"); }
    int status() const { return std::atoi(Get("status").c_str()); }
    double start() const { return std::atof(Get("start").c_str()); }
    double end() const { return std::atof(Get("end").c_str()); }
};

class Camsim {
public:
    Camsim() = default;
    ~Camsim() { Stop(); }
    Camsim(const Camsim&) = delete;
    Camsim& operator=(const Camsim&) = delete;

    bool Start(const CamsimOptions& options = CamsimOptions());
    void Stop();
    bool Running() { return process_.Running(); }

    const std::string& Address() const { return address_; }
    int HttpPort() const { return Int("http_port"); }
    int HttpsPort() const { return Int("https_port"); }
    int RtspPort() const { return Int("rtsp_port"); }
    int ControlPort() const { return Int("control_port"); }
    std::string CertPath() const { return Ready("cert"); }
    std::string Mac() const { return Ready("mac"); }
    std::string Model() const { return Ready("model"); }
    std::string Ready(const std::string& key) const;

    // POSTs a JSON command to the control interface; the reply text ("" on failure).
    std::string Control(const std::string& json);
    // Every log line so far, oldest first; HTTP(S) requests only unless all is set.
    std::vector<CamsimRequest> Requests(bool all = false) const;
    // Requests whose login passed (the 401 round trips left out).
    std::vector<CamsimRequest> AnsweredRequests() const;
    const std::string& LogPath() const { return log_; }

private:
    int Int(const std::string& key) const { return std::atoi(Ready(key).c_str()); }

    PeerProcess process_;
    std::string dir_;
    std::string log_;
    std::string address_;
    std::map<std::string, std::string> ready_;
};

}  // namespace testsupport
