#pragma once
#include <sys/select.h>

#include <cstdint>
#include <deque>

#include "input/AlarmTransaction.h"

// The module's TCP alarm server (cameras connect to port 1818 and send one message each).
// The manager holds it by value and drives it from its poll pass: FillFdSets before select,
// Process after it, then the manager offers the complete records to the devices and erases them.
class AlarmManager {
public:
    static constexpr unsigned short kAlarmPort = 1818;

    AlarmManager();
    ~AlarmManager();
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    // With enabled non-zero keeps the server up and adds its sockets to the read set; with 0
    // closes everything. The highest descriptor added, or -1.
    int FillFdSets(fd_set* read, int enabled);
    // After select returned at least 0: serves the ready connections.
    void Process(fd_set* read);
    // Closes the server socket and every camera connection and drops every record.
    void CloseAll();

    // The record list, oldest first. The poll pass walks it and erases complete records.
    std::deque<AlarmTransaction>& Transactions() { return transactions; }

private:
    int32_t serverSocket = -1;
    int64_t lastAttempt = 0;
    std::deque<AlarmTransaction> transactions;
};
