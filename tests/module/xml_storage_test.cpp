// XML files through the side file, the file-name lock, and the nesting limit of every parse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tinyxml.h>

#include "core/XmlStorage.h"
#include "tests/common/PeerProcess.h"

// Checks how XML documents are loaded from and saved to disk, and how deep their markup may nest.
// The fixture gives a test its own directory; the test plants files there, calls LoadXmlFile or
// SaveXmlFile, and then compares the bytes on disk, the error left in the document and any report.
// The nesting checks work mostly in memory, and one table of texts serves both the string parse
// and the file load. Two tests start this same binary again, filtered to the single child save and
// told through environment variables which file to write and which error to expect, so a preloaded
// library or strace acts on that process alone. The last tests let threads compete for one file
// name.
extern char** environ;

namespace {

// Compared as a whole string, so it has to match the description that comes with error 17 to the
// letter.
const char* const kTooDeep = "Elements nested too deeply (exceeds the configured maximum parse depth).";

// The inner text sits inside the last of the levels, so markup in it is one level deeper:
// Nested(99, "<x a='1'/>") puts x at level 100, and Nested(100, "<x/>") puts it at 101.
std::string Nested(int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<e>";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</e>";
    return text;
}

bool Exists(const std::string& path) {
    // lstat looks at the name itself, so a link left behind counts as existing even when its
    // target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Indents by four spaces as the saved files do, which lets a test compare this string directly
// with the bytes of a saved file.
std::string Printed(TiXmlDocument& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    doc.Accept(&printer);
    return printer.Str();
}

std::string SelfPath() {
    char buffer[4096];
    // readlink writes no terminator, so it gets one byte less than the buffer holds; n is then at
    // most 4095 and the zero still fits.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    buffer[n] = '\0';
    return buffer;
}

// Runs argv with the current environment plus extra entries; the exit status, or -1.
int RunWithEnv(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& logFile) {
    // Extra entries replace same-named ones; the sanitizer options are kept and extended so a
    // sanitizer build of the child runs with a preloaded library and under a tracer.
    std::vector<std::string> env;
    // Used as it stands only when the inherited environment has no ASAN_OPTIONS entry; otherwise
    // the loop replaces it.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "ASAN_OPTIONS") {
            // The inherited options stay in front and the two extra ones are appended after a
            // colon. The entry is not copied to env here, because it is added once after the loop
            // and would otherwise appear twice.
            asan = entry + ":verify_asan_link_order=0:detect_leaks=0";
            continue;
        }
        bool replaced = false;
        // The '=' is part of the comparison, so a name that is only the beginning of another does
        // not match: an inherited KORIDU_XML would survive an extra KORIDU_XML_CHILD_FILE=...
        // entry.
        for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.push_back(asan);
    // Both arrays hold pointers into the strings of argv and env, so env must be complete before
    // this point: a later push_back could move its strings and leave the pointers dangling.
    // posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first and then duplicated onto standard error. Both share one file
    // offset that way, so neither stream overwrites the other in the log. The log is emptied at
    // each run.
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program. It returns the
    // error number itself, hence the test against 0.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and yields -1, so a crash cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SetUp only builds the names and creates neither file, so each test decides which of them exist
// before its first load or save.
class XmlStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("koridu-xml");
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // such as "/koridu.xml" built on an empty directory name.
        ASSERT_FALSE(dir_.empty());
        file_ = dir_ + "/koridu.xml";
        side_ = file_ + ".pending";
    }
    void TearDown() override { testsupport::RemoveTree(dir_); }

    // side_ is the name a save writes to before renaming it to file_, and the name a load looks at
    // before file_.
    std::string dir_, file_, side_;
};

// ---- the nesting rule ----

struct NestingCase {
    const char* name;
    std::string text;
    // False means refused for depth: the tests using this table expect error 17 and the kTooDeep
    // text, so a case that fails for some other reason does not belong here.
    bool parses;
};

// The limit is 100 levels. Elements, comments, CDATA, declarations and unknown markup inside level
// 100 would be level 101 and are refused, while plain text there is accepted. TinyXML parses by
// recursion, so the 200000-level text would need about as many nested calls if the limit did not
// stop it first.
std::vector<NestingCase> NestingCases() {
    return {
        {"100 levels", Nested(100, ""), true},
        {"100 levels with text inside", Nested(100, "deepest text &amp; more"), true},
        {"empty element at level 100", Nested(99, "<x a='1'/>"), true},
        {"101 levels", Nested(101, ""), false},
        {"comment inside level 100", Nested(100, "<!-- no -->"), false},
        {"CDATA inside level 100", Nested(100, "<![CDATA[x]]>"), false},
        {"declaration inside level 100", Nested(100, "<?xml version='1.0'?>"), false},
        {"unknown markup inside level 100", Nested(100, "<!DOCTYPE x>"), false},
        {"empty element at level 101", Nested(100, "<x/>"), false},
        {"top-level nodes are not counted", "<?xml version='1.0'?><!-- a --><!DOCTYPE e>" + Nested(100, "") + "<!-- b -->", true},
        // Markup-looking text the reader does not descend into.
        {"deep tags inside a comment", Nested(2, "<!--" + Nested(200, "") + "-->"), true},
        {"deep tags inside CDATA", Nested(2, "<![CDATA[" + Nested(200, "") + "]]>"), true},
        {"deep tags inside an attribute", "<e a='" + Nested(200, "") + "'/>", true},
        {"far too deep", Nested(200000, ""), false},
    };
}

TEST(XmlNesting, StringParseAppliesTheLimit) {
    for (const NestingCase& c : NestingCases()) {
        SCOPED_TRACE(c.name);
        TiXmlDocument doc;
        bool ok = ParseXmlText(doc, c.text);
        EXPECT_EQ(ok, c.parses) << doc.ErrorDesc();
        if (c.parses) {
            EXPECT_FALSE(doc.Error());
            EXPECT_NE(doc.RootElement(), nullptr);
        } else {
            EXPECT_EQ(doc.ErrorId(), 17);
            EXPECT_STREQ(doc.ErrorDesc(), kTooDeep);
            EXPECT_EQ(doc.ErrorRow(), 0);  // no position
        }
    }
}

TEST_F(XmlStorageTest, FileLoadAppliesTheLimit) {
    for (const NestingCase& c : NestingCases()) {
        SCOPED_TRACE(c.name);
        // The file is written anew in every round, so a case never loads the text of the one
        // before it.
        ASSERT_TRUE(testsupport::WriteTextFile(file_, c.text));
        TiXmlDocument doc;
        EXPECT_EQ(LoadXmlFile(doc, file_.c_str()), c.parses) << doc.ErrorDesc();
        if (!c.parses) {
            EXPECT_EQ(doc.ErrorId(), 17);
            EXPECT_STREQ(doc.ErrorDesc(), kTooDeep);
        }
    }
}

TEST(XmlNesting, ReaderTricksThatHideEndTagsDoNotFoolTheLimit) {
    // Character references run to the next ';' and multi-byte lead bytes swallow what follows,
    // so these end tags are text to the reader and every <e> stays open.
    struct Trick {
        const char* name;
        // The prefix makes the reader take the text as UTF-8, by a byte-order mark or by a
        // declaration without an encoding; only then does a lead byte swallow the bytes after it.
        // The two reference tricks need no prefix.
        std::string prefix, unit;
    } tricks[] = {
        {"decimal reference", "", "<e>&#</e>#1;"},
        {"hex reference", "", "<e>&#x</e>x1;"},
        {"lead byte in a UTF-8 attribute", "\xEF\xBB\xBF", "<e a=\"\xE2\"></e>\">"},
        {"lead byte in UTF-8 text", "<?xml version='1.0'?>", "<e>\xE2</e>"},
    };
    for (const Trick& t : tricks) {
        SCOPED_TRACE(t.name);
        // With the surrounding <r> these give 51 and 151 open levels, one on each side of the
        // limit of 100.
        for (int units : {50, 150}) {
            std::string text = t.prefix + "<r>";
            // Each unit leaves one more <e> open. In "<e>\xE2</e>" the lead byte announces three
            // bytes and takes "</" with it, so "e>" remains as text. A count that trusted the
            // visible end tags would never get past level 2. The loop after this one supplies the
            // real end tags.
            for (int i = 0; i < units; ++i) text += t.unit;
            for (int i = 0; i < units; ++i) text += "</e>";
            text += "</r>";
            TiXmlDocument doc;
            bool ok = ParseXmlText(doc, text);
            if (units == 50) {
                // The reader really nests them: the depth count must agree with it.
                EXPECT_TRUE(ok) << doc.ErrorDesc();
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(doc.ErrorId(), 17);
            }
        }
    }
}

// The deepest markup level the stock reader built (the root element is level 1).
int DeepestMarkup(const TiXmlNode* node, int level) {
    // Stays 0 for a node without markup below it. For <a><!-- c --></a>, called on the document
    // with level 0, a is level 1 and the comment level 2, so the result is 2.
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        const TiXmlText* text = child->ToText();
        if (text && !text->CDATA()) continue;
        int childLevel = level + 1;
        if (childLevel > deepest) deepest = childLevel;
        // Only elements have children worth following. CDATA, comments and declarations count with
        // their own level but end the descent.
        if (child->ToElement()) deepest = std::max(deepest, DeepestMarkup(child, childLevel));
    }
    return deepest;
}

TEST(XmlNesting, DepthScanAgreesWithTheReaderOnRandomDocuments) {
    // Fragments that exercise how the reader splits text: quotes, references, multi-byte
    // sequences, byte-order marks, comments, CDATA, declarations and broken markup.
    const std::vector<std::string> pieces = {
        "<a>", "<a>", "<b>", "<b>", "</a>", "</b>", "<a/>", "<b x='1'>", "<a x=\"2\" y='3'>", "<a x='1' x='2'>",
        "<a x=1>", "<a x>", "<_u>", "</_u>", "</a >", "</ a>", "</ab>", "<a\n>", "<!-- c -->", "<!--", "-->",
        "<![CDATA[", "]]>", "<?xml version='1.0'?>", "<?xml encoding='ISO-8859-1'?>", "<?xml encoding=\"UTF-8\"?>",
        "<?xml version='a>b'?>", "<!DOCTYPE a>", "<?pi x?>", "< a>", "<1>", "text", " ", "\n", "&amp;", "&#", "#1;",
        "&#x", "x41;", "x4;", "&#65;", "\xE2", "\xC3\xA9", "\xEF\xBB\xBF", "\xF0", "\"", "'", ">", "<", "/", "=",
        "\xE2\"", "\xE2'"};
    // A fixed seed makes every run test the same documents, so a reported mismatch can be
    // reproduced.
    std::mt19937 rng(20240601);
    int rejected = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        if (rng() % 8 == 0) text += "\xEF\xBB\xBF";
        size_t count = 1 + rng() % 30;
        for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
        // Limits of 1 to 4 are small enough for texts of at most 30 pieces to go past them often.
        int maxDepth = 1 + static_cast<int>(rng() % 4);

        bool exceeded = ipcam::XmlNestingExceeded(text.c_str(), TIXML_DEFAULT_ENCODING, maxDepth);
        // A text may end in a lead byte such as \xF0, which makes the reader take the following
        // bytes as part of the character. Eight zero bytes keep that inside the string.
        std::string padded = text + std::string(8, '\0');
        TiXmlDocument reader;
        // Parsed directly, without the depth limit. The result is ignored because much of the
        // markup is broken on purpose; what counts is the tree the reader had built by the time it
        // stopped.
        reader.Parse(padded.c_str());
        int deepest = DeepestMarkup(&reader, 0);
        // Elements at the top level are level 1; only elements can hold deeper markup.
        bool readerWentTooDeep = deepest > maxDepth;
        ASSERT_EQ(exceeded, readerWentTooDeep)
            << "max " << maxDepth << " reader deepest " << deepest << " text: " << testing::PrintToString(text);
        // Counts the refused rounds. Without enough of them, scan and reader could agree simply
        // because no text was ever too deep.
        rejected += exceeded;
    }
    EXPECT_GT(rejected, 1000);  // the generator does reach past the limits
}

// ---- loading ----

TEST_F(XmlStorageTest, LoadPrefersAGoodSideFile) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><old/></Qelm>"));
    {
        TiXmlDocument doc;
        ASSERT_TRUE(LoadXmlFile(doc, file_.c_str()));  // no side file: the file itself
        EXPECT_NE(doc.RootElement()->FirstChildElement("old"), nullptr);
    }
    ASSERT_TRUE(testsupport::WriteTextFile(side_, "<Qelm><new/></Qelm>"));
    TiXmlDocument doc;
    ASSERT_TRUE(LoadXmlFile(doc, file_.c_str()));
    EXPECT_NE(doc.RootElement()->FirstChildElement("new"), nullptr);
    // The document carries the name of the file asked for, even though its content came from the
    // side file.
    EXPECT_STREQ(doc.Value(), file_.c_str());
    EXPECT_FALSE(Exists(side_));
    // The text is byte for byte that of the side file, with <new/> and not the printer's <new />:
    // the load moves the side file into place and does not save the document again.
    EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm><new/></Qelm>");
}

TEST_F(XmlStorageTest, ABadSideFileIsSetAsideUnderAFreeNumberedName) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><old/></Qelm>"));
    // A name already taken by something else is passed over, never written over.
    ASSERT_TRUE(testsupport::WriteTextFile(side_ + ".bad.1", "someone else's"));
    // The four kinds are cut off, empty, too deep, and followed by zero bytes. The last is
    // well-formed before its zeros, so they alone make it bad; it needs the counted string
    // constructor because a literal would end at the first zero.
    const std::string badSides[] = {"<Qelm><cut", "", Nested(101, ""), "<Qelm/>" + std::string(4, '\0')};
    // Matched by index with badSides. The plain ".bad" is taken first, ".bad.1" is occupied by the
    // planted file, so the second round lands on ".bad.2".
    const char* const names[] = {".bad", ".bad.2", ".bad.3", ".bad.4"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(testsupport::WriteTextFile(side_, badSides[i]));
        TiXmlDocument doc;
        XmlLoadReport report;
        ASSERT_TRUE(LoadXmlFile(doc, file_.c_str(), XmlFileCheck(), &report));
        EXPECT_NE(doc.RootElement()->FirstChildElement("old"), nullptr);
        EXPECT_FALSE(Exists(side_));
        ASSERT_EQ(report.moved.size(), 1u);
        EXPECT_EQ(report.moved[0].from, side_);
        EXPECT_EQ(report.moved[0].to, side_ + names[i]);
        EXPECT_EQ(report.moved[0].error, 0);
        EXPECT_EQ(report.loadedFrom, file_);
        // Goes through all names used so far, to show that a later bad side file does not
        // overwrite one set aside earlier.
        for (size_t j = 0; j <= i; ++j) EXPECT_EQ(testsupport::ReadTextFile(side_ + names[j]), badSides[j]);
    }
    EXPECT_EQ(testsupport::ReadTextFile(side_ + ".bad.1"), "someone else's");
}

TEST_F(XmlStorageTest, LoadFailuresKeepTheReadersError) {
    TiXmlDocument doc;
    EXPECT_FALSE(LoadXmlFile(doc, file_.c_str()));
    EXPECT_EQ(doc.ErrorId(), 2);
    EXPECT_STREQ(doc.ErrorDesc(), "Failed to open file");

    // The error of the file counts, not that of a side file passed over before it.
    ASSERT_TRUE(testsupport::WriteTextFile(side_, Nested(101, "")));
    TiXmlDocument again;
    EXPECT_FALSE(LoadXmlFile(again, file_.c_str()));
    // Would be 17 if the error of the too deep side file were still in the document.
    EXPECT_EQ(again.ErrorId(), 2);

    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><a></b></Qelm>"));
    TiXmlDocument broken;
    EXPECT_FALSE(LoadXmlFile(broken, file_.c_str()));
    EXPECT_TRUE(broken.Error());
    // The mismatched end tag has to keep the reader's own parse error and not be reported as a
    // depth problem.
    EXPECT_NE(broken.ErrorId(), 17);
}

TEST_F(XmlStorageTest, LoadDoesNotHangOnAFifo) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm/>"));
    // Opening a fifo for reading normally blocks until a writer appears, and none ever does here.
    // A load that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(side_.c_str(), 0600), 0);
    TiXmlDocument doc;
    EXPECT_TRUE(LoadXmlFile(doc, file_.c_str()));
    EXPECT_STREQ(doc.RootElement()->Value(), "Qelm");
}

TEST_F(XmlStorageTest, LoadNormalisesLineEnds) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm>\r\n<a>x\ry</a>\r\n</Qelm>"));
    TiXmlDocument doc;
    ASSERT_TRUE(LoadXmlFile(doc, file_.c_str()));
    TiXmlDocument reference;
    // TinyXML's own LoadFile turns "\r\n" and a lone "\r" into "\n", so it serves as the
    // reference; the text has both kinds.
    ASSERT_TRUE(reference.LoadFile(file_.c_str()));
    EXPECT_EQ(Printed(doc), Printed(reference));
}

// ---- saving ----

TiXmlDocument Document(const std::string& text) {
    TiXmlDocument doc;
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_TRUE(ParseXmlText(doc, text));
    return doc;
}

TEST_F(XmlStorageTest, SaveWritesThePrintedDocumentPrivately) {
    TiXmlDocument doc = Document("<Qelm><Devices ID=\"1376256\"><Device Number=\"1\"/></Devices></Qelm>");
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str())) << doc.ErrorDesc();
    EXPECT_EQ(testsupport::ReadTextFile(file_),
              "<Qelm>\n    <Devices ID=\"1376256\">\n        <Device Number=\"1\" />\n    </Devices>\n</Qelm>\n");
    EXPECT_FALSE(Exists(side_));
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlStorageTest, SaveIntoAMissingDirectoryFails) {
    TiXmlDocument doc = Document("<Qelm/>");
    std::string missing = dir_ + "/nope/koridu.xml";
    EXPECT_FALSE(SaveXmlFile(doc, missing.c_str()));
    EXPECT_EQ(doc.ErrorId(), 2);
    // The 2 in this text is the number of ENOENT from the system; the ErrorId of 2 above is the
    // document's own code and equal only by coincidence.
    EXPECT_EQ(std::string(doc.ErrorDesc()), std::string("create error 2 - ") + strerror(ENOENT));
    EXPECT_FALSE(Exists(missing + ".pending"));
}

TEST_F(XmlStorageTest, SaveKeepsTheFileItReplacesAsItsLastGoodCopy) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><old/></Qelm>"));
    TiXmlDocument doc = Document("<Qelm><new/></Qelm>");
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str())) << doc.ErrorDesc();
    // The replaced file survives with its original bytes, not printed anew, so <old/> keeps its
    // form.
    EXPECT_EQ(testsupport::ReadTextFile(file_ + ".prev"), "<Qelm><old/></Qelm>");
    EXPECT_FALSE(Exists(file_ + ".prev.new"));

    // The file does not load: the last good copy does, and the file is set aside.
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><torn"));
    TiXmlDocument back;
    XmlLoadReport report;
    ASSERT_TRUE(LoadXmlFile(back, file_.c_str(), XmlFileCheck(), &report));
    EXPECT_NE(back.RootElement()->FirstChildElement("old"), nullptr);
    EXPECT_TRUE(report.fromPrevious);
    EXPECT_EQ(report.loadedFrom, file_ + ".prev");
    EXPECT_EQ(testsupport::ReadTextFile(file_ + ".bad"), "<Qelm><torn");
    EXPECT_FALSE(report.unloadableKept);
}

TEST_F(XmlStorageTest, SaveWritesOnlyTextTheModuleReadsBack) {
    // Texts from cameras and the host: the same filter as the host's documents.
    TiXmlDocument doc;
    TiXmlElement* root = new TiXmlElement("Qelm");
    root->SetAttribute("Name", "cut \xc3");
    root->SetAttribute("Serial", "x\xe2\x82\x01y\xff");
    root->LinkEndChild(new TiXmlText("t\x1bu"));
    doc.LinkEndChild(root);
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str())) << doc.ErrorDesc();
    EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm Name=\"cut ?\" Serial=\"x???y?\">t?u</Qelm>\n");

    // What no filter can mend is not published: the old file stays, nothing is left beside it.
    const std::string old = testsupport::ReadTextFile(file_);
    struct Case {
        const char* name;
        std::function<void(TiXmlDocument&)> build;
    } cases[] = {
        {"nested deeper than the reader goes", [](TiXmlDocument& d) { d.Parse(Nested(99, "").c_str());
             TiXmlElement* e = d.RootElement();
             while (e->FirstChildElement()) e = e->FirstChildElement();
             // The innermost e is level 99, so f is level 100 and g level 101, one too deep.
             // Adding nodes by hand meets no limit, which is how a document can be saved that
             // could not be read. LinkEndChild returns the node it added, hence the chained call.
             e->LinkEndChild(new TiXmlElement("f"))->LinkEndChild(new TiXmlElement("g")); }},
        {"an element name that is no name", [](TiXmlDocument& d) { d.LinkEndChild(new TiXmlElement("a b=\"")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlDocument bad;
        c.build(bad);
        XmlSaveFailure failure;
        EXPECT_FALSE(SaveXmlFile(bad, file_.c_str(), &failure));
        EXPECT_EQ(failure.step, XmlSaveFailure::kReadBack);
        EXPECT_EQ(bad.ErrorId(), 2);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the reader's reason after it open.
        EXPECT_EQ(std::string(bad.ErrorDesc()).rfind("printed document does not read back: ", 0), 0u) << bad.ErrorDesc();
        EXPECT_EQ(testsupport::ReadTextFile(file_), old);
        EXPECT_FALSE(Exists(side_));
    }
}

TEST_F(XmlStorageTest, SaveNeverWritesThroughALinkedSideFile) {
    // A leftover side file is replaced by a fresh one; a link planted under its name is not
    // followed, and its target keeps its content.
    const std::string victim = dir_ + "/victim";
    ASSERT_TRUE(testsupport::WriteTextFile(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), side_.c_str()), 0);
    TiXmlDocument doc = Document("<Qelm/>");
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str())) << doc.ErrorDesc();
    EXPECT_EQ(testsupport::ReadTextFile(victim), "precious");
    EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm />\n");

    // The save above renamed its side file away, so the name is free for a hard link. This is no
    // symbolic link that an open could refuse to follow: emptying and writing the side file in
    // place would change the victim directly.
    ASSERT_EQ(link(victim.c_str(), side_.c_str()), 0);
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str())) << doc.ErrorDesc();
    EXPECT_EQ(testsupport::ReadTextFile(victim), "precious");

    ASSERT_TRUE(testsupport::WriteTextFile(side_, "<old/>"));
    // Opening an existing file with O_CREAT leaves its mode alone. The 0600 found afterwards
    // therefore shows that a new side file was made and this one was not reused.
    chmod(side_.c_str(), 0644);
    ASSERT_TRUE(SaveXmlFile(doc, file_.c_str()));
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlStorageTest, FailedRenameKeepsTheOldFile) {
    // A directory in the file's place cannot be replaced by the rename.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::WriteTextFile(file_ + "/keep", "x"));
    TiXmlDocument doc = Document("<Qelm/>");
    EXPECT_FALSE(SaveXmlFile(doc, file_.c_str()));
    EXPECT_EQ(doc.ErrorId(), 2);
    // The system's error number and text follow this prefix and are left unchecked.
    EXPECT_EQ(std::string(doc.ErrorDesc()).rfind("Failed to rename .xml.pending to .xml file ", 0), 0u)
        << doc.ErrorDesc();
    EXPECT_EQ(testsupport::ReadTextFile(file_ + "/keep"), "x");
}

// The child side of the runs below: one save into KORIDU_XML_CHILD_FILE, expected to fail with a
// description starting with KORIDU_XML_CHILD_EXPECT (or to succeed when that is empty).
TEST(XmlStorageChild, Save) {
    const char* file = getenv("KORIDU_XML_CHILD_FILE");
    const char* expect = getenv("KORIDU_XML_CHILD_EXPECT");
    // In a normal run of the whole binary both variables are absent and the test is skipped. A
    // variable set to an empty text is still present for getenv, so the case that expects success
    // gets past this line.
    if (!file || !expect) GTEST_SKIP() << "only run as a child of the storage tests";
    TiXmlDocument doc = Document("<Qelm><new/></Qelm>");
    bool ok = SaveXmlFile(doc, file);
    if (!*expect) {
        EXPECT_TRUE(ok) << doc.ErrorDesc();
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(doc.ErrorId(), 2);
    EXPECT_EQ(std::string(doc.ErrorDesc()).rfind(expect, 0), 0u) << doc.ErrorDesc();
}

TEST_F(XmlStorageTest, InjectedFailuresKeepTheOldFile) {
#ifndef KORIDU_FSYNC_SHIM_PATH
    GTEST_SKIP() << "no failure shim built";
#else
    struct Failure {
        const char* calls;
        std::string expect;
        // After a failed fsync or write the side file may be incomplete and has to go. After a
        // failed rename it is already whole and synced, so it stays, and a later load can still
        // pick it up.
        bool sideRemoved;
    } failures[] = {
        {"fsync", std::string("fsync error 5 - ") + strerror(EIO), true},
        {"write", std::string("write error 28 - ") + strerror(ENOSPC), true},
        {"rename", std::string("Failed to rename .xml.pending to .xml file 5 - ") + strerror(EIO), false},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.calls);
        // The rounds must not depend on each other, and a side file may remain from an earlier
        // one.
        unlink(side_.c_str());
        ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><old/></Qelm>"));
        std::string log = dir_ + "/child.log";
        // The preloaded library is named only in the child's environment, so the file calls of
        // this process are not affected. Both child variables have to be passed: without them the
        // child skips its test and still exits with 0.
        int status = RunWithEnv({SelfPath(), "--gtest_filter=XmlStorageChild.Save"},
                                {std::string("LD_PRELOAD=") + KORIDU_FSYNC_SHIM_PATH,
                                 std::string("KORIDU_SHIM_FAIL=") + f.calls, "KORIDU_XML_CHILD_FILE=" + file_,
                                 "KORIDU_XML_CHILD_EXPECT=" + f.expect},
                                log);
        EXPECT_EQ(status, 0) << testsupport::ReadTextFile(log);
        EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm><old/></Qelm>");
        EXPECT_EQ(Exists(side_), !f.sideRemoved);
    }
#endif
}

TEST_F(XmlStorageTest, TraceShowsWriteSyncCloseThenRename) {
    std::string strace = testsupport::FindProgram("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    std::string trace = dir_ + "/trace.txt";
    std::string log = dir_ + "/child.log";
    int status = RunWithEnv({strace, "-f", "-qq", "-o", trace, "-e",
                             "trace=open,openat,write,fsync,fdatasync,close,rename,renameat,renameat2",
                             SelfPath(), "--gtest_filter=XmlStorageChild.Save"},
                            {"KORIDU_XML_CHILD_FILE=" + file_, "KORIDU_XML_CHILD_EXPECT="}, log);
    std::string output = testsupport::ReadTextFile(log);
    // Only a refusal to trace leads to a skip; any other nonzero status fails at the assertion
    // below, with the child's log as the message.
    if (status != 0 && output.find("ptrace") != std::string::npos &&
        output.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "tracing is not permitted here";
    ASSERT_EQ(status, 0) << output;

    std::istringstream lines(testsupport::ReadTextFile(trace));
    std::string line, fd;
    std::vector<std::string> steps;
    // Group 2 holds the flags and group 3 the descriptor; group 1 is only the optional "at". A
    // failed open ends in "= -1" and does not match, since the result must begin with a digit.
    const std::regex openRe("open(at)?\\(.*\"" + side_ + "\", ([A-Z_|]+), 0600\\) = ([0-9]+)");
    std::smatch m;
    while (std::getline(lines, line)) {
        // Everything before the side file is opened belongs to program start and other files and
        // is passed over. This also guarantees that steps has an entry before back() is called
        // below.
        if (fd.empty()) {
            if (std::regex_search(line, m, openRe)) {
                fd = m[3];
                std::string flags = m[2];
                EXPECT_NE(flags.find("O_NOFOLLOW"), std::string::npos) << line;
                EXPECT_NE(flags.find("O_CREAT"), std::string::npos) << line;
                steps.push_back("open");
            }
            continue;
        }
        // Several writes in a row count as one step, since a document may be written in parts. A
        // write after the fsync would add another step and fail the comparison.
        if (line.find("write(" + fd + ",") != std::string::npos && steps.back() != "write") steps.push_back("write");
        if (line.find("fsync(" + fd + ")") != std::string::npos) steps.push_back("fsync");
        if (line.find("close(" + fd + ")") != std::string::npos && steps.back() != "close") steps.push_back("close");
        if (line.find("rename") != std::string::npos && line.find(side_) != std::string::npos &&
            line.find("\"" + file_ + "\"") != std::string::npos && line.find("= 0") != std::string::npos) {
            steps.push_back("rename");
            // Stops here because the descriptor number may be given to another file afterwards,
            // whose calls would be mistaken for steps of this save.
            break;
        }
    }
    // The fsync has to come before the rename: otherwise the final name could point to content
    // that has not reached the disk when the power fails.
    EXPECT_EQ(steps, (std::vector<std::string>{"open", "write", "fsync", "close", "rename"}))
        << testsupport::ReadTextFile(trace);
}

// ---- the file-name lock ----

TEST_F(XmlStorageTest, SaveWaitsForTheNameToBeFree) {
    ASSERT_TRUE(testsupport::WriteTextFile(file_, "<Qelm><old/></Qelm>"));
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task; inside the block it would run before the lock is released, while the task waits
    // for that lock, and neither would go on.
    std::future<bool> saved;
    {
        XmlFileLock held(file_.c_str());
        // The async policy forces a separate thread. A deferred task would not start before get(),
        // and wait_for would then report deferred and not timeout.
        saved = std::async(std::launch::async, [this] {
            TiXmlDocument doc = Document("<Qelm><new/></Qelm>");
            return SaveXmlFile(doc, file_.c_str());
        });
        EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // No side file yet: the save takes the lock before it creates anything.
        EXPECT_FALSE(Exists(side_));
        EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm><old/></Qelm>");
        // Another name is not held up.
        XmlFileLock other((dir_ + "/other.xml").c_str());
    }
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(testsupport::ReadTextFile(file_), "<Qelm>\n    <new />\n</Qelm>\n");
}

TEST_F(XmlStorageTest, TwoThreadsSavingOneNameTakeTurns) {
    // Interleaved, the second save would remove or reuse the first one's side file and one of
    // them would fail; in turns, every save succeeds and the file is always one whole document.
    const std::string texts[2] = {"<Qelm><a/></Qelm>", "<Qelm><b x=\"1\"/><b x=\"2\"/></Qelm>"};
    // The saved forms of both texts, so the final content can be checked without knowing which
    // thread saved last.
    std::vector<std::string> printed;
    for (const std::string& t : texts) {
        TiXmlDocument doc = Document(t);
        printed.push_back(Printed(doc));
    }
    std::atomic<int> failures{0};
    auto saver = [&](int which) {
        for (int i = 0; i < 60; ++i) {
            TiXmlDocument doc = Document(texts[which]);
            if (!SaveXmlFile(doc, file_.c_str())) ++failures;
            TiXmlDocument back;
            // The load may return the other thread's document, so only its success is checked. It
            // belongs in the race because a load also uses the side file's name, moving a good one
            // into place.
            if (!LoadXmlFile(back, file_.c_str())) ++failures;
        }
    };
    std::thread a(saver, 0), b(saver, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    std::string final = testsupport::ReadTextFile(file_);
    EXPECT_TRUE(final == printed[0] || final == printed[1]) << final;
    EXPECT_FALSE(Exists(side_));
}

}  // namespace
