#pragma once
// The command-line host: loads a module, sends it a configuration, runs it for a while and reports
// what came back.
#include <iosfwd>
#include <string>
#include <vector>

namespace hoststub {

struct HostOptions {
    std::string module;
    std::string config;
    std::string outDir;   // frames per input, and every document under xml/; empty: counted only
    long seconds = -1;    // -1: until SIGINT or SIGTERM
    bool help = false;
};

// Largest accepted --seconds (a year).
constexpr long kMaxSeconds = 366L * 24 * 3600;
// Largest configuration file the host reads.
constexpr long kMaxConfigBytes = 16L << 20;

std::string HostUsage();
// Parses the arguments (without the program name); false with a message for the user.
bool ParseHostArgs(const std::vector<std::string>& args, HostOptions* options, std::string* error);
// Runs the host; the exit code is 0 when every record was sound and every lent buffer came back
// exactly once, else 1 (reasons go to err).
int RunHost(const HostOptions& options, std::ostream& out, std::ostream& err);
// main(): parse, run; 2 for bad arguments.
int HostMain(int argc, char** argv);

}  // namespace hoststub
