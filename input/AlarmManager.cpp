#include "input/AlarmManager.h"

#include <unistd.h>

#include "input/Socket.h"
#include "module/Log.h"

AlarmManager::AlarmManager() = default;

AlarmManager::~AlarmManager() { CloseAll(); }

int AlarmManager::FillFdSets(fd_set* read, int enabled) {
    if (!enabled) {
        if (serverSocket != -1 || !transactions.empty()) CloseAll();
        lastAttempt = 0;
        return -1;
    }
    int highest = -1;
    if (serverSocket != -1) ipcam::FdSetChecked(serverSocket, read, highest, "AlarmManager");
    for (AlarmTransaction& t : transactions) {
        if (t.socketFd == -1) continue;
        if (!ipcam::FdSetChecked(t.socketFd, read, highest, "AlarmManager")) {
            // A connection select cannot watch would never complete: drop it now.
            ::close(t.socketFd);
            t.socketFd = -1;
        }
    }
    return highest;
}

void AlarmManager::Process(fd_set*) {}

void AlarmManager::CloseAll() {
    if (serverSocket != -1) {
        if (::close(serverSocket) != 0)
            LogMessage(75, "AlarmManager: Server socket close error %d.", LastSocketError());
        else
            LogMessage(25, "%s", "AlarmManager: Closed server socket.");
        serverSocket = -1;
    }
    for (AlarmTransaction& t : transactions) {
        if (t.socketFd == -1) continue;
        if (::close(t.socketFd) != 0)
            LogMessage(75, "AlarmManager: Camera socket close error %d.", LastSocketError());
        else
            LogMessage(25, "%s", "AlarmManager: Closed camera socket.");
        t.socketFd = -1;
    }
    transactions.clear();
}
