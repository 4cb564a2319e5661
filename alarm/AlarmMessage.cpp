/*
 * Decides whether an alarm belongs to a given camera by comparing the connection's peer address
 * and the optional MAC in the message. CheckSender works on SameAddress and NormalizeMac;
 * NormalizeMac and AddressKey also give one text per identity, fit for use as a map key.
 */
#include "alarm/AlarmMessage.h"

#include <arpa/inet.h>

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string AlarmMessage::NormalizeMac(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (IsHex(c)) {
            // A 13th digit rejects the text instead of being cut off.
            if (digits.size() == 12) return std::string();
            digits += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        } else if (c != ':' && c != '-' && c != '.' && c != ' ') {
            return std::string();
        }
    }
    return digits.size() == 12 ? digits : std::string();
}

bool AlarmMessage::SameAddress(const std::string& a, const std::string& b) {
    struct in_addr x, y;
    if (inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1)
        return x.s_addr == y.s_addr;
    // Two empty texts do not match, so an unset address claims no message.
    return !a.empty() && a == b;
}

AlarmMessage::Sender AlarmMessage::CheckSender(const std::vector<std::string>& cameraAddresses,
                                                       const std::string& cameraMac) const {
    bool fromCamera = false;
    for (const std::string& address : cameraAddresses) {
        if (SameAddress(peerAddress, address)) {
            fromCamera = true;
            break;
        }
    }
    // Without a MAC in the message the address alone decides.
    if (macAddress.empty()) return fromCamera ? Sender::kCamera : Sender::kUnrelated;
    const std::string ours = NormalizeMac(cameraMac);
    const bool sameMac = !ours.empty() && NormalizeMac(macAddress) == ours;
    if (fromCamera) return sameMac ? Sender::kCamera : Sender::kOtherMac;
    return sameMac ? Sender::kOtherAddress : Sender::kUnrelated;
}

std::string AlarmMessage::AddressKey(const std::string& address) {
    struct in_addr x;
    // Text that is no IPv4 literal is its own key, in line with SameAddress's exact comparison.
    if (inet_pton(AF_INET, address.c_str(), &x) != 1) return address;
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &x, text, sizeof text) ? std::string(text) : address;
}
