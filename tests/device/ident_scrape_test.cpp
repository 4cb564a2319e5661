// The script-variable readers of camera pages, and the child-element copy of host elements.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <cstring>
#include <string>

#include "device/ScriptScrape.h"
#include "core/XmlClone.h"

namespace {

TEST(ScriptScrape, FindScriptNumber) {
    struct Case {
        const char* text;
        const char* key;
        int endAt;          // end bound as an offset into the text, -1 none
        bool found;
        int value;
        int digitAt;        // offset of the first digit
    } cases[] = {
        {"var giUid = 42;", "var giUid", -1, true, 42, 12},
        {"var giUid; var x = 7;", "var giUid", -1, false, 0, 0},       // the statement has no value
        {"var giUid=7;", "var giUid", -1, true, 7, 10},                 // right behind the key
        {"var giUid = -1;", "var giUid", -1, true, -1, 13},
        {"var iWidth = 640 ; var iResolution = 640;", "var iResolution", -1, true, 640, 37},
        {"var giUid = 42", "var giUid", -1, false, 0, 0},                // no ";"
        {"var giUid = x;", "var giUid", -1, false, 0, 0},
        {"var giUid = 99999999999999999999;", "var giUid", -1, true, 2147483647, 12},
        {"var giUid = -99999999999999999999;", "var giUid", -1, true, -2147483647 - 1, 13},
        {"var giUid = 42;", "var giUid", 14, false, 0, 0},               // ";" at the bound
        {"var giUid = 42;", "var giUid", 15, true, 42, 12},
        {"abc var giUid = 42;", "var giUid", 4, false, 0, 0},            // key starts at the bound
        {"", "var giUid", -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int value = 12345;
        const char* end = c.endAt >= 0 ? c.text + c.endAt : nullptr;
        const char* at = FindScriptNumber(c.text, end, c.key, value);
        EXPECT_EQ(at != nullptr, c.found);
        if (c.found && at) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(at - c.text, c.digitAt);
        } else {
            EXPECT_EQ(value, 12345);  // untouched
        }
    }
    int v = 0;
    EXPECT_EQ(FindScriptNumber(nullptr, nullptr, "k", v), nullptr);
    EXPECT_EQ(FindScriptNumber("k = 1;", nullptr, "", v), nullptr);
}

TEST(ScriptScrape, ExtractQuotedValue) {
    const char* page = "var sArea1State = \"enable\";";
    struct Case {
        const char* text;
        const char* key;
        int endAt;
        bool found;
        const char* value;
    } cases[] = {
        {page, "var sArea1State", -1, true, "enable"},
        {page, "var sArea1State", 25, false, ""},  // bound just before the closing quote
        {page, "var sArea1State", 26, true, "enable"},
        {"var a = \"\"; var b = \"x\";", "var a", -1, true, ""},  // an empty value is a value
        {"var a = \"open", "var a", -1, false, ""},
        {"var a = 1;", "var a", -1, false, ""},
        {"\"x\" var a", "var a", -1, false, ""},  // quotes before the key do not count
        {"var b = \"x\";", "var a", -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.endAt));
        std::string out = "stale";
        const char* end = c.endAt >= 0 ? c.text + c.endAt : nullptr;
        const char* at = ExtractQuotedValue(c.text, end, c.key, out);
        EXPECT_EQ(at != nullptr, c.found);
        EXPECT_EQ(out, c.value);
        if (at) {
            EXPECT_EQ(at[-1], '"');
        }
    }
}

TEST(XmlClone, CloneChildElement) {
    TiXmlDocument doc;
    doc.Parse("<Input><Schedule><Entry FirstHour=\"1\" LastHour=\"5\"/></Schedule><Schedule Second=\"1\"/></Input>");
    TiXmlElement* input = doc.RootElement();
    ASSERT_TRUE(input);

    TiXmlElement* owned = new TiXmlElement("Old");
    EXPECT_TRUE(CloneChildElement(input, "Schedule", owned));
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->ValueStr(), "Schedule");
    EXPECT_EQ(owned->Attribute("Second"), nullptr);  // the first child of that name
    ASSERT_TRUE(owned->FirstChildElement("Entry"));
    EXPECT_STREQ(owned->FirstChildElement("Entry")->Attribute("LastHour"), "5");
    // A deep copy: the document may go.
    doc.Clear();
    EXPECT_STREQ(owned->FirstChildElement("Entry")->Attribute("FirstHour"), "1");

    TiXmlElement* kept = owned;
    TiXmlElement empty("Input");
    EXPECT_FALSE(CloneChildElement(&empty, "Schedule", owned));
    EXPECT_FALSE(CloneChildElement(nullptr, "Schedule", owned));
    EXPECT_EQ(owned, kept);

    // A node of that name that is no element (here a text node) is not taken.
    TiXmlElement parent("P");
    parent.InsertEndChild(TiXmlText("Schedule"));
    EXPECT_FALSE(CloneChildElement(&parent, "Schedule", owned));
    EXPECT_EQ(owned, kept);

    TiXmlElement* none = nullptr;
    TiXmlElement holder("Input");
    holder.InsertEndChild(TiXmlElement("Schedule"));
    EXPECT_TRUE(CloneChildElement(&holder, "Schedule", none));
    EXPECT_TRUE(none);
    delete none;
    delete owned;
}

}  // namespace
