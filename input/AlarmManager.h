#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "core/DescriptorSet.h"
#include "input/AlarmTransaction.h"

// The module's TCP alarm server: cameras connect to port 1818 and send one message each, ended by
// closing the connection. The manager holds it by value and drives it from its poll pass:
// FillFdSets before its wait, Process after it, then the manager offers the complete records to the
// devices and erases them.
//
// Environment (read at each attempt to create the listening socket; meant for tests):
//   KORIDU_ALARM_BIND  IPv4 literal to listen on instead of the wildcard address
//   KORIDU_ALARM_PORT  port to listen on instead of 1818 (0: any free port; Port() tells which)
// A value that does not parse is ignored with a level-50 line.
//
// Limits: at most ConnectionLimit() camera connections are open at a time (further ones are
// accepted and closed at once); a connection without a complete message after 30 s is closed and
// dropped.
class AlarmManager {
public:
    static constexpr unsigned short kAlarmPort = 1818;
    static constexpr const char* kBindVariable = "KORIDU_ALARM_BIND";
    static constexpr const char* kPortVariable = "KORIDU_ALARM_PORT";
    // Cameras of a site often alarm at the same moment; a short accept queue would drop their
    // handshakes into the kernel's retransmission delays (seconds), so it holds a burst from every
    // camera the module can have.
    static constexpr int kListenBacklog = 512;
    static constexpr int64_t kRetryMillis = 10000;      // between failed attempts to listen
    static constexpr int64_t kIdleMillis = 30000;       // for a camera to finish its message
    static constexpr int kMinimumConnections = 64;
    static constexpr int kSpareConnections = 16;
    static constexpr int64_t kReportMillis = 10000;     // between repeated refusal lines

    AlarmManager();
    ~AlarmManager();
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    // enabled is the number of enabled camera devices (any positive value keeps the server up and
    // sets the connection limit); 0 closes everything and drops every record. Watches the
    // listening socket and every open camera connection for reading; the highest descriptor
    // added, or -1.
    int FillFdSets(ipcam::DescriptorSet& set, int enabled);
    // After a wait that did not fail: one receive on every ready connection, then at most one
    // accept.
    void Process(const ipcam::DescriptorSet& set);
    // Closes the server socket and every camera connection and drops every record.
    void CloseAll();

    // One receive on a ready connection; false when the record is to be dropped.
    bool Receive(AlarmTransaction& record);
    // Decodes a complete message (stamping impossible times with now); false when rejected.
    bool ParseAlarm(AlarmTransaction& record);

    // The record list, oldest first. The poll pass walks it and erases complete records.
    std::deque<AlarmTransaction>& Transactions() { return transactions; }

    // The port cameras are to send to: the bound port while listening, else the one the next
    // attempt will use (1818 unless overridden).
    unsigned short Port() const;
    bool Listening() const { return serverSocket != -1; }
    // max(enabled devices + 16, 64).
    int ConnectionLimit() const;
    int OpenConnections() const;

    // For the poll pass: a complete record that no device took (rate-limited level-50 line).
    void ReportUntaken(const AlarmTransaction& record);

private:
    // Repeated warnings: the first at once, then at most one per kReportMillis with a count of
    // those left out.
    struct Limiter {
        bool used = false;
        int64_t last = 0;
        int skipped = 0;
        // True when a line is due now; skippedOut tells how many were left out before it.
        bool Due(int& skippedOut);
    };

    // Where to listen, from the environment; logs bad values when asked to.
    static void ListenTarget(std::string& host, unsigned short& port, bool log);
    bool CreateServerSocket();
    void CloseCamera(AlarmTransaction& record);
    void AcceptOne();
    void DropIdle();

    int32_t serverSocket = -1;
    int64_t lastAttempt = 0;          // monotonic ms of the last attempt to listen; 0: none since disabled
    std::deque<AlarmTransaction> transactions;
    int enabledDevices = 0;
    unsigned short boundPort = 0;
    int64_t acceptPausedUntil = 0;    // monotonic ms; set when the process runs out of descriptors
    Limiter refusals;
    Limiter acceptErrors;
    Limiter untaken;
    Limiter idle;
};
