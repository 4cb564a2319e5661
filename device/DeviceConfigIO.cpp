// The configuration reader and writer of a device: a host "Device" element to a settings value,
// and a device's view to its "Device" element.
#include "device/DeviceConfigIO.h"

#include <tinyxml.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Credentials.h"
#include "core/HostDocuments.h"
#include "core/HostRecord.h"
#include "core/Log.h"
#include "core/XmlHelpers.h"
#include "device/Device.h"
#include "device/Identity.h"
#include "device/MotionWindows.h"
#include "http/DeviceHttpChannel.h"
#include "input/Input.h"

namespace {

using Settings = DeviceConfigSettings;

// An absent attribute and an empty one stay apart: no "Name" gives nullopt, while Name="" gives an
// empty string. The caller can so tell "leave the value alone" from "make it empty".
std::optional<std::string> Text(const TiXmlElement* element, const char* name) {
    if (const char* value = element->Attribute(name)) return std::string(value);
    return std::nullopt;
}

// Same split between absent and present as in Text, but the value passes through CleanIdentityText
// with a length limit. It serves the texts that describe the device itself, where Text hands over
// what the host wrote unchanged.
std::optional<std::string> CleanText(const TiXmlElement* element, const char* name, size_t limit) {
    if (const char* value = element->Attribute(name)) return CleanIdentityText(value, limit);
    return std::nullopt;
}

// A missing attribute and one that ReadIntAttribute rejects under the kWhole policy both come back
// as nullopt, so an unreadable number counts as not given instead of as 0.
std::optional<int> Whole(const TiXmlElement* element, const char* name) {
    int value = 0;
    if (ReadIntAttribute(element, name, IntPolicy::kWhole, value)) return value;
    return std::nullopt;
}

// The pointers belong to the tree under root. They are for use while that tree lives and must not
// be deleted.
std::vector<TiXmlElement*> Select(TiXmlElement* root, const char* path) {
    std::vector<TiXmlElement*> found;
    SelectElements(root, path, found);
    return found;
}

// Works the same for the "Device" element and for a "Context", since both hold "Video" and "Codec"
// children; the paths are taken from whichever root is given. Only the caller knows the stream
// number, so it passes it in.
Settings::Scope ReadScope(TiXmlElement* root, int stream, const MotionCapabilities& motion) {
    Settings::Scope scope;
    scope.streamIndex = stream;
    for (TiXmlElement* videoInput : Select(root, "Video/Input")) {
        Settings::VideoInput entry;
        entry.element = videoInput;
        // An input without a readable number can't be matched to anything and leaves no entry. One
        // with a number out of range does leave an entry, marked refused, so that it can be logged
        // in its place in the order.
        if (!ReadIntAttribute(videoInput, "Number", IntPolicy::kWhole, entry.number)) continue;
        if (entry.number < 0 || entry.number > DeviceConfigIO::kMaxInputNumber) {
            entry.action = Settings::VideoInput::Action::kRefused;
        } else if (videoInput->Attribute("Delete")) {
            // The mere presence of "Delete" takes the entry off the default kConfigure. Delete="1"
            // deletes, while Delete="0" or an unreadable value gives kNone, which asks for neither
            // configuring nor deleting.
            const std::optional<int> remove = Whole(videoInput, "Delete");
            entry.action = remove && *remove != 0 ? Settings::VideoInput::Action::kDelete
                                                  : Settings::VideoInput::Action::kNone;
        }
        scope.inputs.push_back(entry);
    }

    for (TiXmlElement* channel : Select(root, "Codec/Encoder/Channel")) {
        Settings::Channel entry;
        entry.element = channel;
        if (!ReadIntAttribute(channel, "Number", IntPolicy::kWhole, entry.number)) continue;
        for (const TiXmlElement* m = channel->FirstChildElement("Motion"); m; m = m->NextSiblingElement("Motion")) {
            // Set before any window is read, so a channel whose "Motion" children all fail to
            // parse still differs from a channel that has none: the first has an empty window list
            // with this flag on.
            entry.hadMotion = true;
            // A "Motion" without attributes overrides its siblings on both sides: windows already
            // collected are dropped and the loop ends before later ones are seen. With window,
            // empty, window the result is no windows and cleared set.
            if (!m->FirstAttribute()) {
                entry.windows.clear();
                entry.cleared = true;
                break;
            }
            // Surplus windows are skipped with continue, not break, because an empty "Motion"
            // further on must still be found. With areaCount 4 a fifth window is ignored, yet an
            // empty sixth element clears all four.
            if (static_cast<int>(entry.windows.size()) >= motion.areaCount) continue;
            MotionWindow window;
            // A window that can't be read takes no place in the count, so a later valid one can
            // still fill the area.
            if (MotionWindows::ReadXml(window, m, motion)) entry.windows.push_back(window);
        }
        scope.channels.push_back(std::move(entry));
    }
    return scope;
}

// The number is checked before anything else is read. A refused terminal carries just its number
// and the flag, which is all that ApplyTerminal needs to log it.
Settings::Terminal ReadTerminal(const TiXmlElement* element, int number) {
    Settings::Terminal terminal;
    terminal.number = number;
    if (number < 0 || number > DeviceConfigIO::kMaxTerminalNumber) {
        terminal.refused = true;
        return terminal;
    }
    terminal.name = Text(element, "Name");
    if (const std::optional<int> low = Whole(element, "NormallyLow")) terminal.normallyLow = *low != 0;
    return terminal;
}

std::vector<Settings::Terminal> ReadTerminals(TiXmlElement* root, const char* path) {
    std::vector<Settings::Terminal> terminals;
    for (TiXmlElement* element : Select(root, path)) {
        int n = 0;
        if (ReadIntAttribute(element, "Number", IntPolicy::kWhole, n)) terminals.push_back(ReadTerminal(element, n));
    }
    return terminals;
}

// Collects names and tour in one pass. In the XML the tour hangs under the presets, each "Tour"
// child giving a position, so it has to be turned around into a list of preset numbers ordered by
// position.
Settings::Presets ReadPresets(const TiXmlElement* element, int input) {
    Settings::Presets presets;
    presets.input = input;
    presets.tourEnabled = Whole(element, "TourEnabled");
    presets.tourDwell = Whole(element, "TourDwell");
    presets.tourIdle = Whole(element, "TourIdle");
    // Positions are keys, never sizes: a position of a billion costs one entry.
    std::map<int, int> tour;
    for (const TiXmlElement* preset = element->FirstChildElement("Preset"); preset;
         preset = preset->NextSiblingElement("Preset")) {
        int presetNumber = 0;
        const char* name = preset->Attribute("Name");
        // A preset needs a "Name" attribute, which may be empty, and a number from 1 up. Without
        // these it is dropped silently; only numbers above the maximum are recorded as refusals.
        if (!name || !ReadIntAttribute(preset, "Number", IntPolicy::kWhole, presetNumber) || presetNumber < 1) continue;
        if (presetNumber > DeviceConfigIO::kMaxPresetNumber) {
            presets.refusals.push_back({ConfigRefusal::Kind::kPreset, presetNumber});
            // Skips the "Tour" children too, so a refused preset can't enter the tour.
            continue;
        }
        // When a number occurs twice, the later name wins.
        presets.names[presetNumber] = name;
        // One preset may be visited several times in a tour, so it can have several "Tour"
        // children.
        for (const TiXmlElement* entry = preset->FirstChildElement("Tour"); entry;
             entry = entry->NextSiblingElement("Tour")) {
            int position = 0;
            if (!ReadIntAttribute(entry, "Position", IntPolicy::kWhole, position)) continue;
            if (position < 1 || position > DeviceConfigIO::kMaxTourPosition) {
                presets.refusals.push_back({ConfigRefusal::Kind::kTourPosition, position});
                continue;
            }
            // If two presets claim the same position, the one read last takes it.
            tour[position] = presetNumber;
        }
    }
    // The map iterates in ascending position and gaps close up. Preset 5 at position 2 and preset
    // 3 at position 7 give the list 5, 3, which Write would show as positions 1 and 2.
    for (const auto& entry : tour) presets.tour.push_back(entry.second);
    return presets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

DeviceConfigSettings DeviceConfigIO::Read(TiXmlElement& element, const ConnectionSettings& connection,
                                          const MotionCapabilities& motion) {
    Settings read;
    read.enabled = Whole(&element, "Enabled");

    // What the element gives replaces the current values, the rest stays.
    ConnectionSettings overlaid = connection;
    // The overlay goes onto a copy, so the device's own connection is untouched whatever the
    // element holds. If the resulting host is empty, neither connection nor refusedHost is set; if
    // it is not valid, only refusedHost is, and the other connection attributes are dropped with
    // it.
    overlaid.ReadXml(&element);
    if (!overlaid.host.empty()) {
        if (ipcam::IsValidCameraHost(overlaid.host))
            read.connection = overlaid;
        else
            read.refusedHost = ipcam::SanitizeXmlText(overlaid.host);
    }
    read.tlsCaFile = Text(&element, "TlsCaFile");
    read.userName = Text(&element, "username");
    read.password = Text(&element, "password");
    // Presence alone decides; the attribute's value is not looked at.
    read.passwordEncrypted = element.Attribute("encrypt") != nullptr;

    read.model = CleanText(&element, "Name", kMaxModelText);
    read.firmware = CleanText(&element, "Firmware", kMaxFirmwareText);
    read.mac = CleanText(&element, "Serial", kMaxMacText);

    // The element's own scope is pushed first and unconditionally, so scopes is never empty after
    // a read and its first entry is stream 0.
    read.scopes.push_back(ReadScope(&element, 0, motion));
    for (TiXmlElement* context = element.FirstChildElement("Context"); context;
         context = context->NextSiblingElement("Context")) {
        int index = 0;
        if (!ReadIntAttribute(context, "Number", IntPolicy::kWhole, index)) continue;
        // Context 0 is refused because stream 0 is the "Device" element itself. A context refused
        // here has none of its inputs or channels read.
        if (index < 1 || index > kMaxStreamIndex) {
            read.contextRefusals.push_back({ConfigRefusal::Kind::kContext, index});
            continue;
        }
        read.scopes.push_back(ReadScope(context, index, motion));
    }

    for (TiXmlElement* audioInput : Select(&element, "Audio/Input"))
        read.audioInputs.push_back({Text(audioInput, "Name"), audioInput});
    // Channels without a readable "Enabled" add nothing, so an index into audioChannels is not a
    // channel number.
    for (TiXmlElement* channel : Select(&element, "Codec/Encoder/AudioChannel"))
        if (const std::optional<int> on = Whole(channel, "Enabled")) read.audioChannels.push_back(*on);

    read.triggerInputs = ReadTerminals(&element, "Trigger/Input");
    read.alarmOutputs = ReadTerminals(&element, "Trigger/Output");

    // The presets are reached only through the first "PTZ" child; without one, ptzEnabled stays
    // empty and presets has no entries.
    if (const TiXmlElement* ptz = element.FirstChildElement("PTZ")) {
        read.ptzEnabled = Whole(ptz, "Enabled");
        for (const TiXmlElement* presets = ptz->FirstChildElement("Presets"); presets;
             presets = presets->NextSiblingElement("Presets")) {
            int input = 0;
            if (ReadIntAttribute(presets, "Input", IntPolicy::kWhole, input))
                read.presets.push_back(ReadPresets(presets, input));
        }
    }
    return read;
}

// The limits printed are the constants the readers check against, so message and check change
// together. The lower bounds, 0 or 1, are written into the texts and have to be kept in step by
// hand.
void DeviceConfigIO::LogRefusal(const std::string& host, const ConfigRefusal& refusal) {
    const char* device = host.c_str();
    const int n = refusal.number;
    // There is no default branch: a new refusal kind needs its own case here or it passes without
    // a log line.
    switch (refusal.kind) {
    case ConfigRefusal::Kind::kContext:
        LogMessage(50, "Device(%s): Context %d refused: streams are numbered 1 to %d.", device, n, kMaxStreamIndex);
        break;
    case ConfigRefusal::Kind::kInput:
        LogMessage(50, "Device(%s): Input %d refused: inputs are numbered 0 to %d.", device, n, kMaxInputNumber);
        break;
    case ConfigRefusal::Kind::kTriggerInput:
        LogMessage(50, "Device(%s): Trigger input %d refused: terminals are numbered 0 to %d.", device, n,
                   kMaxTerminalNumber);
        break;
    case ConfigRefusal::Kind::kAlarmOutput:
        LogMessage(50, "Device(%s): Alarm output %d refused: terminals are numbered 0 to %d.", device, n,
                   kMaxTerminalNumber);
        break;
    case ConfigRefusal::Kind::kPreset:
        LogMessage(50, "Device(%s): Preset %d refused: presets are numbered 1 to %d.", device, n, kMaxPresetNumber);
        break;
    case ConfigRefusal::Kind::kTourPosition:
        LogMessage(50, "Device(%s): Tour position %d refused: positions run from 1 to %d.", device, n,
                   kMaxTourPosition);
        break;
    }
}

// The return value tells whether the entry was accepted, and switched whether ports were added or
// a level changed. A new name alone leaves switched false.
bool DeviceConfigIO::ApplyTerminal(const std::string& host, const DeviceConfigSettings::Terminal& terminal,
                                   std::vector<IoPortInfo>& ports, bool inputs, bool& switched) {
    switched = false;
    // This must come before the growth below: a negative number cast to size_t would become huge
    // and the loop would keep adding ports. With the limit of 253, growth stops at 254 ports.
    if (terminal.refused) {
        LogRefusal(host, {inputs ? ConfigRefusal::Kind::kTriggerInput : ConfigRefusal::Kind::kAlarmOutput,
                          terminal.number});
        return false;
    }
    // Port n needs n + 1 entries. With 2 ports and terminal 4, ports 2, 3 and 4 are added, each
    // taking its index from the size before it is pushed.
    while (ports.size() <= static_cast<size_t>(terminal.number)) {
        ports.push_back(IoPortInfo(inputs, static_cast<int>(ports.size())));
        switched = true;
    }
    // Taken only after the growth, since push_back may move the vector's contents and leave an
    // earlier reference dangling.
    IoPortInfo& port = ports[terminal.number];
    if (terminal.name) port.name = *terminal.name;
    // The level is kept in the port's enabled field, which Write reads back for an output's
    // "NormallyLow". Repeating the current level is not reported as a change.
    if (terminal.normallyLow && port.enabled != *terminal.normallyLow) {
        port.enabled = *terminal.normallyLow;
        switched = true;
    }
    return true;
}

// Values that were not given keep what the state has, but names and tour are treated differently:
// names are merged one by one, while the tour is replaced whole.
void DeviceConfigIO::ApplyPresets(const std::string& host, const DeviceConfigSettings::Presets& presets,
                                  InputControlState& state) {
    if (presets.tourEnabled) state.tourEnabled = *presets.tourEnabled != 0 ? 1 : 0;
    if (presets.tourDwell) state.tourDwell = *presets.tourDwell;
    if (presets.tourIdle) state.tourIdle = *presets.tourIdle;
    for (const ConfigRefusal& refusal : presets.refusals) LogRefusal(host, refusal);
    // Presets the element doesn't mention keep their names; nothing is erased here.
    for (const auto& name : presets.names) state.presetNames[name.first] = name.second;
    // A "Presets" element without any usable "Tour" entry therefore empties the current tour.
    state.tour = presets.tour;
}

// ---------------------------------------------------------------------------------------------
// Writing

TiXmlElement* DeviceConfigIO::Write(const DeviceConfigView& view, TiXmlElement& devices) {
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", view.number);
    device->SetAttribute("Enabled", view.enabled ? 1 : 0);
    device->SetAttribute("Name", view.model);
    device->SetAttribute("Serial", view.mac);
    device->SetAttribute("Firmware", view.firmware);
    view.connection.WriteXml(device);
    if (!view.tlsCaFile.empty()) device->SetAttribute("TlsCaFile", view.tlsCaFile);
    PlainCredentials(view.credentials.UserName(), view.credentials.Password()).WriteXml(device);
    // LinkEndChild hands ownership to devices, so the returned pointer is for use only and must
    // not be deleted. Children added later still land in the linked element.
    devices.LinkEndChild(device);
    // Created even if no input belongs to stream 0. The "Inputs" attribute set after the loop
    // takes this element without a null check.
    FindOrAddChild(device, "Video");

    // The set sorts and removes duplicates, so the contexts in use are created in ascending order
    // before the input loop, whatever the order of the inputs. The loop then finds them instead of
    // adding them.
    std::set<int> streamIndexes;
    for (const auto& input : view.inputs) streamIndexes.insert(input->streamIndex);
    for (int index : streamIndexes)
        if (index != 0) FindOrAddChild(device, "Context", "Number", index);

    const MotionCapabilities& motion = view.motion;
    // True when no usable areas exist: either the count is below 1, or the camera is not encoder
    // style and has no area size. With 4 areas of width 0, an encoder style camera still gets
    // windows and another gets the mask branch.
    const bool masked = (!motion.encoderStyle && (motion.areaWidth < 1 || motion.areaHeight < 1)) || motion.areaCount < 1;
    bool running = true;
    for (const auto& input : view.inputs) {
        TiXmlElement* parent =
            input->streamIndex == 0 ? device : FindOrAddChild(device, "Context", "Number", input->streamIndex);
        // FindOrAddChild makes inputs of the same stream share one "Video" and one encoder 0; each
        // input number then has its own "Input" and "Channel" below them.
        TiXmlElement* videoInput = FindOrAddChild(FindOrAddChild(parent, "Video"), "Input", "Number", input->inputNumber);
        TiXmlElement* encoder = FindOrAddChild(FindOrAddChild(parent, "Codec"), "Encoder", "Number", 0);
        TiXmlElement* channel = FindOrAddChild(encoder, "Channel", "Number", input->inputNumber);
        // WriteConfig stands on the left of && on purpose: the other way round, one input that
        // isn't running would short-circuit the call and leave the elements of all later inputs
        // unfilled.
        running = input->WriteConfig(videoInput, channel) && running;

        // Mask and motion windows go only to inputs of stream 0 that have a control state.
        if (input->streamIndex != 0) continue;
        std::map<int, InputControlState>::const_iterator state = view.inputStates.find(input->inputNumber);
        if (state == view.inputStates.end()) continue;
        if (masked) {
            // Without camera areas the host draws a mask over the whole picture, unless the camera's
            // analytics take motion over.
            if (!(view.ivmd.supported && view.ivmd.advanced)) {
                channel->SetAttribute("Mask", "@   ");
                channel->SetAttribute("MaskWidth", input->width);
                channel->SetAttribute("MaskHeight", input->height);
            }
        } else {
            // This is the number of areas the camera offers, not of the windows written below.
            channel->SetAttribute("MotionWindows", motion.areaCount);
            channel->SetAttribute("MotionIncludeOnly", motion.areaType ? 0 : 1);
            for (const MotionWindow& window : state->second.motionWindows) MotionWindows::WriteXml(window, channel, motion);
        }
    }
    // Inputs are numbered from 0, so a highest input of 3 gives 4, even when some numbers in
    // between are unused.
    if (!view.inputs.empty())
        device->FirstChildElement("Video")->SetAttribute("Inputs", static_cast<int>(view.highestInput) + 1);

    // Has to follow the input loop, as running is final only then. Both selections gather into the
    // same vector, and a single input that isn't running puts 0 on every encoder found.
    std::vector<TiXmlElement*> encoders;
    SelectElements(device, "Codec/Encoder", encoders);
    SelectElements(device, "Context/Codec/Encoder", encoders);
    for (TiXmlElement* encoder : encoders) encoder->SetAttribute("Running", running ? 1 : 0);

    // Every stream slot the camera offers is shown, the first unused one as an empty Context.
    for (int n = 1; n < view.streamSlots && n <= kMaxStreamIndex; ++n) {
        // The element is added before the test, which is what produces the one empty context. With
        // streams 0 and 1 in use and 4 slots, Context 1 is found, Context 2 is added empty, and
        // the loop stops before 3.
        FindOrAddChild(device, "Context", "Number", n);
        if (!streamIndexes.count(n)) break;
    }

    // A stream is described once, by its first input in the list. The null check covers contexts
    // without a "Codec", such as the empty one just added.
    auto describe = [&view](int streamIndex, TiXmlElement* codec) {
        if (!codec) return;
        for (const auto& input : view.inputs) {
            if (input->streamIndex != streamIndex) continue;
            view.describeStream(*input, codec);
            return;
        }
    };
    describe(0, device->FirstChildElement("Codec"));
    for (TiXmlElement* context = device->FirstChildElement("Context"); context;
         context = context->NextSiblingElement("Context")) {
        int index = 0;
        if (context->QueryIntAttribute("Number", &index) == TIXML_SUCCESS)
            describe(index, context->FirstChildElement("Codec"));
    }

    TiXmlElement* ptz = FindOrAddChild(device, "PTZ");
    ptz->SetAttribute("Supported", view.ptzSupported);
    ptz->SetAttribute("Enabled", view.ptzMode == 1 ? 1 : 0);
    // An axis attribute is written only when its bit is clear, and then as 0. A mask of 6 has the
    // bits for pan and tilt, so only Zoom="0" appears; a mask of 7 writes none of the three.
    if (!(view.ptzAxisMask & 4)) ptz->SetAttribute("Pan", 0);
    if (!(view.ptzAxisMask & 2)) ptz->SetAttribute("Tilt", 0);
    if (!(view.ptzAxisMask & 1)) ptz->SetAttribute("Zoom", 0);
    for (const auto& entry : view.inputStates) {
        const InputControlState& state = entry.second;
        TiXmlElement* presets = new TiXmlElement("Presets");
        presets->SetAttribute("Input", entry.first);
        presets->SetAttribute("MaxPresets", state.maxPresets);
        presets->SetAttribute("TourEnabled", state.tourEnabled ? 1 : 0);
        presets->SetAttribute("TourDwell", state.tourDwell);
        presets->SetAttribute("TourIdle", state.tourIdle);
        presets->SetAttribute("TourMax", state.maxPresets);
        ptz->LinkEndChild(presets);
        for (const auto& preset : state.presetNames) {
            TiXmlElement* element = new TiXmlElement("Preset");
            element->SetAttribute("Number", preset.first);
            element->SetAttribute("Name", preset.second);
            presets->LinkEndChild(element);
            // Turns the tour list back into "Tour" children, the reverse of ReadPresets. For a
            // tour of 5, 3, 5 preset 5 gets positions 1 and 3 and preset 3 gets position 2. A tour
            // number without an entry in presetNames is not written.
            for (size_t position = 0; position < state.tour.size(); ++position) {
                if (state.tour[position] != preset.first) continue;
                TiXmlElement* tour = new TiXmlElement("Tour");
                tour->SetAttribute("Position", static_cast<int>(position + 1));
                element->LinkEndChild(tour);
            }
        }
    }

    // Without any terminals the "Trigger" element is left out altogether.
    if (!view.triggerInputs.empty() || !view.alarmOutputs.empty()) {
        TiXmlElement* trigger = FindOrAddChild(device, "Trigger");
        trigger->SetAttribute("Inputs", static_cast<int>(view.triggerInputs.size()));
        trigger->SetAttribute("Outputs", static_cast<int>(view.alarmOutputs.size()));
        for (const IoPortInfo& port : view.triggerInputs) {
            TiXmlElement* element = new TiXmlElement("Input");
            element->SetAttribute("Number", port.index);
            element->SetAttribute("Name", port.name);
            element->SetAttribute("NormallyClosed", 0);
            trigger->LinkEndChild(element);
        }
        for (const IoPortInfo& port : view.alarmOutputs) {
            TiXmlElement* element = new TiXmlElement("Output");
            element->SetAttribute("Number", port.index);
            element->SetAttribute("Name", port.name);
            element->SetAttribute("NormallyLow", port.enabled ? 1 : 0);
            element->SetAttribute("Relay", 0);
            trigger->LinkEndChild(element);
        }
    }

    const AudioSettings& audio = view.audio;
    if (audio.mode != 0) {
        TiXmlElement* audioElement = FindOrAddChild(device, "Audio");
        audioElement->SetAttribute("Inputs", 1);
        TiXmlElement* audioInput = new TiXmlElement("Input");
        audioInput->SetAttribute("Number", 0);
        audioInput->SetAttribute("Name", view.audioInputName);
        // InsertEndChild stores a copy, so the schedule stays with its owner; linking the pointer
        // would hand it to this tree.
        if (view.schedule) audioInput->InsertEndChild(*view.schedule);
        audioElement->LinkEndChild(audioInput);
    }

    CInput* primary = nullptr;
    // The audio channel depends on input 0 of stream 0; the first match is kept.
    for (const auto& input : view.inputs)
        if (!primary && input->inputNumber == 0 && input->streamIndex == 0) primary = input.get();
    TiXmlElement* codec = device->FirstChildElement("Codec");
    TiXmlElement* encoder = nullptr;
    if (codec)
        for (TiXmlElement* e = codec->FirstChildElement("Encoder"); e && !encoder; e = e->NextSiblingElement("Encoder")) {
            // Starts at -1 so that an encoder without a readable number isn't taken for encoder 0.
            int n = -1;
            if (e->QueryIntAttribute("Number", &n) == TIXML_SUCCESS && n == 0) encoder = e;
        }
    // The audio channel is attached only when encoder 0 was created above and the primary input is
    // enabled, with RTSP available and a stream that is not JPEG.
    if (encoder && audio.mode != 1 && primary && primary->enabled && view.rtspAvailable && !primary->IsJpegStream()) {
        TiXmlElement* channel = new TiXmlElement("AudioChannel");
        channel->SetAttribute("Number", 0);
        channel->SetAttribute("Enabled", audio.mode == 3 ? 1 : 0);
        channel->SetAttribute("Standard", audio.standard);
        channel->SetAttribute("SampleRate", audio.sampleRate);
        channel->SetAttribute("BufSizeSamples", audio.bufferSamples);
        // The device number enters modulo 256 and times 256: device 3 adds 768 to the base. Device
        // 259 gives the same ID as device 3. The unsigned cast keeps the remainder between 0 and
        // 255 for a negative number too.
        channel->SetAttribute("ID",
                              static_cast<int>(ipcam::ModuleId + 16 + 256 * (static_cast<uint32_t>(view.number) % 256)));
        encoder->LinkEndChild(channel);
    }
    return device;
}

void DeviceConfigIO::WriteAnalytics(int number, const std::vector<std::unique_ptr<CInput>>& inputs,
                                    TiXmlElement& analytics) {
    TiXmlElement* device = new TiXmlElement("Device");
    device->SetAttribute("Number", number);
    analytics.LinkEndChild(device);
    for (const auto& input : inputs) {
        if (input->streamIndex != 0) continue;
        TiXmlElement* element = new TiXmlElement("Input");
        element->SetAttribute("Number", input->inputNumber);
        element->SetAttribute("DevicesID", static_cast<int>(ipcam::ModuleId));
        element->SetAttribute("DeviceNumber", number);
        element->SetAttribute("InputNumber", input->inputNumber);
        // The input's element is linked before its rules are written, so the rules go into an
        // element the analytics tree already owns.
        device->LinkEndChild(element);
        input->WriteAnalyticRules(element);
    }
}

// Builds a small "Device" element holding a single terminal and sends it at once; nothing is
// stored.
void DeviceConfigIO::SendTriggerEvent(int number, const std::vector<std::unique_ptr<CInput>>& inputs,
                                      bool outputTriggered, const IoPortInfo& port) {
    // One connected input of any stream is enough. Without one the event is dropped, not kept for
    // later.
    bool connected = false;
    for (const auto& input : inputs)
        if (input->IsConnected()) connected = true;
    if (!connected) return;
    int alarm = 0;
    // An input is in alarm while either half of its alarm time is non-zero, so low 0 with high 5
    // gives 1. An output ignores those times and follows outputTriggered.
    if (port.inputFlag)
        alarm = (port.alarmTimeLow != 0 || port.alarmTimeHigh != 0) ? 1 : 0;
    else
        alarm = outputTriggered ? 1 : 0;
    TiXmlElement terminal(port.inputFlag ? "Input" : "Output");
    terminal.SetAttribute("Number", port.index);
    terminal.SetAttribute("Alarm", alarm);
    // Passed as text because the seconds are widened to 64 bits, which the integer form of
    // SetAttribute would narrow to int.
    terminal.SetAttribute(std::string("Time"), std::to_string(static_cast<long long>(ipcam::WallSeconds())));
    terminal.SetAttribute("Milliseconds", 0);
    TiXmlElement trigger("Trigger");
    // InsertEndChild copies what it is given, so the order runs from the inside out: an attribute
    // set on terminal after this line would not reach the message. The three elements live on the
    // stack and need no deleting.
    trigger.InsertEndChild(terminal);
    TiXmlElement device("Device");
    device.SetAttribute("Number", number);
    device.InsertEndChild(trigger);
    SendDeviceStatus(device);
}
