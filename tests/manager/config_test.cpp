// The manager's configuration through the exports: Open with and without "koridu.xml", the
// "Delta" rules, device creation and removal, globals, routing of write documents, saving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/Convert.h"
#include "core/Credentials.h"
#include "core/DelayedExecutor.h"
#include "tests/manager/ManagerHarness.h"
#include "tools/host/lib/CredentialService.h"

namespace {

using mgrtest::FileExists;
using mgrtest::HostConfig;
using mgrtest::ReadFile;

// Drives the module through its exports and judges the outcome by the devices that exist, the
// records captured and the file saved in the working directory. A document given to Ioctl or Write
// is just queued, so the tests queue it, run DispatchAll and then look at the result. The captured
// records pile up, which is why many tests call Clear between setting up and the step they
// measure. Tests that need a fresh module for each table row build their own WorkDir and Host
// instead of relying on the fixture's.
const char kDefaultConfig[] =
    "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\" Description=\"Orvane/Orvane-Pro\" MaxDevices=\"255\" "
    "DefaultPort=\"80\" DefaultUsername=\"admin\" DefaultPassword=\"90807\" /><Analytics ID=\"1376256\" /></Qelm>";

// Builds the text a stored credential has in the file: marker and plain text joined, encrypted,
// then Base64. The tests compare it for equality with what the module saved, so the transform must
// give the same output for the same input.
std::string StoredForm(const std::string& plain) {
    return Base64Encode(hoststub::EncryptTransform(std::string(ipcam::kCredentialMarker) + plain));
}

// Loads the module but leaves Open to each test, because Open reads the configuration file and
// some tests have to write that file first.
class Config : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.Load()); }
    // Unload must come before the ledger check: buffers still queued are handed back during
    // unloading and would otherwise count as outstanding. A test that unloads by itself has to
    // load again before it ends.
    void TearDown() override {
        host.Unload();
        EXPECT_TRUE(host.capture.LedgerClean());
        EXPECT_TRUE(host.capture.Errors().empty());
    }
    CManager* M() { return host.M(); }
    // Whatever the stored file holds, parsed.
    bool LoadSaved(TiXmlDocument& doc) { return doc.LoadFile(kConfigurationFileName); }

    // The order of these two matters. Members are destroyed in reverse, so the host is gone before
    // the directory is left and deleted, and nothing it writes late can land elsewhere.
    mgrtest::WorkDir dir;
    mgrtest::Host host;
};

TEST_F(Config, OpenWithoutFileSendsDescriptionThenDefaultAndWritesIt) {
    ::Open();
    // Reads the raw records instead of Configs(), which filters out the module description that
    // this test wants to see first.
    auto docs = host.capture.XmlTexts(ipcam::kKindConfig);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_NE(docs[0].find("<Module Name=\"Koridu\" ID=\"1376256\" Version=\"23.09.9.0\""), std::string::npos) << docs[0];
    // An exact text comparison, so attribute order and spacing of the default document count too.
    EXPECT_EQ(docs[1], kDefaultConfig);
    TiXmlDocument saved;
    ASSERT_TRUE(LoadSaved(saved));
    TiXmlElement* devices = saved.FirstChildElement("Qelm")->FirstChildElement("Devices");
    ASSERT_TRUE(devices);
    EXPECT_STREQ(devices->Attribute("DefaultPassword"), "90807");
    EXPECT_EQ(devices->FirstChildElement("Device"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(kConfigurationFileName, &st), 0);
    // The mask drops the file type bits. The file can hold camera credentials, so its owner alone
    // may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Config, UnloadableFilesAreMovedAsideNotOverwritten) {
    // A null pointer means the file is not created, while an empty string creates a file of zero
    // bytes. The "empty" row depends on that difference.
    struct Case {
        const char* name;
        const char* file;     // null: none
        const char* pending;  // null: none
    } cases[] = {
        {"not well-formed", "<Qelm Delta=\"0\"><Devices", nullptr},
        {"empty", "", nullptr},
        {"XML but no configuration", "<Other Delta=\"0\"/>", nullptr},
        {"configuration without Delta", "<Qelm><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></Qelm>", nullptr},
        {"bad side file, no file", nullptr, "<Qelm"},
        {"bad side file and bad file", "garbage", "<Qelm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new directory, so a ".bad" file left by one row cannot satisfy the
        // checks of the next.
        mgrtest::WorkDir own;
        mgrtest::Host h;
        ASSERT_TRUE(h.Load());
        if (c.file) { ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, c.file)); }
        if (c.pending) { ASSERT_TRUE(testsupport::WriteTextFile("koridu.xml.pending", c.pending)); }
        ::Open();
        // The unusable content must survive byte for byte under the new name, because the default
        // configuration is then saved under the old one.
        if (c.file) { EXPECT_EQ(ReadFile("koridu.xml.bad"), c.file); }
        if (c.pending) { EXPECT_EQ(ReadFile("koridu.xml.pending.bad"), c.pending); }
        EXPECT_FALSE(FileExists("koridu.xml.pending"));
        auto lines = h.capture.LogTexts(100);
        // One line for each file moved aside: a bad side file alone gives 1, a bad side file with
        // a bad main file gives 2.
        EXPECT_EQ(lines.size(), (c.file ? 1u : 0u) + (c.pending ? 1u : 0u));
        for (const std::string& l : lines) EXPECT_NE(l.find("could not be loaded"), std::string::npos) << l;
        // Whatever was wrong with the files, the module ends up with the default configuration,
        // sent once and saved in loadable form.
        ASSERT_EQ(h.Configs().size(), 1u);
        EXPECT_EQ(h.Configs()[0], kDefaultConfig);
        TiXmlDocument saved;
        EXPECT_TRUE(saved.LoadFile(kConfigurationFileName));
        h.Unload();
    }
}

TEST_F(Config, OpenWithGoodFileCreatesDevicesAndResendsClearSavesEncrypted) {
    // Device 2 has an encrypted password, device 5 has no credentials, and device 9 sits under a
    // Devices element with a foreign ID.
    const std::string file = "<?xml ?><Qelm Delta=\"0\"><Devices ID=\"1376256\">"
                             "<Device Number=\"2\" ipAddress=\"192.0.2.2\" username=\"admin\" password=\"" +
                             StoredForm("pw2") +
                             "\" encrypt=\"VWF0539\" /><Device Number=\"5\" ipAddress=\"192.0.2.5\" />"
                             "</Devices><Devices ID=\"7\"><Device Number=\"9\" ipAddress=\"192.0.2.9\"/></Devices>"
                             "<Analytics ID=\"1376256\" /></Qelm>";
    ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, file));
    ::Open();
    ASSERT_TRUE(M()->DeviceAt(2));
    ASSERT_TRUE(M()->DeviceAt(5));
    EXPECT_FALSE(M()->DeviceAt(9));  // another module's Devices element
    // Device 2 alone needs decrypting. No encryption is requested, although the file saved below
    // holds the encrypted form again.
    EXPECT_EQ(host.capture.Credentials().DecryptRequests(), 1u);
    EXPECT_EQ(host.capture.Credentials().EncryptRequests(), 0u);

    ASSERT_EQ(host.Configs().size(), 1u);
    TiXmlDocument sent;
    // The copy for the host carries the password in clear, so the "encrypt" attribute has to be
    // absent, or the receiver would take plain text for the stored form.
    sent.Parse(host.Configs()[0].c_str());
    TiXmlElement* d2 = mgrtest::FindDevice(sent, 2);
    ASSERT_TRUE(d2);
    EXPECT_STREQ(d2->Attribute("username"), "admin");
    EXPECT_STREQ(d2->Attribute("password"), "pw2");
    EXPECT_EQ(d2->Attribute("encrypt"), nullptr);
    ASSERT_TRUE(mgrtest::FindDevice(sent, 5));

    TiXmlDocument saved;
    ASSERT_TRUE(LoadSaved(saved));
    TiXmlElement* s2 = mgrtest::FindDevice(saved, 2);
    ASSERT_TRUE(s2);
    EXPECT_EQ(std::string(s2->Attribute("password")), StoredForm("pw2"));
    EXPECT_STREQ(s2->Attribute("encrypt"), "VWF0539");
    EXPECT_STREQ(s2->Attribute("ipAddress"), "192.0.2.2");
    // The closing quote is part of the search, so this looks for an attribute value that ends in
    // the clear password.
    EXPECT_EQ(ReadFile(kConfigurationFileName).find("pw2\""), std::string::npos);
}

// One document per case: device 3 with an address, and the globals. What each source and
// "Delta" applies, and whether the configuration goes back to the host.
TEST(ConfigDelta, Table) {
    // Devices and globals travel in the same document, so each row shows which of the two parts
    // its "Delta" lets through.
    const std::string body = "<Device Number=\"3\" ipAddress=\"192.0.2.3\" />";
    const std::string globals = "SecondsPerConnect=\"60\" IPCameraNTPAddress=\"ntp.test\"";
    // From the host, "1" applies devices and "0" applies globals. From the file, "0" applies both,
    // while "1" and "7" apply devices. Text that is not a whole number, such as "1.5" or "yes",
    // applies neither, but spaces around the number are accepted. A file's configuration is sent
    // back in each of its rows, a host's just where devices were applied.
    struct Case {
        bool fromFile;
        const char* delta;  // "-": no attribute
        bool devices, globals, sent;
    } cases[] = {
        {false, "1", true, false, true},    {false, "0", false, true, false},  {false, "2", false, false, false},
        {false, "-1", false, false, false}, {false, "-", false, false, false}, {false, "yes", false, false, false},
        {false, "1.5", false, false, false}, {false, " 1 ", true, false, true},
        {true, "0", true, true, true},      {true, "1", true, false, true},    {true, "7", true, false, true},
        {true, "-", false, false, true},    {true, "x", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fromFile ? "file" : "host") + " Delta " + c.delta);
        mgrtest::WorkDir dir;
        mgrtest::Host host;
        ASSERT_TRUE(host.Load());
        const std::string doc = HostConfig(c.delta, body, globals);
        if (c.fromFile) {
            // The file has to exist before Open, which is when it is read.
            ASSERT_TRUE(testsupport::WriteTextFile(kConfigurationFileName, doc));
            ::Open();
        } else {
            ::Open();
            // Open without a file has already sent the default configuration. Without this Clear
            // it would be counted as the answer to the document.
            host.capture.Clear();
            ASSERT_TRUE(host.Ioctl(doc));
            host.DispatchAll();
        }
        CManager* m = host.M();
        EXPECT_EQ(m->DeviceAt(3) != nullptr, c.devices);
        // 300 is the value in force when no globals were applied, and 60 comes from the document.
        EXPECT_EQ(m->SecondsPerConnect(), c.globals ? 60 : 300);
        EXPECT_EQ(m->NtpAddress(), c.globals ? "ntp.test" : "");
        EXPECT_EQ(host.Configs().size(), c.sent ? 1u : 0u);
        // The file rows "-" and "x" send a configuration without device 3, hence the check of both
        // flags.
        if (c.sent && c.devices) { EXPECT_NE(host.Configs()[0].find("<Device Number=\"3\""), std::string::npos); }
        host.Unload();
        EXPECT_TRUE(host.capture.LedgerClean());
    }
}

TEST_F(Config, DeviceNumbersAndIdsOutsideTheRulesAreSkipped) {
    ::Open();
    host.capture.Clear();
    // Six of the seven elements break the number rule: 0, 257, "abc", a missing number, "2x" and
    // 256. "2x" is refused whole and not read as 2, which the check for device 2 below confirms.
    ASSERT_TRUE(host.Ioctl(HostConfig("1",
                                      "<Device Number=\"0\" ipAddress=\"a\"/><Device Number=\"257\" ipAddress=\"b\"/>"
                                      "<Device Number=\"abc\" ipAddress=\"c\"/><Device ipAddress=\"d\"/>"
                                      "<Device Number=\"2x\" ipAddress=\"e\"/><Device Number=\"256\" ipAddress=\"f\"/>"
                                      "<Device Number=\"1\" ipAddress=\"g\"/>")));
    // One Devices element has an ID that is off by one and the other has none. Both are passed
    // over, so devices 4 and 5 must not appear.
    ASSERT_TRUE(host.Ioctl("<?xml ?><Qelm Delta=\"1\"><Devices ID=\"1376257\"><Device Number=\"4\" ipAddress=\"x\"/>"
                           "</Devices><Devices><Device Number=\"5\" ipAddress=\"x\"/></Devices></Qelm>"));
    host.DispatchAll();
    for (int n : {2, 4, 5, 255}) EXPECT_FALSE(M()->DeviceAt(n)) << n;
    EXPECT_TRUE(M()->DeviceAt(1));
    // 256 is no number the file can hold (MaxDevices is 255), and its frames would carry the
    // module's own address.
    EXPECT_FALSE(M()->DeviceAt(256));
    EXPECT_EQ(CDevice::LiveCount(), 1);
    // Two documents were handled but one configuration was sent, since the second document changed
    // nothing.
    EXPECT_EQ(host.Configs().size(), 1u);
    // The count covers the bad numbers alone. The two devices under foreign or missing IDs are not
    // part of the 6.
    EXPECT_TRUE(host.capture.HasLog("Configuration: 6 Device element(s) skipped: the Number must be 1 to 255.", 100));
}

TEST_F(Config, EmptyAddressRemovesAtOnceOrParks) {
    ::Open();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"1\" ipAddress=\"192.0.2.1\"/>"
                                           "<Device Number=\"2\" ipAddress=\"192.0.2.2\"/>")));
    host.DispatchAll();
    ASSERT_EQ(CDevice::LiveCount(), 2);
    // Keeps the shutdown of device 2 from finishing, so that it takes the parked route while
    // device 1 goes at once.
    M()->DeviceAt(2)->test.holdShutdown = true;  // still has stop requests to send
    host.capture.Clear();
    const std::string before = ReadFile(kConfigurationFileName);

    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"1\" ipAddress=\"\"/><Device Number=\"2\" ipAddress=\"\"/>")));
    host.DispatchAll();
    EXPECT_FALSE(M()->DeviceAt(1));
    EXPECT_FALSE(M()->DeviceAt(2));
    // Device 2 has lost its number but still exists: it is the one pending deletion and the one
    // live object.
    EXPECT_EQ(M()->PendingDeletionCount(), 1u);
    EXPECT_EQ(CDevice::LiveCount(), 1);
    ASSERT_EQ(host.Configs().size(), 1u);
    // The parked device is already missing from the configuration the host receives, even though
    // its object is still alive.
    EXPECT_EQ(host.Configs()[0].find("<Device "), std::string::npos);
    EXPECT_NE(ReadFile(kConfigurationFileName), before);

    // An empty address for a number without a device creates one, as any element does.
    host.capture.Clear();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"7\" ipAddress=\"\"/>")));
    host.DispatchAll();
    EXPECT_TRUE(M()->DeviceAt(7));
}

// A repeated "Enabled" still counts as a change (the host gets its configuration back) but
// restarts nothing on the camera side.
TEST_F(Config, ExistingDeviceReappliedAndResentOnEveryEnabledElement) {
    ::Open();
    const std::string doc = HostConfig("1", "<Device Number=\"4\" ipAddress=\"192.0.2.4\" Enabled=\"0\"/>");
    ASSERT_TRUE(host.Ioctl(doc));
    ASSERT_TRUE(host.Ioctl(doc));
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"4\" Enabled=\"1\"/>")));
    // The three documents are still queued here, so this drops just what Open sent and leaves
    // three answers to count.
    host.capture.Clear();
    host.DispatchAll();
    EXPECT_EQ(host.Configs().size(), 3u);
    // The three calls include the one that created the device. The second document repeats the
    // first exactly and is still applied.
    EXPECT_EQ(M()->DeviceAt(4)->test.applyCalls, 3);
    EXPECT_TRUE(M()->DeviceAt(4)->IsEnabled());
}

TEST_F(Config, NtpAddressReachesExistingAndLaterDevicesWithoutSending) {
    ::Open();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"1\" ipAddress=\"192.0.2.1\"/>"
                                           "<Device Number=\"9\" ipAddress=\"192.0.2.9\"/>")));
    host.DispatchAll();
    host.capture.Clear();
    ASSERT_TRUE(host.Ioctl(HostConfig("0", "", "IPCameraNTPAddress=\"ntp.example\"")));
    host.DispatchAll();
    // A change of globals reaches the devices directly, without the configuration going back to
    // the host.
    EXPECT_EQ(host.Configs().size(), 0u);
    EXPECT_EQ(M()->DeviceAt(1)->NtpAddress(), "ntp.example");
    EXPECT_EQ(M()->DeviceAt(9)->NtpAddress(), "ntp.example");

    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"12\" ipAddress=\"192.0.2.12\"/>")));
    host.DispatchAll();
    EXPECT_EQ(M()->DeviceAt(12)->NtpAddress(), "ntp.example");
    // A device created later receives the current address as its first and single change.
    EXPECT_EQ(M()->DeviceAt(12)->test.ntpChanges, 1);

    // The same address again reaches nobody; an empty one is a change.
    ASSERT_TRUE(host.Ioctl(HostConfig("0", "", "IPCameraNTPAddress=\"ntp.example\"")));
    host.DispatchAll();
    // Still 1 after the address was sent twice: the repeat was recognised as equal to the value in
    // force.
    EXPECT_EQ(M()->DeviceAt(1)->test.ntpChanges, 1);
    ASSERT_TRUE(host.Ioctl(HostConfig("0", "", "IPCameraNTPAddress=\"\"")));
    host.DispatchAll();
    EXPECT_EQ(M()->DeviceAt(1)->NtpAddress(), "");
    EXPECT_EQ(M()->NtpAddress(), "");
}

TEST_F(Config, SecondsPerConnectIsReadLikeAStream) {
    ::Open();
    // The rows run in order on one module, so a value can carry over: "letters" expects 60 because
    // the row before set it. "45x" gives the leading 45, and "  -5" shows that leading spaces and
    // a minus sign are accepted. The overflowing and the empty text both follow a 0 and expect 0.
    // The final 7 is used again after the loop.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"60", 60}, {"letters", 60}, {"45x", 45}, {"  -5", -5}, {"0", 0}, {"99999999999", 0}, {"", 0}, {"+7", 7}};
    for (const Case& c : cases) {
        ASSERT_TRUE(host.Ioctl(HostConfig("0", "", std::string("SecondsPerConnect=\"") + c.text + "\"")));
        host.DispatchAll();
        EXPECT_EQ(M()->SecondsPerConnect(), c.expected) << '"' << c.text << '"';
    }
    // Globals are found only at Servers/Server/Globals.
    ASSERT_TRUE(host.Ioctl("<Qelm Delta=\"0\"><Globals SecondsPerConnect=\"11\"/><Servers><Globals SecondsPerConnect=\"12\"/>"
                           "</Servers></Qelm>"));
    host.DispatchAll();
    // Neither 11 nor 12 was taken, because one Globals element lies directly under the root and
    // the other lacks the Server level. The 7 from the last row stays.
    EXPECT_EQ(M()->SecondsPerConnect(), 7);
    EXPECT_EQ(GetSecondsPerConnect(), 7);
}

TEST_F(Config, WriteDocumentsRouteToDevices) {
    ::Open();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"2\" ipAddress=\"192.0.2.2\"/>")));
    host.DispatchAll();
    CDevice* d = M()->DeviceAt(2);
    // The two numbers are the calls one document adds on device 2. A PTZ document needs the right
    // ID on both the PTZ element and its inner Devices element, and two inner Devices elements
    // give two calls. Device 3 in the first row does not exist and is passed over.
    struct Case {
        const char* name;
        const char* doc;
        int actions, ptz;
    } cases[] = {
        {"action", "<Qelm><Devices ID=\"1376256\"><Device Number=\"2\"/><Device Number=\"3\"/></Devices></Qelm>", 1, 0},
        {"action, wrong ID", "<Qelm><Devices ID=\"5\"><Device Number=\"2\"/></Devices></Qelm>", 0, 0},
        {"ptz", "<Qelm><PTZ ID=\"1376256\"><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></PTZ></Qelm>", 0, 1},
        {"ptz without ID", "<Qelm><PTZ><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></PTZ></Qelm>", 0, 0},
        {"ptz, inner ID wrong", "<Qelm><PTZ ID=\"1376256\"><Devices><Device Number=\"2\"/></Devices></PTZ></Qelm>", 0, 0},
        {"two ptz Devices", "<Qelm><PTZ ID=\"1376256\"><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices>"
                            "<Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></PTZ></Qelm>", 0, 2},
        {"no root", "<Other><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></Other>", 0, 0},
        {"not XML", "<Qelm><Devices", 0, 0},
    };
    for (const Case& c : cases) {
        // The counters keep growing on the same device across the rows, so each row compares
        // against the values before it.
        const int actions = d->test.actionCalls, ptz = d->test.ptzCalls;
        // Write succeeds even for text that is not XML: success here means the buffer was
        // accepted, and the content is judged when the message is dispatched.
        ASSERT_TRUE(host.Write(c.doc));
        host.DispatchAll();
        EXPECT_EQ(d->test.actionCalls - actions, c.actions) << c.name;
        EXPECT_EQ(d->test.ptzCalls - ptz, c.ptz) << c.name;
    }
}

TEST_F(Config, AThrowingHandlerDoesNotDropTheRestOfItsBatch) {
    ::Open();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"2\" ipAddress=\"192.0.2.2\"/>")));
    host.DispatchAll();
    // Throws for action documents alone, so the configuration message that follows in the queue
    // can still be handled normally.
    M()->DeviceAt(2)->test.hook = [](const char* op) {
        if (std::string(op) == "HandleActionXml") throw std::runtime_error("camera command refused");
    };
    ASSERT_TRUE(host.Write("<Qelm><Devices ID=\"1376256\"><Device Number=\"2\"/></Devices></Qelm>"));
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"3\" ipAddress=\"192.0.2.3\"/>")));
    // Called once instead of through DispatchAll, whose loop could hide a batch that stopped
    // halfway. This single call has to get past the exception and also create device 3.
    EXPECT_EQ(M()->DispatchQueuedMessages(), 0);
    EXPECT_TRUE(M()->DeviceAt(3));
    EXPECT_TRUE(host.capture.HasLog("camera command refused", 75));
}

TEST_F(Config, DeeplyNestedHostDocumentIsRefused) {
    ::Open();
    // Qelm, Devices and Device make three levels, and the nested elements add the rest. The text
    // is well-formed, so depth is the sole difference that decides between the two documents.
    auto nested = [](int number, int levels) {
        std::string doc = "<Qelm Delta=\"1\"><Devices ID=\"1376256\"><Device Number=\"" + std::to_string(number) +
                          "\" ipAddress=\"x\">";
        for (int i = 0; i < levels; ++i) doc += "<a>";
        for (int i = 0; i < levels; ++i) doc += "</a>";
        return doc + "</Device></Devices></Qelm>";
    };
    ASSERT_TRUE(host.Ioctl(nested(2, 200)));  // 203 levels
    ASSERT_TRUE(host.Ioctl(nested(3, 97)));   // exactly 100
    host.DispatchAll();
    EXPECT_FALSE(M()->DeviceAt(2));
    EXPECT_TRUE(M()->DeviceAt(3));
}

// The reader keeps the elements it read before an error; a configuration cut off in the middle
// must still change nothing, send nothing and save nothing.
TEST_F(Config, CutOffHostDocumentAppliesNothing) {
    ::Open();
    const std::string before = ReadFile(kConfigurationFileName);
    host.capture.Clear();
    // Device 3 is complete before the cut, so applying the document piece by piece would create
    // it. The cut falls inside the attributes of device 4.
    const std::string whole = HostConfig("1", "<Device Number=\"3\" ipAddress=\"192.0.2.3\"/>"
                                              "<Device Number=\"4\" ipAddress=\"192.0.2.4\" username=\"admin\"/>");
    // The attribute name, equals sign and quote take 10 characters, so 14 keeps four letters of
    // the value and the text ends at username="admi.
    ASSERT_TRUE(host.Ioctl(whole.substr(0, whole.find("username") + 14)));
    host.DispatchAll();
    EXPECT_FALSE(M()->DeviceAt(3));
    EXPECT_FALSE(M()->DeviceAt(4));
    EXPECT_EQ(CDevice::LiveCount(), 0);
    EXPECT_EQ(host.Configs().size(), 0u);
    EXPECT_EQ(ReadFile(kConfigurationFileName), before);
    ASSERT_EQ(host.capture.LogTexts(75).size(), 1u);
    // Searching backwards from position 0 can match just at the start, so this checks the
    // beginning of the line; the rest may vary.
    EXPECT_EQ(host.capture.LogTexts(75)[0].rfind("Host document refused: ", 0), 0u) << host.capture.LogTexts(75)[0];
}

TEST_F(Config, NothingIsAppliedSavedOrSentAfterClose) {
    ::Open();
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"2\" ipAddress=\"192.0.2.2\"/>")));
    host.DispatchAll();
    // Left in the queue on purpose, so that Close happens between accepting this document and
    // handling it.
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"3\" ipAddress=\"192.0.2.3\"/>")));
    const std::string before = ReadFile(kConfigurationFileName);
    host.capture.Clear();
    ::Close();
    // After Close a new document is turned away at the door, and the harness records its buffer as
    // refused.
    EXPECT_FALSE(host.Ioctl(HostConfig("1", "<Device Number=\"4\" ipAddress=\"192.0.2.4\"/>")));
    host.DispatchAll();  // the message queued before Close is handled, its buffer goes back
    EXPECT_FALSE(M()->DeviceAt(3));
    // Even a direct call to save must leave the file as it was, which the last comparison
    // confirms.
    M()->SaveConfiguration(true);
    ::Open();
    EXPECT_EQ(host.Configs().size(), 0u);
    // Counts the raw records as well, because Configs() leaves out the module description and
    // would not show one sent by the second Open.
    EXPECT_EQ(host.capture.Count(ipcam::kKindConfig), 0u);
    EXPECT_EQ(ReadFile(kConfigurationFileName), before);
}

TEST_F(Config, UnloadDropsTimersAndPostedCallsUnrunAndReturnsQueuedBuffers) {
    ::Open();
    // Both closures refer to this local variable, so one that outlived the test would write to a
    // variable that no longer exists.
    bool ran = false;
    GetDelayedExecutor()->Post([&] { return ran = true; });
    GetDelayedExecutor()->ScheduleNow([&] { ran = true; });
    ASSERT_TRUE(host.Ioctl(HostConfig("1", "<Device Number=\"2\" ipAddress=\"x\"/>")));
    ASSERT_TRUE(host.Write("<Qelm/>"));
    // At this point a posted call, a due timer and two host documents are all waiting. Unloading
    // has to drop the first two without running them and give both document buffers back.
    host.Unload();
    EXPECT_FALSE(ran);
    // The executor can still be asked after the module is unloaded, and it must hold nothing that
    // a later Load could run.
    EXPECT_EQ(GetDelayedExecutor()->PostedCount(), 0u);
    EXPECT_FALSE(GetDelayedExecutor()->HasTasks());
    EXPECT_TRUE(host.capture.LedgerClean());
    EXPECT_EQ(CDevice::LiveCount(), 0);
    ASSERT_TRUE(host.Load());  // for TearDown
}

}  // namespace
