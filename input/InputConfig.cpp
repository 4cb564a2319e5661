// An input's part of the host's configuration: the picture settings of its camera channel
// ("Input" or "Context" element) and the stream settings of its stream ("Channel" element), read
// when the host applies a configuration and written into the document the host and the stored
// file receive. Changed picture settings go to the camera at once; changed stream settings are
// recorded for the restart that the device runs afterwards.
#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "core/Log.h"
#include "core/XmlClone.h"
#include "core/XmlHelpers.h"
#include "device/Device.h"
#include "input/EncoderSettings.h"
#include "input/Input.h"
#include "input/RtspInput.h"
#include "input/UdpPortPool.h"

namespace {

// Motion timing beyond an hour is no pre- or post-alarm time a recorder keeps.
constexpr int kMaxMotionMillis = 3600000;

bool ReadIntAttribute(const TiXmlElement* element, const char* name, int& value) {
    return ReadWholeIntAttribute(element, name, value);
}

// A picture setting as the host writes it: a text that is no number reads as 0.
int ReadImageValue(const char* text) { return static_cast<int>(SaturatingStoll(text, 0, INT32_MIN, INT32_MAX)); }

StreamRestartRecord& RecordFor(std::vector<StreamRestartRecord>& records, int streamIndex) {
    if (records.size() <= static_cast<size_t>(streamIndex)) records.resize(static_cast<size_t>(streamIndex) + 1);
    return records[static_cast<size_t>(streamIndex)];
}

// Replaces the owned element by a copy of the parent's child of that name, when it has one.
bool CopyChild(const TiXmlElement* parent, const char* name, std::unique_ptr<TiXmlElement>& owned) {
    TiXmlElement* raw = owned.release();
    const bool copied = CloneChildElement(parent, name, raw);
    owned.reset(raw);
    return copied;
}

void WriteCopy(TiXmlElement* parent, const std::unique_ptr<TiXmlElement>& element) {
    if (element) parent->InsertEndChild(*element);
}

}  // namespace

bool CInput::ReadConfig(CameraRequestQueue& queue, const TiXmlElement* element, UdpPortPool& pool,
                        std::vector<StreamRestartRecord>& records, bool initial) {
    if (!element || streamIndex < 0) return false;
    const std::string kind = element->ValueStr();
    const bool ivmd = device && device->settings.ivmdCapabilities.supported && device->settings.ivmdCapabilities.advanced;
    bool changed = false;
    int value = 0;

    if (kind == "Input" || kind == "Context") {
        if (const char* text = element->Attribute("Name")) {
            name = text;
            if (rtspInput) rtspInput->name = name;
            changed = true;
        }
        if (CopyChild(element, "OSD", osdElement)) changed = true;
        if (CopyChild(element, "DigPTZ", digPtzElement)) changed = true;
        if (CopyChild(element, "Schedule", ivmd ? scheduleElement2 : scheduleElement1)) changed = true;

        if (const TiXmlElement* motion = element->FirstChildElement("Motion")) {
            const struct {
                const char* attribute;
                int32_t& field;
            } timings[] = {{"PreMotion", preMotion}, {"PostMotion", postMotion}};
            for (const auto& t : timings) {
                if (!ReadIntAttribute(motion, t.attribute, value)) continue;
                if (value < 0 || value > kMaxMotionMillis) {
                    LogMessage(50, "(%s): %s %d refused: motion times run from 0 to %d ms.", name.c_str(), t.attribute,
                               value, kMaxMotionMillis);
                    continue;
                }
                t.field = value;
                changed = true;
            }
        }

        // On a first configuration the camera's own picture settings stand (the device reads them).
        if (!initial && device) {
            ImageSettings& image = device->settings.imageSettings;
            const struct {
                const char* attribute;
                int& field;
                int which;
            } settings[] = {{"Brightness", image.brightness, 0},
                            {"Sharpness", image.sharpness, 1},
                            {"Saturation", image.chroma, 2},
                            {"Hue", image.hue, 3}};
            for (const auto& s : settings) {
                const char* text = element->Attribute(s.attribute);
                if (!text) continue;
                const int given = ReadImageValue(text);
                // The host sends back what it was shown, also the "no value yet" of a camera that
                // has not answered.
                if (given == s.field) continue;
                const int percent = static_cast<int>(ClampInt64(given, 1, 100));
                if (percent == s.field) continue;
                s.field = percent;
                switch (s.which) {
                    case 0:
                        BuildBrightnessRequest(queue, percent, image.brightnessScale);
                        break;
                    case 1:
                        BuildSharpnessRequest(queue, percent, image.sharpnessScale);
                        break;
                    case 2:
                        BuildSaturationRequest(queue, percent);
                        break;
                    default:
                        BuildHueRequest(queue, percent);
                        break;
                }
                changed = true;
            }
            const TiXmlElement* wdr = element->FirstChildElement("WDR");
            if (wdr && ReadIntAttribute(wdr, "Auto", value) && (value != 0) != wdrOn) {
                wdrOn = value != 0;
                BuildWdrRequest(queue, wdrOn);
                changed = true;
            }
        }

        const TiXmlElement* turn = element->FirstChildElement("Rotation");
        if (turn && ReadIntAttribute(turn, "Value", value)) {
            if (rotation == 0) {
                // The first value only says how the camera is mounted now.
                rotation = value == 180 ? 1 : -1;
                changed = true;
            } else if (rotation == 1 && value == 0) {
                rotation = -1;
                BuildUpsideDownRequest(rotationSupportKind, queue, false);
                changed = true;
            } else if (rotation == -1 && value == 180) {
                rotation = 1;
                BuildUpsideDownRequest(rotationSupportKind, queue, true);
                changed = true;
            }
        }
        return changed;
    }
    if (kind != "Channel") return false;

    if (ReadIntAttribute(element, "LastUDPPort", value) && value >= pool.FirstPort() && value <= pool.LastPort() &&
        value % 2 == 0) {
        const int number = device ? device->number : 0;
        if (pool.HeldByOther(number, inputNumber, value)) {
            LogMessage(50, "(%s): LastUDPPort %d refused: another input holds it.", name.c_str(), value);
        } else if (pool.Restore(number, inputNumber, value)) {
            udpPort = value;
        }
    }

    bool enabling = false;
    if (ReadIntAttribute(element, "Enabled", value)) {
        enabling = value != 0;
        if (value != 0 && !enabled) {
            enabled = true;
            changed = true;
        } else if (value == 0 && enabled) {
            enabled = false;
            changed = true;
            if (rtspInput) {
                // The session ends in the next pass and does not come back while disabled.
                rtspInput->enabled = false;
                rtspInput->restartTime = 0;
            }
        }
    }

    int codecInForce = codec;
    if (ReadIntAttribute(element, "Standard", value)) {
        StreamRestartRecord& record = RecordFor(records, streamIndex);
        // Only a codec that changes restarts the stream: a host sending its configuration again
        // must not cut every recording for a reconnect (also not when it asks for any codec, -1,
        // again before one was assigned).
        if (codec == 0 && value != 0) record.encoderInputs.insert(inputNumber);
        if (codec != value) {
            codec = value;
            cameraStreamNumber = -1;
            changed = true;
        }
        codecInForce = value;
    }

    if (ReadIntAttribute(element, "Width", value)) {
        const int oldWidth = width;
        width = value;
        int h = 0;
        if (ReadIntAttribute(element, "Height", h)) {
            height = h;
            if (width != oldWidth) changed = true;
        }
    }
    if (ReadIntAttribute(element, "Framerate", value) && value != frameRate) {
        frameRate = value;
        changed = true;
    }
    formatAdopted = false;
    if (ReadIntAttribute(element, "Quality", value) && value != quality) {
        // Out of 1..10 the quality stays; the change makes the host see the value in force.
        if (value >= 1 && value <= 10) quality = value;
        changed = true;
    }

    StreamRestartRecord& record = RecordFor(records, streamIndex);
    if (changed || (initial && enabling)) {
        if (codecInForce == 0)
            record.jpegInputs.insert(inputNumber);
        else
            record.encoderInputs.insert(inputNumber);
    }
    return changed;
}

bool CInput::WriteConfig(TiXmlElement* videoInput, TiXmlElement* channelElement) {
    const bool ivmd = device && device->settings.ivmdCapabilities.supported && device->settings.ivmdCapabilities.advanced;
    if (videoInput) {
        videoInput->SetAttribute("Name", name);
        // The picture belongs to the channel's first stream.
        if (streamIndex == 0) {
            ImageSettings image;
            if (device) image = device->settings.imageSettings;
            videoInput->SetAttribute("Brightness", image.brightness);
            videoInput->SetAttribute("Contrast", -1);
            videoInput->SetAttribute("Saturation", image.chroma);
            videoInput->SetAttribute("Sharpness", image.sharpness);
            videoInput->SetAttribute("Hue", image.hue);
            if (autoFocus) videoInput->InsertEndChild(TiXmlElement("Focus"));
            if (wdrAvailability == 1) {
                TiXmlElement wdr("WDR");
                wdr.SetAttribute("Auto", wdrOn ? 1 : 0);
                videoInput->InsertEndChild(wdr);
            }
            TiXmlElement turn("Rotation");
            if (rotationSupportKind != 0) {
                turn.SetAttribute("Steps", "0,180");
                turn.SetAttribute("Value", rotation == 1 ? "180" : "0");
            } else {
                turn.SetAttribute("Steps", "");
                turn.SetAttribute("Value", "-1");
            }
            videoInput->InsertEndChild(turn);
        }
        WriteCopy(videoInput, digPtzElement);
        WriteCopy(videoInput, ivmd ? scheduleElement2 : scheduleElement1);
        WriteCopy(videoInput, osdElement);
        // With the camera's analytics in charge and no motion areas, motion timing means nothing.
        bool motionAreas = false;
        if (device) {
            const MotionCapabilities& m = device->settings.motionCapabilities;
            motionAreas = m.areaCount > 0 && (m.encoderStyle || (m.areaWidth > 0 && m.areaHeight > 0));
        }
        if (!ivmd || motionAreas) {
            TiXmlElement motion("Motion");
            motion.SetAttribute("PreMotion", preMotion);
            motion.SetAttribute("PostMotion", postMotion);
            videoInput->InsertEndChild(motion);
        }
    }
    if (channelElement) {
        if (udpPort != 0) channelElement->SetAttribute("LastUDPPort", udpPort);
        channelElement->SetAttribute("Enabled", enabled ? 1 : 0);
        channelElement->SetAttribute("Width", width);
        channelElement->SetAttribute("Height", height);
        channelElement->SetAttribute("Standard", IsJpegStream() ? 0 : codec);
        channelElement->SetAttribute("Framerate", frameRate);
        channelElement->SetAttribute("Quality", quality);
        channelElement->SetAttribute("ID", static_cast<int>(FrameAddress()));
    }
    return IsConnected();
}
