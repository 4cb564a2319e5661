// The host program: its arguments, and whole runs against a small module of our own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/PeerProcess.h"
#include "tools/host/lib/HostCli.h"

namespace {
using hoststub::HostOptions;
using hoststub::ParseHostArgs;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RunResult {
    int code = -1;
    std::string out, err;
};

class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("hoststub-cli");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }

    std::string Config(const std::string& commands) {
        const std::string path = dir_ + "/config.xml";
        std::ofstream(path) << "<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376256\"></Devices><!-- " << commands
                            << " --></Qelm>";
        return path;
    }

    // Runs the program with the arguments (each passed as one word) and collects its output.
    RunResult Exec(const std::vector<std::string>& args) {
        RunResult r;
        pid_t pid = Spawn(args);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
        r.out = ReadAll(dir_ + "/stdout");
        r.err = ReadAll(dir_ + "/stderr");
        return r;
    }

    pid_t Spawn(const std::vector<std::string>& args) {
        const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KORIDU_HOST_PATH));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KORIDU_HOST_PATH, argv.data());
            _exit(127);
        }
        return pid;
    }

    std::string dir_;
};
}  // namespace

TEST(HostArgs, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string module, config, out;
        long seconds;
        bool help;
    };
    const Case cases[] = {
        {{"--module", "m.so", "--config", "c.xml"}, "m.so", "c.xml", "", -1, false},
        {{"--config", "c.xml", "--module", "m.so", "--out", "d", "--seconds", "10"}, "m.so", "c.xml", "d", 10, false},
        {{"--module=m.so", "--config=c.xml", "--seconds=0"}, "m.so", "c.xml", "", 0, false},
        {{"--module", "a.so", "--module", "b.so", "--config", "c.xml"}, "b.so", "c.xml", "", -1, false},
        {{"--help"}, "", "", "", -1, true},
        {{"-h", "--module", "m.so"}, "m.so", "", "", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        HostOptions o;
        std::string error;
        ASSERT_TRUE(ParseHostArgs(c.args, &o, &error)) << error;
        EXPECT_EQ(o.module, c.module);
        EXPECT_EQ(o.config, c.config);
        EXPECT_EQ(o.outDir, c.out);
        EXPECT_EQ(o.seconds, c.seconds);
        EXPECT_EQ(o.help, c.help);
    }
}

TEST(HostArgs, RefusedForms) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{}, "--module is required"},
        {{"--module", "m.so"}, "--config is required"},
        {{"--config", "c.xml"}, "--module is required"},
        {{"--module"}, "--module needs a value"},
        {{"--module=", "--config", "c"}, "--module needs a value"},
        {{"--module", "m", "--config", "c", "--seconds", "-1"}, "--seconds needs a whole number"},
        {{"--module", "m", "--config", "c", "--seconds", "10x"}, "--seconds needs a whole number"},
        {{"--module", "m", "--config", "c", "--seconds", "99999999999999999999"}, "--seconds needs a whole number"},
        {{"--module", "m", "--config", "c", "--seconds", "31622401"}, "--seconds needs a whole number"},
        {{"--module", "m", "--config", "c", "--seconds", ""}, "--seconds needs a value"},
        {{"--module", "m", "--config", "c", "--verbose"}, "unknown argument: --verbose"},
        {{"--module", "m", "--config", "c", "extra"}, "unknown argument: extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        HostOptions o;
        std::string error;
        EXPECT_FALSE(ParseHostArgs(c.args, &o, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(HostProgram, BadArgumentsExitWithTwoAndTheUsage) {
    RunResult r = Exec({"--module", "x.so"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--config is required"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: host"), std::string::npos) << r.err;
    r = Exec({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("usage: host"), std::string::npos);
}

TEST_F(HostProgram, UnloadableModuleOrConfigExitWithOne) {
    RunResult r = Exec({"--module", dir_ + "/none.so", "--config", Config(""), "--seconds", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("dlopen"), std::string::npos) << r.err;
    r = Exec({"--module", HOST_FAKE_MODULE_PATH, "--config", dir_ + "/missing.xml", "--seconds", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

TEST_F(HostProgram, CleanRunPrintsDocumentsAndWritesFramesPerInput) {
    const std::string out = dir_ + "/frames";
    RunResult r = Exec({"--module", HOST_FAKE_MODULE_PATH, "--config",
                  Config("frames-h264 frames-h265 frames-jpeg frames-audio status"), "--out", out, "--seconds", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[module] <?xml ?><Qelm Delta=\"0\"><Modules>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[log 25] ioctl length="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[status] <?xml ?><Qelm><Devices"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames: 4 input stream(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x00150101 device 1 input 1 stream 0 video type 0x1000000: 3 frames, 34 bytes, 1 key, "
                         "first 2000.250 last 2002.250 -> " + out + "/dev1-in1-s0.h265"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("device 1 input 0 stream 0 audio type 0x1000080: 1 frames, 160 bytes"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadAll(out + "/dev1-in0-s0.h264").size(), 20u);
    EXPECT_EQ(ReadAll(out + "/dev1-in1-s0.h265").size(), 34u);
    EXPECT_EQ(ReadAll(out + "/dev1-in0-s1.mjpeg").substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(ReadAll(out + "/dev1-in0-audio.raw"), std::string(160, 0x55));
    // Documents are kept as files too, numbered in arrival order.
    EXPECT_NE(ReadAll(out + "/xml/000001-kind256.xml").find("<Modules>"), std::string::npos);
}

TEST_F(HostProgram, LedgerAndRecordFaultsExitWithOneAndTheReasons) {
    RunResult r = Exec({"--module", HOST_FAKE_MODULE_PATH, "--config", Config("double-return bad-record"),
                  "--seconds", "1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("returned twice"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("record size 100"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("never returned"), std::string::npos) << r.err;

    r = Exec({"--module", HOST_FAKE_MODULE_PATH, "--config", Config("keep-buffer"), "--seconds", "1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("was never returned"), std::string::npos) << r.err;
}

TEST_F(HostProgram, RunsUntilSigterm) {
    pid_t pid = Spawn({"--module", HOST_FAKE_MODULE_PATH, "--config", Config("status")});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadAll(dir_ + "/stdout").find("[status]") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(dir_ + "/stderr");
    EXPECT_NE(ReadAll(dir_ + "/stdout").find("host: stop signal, closing"), std::string::npos);
}
