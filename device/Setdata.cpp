#include "device/Setdata.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/Convert.h"
#include "core/Log.h"

const char* const kEncoderModel = "WJ-GXE500";

namespace {

const std::string kEmpty;
const char kRefreshEcho[] = "GET /cgi-bin/setdata?eV=0 HTTP/1.0";
// Cameras have a handful of areas per channel; the cap keeps a hostile dump's window list small.
const int kMaxAreasPerChannel = 64;

int ToInt(int64_t v) { return static_cast<int>(ClampInt64(v, INT_MIN, INT_MAX)); }

// num / den x 10000 in single precision, kept within the image (den >= 1).
int Corner(int64_t num, int64_t den) {
    float v = static_cast<float>(num) / static_cast<float>(den) * 10000.0f;
    if (!(v > 0.0f)) return 0;
    if (v > 10000.0f) return 10000;
    return static_cast<int>(v);
}

// First occurrence of the needle in [p, end), or end.
const char* Find(const char* p, const char* end, const char* needle, size_t n) {
    while (p + n <= end) {
        const char* c = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(end - p)));
        if (!c || c + n > end) return end;
        if (std::memcmp(c, needle, n) == 0) return c;
        p = c + 1;
    }
    return end;
}

// Stores one line [begin, end) (end excludes the CR) when it is KEY,"value".
void StoreLine(const char* begin, const char* end, SetdataTable& table) {
    const char* comma = static_cast<const char*>(std::memchr(begin, ',', static_cast<size_t>(end - begin)));
    if (!comma || comma == begin || comma + 1 >= end) return;
    const char* raw = comma + 1;
    const char* first = Find(raw, end, "&quot;", 6);
    const char* second = first == end ? end : Find(first + 6, end, "&quot;", 6);
    if (second != end) {
        first += 6;
    } else {
        first = Find(raw, end, "\"", 1);
        second = first == end ? end : Find(first + 1, end, "\"", 1);
        if (second == end) return;  // never store an unquoted value
        first += 1;
    }
    table[std::string(begin, comma)].assign(first, second);
}

void ReadSingleCameraAreas(DeviceSettingsState& d, std::deque<MotionWindow>& windows) {
    MotionCapabilities& m = d.motionCapabilities;
    const SetdataTable& t = d.setdataTable;
    const int64_t w = m.areaWidth, h = m.areaHeight, o = m.coordinateOffset;
    const int64_t hb = o == 0 ? h : h - 2 * (o + 1);
    // Extents that leave no room for a window: keep what the capability answer said.
    if (w < 2 || h < 2 || hb < 1) return;

    const int names = static_cast<int>(m.levelNames.size());
    int best = m.sensitivityMin;
    int found = 0;
    bool stopped = false;
    // Area numbers are one character ("1" for the first area).
    for (int k = 1; k <= 9; ++k) {
        const std::string n(1, static_cast<char>('0' + k));
        const std::string ulx = "VMDULX" + n, uly = "VMDULY" + n, brx = "VMDBRX" + n, bry = "VMDBRY" + n;
        const std::string status = "VMDSTATUS" + n;
        const std::string senseKey = k == 1 ? std::string("VMDSENSE") : "VMDSENSE" + n;
        const std::string areaKey = k == 1 ? std::string("VMDAREA") : "VMDAREA" + n;
        if (!t.Has(ulx) || !t.Has(uly) || !t.Has(brx) || !t.Has(bry) || !t.Has(status)) break;
        if (k >= 2) m.sharedSensitivity = !t.Has(senseKey);

        MotionWindow window;
        if (m.sensitivityRange && t.Has(senseKey)) {
            window.sensitivity = ToInt(ClampInt64(t.Number(senseKey), m.sensitivityMin, m.sensitivityMax));
            best = std::max(best, window.sensitivity);
        } else {
            window.sensitivity = m.sensitivityMin;
            if (m.namedLevels) {
                int s = m.sensitivityMin;
                window.levelName = (s >= 0 && s < names) ? m.levelNames[s] : std::string();
                if (t.Has(senseKey)) {
                    const std::string& value = t.Get(senseKey);
                    for (int i = std::max(m.sensitivityMin, 0); i < names && i <= m.sensitivityMax; ++i) {
                        if (m.levelNames[i] == value) {
                            window.levelName = value;
                            best = std::max(best, i);
                        }
                    }
                }
            }
        }

        window.percentage = m.areaSizeMin;
        if (m.areaSizeRange && !t.Has(areaKey)) {
            stopped = true;
            break;
        }
        if (t.Has(areaKey))
            window.percentage = ToInt(ClampInt64(t.Number(areaKey), m.areaSizeMin, m.areaSizeMax));
        ++found;

        if (t.Get(status) != "enable") continue;
        const int64_t x1 = t.Number(ulx), y1 = t.Number(uly), x2 = t.Number(brx), y2 = t.Number(bry);
        if (m.rotation == 90 || m.rotation == 270) {
            window.left = Corner(x1 - o, w);
            window.right = Corner(x2 - o, w);
            window.top = Corner(y1, h);
            window.bottom = Corner(y2, h);
        } else {
            window.left = Corner(x1, w);
            window.right = Corner(x2, w);
            window.top = Corner(y1 - o, hb);
            window.bottom = Corner(y2 - o, hb);
        }
        window.exclude = false;
        window.channel = 0;
        windows.push_back(window);
    }

    if (m.sharedSensitivity && !windows.empty()) {
        for (MotionWindow& window : windows) {
            window.sensitivity = best;
            if (best >= 0 && best < names) window.levelName = m.levelNames[best];
        }
    }
    if (found == 0 || stopped) {
        m.motionKind = 0;
        windows.clear();
    } else if (d.ivmdCapabilities.advanced) {
        m.motionKind = 2;
        m.vmdPageRequestId = RequestId::SetdataDump;
        m.areaCount = 0;
    } else {
        m.areaCount = std::min(m.areaCount, found);
        m.vmdPageRequestId = RequestId::SetdataDump;
    }
}

// Returns the highest channel that had areas (0 when none).
int ReadChannelAreas(DeviceSettingsState& d, std::deque<MotionWindow>& windows) {
    const SetdataTable& t = d.setdataTable;
    const bool encoder = d.model == kEncoderModel;
    MotionCapabilities copy = d.motionCapabilities;
    const int64_t w = copy.areaWidth, h = copy.areaHeight;
    // The corners divide by the extent minus one.
    const bool extentsOk = w >= 2 && h >= 2;
    int highestK = 0, highestCh = 0;
    for (int ch = 1; ch <= kMaxChannelCount; ++ch) {
        const std::string sfx = ch == 1 ? std::string() : (encoder ? "CH" : "_CH") + IntToString(ch);
        int inChannel = 0;
        for (int k = 1; k <= kMaxAreasPerChannel; ++k) {
            const std::string n = IntToString(k);
            const std::string ulx = "VMDULX" + n + sfx, uly = "VMDULY" + n + sfx, brx = "VMDBRX" + n + sfx,
                              bry = "VMDBRY" + n + sfx, status = "VMDSTATUS" + n + sfx;
            const std::string senseKey = (k == 1 ? std::string("VMDSENSE") : "VMDSENSE" + n) + sfx;
            const std::string areaKey = (k == 1 ? std::string("VMDAREA") : "VMDAREA" + n) + sfx;
            if (!t.Has(ulx) || !t.Has(uly) || !t.Has(brx) || !t.Has(bry) || !t.Has(status) || !t.Has(senseKey)) break;
            ++inChannel;
            highestK = std::max(highestK, k);
            highestCh = std::max(highestCh, ch);
            if (!extentsOk || strcasecmp(t.Get(status).c_str(), "enable") != 0) continue;
            MotionWindow window;
            window.left = Corner(t.Number(ulx), w - 1);
            window.right = Corner(t.Number(brx), w - 1);
            window.top = Corner(t.Number(uly), h - 1);
            window.bottom = Corner(t.Number(bry), h - 1);
            window.sensitivity = t.Number(senseKey);
            window.percentage = 0;
            if (t.Has(areaKey) && copy.areaSizeRange)
                window.percentage = ToInt(ClampInt64(t.Number(areaKey), copy.areaSizeMin, copy.areaSizeMax));
            window.exclude = false;
            window.channel = ch;
            windows.push_back(window);
        }
        if (inChannel == 0) break;
    }
    if (highestCh >= 2) {
        d.channelCount = highestCh;
        if (extentsOk) {
            d.motionCapabilities = copy;
            d.motionCapabilities.areaCount = highestK;
            d.motionCapabilities.motionKind = 1;
            d.motionCapabilities.vmdPageRequestId = RequestId::SetdataDump;
        }
    }
    return highestCh;
}

uint32_t SerialChannelMask(const SetdataTable& t, int highestCh) {
    uint32_t mask = 0;
    for (int k = 1; k <= highestCh && k <= 32; ++k) {
        const std::string sfx = k == 1 ? std::string() : "CH" + IntToString(k);
        const std::string cxl = "CXLDATA" + sfx, rs485 = "RS485DATA" + sfx;
        if ((t.Has(cxl) && t.Number(cxl) != 0) || (t.Has(rs485) && t.Number(rs485) != 0)) mask |= 1u << (k - 1);
    }
    return mask;
}

void ReadTerminals(DeviceSettingsState& d, CameraRequestQueue& fifo, std::vector<IoPortInfo>& triggerInputs,
                   std::vector<IoPortInfo>& alarmOutputs) {
    const SetdataTable& t = d.setdataTable;
    d.setdataIoFlag = true;
    d.terminalAlarmChannelFlag = false;
    int triggers = 0, outputs = 0;
    std::set<int> numbers;
    int endedAt = 255;
    for (int n = 1; n <= 254; ++n) {
        const std::string key = n == 1 ? std::string("ATRMIN") : "ATRMIN" + IntToString(n);
        if (!t.Has(key)) {
            endedAt = n;
            break;
        }
        const std::string& mode = t.Get(key);
        if (mode == "1") {
            ++triggers;
            numbers.insert(n);
            if (t.Has(key + "CH")) d.terminalAlarmChannelFlag = true;
        } else if (mode == "3") {
            ++outputs;
        }
    }
    if (endedAt == 2) {
        for (int m = 1; m <= 254; ++m) {
            const std::string key = "video_server.peripheral.io.trm" + IntToString(m);
            if (!d.capabilityTable.Has(key)) break;
            if (d.capabilityTable.Get(key).find("aux_out") != std::string::npos) ++outputs;
        }
    }

    QueueAlarmSelection(d.channelCount, d.terminalAlarmChannelFlag, numbers, fifo);

    triggerInputs.clear();
    for (int i = 1; i <= triggers; ++i) {
        IoPortInfo port(true, i - 1);
        if (!d.terminalAlarmChannelFlag && !numbers.empty()) {
            port.number = *numbers.begin();
            numbers.erase(numbers.begin());
        }
        // A running alarm keeps its start so that its end is still reported.
        for (const IoPortInfo& old : d.triggerInputs) {
            if (old.inputFlag && old.number == port.number && old.AlarmTime() != 0) {
                port.alarmTimeLow = old.alarmTimeLow;
                port.alarmTimeHigh = old.alarmTimeHigh;
                break;
            }
        }
        triggerInputs.push_back(port);
    }
    alarmOutputs.clear();
    for (int i = 1; i <= outputs; ++i) alarmOutputs.emplace_back(false, i - 1);
}

}  // namespace

const std::string& SetdataTable::Get(const std::string& key) const {
    const_iterator it = find(key);
    return it == end() ? kEmpty : it->second;
}

int SetdataTable::Number(const std::string& key, int def) const {
    const_iterator it = find(key);
    return it == end() ? def : LeadingInt(it->second);
}

IoPortInfo::IoPortInfo(bool input, int idx)
    : index(idx), inputFlag(input), name((input ? "Trigger Input " : "Alarm Output ") + std::to_string(idx + 1)),
      enabled(true), number(idx + 1) {}

void ParseSetdataText(const char* text, SetdataTable& table) {
    if (!text) return;
    const size_t length = std::strlen(text);
    if (length < 2) return;
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* eol = Find(p, end, "\r\n", 2);
        // A blank line is skipped; a last line without CR LF is read like any other.
        if (eol > p) StoreLine(p, eol, table);
        if (eol >= end) break;
        p = eol + 2;
    }
}

int ApplySetdataDump(DeviceSettingsState& d, bool usesLiveSizeJpegQuery, const char* answer, CameraRequestQueue& fifo,
                     std::deque<MotionWindow>& windows, uint32_t& serialChannelMask,
                     std::vector<IoPortInfo>& triggerInputs, std::vector<IoPortInfo>& alarmOutputs) {
    ParseSetdataText(answer, d.setdataTable);
    if (answer && std::strncmp(answer, kRefreshEcho, sizeof kRefreshEcho - 1) == 0) return 0;
    const SetdataTable& t = d.setdataTable;

    if (d.capabilityTable.Has("video_server.image.sensor.number"))
        d.channelCount = ToInt(ClampInt64(d.capabilityTable.Number("video_server.image.sensor.number"), 1,
                                          kMaxChannelCount));
    else
        d.channelCount = t.Has("USECH1") && t.Has("USECH2") && t.Has("USECH3") && t.Has("USECH4") ? 4 : 1;

    // A 16:9 image inside the camera's 4:3 coordinate grid.
    if ((usesLiveSizeJpegQuery && t.Get("IMAGERATIO") == "16_9") ||
        (d.channelCount <= 1 && d.motionCapabilities.wideImage == 1))
        d.motionCapabilities.coordinateOffset = 59;

    if (t.Get("AVMDFUNCTYPE") == "1") d.ivmdCapabilities.advanced = true;

    windows.clear();
    if (d.motionCapabilities.motionKind == 1 && d.channelCount == 1) ReadSingleCameraAreas(d, windows);
    if (d.channelCount > 1 || d.model == kEncoderModel) {
        int highestCh = ReadChannelAreas(d, windows);
        if (highestCh == 0) serialChannelMask = 0;
        else serialChannelMask = SerialChannelMask(t, highestCh);
    }
    if (t.Has("ATRMIN")) ReadTerminals(d, fifo, triggerInputs, alarmOutputs);
    return 1;
}

int BrightnessLevelToPercent(int scale, int64_t level) {
    const int64_t n = ClampInt64(level, INT_MIN, INT_MAX);
    switch (scale) {
    case 0:
        return 100 * n < 31 ? 1 : ToInt(std::min<int64_t>(100 * n / 31, 100));
    case 1:
        return 100 * n < 255 ? 1 : ToInt(std::min<int64_t>(100 * n / 255, 100));
    case 2:
        return 100 * (n + 8) < 16 ? 1 : ToInt(std::min<int64_t>(100 * (n + 8) / 16, 100));
    default:
        return -1;
    }
}

int SharpnessLevelToPercent(int scale, int64_t level) {
    const int64_t n = ClampInt64(level, INT_MIN, INT_MAX);
    double v;
    switch (scale) {
    case 0:
        v = static_cast<double>(100.0f * static_cast<float>(n)) / 31.0;
        break;
    case 1:
        v = static_cast<double>(100.0f * static_cast<float>(n)) / 63.0;
        break;
    case 2: {
        // Not limited to 1..100 on this scale; only kept within int.
        float f = static_cast<float>(n + 4) * 100.0f * 0.125f;
        if (f >= 2147483648.0f) return INT_MAX;
        if (f < -2147483648.0f) return INT_MIN;
        return static_cast<int>(f);
    }
    default:
        return -1;
    }
    if (v < 1.0) return 1;
    if (v > 100.0) return 100;
    return static_cast<int>(v);
}

int ChromaLevelToPercent(int64_t level) {
    const int64_t n = ClampInt64(level, INT_MIN, INT_MAX);
    return 100 * n < 255 ? 1 : ToInt(std::min<int64_t>(100 * n / 255, 100));
}

int HueLevelToPercent(int64_t level) {
    const int64_t n = ClampInt64(level, INT_MIN, INT_MAX);
    return ToInt(ClampInt64(3 * n - 331, 1, 100));
}

bool ParseImageSettings(const char* answer, ImageSettings& s) {
    SetdataTable table;
    ParseSetdataText(answer, table);
    int brightness = 0, sharpness = 0;
    const char* bKey = s.brightnessScale == 0 || s.brightnessScale == 1 ? "PEDESTAL"
                       : s.brightnessScale == 2                       ? "BRIGHTNESS"
                                                                      : nullptr;
    if (bKey && table.Has(bKey)) brightness = BrightnessLevelToPercent(s.brightnessScale, table.Number(bKey));
    const char* sKey = s.sharpnessScale == 0 || s.sharpnessScale == 1 ? "APERTURE"
                       : s.sharpnessScale == 2                       ? "SHARPNESS"
                                                                     : nullptr;
    if (sKey && table.Has(sKey)) sharpness = SharpnessLevelToPercent(s.sharpnessScale, table.Number(sKey));
    const int chroma = table.Has("CHROMA") ? ChromaLevelToPercent(table.Number("CHROMA")) : -1;
    const int hue = table.Has("BVOL") ? HueLevelToPercent(table.Number("BVOL")) : -1;
    const bool changed = brightness != s.brightness || sharpness != s.sharpness || chroma != s.chroma || hue != s.hue;
    s.brightness = brightness;
    s.sharpness = sharpness;
    s.chroma = chroma;
    s.hue = hue;
    return changed;
}

void QueueAlarmSelection(int channelCount, bool byChannel, std::set<int>& terminals, CameraRequestQueue& fifo) {
    const int channels = std::min(channelCount, kMaxChannelCount);
    std::string query;
    for (int k = 1; k <= channels; ++k) {
        query += k == 1 ? std::string("vmd_alarm=1") : "&vmd_alarm" + IntToString(k) + "=1";
        if (channels > 1) query += "&video_loss" + IntToString(k) + "=1";
    }
    if (byChannel) {
        int p = 1;
        for (int terminal : terminals) {
            query += "&trm_alarm";
            if (terminal > 1) query += IntToString(terminal);
            query += "_ch=" + IntToString(p++);
        }
        terminals.clear();
    }
    // The table path of this id already carries "?vmd_alarm=1"; the query repeats that entry, so
    // the plain page path keeps the request line to one "?".
    fifo.emplace_back("cgi-bin/jpeg_alarm", 1, RequestId::JpegAlarmVmd, 0, 0, query, std::string());
}
