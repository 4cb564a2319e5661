#include "input/UdpPortPool.h"

#include <algorithm>

UdpPortPool::UdpPortPool(bool* changed, int32_t first, int32_t last) : changed_(changed), first_(first), last_(last) {}

int UdpPortPool::Allocate(int deviceNumber, int inputIndex) {
    const uint16_t key = Key(deviceNumber, inputIndex);
    int64_t candidate;
    if (ports_.empty()) {
        candidate = first_;
    } else {
        // Upward from the highest port handed out (this key's own included); RTP wants even ports.
        int64_t highest = ports_.begin()->second;
        for (const auto& kv : ports_) highest = std::max<int64_t>(highest, kv.second);
        candidate = highest + ((highest % 2 == 0) ? 2 : 3);
    }
    if (candidate <= 0 || candidate > last_) {
        // Past the top: the lowest gap from the bottom that no key holds.
        candidate = first_;
        bool found = false;
        while (candidate <= last_) {
            if (candidate <= 0) {
                candidate = 2;
                continue;
            }
            bool held = false;
            for (const auto& kv : ports_)
                if (kv.second == candidate) {
                    held = true;
                    break;
                }
            if (!held) {
                found = true;
                break;
            }
            candidate += 2;
        }
        if (!found) {
            ports_.erase(key);
            return 0;
        }
    }
    ports_[key] = static_cast<int32_t>(candidate);
    if (changed_) *changed_ = true;
    return static_cast<int>(candidate);
}

bool UdpPortPool::Restore(int deviceNumber, int inputIndex, int32_t port) {
    if (port <= 0 || port % 2 != 0 || port < first_ || port > last_) return false;
    // Two inputs on one port would have the camera send both streams to one socket.
    if (HeldByOther(deviceNumber, inputIndex, port)) return false;
    ports_[Key(deviceNumber, inputIndex)] = port;
    return true;
}

bool UdpPortPool::HeldByOther(int deviceNumber, int inputIndex, int32_t port) const {
    const uint16_t key = Key(deviceNumber, inputIndex);
    for (const auto& kv : ports_)
        if (kv.first != key && kv.second == port) return true;
    return false;
}

void UdpPortPool::Release(int deviceNumber, int inputIndex, int32_t port) {
    auto it = ports_.find(Key(deviceNumber, inputIndex));
    // The other stream of the same channel shares the key and may hold a port of its own by now.
    if (it != ports_.end() && it->second == port) ports_.erase(it);
}
