#include "tests/common/Camsim.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

size_t SkipSpace(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// Reads a JSON string starting at the opening quote; i ends after the closing quote.
std::string ReadString(const std::string& s, size_t& i) {
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\' || i >= s.size()) {
            out += c;
            continue;
        }
        char e = s[i++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
            unsigned v = std::strtoul(s.substr(i, 4).c_str(), nullptr, 16);
            i += 4;
            if (v < 0x80) out += static_cast<char>(v);
            else if (v < 0x800) { out += static_cast<char>(0xC0 | (v >> 6)); out += static_cast<char>(0x80 | (v & 0x3F)); }
            else { out += static_cast<char>(0xE0 | (v >> 12)); out += static_cast<char>(0x80 | ((v >> 6) & 0x3F)); out += static_cast<char>(0x80 | (v & 0x3F)); }
            break;
        }
        default: out += e;
        }
    }
    ++i;
    return out;
}

// Skips one value of any kind; returns its raw text.
std::string ReadRaw(const std::string& s, size_t& i) {
    size_t start = i;
    if (i < s.size() && (s[i] == '{' || s[i] == '[')) {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') { ReadString(s, i); continue; }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') { if (--depth == 0) { ++i; break; } }
            ++i;
        }
    } else {
        while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
        size_t end = i;
        while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\n')) --end;
        return s.substr(start, end - start);
    }
    return s.substr(start, i - start);
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}
}  // namespace

std::map<std::string, std::string> ParseFlatJson(const std::string& s) {
    std::map<std::string, std::string> out;
    size_t i = SkipSpace(s, 0);
    if (i >= s.size() || s[i] != '{') return out;
    ++i;
    while (true) {
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != '"') break;
        std::string key = ReadString(s, i);
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') break;
        i = SkipSpace(s, i + 1);
        if (i < s.size() && s[i] == '"') out[key] = ReadString(s, i);
        else out[key] = ReadRaw(s, i);
        i = SkipSpace(s, i);
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        break;
    }
    return out;
}

bool Camsim::Start(const CamsimOptions& o) {
    dir_ = MakeTempDir("camsim-test");
    log_ = dir_ + "/requests.log";
    address_ = o.address;
    const std::string readyFile = dir_ + "/ready.json";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORIDU_SOURCE_DIR) + "/tools/camsim/camsim.py",
                                     "--profile", o.profile, "--address", o.address,
                                     "--http-port", std::to_string(o.httpPort), "--https-port",
                                     std::to_string(o.httpsPort), "--rtsp-port", std::to_string(o.rtspPort),
                                     "--user", o.user, "--password", o.password, "--auth", o.auth,
                                     "--count", std::to_string(o.count), "--log", log_, "--ready-file", readyFile};
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    if (!process_.Start(argv, dir_ + "/camsim.out")) return false;
    for (int i = 0; i < 600; ++i) {  // up to 60 s: RTSP clips may be made on first use
        std::string text = ReadTextFile(readyFile);
        if (!text.empty()) {
            ready_ = ParseFlatJson(text);
            return !ready_.empty();
        }
        if (!process_.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void Camsim::Stop() {
    process_.Stop();
    if (!dir_.empty()) RemoveTree(dir_);
    dir_.clear();
}

std::string Camsim::Ready(const std::string& key) const {
    auto it = ready_.find(key);
    return it == ready_.end() ? std::string() : it->second;
}

std::string Camsim::Control(const std::string& json) {
    std::string reply;
    CURL* h = curl_easy_init();
    if (!h) return reply;
    std::string url = "http://" + address_ + ":" + std::to_string(ControlPort()) + "/control";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(h) != CURLE_OK) reply.clear();
    curl_easy_cleanup(h);
    return reply;
}

std::vector<CamsimRequest> Camsim::Requests(bool all) const {
    std::vector<CamsimRequest> out;
    std::istringstream in(ReadTextFile(log_));
    std::string line;
    while (std::getline(in, line)) {
        CamsimRequest r;
        r.fields = ParseFlatJson(line);
        if (r.fields.empty()) continue;
        const std::string proto = r.Get("proto");
        if (!all && ((proto != "http" && proto != "https") || r.fields.count("event"))) continue;
        out.push_back(r);
    }
    return out;
}

std::vector<CamsimRequest> Camsim::AnsweredRequests() const {
    std::vector<CamsimRequest> out;
    for (const CamsimRequest& r : Requests())
        if (r.status() != 401) out.push_back(r);
    return out;
}

}  // namespace testsupport
