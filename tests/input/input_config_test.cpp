// An input's configuration element: what the host's "Channel" and "Input" elements change, record
// for a restart and queue for the camera, what is refused, and what the input writes back
// (checked with xmllint), including a write, read, write round trip that changes nothing.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <set>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/RequestTable.h"
#include "input/Input.h"
#include "input/UdpPortPool.h"
#include "tests/common/XPathDoc.h"
#include "tests/input/LiveInputSupport.h"

using namespace livetest;
using testsupport::XPathDoc;

namespace {

// Stream printing drops indentation and line breaks, so the result is one compact string. Two
// prints can then be compared as text, and a printed element can be parsed again by Read.
std::string Print(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.CStr();
}

// Each test gets a fresh device with number 1 and its input 0 on stream 0. Read, Queued and
// Written share the request queue, the port pool and the restart records below, so whatever one
// call leaves there is visible to the next until it is drained or cleared.
class InputConfig : public ::testing::Test {
protected:
    void SetUp() override {
        device = AddStreamingDevice(loop, 1, "cam", "", 1280, 960);
        input = device->FindInput(0, 0);
        input->quality = 5;
        ImageSettings& image = device->settings.imageSettings;
        image.brightness = image.sharpness = image.chroma = image.hue = 50;
        // The requests expected of the picture test hold for these scale settings: a host value of
        // 100 gives pedestal=31 and sharpness=63.
        image.brightnessScale = 0;
        image.sharpnessScale = 1;
    }
    // Hands the root element of the text to the input, whatever its name, and returns the input's
    // answer on whether something changed. The parsed document is gone when this returns, so an
    // element that Written shows later must be the input's own copy. A parse error fails the test
    // but does not stop it.
    bool Read(CInput* in, const std::string& xml, bool initial = false) {
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        EXPECT_FALSE(doc.Error()) << xml;
        return in->ReadConfig(device->fifo, doc.RootElement(), pool, records, initial);
    }
    // Drains the queue in order into lines such as "POST url body" or "GET url". Method 2 prints
    // as POST with its body after a space; any other method prints as GET.
    std::vector<std::string> Queued() {
        std::vector<std::string> out;
        for (const CameraRequest& r : device->fifo)
            out.push_back(std::string(r.method == 2 ? "POST " : "GET ") + BuildRequestUrl(r) +
                          (r.method == 2 ? " " + r.body : ""));
        // Without this, a later case would see the requests of the earlier ones as its own.
        device->fifo.clear();
        return out;
    }
    // The input's two elements as the device creates and hands them over, printed.
    std::string Written(CInput* in) {
        TiXmlElement root("Device");
        TiXmlElement* videoInput = new TiXmlElement("Input");
        videoInput->SetAttribute("Number", in->inputNumber);
        // LinkEndChild passes ownership to the root, so neither element is deleted here. The
        // pointers stay good for WriteConfig as long as root lives, and the text is printed before
        // it goes.
        root.LinkEndChild(videoInput);
        TiXmlElement* channel = new TiXmlElement("Channel");
        channel->SetAttribute("Number", in->inputNumber);
        root.LinkEndChild(channel);
        in->WriteConfig(videoInput, channel);
        return Print(root);
    }

    // Members are built from top to bottom and destroyed in reverse, so the clock and the capture
    // exist before the loop and are still there while it is torn down.
    ClockScope clock;
    testsupport::RecordCapture capture;
    InputLoop loop;
    UdpPortPool pool;
    // One record per stream number, grown by reading a "Channel" element. Tests clear it before a
    // read whose record they check.
    std::vector<StreamRestartRecord> records;
    // Both pointers are set in SetUp and are not deleted by the fixture.
    CDevice* device = nullptr;
    CInput* input = nullptr;
};

// The stream settings: what changes, and what is recorded for the restart that follows. Only a
// changed stream (or an input switched on by a first configuration) is restarted.
TEST_F(InputConfig, ChannelElements) {
    const std::set<int> none, zero{0};
    // Some rows store a value without counting it as a change: a lone new height or width is kept,
    // yet Read returns false, while 640 by 360 together returns true. Quality 0 and 11 leave 5 but
    // do count as a change, whereas "8x" counts as none. A width too large for an int also keeps
    // the height beside it from being taken.
    struct Case {
        const char* what;
        int startCodec;
        const char* xml;
        // These two are independent of the records: a first configuration that switches the input
        // on returns false and is still recorded for a restart.
        bool initial, changed;
        // A cameraStream of -1 means that the stream assigned before, 0, was given up. In these
        // rows only a codec change does that; a new size, rate or quality keeps it.
        int codec, cameraStream, width, height, rate, quality;
        bool enabled;
        // The applied set is compared with jpegInputs and codecSwitch with encoderInputs. The
        // codec after the read picks the set: from 5 to 0 puts input 0 in jpegInputs, from 0 to 5
        // in encoderInputs.
        std::set<int> applied, codecSwitch;
    } cases[] = {
        {"no Standard", 5, "<Channel/>", false, false, 5, 0, 1280, 960, 15, 5, true, none, none},
        {"the same again", 5,
         "<Channel Enabled=\"1\" Standard=\"5\" Width=\"1280\" Height=\"960\" Framerate=\"15\" Quality=\"5\"/>", false,
         false, 5, 0, 1280, 960, 15, 5, true, none, none},
        {"another codec", 5, "<Channel Standard=\"4\"/>", false, true, 4, -1, 1280, 960, 15, 5, true, none, zero},
        {"JPEG to video", 0, "<Channel Standard=\"5\"/>", false, true, 5, -1, 1280, 960, 15, 5, true, none, zero},
        {"video to JPEG", 5, "<Channel Standard=\"0\"/>", false, true, 0, -1, 1280, 960, 15, 5, true, zero, none},
        {"quality 0", 5, "<Channel Quality=\"0\"/>", false, true, 5, 0, 1280, 960, 15, 5, true, none, zero},
        {"quality 11", 5, "<Channel Quality=\"11\"/>", false, true, 5, 0, 1280, 960, 15, 5, true, none, zero},
        {"quality 8", 5, "<Channel Quality=\"8\"/>", false, true, 5, 0, 1280, 960, 15, 8, true, none, zero},
        {"quality no number", 5, "<Channel Quality=\"8x\"/>", false, false, 5, 0, 1280, 960, 15, 5, true, none, none},
        {"height alone", 5, "<Channel Width=\"1280\" Height=\"720\"/>", false, false, 5, 0, 1280, 720, 15, 5, true,
         none, none},
        {"width alone", 5, "<Channel Width=\"640\"/>", false, false, 5, 0, 640, 960, 15, 5, true, none, none},
        {"new size", 5, "<Channel Width=\"640\" Height=\"360\"/>", false, true, 5, 0, 640, 360, 15, 5, true, none, zero},
        {"too large for a number", 5, "<Channel Width=\"99999999999\" Height=\"1\"/>", false, false, 5, 0, 1280, 960,
         15, 5, true, none, none},
        {"frame rate", 5, "<Channel Framerate=\"5\"/>", false, true, 5, 0, 1280, 960, 5, 5, true, none, zero},
        {"switched off", 5, "<Channel Enabled=\"0\"/>", false, true, 5, 0, 1280, 960, 15, 5, false, none, zero},
        {"switched on while on", 5, "<Channel Enabled=\"1\"/>", false, false, 5, 0, 1280, 960, 15, 5, true, none, none},
        {"first configuration, on", 5, "<Channel Enabled=\"1\" Standard=\"5\"/>", true, false, 5, 0, 1280, 960, 15, 5,
         true, none, zero},
        {"first configuration, JPEG on", 0, "<Channel Enabled=\"7\"/>", true, false, 0, 0, 1280, 960, 15, 5, true, zero,
         none},
        {"first configuration, no switch", 5, "<Channel Framerate=\"15\"/>", true, false, 5, 0, 1280, 960, 15, 5, true,
         none, none},
    };
    for (const Case& c : cases) {
        // Every field a row may alter is put back first, so the rows do not depend on their order.
        input->codec = c.startCodec;
        input->cameraStreamNumber = 0;
        input->width = 1280;
        input->height = 960;
        input->frameRate = 15;
        input->quality = 5;
        input->enabled = true;
        // Starts as true so that the check below can see it cleared. Each row clears it, even the
        // bare element that changes nothing.
        input->formatAdopted = true;
        records.clear();
        EXPECT_EQ(c.changed, Read(input, c.xml, c.initial)) << c.what;
        EXPECT_EQ(c.codec, input->codec) << c.what;
        EXPECT_EQ(c.cameraStream, input->cameraStreamNumber) << c.what;
        EXPECT_EQ(c.width, input->width) << c.what;
        EXPECT_EQ(c.height, input->height) << c.what;
        EXPECT_EQ(c.rate, input->frameRate) << c.what;
        EXPECT_EQ(c.quality, input->quality) << c.what;
        EXPECT_EQ(c.enabled, input->enabled) << c.what;
        EXPECT_FALSE(input->formatAdopted) << c.what;
        // The record exists even if nothing changed; its sets are then empty. This must be an
        // ASSERT, because the next lines index the list.
        ASSERT_EQ(1u, records.size()) << c.what;
        EXPECT_EQ(c.applied, records[0].jpegInputs) << c.what;
        EXPECT_EQ(c.codecSwitch, records[0].encoderInputs) << c.what;
        EXPECT_TRUE(Queued().empty()) << c.what;
    }

    // An input of a later stream grows the list to its record; other elements change nothing.
    CInput* third = device->GetOrCreateInput(0, 2);
    // Stream 2 needs the record at index 2, so a cleared list grows to three even though the
    // element changes nothing.
    records.clear();
    EXPECT_FALSE(Read(third, "<Channel/>"));
    EXPECT_EQ(3u, records.size());
    // The element's name decides: a Standard attribute under another name must not switch the
    // codec to JPEG.
    EXPECT_FALSE(Read(input, "<Rule Name=\"x\" Standard=\"0\"/>"));
    EXPECT_EQ(5, input->codec);
}

TEST_F(InputConfig, StoredPortsGoBackIntoThePool) {
    // Device 2 takes the pool's first port, so that 554 is a valid number that already belongs to
    // someone else.
    ASSERT_EQ(554, pool.Allocate(2, 0));
    struct Case {
        const char* port;
        int kept;  // the input's port afterwards
    } cases[] = {
        {"555", 0}, {"1068", 0}, {"552", 0}, {"abc", 0},
        {"554", 0},  // another input's
        {"556", 556}, {"556", 556}, {"1066", 1066},
    };
    // The cases build on each other. The port stays 0 through the refusals (odd, above 1066, below
    // 554, no number, taken), then becomes 556, accepts its own 556 again and moves to 1066. Read
    // returns false throughout, since a stored port does not call for a stream restart.
    for (const Case& c : cases) {
        EXPECT_FALSE(Read(input, std::string("<Channel LastUDPPort=\"") + c.port + "\"/>")) << c.port;
        EXPECT_EQ(c.kept, input->udpPort) << c.port;
        // The pool must agree with the input: a refused port may leave no entry under device 1,
        // input 0, and an accepted one replaces the entry before it.
        const auto own = pool.Ports().find(UdpPortPool::Key(1, 0));
        if (c.kept != 0) {
            // Stops the test here, since the next line would otherwise dereference the end
            // iterator.
            ASSERT_NE(pool.Ports().end(), own) << c.port;
            EXPECT_EQ(c.kept, own->second) << c.port;
        } else {
            EXPECT_EQ(pool.Ports().end(), own) << c.port;
        }
    }
    // The refused claim must not have taken the port from its holder.
    EXPECT_EQ(554, pool.Ports().at(UdpPortPool::Key(2, 0)));
    EXPECT_TRUE(capture.HasLog("(Input 1): LastUDPPort 554 refused: another input holds it.", 50));
}

// Picture settings go to the camera when the host changes them, in a fixed order, on the
// camera's own scales; a first configuration leaves the camera's values alone.
TEST_F(InputConfig, PictureSettingsBecomeCameraRequests) {
    // The queued list also gives the expected return value: Read returns true exactly when
    // requests are expected. Values beyond the scale are limited to its ends, so
    // 100000000000000000000 sends the same pedestal=31 as 100 does. Contrast draws no request.
    struct Case {
        const char* what;
        const char* xml;
        bool initial;
        std::vector<std::string> queued;
    } cases[] = {
        {"unchanged", "<Input Brightness=\"50\" Sharpness=\"50\" Saturation=\"50\" Hue=\"50\" Contrast=\"9\"/>", false, {}},
        {"all four, in their order",
         "<Input Hue=\"100\" Saturation=\"100\" Sharpness=\"100\" Brightness=\"100\"/>", false,
         {"POST cgi-bin/image_adjust pedestal=31", "POST cgi-bin/image_adjust sharpness=63",
          "POST cgi-bin/image_adjust chroma=255", "POST cgi-bin/image_adjust bvol=143&rvol=112"}},
        {"beyond the scale", "<Input Brightness=\"100000000000000000000\" Hue=\"-7\"/>", false,
         {"POST cgi-bin/image_adjust pedestal=31", "POST cgi-bin/image_adjust bvol=111&rvol=144"}},
        {"no number", "<Input Saturation=\"bright\"/>", false, {"POST cgi-bin/image_adjust chroma=2"}},
        {"first configuration", "<Input Brightness=\"10\" Hue=\"20\"><WDR Auto=\"1\"/></Input>", true, {}},
        {"WDR on", "<Input><WDR Auto=\"1\"/></Input>", false, {"GET cgi-bin/image_adjust?sd=1"}},
        {"WDR off", "<Input><WDR Auto=\"0\"/></Input>", false, {"GET cgi-bin/image_adjust?sd=0"}},
    };
    for (const Case& c : cases) {
        ImageSettings& image = device->settings.imageSettings;
        // A read may store the new values, so each case starts from 50 again; otherwise a repeated
        // 100 would count as unchanged.
        image.brightness = image.sharpness = image.chroma = image.hue = 50;
        // WDR must start in the opposite state, or switching it would be no change and queue
        // nothing. The std::string makes this a comparison of text instead of pointers.
        input->wdrOn = c.what == std::string("WDR off");
        EXPECT_EQ(!c.queued.empty(), Read(input, c.xml, c.initial)) << c.what;
        EXPECT_EQ(c.queued, Queued()) << c.what;
    }
    // The last case started with WDR on, so this shows that the new state was stored as well as
    // sent.
    EXPECT_FALSE(input->wdrOn);

    // The host sends back the values it was shown, also those of a camera that has not told its
    // own yet: nothing goes to the camera.
    ImageSettings& image = device->settings.imageSettings;
    // Here -1 is a stored value like any other. If the host's -1 were first limited to the scale
    // and then compared, it would differ from the stored one and queue four requests.
    image.brightness = image.sharpness = image.chroma = image.hue = -1;
    EXPECT_FALSE(Read(input, "<Input Brightness=\"-1\" Sharpness=\"-1\" Saturation=\"-1\" Hue=\"-1\"/>"));
    EXPECT_TRUE(Queued().empty());
    image.brightness = 100;
    EXPECT_FALSE(Read(input, "<Input Brightness=\"250\"/>"));  // 100 after the clamp
    EXPECT_TRUE(Queued().empty());
}

TEST_F(InputConfig, RotationSequence) {
    // Each step starts from the rotation the one before left. 1 stands for 180 degrees, -1 for 0
    // degrees and 0 for not yet known; a request is due only when a known state changes. Values
    // such as 90 or -1 are ignored here.
    struct Step {
        int kind;
        const char* value;
        int rotation;
        std::vector<std::string> queued;
    } steps[] = {
        {3, "180", 1, {}},  // not yet known: taken as the camera's state, no request
        {3, "180", 1, {}},
        {3, "0", -1, {"GET cgi-bin/set_basic?upsidedown=1"}},  // kind 3 reads the value the other way round
        {3, "0", -1, {}},
        {3, "90", -1, {}},
        {3, "180", 1, {"GET cgi-bin/set_basic?upsidedown=0"}},
        {3, "-1", 1, {}},
        {1, "0", -1, {"GET cgi-bin/set_camfunc?upsidedown=0"}},
        {1, "180", 1, {"GET cgi-bin/set_camfunc?upsidedown=1"}},
    };
    // Unknown at first, so that the first step only records the state.
    input->rotation = 0;
    for (const Step& s : steps) {
        // Changing the kind from 3 to 1 keeps the stored state of 1, which is why the following
        // "0" is a change. It goes to set_camfunc instead of set_basic, with the opposite
        // upsidedown value.
        input->SetRotationSupported(s.kind);
        Read(input, std::string("<Input><Rotation Value=\"") + s.value + "\"/></Input>");
        EXPECT_EQ(s.rotation, input->rotation) << s.kind << " " << s.value;
        EXPECT_EQ(s.queued, Queued()) << s.kind << " " << s.value;
    }
    // The first value of a camera without rotation.
    CInput fresh(device, 0, 1);
    // For a new input with no rotation kind set, -1 is a change of state and Read returns true,
    // but there is nothing to send. A "Context" element is read here like an "Input" one.
    EXPECT_TRUE(Read(&fresh, "<Context><Rotation Value=\"-1\"/></Context>"));
    EXPECT_EQ(-1, fresh.rotation);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(InputConfig, CopiedElementsAndMotionTiming) {
    const char* xml =
        "<Input Name=\"Gate &amp; yard\"><OSD Position=\"1\"><Text>Gate</Text></OSD>"
        "<DigPTZ><Presets MaxPresets=\"4\"/></DigPTZ><Schedule><Entry FirstHour=\"8\" LastHour=\"20\" Record=\"1\"/>"
        "</Schedule><Motion PreMotion=\"5000\" PostMotion=\"3600001\"/></Input>";
    // The two motion times are judged separately: 5000 is taken while 3600001, one past the limit,
    // leaves the old 1000 in place. The log line already carries the new name, so the name is read
    // before the motion times.
    EXPECT_TRUE(Read(input, xml));
    EXPECT_EQ("Gate & yard", input->name);
    EXPECT_EQ(5000, input->preMotion);
    EXPECT_EQ(1000, input->postMotion);
    EXPECT_TRUE(capture.HasLog("(Gate & yard): PostMotion 3600001 refused: motion times run from 0 to 3600000 ms.", 50));
    EXPECT_FALSE(Read(input, "<Input><Motion PreMotion=\"-1\"/></Input>"));
    // Zero is the lowest value allowed, and a change from 1000.
    EXPECT_TRUE(Read(input, "<Input><Motion PostMotion=\"0\"/></Input>"));
    EXPECT_EQ(0, input->postMotion);

    // By now the parsed text is gone and later reads named only the motion times, so these values
    // come from the input's own copies. A single Schedule shows that the host's one replaces the
    // default.
    XPathDoc written(Written(input));
    written.Expect({
        {"string(/Device/Input/@Name)", "Gate & yard"},
        {"string(/Device/Input/OSD/Text)", "Gate"},
        {"string(/Device/Input/DigPTZ/Presets/@MaxPresets)", "4"},
        {"string(/Device/Input/Schedule/Entry/@FirstHour)", "8"},
        {"count(/Device/Input/Schedule)", "1"},
        {"string(/Device/Input/Motion/@PreMotion)", "5000"},
        {"string(/Device/Input/Motion/@PostMotion)", "0"},
    });

    // With the camera's analytics in charge the host's schedule is the second one; the first stays.
    device->settings.ivmdCapabilities.supported = true;
    device->settings.ivmdCapabilities.advanced = true;
    // With both flags set, the read and the write below use the second schedule. Clearing only the
    // advanced flag brings back the first, still with hour 8.
    EXPECT_TRUE(Read(input, "<Input><Schedule><Entry FirstHour=\"1\" LastHour=\"2\" Record=\"2\"/></Schedule></Input>"));
    XPathDoc ivmd(Written(input));
    EXPECT_EQ("1", ivmd.Eval("string(/Device/Input/Schedule/Entry/@FirstHour)"));
    device->settings.ivmdCapabilities.advanced = false;
    EXPECT_EQ("8", XPathDoc(Written(input)).Eval("string(/Device/Input/Schedule/Entry/@FirstHour)"));
}

TEST_F(InputConfig, WrittenElements) {
    input->udpPort = 554;
    input->autoFocus = true;
    input->wdrAvailability = 1;
    input->wdrOn = true;
    input->SetRotationSupported(2);
    input->rotation = 1;
    // The input owns this element through its smart pointer. It is written out as a bare OSD,
    // though no configuration was read.
    input->osdElement.reset(new TiXmlElement("OSD"));
    const std::string text = Written(input);
    XPathDoc doc(text);
    // Vectors are compared in order, so this fixes the sequence of the attributes as well as their
    // names.
    EXPECT_EQ((std::vector<std::string>{"Number", "Name", "Brightness", "Contrast", "Saturation", "Sharpness", "Hue"}),
              doc.AttributeNames("/Device/Input/@*"));
    // DigPTZ, Schedule and Motion appear with defaults because nothing was read. Rotation state 1
    // is written as 180.
    EXPECT_EQ("<Focus/>\n<WDR Auto=\"1\"/>\n<Rotation Steps=\"0,180\" Value=\"180\"/>\n"
              "<DigPTZ><Presets MaxPresets=\"16\"/></DigPTZ>\n"
              "<Schedule><Entry FirstHour=\"0\" LastHour=\"167\" Record=\"1\"/></Schedule>\n<OSD/>\n"
              "<Motion PreMotion=\"1000\" PostMotion=\"1000\"/>",
              doc.Eval("/Device/Input/*"));
    EXPECT_EQ((std::vector<std::string>{"Number", "LastUDPPort", "Enabled", "Width", "Height", "Standard", "Framerate",
                                        "Quality", "ID"}),
              doc.AttributeNames("/Device/Channel/@*"));
    doc.Expect({
        {"string(/Device/Input/@Contrast)", "-1"},
        {"string(/Device/Input/@Brightness)", "50"},
        {"string(/Device/Channel/@Standard)", "5"},
        {"string(/Device/Channel/@Quality)", "5"},
        {"string(/Device/Channel/@ID)", std::to_string(0x150100)},
    });

    // No rotation, no WDR, no focus, no port; a later stream has no picture settings at all.
    input->SetRotationSupported(0);
    input->wdrAvailability = -1;
    input->autoFocus = false;
    // Port 0 means none held, and the attribute is then left out instead of being written as 0.
    input->udpPort = 0;
    XPathDoc plain(Written(input));
    // The first stream still writes the element without rotation support: no steps and a value of
    // -1, although the state was set to 1 above.
    EXPECT_EQ("<Rotation Steps=\"\" Value=\"-1\"/>", plain.Eval("/Device/Input/Rotation"));
    EXPECT_EQ("0", plain.Eval("count(/Device/Input/Focus|/Device/Input/WDR|/Device/Channel/@LastUDPPort)"));
    CInput* second = device->GetOrCreateInput(0, 1);
    XPathDoc later(Written(second));
    EXPECT_EQ((std::vector<std::string>{"Number", "Name"}), later.AttributeNames("/Device/Input/@*"));
    EXPECT_EQ("Input 1 (1)", later.Eval("string(/Device/Input/@Name)"));
    EXPECT_EQ("0", later.Eval("count(/Device/Input/Focus|/Device/Input/WDR|/Device/Input/Rotation)"));
    // The stream number shows in the top digit: stream 1 adds 0x10000000 to the first stream's
    // 0x150100.
    EXPECT_EQ(std::to_string(0x10150100), later.Eval("string(/Device/Channel/@ID)"));

    // The camera's analytics without motion areas: no motion timing.
    device->settings.ivmdCapabilities.supported = true;
    device->settings.ivmdCapabilities.advanced = true;
    device->settings.motionCapabilities.areaCount = 0;
    XPathDoc ivmd(Written(input));
    EXPECT_EQ("0", ivmd.Eval("count(/Device/Input/Motion)"));
    // The second schedule has a default of its own, with Record 2 where the first has 1.
    EXPECT_EQ("2", ivmd.Eval("string(/Device/Input/Schedule/Entry/@Record)"));
    device->settings.motionCapabilities.areaCount = 4;
    EXPECT_EQ("1", XPathDoc(Written(input)).Eval("count(/Device/Input/Motion)"));
}

// What the input writes, read back as the host would send it, changes nothing: no camera request,
// no restart, the same element written again.
TEST_F(InputConfig, WriteReadWriteChangesNothing) {
    CInput* configured = input;
    // The pool must hold 600 for this very input, so that the LastUDPPort read back is its own
    // port and not a new claim.
    ASSERT_TRUE(pool.Restore(1, 0, 600));
    configured->udpPort = 600;
    configured->autoFocus = true;
    configured->wdrAvailability = 1;
    configured->SetRotationSupported(3);
    configured->rotation = -1;
    configured->preMotion = 2500;
    Read(configured, "<Input Name=\"Yard\"><OSD Position=\"2\"/><Schedule><Entry FirstHour=\"3\" LastHour=\"9\" "
                     "Record=\"1\"/></Schedule></Input>");
    // Drops whatever the setup queued, so that only requests caused by the round trip are seen
    // below.
    Queued();
    // An input with nothing but its defaults, to show that these also survive the round trip. It
    // is a local object, not obtained from the device.
    CInput fresh(device, 1, 0);
    for (CInput* in : {configured, &fresh}) {
        const std::string first = Written(in);
        TiXmlDocument doc;
        doc.Parse(first.c_str());
        records.clear();
        const TiXmlElement* root = doc.RootElement();
        // Each child is printed on its own because Read passes on the root element of its text.
        Read(in, Print(*root->FirstChildElement("Input")));
        Read(in, Print(*root->FirstChildElement("Channel")));
        EXPECT_TRUE(Queued().empty()) << first;
        ASSERT_EQ(1u, records.size());
        EXPECT_TRUE(records[0].jpegInputs.empty() && records[0].encoderInputs.empty()) << first;
        // The whole text is compared, so a lost, added or reordered attribute would show too.
        EXPECT_EQ(first, Written(in));
    }
}

}  // namespace
