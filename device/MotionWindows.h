#pragma once
#include <deque>
#include <string>

#include "device/Capabilities.h"

class CameraRequestQueue;
class TiXmlElement;

// The host's 1..100 value mapped onto the camera's lo..hi (single precision, as cameras
// quantise it); lo for an empty range (hi < lo).
int SensitivityToLevel(int hostValue, int lo, int hi);

// The motion-window part of a device: windows between the host's "Motion" elements and the
// camera's set_vmdarea requests, with the camera's configuration UID handshake around them.
class MotionWindows {
public:
    // What of the device the camera's request forms depend on.
    struct Camera {
        std::string model;
        int channelCount = 1;
    };

    // One window from a host "Motion" element; false when a needed attribute is missing or is no
    // integer (the caller drops the window).
    static bool ReadXml(MotionWindow& window, const TiXmlElement* element, const MotionCapabilities& motion);
    // Appends one "Motion" element for the window.
    static void WriteXml(const MotionWindow& window, TiXmlElement* parent, const MotionCapabilities& motion);
    // Queues the UID request (when the camera has detection sizes) and the set_vmdarea request
    // for one input's windows. inputCount is the highest input number + 1, channel the input
    // number + 1.
    static void QueueUpdate(const Camera& camera, int inputCount, int channel, CameraRequestQueue& fifo,
                            const MotionCapabilities& motion, const std::deque<MotionWindow>& windows);
    // Hands the camera's configuration UID back and forgets it.
    static void QueueUidRelease(int& uid, CameraRequestQueue& fifo);

    // Areas a camera may have; a camera's count beyond it is cut.
    static constexpr int kMaxAreas = 16;
};
