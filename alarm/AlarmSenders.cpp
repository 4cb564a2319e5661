/*
 * Keeps a two-way index from camera addresses and MACs to the devices that registered them.
 * entries_ holds what each owner last registered, and byAddress_ and byMac_ are derived from it,
 * so Register and Unregister have to change all three together. Candidates looks a message up in
 * both maps and merges the hits, while EnabledAddresses reads entries_ alone.
 */
#include "alarm/AlarmSenders.h"

#include <algorithm>

void AlarmSenderIndex::Register(const void* owner, int number, bool enabled, const std::vector<std::string>& addresses,
                                const std::string& mac) {
    Entry entry;
    entry.number = number;
    entry.enabled = enabled;
    entry.addresses = addresses;
    entry.mac = AlarmMessage::NormalizeMac(mac);
    std::map<const void*, Entry>::iterator it = entries_.find(owner);
    if (it != entries_.end()) {
        const Entry& old = it->second;
        // An identical registration changes nothing, so repeating it does not move the generation.
        // Any other difference does, even a new MAC that EnabledAddresses would not show.
        if (old.number == entry.number && old.enabled == entry.enabled && old.addresses == entry.addresses &&
            old.mac == entry.mac)
            return;
        // The old entry must be taken out of the maps before the erase: old refers into the map
        // node, and its addresses and MAC are the keys to look under.
        Remove(owner, old);
        entries_.erase(it);
    }
    Add(owner, entry);
    entries_[owner] = std::move(entry);
    ++generation_;
}

void AlarmSenderIndex::Unregister(const void* owner) {
    std::map<const void*, Entry>::iterator it = entries_.find(owner);
    if (it == entries_.end()) return;
    Remove(owner, it->second);
    entries_.erase(it);
    ++generation_;
}

void AlarmSenderIndex::Add(const void* owner, const Entry& entry) {
    for (const std::string& address : entry.addresses) {
        if (address.empty()) continue;
        std::vector<const void*>& owners = byAddress_[AlarmMessage::AddressKey(address)];
        // Two spellings or a repeat of one address share a key, so the owner is listed once.
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    }
    if (!entry.mac.empty()) byMac_[entry.mac].push_back(owner);
}

void AlarmSenderIndex::Remove(const void* owner, const Entry& entry) {
    for (const std::string& address : entry.addresses) {
        if (address.empty()) continue;
        auto it = byAddress_.find(AlarmMessage::AddressKey(address));
        // Happens when an entry lists an address twice: the first round may already have removed
        // the key.
        if (it == byAddress_.end()) continue;
        Erase(it->second, owner);
        // Dropping emptied lists keeps the maps from growing as addresses change.
        if (it->second.empty()) byAddress_.erase(it);
    }
    if (entry.mac.empty()) return;
    auto it = byMac_.find(entry.mac);
    if (it == byMac_.end()) return;
    Erase(it->second, owner);
    if (it->second.empty()) byMac_.erase(it);
}

void AlarmSenderIndex::Erase(std::vector<const void*>& owners, const void* owner) {
    owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
}

// Disabled devices are returned too; the enabled flag is not looked at here.
std::vector<AlarmSenderIndex::Candidate> AlarmSenderIndex::Candidates(const AlarmMessage& message) const {
    std::vector<Candidate> found;
    auto collect = [&](const std::vector<const void*>& owners) {
        for (const void* owner : owners) {
            bool seen = false;
            for (const Candidate& c : found) seen = seen || c.owner == owner;
            // at() throws for an unknown owner, so both maps may hold only owners present in
            // entries_.
            if (!seen) found.push_back({entries_.at(owner).number, owner});
        }
    };
    if (!message.peerAddress.empty()) {
        auto it = byAddress_.find(AlarmMessage::AddressKey(message.peerAddress));
        if (it != byAddress_.end()) collect(it->second);
    }
    if (!message.macAddress.empty()) {
        const std::string mac = AlarmMessage::NormalizeMac(message.macAddress);
        auto it = mac.empty() ? byMac_.end() : byMac_.find(mac);
        if (it != byMac_.end()) collect(it->second);
    }
    // Devices sharing a number keep their order, address matches before MAC matches.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.number < b.number; });
    return found;
}

std::vector<std::string> AlarmSenderIndex::EnabledAddresses() const {
    std::vector<std::pair<int, const Entry*>> enabled;
    // The pointers stay valid because entries_ does not change during this call. Its order is by
    // owner pointer, hence the sort by number.
    for (const auto& e : entries_)
        if (e.second.enabled) enabled.emplace_back(e.second.number, &e.second);
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const std::pair<int, const Entry*>& a, const std::pair<int, const Entry*>& b) {
                         return a.first < b.first;
                     });
    std::vector<std::string> addresses;
    // Empty and repeated addresses are passed on as registered.
    for (const auto& e : enabled) addresses.insert(addresses.end(), e.second->addresses.begin(), e.second->addresses.end());
    return addresses;
}
