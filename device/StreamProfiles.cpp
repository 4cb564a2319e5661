/*
 * Turns a camera's capability table and settings dump into the stream map of a device profile, one
 * group per codec, camera stream and image mode. A fixed slot table supplies the key names; for
 * each slot and mode the lists are parsed, limited and combined with the current settings. Once
 * the map holds a stream, the image mode in use, the picture settings, RTSP availability and audio
 * follow, in that order, because the mode is checked against the map and audio depends on RTSP.
 * The supported codecs are read from the profile and must be set beforehand.
 */
#include "device/StreamProfiles.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "device/CaptureModes.h"
#include "core/Convert.h"
#include "core/Log.h"
#include "core/Text.h"

namespace {

// Pieces between commas; an empty piece between two commas counts, a trailing comma adds none.
template <typename F>
void ForEachPiece(const std::string& text, char delimiter, F&& f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t d = text.find(delimiter, start);
        size_t end = d == std::string::npos ? text.size() : d;
        // The callback gets a pointer and a length, not a terminated string, and ends the walk by
        // returning false.
        if (!f(text.data() + start, end - start)) return;
        if (d == std::string::npos) return;
        start = d + 1;
    }
}

// The leading unsigned decimal of a piece (blanks first skipped); -1 when there is no digit or
// the value does not fit in 31 bits.
int64_t UnsignedValue(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n' || p[i] == '\f' || p[i] == '\v')) ++i;
    if (i < n && p[i] == '+') ++i;
    // Text behind the digits is ignored, so "30fps" gives 30, while "fps30" and "-5" give -1.
    if (i >= n || p[i] < '0' || p[i] > '9') return -1;
    int64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        v = v * 10 + (p[i] - '0');
        // Checked after each digit: the value is then at most INT_MAX before the next
        // multiplication, which 64 bits hold easily however long the digit run is.
        if (v > INT_MAX) return -1;
    }
    return v;
}

// Example: "h264-2" with stream 1 gets the suffix "_2" for the settings dump, while its capability
// keys begin with "video_server.image.h264-2". JPEG gets an empty bandwidth key, which makes
// BuildStreamProfiles skip its bandwidth list.
CodecSlot MakeSlot(const char* name, int codec, int stream, const char* prefix, const char* priority) {
    const std::string s = std::string("video_server.image.") + name;
    const char* suffix = stream == 1 ? "_2" : stream == 2 ? "_3" : stream == 3 ? "_4" : "";
    return CodecSlot{name,
                     codec,
                     stream,
                     prefix,
                     priority,
                     suffix,
                     StreamCapabilityKeys(s + ".resolution_each_mode.", s + ".resolution", s + ".min_framerate.",
                                          s + ".max_framerate.", s + ".framerate",
                                          codec == 0 ? std::string() : s + ".bandwidth")};
}

// The distinct whole, non-zero frame rates of a list, ascending.
std::set<int> FramerateValues(const std::string& text) {
    std::set<int> values;
    ForEachPiece(text, ',', [&](const char* p, size_t n) {
        if (std::find(p, p + n, '.') != p + n) return true;  // fractional rates are never offered
        int64_t v = UnsignedValue(p, n);
        // Drops 0 as well as the -1 of an unreadable piece.
        if (v > 0) values.insert(static_cast<int>(v));
        return true;
    });
    return values;
}

// Keeps the rates within minimum and, when it is 1 or more, maximum; at most the list cap.
std::set<int> FramerateSteps(const std::set<int>& values, int minimum, int maximum, bool* cut) {
    std::set<int> out;
    // Starts at the first rate not below the minimum. {1, 5, 15, 30} with minimum 2 and maximum 15
    // gives {5, 15}; with maximum 0 it gives {5, 15, 30}.
    for (auto it = values.lower_bound(minimum); it != values.end(); ++it) {
        if (maximum >= 1 && *it > maximum) break;
        // Reached only with a further rate in range, so cut means that a usable rate was really
        // dropped.
        if (out.size() >= kMaxStreamListEntries) {
            if (cut) *cut = true;
            break;
        }
        // The rates arrive in ascending order, so the end is the right insertion hint.
        out.insert(out.end(), *it);
    }
    return out;
}

// Replaces the group's resolutions and returns true when the cap ended the list early. Malformed
// or out-of-range pieces are skipped without affecting the rest: "1920x1080,x480,640x480" gives
// two resolutions.
bool ResolutionList(StreamGroup& group, const std::string& text) {
    bool cut = false;
    group.resolutions.clear();
    ForEachPiece(text, ',', [&](const char* p, size_t n) {
        const std::string piece(p, n);
        std::vector<std::string> parts;
        ForEachPiece(piece, 'x', [&](const char* q, size_t m) {
            parts.emplace_back(q, m);
            return true;
        });
        // A piece that ends in "x" would give an empty last part.
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty() || piece.back() == 'x') return true;
        const int64_t width = UnsignedValue(parts[0].data(), parts[0].size());
        const int64_t height = UnsignedValue(parts[1].data(), parts[1].size());
        if (width < 1 || width > kMaxStreamDimension || height < 1 || height > kMaxStreamDimension) return true;
        // Tested after the piece has proved valid, so unusable pieces behind a full list do not
        // count as a cut.
        if (group.resolutions.size() >= kMaxStreamListEntries) {
            cut = true;
            return false;
        }
        // The name is the piece up to its last "<": "640x480<a" is stored as 640 by 480 with the
        // name "640x480". It is cleaned and limited to 64 because it later becomes an XML
        // attribute.
        size_t lt = piece.rfind('<');
        std::string name = ipcam::CutUtf8(ipcam::SanitizeXmlText(lt == std::string::npos ? piece : piece.substr(0, lt)), 64);
        // The rate of 1 and the flag are provisional: BuildStreamProfiles sets both anew when it
        // picks the current format, but carries the two bandwidth bounds over.
        group.resolutions.insert(StreamDescriptor(static_cast<int>(width), static_cast<int>(height), name, 1, true, 512, 4096));
        return true;
    });
    return cut;
}

// Maps each bandwidth to its position among the positive values of the list. The position advances
// for repeats too, while emplace keeps the first entry: "64,128,64,256" gives 64 at 1, 128 at 2
// and 256 at 4.
bool BandwidthList(std::map<int, int>& out, const std::string& text) {
    bool cut = false;
    int ordinal = 0;
    ForEachPiece(text, ',', [&](const char* p, size_t n) {
        int64_t v = UnsignedValue(p, n);
        if (v <= 0) return true;
        // A repeated value needs no room, so it does not trigger the cut in a full map.
        if (out.size() >= kMaxStreamListEntries && !out.count(static_cast<int>(v))) {
            cut = true;
            return false;
        }
        out.emplace(static_cast<int>(v), ++ordinal);
        return true;
    });
    return cut;
}

void ApplyAudio(const CapabilityTable& caps, const SetdataTable& setdata, const StreamProfile& profile,
                AudioSettings& audio) {
    const std::string& inputs = caps.Get("video_server.audio.audio_input.number");
    // Without an audio input, RTSP or an AUDIO setting, the audio settings stay as the caller
    // prepared them. RTSP availability must therefore be settled before this call.
    if (inputs.empty() || LeadingInt(inputs) == 0 || !profile.rtspAvailable || !setdata.Has("AUDIO")) return;
    const std::string& value = setdata.Get("AUDIO");
    const bool haveRate = setdata.Has("AUDIOBITRATE");
    const int rate = setdata.Number("AUDIOBITRATE");
    // Applies the audio rate with the on and off words that suit the camera's answer. A missing
    // rate, or one other than 16 and 32, changes nothing.
    auto byRate = [&](const char* on, const char* off) {
        if (!haveRate) return;
        if (rate == 16) {
            audio.mode = 1;
        } else if (rate == 32) {
            audio.sampleRate = 8000;
            audio.bufferSamples = 320;
            audio.standard = 5;
            audio.mode = 3;
            audio.onQuery = on;
            audio.offQuery = off;
        }
    };
    // The query words follow the vocabulary of the answer: a camera that reports 0 or 1 is
    // switched with "1" and "0", one that reports words with "in" and "off".
    if (EqualsNoCase(value, "0")) {
        audio.mode = 2;
        audio.onQuery = "1";
        audio.offQuery = "0";
    } else if (EqualsNoCase(value, "1")) {
        byRate("1", "0");
    } else if (EqualsNoCase(value, "in") || EqualsNoCase(value, "inout") || EqualsNoCase(value, "inout_full")) {
        byRate("in", "off");
    } else if (EqualsNoCase(value, "off") || EqualsNoCase(value, "out")) {
        audio.mode = 2;
        audio.onQuery = "in";
        audio.offQuery = "off";
    }
}

void ApplyImageSettings(const SetdataTable& setdata, ImageSettings& image) {
    // PEDESTAL must be handled before BRIGHTNESS. It settles an open scale (-1) as 1, which then
    // keeps BRIGHTNESS from overwriting the level; BRIGHTNESS counts only while the scale is still
    // open.
    if (setdata.Has("PEDESTAL")) {
        if (image.brightnessScale == -1) image.brightnessScale = 1;
        image.brightness = BrightnessLevelToPercent(image.brightnessScale, setdata.Number("PEDESTAL"));
    }
    if (setdata.Has("BRIGHTNESS") && image.brightnessScale == -1) {
        image.brightnessScale = 2;
        image.brightness = BrightnessLevelToPercent(2, setdata.Number("BRIGHTNESS"));
    }
    // APERTURE is converted with the scale known so far; when SHARPNESS is present as well, it
    // comes second and replaces both scale and value.
    if (setdata.Has("APERTURE"))
        image.sharpness = SharpnessLevelToPercent(image.sharpnessScale, setdata.Number("APERTURE"));
    if (setdata.Has("SHARPNESS")) {
        image.sharpnessScale = 2;
        image.sharpness = SharpnessLevelToPercent(2, setdata.Number("SHARPNESS"));
    }
    if (setdata.Has("CHROMA")) image.chroma = ChromaLevelToPercent(setdata.Number("CHROMA"));
    if (setdata.Has("BVOL")) image.hue = HueLevelToPercent(setdata.Number("BVOL"));
}

// Three ways to the mode, in order of precedence: a pattern, a fisheye image mode, then the plain
// selection. Each needs IMAGESELECT or IMAGE2SELECT to be set, otherwise the profile's mode is not
// chosen anew. Dots become underscores in the values used to form mode names.
void ChooseImageMode(const CapabilityTable& caps, const SetdataTable& setdata, StreamProfile& profile) {
    const std::string select = ReplaceChar(setdata.Get("IMAGESELECT"), '.', '_');
    const std::string select2 = ReplaceChar(setdata.Get("IMAGE2SELECT"), '.', '_');
    const std::string ratio = ReplaceChar(setdata.Get("IMAGERATIO"), '.', '_');
    const std::string svga = ReplaceChar(setdata.Get("IMAGESVGA"), '.', '_');
    const std::string fisheye = ReplaceChar(setdata.Get("FISHEYE_IMAGEMODE"), '.', '_');
    const std::string pattern = ReplaceChar(setdata.Get("IMAGEPATTERN"), '.', '_');
    const std::string& fps = setdata.Get("IMAGEFPS");
    const std::string& title = setdata.Get("CAMTITLE");
    const bool selected = !select.empty() || !select2.empty();
    if (!pattern.empty()) {
        // IMAGESELECT takes precedence; IMAGE2SELECT is used only when it is empty.
        if (selected) ComposeFisheyeMode(title, profile, !select.empty() ? select : select2, pattern);
    } else if (!fisheye.empty()) {
        if (selected) Normalize13mFisheyeMode(profile, fisheye);
    } else if (selected) {
        std::vector<std::string> modes;
        if (caps.Has("video_server.image.mode")) ParseModeList(modes, caps.Get("video_server.image.mode"));
        // A camera without a mode list is treated as having one unnamed mode, as in
        // BuildStreamProfiles.
        if (modes.empty()) modes.emplace_back();
        SelectCaptureModes(profile, modes, select, ratio, fps, svga);
    }
    // Streams under an empty name come from a camera that lists no modes. The image mode must then
    // be empty too, or the planner's lookups by mode would miss them.
    for (const auto& entry : profile.streamMap) {
        if (entry.first.name.empty()) {
            profile.imageMode.clear();
            break;
        }
    }
}

}  // namespace

// The order matters: for an encoder, BuildStreamProfiles takes the first five entries, which are
// JPEG, both MPEG-4 streams and the first stream of H.264 and H.265. The H.265 slots use the H264
// prefix, so their settings are read under the same names as those of H.264. The table is built
// once, on the first call.
const std::vector<CodecSlot>& CodecSlots() {
    static const std::vector<CodecSlot> slots{
        MakeSlot("mjpeg", 0, 0, "", ""),
        MakeSlot("mpeg4", 4, 0, "MPEG", "FPRIORITY"),
        MakeSlot("mpeg4-2", 4, 1, "MPEG", "FPRIORITY"),
        MakeSlot("h264", 5, 0, "H264", "H264FPRIORITY"),
        MakeSlot("h265", 6, 0, "H264", "H264FPRIORITY"),
        MakeSlot("h264-2", 5, 1, "H264", "H264FPRIORITY"),
        MakeSlot("h264-3", 5, 2, "H264", "H264FPRIORITY"),
        MakeSlot("h264-4", 5, 3, "H264", "H264FPRIORITY"),
        MakeSlot("h265-2", 6, 1, "H264", "H264FPRIORITY"),
        MakeSlot("h265-3", 6, 2, "H264", "H264FPRIORITY"),
        MakeSlot("h265-4", 6, 3, "H264", "H264FPRIORITY"),
    };
    return slots;
}

std::string ReplaceChar(const std::string& text, char character, char replacement) {
    std::string out = text;
    std::replace(out.begin(), out.end(), character, replacement);
    return out;
}

// The public form drops the information whether the list was cut.
void ParseResolutionList(StreamGroup& group, const std::string& text) { ResolutionList(group, text); }

void ParseFramerateSteps(StreamGroup& group, const std::string& text, int minimum, int maximum) {
    group.frameRates = FramerateSteps(FramerateValues(text), minimum, maximum, nullptr);
}

void StoreStreamGroup(StreamProfile& profile, const StreamKey& key, const StreamGroup& group) {
    profile.streamMap[key] = group;
}

// Returns false when no slot yields a stream. By then the map has been emptied and audio reset,
// while the picture settings and RTSP availability are unchanged.
bool BuildStreamProfiles(const CapabilityTable& caps, const SetdataTable& setdata, StreamProfile& profile,
                         ImageSettings& image, AudioSettings& audio, bool encoder, const std::string& deviceName) {
    profile.streamMap.clear();
    audio = AudioSettings();
    audio.mode = 0;

    // Slots in the order of their keys: JPEG first (its frame rates decide MPEG-4's), then by
    // codec and camera stream.
    std::vector<const CodecSlot*> slots;
    const std::vector<CodecSlot>& all = CodecSlots();
    for (size_t i = 0; i < all.size() && (!encoder || i < 5); ++i) slots.push_back(&all[i]);
    std::stable_sort(slots.begin(), slots.end(), [](const CodecSlot* a, const CodecSlot* b) {
        return a->codec != b->codec ? a->codec < b->codec : a->cameraStream < b->cameraStream;
    });

    std::vector<std::string> listed;
    if (caps.Has("video_server.image.mode")) ParseModeList(listed, caps.Get("video_server.image.mode"));
    // The unnamed mode is added before the fisheye modes, so it is present even when the camera
    // lists only those.
    if (listed.empty()) listed.emplace_back();
    if (caps.Has("video_server.image.mode_fisheye")) ParseModeList(listed, caps.Get("video_server.image.mode_fisheye"));
    // A repeated name would only store the same groups again.
    bool cut = false;
    std::vector<std::string> modes;
    std::set<std::string> seen;
    for (const std::string& m : listed) {
        // Repeats are dropped before the cap is tested, so they neither use up room nor count as a
        // cut.
        if (!seen.insert(m).second) continue;
        if (modes.size() >= kMaxImageModes) {
            cut = true;
            break;
        }
        modes.push_back(m);
    }

    bool jpegMultiRate = false;
    const std::set<int> thirty{30};
    for (const CodecSlot* slot : slots) {
        const StreamCapabilityKeys& keys = slot->keys;
        const bool jpeg = slot->codec == 0;
        // Lists shared by every mode are read once per slot.
        std::map<int, int> bandwidths;
        // The compound assignment evaluates the call even when cut is already true; a
        // short-circuiting "or" would leave the list unread.
        if (!keys.bandwidth.empty() && caps.Has(keys.bandwidth)) cut |= BandwidthList(bandwidths, caps.Get(keys.bandwidth));
        StreamGroup general;
        const bool haveGeneral = caps.Has(keys.resolution);
        if (haveGeneral) cut |= ResolutionList(general, caps.Get(keys.resolution));
        const bool haveRates = caps.Has(keys.framerate);
        const std::set<int> rates = haveRates ? FramerateValues(caps.Get(keys.framerate)) : std::set<int>();

        for (const std::string& mode : modes) {
            StreamGroup g;
            g.bandwidths = bandwidths;
            const std::string eachKey = keys.resolutionEachMode + mode;
            // A list for the mode itself takes precedence over the general one, even if it yields
            // nothing; the mode is then skipped for this slot.
            if (caps.Has(eachKey)) cut |= ResolutionList(g, caps.Get(eachKey));
            else if (haveGeneral) g.resolutions = general.resolutions;
            if (g.resolutions.empty()) continue;

            const std::string base = ModeBaseName(mode);
            const std::string maxKey = keys.maxFramerate + base, minKey = keys.minFramerate + base;
            // The defaults mean no limits: a maximum of 0 is ignored by FramerateSteps, and 1 is
            // the smallest rate FramerateValues lets through.
            const int maximum = caps.Has(maxKey) ? caps.Number(maxKey) : 0;
            const int minimum = caps.Has(minKey) ? caps.Number(minKey) : 1;
            if (haveRates) {
                g.frameRates = FramerateSteps(rates, minimum, maximum, &cut);
                // Holds across modes and slots. It works because JPEG is sorted first, so the flag
                // is final before an MPEG-4 slot without rates of its own needs it to settle on
                // 30.
                if (jpeg && g.frameRates.size() > 1) jpegMultiRate = true;
            } else if (slot->codec == 4 && jpegMultiRate) {
                g.frameRates = thirty;
            }

            if (!jpeg) {
                const std::string on = slot->settingsPrefix + slot->suffix;
                // An encoder stream is stored only if the dump has it switched on, for example
                // "H264_2" equal to 1 for the second H.264 stream. JPEG has no such switch.
                if (!setdata.Has(on) || setdata.Number(on) != 1) continue;
            }
            // The suffix goes behind the word, as in "H264SIZE_2"; -1 marks a missing size.
            const int size = setdata.Number(jpeg ? std::string("SIZE") : slot->settingsPrefix + "SIZE" + slot->suffix, -1);
            int rate = -1;
            if (!jpeg) {
                rate = setdata.Number(slot->settingsPrefix + "NRFRAMERATE" + slot->suffix, -1);
                g.priority = setdata.Number(slot->priorityKey + slot->suffix, 1);
                // Smart coding is read only with priority 4 and is 0 otherwise.
                g.smartCoding = g.priority == 4 ? setdata.Number("SMARTCODING" + slot->suffix, 0) : 0;
            }
            // JPEG always comes through here, encoder streams only when the dump has no usable
            // rate. The middle of the list is taken: {1, 5, 15, 30} has 4 entries, so index 2
            // gives 15.
            if (rate < 0) {
                if (g.frameRates.empty()) {
                    rate = 0;
                } else {
                    auto it = g.frameRates.begin();
                    std::advance(it, g.frameRates.size() / 2);
                    rate = *it;
                }
            }
            const StreamDescriptor* chosen = nullptr;
            // Without a size the last resolution in the set's order is taken, otherwise the last
            // one of that width. If none matches, the group is still stored, with its current
            // format left at the default.
            if (size < 0) {
                chosen = &*g.resolutions.rbegin();
            } else {
                for (const StreamDescriptor& d : g.resolutions)
                    if (d.width == size) chosen = &d;
            }
            if (chosen)
                g.current = StreamDescriptor(chosen->width, chosen->height, chosen->name, rate, false, chosen->bandwidthLow,
                                             chosen->bandwidthHigh);
            StoreStreamGroup(profile, StreamKey(slot->codec, slot->cameraStream, mode), g);
        }
    }
    // Reported once for the whole run, whichever list was cut.
    if (cut)
        LogMessage(50, "Device(%s): Stream capability lists cut to %u modes and %u entries each.", deviceName.c_str(),
                   static_cast<unsigned>(kMaxImageModes), static_cast<unsigned>(kMaxStreamListEntries));

    if (profile.streamMap.empty()) return false;

    ChooseImageMode(caps, setdata, profile);
    ApplyImageSettings(setdata, image);

    const int best = profile.supportedCodecs.empty() ? -1 : *profile.supportedCodecs.rbegin();
    // An RTSP port settles it. Failing that, the mode setting of the best codec's family decides,
    // with H.265 sharing the one of H.264.
    if (setdata.Has("RTSPPORT")) profile.rtspAvailable = true;
    else if (best == 5 || best == 6) profile.rtspAvailable = setdata.Has("H264RTSPMODE");
    else profile.rtspAvailable = setdata.Has("RTSPMODE");

    ApplyAudio(caps, setdata, profile, audio);
    return true;
}
