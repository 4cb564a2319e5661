#include "device/SetupPages.h"

#include <tinyxml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/Convert.h"
#include "device/CameraRequest.h"
#include "device/MotionWindows.h"
#include "device/RequestTable.h"
#include "device/ScriptScrape.h"
#include "device/Setdata.h"
#include "device/StreamProfiles.h"

namespace {

const char kInitThisPage[] = "function InitThisPage()";
const char kSetVmdProperty[] = "function SetVmdProperty()";

// A page number as atoi reads it, saturated to int.
int PageInt(const std::string& text) { return static_cast<int>(SaturatingStoll(text, 0, INT32_MIN, INT32_MAX)); }

// A whole decimal integer with an optional sign, nothing else.
bool StrictInt(const std::string& text, int& out) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i >= text.size()) return false;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    out = PageInt(text);
    return true;
}

// value / (extent - 1) x 10000 in single precision, truncated; the extent is at least 2.
int Scaled(int value, int extent) {
    const float v = static_cast<float>(value) / static_cast<float>(extent - 1) * 10000.0f;
    return static_cast<int>(std::trunc(std::max(-2e9f, std::min(2e9f, v))));
}

bool Quoted(const char* from, const char* end, const std::string& key, std::string& out) {
    return ExtractQuotedValue(from, end, key.c_str(), out) != nullptr;
}

void ResetForPage(MotionCapabilities& m) {
    m.areaCount = 0;
    m.encoderStyle = false;
    m.areaType = false;
    m.levelNames.clear();
    m.rotation = -1;
    m.wideImage = -1;
    m.areaWidth = 640;
    m.areaHeight = 480;
    m.sensitivityMin = 0;
    m.sensitivityMax = 0;
    m.sharedSensitivity = false;
    m.areaSizeMin = 0;
    m.areaSizeMax = 0;
    m.namedLevels = false;
    m.sensitivityRange = false;
    m.areaSizeRange = false;
    m.vmdPageRequestId = 0;
    m.coordinateOffset = 0;
}

// The areas of InitThisPage: one window per enabled area with a sensitivity or a level.
void ReadPageAreas(const char* page, MotionCapabilities& m, std::deque<MotionWindow>& windows) {
    const char* init = std::strstr(page, kInitThisPage);
    if (!init) return;
    const char* s = std::strstr(init, "var sArea1State");
    const char* i = std::strstr(init, "var iArea1State");
    const char* var = i ? i : s;
    const char* close = var ? std::strchr(var, '}') : nullptr;
    if (!close) return;
    m.areaCount = 0;
    for (int n = 1; n <= MotionWindows::kMaxAreas; ++n) {
        const std::string k = std::to_string(n);
        std::string state, sens, level, type, unused;
        if (Quoted(init, close, "var sSensitivity", unused)) m.sharedSensitivity = true;
        const bool hasState =
            Quoted(init, close, "var sArea" + k + "State", state) || Quoted(init, close, "var iArea" + k + "State", state);
        const bool hasSens =
            Quoted(init, close, "var sArea" + k + "Sens", sens) || Quoted(init, close, "var sSensitivity", sens);
        const bool hasLevel = !hasSens && Quoted(init, close, "Ini_level[" + std::to_string(n - 1) + "]", level);
        if (!hasState || (!hasSens && !hasLevel)) break;
        ++m.areaCount;
        if (Quoted(init, close, "var sArea" + k + "Type", type)) m.areaType = true;
        if (state.compare(0, 6, "enable") != 0 || (sens.empty() && level.empty())) continue;
        MotionWindow w;
        w.exclude = type == "mask";
        if (!sens.empty()) {
            w.levelName = sens;
            w.sensitivity = PageInt(sens);
            m.namedLevels = true;
            m.sensitivityRange = true;
        }
        if (!level.empty()) {
            w.percentage = PageInt(level);
            m.areaSizeRange = true;
        }
        windows.push_back(w);
    }
}

// Level names from the page's "area_sens.value" texts, else from its "area_sens" select, each
// put in front (the page's order reversed).
void ReadLevelNames(const char* page, MotionCapabilities& m) {
    m.levelNames.clear();
    static const char kKey[] = "area_sens.value";
    std::string value;
    for (const char* p = page; m.levelNames.size() < static_cast<size_t>(SetupPages::kMaxLevelNames);) {
        const char* at = ExtractQuotedValue(p, nullptr, kKey, value);
        if (!at) break;
        m.levelNames.push_front(value);
        p = at + value.size() + 1;
    }
    if (!m.levelNames.empty()) return;
    TiXmlDocument block;
    for (const char* p = ParseSelectBlock(page, block); p; p = ParseSelectBlock(p, block)) {
        const TiXmlElement* select = block.RootElement();
        const char* name = select ? select->Attribute("name") : nullptr;
        if (!name || std::strcmp(name, "area_sens") != 0) continue;
        for (const TiXmlElement* o = select->FirstChildElement("option"); o; o = o->NextSiblingElement("option")) {
            const char* v = o->Attribute("value");
            if (v && *v && m.levelNames.size() < static_cast<size_t>(SetupPages::kMaxLevelNames))
                m.levelNames.push_front(v);
        }
    }
}

// The "Max_level = new Array(a, b, ...)" ranges of a page: A, the first at an index below the
// area count, and S, the first at an index at or above it.
void ReadMaxLevels(const char* page, MotionCapabilities& m, bool windowsRead) {
    const char* init = std::strstr(page, kInitThisPage);
    const char* p = std::strstr(page, "Max_level");
    if (!init || !p || p >= init) return;
    const char* close = std::strchr(p, ')');
    const char* array = std::strstr(p, "Array(");
    if (!close || !array || array >= close) return;
    std::vector<int> numbers;
    const std::string list(array + 6, close);
    for (size_t start = 0; numbers.size() <= static_cast<size_t>(MotionWindows::kMaxAreas);) {
        const size_t comma = list.find(',', start);
        numbers.push_back(PageInt(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const size_t areas = static_cast<size_t>(std::max(0, m.areaCount));
    const bool hasA = areas > 0 && !numbers.empty();
    const bool hasS = numbers.size() > areas;
    const int A = hasA ? numbers[0] : 0;
    const int S = hasS ? numbers[areas] : 0;
    if (!windowsRead) {
        m.namedLevels = !m.levelNames.empty();
        m.sensitivityRange = hasS && m.levelNames.empty();
        m.sensitivityMin = m.sensitivityRange ? 1 : 0;
        m.sensitivityMax = m.sensitivityRange ? S : 0;
        m.areaSizeRange = hasA;
    } else {
        m.namedLevels = m.namedLevels && !m.levelNames.empty();
        if (hasS && !m.namedLevels) {
            m.sensitivityMin = m.sensitivityRange ? 1 : 0;
            m.sensitivityMax = m.sensitivityRange ? S : 0;
        } else {
            m.sensitivityMin = m.sensitivityMax = 0;
            m.sensitivityRange = false;
        }
        m.areaSizeRange = m.areaSizeRange && hasA;
    }
    m.areaSizeMin = m.areaSizeRange ? 1 : 0;
    m.areaSizeMax = m.areaSizeRange ? A : 0;
}

// A size option: "QVGA", "VGA" or "W x H" (blanks ignored); false when it names no size.
bool OptionSize(const std::string& text, int& width, int& height) {
    if (text == "QVGA") {
        width = 320;
        height = 240;
        return true;
    }
    if (text == "VGA") {
        width = 640;
        height = 480;
        return true;
    }
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t') compact += c;
    const size_t x = compact.find('x');
    if (x == std::string::npos || compact.find('x', x + 1) != std::string::npos) return false;
    width = PageInt(compact.substr(0, x));
    height = PageInt(compact.substr(x + 1));
    return width > 0 && height > 0 && width <= kMaxStreamDimension && height <= kMaxStreamDimension;
}

StreamDescriptor Descriptor(int width, int height, const std::string& name) {
    return StreamDescriptor(width, height, name.substr(0, 64), 1, true, 512, 4096);
}

}  // namespace

int SetupPages::ParseVmdSetupPage(const char* page, MotionCapabilities& motion, std::deque<MotionWindow>& windows,
                                  CameraRequestQueue& fifo, const CameraRequest& current) {
    if (!page || motion.motionKind != 0) return 0;
    const bool recorded = motion.vmdPageRequestId == current.requestId;
    if (recorded) {
        ResetForPage(motion);
        windows.clear();
        ReadPageAreas(page, motion, windows);
        std::string level;
        if (motion.areaCount >= 1 && !motion.sharedSensitivity &&
            Quoted(page, nullptr, "Ini_level[" + std::to_string(motion.areaCount) + "]", level) && !level.empty()) {
            motion.sharedSensitivity = true;
            motion.sensitivityRange = true;
            for (MotionWindow& w : windows) w.sensitivity = PageInt(level);
        }
        if (motion.namedLevels) ReadLevelNames(page, motion);
        ReadMaxLevels(page, motion, !windows.empty());
    }
    if (current.requestId == RequestId::VmdCtrlPage) {
        const bool ranged = motion.namedLevels || motion.sensitivityRange || motion.areaSizeRange;
        motion.vmdPageRequestId = motion.areaCount < 1 || !ranged ? RequestId::SetupVmdPage : RequestId::VmdCtrlPage;
    }

    const char* s = std::strstr(page, kSetVmdProperty);
    const char* e = s ? std::strchr(s, '}') : nullptr;
    if (recorded && (!s || !e || motion.areaCount == 1)) {
        motion.encoderStyle = true;
        for (MotionWindow& w : windows) {
            w.left = 0;
            w.right = 10000;
            w.top = 0;
            w.bottom = 10000;
        }
        if (motion.areaCount == 1 && motion.levelNames.empty()) {
            motion.sensitivityMin = motion.sensitivityMax = 0;
            motion.areaSizeMin = motion.areaSizeMax = 0;
            motion.namedLevels = true;
            motion.sensitivityRange = false;
            motion.areaSizeRange = false;
            motion.levelNames = {"low", "mid", "high", "high3", "high2", "high1"};
        }
        return 1;
    }

    int width = 0, resolution = 0;
    const bool hasWidth = FindScriptNumber(page, nullptr, "var iWidth", width) != nullptr;
    const bool hasResolution = FindScriptNumber(page, nullptr, "var iResolution", resolution) != nullptr;
    if (hasWidth && hasResolution) {
        if (width != 0 && width == resolution) {
            motion.areaWidth = width;
            motion.areaHeight = static_cast<int>(std::trunc(static_cast<float>(width) / 320.0f * 240.0f));
            // Only a page the camera has: an id left at 0 would go out with no path.
            const int wanted = motion.vmdPageRequestId;
            if (!recorded && (wanted == RequestId::VmdCtrlPage || wanted == RequestId::SetupVmdPage))
                QueueRequest(wanted, fifo);
        }
    } else if (current.requestId == RequestId::SetupVmdPage) {
        motion.areaWidth = 320;
        motion.areaHeight = 240;
    }
    if (!recorded) return 0;

    const int W = motion.areaWidth, H = motion.areaHeight;
    if (W < 2 || H < 2) {
        windows.clear();
        return 1;
    }
    std::deque<MotionWindow> placed;
    for (size_t i = 0; i < windows.size(); ++i) {
        const std::string k = "var iArea" + std::to_string(i + 1);
        int ulx = 0, uly = 0, brx = 0, bry = 0;
        if (!FindScriptNumber(s, e, (k + "ulx").c_str(), ulx) || !FindScriptNumber(s, e, (k + "uly").c_str(), uly) ||
            !FindScriptNumber(s, e, (k + "brx").c_str(), brx) || !FindScriptNumber(s, e, (k + "bry").c_str(), bry))
            continue;
        MotionWindow w = windows[i];
        w.left = Scaled(ulx, W);
        w.right = Scaled(brx, W);
        w.top = Scaled(uly, H);
        w.bottom = Scaled(bry, H);
        placed.push_back(w);
    }
    windows.swap(placed);
    return 1;
}

void SetupPages::ParseVmdAreas(const char* answer, MotionCapabilities& m, std::deque<MotionWindow>& windows) {
    m.areaType = false;
    m.areaSizeRange = false;
    m.sharedSensitivity = false;
    m.namedLevels = false;
    m.sensitivityRange = true;
    m.sensitivityMin = 1;
    m.sensitivityMax = 15;
    windows.clear();
    if (!answer) return;

    // Only the VMD lines are kept: a huge answer of other lines costs no memory.
    std::map<std::string, std::string> table;
    for (const char* p = answer; *p;) {
        const char* end = p + std::strcspn(p, "\r\n");
        if (end - p >= 3 && std::strncmp(p, "VMD", 3) == 0) {
            const std::string line(p, end);
            const size_t eq = line.find('=');
            if (eq != std::string::npos && line.find('=', eq + 1) == std::string::npos)
                table[line.substr(0, eq)] = line.substr(eq + 1);
        }
        p = *end ? end + 1 : end;
    }
    const int W = m.areaWidth, H = m.areaHeight;
    if (m.areaCount < 1 || W < 2 || H < 2) return;
    const int count = std::min(m.areaCount, static_cast<int>(MotionWindows::kMaxAreas));
    auto get = [&](const std::string& key, int& out) {
        auto it = table.find(key);
        return it != table.end() && StrictInt(it->second, out);
    };
    for (int k = 1; k <= count; ++k) {
        const std::string n = std::to_string(k);
        auto status = table.find("VMDSTATUS" + n);
        if (status == table.end() || status->second != "enable") continue;
        int ulx = 0, uly = 0, brx = 0, bry = 0, sens = 0;
        const std::string sensKey = k == 1 ? std::string("VMDSENSE") : "VMDSENSE" + n;
        if (!get("VMDULX" + n, ulx) || !get("VMDULY" + n, uly) || !get("VMDBRX" + n, brx) ||
            !get("VMDBRY" + n, bry) || !get(sensKey, sens))
            continue;
        MotionWindow w;
        w.left = Scaled(ulx, W);
        w.right = Scaled(brx, W);
        w.top = Scaled(uly, H);
        w.bottom = Scaled(bry, H);
        w.sensitivity = sens;
        w.levelName = table[sensKey];
        windows.push_back(w);
    }
}

void SetupPages::ParseTerminalAlarmPage(const char* page, std::vector<IoPortInfo>& triggerInputs,
                                        std::vector<IoPortInfo>& alarmOutputs, CameraRequestQueue& fifo,
                                        int inputCount) {
    const char* init = page ? std::strstr(page, kInitThisPage) : nullptr;
    const char* close = init ? std::strchr(init, '}') : nullptr;
    if (!close) {
        triggerInputs.clear();
        alarmOutputs.clear();
        return;
    }
    std::string s1, i1, s2, s3;
    Quoted(init, close, "var sTrmAlarm", s1);
    Quoted(init, close, "var iTrmAlarm", i1);
    Quoted(init, close, "var sTrmAlarm2", s2);
    Quoted(init, close, "var sTrmAlarm3", s3);

    int terminals = 0;
    const bool fixedOne = (!s1.empty() && s2.empty() && s3.empty()) ||
                          (s1.empty() && !i1.empty() && s2.empty() && s3.empty()) ||
                          (!s1.empty() && !s2.empty() && !s3.empty());
    if (fixedOne) {
        terminals = 1;
    } else {
        const int inputs = std::max(0, std::min(inputCount, static_cast<int>(kMaxChannels)));
        std::vector<std::string> entries;
        if (inputs > 1)
            for (int k = 1; k <= inputs; ++k) entries.push_back("vmd_alarm" + std::to_string(k) + "=1");
        std::string value;
        for (int k = 0; k < kMaxTerminals; ++k) {
            if (!Quoted(init, close, "iTrmAlarm[" + std::to_string(k) + "]", value) || value.empty()) break;
            entries.push_back(k == 0 ? std::string("trm_alarm=1") : "trm_alarm" + std::to_string(k + 1) + "=1");
            ++terminals;
        }
        bool videoLoss = false;
        for (int k = 0; k < inputs; ++k) {
            if (!Quoted(init, close, "iVideoLoss[" + std::to_string(k) + "]", value) || value.empty()) break;
            entries.push_back("video_loss" + std::to_string(k + 1) + "=1");
            videoLoss = true;
        }
        if (terminals > 0 || videoLoss) {
            std::string query;
            for (const std::string& entry : entries) query += (query.empty() ? "" : "&") + entry;
            fifo.push_back(CameraRequest(std::string(), 1, RequestId::JpegAlarm, 0, 0, query, std::string()));
        }
    }

    if (terminals == 0) {
        triggerInputs.clear();
        alarmOutputs.clear();
        return;
    }
    // Existing terminals stay as they are, a running alarm with them, so its end is still reported.
    std::vector<IoPortInfo> inputs;
    for (int i = 0; i < terminals; ++i)
        inputs.push_back(static_cast<size_t>(i) < triggerInputs.size() ? triggerInputs[static_cast<size_t>(i)]
                                                                       : IoPortInfo(true, i));
    triggerInputs.swap(inputs);
    IoPortInfo output = alarmOutputs.empty() ? IoPortInfo(false, 0) : alarmOutputs.front();
    alarmOutputs.assign(1, output);
}

void SetupPages::ParseSetupImagePage(const char* page, StreamProfile& profile) {
    profile.supportedCodecs = {0};
    profile.imageMode.clear();
    profile.streamMap.clear();
    StreamGroup jpeg, mpeg;
    jpeg.current.frameRate = mpeg.current.frameRate = 1;
    jpeg.current.formatFlag = mpeg.current.formatFlag = true;

    TiXmlDocument block;
    for (const char* p = page ? ParseSelectBlock(page, block) : nullptr; p; p = ParseSelectBlock(p, block)) {
        const TiXmlElement* select = block.RootElement();
        const char* nameText = select ? select->Attribute("name") : nullptr;
        if (!nameText) continue;
        const std::string name = nameText;
        const bool interval = name == "jpeg_interval";
        const bool jpegSizes = name == "jpeg_resolution";
        if (!interval && !jpegSizes && name != "mpeg_resolution") continue;
        std::map<std::string, std::string> options;
        for (const TiXmlElement* o = select->FirstChildElement("option"); o; o = o->NextSiblingElement("option")) {
            const char* text = o->GetText();
            const char* value = o->Attribute("value");
            if (text && *text && value && *value && options.size() < kMaxStreamListEntries) options[text] = value;
        }
        for (const auto& option : options) {
            if (interval) {
                // An interval option only ever names a frame rate; fractions of a frame per
                // second are no rate the host records.
                const int rate = PageInt(option.second);
                if (option.second.find('.') == std::string::npos && rate > 0) jpeg.frameRates.insert(rate);
                continue;
            }
            int width = 0, height = 0;
            if (!OptionSize(option.first, width, height)) continue;
            (jpegSizes ? jpeg : mpeg).resolutions.insert(Descriptor(width, height, option.first));
        }
    }
    if (jpeg.resolutions.empty()) {
        jpeg.resolutions.insert(Descriptor(1280, 960, "1280x960"));
        jpeg.resolutions.insert(Descriptor(640, 480, "VGA"));
        jpeg.resolutions.insert(Descriptor(320, 240, "QVGA"));
    }
    if (!mpeg.resolutions.empty()) {
        mpeg.resolutions.insert(Descriptor(640, 480, "VGA"));
        mpeg.resolutions.insert(Descriptor(320, 240, "QVGA"));
    }
    if (jpeg.frameRates.empty()) ParseFramerateSteps(jpeg, "1,2,3,5,6,10,15,30", 1, 0);
    if (mpeg.frameRates.empty()) ParseFramerateSteps(mpeg, "30", 1, 0);
    StoreStreamGroup(profile, StreamKey(0, 0, std::string()), jpeg);
    StoreStreamGroup(profile, StreamKey(4, 0, std::string()), mpeg);
}
