#pragma once
#include <deque>
#include <vector>

#include "device/Capabilities.h"

class CameraRequestQueue;
struct CameraRequest;
struct IoPortInfo;
struct StreamProfile;

// The setup-page part of a device: what cameras without capability lists say in their HTML
// setup pages (motion areas and levels, alarm terminals, the image page's streams) and the motion
// areas of a preset-position answer. Pages are hostile text: every count is capped, every
// search is bounded by the page, and nothing here throws.
class SetupPages {
public:
    // A VMD setup page (ids 18 and 19): 1 when it was the recorded page and was read.
    static int ParseVmdSetupPage(const char* page, MotionCapabilities& motion, std::deque<MotionWindow>& windows,
                                 CameraRequestQueue& fifo, const CameraRequest& current);
    // The VMD lines of a preset-position answer (id 8).
    static void ParseVmdAreas(const char* answer, MotionCapabilities& motion, std::deque<MotionWindow>& windows);
    // The alarm page (ids 13 and 42): the terminal count, the trigger inputs and the alarm output,
    // and the request that makes the camera report them.
    static void ParseTerminalAlarmPage(const char* page, std::vector<IoPortInfo>& triggerInputs,
                                       std::vector<IoPortInfo>& alarmOutputs, CameraRequestQueue& fifo,
                                       int inputCount);
    // The image setup page (id 20): a JPEG and an MPEG-4 stream group from its option lists.
    static void ParseSetupImagePage(const char* page, StreamProfile& profile);

    static constexpr int kMaxLevelNames = 64;
    static constexpr int kMaxTerminals = 4;
    static constexpr int kMaxChannels = 16;
};
