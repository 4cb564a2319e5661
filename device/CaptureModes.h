#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/StreamProfiles.h"

// Combined fisheye layouts to the name of their first view (layout "." view), whose JPEG stream
// is the layout's JPEG stream.
const std::map<std::string, std::string>& FisheyeLayoutTable();
// Camera titles for which the 9m selection names the 8m layouts.
const std::set<std::string>& FisheyeViewModels();
// The plain capture mode names.
const std::set<std::string>& PlainCaptureModes();

// Appends the mode names of a capability value ("2m,8m_fisheye_QuadPTZ"), views included.
void ParseModeList(std::vector<std::string>& out, const std::string& value);
// Appends each name (trimmed) and, for a combined layout, its two views.
void ExpandFisheyeModes(std::vector<std::string>& out, const std::vector<std::string>& names);

// The three choosers set the image mode only to a candidate the stream map has streams for.
void SelectCaptureModes(StreamProfile& profile, const std::vector<std::string>& modes, const std::string& selection,
                        const std::string& ratio, const std::string& frameRate, const std::string& svga);
void Normalize13mFisheyeMode(StreamProfile& profile, const std::string& fisheyeMode);
void ComposeFisheyeMode(const std::string& cameraTitle, StreamProfile& profile, const std::string& selection,
                        const std::string& pattern);

// Some key of the stream map has this (non-empty) name.
bool HasStreamMode(const StreamProfile& profile, const std::string& name);
// The text before the first "." (the whole name without one).
std::string ModeBaseName(const std::string& name);
