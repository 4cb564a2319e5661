#pragma once
// In-process driving of the module through its exports, for the manager tests: records go to a
// RecordCapture (which also answers credential requests), each test runs in its own directory,
// and the poll pass's waits can be replaced by a scripted wait that moves a fake clock.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "device/Device.h"
#include "core/Clock.h"
#include "module/Manager.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"

extern "C" {
int Load(void* context, void* info);
int Unload();
int Open();
int Close();
int Read();
int Write(void* request, void* reply);
int IOCTL(void* request, void* reply);
}

namespace mgrtest {

inline void PutWord(std::vector<uint8_t>& block, size_t offset, uint32_t v) { std::memcpy(&block[offset], &v, 4); }
inline uint32_t GetWord(const std::vector<uint8_t>& block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, &block[offset], 4);
    return v;
}

// Never called: the capture's override receives every record; Load only needs a non-zero word.
inline int UnusedCallback(ipcam::HostRecord*, int) { return 0; }

// A private working directory for "koridu.xml".
class WorkDir {
public:
    WorkDir() {
        dir_ = testsupport::MakeTempDir("koridu-manager-");
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/tmp";
        if (chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir " << dir_;
    }
    ~WorkDir() {
        if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
        testsupport::RemoveTree(dir_);
    }
    const std::string& Path() const { return dir_; }

private:
    std::string dir_, old_;
};

// One host through the exports of the module linked into the test.
class Host {
public:
    // Devices made by these tests never contact their (documentation-range) cameras.
    Host() : context_(64, 0), info_(256, 0) { CDevice::SetTestDefaults(&OfflineDevices()); }
    static const DeviceTestControl& OfflineDevices() {
        static DeviceTestControl control = [] {
            DeviceTestControl c;
            c.offline = true;
            return c;
        }();
        return control;
    }
    ~Host() {
        if (loaded_) Unload();
    }
    bool Load() {
        PutWord(context_, 12, ipcam::HostAddress(reinterpret_cast<void*>(&UnusedCallback)));
        ::Load(context_.data(), info_.data());
        loaded_ = CManager::Instance() != nullptr;
        return loaded_;
    }
    void Unload() {
        ::Unload();
        loaded_ = false;
    }
    CManager* M() const { return CManager::Instance(); }
    bool Ioctl(const std::string& xml, uint32_t code = 2) {
        std::vector<uint8_t> request(192, 0), reply(64, 0);
        void* buffer = capture.LendBuffer(xml);
        PutWord(request, 8, code);
        PutWord(request, 20, static_cast<uint32_t>(xml.size()));
        PutWord(request, 24, ipcam::HostAddress(buffer));
        ::IOCTL(request.data(), reply.data());
        if (GetWord(reply, 16) != 1) capture.Sink().Ledger().Refused(buffer);
        return GetWord(reply, 16) == 1;
    }
    bool Write(const std::string& xml) {
        std::vector<uint8_t> request(192, 0), reply(64, 0);
        void* buffer = capture.LendBuffer(xml);
        PutWord(request, 16, static_cast<uint32_t>(xml.size()));
        PutWord(request, 20, ipcam::HostAddress(buffer));
        PutWord(request, 24, 0);
        PutWord(request, 36, ipcam::kTypeXml);
        ::Write(request.data(), reply.data());
        if (GetWord(reply, 20) != 1) capture.Sink().Ledger().Refused(buffer);
        return GetWord(reply, 20) == 1;
    }
    // Handles everything queued so far on the calling thread.
    void DispatchAll() {
        while (M()->DispatchQueuedMessages() > 0) {
        }
    }
    // Configuration documents (kind 256 that are not the module description).
    std::vector<std::string> Configs() const {
        std::vector<std::string> out;
        for (const std::string& t : capture.XmlTexts(ipcam::kKindConfig))
            if (t.find("<Modules>") == std::string::npos) out.push_back(t);
        return out;
    }

    testsupport::RecordCapture capture;

private:
    std::vector<uint8_t> context_;
    std::vector<uint8_t> info_;
    bool loaded_ = false;
};

// The poll pass's waits, scripted: poll answers come from the script (then time-outs), every
// wait is recorded and moves the fake clock by its full time.
class ScriptedWait : public ipcam::IPollWait {
public:
    struct Call {
        bool select;     // a poll (else a sleep)
        int64_t millis;  // the time-out or sleep asked for
        int count;       // poll's descriptor count
    };
    struct Answer {
        int result;
        int error;
    };
    explicit ScriptedWait(ipcam::FakeClock* clock) : clock_(clock) {}

    int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) override {
        const int64_t ms = timeout ? timeout->tv_sec * 1000LL + timeout->tv_nsec / 1000000 : -1;
        calls.push_back({true, ms, static_cast<int>(count)});
        lastFds.assign(fds, fds + count);
        if (clock_ && ms > 0) clock_->AdvanceMillis(ms);
        if (!answers.empty()) {
            Answer a = answers.front();
            answers.pop_front();
            if (a.result < 0) {
                errno = a.error;
                return -1;
            }
            return a.result;
        }
        return 0;
    }
    int Sleep(const struct timespec* duration, struct timespec* remaining) override {
        const int64_t ms = duration->tv_sec * 1000LL + duration->tv_nsec / 1000000;
        calls.push_back({false, ms, 0});
        if (clock_) clock_->AdvanceMillis(ms);
        if (remaining) *remaining = {0, 0};
        return 0;
    }
    size_t Selects() const {
        size_t n = 0;
        for (const Call& c : calls) n += c.select;
        return n;
    }
    size_t Sleeps() const { return calls.size() - Selects(); }

    std::vector<Call> calls;
    std::deque<Answer> answers;
    std::vector<struct pollfd> lastFds;  // what the last poll was given

private:
    ipcam::FakeClock* clock_;
};

inline std::string ReadFile(const std::string& path) { return testsupport::ReadTextFile(path); }
inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A configuration document from the host.
inline std::string HostConfig(const std::string& delta, const std::string& devices, const std::string& globals = "") {
    std::string xml = "<?xml ?><Qelm";
    if (delta != "-") xml += " Delta=\"" + delta + "\"";
    xml += "><Devices ID=\"1376256\">" + devices + "</Devices>";
    if (!globals.empty()) xml += "<Servers><Server><Globals " + globals + "/></Server></Servers>";
    return xml + "</Qelm>";
}

inline TiXmlElement* FindDevice(TiXmlDocument& doc, int number) {
    TiXmlElement* root = doc.FirstChildElement("Qelm");
    TiXmlElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
    for (TiXmlElement* d = devices ? devices->FirstChildElement("Device") : nullptr; d;
         d = d->NextSiblingElement("Device")) {
        int n = 0;
        if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == number) return d;
    }
    return nullptr;
}

}  // namespace mgrtest
