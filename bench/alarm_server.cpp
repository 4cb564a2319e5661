// Cost of camera alarms on their way into records: the decoder alone on a mix of message kinds,
// and the alarm server on loopback taking 1,000 messages from rounds of 100 camera connections
// opened at once (one message per connection, as cameras send them; the connection limit of 100
// enabled devices), with the poll pass the manager runs (FillFdSets, select, Process, erase
// complete records).
//
//   bench_alarm_server            full run
//   bench_alarm_server --smoke    one round (also KORIDU_BENCH_SMOKE=1)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "alarm/AlarmManager.h"

namespace {

using bench::Watch;

// High byte first, as the message format wants: Be16(10) gives the bytes 00 0A. Bits above the
// lowest 16 are lost in the casts.
std::string Be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Builds exactly the 20 bytes a message must have at least. The BCD time is 29 February 2024,
// 12:34:56, a day that exists because 2024 is a leap year. The sequence number is patched into
// bytes 4 and 5 afterwards.
std::string Header(unsigned char type, unsigned sequence) {
    const unsigned char h[] = {127, 0, 0, 1, 0, 0, 0x24, 0x02, 0x29, 0x12, 0x34, 0x56, type, 0, 0, 0, 0, 0, 0, 0};
    std::string s(reinterpret_cast<const char*>(h), sizeof h);
    s[4] = static_cast<char>(sequence >> 8);
    s[5] = static_cast<char>(sequence);
    return s;
}
// The length field counts its own 4-byte header, so the 6-byte MAC body is announced as 10.
std::string Item(unsigned type, const std::string& body) { return Be16(type) + Be16(4 + body.size()) + body; }
// The length 6 is passed explicitly because the literal starts with a zero byte, which would
// otherwise end the string at once.
std::string Mac() { return Item(2, std::string("\x00\x80\x45\xab\xcd\xef", 6)); }

// Motion, terminal, text alarms and iVMD, each with a MAC item.
std::vector<std::string> Messages() {
    std::vector<std::string> m;
    m.push_back(Header(0x41, 1) + Mac());
    m.push_back(Header(0x22, 2) + Mac());
    m.push_back(Header(0x00, 3) + Mac() + Item(1, std::string(4, '\0') + "VIDEO LOSS 0002"));
    m.push_back(Header(0x00, 4) + Mac() + Item(1, std::string(4, '\0') + "TERMINAL ALARM 0001"));
    // Carries three items after the header: 20 + 10 + 9 + 9 = 48 bytes. The explicit 5 keeps the
    // zero bytes of each body.
    m.push_back(Header('C', 5) + Mac() + Item(1, std::string("\x01\x35\0\0\0", 5)) +
                Item(1, std::string("\x01\x38\0\0\0", 5)));
    return m;
}

// Cycles through the messages, which must not be empty because their number is the divisor of the
// index. Creating the record and copying the bytes into it lie inside the timed loop, so the
// figure covers them along with Decode.
double DecodeNanos(const std::vector<std::string>& messages, int count) {
    size_t accepted = 0;
    const auto start = Watch::now();
    for (int i = 0; i < count; ++i) {
        const std::string& bytes = messages[i % messages.size()];
        // A new record for each message, so nothing decoded earlier carries over. The descriptor
        // -1 means that no connection belongs to it.
        AlarmTransaction t(-1, "127.0.0.1");
        t.SetMessage(bytes.data(), bytes.size());
        if (t.Decode(1700000000)) ++accepted;
    }
    const double ns = bench::NanosSince(start);
    // Each message in the mix is meant to be accepted; a shortfall shows that the time also covers
    // rejected messages.
    if (accepted != static_cast<size_t>(count)) std::fprintf(stderr, "decoder rejected %zu messages\n", count - accepted);
    return ns / count;
}

// Camera i sends from an address of its own, as cameras do (the server takes a few connections
// per address only).
std::string CameraAddress(int i) { return "127.0.41." + std::to_string(i % 200 + 1); }

// One round: `connections` sockets connect at once, each sends its message when connected and
// closes.
void Cameras(const char* address, unsigned short port, int rounds, int connections,
             const std::vector<std::string>& messages, std::atomic<int>& roundsDone, std::atomic<bool>& failed) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    for (int r = 0; r < rounds; ++r) {
        std::vector<struct pollfd> fds;
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            struct sockaddr_in from = {};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, CameraAddress(i).c_str(), &from.sin_addr);
            // A non-blocking connect normally returns EINPROGRESS at once; the POLLOUT wait below
            // then tells when the connection is ready.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
                failed = true;
                return;
            }
            // Any failure above leaves the function, so index i in fds is always camera i. The
            // choice of message below relies on that.
            fds.push_back({fd, POLLOUT, 0});
        }
        int left = connections;
        while (left > 0) {
            // A result of 0 means that no socket became ready within 5 seconds, which counts as
            // failure just as an error does.
            if (::poll(fds.data(), fds.size(), 5000) <= 0) {
                failed = true;
                return;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                // Numbers the messages across rounds so that the mix carries on: with 100
                // connections and 5 messages, camera 3 in round 2 sends message 203 % 5 = 3.
                const std::string& m = messages[(r * connections + i) % messages.size()];
                // MSG_NOSIGNAL turns a connection closed by the server into an error result
                // instead of a SIGPIPE that would end the process. A partial send counts as
                // failure too.
                if (::send(fds[i].fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) failed = true;
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so a finished camera is neither waited for
                // nor counted again.
                fds[i].fd = -1;
                --left;
            }
        }
        // The next round starts once the server has made records of this one.
        while (roundsDone.load() <= r && !failed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The fields stay zero when the server does not start; main takes zero records as failure before
// it divides by them.
struct ServerFigures {
    double totalMillis = 0;
    long passes = 0;
    int records = 0;
};

// Runs the server's passes on the calling thread and the cameras on a second one. The two share
// roundsDone, which lets the next round start, and failed, which either side may set to stop both.
ServerFigures Server(int rounds, int connections, const std::vector<std::string>& messages) {
    ServerFigures f;
    const char* address = "127.0.41.250";
    setenv(AlarmManager::kBindVariable, address, 1);
    // Port 0 lets the system pick a free port, so the camera thread is given the number from
    // Port() once the server listens.
    setenv(AlarmManager::kPortVariable, "0", 1);
    AlarmManager alarms;
    std::vector<std::string> senders;
    // With 100 connections the addresses are distinct; beyond 200 they would repeat.
    for (int i = 0; i < connections; ++i) senders.push_back(CameraAddress(i));
    alarms.SetCameraAddresses(senders);
    ipcam::DescriptorSet set;
    // This first call comes before the thread starts because the cameras need a listening server
    // and its port.
    alarms.FillFdSets(set, connections);
    if (!alarms.Listening()) {
        std::fprintf(stderr, "alarm server did not start on %s\n", address);
        return f;
    }
    std::atomic<int> roundsDone(0);
    std::atomic<bool> failed(false);
    const auto start = Watch::now();
    // std::thread copies its arguments, so the shared objects go in through ref and cref. They
    // must outlive the thread, which the join before the return ensures.
    std::thread cameras(Cameras, address, alarms.Port(), rounds, connections, std::cref(messages),
                        std::ref(roundsDone), std::ref(failed));
    const int total = rounds * connections;
    while (f.records < total && !failed) {
        set.Clear();
        alarms.FillFdSets(set, connections);
        // The wait is bounded so that the loop gets back to the failure flag and the time limit
        // even when no camera sends.
        if (set.Wait(200) >= 0) alarms.Process(set);
        ++f.passes;
        auto& list = alarms.Transactions();
        // Complete records are erased as they are counted, so none counts twice; unfinished ones
        // stay for a later pass.
        for (auto it = list.begin(); it != list.end();) {
            if (it->complete) {
                ++f.records;
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        // Whole rounds only: 99 records of 100 give 0, and the 100th gives 1, which releases the
        // cameras waiting after round 0.
        roundsDone = f.records / connections;
        // Setting failed also frees the camera thread from its wait for the round, so the join
        // below can return.
        if (bench::SecondsSince(start) > 60) failed = true;
    }
    f.totalMillis = bench::MillisSince(start);
    cameras.join();
    if (failed) std::fprintf(stderr, "camera side failed or timed out after %d records\n", f.records);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::SmokeMode(argc, argv);
    const std::vector<std::string> messages = Messages();

    const int decodes = smoke ? 20000 : 1000000;
    std::vector<double> runs;
    for (int r = 0; r < (smoke ? 1 : 5); ++r) runs.push_back(DecodeNanos(messages, decodes));
    std::printf("decoder: %.0f ns per message (median of %zu runs of %d)\n", bench::Median(runs), runs.size(),
                decodes);

    const int connections = 100;
    const int rounds = smoke ? 1 : 10;
    const ServerFigures f = Server(rounds, connections, messages);
    if (f.records == 0) return 1;
    std::printf("server: %d messages from rounds of %d connections in %.1f ms (%.1f us per message, %ld passes)\n",
                f.records, connections, f.totalMillis, f.totalMillis * 1000.0 / f.records, f.passes);
    // Success requires a complete record for every message sent: 1,000 in a full run, 100 in a
    // smoke run.
    return f.records == rounds * connections ? 0 : 1;
}
