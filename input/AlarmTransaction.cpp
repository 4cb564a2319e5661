#include "input/AlarmTransaction.h"

AlarmTransaction::AlarmTransaction(int32_t fd, const std::string& peer) : socketFd(fd), peerAddress(peer) {}
