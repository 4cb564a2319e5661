// The ground layer's text helpers and the integer reader's three policies, each against the
// texts that tell the policies apart.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <climits>
#include <string>

#include "core/Convert.h"
#include "core/Text.h"
#include "core/XmlHelpers.h"

namespace {

constexpr int kRefused = 12345;  // what a refused read leaves in place

struct IntCase {
    const char* text;
    int whole;  // kRefused where the policy refuses the text
    int leading;
    int saturated;
};

const IntCase kIntCases[] = {
    {"42", 42, 42, 42},
    {"-17", -17, -17, -17},
    {"+5", 5, 5, 5},
    {" \t7\r\n", 7, 7, 7},
    {"12 x", kRefused, 12, 12},
    {"12x", kRefused, 12, 12},
    {"", kRefused, kRefused, kRefused},
    {"   ", kRefused, kRefused, kRefused},
    {"-", kRefused, kRefused, kRefused},
    {"+-5", kRefused, kRefused, kRefused},
    {"x12", kRefused, kRefused, kRefused},
    {"2147483647", INT_MAX, INT_MAX, INT_MAX},
    {"-2147483648", INT_MIN, INT_MIN, INT_MIN},
    {"2147483648", kRefused, kRefused, INT_MAX},
    {"-2147483649", kRefused, kRefused, INT_MIN},
    {"99999999999999999999", kRefused, kRefused, INT_MAX},
    // strtoll skips vertical tab and form feed before the number; the saturated reader, which
    // reads host action elements, never did.
    {"\v8", 8, 8, kRefused},
    {"8\f", kRefused, 8, 8},
    {"0x10", kRefused, 0, 0},
};

int Read(const char* text, IntPolicy policy) {
    int value = kRefused;
    const bool ok = ReadInt(text, policy, value);
    EXPECT_EQ(ok, value != kRefused) << "a refused read must leave the value alone";
    return value;
}

TEST(ReadInt, EachPolicyOverTheTextsThatTellThemApart) {
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(c.whole, Read(c.text, IntPolicy::kWhole));
        EXPECT_EQ(c.leading, Read(c.text, IntPolicy::kLeading));
        EXPECT_EQ(c.saturated, Read(c.text, IntPolicy::kLeadingSaturated));
    }
    int value = kRefused;
    EXPECT_FALSE(ReadInt(static_cast<const char*>(nullptr), IntPolicy::kLeading, value));
}

TEST(ReadIntAttribute, MissingElementOrAttributeIsRefused) {
    TiXmlElement e("Device");
    e.SetAttribute("Number", " 3 ");
    int value = kRefused;
    EXPECT_FALSE(ReadIntAttribute(nullptr, "Number", IntPolicy::kWhole, value));
    EXPECT_FALSE(ReadIntAttribute(&e, "Enabled", IntPolicy::kWhole, value));
    EXPECT_EQ(kRefused, value);
    EXPECT_TRUE(ReadIntAttribute(&e, "Number", IntPolicy::kWhole, value));
    EXPECT_EQ(3, value);
}

TEST(Text, TrimLowerFirstWordAndCaseFreeCompare) {
    EXPECT_EQ("a b", Trim(" \t a b\r\n"));
    EXPECT_EQ("\va\f", Trim("\va\f"));  // line blanks only, unless asked
    EXPECT_EQ("a", Trim("\va\f", kSpaceChars));
    EXPECT_EQ("", Trim(" \r\n"));

    EXPECT_EQ("tcp://a-z[]@\xC4", LowerAscii("TCP://A-Z[]@\xC4"));

    EXPECT_EQ("server", FirstWord("\v server  rtcp"));
    EXPECT_EQ("", FirstWord(" \t\n"));
    EXPECT_EQ("ts;x", FirstWord("ts;x"));

    EXPECT_TRUE(EqualsNoCase("AUTO", "auto"));
    EXPECT_FALSE(EqualsNoCase("Autos", "auto"));
    EXPECT_FALSE(EqualsNoCase("[", "{"));  // '[' and '{' differ by the case bit but are no letters
    EXPECT_FALSE(EqualsNoCase(std::string("in\0x", 4), "in"));
    EXPECT_FALSE(EqualsNoCase("in", nullptr));
    EXPECT_TRUE(EqualsNoCase(nullptr, 0, nullptr, 0));
}

}  // namespace
