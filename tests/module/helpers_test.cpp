// Shared helpers checked against independent oracles (python3, date).
#include <gtest/gtest.h>

#include "tests/common/PeerProcess.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Convert.h"
#include "core/Status.h"
#include "core/TimeUtil.h"
#include "core/XmlHelpers.h"
#include "platform/ptypes/ptime.h"

namespace {
// This process's scripts and inputs, removed when it ends.
struct TempDir {
    const std::string path = testsupport::MakeTempDir("koridu-helpers");
    ~TempDir() { testsupport::RemoveTree(path); }
};
std::string TempPath(const char* name) {
    static const TempDir dir;
    return dir.path + "/" + name;
}
}  // namespace

TEST(MakeUtcTime, MatchesPythonTimegmOverDateSweep) {
    // Every 37th day from 1970 to 2105 at varying times, plus all leap days in range.
    std::ostringstream script;
    script << "import calendar,datetime\n"
              "d=datetime.datetime(1970,1,1)\n"
              "while d.year<2106:\n"
              "  t=d.replace(hour=d.day%24,minute=d.month*4%60,second=(d.day*7)%60)\n"
              "  print(t.year,t.month,t.day,t.hour,t.minute,t.second,calendar.timegm(t.timetuple()))\n"
              "  d+=datetime.timedelta(days=37)\n"
              "for y in range(1972,2106,4):\n"
              "  if calendar.isleap(y): print(y,2,29,23,59,59,calendar.timegm((y,2,29,23,59,59)))\n";
    const std::string script_path = TempPath("timegm.py");
    FILE* f = fopen(script_path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.str().c_str(), f);
    fclose(f);
    std::istringstream in(testsupport::CommandOutput("python3 " + script_path));
    int y, mo, d, h, mi, s;
    long long expect;
    int rows = 0;
    while (in >> y >> mo >> d >> h >> mi >> s >> expect) {
        ASSERT_EQ(MakeUtcTime(y, mo, d, h, mi, s), expect) << y << "-" << mo << "-" << d;
        ++rows;
    }
    EXPECT_GT(rows, 1000);
}

TEST(MakeUtcTime, RejectsOutOfRangeFields) {
    struct Case { int y, mo, d, h, mi, s; bool ok; } cases[] = {
        {1970, 1, 1, 0, 0, 0, true},   {2000, 2, 29, 12, 0, 0, true}, {2024, 2, 29, 0, 0, 0, true},
        {2100, 2, 29, 0, 0, 0, false}, {1900, 2, 29, 0, 0, 0, false}, {2023, 0, 1, 0, 0, 0, false},
        {2023, 13, 1, 0, 0, 0, false}, {2023, 1, 0, 0, 0, 0, false},  {2023, 4, 31, 0, 0, 0, false},
        {2023, 1, 1, 24, 0, 0, false}, {2023, 1, 1, 0, 60, 0, false}, {2023, 1, 1, 0, 0, 60, false},
        {1969, 12, 31, 0, 0, 0, false}, {10000, 1, 1, 0, 0, 0, false}, {9999, 12, 31, 23, 59, 59, true},
        {-5, 1, 1, 0, 0, 0, false},
        // Camera fields are whatever the message held: the extremes must give -1, not overflow.
        {INT_MIN, 1, 1, 0, 0, 0, false}, {2023, INT_MIN, 1, 0, 0, 0, false}, {INT_MAX, 1, 1, 0, 0, 0, false},
        {2023, 1, INT_MIN, 0, 0, 0, false}, {2023, 1, 1, INT_MIN, INT_MAX, INT_MIN, false},
    };
    for (const Case& c : cases) {
        int64_t v = MakeUtcTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(v != -1, c.ok) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
    EXPECT_EQ(MakeUtcTime(2000, 1, 1, 0, 0, 0), 10957LL * 86400);
}

TEST(FormatIsoTime, MatchesDateUtility) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> dist(0, 4102444800LL);  // up to 2100
    for (int i = 0; i < 40; ++i) {
        int64_t s = i == 0 ? 0 : dist(rng);
        std::string expect = testsupport::CommandOutput("date -u -d @" + std::to_string(s) + " +%Y%m%dT%H%M%SZ");
        if (!expect.empty() && expect.back() == '\n') expect.pop_back();
        EXPECT_EQ(FormatIsoTime(s * 1000000000LL + 999999999LL), expect) << s;
    }
    EXPECT_EQ(FormatIsoTime(0), "19700101T000000Z");
}

TEST(Timestamp, FromNanosecondsTruncatesTowardZero) {
    Timestamp a = Timestamp::FromNanoseconds(1500000000LL);
    EXPECT_EQ(a.seconds, 1);
    EXPECT_EQ(a.milliseconds, 500);
    Timestamp b = Timestamp::FromNanoseconds(999999LL);
    EXPECT_EQ(b.seconds, 0);
    EXPECT_EQ(b.milliseconds, 0);
    Timestamp c = Timestamp::FromNanoseconds(-1500000000LL);
    EXPECT_EQ(c.seconds, -1);
    EXPECT_EQ(c.milliseconds, -500);
}

TEST(TryStoll, Table) {
    struct Case { const char* text; bool ok; int64_t value; } cases[] = {
        {"42", true, 42}, {"  -17xyz", true, -17}, {"", false, 0}, {"abc", false, 0}, {"-", false, 0},
        {"+", false, 0},  {"   ", false, 0},      {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},         {"-9223372036854775809", false, 0},
    };
    for (const Case& c : cases) {
        int64_t v = 12345;
        EXPECT_EQ(TryStoll(v, c.text), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
        int64_t w = 12345;
        EXPECT_EQ(TryStoll(w, std::string(c.text)), c.ok);
    }
    uint64_t u = 0;
    EXPECT_TRUE(TryStoull(u, "-1"));
    EXPECT_EQ(u, UINT64_MAX);
    double d = 0;
    EXPECT_FALSE(TryStod(d, "1e400"));
    EXPECT_TRUE(TryStod(d, "2.5kg"));
    EXPECT_EQ(d, 2.5);
    float f = 0;
    EXPECT_FALSE(TryStof(f, "1e50"));
}

TEST(SaturatingStoll, ClampsAndSaturates) {
    EXPECT_EQ(SaturatingStoll("123456789012345678901234567890", 0, 0, 100), 100);
    EXPECT_EQ(SaturatingStoll("-123456789012345678901234567890", 0, -5, 100), -5);
    EXPECT_EQ(SaturatingStoll("abc", 7, 0, 100), 7);
    EXPECT_EQ(SaturatingStoll(" 42x", 7, 0, 100), 42);
    EXPECT_EQ(SaturatingStoll("-9223372036854775808", 0, INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_EQ(SaturatingStoll("5", 0, 10, 3), 10);  // hi < lo never yields a value outside lo
    EXPECT_EQ(LeadingInt("99999999999999"), INT32_MAX);
    EXPECT_EQ(LeadingInt("12ab"), 12);
    EXPECT_EQ(LeadingInt("x"), 0);
}

TEST(Base64, MatchesPythonOnRandomBuffers) {
    std::mt19937 rng(11);
    std::string script = "import base64,sys\nfor line in sys.stdin:\n  print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n";
    const std::string py = TempPath("b64.py"), inp = TempPath("b64.in");
    FILE* f = fopen(py.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    std::vector<std::string> buffers;
    std::string hexLines;
    for (int i = 0; i < 60; ++i) {
        std::string b(i < 10 ? i : rng() % 300, '\0');
        for (char& c : b) c = static_cast<char>(rng());
        buffers.push_back(b);
        static const char* hx = "0123456789abcdef";
        for (unsigned char c : b) { hexLines += hx[c >> 4]; hexLines += hx[c & 15]; }
        hexLines += "\n";
    }
    f = fopen(inp.c_str(), "w");
    fputs(hexLines.c_str(), f);
    fclose(f);
    std::istringstream in(testsupport::CommandOutput("python3 " + py + " < " + inp));
    std::string line;
    for (const std::string& b : buffers) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(Base64Encode(b), line);
        EXPECT_EQ(Base64Decode(line), b);
        // CR LF inside a group decodes the same.
        std::string broken = line;
        if (broken.size() > 2) broken.insert(2, "\r\n");
        EXPECT_EQ(Base64Decode(broken), b);
    }
}

TEST(Base64, SizesAndShortGroups) {
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(Base64EncodeBuffer(data, 1, nullptr, 0), 4u);
    EXPECT_EQ(Base64EncodeBuffer(data, 3, nullptr, 0), 4u);
    EXPECT_EQ(Base64EncodeBuffer(data, 4, nullptr, 0), 8u);
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(Base64EncodeBuffer(data, 4, out, 7), 0u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(Base64DecodeBuffer("abcd", 4, nullptr, 0), 3u);
    EXPECT_EQ(Base64DecodeBuffer("abcde", 5, nullptr, 0), 6u);
    EXPECT_EQ(Base64Encode(std::string()), "");
    EXPECT_EQ(Base64Decode("QUJD" "QQ"), "ABC");  // last group without its '=' is dropped
}

TEST(Status, HttpRangeRule) {
    struct { int in, out; } cases[] = {{200, 200}, {600, 600}, {199, 2}, {601, 2}, {404, 404}, {7, 2}, {28, 2}, {-1, 2},
                                   {INT_MIN, 2}, {INT_MIN + 199, 2}, {INT_MAX, 2}};
    for (auto c : cases) EXPECT_EQ(StatusFromNetworkError(c.in), c.out) << c.in;
    EXPECT_EQ(ValidHttpStatus(199), -1);
    EXPECT_EQ(ValidHttpStatus(200), 200);
}

TEST(XmlHelpers, FindOrAddChildAndSelect) {
    TiXmlDocument doc;
    doc.Parse("<Device><Channel Number=\"1\"/><Channel Number=\"2x\"/><Channel/>"
              "<Codec><Encoder a=\"1\"/><Encoder a=\"2\"/></Codec><Codec><Encoder a=\"3\"/><Encoder a=\"4\"/></Codec></Device>");
    TiXmlElement* dev = doc.RootElement();
    TiXmlElement* two = FindOrAddChild(dev, "Channel", "Number", 2);
    EXPECT_STREQ(two->Attribute("Number"), "2x");
    TiXmlElement* three = FindOrAddChild(dev, "Channel", "Number", 3);
    EXPECT_EQ(three, dev->LastChild());
    EXPECT_EQ(FindOrAddChild(dev, "Channel", "Number", 3), three);
    EXPECT_EQ(FindOrAddChild(nullptr, "Channel", "Number", 3), nullptr);
    EXPECT_EQ(FindOrAddChild(dev, "Codec"), dev->FirstChildElement("Codec"));

    struct { const char* path; std::vector<std::string> want; } cases[] = {
        {"Codec/Encoder", {"1", "2", "3", "4"}},
        {"Codec/Encoder/", {"1", "2", "3", "4"}},
        {"/Codec/Encoder", {}},
        {"Codec//Encoder", {}},
        {"Nothing", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<TiXmlElement*> found{dev};
        SelectElements(dev, c.path, found);
        ASSERT_EQ(found.size(), c.want.size() + 1) << c.path;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(found[i + 1]->Attribute("a"), c.want[i]);
    }
}

TEST(PtDateTime, EpochAndValidity) {
    EXPECT_EQ(pt::utodatetime(0), 62135596800000LL);
    EXPECT_EQ(pt::utodatetime(1) - pt::utodatetime(0), 1000);
    EXPECT_EQ(pt::encodetime(1, 2, 3, 4), ((1 * 60 + 2) * 60 + 3) * 1000 + 4);
    EXPECT_EQ(pt::encodetime(24, 0, 0, 0), pt::invalid_datetime);
    EXPECT_TRUE(pt::isvalid(pt::utodatetime(1700000000)));
    EXPECT_FALSE(pt::isvalid(-1));
    EXPECT_GT(pt::now(true), pt::utodatetime(1600000000));
    // Seconds beyond what a date-time can hold give the invalid value instead of overflowing.
    EXPECT_EQ(pt::utodatetime(INT64_MAX), pt::invalid_datetime);
    EXPECT_EQ(pt::utodatetime(INT64_MIN), pt::invalid_datetime);
    EXPECT_EQ(pt::utodatetime(-62135596800LL), 0);
    EXPECT_TRUE(pt::isvalid(pt::utodatetime(253402300799LL)));  // 9999-12-31 23:59:59
    EXPECT_FALSE(pt::isvalid(pt::utodatetime(253402300800LL)));
}
