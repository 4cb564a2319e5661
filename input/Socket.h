#pragma once
#include <sys/select.h>

// Small socket helpers shared by the poll loop, the alarm server and the inputs.

// The calling thread's last system error number (errno).
int LastSocketError();

namespace ipcam {
// Puts fd into set and raises highest, unless select cannot watch it: a descriptor outside
// 0..FD_SETSIZE-1 would write past the set, so it is refused with a level-50 line naming the
// owner, and false is returned (the caller closes or drops it).
bool FdSetChecked(int fd, fd_set* set, int& highest, const char* owner);
// FD_ISSET that is false for a descriptor the set cannot hold.
bool FdIsSetChecked(int fd, const fd_set* set);
}  // namespace ipcam
