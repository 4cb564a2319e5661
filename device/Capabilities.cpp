#include "device/Capabilities.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "device/StreamProfiles.h"
#include "input/AnalyticRules.h"
#include "core/Convert.h"

namespace {

const std::string kEmpty;

// Pieces of text between any of the separator characters; runs of separators count as one.
std::vector<std::string> SplitAny(const std::string& text, const char* separators) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = text.find_first_not_of(separators, i);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        out.emplace_back(text, start, end - start);
        i = end;
    }
    return out;
}

int64_t Wide(const CapabilityTable& table, const std::string& key) { return table.Number(key); }

int ToInt(int64_t v) { return static_cast<int>(ClampInt64(v, INT_MIN, INT_MAX)); }

}  // namespace

const std::string& CapabilityTable::Get(const std::string& key) const {
    const_iterator it = find(key);
    return it == end() ? kEmpty : it->second;
}

int CapabilityTable::Number(const std::string& key) const {
    const_iterator it = find(key);
    return it == end() ? 0 : LeadingInt(it->second);
}

std::string IntToString(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

void ParseCodecList(StreamProfile& profile, const std::string& value) {
    static const struct {
        const char* name;
        int codec;
    } kNames[] = {{"jpeg", 0}, {"mjpeg", 0}, {"mpeg4", 4}, {"h264", 5}, {"h264_cabac", 5}, {"h265", 6}};
    for (const std::string& piece : SplitAny(value, ", ")) {
        for (const auto& n : kNames) {
            if (strcasecmp(piece.c_str(), n.name) == 0) {
                profile.supportedCodecs.insert(n.codec);
                break;
            }
        }
    }
}

bool ParseCapabilities(const char* answer, MotionCapabilities& motion, IvmdCapabilities& ivmd,
                       CapabilityTable& table, StreamProfile& profile) {
    // Lines end at CR LF only; the text after the last pair is the last line.
    table.clear();
    const char* p = answer ? answer : "";
    const char* end = p + std::strlen(p);
    while (p <= end) {
        const char* eol = p;
        while (eol < end && !(eol[0] == '\r' && eol + 1 < end && eol[1] == '\n')) ++eol;
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(eol - p)));
        if (eq && eq + 1 < eol) table[std::string(p, eq)] = std::string(eq + 1, eol);
        if (eol >= end) break;
        p = eol + 2;
    }

    if (table.Has("video_server.image.format")) ParseCodecList(profile, table.Get("video_server.image.format"));

    if (table.Has("video_server.ivmd.supported")) ivmd.supported = table.Get("video_server.ivmd.supported") == "yes";
    if (table.Has("video_server.ivmd.mode")) {
        ivmd.modes.clear();
        for (const std::string& piece : SplitAny(table.Get("video_server.ivmd.mode"), " ,"))
            ivmd.modes.push_back(static_cast<uint8_t>(ParseAnalyticRuleType(piece)));
    }
    if (table.Has("video_server.ivmd.condition_num"))
        ivmd.conditionCount = static_cast<uint8_t>(table.Number("video_server.ivmd.condition_num"));

    // A camera with an endless or limited pan range keeps the motion model identification left.
    if (table.Has("video_server.cam_ctrl.ptz.supported") && table.Has("video_server.cam_ctrl.ptz.pan_range.type")) {
        const std::string& range = table.Get("video_server.cam_ctrl.ptz.pan_range.type");
        if (table.Get("video_server.cam_ctrl.ptz.supported") == "yes" && (range == "endless" || range == "limited"))
            return true;
    }

    int64_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    if (!table.Has("video_server.vmd.area_4_3.x.min") && !table.Has("video_server.vmd.area_16_9.x.min")) {
        bool haveMax = table.Has("video_server.vmd.area.x.max");
        if (haveMax && table.Has("video_server.vmd.area.x.to")) {
            xMin = Wide(table, "video_server.vmd.area.x.max");
            xMax = Wide(table, "video_server.vmd.area.x.to");
            yMin = Wide(table, "video_server.vmd.area.y.min");
            yMax = Wide(table, "video_server.vmd.area.y.max");
        } else if (haveMax && table.Has("video_server.vmd.area.x.min")) {
            xMin = Wide(table, "video_server.vmd.area.x.min");
            xMax = Wide(table, "video_server.vmd.area.x.max");
            yMin = Wide(table, "video_server.vmd.area.y.min");
            yMax = Wide(table, "video_server.vmd.area.y.max");
        }
    } else {
        std::string group;
        if (motion.wideImage == 0) group = "video_server.vmd.area_4_3";
        else if (motion.rotation == 90 || motion.rotation == 270) group = "video_server.vmd.area_16_9_rotate";
        else group = "video_server.vmd.area_16_9";
        const std::string keys[4] = {group + ".x.min", group + ".x.max", group + ".y.min", group + ".y.max"};
        if (table.Has(keys[0]) && table.Has(keys[1]) && table.Has(keys[2]) && table.Has(keys[3])) {
            xMin = Wide(table, keys[0]);
            xMax = Wide(table, keys[1]);
            yMin = Wide(table, keys[2]);
            yMax = Wide(table, keys[3]);
        }
    }

    if (!table.Has("video_server.vmd.supported")) return true;
    motion.motionKind = 1;
    motion.areaCount = table.Get("video_server.vmd.supported") == "yes" ? table.Number("video_server.vmd.area_num") : 0;
    // The camera gives the bounds so that their sum plus one is the extent.
    motion.areaWidth = ToInt(xMin + xMax + 1);
    motion.areaHeight = ToInt(yMin + yMax + 1);
    motion.encoderStyle = false;
    motion.areaType = false;
    motion.sharedSensitivity = false;
    motion.namedLevels = false;
    motion.sensitivityRange = false;
    motion.areaSizeRange = false;
    motion.coordinateOffset = 0;
    motion.levelNames.clear();
    if (table.Has("video_server.vmd.detect_sens.step")) {
        int step = table.Number("video_server.vmd.detect_sens.step");
        motion.sensitivityMin = 1;
        motion.sensitivityMax = step;
        if (step > 1) {
            if (step == 6) {
                motion.sensitivityMin = 0;
                motion.sensitivityMax = 5;
                motion.namedLevels = true;
                motion.levelNames = {"low", "mid", "high", "high1", "high2", "high3"};
            } else {
                motion.sensitivityRange = true;
            }
        }
    }
    if (table.Has("video_server.vmd.detect_area_size.step")) {
        int step = table.Number("video_server.vmd.detect_area_size.step");
        motion.areaSizeMin = 1;
        motion.areaSizeMax = step;
        motion.areaSizeRange = step > 1;
    }
    return true;
}
