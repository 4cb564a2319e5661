// The configuration reader on its own: what a host "Device" element becomes (absent attributes
// stay absent, refused numbers stay where the element put them), and the refusal lines of an
// applied element naming the device by the host it has after the element changed it.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "device/DeviceConfigIO.h"
#include "tests/common/RecordCapture.h"

namespace {

using Settings = DeviceConfigSettings;
using Action = Settings::VideoInput::Action;
using Kind = ConfigRefusal::Kind;

// Reduces a scope's inputs to number and action pairs, so one comparison covers both values, the
// order and any duplicates. An expected list that matches also proves no further entry was read.
std::vector<std::pair<int, Action>> Inputs(const Settings::Scope& scope) {
    std::vector<std::pair<int, Action>> out;
    for (const Settings::VideoInput& input : scope.inputs) out.emplace_back(input.number, input.action);
    return out;
}

// Keeps the kind and number of a refusal, in list order. The same helper serves the context
// refusals of the whole element and the refusals inside one Presets part.
std::vector<std::pair<Kind, int>> Refusals(const std::vector<ConfigRefusal>& refusals) {
    std::vector<std::pair<Kind, int>> out;
    for (const ConfigRefusal& r : refusals) out.emplace_back(r.kind, r.number);
    return out;
}

TEST(ConfigReader, ElementToSettingsTable) {
    struct Case {
        const char* name;
        const char* xml;
        // Receives what the reader returned. A failing ASSERT inside such a lambda leaves just the
        // lambda, so the loop goes on to the remaining cases.
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"an empty element asks for nothing", "<Device/>",
         [](const Settings& s) {
             EXPECT_FALSE(s.enabled || s.refusedHost || s.tlsCaFile || s.userName || s.password);
             // The current connection, for the device to find unchanged.
             ASSERT_TRUE(s.connection);
             // Host and port come from the connection handed to the reader: the host is set below
             // the table, and 80 is what DefaultDeviceConnection() supplies, since nothing in the
             // element names a port.
             EXPECT_EQ(s.connection->host, "cam.example");
             EXPECT_EQ(s.connection->port, 80);
             EXPECT_FALSE(s.model || s.firmware || s.mac || s.ptzEnabled);
             // Scope 0 stands for the element itself and exists even without a Video or Context
             // child. The size is asserted because the next lines index into the list.
             ASSERT_EQ(s.scopes.size(), 1u);
             EXPECT_EQ(s.scopes[0].streamIndex, 0);
             EXPECT_TRUE(s.scopes[0].inputs.empty() && s.scopes[0].channels.empty());
             EXPECT_TRUE(s.audioInputs.empty() && s.audioChannels.empty() && s.presets.empty());
         }},
        {"a port alone still moves the current host's connection", "<Device Port=\"81\"/>",
         [](const Settings& s) {
             ASSERT_TRUE(s.connection);
             EXPECT_EQ(s.connection->host, "cam.example");
             EXPECT_EQ(s.connection->port, 81);
         }},
        {"a bad host is refused and leaves no connection", "<Device ipAddress=\"a b&#1;\" Port=\"81\"/>",
         [](const Settings& s) {
             // Port 81 is well formed, yet no connection is produced at all. Otherwise the refused
             // host's port would be applied to the host the device already has.
             EXPECT_FALSE(s.connection);
             ASSERT_TRUE(s.refusedHost);
             // The refused host is kept for reporting, with its control character replaced by a
             // question mark. Names are treated differently: the next case drops the same
             // character, so "M", control character, "odel" becomes "Model".
             EXPECT_EQ(*s.refusedHost, "a b?");
         }},
        {"credentials and identity texts", "<Device username=\"u\" password=\"p\" encrypt=\"x\" Name=\"M&#1;odel\"/>",
         [](const Settings& s) {
             EXPECT_EQ(s.userName.value_or(""), "u");
             EXPECT_EQ(s.password.value_or(""), "p");
             // The value "x" already marks the password as encrypted; the flag does not depend on
             // the attribute being "1".
             EXPECT_TRUE(s.passwordEncrypted);
             EXPECT_EQ(s.model.value_or(""), "Model");
             EXPECT_FALSE(s.firmware);
         }},
        {"inputs keep their order, refused and deleted ones included",
         "<Device><Video><Input/><Input Number=\"3\"/><Input Number=\"16\"/><Input Number=\"2\" Delete=\"0\"/>"
         "<Input Number=\"2\" Delete=\"x\"/><Input Number=\"1\" Delete=\"1\"/></Video></Device>",
         [](const Settings& s) {
             // Six elements give five entries, because the Input without a Number is passed over
             // silently. 16 lies outside 0 to 15 but keeps its place as refused. Both "0" and "x"
             // in Delete mean no action, so an element that carries Delete does not fall back to
             // configuring the input.
             EXPECT_EQ(Inputs(s.scopes[0]), (std::vector<std::pair<int, Action>>{{3, Action::kConfigure},
                                                                                 {16, Action::kRefused},
                                                                                 {2, Action::kNone},
                                                                                 {2, Action::kNone},
                                                                                 {1, Action::kDelete}}));
         }},
        {"contexts out of range are refused in order, the rest become scopes",
         "<Device><Context Number=\"0\"/><Context/><Context Number=\"2\"><Video><Input Number=\"1\"/></Video>"
         "</Context><Context Number=\"5\"/></Device>",
         [](const Settings& s) {
             // The Context without a Number leaves neither a refusal nor a scope. 0 and 5 fall
             // outside 1 to 4 and are reported in the order they were met.
             EXPECT_EQ(Refusals(s.contextRefusals),
                       (std::vector<std::pair<Kind, int>>{{Kind::kContext, 0}, {Kind::kContext, 5}}));
             // Two scopes: the element's own at position 0, then context 2. The position in the
             // list is therefore not the stream index.
             ASSERT_EQ(s.scopes.size(), 2u);
             EXPECT_EQ(s.scopes[1].streamIndex, 2);
             EXPECT_EQ(Inputs(s.scopes[1]), (std::vector<std::pair<int, Action>>{{1, Action::kConfigure}}));
         }},
        {"windows stop at the camera's area count; an empty Motion clears them",
         "<Device><Codec><Encoder><Channel Number=\"0\">"
         "<Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"1\"/>"
         "<Motion Left=\"3\" Right=\"4\" Top=\"3\" Bottom=\"4\" Exclude=\"1\"/>"
         "<Motion Left=\"5\" Right=\"6\" Top=\"5\" Bottom=\"6\" Exclude=\"1\"/></Channel>"
         "<Channel Number=\"1\"><Motion Left=\"1\" Right=\"2\" Top=\"1\" Bottom=\"2\" Exclude=\"1\"/><Motion/>"
         "<Motion Left=\"3\" Right=\"4\" Top=\"3\" Bottom=\"4\" Exclude=\"1\"/></Channel>"
         "<Channel Number=\"2\"/></Encoder></Codec></Device>",
         [](const Settings& s) {
             const std::vector<Settings::Channel>& channels = s.scopes[0].channels;
             ASSERT_EQ(channels.size(), 3u);
             // The area count is 2 in this test, so the third Motion of channel 0 is dropped and
             // the two kept are the ones with Left 1 and Left 3.
             ASSERT_EQ(channels[0].windows.size(), 2u);
             EXPECT_EQ(channels[0].windows[1].left, 3);
             EXPECT_TRUE(channels[0].hadMotion && !channels[0].cleared);
             // The empty Motion removes the window read before it, and the one with Left 3 that
             // follows is not taken either. The channel ends cleared with no windows, whatever
             // surrounds the empty element.
             EXPECT_TRUE(channels[1].hadMotion && channels[1].cleared && channels[1].windows.empty());
             // A channel without Motion has to stay distinguishable from a cleared one, as both
             // have an empty window list. The hadMotion flag carries that difference.
             EXPECT_FALSE(channels[2].hadMotion);
         }},
        {"terminals: only what is given, refusals kept",
         "<Device><Trigger><Input Number=\"1\" NormallyLow=\"0\"/><Input Number=\"254\" Name=\"x\"/>"
         "<Output Number=\"0\" Name=\"Horn\"/><Output Name=\"none\"/></Trigger></Device>",
         [](const Settings& s) {
             ASSERT_EQ(s.triggerInputs.size(), 2u);
             EXPECT_FALSE(s.triggerInputs[0].name);
             // An optional holding false is not the same as an absent value: "0" was given here,
             // while the missing Name above stays empty.
             EXPECT_EQ(s.triggerInputs[0].normallyLow, std::optional<bool>(false));
             EXPECT_TRUE(s.triggerInputs[1].refused);
             // The Output without a Number is skipped although it has a name. Terminal 254 above,
             // in contrast, is numbered but too high, so it stays in its list marked as refused.
             ASSERT_EQ(s.alarmOutputs.size(), 1u);
             EXPECT_EQ(s.alarmOutputs[0].name.value_or(""), "Horn");
             EXPECT_FALSE(s.alarmOutputs[0].normallyLow);
         }},
        {"presets: tours in position order, nameless presets skipped with their tours",
         "<Device><PTZ Enabled=\"0\"><Presets Input=\"0\" TourDwell=\"5\">"
         "<Preset Number=\"2\" Name=\"B\"><Tour Position=\"3\"/><Tour Position=\"0\"/></Preset>"
         "<Preset Number=\"300\" Name=\"far\"/><Preset Number=\"4\"><Tour Position=\"2\"/></Preset>"
         "<Preset Number=\"1\" Name=\"A\"><Tour Position=\"1\"/></Preset></Presets>"
         "<Presets TourDwell=\"1\"/></PTZ></Device>",
         [](const Settings& s) {
             EXPECT_EQ(s.ptzEnabled, std::optional<int>(0));
             // The second Presets element names no Input and yields no entry, so its TourDwell of
             // 1 cannot overwrite the 5 of the first.
             ASSERT_EQ(s.presets.size(), 1u);
             const Settings::Presets& p = s.presets[0];
             EXPECT_EQ(p.tourDwell, std::optional<int>(5));
             EXPECT_FALSE(p.tourIdle);
             EXPECT_EQ(p.names, (std::map<int, std::string>{{1, "A"}, {2, "B"}}));
             // Position 1 belongs to preset 1 and position 3 to preset 2. Position 2 belonged to
             // the nameless preset 4, so it disappears and the gap closes, leaving 1, 2.
             EXPECT_EQ(p.tour, (std::vector<int>{1, 2}));
             EXPECT_EQ(Refusals(p.refusals),
                       (std::vector<std::pair<Kind, int>>{{Kind::kTourPosition, 0}, {Kind::kPreset, 300}}));
         }},
    };
    ConnectionSettings current = DefaultDeviceConnection();
    current.host = "cam.example";
    MotionCapabilities motion;
    // Two areas, so that three windows on one channel exceed the limit by one.
    motion.areaCount = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlDocument doc;
        doc.Parse(c.xml);
        // Stops the test on malformed XML, because the next line dereferences the root element.
        ASSERT_FALSE(doc.Error()) << c.xml;
        c.check(DeviceConfigIO::Read(*doc.RootElement(), current, motion));
    }
}

// Long host names live outside the text object: a log line that kept the old host's text would
// read released memory once the element replaced the host.
TEST(ConfigReader, RefusalsAfterAHostChangeNameTheNewHost) {
    testsupport::RecordCapture capture;
    CDevice d(1, nullptr);
    TiXmlDocument first;
    first.Parse("<Device ipAddress=\"first-camera.site.example\"/>");
    // Gives the device a long host first, so that the second element has something to replace. The
    // result is not of interest here.
    d.ApplyConfigXml(first.RootElement(), false, false);
    TiXmlDocument second;
    second.Parse("<Device ipAddress=\"the-replacement-camera.far-away-site.example\">"
                 "<Context Number=\"9\"/><Video><Input Number=\"16\"/></Video>"
                 "<Trigger><Output Number=\"999\"/></Trigger></Device>");
    EXPECT_TRUE(d.ApplyConfigXml(second.RootElement(), false, false));
    // Each line carries the host from the same element that caused the refusal, so the new
    // connection must be in place before the refusals are worded.
    EXPECT_EQ(capture.LogTexts(50),
              (std::vector<std::string>{
                  "Device(the-replacement-camera.far-away-site.example): Context 9 refused: streams are numbered 1 to 4.",
                  "Device(the-replacement-camera.far-away-site.example): Input 16 refused: inputs are numbered 0 to 15.",
                  "Device(the-replacement-camera.far-away-site.example): Alarm output 999 refused: terminals are "
                  "numbered 0 to 253."}));
}

}  // namespace
