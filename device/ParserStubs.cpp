// Parsers whose bodies come with the setup-page and motion-window work. Until then they keep
// their final signatures and do the least that keeps the device consistent: an answer they do not
// read yet changes nothing.
#include <tinyxml.h>

#include <cstdlib>
#include <string>

#include "device/Device.h"
#include "input/AlarmTransaction.h"
#include "input/Input.h"
#include "core/Convert.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "module/Manager.h"
#include "core/XmlHelpers.h"

// ---------------------------------------------------------------------------------------------
// Parsers

bool CDevice::ParseImageSettings(const char* answer, ImageSettings& image) { return ::ParseImageSettings(answer, image); }

void CDevice::ParseVmdAreas(const char*, MotionCapabilities&, std::deque<MotionWindow>&) {}

int CDevice::ParseVmdSetupPage(const char*, MotionCapabilities&, std::deque<MotionWindow>&, CameraRequestQueue&,
                               const CameraRequest&) {
    return 0;
}

void CDevice::ParseTerminalAlarmPage(const char*, std::vector<IoPortInfo>&, std::vector<IoPortInfo>&,
                                     CameraRequestQueue&, int) {}

void CDevice::ParseSetupImagePage(const char*, StreamProfile&) {}

bool CDevice::ReadMotionWindowXml(MotionWindow&, const TiXmlElement*, const MotionCapabilities&) { return false; }

void CDevice::WriteMotionWindowXml(const MotionWindow&, TiXmlElement*, const MotionCapabilities&) {}

void CDevice::QueueMotionWindowUpdate(int, int, CameraRequestQueue&, const MotionCapabilities&,
                                      const std::deque<MotionWindow>&) {}

void CDevice::QueueMotionUidRelease(int& uid, CameraRequestQueue&) { uid = 0; }

