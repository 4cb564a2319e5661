#pragma once
#include <cstdint>
#include <map>

// The RTP ports of every input of the module, owned by the manager. Each allocation sets the
// owner's changed flag, after which the manager saves the configuration without sending it.
class UdpPortPool {
public:
    static constexpr int32_t kFirstPort = 554;
    static constexpr int32_t kLastPort = 1066;

    // changed: the flag every allocation sets (may be null); first and last bound the ports.
    explicit UdpPortPool(bool* changed = nullptr, int32_t first = kFirstPort, int32_t last = kLastPort);

    // A port for the input (0 when none is free, which also drops the input's old port).
    int Allocate(int deviceNumber, int inputIndex);
    // Puts a stored port back for the input: only an even port within the bounds that no other
    // input holds is taken.
    bool Restore(int deviceNumber, int inputIndex, int32_t port);
    // The input's port goes back to the pool (when the input still holds that port).
    void Release(int deviceNumber, int inputIndex, int32_t port);
    // Another input than this one holds the port.
    bool HeldByOther(int deviceNumber, int inputIndex, int32_t port) const;

    static uint16_t Key(int deviceNumber, int inputIndex) {
        return static_cast<uint16_t>(((deviceNumber << 8) & 0xFF00) | (inputIndex & 0xFF));
    }
    int32_t FirstPort() const { return first_; }
    int32_t LastPort() const { return last_; }
    const std::map<uint16_t, int32_t>& Ports() const { return ports_; }
    void Clear() { ports_.clear(); }

private:
    bool* changed_;
    int32_t first_;
    int32_t last_;
    std::map<uint16_t, int32_t> ports_;
};
