#pragma once
#include <cstdint>

class TiXmlElement;
class TiXmlDocument;

// Where a connection-status message goes: level 0 the "Device" element itself, otherwise a
// "Channel" element below it.
struct StatusTarget {
    int32_t level = 0;
    int32_t device = 0;
    int32_t channel = 0;
    int32_t context = 0;
};

// A fresh document holding the declaration the host's documents begin with ("<?xml ?>").
void InitHostDocument(TiXmlDocument& doc);

void SendModuleDescription();
void SendAnalyticEvent(int32_t device, int32_t input, int32_t ruleId, int32_t alarm, int64_t seconds,
                       uint16_t milliseconds);
void SendDeviceStatus(const TiXmlElement& device);
void SendTransportStatus(int32_t device, int32_t status);
void SendMotionEvent(int32_t device, int32_t input, int32_t streamIndex, int32_t motion, int64_t seconds,
                     uint16_t milliseconds);
void SendVideoLoss(int32_t device, int32_t input, int32_t loss, int64_t seconds, uint16_t milliseconds);
void SendAudioChannelConnected(int32_t device, int32_t channel, int32_t connected, int64_t seconds,
                               uint16_t milliseconds);
void SendHttpStatus(int32_t device, int32_t status);
void SendConnectionStatus(int32_t level, int32_t mode, int32_t device, int32_t channel, int32_t context,
                          int32_t connected, int32_t status, int64_t seconds, uint16_t milliseconds);
void SendConnectionState(const StatusTarget& target, int32_t status, int32_t connected);
void SendConnectionStatusOnly(const StatusTarget& target, int32_t status);
