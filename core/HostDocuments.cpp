/*
 * Builds small XML documents with TinyXML and hands them to SendXmlDocument, the module
 * description as kKindConfig and the reports as kKindStatus. Elements are put together from the
 * innermost outwards, because InsertEndChild stores a copy: an attribute set on the original
 * afterwards would not reach the document. Device reports share the envelope added by
 * SendDeviceStatus, while analytic events build their own. No document is kept between calls.
 */
#include "core/HostDocuments.h"

#include <tinyxml.h>

#include "core/Clock.h"
#include "core/HostRecord.h"

namespace {
// "Time" carries the low 32 bits of the seconds, as a signed integer.
int Low32(int64_t seconds) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds))); }

void SetTime(TiXmlElement& e, int64_t seconds, uint16_t ms) {
    // Seconds past the signed range wrap: 2147483648 is written as -2147483648, and 4294967296 as
    // 0.
    e.SetAttribute("Time", Low32(seconds));
    e.SetAttribute("Milliseconds", ms);
}

// "Device" Number / "Video" / "Input" Number, with the caller's attributes on the input.
TiXmlElement VideoInputDevice(int32_t device, const TiXmlElement& input) {
    // The input is copied here with its attributes, so the caller must have set them all before
    // the call.
    TiXmlElement video("Video");
    video.InsertEndChild(input);
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    dev.InsertEndChild(video);
    return dev;
}
}  // namespace

// LinkEndChild takes ownership of the pointer, unlike InsertEndChild, so the declaration needs new
// and must not be deleted here. Call this before inserting the root, since children are written in
// insertion order.
void InitHostDocument(TiXmlDocument& doc) { doc.LinkEndChild(new TiXmlDeclaration()); }

void SendModuleDescription() {
    TiXmlDocument doc;
    InitHostDocument(doc);
    TiXmlElement module("Module");
    module.SetAttribute("Name", "Koridu");
    // The attribute is a signed int, so an id above 2147483647 would appear as a negative number.
    module.SetAttribute("ID", static_cast<int>(ipcam::ModuleId));
    module.SetAttribute("Version", "23.09.9.0");
    TiXmlElement modules("Modules");
    modules.InsertEndChild(module);
    TiXmlElement root("Qelm");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(modules);
    doc.InsertEndChild(root);
    SendXmlDocument(doc, ipcam::kKindConfig);
}

// The result nests as Qelm / Analytics / Device / Input / Rule, with the alarm and the time on the
// rule. The device sits under "Analytics" instead of "Devices", which is why SendDeviceStatus is
// not used.
void SendAnalyticEvent(int32_t device, int32_t input, int32_t ruleId, int32_t alarm, int64_t seconds,
                       uint16_t milliseconds) {
    TiXmlElement rule("Rule");
    rule.SetAttribute("ID", ruleId);
    rule.SetAttribute("Alarm", alarm);
    SetTime(rule, seconds, milliseconds);
    TiXmlElement in("Input");
    in.SetAttribute("Number", input);
    in.InsertEndChild(rule);
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    dev.InsertEndChild(in);
    TiXmlElement analytics("Analytics");
    analytics.SetAttribute("ID", static_cast<int>(ipcam::ModuleId));
    analytics.InsertEndChild(dev);
    TiXmlElement root("Qelm");
    root.InsertEndChild(analytics);
    TiXmlDocument doc;
    InitHostDocument(doc);
    doc.InsertEndChild(root);
    SendXmlDocument(doc, ipcam::kKindStatus);
}

// Wraps one finished "Device" element and sends it at once, so each call makes a document of its
// own. The element is copied, and the caller keeps its own.
void SendDeviceStatus(const TiXmlElement& device) {
    TiXmlElement devices("Devices");
    devices.SetAttribute("ID", static_cast<int>(ipcam::ModuleId));
    devices.InsertEndChild(device);
    TiXmlElement root("Qelm");
    root.InsertEndChild(devices);
    TiXmlDocument doc;
    InitHostDocument(doc);
    doc.InsertEndChild(root);
    SendXmlDocument(doc, ipcam::kKindStatus);
}

// The given status goes only into "TransportStatus"; "Status" is written as 0 whatever the value.
void SendTransportStatus(int32_t device, int32_t status) {
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    dev.SetAttribute("TransportStatus", status);
    dev.SetAttribute("Status", 0);
    SendDeviceStatus(dev);
}

void SendMotionEvent(int32_t device, int32_t input, int32_t streamIndex, int32_t motion, int64_t seconds,
                     uint16_t milliseconds) {
    // Only an input's first stream reports motion.
    if (streamIndex != 0) return;
    TiXmlElement in("Input");
    in.SetAttribute("Number", input);
    in.SetAttribute("Motion", motion);
    SetTime(in, seconds, milliseconds);
    SendDeviceStatus(VideoInputDevice(device, in));
}

// Built like a motion report, but without a stream index to filter on, so every call sends a
// document.
void SendVideoLoss(int32_t device, int32_t input, int32_t loss, int64_t seconds, uint16_t milliseconds) {
    TiXmlElement in("Input");
    in.SetAttribute("Number", input);
    in.SetAttribute("Loss", loss);
    SetTime(in, seconds, milliseconds);
    SendDeviceStatus(VideoInputDevice(device, in));
}

// The channel is placed under Device / Codec / Encoder, with the encoder number fixed at 0. No
// "Status" attribute is written.
void SendAudioChannelConnected(int32_t device, int32_t channel, int32_t connected, int64_t seconds,
                               uint16_t milliseconds) {
    TiXmlElement audio("AudioChannel");
    audio.SetAttribute("Number", channel);
    audio.SetAttribute("Connected", connected);
    SetTime(audio, seconds, milliseconds);
    TiXmlElement encoder("Encoder");
    encoder.SetAttribute("Number", 0);
    encoder.InsertEndChild(audio);
    TiXmlElement codec("Codec");
    codec.InsertEndChild(encoder);
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    dev.InsertEndChild(codec);
    SendDeviceStatus(dev);
}

void SendHttpStatus(int32_t device, int32_t status) {
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    dev.SetAttribute("HttpStatus", status);
    dev.SetAttribute("Status", 0);
    SendDeviceStatus(dev);
}

// The level picks the element that carries the state and the mode picks its attributes. Level 2,
// mode 0, device 3, channel 1, context 5 gives Device 3 / Context 5 / Codec / Encoder 0 / Channel
// 1, the channel holding Connected, Time, Milliseconds and Status. At level 0 the device carries
// them itself, and channel and context are ignored.
void SendConnectionStatus(int32_t level, int32_t mode, int32_t device, int32_t channel, int32_t context,
                          int32_t connected, int32_t status, int64_t seconds, uint16_t milliseconds) {
    auto apply = [&](TiXmlElement& e) {
        // Mode 1 writes the status alone, mode 2 everything but the status, and any other mode
        // both.
        if (mode == 1) {
            e.SetAttribute("Status", status);
            return;
        }
        e.SetAttribute("Connected", connected);
        SetTime(e, seconds, milliseconds);
        if (mode != 2) e.SetAttribute("Status", status);
    };
    TiXmlElement dev("Device");
    dev.SetAttribute("Number", device);
    if (level == 0) {
        apply(dev);
    } else {
        TiXmlElement ch("Channel");
        ch.SetAttribute("Number", channel);
        // Must run before the channel is inserted into the encoder, which takes a copy.
        apply(ch);
        TiXmlElement encoder("Encoder");
        encoder.SetAttribute("Number", 0);
        encoder.InsertEndChild(ch);
        TiXmlElement codec("Codec");
        codec.InsertEndChild(encoder);
        // A context of 0 adds no "Context" level, and level 1 leaves it out even when a number is
        // given; the codec then hangs directly under the device.
        if (context != 0 && level != 1) {
            TiXmlElement ctx("Context");
            ctx.SetAttribute("Number", context);
            ctx.InsertEndChild(codec);
            dev.InsertEndChild(ctx);
        } else {
            dev.InsertEndChild(codec);
        }
    }
    SendDeviceStatus(dev);
}

// Mode 0, stamped with the wall clock at the time of the call in whole seconds, so "Milliseconds"
// is 0.
void SendConnectionState(const StatusTarget& t, int32_t status, int32_t connected) {
    SendConnectionStatus(t.level, 0, t.device, t.channel, t.context, connected, status, ipcam::WallSeconds(), 0);
}

void SendConnectionStatusOnly(const StatusTarget& t, int32_t status) {
    // In mode 1 the connected flag and the time are not written, so the zeros passed for them
    // never reach the host.
    SendConnectionStatus(t.level, 1, t.device, t.channel, t.context, 0, status, 0, 0);
}
