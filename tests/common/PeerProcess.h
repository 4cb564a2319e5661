#pragma once
// Real peer programs for tests (web servers, scripted fault servers): start one, wait until its
// port accepts connections, stop it by its process id. Peers listen on 127.0.0.0/8 only.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv[0] (looked up in PATH) with its standard output and error going to logFile
    // (or /dev/null). The child gets SIGTERM when the test process dies.
    bool Start(const std::vector<std::string>& argv, const std::string& logFile = std::string());
    // True once a TCP connection to address:port succeeds; false when the peer exited or the
    // time ran out.
    bool WaitForPort(const std::string& address, int port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Running();
    // SIGTERM, then SIGKILL after a grace period; reaps the child. Safe to call twice.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    pid_t Pid() const { return pid_; }
    // The child's exit status once it ended (-1 while running or never started).
    int ExitStatus() const { return status_; }
    const std::string& LogFile() const { return log_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

// A TCP port on address that was free a moment ago (bind to port 0, read it back, close).
int FreeTcpPort(const std::string& address);
// Where tests keep their files and peers' logs: test-tmp in the build directory, so that two
// builds' runs side by side never share a file and what a failed run left is found beside it.
std::string TestTempRoot();
// A new private directory under TestTempRoot().
std::string MakeTempDir(const std::string& prefix);
// A new empty file under TestTempRoot(); the caller removes it.
std::string MakeTempFile(const std::string& prefix);
// Removes a directory tree made by MakeTempDir.
void RemoveTree(const std::string& path);
std::string ReadTextFile(const std::string& path);
bool WriteTextFile(const std::string& path, const std::string& text);
// Runs a command to its end (no shell); its exit status, or -1.
int RunCommand(const std::vector<std::string>& argv, const std::string& logFile = std::string());
// Runs a shell command line and returns its standard output ("" when it cannot run).
std::string CommandOutput(const std::string& commandLine);
// Full path of an executable found in PATH, /usr/sbin or /sbin; empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace testsupport
