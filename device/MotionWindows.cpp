#include "device/MotionWindows.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/Convert.h"
#include "core/XmlHelpers.h"
#include "device/CameraRequest.h"
#include "device/RequestTable.h"

namespace {

constexpr int kCorners = 10000;
const char* const kMultiChannelModel = "WJ-GXE500";

// A camera range is usable only when it is not empty.
bool SensitivityRange(const MotionCapabilities& m) {
    return m.sensitivityRange && m.sensitivityMax >= m.sensitivityMin;
}
bool AreaSizeRange(const MotionCapabilities& m) { return m.areaSizeRange && m.areaSizeMax >= m.areaSizeMin; }

// ceil(100 / (hi - lo + 1)) in single precision; the range is not empty.
int Step(int lo, int hi) {
    const int64_t width = static_cast<int64_t>(hi) - lo + 1;
    return static_cast<int>(std::ceil(100.0f / static_cast<float>(width)));
}

// The camera's value back on the host's 1..100.
int LevelToHost(int value, int lo, int hi) {
    const int64_t v = static_cast<int64_t>(Step(lo, hi)) * ClampInt64(value, lo, hi);
    return static_cast<int>(ClampInt64(v, 1, 100));
}

bool ReadInt(const TiXmlElement* element, const char* name, int& value) {
    return ReadWholeIntAttribute(element, name, value);
}

int CameraCoordinate(float fraction, int scale, float offset, int64_t lo, int64_t hi) {
    const float v = offset + static_cast<float>(scale) * fraction;
    // A hostile extent must not make the float conversion undefined.
    const float bounded = std::max(-2e9f, std::min(2e9f, v));
    return static_cast<int>(ClampInt64(static_cast<int64_t>(std::trunc(bounded)), lo, hi));
}

struct Corners {
    int ulx, uly, brx, bry;
};

Corners CameraCorners(const MotionWindow& w, const MotionCapabilities& m) {
    const float l = w.left / 10000.0f, r = w.right / 10000.0f, t = w.top / 10000.0f, b = w.bottom / 10000.0f;
    const int W = m.areaWidth, H = m.areaHeight, o = m.coordinateOffset;
    if (m.rotation == 90 || m.rotation == 270) {
        const int64_t lo = int64_t(o) + 1, hi = int64_t(o) + W + 1;
        return Corners{CameraCoordinate(l, W, static_cast<float>(o), lo, hi),
                       CameraCoordinate(t, H, 0.0f, 0, int64_t(H) - 1),
                       CameraCoordinate(r, W, static_cast<float>(o), lo, hi),
                       CameraCoordinate(b, H, 0.0f, 0, int64_t(H) - 1)};
    }
    const int64_t hb64 = o == 0 ? H : int64_t(H) - 2 * (int64_t(o) + 1);
    const int Hb = static_cast<int>(ClampInt64(hb64, INT32_MIN, INT32_MAX));
    const float shift = static_cast<float>(int64_t(o) + 1);
    return Corners{CameraCoordinate(l, W, 0.0f, 0, int64_t(W) - 1), CameraCoordinate(t, Hb, shift, 0, int64_t(H) - 1),
                   CameraCoordinate(r, W, 0.0f, 0, int64_t(W) - 1), CameraCoordinate(b, Hb, shift, 0, int64_t(H) - 1)};
}

}  // namespace

int SensitivityToLevel(int p, int lo, int hi) {
    if (hi < lo) return lo;
    const int step = Step(lo, hi);
    const int v = static_cast<int>(std::ceil(static_cast<float>(ClampInt64(p, 1, 100)) / static_cast<float>(step)));
    return static_cast<int>(ClampInt64(v, lo, hi));
}

bool MotionWindows::ReadXml(MotionWindow& window, const TiXmlElement* element, const MotionCapabilities& motion) {
    if (!element) return false;
    int exclude = 0;
    if (!ReadInt(element, "Left", window.left) || !ReadInt(element, "Right", window.right) ||
        !ReadInt(element, "Top", window.top) || !ReadInt(element, "Bottom", window.bottom) ||
        !ReadInt(element, "Exclude", exclude))
        return false;
    window.left = static_cast<int>(ClampInt64(window.left, 0, kCorners));
    window.right = static_cast<int>(ClampInt64(window.right, 0, kCorners));
    window.top = static_cast<int>(ClampInt64(window.top, 0, kCorners));
    window.bottom = static_cast<int>(ClampInt64(window.bottom, 0, kCorners));
    window.exclude = exclude != 0;
    if (window.exclude) return true;

    int value = 0;
    if (!motion.namedLevels && SensitivityRange(motion)) {
        if (!ReadInt(element, "Sensitivity", value)) return false;
        window.sensitivity = SensitivityToLevel(value, motion.sensitivityMin, motion.sensitivityMax);
    }
    if (motion.namedLevels) {
        window.levelName.clear();
        if (!motion.levelNames.empty()) {
            if (!ReadInt(element, "Sensitivity", value)) return false;
            const int64_t n = static_cast<int64_t>(motion.levelNames.size());
            const float at = (static_cast<float>(ClampInt64(value, -1000, 1000)) / 100.0f) * static_cast<float>(n);
            int64_t i = static_cast<int64_t>(at);
            if (i < 0 || i > n - 1) i = n - 1;
            window.levelName = motion.levelNames[static_cast<size_t>(i)];
        }
    }
    if (AreaSizeRange(motion)) {
        if (!ReadInt(element, "Percentage", value)) return false;
        window.percentage = SensitivityToLevel(value, motion.areaSizeMin, motion.areaSizeMax);
    }
    return true;
}

void MotionWindows::WriteXml(const MotionWindow& window, TiXmlElement* parent, const MotionCapabilities& motion) {
    if (!parent) return;
    TiXmlElement element("Motion");
    element.SetAttribute("Left", window.left);
    element.SetAttribute("Right", window.right);
    element.SetAttribute("Top", window.top);
    element.SetAttribute("Bottom", window.bottom);
    element.SetAttribute("Exclude", window.exclude ? 1 : 0);
    element.SetAttribute("Percentage", 0);
    element.SetAttribute("Sensitivity", 0);
    if (!window.exclude) {
        if (!motion.namedLevels && SensitivityRange(motion))
            element.SetAttribute("Sensitivity",
                                 LevelToHost(window.sensitivity, motion.sensitivityMin, motion.sensitivityMax));
        if (motion.namedLevels) {
            const size_t n = motion.levelNames.size();
            for (size_t i = 0; i < n; ++i) {
                if (motion.levelNames[i] != window.levelName) continue;
                const int v = static_cast<int>(static_cast<float>(i + 1) / static_cast<float>(n) * 100.0f);
                element.SetAttribute("Sensitivity", std::max(1, v));
                break;
            }
        }
        if (AreaSizeRange(motion))
            element.SetAttribute("Percentage", LevelToHost(window.percentage, motion.areaSizeMin, motion.areaSizeMax));
    }
    parent->InsertEndChild(element);
}

void MotionWindows::QueueUpdate(const Camera& camera, int inputCount, int channel, CameraRequestQueue& fifo,
                                const MotionCapabilities& motion, const std::deque<MotionWindow>& windows) {
    const bool multiChannelModel = camera.model == kMultiChannelModel;
    if (AreaSizeRange(motion))
        fifo.push_back(CameraRequest(std::string(), 1, RequestId::GetVmdArea, 0, 0,
                                     multiChannelModel ? "ch=" + std::to_string(channel) : std::string(), std::string()));

    if (motion.encoderStyle) {
        std::string body;
        if (windows.empty())
            body = "preno=0&area1_state=disable&area_sens=low";
        else if (!windows.front().levelName.empty())
            body = "preno=0&area1_state=enable&area_sens=" + PercentEncodeQueryValue(windows.front().levelName);
        fifo.push_back(CameraRequest(std::string(), 2, RequestId::SetVmdArea, 0, 0, std::string(), body));
        return;
    }

    const bool named = motion.namedLevels;
    const bool numeric = !named && SensitivityRange(motion);
    std::string sharedName;
    int best = 0;
    if (motion.sharedSensitivity) {
        if (named && !motion.levelNames.empty()) {
            int highest = -1;
            for (const MotionWindow& w : windows)
                for (size_t i = 0; i < motion.levelNames.size(); ++i)
                    if (motion.levelNames[i] == w.levelName && static_cast<int>(i) > highest) highest = static_cast<int>(i);
            if (highest >= 0) sharedName = motion.levelNames[static_cast<size_t>(highest)];
        } else if (numeric) {
            for (const MotionWindow& w : windows) best = std::max(best, w.sensitivity);
        }
    }
    bool sharedWritten = false;
    auto shared = [&](std::string& q, const std::string& value) {
        if (sharedWritten) return;
        q += "&area_sens=" + value;
        sharedWritten = true;
    };

    std::string q;
    if (inputCount > 1) q = "ch=" + std::to_string(channel) + "&";
    const size_t areaCount = static_cast<size_t>(ClampInt64(motion.areaCount, 0, kMaxAreas));
    const size_t count = std::min(windows.size(), static_cast<size_t>(kMaxAreas));
    for (size_t index = 0; index < count; ++index) {
        const MotionWindow& w = windows[index];
        const std::string k = std::to_string(index + 1);
        const std::string n = "area" + k;
        if (index > 0) q += "&";
        q += n + "_state=enable";
        if (motion.areaType) q += "&" + n + "_type=" + (w.exclude ? "mask" : "detect");
        if (named) {
            if (motion.sharedSensitivity && !sharedName.empty())
                shared(q, PercentEncodeQueryValue(sharedName));
            else if (!w.levelName.empty())
                q += "&" + n + "_sens=" + PercentEncodeQueryValue(w.levelName);
        } else if (numeric) {
            if (motion.sharedSensitivity)
                shared(q, std::to_string(best));
            else if (motion.motionKind == 1 && (inputCount == 1 || multiChannelModel || camera.channelCount >= 2))
                q += (index == 0 ? std::string("&area_sens=") : "&area_sens" + k + "=") + std::to_string(w.sensitivity);
            else
                q += "&" + n + "_sens=" + std::to_string(w.sensitivity);
        }
        const Corners c = CameraCorners(w, motion);
        q += "&" + n + "_ulx=" + std::to_string(c.ulx) + "&" + n + "_uly=" + std::to_string(c.uly) + "&" + n +
             "_brx=" + std::to_string(c.brx) + "&" + n + "_bry=" + std::to_string(c.bry);
        if (AreaSizeRange(motion)) q += "&" + n + "_th=" + std::to_string(w.percentage);
    }
    for (size_t index = count; index < areaCount; ++index) {
        const std::string n = "area" + std::to_string(index + 1);
        if (index > 0) q += "&";
        q += n + "_state=disable";
        if (motion.areaType) q += "&" + n + "_type=mask";
        if (named) {
            if (motion.sharedSensitivity && !sharedName.empty())
                shared(q, PercentEncodeQueryValue(sharedName));
            else if (!motion.levelNames.empty())
                q += "&" + n + "_sens=" + PercentEncodeQueryValue(motion.levelNames.front());
        } else if (numeric) {
            if (motion.sharedSensitivity)
                shared(q, std::to_string(motion.sensitivityMin));
            else
                q += "&" + n + "_sens=" + std::to_string(motion.sensitivityMin);
        }
        q += "&" + n + "_ulx=0&" + n + "_uly=0&" + n + "_brx=0&" + n + "_bry=0";
        if (AreaSizeRange(motion)) q += "&" + n + "_th=" + std::to_string(motion.areaSizeMin);
    }
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::SetVmdArea, 0, 0, q, std::string()));
}

void MotionWindows::QueueUidRelease(int& uid, CameraRequestQueue& fifo) {
    fifo.push_back(CameraRequest(std::string(), 1, RequestId::VmdReport, 0, 0,
                                 "connect=stop&uid=" + std::to_string(uid), std::string()));
    uid = 0;
}
