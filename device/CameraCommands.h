#pragma once
#include <string>

#include "device/CameraRequest.h"

// Fixed camera commands: each builder appends one GET to the queue it is given (the device's
// FIFO, or a list of requests that a configuration change collects first).
class CameraCommands {
public:
    // "&ch=" and channel + 1 for a channel above 0, else nothing.
    static std::string ChannelSuffix(int channel);
    // The preset names when they were never read, else a refresh of the settings.
    static void SettingsQuery(CameraRequestQueue& fifo, bool presetsRead);
    static void NtpTimeSync(CameraRequestQueue& fifo, const std::string& address);
    // The clock set-up for the NTP address, else the local address; nothing without either.
    static void NtpSetup(CameraRequestQueue& fifo, const std::string& ntpAddress, const std::string& localAddress);
    static void PresetStore(CameraRequestQueue& fifo, int channel, int preset);
    static void PresetRecall(CameraRequestQueue& fifo, int channel, int preset);
    static void PresetDelete(CameraRequestQueue& fifo, int channel, int preset);
    static void DirectZoom(CameraRequestQueue& fifo, int channel, int zoom);
    static void DirectPanTilt(CameraRequestQueue& fifo, int channel, int pan, int tilt);
    static void AlarmOutputMode(CameraRequestQueue& fifo, bool severalInputs, bool closed);
    static void RtspModeSetup(CameraRequestQueue& fifo, int bestCodec, int slotCount);
};
