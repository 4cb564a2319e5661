#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/DescriptorSet.h"
#include "alarm/AlarmTransaction.h"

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
// Senders: only the enabled cameras' alarm addresses (SetCameraAddresses) may hold a connection;
// any other peer is accepted and closed at once, so strangers never take a camera's room. A
// camera address has at most kConnectionsPerCamera connections open and all of them together at
// most ConnectionLimit(); a new connection beyond either closes the connection that has been
// quiet the longest (a camera sends its message at once, so the quiet ones are not cameras).
// A connection without a complete message after 30 s is closed and dropped. Every line a peer
// can cause is rate-limited.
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
    static constexpr int kConnectionsPerCamera = 4;
    // Strangers' connections refused in one pass: enough to keep the accept queue clear of a
    // flood, so that a camera behind it is not kept waiting for passes.
    static constexpr int kRefusalsPerPass = 256;

    AlarmManager();
    ~AlarmManager();
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    // enabled is the number of enabled camera devices (any positive value keeps the server up and
    // sets the connection limit); 0 closes everything and drops every record. Watches the
    // listening socket and every open camera connection for reading; the highest descriptor
    // added, or -1.
    int FillFdSets(ipcam::DescriptorSet& set, int enabled);
    // After a wait that did not fail: one receive on every ready connection, then accepts until
    // one camera connection is taken (strangers' connections are closed on the way).
    void Process(const ipcam::DescriptorSet& set);
    // The numeric addresses cameras may send from (the enabled devices' alarm addresses); texts
    // that are no IPv4 address are passed over. The poll pass sets them before FillFdSets.
    void SetCameraAddresses(const std::vector<std::string>& addresses);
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
    // Connections from addresses of no enabled camera, closed at accept.
    uint64_t RefusedConnections() const { return refused; }
    // Quiet connections closed to make room for a new one.
    uint64_t DroppedConnections() const { return dropped; }

    // For the poll pass: a complete record that no device took (rate-limited level-50 line).
    void ReportUntaken(const AlarmMessage& record);

private:
    // Where to listen, from the environment; logs bad values when asked to.
    static void ListenTarget(std::string& host, unsigned short& port, bool log);
    bool CreateServerSocket();
    void CloseCamera(AlarmTransaction& record);
    void AcceptOne();
    void DropIdle();
    bool IsCameraAddress(const std::string& peer) const;
    // Closes the open connection (of that peer, or of any when peer is null) quiet the longest.
    void DropQuietest(const std::string* peer);

    int32_t serverSocket = -1;
    int64_t lastAttempt = 0;          // monotonic ms of the last attempt to listen; 0: none since disabled
    std::deque<AlarmTransaction> transactions;
    int enabledDevices = 0;
    unsigned short boundPort = 0;
    int64_t acceptPausedUntil = 0;    // monotonic ms; set when the process runs out of descriptors
    std::vector<uint32_t> cameraAddresses;  // network order, sorted
    uint64_t refused = 0;
    uint64_t dropped = 0;
};
