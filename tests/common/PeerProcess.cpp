#include "tests/common/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logFile, bool dieWithParent) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child.
    if (dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
    }
    int out = open(logFile.empty() ? "/dev/null" : logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execvp(args[0], args.data());
    _exit(127);
}

bool ParseAddress(const std::string& address, int port, sockaddr_in& out) {
    memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

}  // namespace

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
    Stop();
    log_ = logFile;
    status_ = -1;
    pid_ = Spawn(argv, logFile, true);
    return pid_ > 0;
}

bool PeerProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return r == 0;
}

bool PeerProcess::WaitForPort(const std::string& address, int port, std::chrono::milliseconds timeout) {
    sockaddr_in target;
    if (!ParseAddress(address, port, target)) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Running()) return false;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int r = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
        close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PeerProcess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status_ = status;
    pid_ = -1;
}

int FreeTcpPort(const std::string& address) {
    sockaddr_in local;
    if (!ParseAddress(address, 0, local)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) port = ntohs(local.sin_port);
    }
    close(fd);
    return port;
}

std::string TestTempRoot() {
    static const std::string root = [] {
        const std::string path = std::string(KORIDU_BINARY_DIR) + "/test-tmp";
        mkdir(path.c_str(), 0700);
        return path;
    }();
    return root;
}

std::string MakeTempDir(const std::string& prefix) {
    std::string pattern = TestTempRoot() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::string();
    return std::string(buffer.data());
}

std::string MakeTempFile(const std::string& prefix) {
    std::string pattern = TestTempRoot() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) return std::string();
    close(fd);
    return std::string(buffer.data());
}

void RemoveTree(const std::string& path) {
    if (path.empty() || path == "/") return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, FTW*) -> int {
            (void)remove(p);  // keep going; what cannot be removed stays
            return 0;
        },
        16,
        FTW_DEPTH | FTW_PHYS);
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int RunCommand(const std::vector<std::string>& argv, const std::string& logFile) {
    pid_t pid = Spawn(argv, logFile, false);
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return std::string();
}

}  // namespace testsupport

namespace testsupport {
std::string CommandOutput(const std::string& commandLine) {
    std::string out;
    FILE* p = popen(commandLine.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
}  // namespace testsupport
