// The analytic rule model: stable rule ids across the camera's rule lists, the records and their
// EventMetadata XML in both XML libraries, the "Rule" element of an input, the rule events an
// input sends to the host, and the ISO 8601 reader.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/HostRecord.h"
#include "core/TimeUtil.h"
#include "device/Device.h"
#include "alarm/AlarmTransaction.h"
#include "input/AnalyticRules.h"
#include "input/Input.h"
#include "tests/common/RecordCapture.h"

using ipcam::AnalyticEventRecord;
using ipcam::AnalyticOsd;
using ipcam::AnalyticParameter;
using ipcam::AnalyticRule;
using ipcam::EventMetadata;

namespace {

// Keeps a copy of each reported event in delivery order. A rule set reports into the log it was
// constructed with, so the tests declare the log before the set and read it after the calls.
struct EventLog : ipcam::IAnalyticEventObserver {
    void OnAnalyticEvent(const AnalyticEventRecord& r) override { events.push_back(r); }
    std::vector<AnalyticEventRecord> events;
};

// Builds a camera rule entry whose short name is derived from its type, so the two cannot
// disagree. Tests vary just the type and the name, the two values that make up the reported rule's
// display name.
CameraRuleEntry Rule(int type, const std::string& name) {
    return CameraRuleEntry(1, type, AnalyticRuleShortName(type), name);
}

// Flattens a set to "id:name" strings in the set's own order, so that a single vector comparison
// checks ids, display names and ordering together.
std::vector<std::string> IdsAndNames(const AnalyticRuleSet& set) {
    std::vector<std::string> out;
    for (const AnalyticRule& r : set.Rules()) out.push_back(std::to_string(r.id) + ":" + r.name);
    return out;
}

// Fills in the three fields these tests depend on and leaves the rest at their defaults. The time
// is in whole seconds, while the reported events carry nanoseconds.
AlarmTransaction AnalyticAlarm(uint8_t type, int64_t time) {
    AlarmTransaction a;
    a.analytic = true;
    a.ruleType = type;
    a.alarmTime = time;
    return a;
}

// Stream printing makes TinyXML leave out indentation and line breaks, which is why the expected
// texts can be written as one continuous string. Attributes come out in the order they were set,
// so comparisons also pin the attribute order.
std::string Print(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// An id belongs to a reported rule for as long as that rule stays in the camera's list. The set
// hands out 1 and 2 here, and the following lists check which ids survive a change and which are
// new.
TEST(AnalyticRuleSet, IdsStayStableAcrossRuleListsAndComeBackFresh) {
    EventLog log;
    AnalyticRuleSet set(log, {Rule(kAnalyticIntrusion, "North"), Rule(kAnalyticSceneChange, "Hall")});
    EXPECT_EQ(IdsAndNames(set), (std::vector<std::string>{"1:North - Intrusion", "2:Scene Change"}));

    // Setting an identical list must leave the ids alone, because a host that stored id 1 would
    // otherwise find it pointing at nothing after a plain refresh.
    set.SetCameraRules({Rule(kAnalyticIntrusion, "North"), Rule(kAnalyticSceneChange, "Hall")});
    EXPECT_EQ(IdsAndNames(set), (std::vector<std::string>{"1:North - Intrusion", "2:Scene Change"}));

    // Dropping the first rule does not renumber the second one: Scene Change stays 2 although it
    // is now alone in the set.
    set.SetCameraRules({Rule(kAnalyticSceneChange, "Hall")});
    EXPECT_EQ(IdsAndNames(set), (std::vector<std::string>{"2:Scene Change"}));
    // The returning Intrusion rule gets id 3, not its former 1, and stands after the surviving
    // rule even though the camera lists it first. Survivors keep their place and new rules are
    // appended.
    set.SetCameraRules({Rule(kAnalyticIntrusion, "North"), Rule(kAnalyticSceneChange, "Hall")});
    EXPECT_EQ(IdsAndNames(set), (std::vector<std::string>{"2:Scene Change", "3:North - Intrusion"}));

    // Two camera rules of one type and name share one reported rule.
    AnalyticRuleSet shared(log, {Rule(kAnalyticLoitering, "Door"), Rule(kAnalyticLoitering, "Door")});
    EXPECT_EQ(IdsAndNames(shared), (std::vector<std::string>{"1:Door - Loitering"}));
    // Lookup works by type or by short name and gives the reported id. No match, a null name and
    // type 0 all give -1, which can't be mistaken for an id, as the ids handed out start at 1.
    EXPECT_EQ(shared.FindRuleId(kAnalyticLoitering), 1);
    EXPECT_EQ(shared.FindRuleIdByName("loitering"), 1);
    EXPECT_EQ(shared.FindRuleIdByName("intruder"), -1);
    EXPECT_EQ(shared.FindRuleIdByName(nullptr), -1);
    EXPECT_EQ(shared.FindRuleId(0), -1);
}

// The stored rule has event metadata enabled but an empty metadata list. Although its name equals
// the display name of the new camera rule, it is not carried over: the set holds a rule with id 1
// afterwards instead of the old id 4.
TEST(AnalyticRuleSet, RuleAskingForUndescribedMetadataIsMadeAgain) {
    EventLog log;
    std::vector<AnalyticRule> rules;
    rules.emplace_back(4, "Intrusion", "", true, std::vector<EventMetadata>(), std::vector<AnalyticOsd>(), false, "");
    AnalyticRuleSet set(log, std::move(rules));
    set.SetCameraRules({Rule(kAnalyticIntrusion, "")});
    EXPECT_EQ(IdsAndNames(set), (std::vector<std::string>{"1:Intrusion"}));
}

// The display name is the rule's name, a dash and the type's text. An empty name leaves the type's
// text alone, and Scene Change drops the name even when the camera gives one, so "Hall" does not
// appear.
TEST(AnalyticRuleSet, NamesAndTypes) {
    EXPECT_EQ(AnalyticRuleSet::DisplayName(Rule(kAnalyticLineCross, "Fence")), "Fence - Line Cross");
    EXPECT_EQ(AnalyticRuleSet::DisplayName(Rule(kAnalyticLineCross, "")), "Line Cross");
    EXPECT_EQ(AnalyticRuleSet::DisplayName(Rule(kAnalyticSceneChange, "Hall")), "Scene Change");
    // A rule type can be given as a number or as a short name, so "1" and "scenechg" both parse.
    // Unknown words and empty text give kAnalyticNone rather than an error.
    const std::vector<std::pair<std::string, int>> texts = {
        {"4", kAnalyticObjectDetection}, {"5", kAnalyticLineCross}, {"Intruder", kAnalyticNone},
        {"scenechg", kAnalyticSceneChange}, {"1", kAnalyticIntrusion}, {"", kAnalyticNone}};
    for (const auto& t : texts) EXPECT_EQ(ParseAnalyticRuleType(t.first), t.second) << t.first;
}

// Alarm times arrive in seconds and leave in nanoseconds. The fake clock stands at a value
// different from all the alarm times, so a record shows whether its time came from the alarm or
// from the clock.
TEST(AnalyticRuleSet, EventsCarryTheRuleIdAndTheAlarmTime) {
    ipcam::FakeClock clock(1700000000);
    ipcam::SetClockSource(&clock);
    EventLog log;
    AnalyticRuleSet set(log, {Rule(kAnalyticIntrusion, "North")});
    set.StartEvent(AnalyticAlarm(kAnalyticIntrusion, 1650000000));
    set.EndEvent(AnalyticAlarm(kAnalyticIntrusion, 1650000002));
    // No camera rule of that type: still sent, with rule id -1.
    set.StartEvent(AnalyticAlarm(kAnalyticObjectDetection, 1650000003));
    // A camera without a clock (0), or a negative time, is stamped with the current time.
    set.StartEvent(AnalyticAlarm(kAnalyticIntrusion, 0));
    set.StartEvent(AnalyticAlarm(kAnalyticIntrusion, -5));
    // The clock source is a global pointer to a local object. It is cleared before the first
    // ASSERT, which may return early and would otherwise leave the pointer aimed at a destroyed
    // clock.
    ipcam::SetClockSource(nullptr);

    ASSERT_EQ(log.events.size(), 5u);
    // The fourth argument is the rule id, the fifth is 1 for a start and 0 for an end, and the
    // last numeric one is the time. The LL suffixes matter: 1650000000 times 1000000000 is
    // 1.65e18, which needs 64 bits.
    EXPECT_EQ(log.events[0], AnalyticEventRecord(0, 0, 0, 1, 1, 1650000000LL * 1000000000LL, {}));
    EXPECT_EQ(log.events[1], AnalyticEventRecord(0, 0, 0, 1, 0, 1650000002LL * 1000000000LL, {}));
    EXPECT_EQ(log.events[2].ruleId, -1);
    EXPECT_EQ(log.events[3].time, 1700000000LL * 1000000000LL);
    EXPECT_EQ(log.events[4].time, 1700000000LL * 1000000000LL);
}

// Both reader overloads must accept and reject the same elements. Key is required, Type must be a
// number from 1 to 8, and a missing Friendly is read as an empty string.
TEST(AnalyticRecords, EventMetadataInBothXmlLibraries) {
    struct Case {
        const char* xml;
        bool present;
        EventMetadata expected;
    };
    // The types 0, 9 and -1 lie just outside or below the range. 4294967297 is 2^32 + 1, which
    // would become the valid type 1 if it were cut to 32 bits, so it has to be refused before any
    // narrowing.
    const Case cases[] = {
        {"<EventMetadata Key=\"k\" Friendly=\"F\" Type=\"1\"/>", true, EventMetadata("k", "F", 1)},
        {"<EventMetadata Key=\"k\" Type=\"8\"/>", true, EventMetadata("k", "", 8)},
        {"<EventMetadata Friendly=\"F\" Type=\"3\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Friendly=\"F\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Type=\"0\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Type=\"9\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Type=\"-1\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Type=\"x\"/>", false, {}},
        {"<EventMetadata Key=\"k\" Type=\"4294967297\"/>", false, {}},
    };
    for (const Case& c : cases) {
        TiXmlDocument a;
        a.Parse(c.xml);
        tinyxml2::XMLDocument b;
        b.Parse(c.xml);
        const auto fromA = ipcam::ReadEventMetadata(a.RootElement());
        const auto fromB = ipcam::ReadEventMetadata(b.RootElement());
        EXPECT_EQ(fromA.has_value(), c.present) << c.xml;
        EXPECT_EQ(fromB.has_value(), c.present) << c.xml;
        // EXPECT does not stop the test, so a reader that wrongly returned nothing would still
        // reach this point. Testing both optionals again keeps the dereferences below valid.
        if (c.present && fromA && fromB) {
            EXPECT_EQ(*fromA, c.expected) << c.xml;
            EXPECT_EQ(*fromB, c.expected) << c.xml;
        }
    }

    // Round trips; an empty Friendly is written and reads back equal.
    const std::vector<EventMetadata> list = {EventMetadata("speed", 2), EventMetadata("class", "Class", 5)};
    // The two-argument constructor leaves Friendly empty, and the writer still emits the
    // attribute. The first list entry therefore covers the empty case and the second the filled
    // one.
    TiXmlElement parent("Rule");
    for (const EventMetadata& m : list) ipcam::WriteEventMetadata(&parent, m);
    EXPECT_EQ(Print(parent),
              "<Rule><EventMetadata Key=\"speed\" Friendly=\"\" Type=\"2\" /><EventMetadata Key=\"class\" "
              "Friendly=\"Class\" Type=\"5\" /></Rule>");
    std::vector<EventMetadata> back;
    for (const TiXmlElement* e = parent.FirstChildElement(); e; e = e->NextSiblingElement())
        back.push_back(*ipcam::ReadEventMetadata(e));
    EXPECT_EQ(back, list);

    tinyxml2::XMLDocument doc;
    // TinyXML-2 elements are created by their document, which also owns their memory. The root and
    // its children may be used just as long as doc lives.
    tinyxml2::XMLElement* root = doc.NewElement("Rule");
    doc.InsertEndChild(root);
    ipcam::WriteEventMetadataList(root, list);
    tinyxml2::XMLElement* junk = doc.NewElement("EventMetadata");  // no Key: skipped
    junk->SetAttribute("Type", 1);
    root->InsertEndChild(junk);
    // The list reader passes over the element without a Key and goes on, so one bad entry doesn't
    // cost the good ones. A null parent counts as an empty list.
    EXPECT_EQ(ipcam::ReadEventMetadataList(root), list);
    EXPECT_TRUE(ipcam::ReadEventMetadataList(nullptr).empty());
}

// Parameters are equal when name, stored type and value all agree. The int32_t 5 and the double
// 5.0 therefore differ, and two empty values are not equal even to one another.
TEST(AnalyticRecords, Equality) {
    // boost::any takes its stored type from the argument, so the literal's spelling decides the
    // case: 5.0 stores a double and 5u an unsigned int.
    auto param = [](const char* name, boost::any v) { return AnalyticParameter{name, std::move(v)}; };
    EXPECT_FALSE(ipcam::AnyValueEquals(param("v", int32_t(5)), param("v", 5.0)));
    EXPECT_TRUE(ipcam::AnyValueEquals(param("v", std::string("a")), param("v", std::string("a"))));
    EXPECT_FALSE(ipcam::AnyValueEquals(param("v", std::string("a")), param("w", std::string("a"))));
    EXPECT_FALSE(ipcam::AnyValueEquals(param("v", boost::any()), param("v", boost::any())));
    EXPECT_TRUE(ipcam::AnyValueEquals(param("r", ipcam::SGenericRectangle<int>{1, 2, 3, 4}),
                                      param("r", ipcam::SGenericRectangle<int>{1, 2, 3, 4})));
    EXPECT_FALSE(ipcam::AnyValueEquals(param("p", ipcam::SPointBase<int>{1, 2}),
                                       param("p", ipcam::SPointBase<int>{2, 1})));
    EXPECT_FALSE(ipcam::AnyValueEquals(param("u", 5u), param("u", 5u))) << "types outside the five never equal";

    // The two OSD entries differ in their id alone. Swapping them makes the rules unequal, which
    // shows that the OSD list is compared in order and not as a set.
    const AnalyticOsd a{1, 2, 3, 4, 5}, b{2, 2, 3, 4, 5};
    const AnalyticRule r1(1, "n", "", false, {}, {a, b}, false, "");
    const AnalyticRule r2(1, "n", "", false, {}, {b, a}, false, "");
    EXPECT_NE(r1, r2);
    EXPECT_EQ(r1, AnalyticRule(1, "n", "", false, {}, {a, b}, false, ""));

    // The two times share their low 32 bits, both 5, and differ by exactly 2^32. A comparison that
    // narrowed the time to 32 bits would call these records equal.
    const AnalyticEventRecord e1(0, 0, 0, 1, 1, 5, {});
    const AnalyticEventRecord e2(0, 0, 0, 1, 1, 5 + (int64_t(1) << 32), {});
    EXPECT_NE(e1, e2);
}

TEST(Iso8601, BasicAndExtendedFormsWithOffsets) {
    // Offsets are subtracted to reach UTC: 00:59:59 at +01:00 and 22:59:59 at -01 are both
    // 23:59:59Z on the last day of 2023. The cases cross midnight and the year, so the date has to
    // move along with the hour.
    const int64_t s = 1704067199;  // 2023-12-31T23:59:59Z
    const std::vector<std::pair<const char*, int64_t>> good = {
        {"20231231T235959Z", s * 1000000000LL},
        {"2023-12-31T23:59:59Z", s * 1000000000LL},
        {"2023-12-31T23:59:59.25Z", s * 1000000000LL + 250000000},
        {"2024-01-01T00:59:59+01:00", s * 1000000000LL},
        {"20240101T005959+0100", s * 1000000000LL},
        {"2023-12-31T22:59:59-01", s * 1000000000LL},
        {"19700101T000000Z", 0},
    };
    for (const auto& g : good) EXPECT_EQ(ParseIso8601OrThrow(g.first), g.second) << g.first;
    EXPECT_EQ(ParseIso8601OrThrow(FormatIsoTime(s * 1000000000LL).c_str()), s * 1000000000LL);

    // Refused are a missing zone, basic and extended parts mixed in one text, dates and hours that
    // don't exist, an offset of 25 hours, a decimal point without digits, and anything after the
    // zone. Null and empty text throw the same exception.
    const char* bad[] = {nullptr, "", "2023-12-31", "2023-12-31T23:59:59", "2023-1231T235959Z",
                         "20231231T23:59:59Z", "2023-02-30T00:00:00Z", "2023-12-31T24:00:00Z",
                         "2023-12-31T23:59:59Zjunk", "2023-12-31T23:59:59+25:00", "20231231T235959+01:00",
                         "2023-12-31T23:59:59.Z", "abcd-12-31T23:59:59Z"};
    for (const char* b : bad) {
        try {
            ParseIso8601OrThrow(b);
            ADD_FAILURE() << (b ? b : "(null)");
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "timestamp not ISO 8601 format");
        }
    }
    // TimePointFromText is the forgiving counterpart of the throwing reader: text it cannot read,
    // or null, yields the current time. The fixed clock makes that fallback an exact value to
    // compare.
    ipcam::FakeClock clock(1700000000);
    ipcam::SetClockSource(&clock);
    EXPECT_EQ(TimePointFromText("nonsense"), 1700000000LL * 1000000000LL);
    EXPECT_EQ(TimePointFromText(nullptr), 1700000000LL * 1000000000LL);
    EXPECT_EQ(TimePointFromText("2023-12-31T23:59:59Z"), s * 1000000000LL);
    ipcam::SetClockSource(nullptr);
}

class InputRules : public ::testing::Test {
protected:
    // The clock starts at 200, small enough to follow the seconds by hand, and device 3 with input
    // 0 gives the "3/0" at the start of the expected events. The input is named because log lines
    // carry that name.
    InputRules() : clock(200), device(3, nullptr) {
        ipcam::SetClockSource(&clock);
        input = device.GetOrCreateInput(0, 0);
        input->name = "Input 1";
    }
    // The destructor body runs before the members are destroyed, so the global clock pointer is
    // cleared while the clock still exists.
    ~InputRules() override { ipcam::SetClockSource(nullptr); }

    // The host's analytic event documents, as "device/input/rule=alarm@time".
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        for (const std::string& text : capture.XmlTexts(ipcam::kKindStatus)) {
            TiXmlDocument doc;
            doc.Parse(text.c_str());
            TiXmlElement* root = doc.RootElement();
            // Each step passes null on when its parent is missing, so a status document of another
            // shape ends with a null rule and is skipped instead of failing the test.
            TiXmlElement* a = root ? root->FirstChildElement("Analytics") : nullptr;
            TiXmlElement* d = a ? a->FirstChildElement("Device") : nullptr;
            TiXmlElement* i = d ? d->FirstChildElement("Input") : nullptr;
            TiXmlElement* r = i ? i->FirstChildElement("Rule") : nullptr;
            if (!r) continue;
            out.push_back(std::string(d->Attribute("Number")) + "/" + i->Attribute("Number") + "/" +
                          r->Attribute("ID") + "=" + r->Attribute("Alarm") + "@" + r->Attribute("Time"));
        }
        return out;
    }
    int32_t Now() { return static_cast<int32_t>(ipcam::WallSeconds()); }
    // Moves the clock one second at a time and runs the input's timer after each step, including
    // at the final second. From 200, PassesUntil(203) gives timer calls at 201, 202 and 203. It
    // does nothing when that time has already come.
    void PassesUntil(int64_t until) {
        while (ipcam::WallSeconds() < until) {
            clock.AdvanceSeconds(1);
            input->OnTimer(Now());
        }
    }
    std::string Written() {
        TiXmlElement parent("Input");
        input->WriteAnalyticRules(&parent);
        return Print(parent);
    }

    ipcam::FakeClock clock;
    testsupport::RecordCapture capture;
    CDevice device;
    CInput* input = nullptr;
};

// The input tracks alarm times even without a rule set. The alarm at 200 has run out by 203 and
// its slot is back to 0, the value for no running alarm.
TEST_F(InputRules, AlarmStartsItsRuleOnceAndEndsTwoSecondsAfterTheLast) {
    // Without a rule set the times run out and nothing is reported.
    input->SetAnalyticAlarm(Now(), AnalyticAlarm(kAnalyticIntrusion, Now()));
    PassesUntil(203);
    EXPECT_EQ(input->analyticAlarmTimes[kAnalyticIntrusion], 0);
    EXPECT_TRUE(Events().empty());

    input->SetAnalyticRules({Rule(kAnalyticIntrusion, "North")});
    // Without the renewal this alarm would end at 205. The second alarm at 204 moves the end to
    // 204 + 2 = 206 and sends no second start, so the check at 205 still finds one event.
    input->SetAnalyticAlarm(Now(), AnalyticAlarm(kAnalyticIntrusion, 1650000000));  // 203
    PassesUntil(204);
    input->SetAnalyticAlarm(Now(), AnalyticAlarm(kAnalyticIntrusion, 1650000001));  // renewed at 204
    PassesUntil(205);
    EXPECT_EQ(Events(), std::vector<std::string>{"3/0/1=1@1650000000"});
    PassesUntil(206);
    // The end carries the time of the last alarm the input saw.
    EXPECT_EQ(Events(), (std::vector<std::string>{"3/0/1=1@1650000000", "3/0/1=0@204"}));
}

TEST_F(InputRules, RuleElementsWrittenAndRead) {
    EXPECT_EQ(Written(), "<Input />") << "no rule set, no Rule element";
    input->SetAnalyticRules({Rule(kAnalyticIntrusion, "North")});
    // A rule made from a camera entry is written with ID and Name alone. The fuller rule below
    // shows the optional attributes and children.
    EXPECT_EQ(Written(), "<Input><Rule ID=\"1\" Name=\"North - Intrusion\" /></Input>");

    // Attribute set and order, children in list order, and a read back that changes nothing.
    std::vector<AnalyticRule> rules;
    rules.emplace_back(8, "Gate", "", true, std::vector<EventMetadata>{EventMetadata("k", "K", 2)},
                       std::vector<AnalyticOsd>{{1, 10, 11, 12, 13}, {2, 20, 21, 22, 23}}, false, "cam-7");
    TiXmlElement parent("Input");
    input->WriteRuleXml(rules[0], &parent);
    const std::string text = Print(parent);
    EXPECT_EQ(text,
              "<Input><Rule ID=\"8\" Name=\"Gate\" DeviceUniqueName=\"cam-7\" EnableEventMeta=\"1\" "
              "MetadataOnly=\"0\"><EventMetadata Key=\"k\" Friendly=\"K\" Type=\"2\" /><OSD ID=\"1\" "
              "BackgroundOpacity=\"10\" BackgroundColor=\"11\" BorderOpacity=\"12\" BorderColor=\"13\" /><OSD "
              "ID=\"2\" BackgroundOpacity=\"20\" BackgroundColor=\"21\" BorderOpacity=\"22\" BorderColor=\"23\" "
              "/></Rule></Input>");
    EXPECT_EQ(AnalyticRule::FromXml(parent.FirstChildElement("Rule")), rules[0]);

    // Passing true replaces the input's rules with those read. The rewritten text holds rule 8 and
    // nothing else, so the earlier North rule is gone. A null element is refused with false.
    ASSERT_TRUE(input->ParseAnalyticRules(&parent, true));
    TiXmlElement again("Input");
    input->WriteAnalyticRules(&again);
    EXPECT_EQ(Print(again), text);
    EXPECT_FALSE(input->ParseAnalyticRules(nullptr, true));
}

TEST_F(InputRules, ReaderErrorsKeepWhatWasThere) {
    input->SetAnalyticRules({Rule(kAnalyticIntrusion, "North")});
    const std::string before = Written();
    struct Case {
        const char* xml;
        bool replace;
        const char* text;
    };
    // The first three cases replace the rules and the last two update existing ones. OSD 4 is not
    // in rule 1, and no rule has id -5, so each update fails at its lookup.
    const Case cases[] = {
        {"<Input><Rule ID=\"1\"/></Input>", true, "Invalid analytic rule element"},
        {"<Input><Rule Name=\"x\"/></Input>", true, "Invalid analytic rule element"},
        {"<Input><Rule ID=\"1\" Name=\"x\"><OSD ID=\"1\" BackgroundOpacity=\"1\"/></Rule></Input>", true,
         "Invalid analytic rule OSD elemet"},
        {"<Input><Rule ID=\"1\"><OSD ID=\"4\"/></Rule></Input>", false,
         "attempting to update analytic OSD with invalid OSD id"},
        {"<Input><Rule ID=\"-5\" EnableEventMeta=\"1\"><OSD ID=\"1\"/></Rule></Input>", false,
         "attempting to update analytic OSD with invalid rule id"},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, since two cases expect the same text and a line left
        // from the first would satisfy the second.
        capture.Clear();
        TiXmlDocument doc;
        doc.Parse(c.xml);
        // The parser returns true even for a faulty element: the error shows in the level 75 log
        // line, and the rules written afterwards equal those from before.
        EXPECT_TRUE(input->ParseAnalyticRules(doc.RootElement(), c.replace));
        EXPECT_TRUE(capture.HasLog(std::string("(Input 1) : Error in reading xml from the client: ") + c.text, 75))
            << c.xml << ::testing::PrintToString(capture.LogTexts());
        EXPECT_EQ(Written(), before) << c.xml;
    }

    // Updates made before the failing OSD stay.
    std::vector<AnalyticRule> rules;
    rules.emplace_back(1, "A", "", false, std::vector<EventMetadata>(), std::vector<AnalyticOsd>{{1, 0, 0, 0, 0}},
                       false, "");
    TiXmlDocument doc;
    // OSD 1 exists and takes its new border colour, then OSD 2 is missing and throws.
    // UpdateRuleOsd changes the vector it is given as it goes, so the flag and the colour 9 remain
    // after the exception.
    doc.Parse("<Input><Rule ID=\"1\" EnableEventMeta=\"1\"><OSD ID=\"1\" BorderColor=\"9\"/><OSD ID=\"2\"/></Rule>"
              "</Input>");
    EXPECT_THROW(CInput::UpdateRuleOsd(rules, doc.RootElement()), std::invalid_argument);
    EXPECT_TRUE(rules[0].enableEventMeta);
    EXPECT_EQ(rules[0].osd[0].borderColor, 9);
}

}  // namespace
