#pragma once
// Shared pieces of the HTTP channel tests: a poll loop stand-in that drives the transfer
// executor and the delayed executor like the module's poll pass, and the real peers (the
// scripted fault server, lighttpd, nginx) on 127.0.0.0/8.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/CurlHttpChannel.h"
#include "http/HttpRequestExecutor.h"
#include "core/Clock.h"
#include "core/DelayedExecutor.h"
#include "core/HostRecord.h"
#include "tests/common/PeerProcess.h"

namespace httptest {

inline std::string SourcePath(const std::string& relative) { return std::string(KORIDU_SOURCE_DIR) + "/" + relative; }

// Registers a fresh curl executor for the test and drives it the way the poll pass does.
class HttpLoop {
public:
    HttpLoop() : executor_(new ipcam::CCurlHttpRequestExe) {
        GetDelayedExecutor()->CancelAll();
        ipcam::SetHttpExecutorOverride(executor_.get());
    }
    ~HttpLoop() {
        channels_.clear();
        GetDelayedExecutor()->CancelAll();
        ipcam::SetHttpExecutorOverride(nullptr);
        executor_.reset();
        GetDelayedExecutor()->CancelAll();
    }
    ipcam::CCurlHttpRequestExe& Executor() { return *executor_; }

    // One pass: perform, wait in poll for at most waitMs (or libcurl's time-out), perform again,
    // posted calls, timers. The result is the OR of the posted calls' results.
    bool Pass(int waitMs = 20) {
        bool changed = executor_->Perform();
        set_.Clear();
        executor_->FdSet(set_);
        int wait = waitMs;
        if (set_.WakeNanos() >= 0 && set_.WakeNanos() / 1000000 < wait) wait = static_cast<int>(set_.WakeNanos() / 1000000);
        if (!set_.Empty()) {
            set_.Wait(wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait > 5 ? 5 : wait));
        }
        changed |= executor_->PerformAfterSelect(set_);
        changed |= GetDelayedExecutor()->RunPosted();
        GetDelayedExecutor()->RunAllDue();
        return changed;
    }
    // Passes until the predicate holds; false when the real time ran out.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Pass();
        }
        return true;
    }
    void RunFor(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) Pass();
    }

    ipcam::IHttpChannel* NewChannel(const char* kind, const std::string& options = std::string(),
                                    const PlainCredentials& credentials = PlainCredentials(), int authKind = 3) {
        ipcam::IHttpChannel* channel = CreateHttpChannel(kind, credentials, authKind, options);
        channels_.emplace_back(channel);
        return channel;
    }

private:
    std::unique_ptr<ipcam::CCurlHttpRequestExe> executor_;
    ipcam::DescriptorSet set_;
    std::vector<std::unique_ptr<ipcam::IHttpChannel>> channels_;
};

// What one transfer handed to its call-backs.
struct Result {
    int responses = 0;
    int errors = 0;
    unsigned short code = 0;
    std::string data;        // bytes handed over, the trailing NUL included
    unsigned int length = 0;
    std::vector<std::string> headers;
    bool Done() const { return responses + errors > 0; }

    ipcam::HttpResponseCallback OnResponse(bool result = false) {
        return [this, result](const char* d, unsigned int n) {
            ++responses;
            data.assign(d, n);
            length = n;
            return result;
        };
    }
    ipcam::HttpErrorCallback OnError(bool result = false) {
        return [this, result](unsigned short c, const char* d, unsigned int n) {
            ++errors;
            code = c;
            data.assign(d, n);
            length = n;
            return result;
        };
    }
    ipcam::HttpHeaderCallback OnHeader() {
        return [this](const char* line, unsigned int n) { headers.emplace_back(line, n); };
    }
    // The body without the NUL the channel appends.
    std::string Body() const { return data.empty() ? data : data.substr(0, data.size() - 1); }
};

// The scripted fault server (tests/http/faultserver.py).
class FaultServer {
public:
    // port 0: a free one.
    explicit FaultServer(const std::string& address = "127.0.0.1", int port = 0) : address_(address) {
        dir_ = testsupport::MakeTempDir("http-fault");
        log_ = dir_ + "/requests.log";
        // Another test program may take the free port first: then try another one.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            port_ = port > 0 ? port : testsupport::FreeTcpPort(address_);
            started_ = process_.Start({"python3", SourcePath("tests/http/faultserver.py"), "--bind", address_,
                                       "--port", std::to_string(port_), "--log", log_},
                                      dir_ + "/server.out") &&
                       process_.WaitForPort(address_, port_);
            if (!started_) process_.Stop();
        }
        // The readiness probe above is one accepted connection; count from here on.
        if (started_) WaitForLine("CONN 1 ");
    }
    ~FaultServer() {
        process_.Stop();
        testsupport::RemoveTree(dir_);
    }
    bool Started() const { return started_; }
    std::string Url(const std::string& path) const {
        return "http://" + address_ + ":" + std::to_string(port_) + path;
    }
    int Port() const { return port_; }
    const std::string& Address() const { return address_; }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::stringstream in(testsupport::ReadTextFile(log_));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // Log lines that begin with prefix (and contain fragment).
    int Count(const std::string& prefix, const std::string& fragment = std::string()) const {
        int n = 0;
        for (const std::string& line : LogLines()) {
            n += line.compare(0, prefix.size(), prefix) == 0 && line.find(fragment) != std::string::npos;
        }
        return n;
    }
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(prefix) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string address_;
    std::string dir_;
    std::string log_;
    int port_ = -1;
    bool started_ = false;
    testsupport::PeerProcess process_;
};

// Replaces every @NAME@ of a template file with its value.
inline std::string FillTemplate(const std::string& templatePath, const std::map<std::string, std::string>& values) {
    std::string text = testsupport::ReadTextFile(templatePath);
    for (const auto& entry : values) {
        std::string key = "@" + entry.first + "@";
        for (std::string::size_type at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), entry.second);
            at += entry.second.size();
        }
    }
    return text;
}

}  // namespace httptest
