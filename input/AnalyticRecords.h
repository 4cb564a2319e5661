#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/any.hpp>

class TiXmlElement;
namespace tinyxml2 {
class XMLElement;
}

// The value records of the analytic rule model: rules as the host sees them, their OSD and
// event-metadata descriptions, and the events handed to an observer. Plain copyable values,
// compared member by member.
namespace ipcam {

template <typename T>
struct SGenericRectangle {
    T left = 0, top = 0, right = 0, bottom = 0;
};
template <typename T>
struct SPointBase {
    T x = 0, y = 0;
};

// On-screen display settings of a rule ("OSD" element).
struct AnalyticOsd {
    int32_t id = 0;
    int32_t backgroundOpacity = 0;
    int32_t backgroundColor = 0;
    int32_t borderOpacity = 0;
    int32_t borderColor = 0;
    bool operator==(const AnalyticOsd& o) const {
        return id == o.id && backgroundOpacity == o.backgroundOpacity && backgroundColor == o.backgroundColor &&
               borderOpacity == o.borderOpacity && borderColor == o.borderColor;
    }
    bool operator!=(const AnalyticOsd& o) const { return !(*this == o); }
};

// One kind of metadata a rule's events carry ("EventMetadata" element).
struct EventMetadata {
    std::string key;
    std::string friendly;
    int32_t type = 0;  // 1..8 when read from XML

    EventMetadata() = default;
    EventMetadata(std::string k, int32_t t) : key(std::move(k)), type(t) {}
    EventMetadata(std::string k, std::string f, int32_t t) : key(std::move(k)), friendly(std::move(f)), type(t) {}
    EventMetadata(const char* k, std::string f, int32_t t) : key(k ? k : ""), friendly(std::move(f)), type(t) {}
    bool operator==(const EventMetadata& o) const { return key == o.key && friendly == o.friendly && type == o.type; }
    bool operator!=(const EventMetadata& o) const { return !(*this == o); }
};

// A rule as reported to the host ("Rule" element).
struct AnalyticRule {
    int32_t id = 0;
    std::string name;
    std::string secondName;  // empty for rules the module builds
    bool enableEventMeta = false;
    std::vector<EventMetadata> eventMetadata;
    std::vector<AnalyticOsd> osd;
    bool metadataOnly = false;
    uint16_t group1[2] = {0, 0};
    uint16_t group2[2] = {0, 0};
    std::string deviceUniqueName;

    AnalyticRule() = default;
    AnalyticRule(int32_t id, std::string name, std::string secondName, bool enableEventMeta,
                 std::vector<EventMetadata> eventMetadata, std::vector<AnalyticOsd> osd, bool metadataOnly,
                 std::string deviceUniqueName);

    bool operator==(const AnalyticRule& o) const;
    bool operator!=(const AnalyticRule& o) const { return !(*this == o); }

    // Reads one "Rule" element; throws std::invalid_argument with the reader's texts.
    static AnalyticRule FromXml(const TiXmlElement* rule);
};

// A typed value of an analytic event: a rectangle, a text, a point, an int32 or a double.
struct AnalyticParameter {
    std::string name;
    boost::any value;
};
// Same name and the same one of the five value types with equal contents; empty values and
// values of any other type are never equal.
bool AnyValueEquals(const AnalyticParameter& a, const AnalyticParameter& b);

// An analytic event as the rule set hands it to its observer.
struct AnalyticEventRecord {
    int32_t leading[3] = {0, 0, 0};
    int32_t ruleId = -1;
    int32_t active = 0;  // 1 start, 0 end
    int64_t time = 0;    // nanoseconds since 1970 UTC
    std::vector<std::vector<AnalyticParameter>> parameters;

    AnalyticEventRecord() = default;
    AnalyticEventRecord(int32_t a, int32_t b, int32_t c, int32_t ruleId, int32_t active, int64_t time,
                        const std::vector<std::vector<AnalyticParameter>>& parameters);
    bool operator==(const AnalyticEventRecord& o) const;
    bool operator!=(const AnalyticEventRecord& o) const { return !(*this == o); }
};

struct AnalyticCapabilities {
    int32_t values[5] = {0, 0, 0, 0, 0};
    std::vector<AnalyticRule> rules;
    int32_t afterRules = 0;
    std::string text1;
    std::string text2;
    int32_t tail[6] = {0, 0, 0, 0, 0, 0};

    AnalyticCapabilities() = default;
    AnalyticCapabilities(const int32_t (&values)[5], const std::vector<AnalyticRule>& rules, int32_t afterRules,
                         const std::string& text1, const std::string& text2, const int32_t (&tail)[6]);
    // Only the first four values, the value after the rules and the rules take part.
    bool operator==(const AnalyticCapabilities& o) const;
    bool operator!=(const AnalyticCapabilities& o) const { return !(*this == o); }
};

struct AnalyticCapabilitiesList {
    int32_t value = 0;
    std::vector<AnalyticCapabilities> entries;
    AnalyticCapabilitiesList() = default;
    AnalyticCapabilitiesList(int32_t v, const std::vector<AnalyticCapabilities>& e) : value(v), entries(e) {}
};

// "EventMetadata" elements, in both XML libraries. A read is present only with "Key" and a
// "Type" of 1..8; "Friendly" is optional.
void WriteEventMetadata(TiXmlElement* parent, const EventMetadata& metadata);
void WriteEventMetadata(tinyxml2::XMLElement* parent, const EventMetadata& metadata);
void WriteEventMetadataList(tinyxml2::XMLElement* parent, const std::vector<EventMetadata>& list);
std::optional<EventMetadata> ReadEventMetadata(const TiXmlElement* element);
std::optional<EventMetadata> ReadEventMetadata(const tinyxml2::XMLElement* element);
std::vector<EventMetadata> ReadEventMetadataList(const tinyxml2::XMLElement* parent);

}  // namespace ipcam
