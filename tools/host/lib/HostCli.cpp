#include "tools/host/lib/HostCli.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "tools/host/lib/FrameFiles.h"
#include "tools/host/lib/HostStub.h"

namespace hoststub {
namespace {

bool ParseSeconds(const std::string& text, long* out) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < 0 || v > kMaxSeconds) return false;
    *out = static_cast<long>(v);
    return true;
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxConfigBytes) {
        *error = path + " is not a readable file of at most " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    in.seekg(0);
    text->assign(static_cast<size_t>(size), '\0');
    if (size && !in.read(&(*text)[0], size)) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            out += ' ';
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out;
}

// One readable line per document.
std::string Describe(const StoredRecord& r) {
    switch (r.header.kind) {
        case ipcam::kKindLog: {
            LogLine line;
            if (ParseLogDocument(r.payload, &line)) return "[log " + std::to_string(line.level) + "] " + OneLine(line.text);
            return "[log ?] " + OneLine(r.payload);
        }
        case ipcam::kKindStatus: {
            const bool event = r.payload.find("<Analytics") != std::string::npos ||
                               r.payload.find(" Motion=") != std::string::npos ||
                               r.payload.find(" Loss=") != std::string::npos ||
                               r.payload.find(" Alarm=") != std::string::npos;
            return std::string(event ? "[event] " : "[status] ") + OneLine(r.payload);
        }
        case ipcam::kKindConfig:
            return std::string(r.payload.find("<Modules") != std::string::npos ? "[module] " : "[config] ") +
                   OneLine(r.payload);
        case ipcam::kKindCredential: {
            char buf[96];
            std::snprintf(buf, sizeof buf, "[credential] %s of %zu bytes: %d",
                          r.header.type == ipcam::kTypeEncrypt ? "encrypt" : "decrypt", r.payload.size(), r.result);
            return buf;
        }
        default:
            return std::string();
    }
}

std::string FormatTime(uint32_t seconds, uint16_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%03u", seconds, static_cast<unsigned>(ms));
    return buf;
}

// SIGINT and SIGTERM are taken synchronously by the main thread; every other thread (the module's
// Read above all) keeps them blocked, so none of its system calls is interrupted by them.
class SignalGate {
public:
    SignalGate() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SignalGate() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    // Waits up to ms milliseconds; true when a stop signal came.
    bool Wait(long ms) {
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        int sig = sigtimedwait(&set_, nullptr, &ts);
        return sig == SIGINT || sig == SIGTERM;
    }

private:
    sigset_t set_, old_;
};

}  // namespace

std::string HostUsage() {
    return "usage: host --module PATH --config FILE.xml [--out DIR] [--seconds N]\n"
           "  --module PATH     the module to load\n"
           "  --config FILE     configuration document sent with IOCTL 2 after Open\n"
           "  --out DIR         write received frames per input into DIR, documents into DIR/xml\n"
           "  --seconds N       run N seconds (default: until Ctrl-C or SIGTERM)\n";
}

bool ParseHostArgs(const std::vector<std::string>& args, HostOptions* options, std::string* error) {
    HostOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inlineValue = false;
        if (name == "-h" || name == "--help") {
            o.help = true;
            continue;
        }
        size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        std::string* target = nullptr;
        if (name == "--module") target = &o.module;
        else if (name == "--config") target = &o.config;
        else if (name == "--out") target = &o.outDir;
        else if (name != "--seconds") {
            *error = "unknown argument: " + args[i];
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (value.empty()) {
            *error = name + " needs a value";
            return false;
        }
        if (target) {
            *target = value;
        } else if (!ParseSeconds(value, &o.seconds)) {
            *error = "--seconds needs a whole number from 0 to " + std::to_string(kMaxSeconds) + ", not " + value;
            return false;
        }
    }
    if (!o.help) {
        if (o.module.empty()) {
            *error = "--module is required";
            return false;
        }
        if (o.config.empty()) {
            *error = "--config is required";
            return false;
        }
    }
    *options = o;
    return true;
}

int RunHost(const HostOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<std::string> reasons;
    std::string config, error;
    if (!ReadFile(options.config, &config, &error)) {
        err << "host: " << error << "\n";
        return 1;
    }
    std::unique_ptr<FrameFiles> files;
    if (!options.outDir.empty()) {
        files.reset(new FrameFiles(options.outDir));
        if (!files->Prepare(&error)) {
            err << "host: " << error << "\n";
            return 1;
        }
    }

    SignalGate signals;  // before any thread exists, so all of them inherit the mask
    std::mutex printMutex;
    HostStub host;
    host.Records().SetKeepFramePayloads(false);
    if (files && !host.Records().SetDumpDirectory(options.outDir + "/xml")) {
        err << "host: cannot create " << options.outDir << "/xml\n";
        return 1;
    }
    host.Sink().SetListener([&](const StoredRecord& r) {
        if (files) files->Add(r);
        std::string line = Describe(r);
        if (line.empty()) return;
        std::lock_guard<std::mutex> lock(printMutex);
        out << line << std::endl;
    });

    if (!host.LoadModule(options.module)) {
        err << "host: " << host.LastError() << "\n";
        return 1;
    }
    host.Load();
    host.Open();
    host.StartRead();
    if (!host.SendConfig(config)) reasons.push_back("the module refused the configuration document (IOCTL 2)");

    bool stopped = false;
    if (options.seconds < 0) {
        while (!signals.Wait(1000)) {
        }
        stopped = true;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (signals.Wait(std::min<long>(left.count(), 1000))) {
                stopped = true;
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(printMutex);
        out << (stopped ? "host: stop signal, closing" : "host: time is up, closing") << std::endl;
    }
    if (!host.Shutdown(std::chrono::seconds(30))) {
        err << "host: Read did not return within 30 s after Close\n";
        std::fflush(nullptr);
        std::_Exit(1);  // unloading under a running Read is not safe
    }
    if (files) files->CloseAll();

    // Per-input summary.
    std::map<uint32_t, std::vector<std::string>> written;
    if (files) written = files->Files();
    const auto counts = host.Records().FrameCounts();
    {
        std::lock_guard<std::mutex> lock(printMutex);
        out << "frames: " << counts.size() << " input stream(s)" << std::endl;
        for (const auto& [source, s] : counts) {
            const FrameAddressParts p = SplitFrameAddress(source);
            char head[160];
            std::snprintf(head, sizeof head,
                          "  0x%08x device %u input %u stream %u %s type 0x%x: %" PRIu64 " frames, %" PRIu64
                          " bytes, %" PRIu64 " key",
                          source, p.device, s.kind == ipcam::kKindAudioFrame && p.input >= 16 ? p.input - 16 : p.input,
                          p.stream, s.kind == ipcam::kKindAudioFrame ? "audio" : "video", s.type, s.count, s.bytes,
                          s.keyFrames);
            out << head << ", first " << FormatTime(s.firstSeconds, s.firstMilliseconds) << " last "
                << FormatTime(s.lastSeconds, s.lastMilliseconds);
            if (s.silences)
                out << ", silent " << FormatTime(static_cast<uint32_t>(s.silentMillis / 1000),
                                                 static_cast<uint16_t>(s.silentMillis % 1000))
                    << " in " << s.silences << " gap(s)";
            auto w = written.find(source);
            if (w != written.end())
                for (const std::string& path : w->second) out << " -> " << path;
            out << std::endl;
        }
        const auto& cred = host.Credentials();
        if (cred.EncryptRequests() || cred.DecryptRequests())
            out << "credential requests: " << cred.EncryptRequests() << " encrypt, " << cred.DecryptRequests()
                << " decrypt" << std::endl;
    }

    for (const std::string& e : host.Errors()) reasons.push_back(e);
    for (const std::string& b : host.OutstandingBuffers()) reasons.push_back(b + " was never returned");
    if (files)
        for (const std::string& e : files->Errors()) reasons.push_back(e);
    if (HostStub::OrphanRecords()) reasons.push_back(std::to_string(HostStub::OrphanRecords()) + " record(s) arrived with no host active");
    if (reasons.empty()) return 0;
    err << "host: " << reasons.size() << " problem(s):\n";
    for (const std::string& r : reasons) err << "  " << r << "\n";
    return 1;
}

int HostMain(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    HostOptions options;
    std::string error;
    if (!ParseHostArgs(args, &options, &error)) {
        std::cerr << "host: " << error << "\n" << HostUsage();
        return 2;
    }
    if (options.help) {
        std::cout << HostUsage();
        return 0;
    }
    return RunHost(options, std::cout, std::cerr);
}

}  // namespace hoststub
