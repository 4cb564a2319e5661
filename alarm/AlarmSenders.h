#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alarm/AlarmMessage.h"

// Which devices an alarm message may concern, by the addresses their cameras send from and their
// MACs. Each device registers what it knows whenever that changes (its channel connected to an
// address, its host or its MAC changed, it was enabled or disabled) and leaves when it goes, so
// the poll pass looks a message up here instead of asking every device, and the alarm server
// learns which peers are cameras without the addresses being built anew in every pass.
class AlarmSenderIndex {
public:
    // A device the message names by its peer address or by its MAC. owner tells two devices of
    // one number apart (one being removed, one made anew).
    struct Candidate {
        int number;
        const void* owner;
    };

    // Replaces what owner registered before. addresses: the numeric addresses (or the configured
    // host when it is itself an address) the camera's messages come from; mac: the camera's MAC
    // as known (any spelling, or empty).
    void Register(const void* owner, int number, bool enabled, const std::vector<std::string>& addresses,
                  const std::string& mac);
    void Unregister(const void* owner);

    // The devices whose addresses hold the message's peer or whose MAC is the message's, in
    // device number order (each once). Every other device would find the message unrelated.
    std::vector<Candidate> Candidates(const AlarmMessage& message) const;
    // The addresses of the enabled devices, in device number order.
    std::vector<std::string> EnabledAddresses() const;
    // Moves on with every change that EnabledAddresses would show.
    uint64_t Generation() const { return generation_; }

private:
    struct Entry {
        int number = 0;
        bool enabled = false;
        std::vector<std::string> addresses;  // as given
        std::string mac;                     // 12 hex digits, or empty
    };
    void Add(const void* owner, const Entry& entry);
    void Remove(const void* owner, const Entry& entry);
    static void Erase(std::vector<const void*>& owners, const void* owner);

    std::map<const void*, Entry> entries_;
    std::unordered_map<std::string, std::vector<const void*>> byAddress_;  // by AlarmMessage::AddressKey
    std::unordered_map<std::string, std::vector<const void*>> byMac_;
    uint64_t generation_ = 0;
};
