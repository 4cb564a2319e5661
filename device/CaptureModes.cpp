#include "device/CaptureModes.h"

#include <algorithm>

#include "core/Text.h"

namespace {

struct FisheyeLayout {
    const char* layout;
    const char* first;
    const char* second;
};

const FisheyeLayout kLayouts[] = {
    {"8m_fisheye_wpanorama", "fisheye", "wpanorama"},
    {"4m_fisheye_wpanorama", "fisheye", "wpanorama"},
    {"8m_fisheye_panorama", "fisheye", "panorama"},
    {"4m_fisheye_panorama", "fisheye", "panorama"},
    {"8m_fisheye_QuadPTZ", "fisheye", "QuadPTZ"},
    {"4m_fisheye_QuadPTZ", "fisheye", "QuadPTZ"},
    {"fisheye_QuadPTZ", "fisheye", "QuadPTZ"},
    {"1m_wpanorama_fisheye", "1m_wpanorama", "fisheye"},
    {"wpanorama_fisheye", "wpanorama", "fisheye"},
    {"wpanorama_QuadPTZ", "wpanorama", "QuadPTZ"},
    {"wpanorama_SinglePTZ", "wpanorama", "SinglePTZ"},
    {"1m_panorama_fisheye", "1m_panorama", "fisheye"},
    {"panorama_fisheye", "panorama", "fisheye"},
    {"panorama_QuadPTZ", "panorama", "QuadPTZ"},
    {"panorama_SinglePTZ", "panorama", "SinglePTZ"},
};

const FisheyeLayout* FindLayout(const std::string& name) {
    for (const FisheyeLayout& l : kLayouts)
        if (name == l.layout) return &l;
    return nullptr;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void Choose(StreamProfile& profile, const std::string& candidate) {
    if (HasStreamMode(profile, candidate)) profile.imageMode = candidate;
}


}  // namespace

const std::map<std::string, std::string>& FisheyeLayoutTable() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        for (const FisheyeLayout& l : kLayouts) t[l.layout] = std::string(l.layout) + "." + l.first;
        return t;
    }();
    return table;
}

const std::set<std::string>& FisheyeViewModels() {
    static const std::set<std::string> models{"WV-SFV481", "WV-SFN480"};
    return models;
}

const std::set<std::string>& PlainCaptureModes() {
    static const std::set<std::string> modes{"vga", "d1", "2m", "3m", "4m", "5m", "8m_15", "8m_30", "12m"};
    return modes;
}

void ParseModeList(std::vector<std::string>& out, const std::string& value) {
    // Pieces as std::getline cuts them: an empty piece between two commas counts, a trailing
    // comma adds none.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            pieces.emplace_back(value, start);
            break;
        }
        pieces.emplace_back(value, start, comma - start);
        start = comma + 1;
    }
    ExpandFisheyeModes(out, pieces);
}

void ExpandFisheyeModes(std::vector<std::string>& out, const std::vector<std::string>& names) {
    for (const std::string& raw : names) {
        const std::string name = Trim(raw, kSpaceChars);
        out.push_back(name);
        if (const FisheyeLayout* l = FindLayout(name)) {
            out.push_back(name + "." + l->first);
            out.push_back(name + "." + l->second);
        }
    }
}

bool HasStreamMode(const StreamProfile& profile, const std::string& name) {
    if (name.empty()) return false;
    for (const auto& entry : profile.streamMap)
        if (entry.first.name == name) return true;
    return false;
}

std::string ModeBaseName(const std::string& name) { return name.substr(0, name.find('.')); }

void SelectCaptureModes(StreamProfile& profile, const std::vector<std::string>& modes, const std::string& selection,
                        const std::string& ratio, const std::string& frameRate, const std::string& svga) {
    bool wide = false;
    for (const std::string& m : modes)
        if (m.find("16_9") != std::string::npos) wide = true;

    std::vector<std::string> candidates;
    if (selection.empty()) {
        candidates = {"1_3m", "vga"};
    } else if (Contains(modes, selection) || PlainCaptureModes().count(selection)) {
        candidates = {selection};
    } else {
        if (selection == "crop") Choose(profile, "crop");
        return;
    }

    const bool ratio169 = ratio == "16_9";
    for (const std::string& candidate : candidates) {
        std::string name = candidate;
        if (!svga.empty() && svga != "0") {
            name += ratio169 && wide ? "_r16_9_800" : "_r4_3_800";
        } else {
            if (ratio169 && wide) name += "_r16_9";
            if (ratio169 && frameRate == "60") name += "_60fps";
        }
        // A later candidate that matches replaces an earlier one.
        if (Contains(modes, name)) Choose(profile, name);
    }
}

void Normalize13mFisheyeMode(StreamProfile& profile, const std::string& fisheyeMode) {
    static const std::map<std::string, std::string> kWithout13m{
        {"wpanorama_1_3m_fisheye", "wpanorama_fisheye"},
        {"1m_wpanorama_1_3m_fisheye", "1m_wpanorama_fisheye"},
        {"1_3m_fisheye_QuadPTZ", "fisheye_QuadPTZ"},
        {"panorama_1_3m_fisheye", "panorama_fisheye"},
        {"1m_panorama_1_3m_fisheye", "1m_panorama_fisheye"},
    };
    auto it = kWithout13m.find(fisheyeMode);
    Choose(profile, it == kWithout13m.end() ? fisheyeMode : it->second);
}

void ComposeFisheyeMode(const std::string& cameraTitle, StreamProfile& profile, const std::string& selection,
                        const std::string& pattern) {
    const std::string& s = selection;
    const std::string& p = pattern;
    std::string candidate;
    if (p == "wpanorama" || p == "panorama" || p == "4stream") {
        candidate = p;
    } else if (p == "ptz_4") {
        candidate = "QuadPTZ";
    } else if (p == "ptz_1") {
        candidate = "SinglePTZ";
    } else if (p == "fisheye") {
        candidate = s + "_" + p;
    } else if (p == "double_2_f" || p == "double_f_4" || p == "double_1_f") {
        const char* family = p == "double_2_f" ? "wpanorama" : p == "double_f_4" ? "QuadPTZ" : "panorama";
        if (s.empty()) candidate = std::string("fisheye_") + family;
        else if (s == "9m") candidate = (FisheyeViewModels().count(cameraTitle) ? "8m_fisheye_" : "9m_fisheye_") + std::string(family);
        else if (s == "5m" || s == "4m") candidate = s + "_fisheye_" + family;
        else if (s == "1_3m") candidate = std::string("1m_fisheye_") + family;
        else candidate = s + "_" + p;
    } else {
        candidate = s;
    }
    Choose(profile, candidate);
}
