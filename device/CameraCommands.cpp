// Fixed camera commands: each builder appends one GET to the queue it is given (the device's
// FIFO, or a list of requests that a configuration change collects first).
#include "device/CameraCommands.h"

#include <string>

#include "device/Device.h"
#include "device/RequestTable.h"

namespace {

void Append(CameraRequestQueue& fifo, int id, const std::string& query) {
    fifo.push_back(CameraRequest(std::string(), 1, id, 0, 0, query, std::string()));
}

}  // namespace

std::string CameraCommands::ChannelSuffix(int channel) {
    if (channel <= 0) return std::string();
    // Computed in 64 bits: a channel of INT_MAX must not wrap into a negative camera channel.
    return "&ch=" + std::to_string(static_cast<long long>(channel) + 1);
}

void CameraCommands::SettingsQuery(CameraRequestQueue& fifo, bool presetsRead) {
    if (presetsRead)
        Append(fifo, RequestId::SetdataRefresh, "eV=0");
    else
        Append(fifo, RequestId::GetCamDetail, "picture=preset&presetno=1");
}

void CameraCommands::NtpTimeSync(CameraRequestQueue& fifo, const std::string& address) {
    // The address comes from the host's settings or from the local socket: encoded, so that it
    // can only ever be the value of ntp_addr.
    Append(fifo, RequestId::Time,
           "time_adjust=1&ntp_addr=" + PercentEncodeQueryValue(address) +
               "&ntp_port=123&ntp_interval=1&timezone=26");
}

void CameraCommands::NtpSetup(CameraRequestQueue& fifo, const std::string& ntp, const std::string& local) {
    const std::string& address = ntp.empty() ? local : ntp;
    if (address.empty()) return;
    NtpTimeSync(fifo, address);
}

void CameraCommands::PresetStore(CameraRequestQueue& fifo, int channel, int preset) {
    Append(fifo, RequestId::CamPosiSet, "presetset=" + std::to_string(preset) + ChannelSuffix(channel));
}

void CameraCommands::PresetRecall(CameraRequestQueue& fifo, int channel, int preset) {
    Append(fifo, RequestId::CamCtrl, "preset=" + std::to_string(preset) + ChannelSuffix(channel));
}

void CameraCommands::PresetDelete(CameraRequestQueue& fifo, int channel, int preset) {
    Append(fifo, RequestId::CamPosiSet, "presetdel=" + std::to_string(preset) + ChannelSuffix(channel));
}

void CameraCommands::DirectZoom(CameraRequestQueue& fifo, int channel, int zoom) {
    Append(fifo, RequestId::DirectCtrl, "zoom=" + std::to_string(zoom) + ChannelSuffix(channel));
}

void CameraCommands::DirectPanTilt(CameraRequestQueue& fifo, int channel, int pan, int tilt) {
    // The camera's pan runs the other way round; negated in 64 bits so INT_MIN stays a number.
    Append(fifo, RequestId::DirectCtrl,
           "pan=" + std::to_string(-static_cast<long long>(pan)) + "&tilt=" + std::to_string(tilt) +
               ChannelSuffix(channel));
}

void CameraCommands::AlarmOutputMode(CameraRequestQueue& fifo, bool severalInputs, bool closed) {
    std::string query = std::string("almtrm=") + (closed ? "nc" : "no");
    if (severalInputs) query += "&almtrmno=3";
    Append(fifo, RequestId::PioCtrl, query);
}

void CameraCommands::RtspModeSetup(CameraRequestQueue& fifo, int bestCodec, int slotCount) {
    std::string query = "rtsp_mode=1";
    if (slotCount > 0) query += "&rtsp_mode2=1";
    if (bestCodec == 5 || bestCodec == 6) {
        query += "&h264_rtsp_mode=1";
        // A camera has at most five stream slots per channel.
        const int slots = slotCount > 5 ? 5 : slotCount;
        for (int k = 2; k <= slots; ++k) query += "&h264_rtsp_mode" + std::to_string(k) + "=1";
    }
    Append(fifo, RequestId::SetRtsp, query);
}

// ---------------------------------------------------------------------------------------------
// The device's builders

std::string CDevice::ChannelSuffix(int channel) { return CameraCommands::ChannelSuffix(channel); }

void CDevice::QueueSettingsQuery(CameraRequestQueue& fifo, bool presetsRead) {
    CameraCommands::SettingsQuery(fifo, presetsRead);
}

void CDevice::QueueNtpTimeSync(CameraRequestQueue& fifo, const std::string& address) {
    CameraCommands::NtpTimeSync(fifo, address);
}

void CDevice::QueuePresetStore(CameraRequestQueue& fifo, int channel, int preset) {
    CameraCommands::PresetStore(fifo, channel, preset);
}

void CDevice::QueuePresetRecall(CameraRequestQueue& fifo, int channel, int preset) {
    CameraCommands::PresetRecall(fifo, channel, preset);
}

void CDevice::QueuePresetDelete(CameraRequestQueue& fifo, int channel, int preset) {
    CameraCommands::PresetDelete(fifo, channel, preset);
}

void CDevice::QueueDirectZoom(CameraRequestQueue& fifo, int channel, int zoom) {
    CameraCommands::DirectZoom(fifo, channel, zoom);
}

void CDevice::QueueDirectPanTilt(CameraRequestQueue& fifo, int channel, int pan, int tilt) {
    CameraCommands::DirectPanTilt(fifo, channel, pan, tilt);
}

void CDevice::QueueAlarmOutputMode(CameraRequestQueue& fifo, bool severalInputs, bool closed) {
    CameraCommands::AlarmOutputMode(fifo, severalInputs, closed);
}

void CDevice::QueueRtspModeSetup(CameraRequestQueue& fifo, int bestCodec, int slotCount) {
    CameraCommands::RtspModeSetup(fifo, bestCodec, slotCount);
}
