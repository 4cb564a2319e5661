// The device's configuration element: what it writes (checked with xmllint --xpath on the
// printed document), what an applied element changes and queues, the host numbers and addresses
// it refuses, the round trip write -> apply -> write, the analytics part and the trigger events.
#include <gtest/gtest.h>

#include <tinyxml.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "core/Clock.h"
#include "tests/common/PeerProcess.h"
#include "tests/common/RecordCapture.h"
#include "tests/common/XPathDoc.h"

namespace {

using Checks = testsupport::XPathChecks;
using testsupport::XPathDoc;

// Stream printing leaves out indentation and line breaks, so the text can be compared as a whole
// and searched for fragments. The result is copied into a string before the printer and its buffer
// go away.
std::string Print(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

// The device's element inside a Devices element, printed.
std::string Written(CDevice& d) {
    // The writer appends to the parent it is given, which is why the paths used with this text
    // begin with Devices and then Device.
    TiXmlElement devices("Devices");
    d.WriteConfigXml(&devices);
    return Print(devices);
}

// The parsed document lives only for this call. Anything the device wants to keep from the
// element, such as the audio schedule, has to be its own copy.
bool Apply(CDevice& d, const std::string& xml, bool isNew = false, bool fromFile = false) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    // EXPECT is used because ASSERT needs a function returning void. Malformed XML is reported,
    // and the call still goes ahead.
    EXPECT_FALSE(doc.Error()) << xml;
    return d.ApplyConfigXml(doc.RootElement(), isNew, fromFile);
}

// Lists the queued request ids from front to back, so a comparison checks the order of sending as
// well as the content.
std::vector<int> Ids(const CameraRequestQueue& fifo) {
    std::vector<int> ids;
    for (const CameraRequest& r : fifo) ids.push_back(r.requestId);
    return ids;
}

// Fills the stream map with three keys: codec 0 once and codec 5 twice, all under image mode "m".
// With inputs on stream indexes 0 and 1, this leaves room for a further context, which the table
// below expects as an empty Context 2.
void ThreeSlotProfile(CDevice& d) {
    d.profile.imageMode = "m";
    d.profile.supportedCodecs = {0, 5};
    d.profile.streamMap[StreamKey(0, 0, "m")] = StreamGroup();
    d.profile.streamMap[StreamKey(5, 0, "m")] = StreamGroup();
    d.profile.streamMap[StreamKey(5, 1, "m")] = StreamGroup();
}

const char kDev[] = "/Devices/Device";

std::string P(const std::string& rest) { return kDev + rest; }

// Every case starts from a new device numbered 2, changes its fields directly and checks the
// printed result. In XPath, string() of a missing attribute is an empty text, so absence is
// checked with count() instead.
TEST(ConfigXml, WrittenElementTable) {
    struct Case {
        const char* name;
        std::function<void(CDevice&)> setup;
        Checks checks;
    } cases[] = {
        {"identity, connection and clear credentials",
         [](CDevice& d) {
             d.enabled = true;
             d.settings.model = "KR-C2210";
             d.macAddress = "02:4B:52:00:00:01";
             d.firmware = "2.40";
             d.connection.host = "192.0.2.7";
             d.connection.port = 8080;
             d.tlsCaFile = "/etc/cam.pem";
             d.credentials.SetUserName("admin");
             // The password is expected in clear text, and the encrypt attribute must then be
             // missing. Its presence would make a reader take the text as encrypted.
             d.credentials.SetPassword("pw");
         },
         {{"string(" + P("/@Number") + ")", "2"},
          {"string(" + P("/@Enabled") + ")", "1"},
          {"string(" + P("/@Name") + ")", "KR-C2210"},
          {"string(" + P("/@Serial") + ")", "02:4B:52:00:00:01"},
          {"string(" + P("/@Firmware") + ")", "2.40"},
          {"string(" + P("/@Port") + ")", "8080"},
          {"string(" + P("/@HttpConfig") + ")", "1"},
          {"starts-with(" + P("/@ipAddress") + ", \"192.0.2.7\")", "true"},
          {"string(" + P("/@TlsCaFile") + ")", "/etc/cam.pem"},
          {"string(" + P("/@username") + ")", "admin"},
          {"string(" + P("/@password") + ")", "pw"},
          {"count(" + P("/@encrypt") + ")", "0"},
          {"string(" + P("/Video/@Inputs") + ")", "1"},
          {"count(" + P("/Trigger") + ")", "0"},
          {"string(" + P("/PTZ/@Supported") + ")", "0"},
          {"string(" + P("/PTZ/@Enabled") + ")", "1"},
          {"count(" + P("/PTZ/@Pan") + ")", "0"}}},
        {"inputs of two stream indexes and an empty context for the next slot",
         [](CDevice& d) {
             // The device already has input 0 on stream index 0. This adds input 1 on that same
             // index, and the next line adds input 0 on index 1. The plain Video part therefore
             // holds two inputs and Context 1 holds one.
             d.GetOrCreateInput(1, 0);
             d.GetOrCreateInput(0, 1);
             // With this profile the expected child order is Video, Context 1, Codec, Context 2,
             // PTZ. The contexts are not grouped together: the empty one comes after the Codec
             // part.
             ThreeSlotProfile(d);
         },
         {{"string(" + P("/Video/@Inputs") + ")", "2"},
          {"count(" + P("/Video/Input") + ")", "2"},
          {"count(" + P("/Context") + ")", "2"},
          {"count(" + P("/Context[@Number=1]/Video/Input[@Number=0]") + ")", "1"},
          {"count(" + P("/Context[@Number=1]/Codec/Encoder[@Number=0]/Channel[@Number=0]") + ")", "1"},
          {"count(" + P("/Context[@Number=2]/*") + ")", "0"},
          {"name(" + P("/*[1]") + ")", "Video"},
          {"string(" + P("/*[2]/@Number") + ")", "1"},
          {"name(" + P("/*[3]") + ")", "Codec"},
          {"string(" + P("/*[4]/@Number") + ")", "2"},
          {"name(" + P("/*[5]") + ")", "PTZ"},
          {"count(" + P("/Codec/Encoder/Channel") + ")", "2"},
          {"count(//Encoder[@Running])", "2"},
          {"count(" + P("/Codec/@MinStandard") + ")", "1"},
          {"count(" + P("/Context[@Number=1]/Codec/@MinStandard") + ")", "1"}}},
        {"zoom missing from the axis mask",
         [](CDevice& d) { d.ptzAxisMask = 6; },
         {{"string(" + P("/PTZ/@Zoom") + ")", "0"},
          {"count(" + P("/PTZ/@Pan") + ")", "0"},
          {"count(" + P("/PTZ/@Tilt") + ")", "0"}}},
        {"no axis at all",
         [](CDevice& d) {
             // With mask 0 all three axes are written as "0". In the case before, mask 6 has just
             // its lowest bit clear, and Zoom alone is written; an axis that is present is
             // expressed by leaving its attribute out.
             d.ptzAxisMask = 0;
             d.ptzMode = 0;
         },
         {{"string(" + P("/PTZ/@Pan") + ")", "0"},
          {"string(" + P("/PTZ/@Tilt") + ")", "0"},
          {"string(" + P("/PTZ/@Zoom") + ")", "0"},
          {"string(" + P("/PTZ/@Enabled") + ")", "0"}}},
        {"no motion areas: a mask of the input's size",
         [](CDevice& d) {
             // Without motion areas the channel describes motion through a mask instead, and its
             // width and height are taken from the input: 640 by 360 here. MotionWindows is then
             // left out.
             d.settings.motionCapabilities.areaCount = 0;
             d.inputs[0]->width = 640;
             d.inputs[0]->height = 360;
         },
         {{"string(" + P("/Codec/Encoder/Channel/@Mask") + ")", "@   "},
          {"string(" + P("/Codec/Encoder/Channel/@MaskWidth") + ")", "640"},
          {"string(" + P("/Codec/Encoder/Channel/@MaskHeight") + ")", "360"},
          {"count(" + P("/Codec/Encoder/Channel/@MotionWindows") + ")", "0"}}},
        {"no motion areas, but advanced analytics: no mask",
         [](CDevice& d) {
             d.settings.motionCapabilities.areaCount = 0;
             d.settings.ivmdCapabilities.supported = true;
             // Advanced analytics suppresses the mask even though the area count is still 0, so
             // such a channel carries neither a mask nor a window count.
             d.settings.ivmdCapabilities.advanced = true;
         },
         {{"count(" + P("/Codec/Encoder/Channel/@Mask") + ")", "0"},
          {"count(" + P("/Codec/Encoder/Channel/@MotionWindows") + ")", "0"}}},
        {"motion areas",
         [](CDevice& d) {
             MotionCapabilities& m = d.settings.motionCapabilities;
             m.areaCount = 4;
             m.areaWidth = 640;
             m.areaHeight = 480;
             // The flag is written inverted: areaType true gives MotionIncludeOnly "0". Having
             // areas also replaces the mask with the window count.
             m.areaType = true;
         },
         {{"string(" + P("/Codec/Encoder/Channel/@MotionWindows") + ")", "4"},
          {"string(" + P("/Codec/Encoder/Channel/@MotionIncludeOnly") + ")", "0"},
          {"count(" + P("/Codec/Encoder/Channel/@Mask") + ")", "0"}}},
        {"presets and tours",
         [](CDevice& d) {
             InputControlState& s = d.inputStates[0];
             s.presetNames = {{1, "Door"}, {3, "Gate"}};
             // The tour lists preset numbers in visiting order, while the written positions count
             // from 1 and sit below their preset. 3, 1, 3 gives preset 3 the positions 1 and 3,
             // and preset 1 the position 2. Presets themselves come out by number, so Preset[1] is
             // "Door".
             s.tour = {3, 1, 3};
             // The same limit is written twice, as MaxPresets and as TourMax.
             s.maxPresets = 64;
             s.tourEnabled = 1;
             s.tourDwell = 5;
             s.tourIdle = 30;
             d.ptzSupported = 1;
         },
         {{"string(" + P("/PTZ/@Supported") + ")", "1"},
          {"string(" + P("/PTZ/Presets/@Input") + ")", "0"},
          {"string(" + P("/PTZ/Presets/@MaxPresets") + ")", "64"},
          {"string(" + P("/PTZ/Presets/@TourMax") + ")", "64"},
          {"string(" + P("/PTZ/Presets/@TourEnabled") + ")", "1"},
          {"string(" + P("/PTZ/Presets/@TourDwell") + ")", "5"},
          {"string(" + P("/PTZ/Presets/@TourIdle") + ")", "30"},
          {"string(" + P("/PTZ/Presets/Preset[1]/@Name") + ")", "Door"},
          {"string(" + P("/PTZ/Presets/Preset[1]/Tour/@Position") + ")", "2"},
          {"string(" + P("/PTZ/Presets/Preset[2]/@Number") + ")", "3"},
          {"count(" + P("/PTZ/Presets/Preset[2]/Tour") + ")", "2"},
          {"string(" + P("/PTZ/Presets/Preset[2]/Tour[2]/@Position") + ")", "3"}}},
        {"terminals",
         [](CDevice& d) {
             // The first argument marks a trigger input, the second is the index counted from 0.
             // The default name counts from 1, so index 0 becomes "Trigger Input 1".
             d.settings.triggerInputs.push_back(IoPortInfo(true, 0));
             d.settings.alarmOutputs.push_back(IoPortInfo(false, 0));
             d.settings.alarmOutputs.push_back(IoPortInfo(false, 1));
             // For an output, enabled is what NormallyLow is written from: "0" for this one, while
             // output 0 keeps its initial value and gives "1".
             d.settings.alarmOutputs[1].enabled = false;
             d.settings.alarmOutputs[1].name = "Siren";
         },
         {{"string(" + P("/Trigger/@Inputs") + ")", "1"},
          {"string(" + P("/Trigger/@Outputs") + ")", "2"},
          {"string(" + P("/Trigger/Input/@Name") + ")", "Trigger Input 1"},
          {"string(" + P("/Trigger/Input/@NormallyClosed") + ")", "0"},
          {"string(" + P("/Trigger/Output[2]/@Number") + ")", "1"},
          {"string(" + P("/Trigger/Output[2]/@Name") + ")", "Siren"},
          {"string(" + P("/Trigger/Output[2]/@NormallyLow") + ")", "0"},
          {"string(" + P("/Trigger/Output[1]/@NormallyLow") + ")", "1"},
          {"string(" + P("/Trigger/Output[2]/@Relay") + ")", "0"},
          {"name(" + P("/*[last()-1]") + ")", "Trigger"}}},
        {"audio on an RTSP camera",
         [](CDevice& d) {
             d.audio.mode = 3;
             d.audio.standard = 7;
             d.audio.sampleRate = 8000;
             d.audio.bufferSamples = 320;
             d.profile.rtspAvailable = true;
             d.profile.supportedCodecs = {0, 5};
             // The audio channel depends on the video codec of the input as well as on the audio
             // mode: codec 5 gets one here, codec 0 in the next case does not.
             d.inputs[0]->codec = 5;
             d.audioInputName = "Mic";
         },
         {{"string(" + P("/Audio/@Inputs") + ")", "1"},
          {"string(" + P("/Audio/Input/@Name") + ")", "Mic"},
          {"string(" + P("/Audio/Input/Schedule/Entry/@LastHour") + ")", "167"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@Enabled") + ")", "1"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@Standard") + ")", "7"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@SampleRate") + ")", "8000"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@BufSizeSamples") + ")", "320"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@ID") + ")", "1376784"},
          {"name(" + P("/*[last()]") + ")", "Audio"}}},
        {"audio over a JPEG stream has no channel",
         [](CDevice& d) {
             // The camera still has audio, so the Audio part stays; it is the channel below the
             // encoder that disappears. The empty text expected for Enabled is what string()
             // returns for a missing attribute.
             d.audio.mode = 2;
             d.profile.rtspAvailable = true;
             d.inputs[0]->codec = 0;
         },
         {{"count(" + P("/Audio") + ")", "1"},
          {"string(" + P("/Codec/Encoder/AudioChannel/@Enabled") + ")", ""},
          {"count(//AudioChannel)", "0"}}},
        {"no audio", [](CDevice& d) { d.audio.mode = 0; }, {{"count(" + P("/Audio") + ")", "0"}, {"count(//AudioChannel)", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is declared before the device, so it is destroyed after it and still
        // receives whatever the device records while going away.
        testsupport::RecordCapture capture;
        CDevice d(2, nullptr);
        c.setup(d);
        XPathDoc doc(Written(d));
        doc.Expect(c.checks);
    }
}

// Elements in, the written element out.
TEST(ConfigXml, AppliedElementTable) {
    struct Case {
        const char* name;
        std::function<void(CDevice&)> setup;
        // Whole Device elements, applied in turn to the same device. In the first case the device
        // has output 0 and the element names 3: outputs 1, 2 and 3 are appended, four are written,
        // and the one at index 3 is called "Alarm Output 4".
        std::vector<std::string> applied;
        // These look at the written element, not at the fields, so a value has to survive both
        // reading and writing. The control character in Name is gone, and the 40 characters of
        // Serial come out as 32.
        Checks checks;
    } cases[] = {
        {"outputs appended up to the number",
         [](CDevice& d) { d.settings.alarmOutputs.push_back(IoPortInfo(false, 0)); },
         {"<Device><Trigger><Output Number=\"3\"/></Trigger></Device>"},
         {{"string(" + P("/Trigger/@Outputs") + ")", "4"},
          {"string(" + P("/Trigger/Output[2]/@Name") + ")", "Alarm Output 2"},
          {"string(" + P("/Trigger/Output[4]/@Name") + ")", "Alarm Output 4"},
          {"string(" + P("/Trigger/Output[4]/@Number") + ")", "3"},
          {"string(" + P("/Trigger/@Inputs") + ")", "0"}}},
        {"out-of-range outputs and contexts are refused",
         [](CDevice&) {},
         {"<Device><Trigger><Output Number=\"-1\"/><Output Number=\"1000000000\"/></Trigger>"
          "<Context Number=\"-1\"><Video><Input Number=\"0\"/></Video></Context>"
          "<Context Number=\"99\"><Video><Input Number=\"0\"/></Video></Context></Device>"},
         {{"count(" + P("/Trigger") + ")", "0"}, {"count(" + P("/Context") + ")", "0"}}},
        {"an input deleted, another added in a context",
         [](CDevice& d) { d.GetOrCreateInput(2, 0); },
         {"<Device><Video><Input Number=\"2\" Delete=\"1\"/></Video>"
          "<Context Number=\"2\"><Video><Input Number=\"0\" Name=\"Small\"/></Video></Context></Device>"},
         {{"count(" + P("/Video/Input") + ")", "1"},
          {"string(" + P("/Video/@Inputs") + ")", "1"},
          {"string(" + P("/Context/@Number") + ")", "2"},
          {"string(" + P("/Context/Video/Input/@Name") + ")", "Small"}}},
        {"an element without a host keeps the connection",
         [](CDevice& d) { d.connection.host = "192.0.2.9"; },
         {"<Device ipAddress=\"\" Port=\"81\" HttpConfig=\"3\"/>"},
         {{"starts-with(" + P("/@ipAddress") + ", \"192.0.2.9\")", "true"},
          {"string(" + P("/@Port") + ")", "80"},
          {"string(" + P("/@HttpConfig") + ")", "1"}}},
        {"PTZ steering off, presets named, names cleaned and capped",
         [](CDevice&) {},
         {"<Device Name=\"A&#9;B\" Serial=\"0123456789012345678901234567890123456789\"><PTZ Enabled=\"0\">"
          "<Presets Input=\"0\"><Preset Number=\"2\" Name=\"Gate\"><Tour Position=\"1\"/></Preset>"
          "</Presets></PTZ></Device>"},
         {{"string(" + P("/PTZ/@Enabled") + ")", "0"},
          {"string(" + P("/PTZ/Presets/Preset/@Name") + ")", "Gate"},
          {"string(" + P("/PTZ/Presets/Preset/Tour/@Position") + ")", "1"},
          {"string(" + P("/@Name") + ")", "AB"},
          {"string-length(" + P("/@Serial") + ")", "32"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordCapture capture;
        CDevice d(2, nullptr);
        c.setup(d);
        // The result of applying is left out on purpose of the comparison: some cases are refused
        // in full. For those, the proof is that no Trigger or Context part is written, as a number
        // such as 1000000000 must not have grown a list.
        for (const std::string& xml : c.applied) Apply(d, xml);
        XPathDoc doc(Written(d));
        doc.Expect(c.checks);
    }
}

TEST(ConfigXml, EnablingAndDisabling) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    d.connection.host = "192.0.2.1";
    // A request left over from before enabling. It must not be sent once the device starts,
    // because it was made for an earlier state of the connection.
    d.fifo.push_back(CameraRequest(std::string(), 1, RequestId::Time, 0, 0, "old=1", std::string()));

    // Enabling empties the queue and re-identifies.
    EXPECT_TRUE(Apply(d, "<Device Enabled=\"1\"/>"));
    EXPECT_TRUE(d.IsEnabled());
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_TRUE(d.reidentify);
    // Back to -1, so the state seen before enabling does not count as known any more.
    EXPECT_EQ(d.inputStates[0].videoLossState, -1);

    // The same value again is reported back, but touches nothing.
    d.reidentify = false;
    d.fifo.push_back(CameraRequest(std::string(), 1, RequestId::Time, 0, 0, "kept=1", std::string()));
    // A marker: the reset seen above would turn this back to -1, so the 0 found afterwards shows
    // that no reset ran.
    d.inputStates[0].videoLossState = 0;
    // The result is true although nothing changed. It cannot be read as "the device was modified".
    EXPECT_TRUE(Apply(d, "<Device Enabled=\"1\"/>"));
    EXPECT_EQ(d.fifo.size(), 1u);
    EXPECT_FALSE(d.reidentify);
    EXPECT_EQ(d.inputStates[0].videoLossState, 0);

    // Requests gathered from the element reach the queue of an enabled device.
    EXPECT_TRUE(Apply(d, "<Device><Trigger><Output Number=\"0\" NormallyLow=\"0\"/></Trigger></Device>"));
    // The request kept from above stays in front, and the one for the output is appended behind
    // it. Applying an element to an enabled device does not clear its queue.
    EXPECT_EQ(Ids(d.fifo), (std::vector<int>{RequestId::Time, RequestId::PioCtrl}));
    // NormallyLow "0" turns into the value "nc" in the request to the camera.
    EXPECT_EQ(d.fifo.back().query, "almtrm=nc");

    // Disabling forgets the connection's knowledge and drops what the element gathered.
    d.fifo.clear();
    // Set by hand so that the reset on disabling is visible.
    d.ptzSupported = 1;
    // One element both disables the device and changes an output. The new output mode is stored,
    // but its request must not reach the queue of a device that is now off.
    EXPECT_TRUE(Apply(d, "<Device Enabled=\"0\"><Trigger><Output Number=\"0\" NormallyLow=\"1\"/></Trigger></Device>"));
    EXPECT_FALSE(d.IsEnabled());
    EXPECT_EQ(d.ptzSupported, 0);
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_TRUE(d.settings.alarmOutputs[0].enabled);  // still taken for the host

    // A value that is no number changes nothing.
    Apply(d, "<Device Enabled=\"yes\"/>");
    // The device was off before, so taking "yes" as true would show here as an enabled device.
    EXPECT_FALSE(d.IsEnabled());
}

TEST(ConfigXml, ConnectionIsReadIntoTheCurrentOneAndHostsAreChecked) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    // All three parts of the connection are given at once; the steps below change them one at a
    // time and look for what stays.
    EXPECT_TRUE(Apply(d, "<Device ipAddress=\"192.0.2.1\" Port=\"8080\" HttpConfig=\"2\"/>"));
    EXPECT_TRUE(d.reidentify);
    d.reidentify = false;

    // Only what the element names changes.
    EXPECT_TRUE(Apply(d, "<Device ipAddress=\"camera.example\"/>"));
    EXPECT_EQ(d.connection.host, "camera.example");
    // The element named a host alone. Port and mode survive because reading starts from the
    // current connection, not from the defaults, which would have brought back port 80.
    EXPECT_EQ(d.connection.port, 8080);
    EXPECT_EQ(d.connection.mode, 2);
    d.reidentify = false;

    // No host, or the same connection again: no change, nothing re-identified.
    Apply(d, "<Device ipAddress=\"\" Port=\"81\"/>");
    // A port without a usable host is not applied on its own when ipAddress is present but empty.
    // This differs from leaving ipAddress out, where the reader keeps the current host and takes
    // the new port.
    EXPECT_EQ(d.connection.host, "camera.example");
    EXPECT_EQ(d.connection.port, 8080);
    TiXmlElement written("Device");
    d.connection.WriteXml(&written);
    // Feeds the device its own connection as written. If writing and reading disagreed on any
    // part, the connection would appear changed and the device would be identified again.
    Apply(d, Print(written));
    EXPECT_FALSE(d.reidentify);

    // Covers a space, a path, a user part, a scheme, a leading hyphen, brackets around something
    // that is no IPv6 address, and a port attached to the host. The port has its own attribute, so
    // even a valid address followed by one is refused.
    for (const char* bad : {"a b", "x/../y", "h@evil", "http://h", "-lead.example", "[not-v6]", "1.2.3.4:80"}) {
        SCOPED_TRACE(bad);
        Apply(d, std::string("<Device ipAddress=\"") + bad + "\"/>");
        // The former host stays in use after a refusal, and since nothing changed there is no
        // reason to identify the camera again.
        EXPECT_EQ(d.connection.host, "camera.example");
        EXPECT_FALSE(d.reidentify);
    }
    // The total matches the seven hosts in the loop. A refusal that went unreported, or an extra
    // record from the elements applied earlier, would change it.
    EXPECT_EQ(capture.LogTexts(75).size(), 7u);
    for (const char* good : {"[::1]", "[fe80::1]", "10.0.0.1", "cam-1.example"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(Apply(d, std::string("<Device ipAddress=\"") + good + "\"/>"));
        // The host is stored as given, IPv6 brackets included.
        EXPECT_EQ(d.connection.host, good);
    }

    // A new CA file is a new way to reach the camera.
    d.reidentify = false;
    EXPECT_TRUE(Apply(d, "<Device TlsCaFile=\"/etc/ca.pem\"/>"));
    EXPECT_EQ(d.tlsCaFile, "/etc/ca.pem");
    EXPECT_TRUE(d.reidentify);
    d.reidentify = false;
    // The same path a second time is no change, so applying a stored configuration again does not
    // force a new identification.
    Apply(d, "<Device TlsCaFile=\"/etc/ca.pem\"/>");
    EXPECT_FALSE(d.reidentify);
}

TEST(ConfigXml, CredentialsChangeOnlyWhenTheyDiffer) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    EXPECT_TRUE(Apply(d, "<Device username=\"admin\" password=\"pw\"/>"));
    EXPECT_EQ(d.credentials.Password(), "pw");
    // Counts the encryptions asked for so far: the first password needed one. The repeated element
    // below must leave the count at 1, so the password is compared before it is encrypted.
    EXPECT_EQ(capture.Credentials().EncryptRequests(), 1u);
    d.reidentify = false;
    Apply(d, "<Device username=\"admin\" password=\"pw\"/>");
    EXPECT_FALSE(d.reidentify);
    EXPECT_EQ(capture.Credentials().EncryptRequests(), 1u);
    // A user name on its own leaves the password in place, yet it still changes how the device
    // logs in, so the camera is identified again.
    EXPECT_TRUE(Apply(d, "<Device username=\"root\"/>"));
    EXPECT_EQ(d.credentials.UserName(), "root");
    EXPECT_EQ(d.credentials.Password(), "pw");
    EXPECT_TRUE(d.reidentify);
}

TEST(ConfigXml, InputsContextsAndRefusedNumbers) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    // Mixes accepted and refused numbers. Inputs 5, 6 and 7 sit inside refused contexts and must
    // not appear anywhere, in particular not on stream index 0 as if the context had not been
    // there.
    EXPECT_TRUE(Apply(d,
                      "<Device><Video><Input Number=\"2\"/><Input Number=\"16\"/><Input Number=\"-1\"/></Video>"
                      "<Context Number=\"1\"><Video><Input Number=\"0\"/><Input Number=\"2\"/></Video></Context>"
                      "<Context Number=\"-1\"><Video><Input Number=\"5\"/></Video></Context>"
                      "<Context Number=\"99\"><Video><Input Number=\"6\"/></Video></Context>"
                      "<Context Number=\"0\"><Video><Input Number=\"7\"/></Video></Context></Device>"));
    std::vector<std::pair<int, int>> order;
    for (const auto& in : d.inputs) order.emplace_back(in->inputNumber, in->streamIndex);
    // The list is kept sorted by input number and then by stream index, not by order of creation.
    // The pair 0, 0 exists from the start; 2, 0 comes from the plain Video part, and the two on
    // index 1 come from Context 1.
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {2, 0}, {2, 1}}));
    EXPECT_EQ(d.streamSlotUses.size() >= 1u, true);

    // Delete="0" does nothing; Delete="1" removes input 2 of that stream index only.
    Apply(d, "<Device><Video><Input Number=\"2\" Delete=\"0\"/></Video></Device>");
    EXPECT_EQ(d.inputs.size(), 4u);
    EXPECT_TRUE(Apply(d, "<Device><Video><Input Number=\"2\" Delete=\"1\"/></Video></Device>"));
    order.clear();
    for (const auto& in : d.inputs) order.emplace_back(in->inputNumber, in->streamIndex);
    // Input 2 on index 1 survives, because a plain Video part addresses stream index 0 alone.
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {2, 1}}));

    // The names of the inputs come with their Video/Input elements.
    Apply(d, "<Device><Context Number=\"1\"><Video><Input Number=\"2\" Name=\"Side\"/></Video></Context></Device>");
    // An input is found by number and stream index together, so the name given inside Context 1
    // lands on that stream's input.
    EXPECT_EQ(d.FindInput(2, 1)->name, "Side");
}

TEST(ConfigXml, TerminalsAreAddedUpToTheNumberAndRangeChecked) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    // Enabled directly, without the queue being emptied as an applied Enabled="1" would do. The
    // requests an element gathers reach the queue just while the device is enabled.
    d.enabled = true;
    // Output 0 is already there, so number 3 has to add three entries: two fillers and the one
    // named.
    d.settings.alarmOutputs.push_back(IoPortInfo(false, 0));
    EXPECT_TRUE(Apply(d, "<Device><Trigger><Output Number=\"3\" Name=\"Horn\"/></Trigger></Device>"));
    ASSERT_EQ(d.settings.alarmOutputs.size(), 4u);
    // Fillers get default names counted from 1, so index 1 is "Alarm Output 2". The name from the
    // element goes to the entry with the requested index.
    EXPECT_EQ(d.settings.alarmOutputs[1].name, "Alarm Output 2");
    EXPECT_EQ(d.settings.alarmOutputs[2].name, "Alarm Output 3");
    EXPECT_EQ(d.settings.alarmOutputs[3].name, "Horn");
    EXPECT_EQ(d.settings.alarmOutputs[3].index, 3);
    EXPECT_FALSE(d.settings.alarmOutputs[3].inputFlag);
    // One request for three new outputs: the fillers are placeholders in the list, and nothing is
    // sent to the camera for them.
    EXPECT_EQ(Ids(d.fifo), (std::vector<int>{RequestId::PioCtrl}));  // the new output's mode

    // The same output again: its mode is already set on the camera.
    d.fifo.clear();
    // The element is reported as applied, while the queue checked next stays empty. Repeating a
    // configuration costs no traffic to the camera.
    EXPECT_TRUE(Apply(d, "<Device><Trigger><Output Number=\"3\" Name=\"Horn\"/></Trigger></Device>"));
    EXPECT_TRUE(d.fifo.empty());

    EXPECT_TRUE(Apply(d, "<Device><Trigger><Input Number=\"1\" Name=\"Door\" NormallyLow=\"0\"/></Trigger></Device>"));
    ASSERT_EQ(d.settings.triggerInputs.size(), 2u);
    EXPECT_EQ(d.settings.triggerInputs[0].name, "Trigger Input 1");
    EXPECT_EQ(d.settings.triggerInputs[1].name, "Door");
    // NormallyLow "0" is stored as enabled false, the same meaning it has for outputs.
    EXPECT_FALSE(d.settings.triggerInputs[1].enabled);
    EXPECT_TRUE(d.settings.triggerInputs[1].inputFlag);

    // One below the range, far above it, the first number past the end, and one too large for a
    // 64-bit integer. The last must be refused, not wrapped into something that looks valid.
    for (const char* n : {"-1", "1000000000", "254", "99999999999999999999"}) {
        SCOPED_TRACE(n);
        // The same number goes to an output and an input, so both lists are checked against the
        // same limits.
        Apply(d, std::string("<Device><Trigger><Output Number=\"") + n + "\"/><Input Number=\"" + n +
                     "\"/></Trigger></Device>");
        EXPECT_EQ(d.settings.alarmOutputs.size(), 4u);
        EXPECT_EQ(d.settings.triggerInputs.size(), 2u);
    }
    // The queue was last emptied before the trigger input was added, so neither that input nor any
    // refused number caused a request.
    EXPECT_TRUE(d.fifo.empty());
    // The largest terminal number the host format has is still taken.
    Apply(d, "<Device><Trigger><Output Number=\"253\"/></Trigger></Device>");
    // Indexes 0 to 253 make 254 entries; the 250 missing ones were appended in one step.
    EXPECT_EQ(d.settings.alarmOutputs.size(), 254u);
}

TEST(ConfigXml, PtzPresetsAndTours) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    // A reference to the device's own state, so it shows the effect of each element applied below.
    InputControlState& s = d.inputStates[0];
    // Two names from before: 1 is not mentioned in the element and 2 is renamed by it, which tells
    // merging apart from replacing.
    s.presetNames = {{1, "Keep"}, {2, "Old"}};
    EXPECT_TRUE(Apply(d,
                      "<Device><PTZ Enabled=\"0\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"7\" TourIdle=\"60\">"
                      "<Preset Number=\"2\" Name=\"Hall\"><Tour Position=\"2\"/><Tour Position=\"1000000000\"/></Preset>"
                      "<Preset Number=\"5\" Name=\"Yard\"><Tour Position=\"1\"/><Tour Position=\"-3\"/></Preset>"
                      "<Preset Number=\"0\" Name=\"Zero\"><Tour Position=\"3\"/></Preset>"
                      "<Preset Number=\"300\" Name=\"Far\"/><Preset Number=\"6\"/>"
                      "</Presets><Presets Input=\"7\" TourEnabled=\"1\"/></PTZ></Device>"));
    EXPECT_EQ(d.ptzMode, 0);
    // Names are merged: 1 stays, 2 is renamed and 5 is added. Presets 0 and 300 are out of range,
    // and 6 has no name, so none of these enters the map.
    EXPECT_EQ(s.presetNames, (std::map<int, std::string>{{1, "Keep"}, {2, "Hall"}, {5, "Yard"}}));
    // The tour comes from the positions: 1 belongs to preset 5 and 2 to preset 2. Position 3
    // belonged to the refused preset 0. The positions 1000000000 and -3 are dropped, as a list
    // sized by them could not be built.
    EXPECT_EQ(s.tour, (std::vector<int>{5, 2}));
    EXPECT_EQ(s.tourEnabled, 1);
    EXPECT_EQ(s.tourDwell, 7);
    EXPECT_EQ(s.tourIdle, 60);
    // Input 7 does not exist on this device, and its Presets part must not create a state for it.
    // The check uses count(), because indexing the map would itself add the entry.
    EXPECT_EQ(d.inputStates.count(7), 0u);
    // Presets without tour positions leave an empty tour.
    EXPECT_TRUE(Apply(d, "<Device><PTZ><Presets Input=\"0\"><Preset Number=\"1\" Name=\"Keep\"/></Presets></PTZ></Device>"));
    // Names are merged but the tour is replaced: the earlier 5, 2 is gone, because this Presets
    // part gives no positions.
    EXPECT_TRUE(s.tour.empty());
}

TEST(ConfigXml, AudioNameScheduleAndChannel) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    d.enabled = true;
    EXPECT_TRUE(Apply(d,
                      "<Device><Audio><Input Name=\"Lobby\"><Schedule><Entry FirstHour=\"0\" LastHour=\"10\" "
                      "Record=\"1\"/></Schedule></Input></Audio></Device>"));
    EXPECT_EQ(d.audioInputName, "Lobby");
    ASSERT_TRUE(d.schedule);
    // The document this schedule was read from has already been destroyed inside Apply, so this
    // reads the device's own copy. STREQ compares the characters; EXPECT_EQ would compare two
    // pointers.
    EXPECT_STREQ(d.schedule->FirstChildElement("Entry")->Attribute("LastHour"), "10");

    // In this mode a request to turn audio on leads to a camera request, unlike mode 3 below,
    // which already counts as on.
    d.audio.mode = 2;
    d.audio.onQuery = "on";
    d.audio.offQuery = "off";
    EXPECT_TRUE(Apply(d, "<Device><Codec><Encoder><AudioChannel Enabled=\"1\"/></Encoder></Codec></Device>"));
    ASSERT_EQ(d.fifo.size(), 1u);
    // The text configured for switching on is placed behind "audio=". Each camera can therefore
    // use its own words for on and off.
    EXPECT_EQ(BuildRequestUrl(d.fifo[0]), "cgi-bin/set_audio?audio=on");
    EXPECT_TRUE(d.reidentify);

    // Audio already as asked: reported back, nothing sent.
    d.fifo.clear();
    d.reidentify = false;
    d.audio.mode = 3;
    EXPECT_TRUE(Apply(d, "<Device><Codec><Encoder><AudioChannel Enabled=\"1\"/></Encoder></Codec></Device>"));
    EXPECT_TRUE(d.fifo.empty());
    EXPECT_FALSE(d.reidentify);
    // A camera without switchable audio ignores it.
    d.audio.mode = 1;
    Apply(d, "<Device><Codec><Encoder><AudioChannel Enabled=\"0\"/></Encoder></Codec></Device>");
    EXPECT_TRUE(d.fifo.empty());
}

TEST(ConfigXml, WrittenElementAppliedToAFreshDeviceWritesTheSame) {
    testsupport::RecordCapture capture;
    CDevice a(3, nullptr);
    // Sets a non-default value almost everywhere, since an attribute that was lost on the way
    // would otherwise be hidden by an equal default. Output 1 is given without output 0, so the
    // round trip also includes a filler entry.
    ASSERT_TRUE(Apply(a,
                      "<Device Enabled=\"1\" ipAddress=\"192.0.2.3\" Port=\"8443\" HttpConfig=\"3\" "
                      "TlsCaFile=\"/etc/cam3.pem\" username=\"op\" password=\"s3cret\" Name=\"KR-C2210\" "
                      "Firmware=\"2.40\" Serial=\"02:4B:52:00:00:03\">"
                      "<Video><Input Number=\"0\" Name=\"Front\"/><Input Number=\"1\" Name=\"Back\"/></Video>"
                      "<Context Number=\"1\"><Video><Input Number=\"0\" Name=\"Front small\"/></Video></Context>"
                      "<Audio><Input Name=\"Lobby\"><Schedule><Entry FirstHour=\"2\" LastHour=\"9\" Record=\"1\"/>"
                      "</Schedule></Input></Audio>"
                      "<Trigger><Input Number=\"0\" Name=\"Door\" NormallyLow=\"1\"/>"
                      "<Output Number=\"1\" Name=\"Horn\" NormallyLow=\"0\"/></Trigger>"
                      "<PTZ Enabled=\"1\"><Presets Input=\"0\" TourEnabled=\"1\" TourDwell=\"4\" TourIdle=\"20\">"
                      "<Preset Number=\"1\" Name=\"Gate\"><Tour Position=\"2\"/></Preset>"
                      "<Preset Number=\"4\" Name=\"Dock\"><Tour Position=\"1\"/><Tour Position=\"3\"/></Preset>"
                      "</Presets></PTZ></Device>",
                      true, false));
    const std::string first = Written(a);
    // The same device number as the first one. The number is part of the written element and would
    // make the texts differ.
    CDevice b(3, nullptr);
    TiXmlDocument doc;
    doc.Parse(first.c_str());
    // Guards the next line, which goes through the root element. The writer's text has Devices as
    // its root, so the Device element is its child.
    ASSERT_TRUE(doc.RootElement());
    b.ApplyConfigXml(doc.RootElement()->FirstChildElement("Device"), true, false);
    const std::string second = Written(b);

    // Every attribute the element is read for.
    const std::vector<std::string> paths = {
        "/@Number", "/@Enabled", "/@Name", "/@Firmware", "/@Serial", "/@ipAddress", "/@Port", "/@HttpConfig",
        "/@TlsCaFile", "/@username", "/@password", "/Video/Input[1]/@Number", "/Video/Input[1]/@Name",
        "/Video/Input[2]/@Number", "/Video/Input[2]/@Name", "/Context/@Number", "/Context/Video/Input/@Number",
        "/Context/Video/Input/@Name", "/Codec/Encoder/Channel[1]/@Number", "/Codec/Encoder/Channel[1]/@Enabled",
        "/Codec/Encoder/Channel[2]/@Number", "/Audio/Input/@Name", "/Audio/Input/Schedule/Entry/@FirstHour",
        "/Audio/Input/Schedule/Entry/@LastHour", "/Audio/Input/Schedule/Entry/@Record", "/Trigger/Input/@Number",
        "/Trigger/Input/@Name", "/Trigger/Output[2]/@Number",
        "/Trigger/Output[2]/@Name", "/Trigger/Output[2]/@NormallyLow", "/Trigger/Output[1]/@Name", "/PTZ/@Enabled",
        "/PTZ/Presets[1]/@Input", "/PTZ/Presets[1]/@TourEnabled", "/PTZ/Presets[1]/@TourDwell",
        "/PTZ/Presets[1]/@TourIdle", "/PTZ/Presets[1]/Preset[1]/@Number", "/PTZ/Presets[1]/Preset[1]/@Name",
        "/PTZ/Presets[1]/Preset[1]/Tour/@Position", "/PTZ/Presets[1]/Preset[2]/@Name",
        "/PTZ/Presets[1]/Preset[2]/Tour[1]/@Position", "/PTZ/Presets[1]/Preset[2]/Tour[2]/@Position"};
    // Both texts are parsed separately, so a difference can be traced to a single path instead of
    // showing up as two long unequal strings.
    XPathDoc one(first), two(second);
    for (const std::string& path : paths) {
        const std::string q = "string(" + P(path) + ")";
        const std::string v = one.Eval(q);
        // A path missing from both documents would give two equal empty texts and pass the
        // comparison below, so emptiness is ruled out first.
        EXPECT_FALSE(v.empty()) << path;
        EXPECT_EQ(two.Eval(q), v) << path;
    }
    // Fixed values for a few paths. Two devices that misread an attribute in the same way would
    // still agree with each other; these lines tie the result to the original element.
    EXPECT_EQ(one.Eval("string(" + P("/@password") + ")"), "s3cret");
    // Output[2] is the one with number 1, because the filler for output 0 is written before it.
    EXPECT_EQ(one.Eval("string(" + P("/Trigger/Output[2]/@NormallyLow") + ")"), "0");
    EXPECT_EQ(one.Eval("string(" + P("/PTZ/Presets[1]/Preset[2]/Tour[2]/@Position") + ")"), "3");
    // The element as a whole comes out the same as well.
    EXPECT_EQ(second, first);
}

TEST(ConfigXml, AnalyticsPart) {
    CDevice d(5, nullptr);
    d.GetOrCreateInput(2, 0);
    // An input on stream index 1, which must not show up: two inputs are expected, numbers 0 and
    // 2, both on index 0.
    d.GetOrCreateInput(0, 1);
    TiXmlElement analytics("Analytics");
    d.WriteAnalyticsXml(&analytics);
    // A null parent has to be tolerated. The checks below then confirm that the part written
    // before it is unaffected.
    d.WriteAnalyticsXml(nullptr);
    XPathDoc doc(Print(analytics));
    doc.Expect({{"string(/Analytics/Device/@Number)", "5"},
                {"count(/Analytics/Device/Input)", "2"},
                {"string(/Analytics/Device/Input[2]/@Number)", "2"},
                {"string(/Analytics/Device/Input[2]/@InputNumber)", "2"},
                {"string(/Analytics/Device/Input[2]/@DeviceNumber)", "5"},
                {"string(/Analytics/Device/Input[2]/@DevicesID)", "1376256"}});
}

TEST(ConfigXml, TriggerEventsOnlyWhileAnInputIsConnected) {
    ipcam::FakeClock clock(1700000123);
    // Installed before the device exists, so the time in the events is fixed. The inner block
    // makes sure device and capture are gone before the clock is taken away again.
    ipcam::SetClockSource(&clock);
    {
        testsupport::RecordCapture capture;
        CDevice d(6, nullptr);
        IoPortInfo output(false, 1);
        // No input is streaming yet, so the event is dropped rather than held back: the later
        // count of four does not include it.
        d.SendTriggerEvent(output);
        EXPECT_EQ(capture.Count(ipcam::kKindStatus), 0u);

        d.inputs[0]->streaming = true;
        d.SendTriggerEvent(output);
        TimedTrigger pending;
        pending.number = 1;
        // The key 9 differs from the output's index on purpose of the lookup: a pending trigger
        // belongs to an output through its number field, which is 1 here. While it is pending, the
        // output is reported with Alarm "1".
        d.timedTriggers[9] = pending;
        d.SendTriggerEvent(output);
        IoPortInfo input(true, 0);
        d.SendTriggerEvent(input);
        // For a trigger input the alarm state follows from its alarm time, with no pending trigger
        // involved. The same input is reported with "0" before this call and "1" after it.
        input.SetAlarmTime(1700000000);
        d.SendTriggerEvent(input);
        const std::vector<std::string> docs = capture.XmlTexts(ipcam::kKindStatus);
        // Four events in order of sending: output idle, output with a pending trigger, input idle,
        // input in alarm. The size is asserted because the documents are then read by index.
        ASSERT_EQ(docs.size(), 4u);
        // Cuts off whatever precedes the root element, so the parser starts at Qelm.
        XPathDoc first(docs[0].substr(docs[0].find("<Qelm")));
        // The output number is written as its index from 0, and the time is that of the fake
        // clock, 1700000123 with no milliseconds.
        first.Expect({{"string(/Qelm/Devices/@ID)", "1376256"},
                      {"string(/Qelm/Devices/Device/@Number)", "6"},
                      {"string(/Qelm/Devices/Device/Trigger/Output/@Number)", "1"},
                      {"string(/Qelm/Devices/Device/Trigger/Output/@Alarm)", "0"},
                      {"string(/Qelm/Devices/Device/Trigger/Output/@Time)", "1700000123"},
                      {"string(/Qelm/Devices/Device/Trigger/Output/@Milliseconds)", "0"}});
        EXPECT_NE(docs[1].find("Alarm=\"1\""), std::string::npos) << docs[1];
        EXPECT_NE(docs[2].find("<Input Number=\"0\" Alarm=\"0\""), std::string::npos) << docs[2];
        EXPECT_NE(docs[3].find("<Input Number=\"0\" Alarm=\"1\""), std::string::npos) << docs[3];
    }
    // The clock is a local variable, so the pointer to it is withdrawn before it goes out of
    // scope; tests that run afterwards must not read it.
    ipcam::SetClockSource(nullptr);
}

}  // namespace
