#include "input/Socket.h"

#include <cerrno>

#include "module/Log.h"

int LastSocketError() { return errno; }

namespace ipcam {

bool FdSetChecked(int fd, fd_set* set, int& highest, const char* owner) {
    if (fd < 0 || fd >= FD_SETSIZE || !set) {
        LogMessage(50, "%s: descriptor %d cannot be watched (select limit %d) - refused.", owner ? owner : "", fd,
                   FD_SETSIZE);
        return false;
    }
    FD_SET(fd, set);
    if (fd > highest) highest = fd;
    return true;
}

bool FdIsSetChecked(int fd, const fd_set* set) {
    return fd >= 0 && fd < FD_SETSIZE && set && FD_ISSET(fd, set);
}

}  // namespace ipcam
