// The device's motion windows and setup pages, handed to its motion-window and setup-page parts.
#include "device/Device.h"
#include "device/MotionWindows.h"
#include "device/SetupPages.h"

bool CDevice::ParseImageSettings(const char* answer, ImageSettings& image) { return ::ParseImageSettings(answer, image); }

void CDevice::ParseVmdAreas(const char* answer, MotionCapabilities& motion, std::deque<MotionWindow>& windows) {
    SetupPages::ParseVmdAreas(answer, motion, windows);
}

int CDevice::ParseVmdSetupPage(const char* page, MotionCapabilities& motion, std::deque<MotionWindow>& windows,
                               CameraRequestQueue& queue, const CameraRequest& current) {
    return SetupPages::ParseVmdSetupPage(page, motion, windows, queue, current);
}

void CDevice::ParseTerminalAlarmPage(const char* page, std::vector<IoPortInfo>& triggerInputs,
                                     std::vector<IoPortInfo>& alarmOutputs, CameraRequestQueue& queue,
                                     int inputCount) {
    SetupPages::ParseTerminalAlarmPage(page, triggerInputs, alarmOutputs, queue, inputCount);
}

void CDevice::ParseSetupImagePage(const char* page, StreamProfile& streams) {
    SetupPages::ParseSetupImagePage(page, streams);
}

bool CDevice::ReadMotionWindowXml(MotionWindow& window, const TiXmlElement* element, const MotionCapabilities& motion) {
    return MotionWindows::ReadXml(window, element, motion);
}

void CDevice::WriteMotionWindowXml(const MotionWindow& window, TiXmlElement* parent, const MotionCapabilities& motion) {
    MotionWindows::WriteXml(window, parent, motion);
}

void CDevice::QueueMotionWindowUpdate(int inputCount, int channel, CameraRequestQueue& queue,
                                      const MotionCapabilities& motion, const std::deque<MotionWindow>& windows) {
    MotionWindows::Camera camera;
    camera.model = settings.model;
    camera.channelCount = settings.channelCount;
    MotionWindows::QueueUpdate(camera, inputCount, channel, queue, motion, windows);
}

void CDevice::QueueMotionUidRelease(int& uid, CameraRequestQueue& queue) { MotionWindows::QueueUidRelease(uid, queue); }
