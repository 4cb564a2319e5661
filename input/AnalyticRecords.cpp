#include "input/AnalyticRecords.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <tinyxml.h>
#include <tinyxml2.h>

#include "core/Convert.h"

namespace ipcam {
namespace {

// A decimal attribute that fits an int32; false when it is missing or is no such number.
bool ReadInt32(const char* text, int32_t& out) {
    int64_t v = 0;
    if (!text || !TryStoll(v, text)) return false;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ValidMetadataType(const char* text, int32_t& type) { return ReadInt32(text, type) && type >= 1 && type <= 8; }

// Both XML libraries read attributes as C texts (null when missing).
template <typename Element>
std::optional<EventMetadata> ReadMetadata(const Element* element) {
    if (!element) return std::nullopt;
    const char* key = element->Attribute("Key");
    int32_t type = 0;
    if (!key || !ValidMetadataType(element->Attribute("Type"), type)) return std::nullopt;
    const char* friendly = element->Attribute("Friendly");
    return EventMetadata(key, friendly ? friendly : "", type);
}

template <typename T>
bool ListsEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

AnalyticRule::AnalyticRule(int32_t i, std::string n, std::string second, bool enable, std::vector<EventMetadata> meta,
                           std::vector<AnalyticOsd> o, bool only, std::string unique)
    : id(i),
      name(std::move(n)),
      secondName(std::move(second)),
      enableEventMeta(enable),
      eventMetadata(std::move(meta)),
      osd(std::move(o)),
      metadataOnly(only),
      deviceUniqueName(std::move(unique)) {}

bool AnalyticRule::operator==(const AnalyticRule& o) const {
    return id == o.id && name == o.name && secondName == o.secondName && enableEventMeta == o.enableEventMeta &&
           ListsEqual(eventMetadata, o.eventMetadata) && ListsEqual(osd, o.osd) && metadataOnly == o.metadataOnly &&
           std::memcmp(group1, o.group1, sizeof group1) == 0 && std::memcmp(group2, o.group2, sizeof group2) == 0 &&
           deviceUniqueName == o.deviceUniqueName;
}

AnalyticRule AnalyticRule::FromXml(const TiXmlElement* rule) {
    int32_t id = 0;
    const char* name = rule ? rule->Attribute("Name") : nullptr;
    if (!rule || !ReadInt32(rule->Attribute("ID"), id) || !name)
        throw std::invalid_argument("Invalid analytic rule element");
    int32_t flag = 0;
    const bool enable = ReadInt32(rule->Attribute("EnableEventMeta"), flag) && flag == 1;
    const bool only = ReadInt32(rule->Attribute("MetadataOnly"), flag) && flag == 1;

    std::vector<AnalyticOsd> osd;
    for (const TiXmlElement* e = rule->FirstChildElement("OSD"); e; e = e->NextSiblingElement("OSD")) {
        AnalyticOsd o;
        if (!ReadInt32(e->Attribute("ID"), o.id) || !ReadInt32(e->Attribute("BackgroundOpacity"), o.backgroundOpacity) ||
            !ReadInt32(e->Attribute("BackgroundColor"), o.backgroundColor) ||
            !ReadInt32(e->Attribute("BorderOpacity"), o.borderOpacity) ||
            !ReadInt32(e->Attribute("BorderColor"), o.borderColor))
            throw std::invalid_argument("Invalid analytic rule OSD elemet");
        osd.push_back(o);
    }
    std::vector<EventMetadata> meta;
    for (const TiXmlElement* e = rule->FirstChildElement("EventMetadata"); e;
         e = e->NextSiblingElement("EventMetadata")) {
        if (std::optional<EventMetadata> m = ReadEventMetadata(e)) meta.push_back(std::move(*m));
    }
    const char* unique = rule->Attribute("DeviceUniqueName");
    return AnalyticRule(id, name, std::string(), enable, std::move(meta), std::move(osd), only,
                        unique ? unique : "");
}

bool AnyValueEquals(const AnalyticParameter& a, const AnalyticParameter& b) {
    if (a.name != b.name) return false;
    const boost::any& x = a.value;
    const boost::any& y = b.value;
    if (x.empty() || y.empty() || x.type() != y.type()) return false;
    if (const auto* r = boost::any_cast<SGenericRectangle<int>>(&x)) {
        const auto* s = boost::any_cast<SGenericRectangle<int>>(&y);
        return r->left == s->left && r->top == s->top && r->right == s->right && r->bottom == s->bottom;
    }
    if (const auto* t = boost::any_cast<std::string>(&x)) return *t == *boost::any_cast<std::string>(&y);
    if (const auto* p = boost::any_cast<SPointBase<int>>(&x)) {
        const auto* q = boost::any_cast<SPointBase<int>>(&y);
        return p->x == q->x && p->y == q->y;
    }
    if (const auto* i = boost::any_cast<int32_t>(&x)) return *i == *boost::any_cast<int32_t>(&y);
    if (const auto* d = boost::any_cast<double>(&x)) return *d == *boost::any_cast<double>(&y);
    return false;
}

AnalyticEventRecord::AnalyticEventRecord(int32_t a, int32_t b, int32_t c, int32_t rule, int32_t act, int64_t t,
                                         const std::vector<std::vector<AnalyticParameter>>& p)
    : ruleId(rule), active(act), time(t), parameters(p) {
    leading[0] = a;
    leading[1] = b;
    leading[2] = c;
}

bool AnalyticEventRecord::operator==(const AnalyticEventRecord& o) const {
    if (leading[0] != o.leading[0] || leading[1] != o.leading[1] || leading[2] != o.leading[2] ||
        ruleId != o.ruleId || active != o.active || time != o.time || parameters.size() != o.parameters.size())
        return false;
    for (size_t g = 0; g < parameters.size(); ++g) {
        if (parameters[g].size() != o.parameters[g].size()) return false;
        for (size_t i = 0; i < parameters[g].size(); ++i)
            if (!AnyValueEquals(parameters[g][i], o.parameters[g][i])) return false;
    }
    return true;
}

AnalyticCapabilities::AnalyticCapabilities(const int32_t (&v)[5], const std::vector<AnalyticRule>& r, int32_t after,
                                           const std::string& t1, const std::string& t2, const int32_t (&t)[6])
    : rules(r), afterRules(after), text1(t1), text2(t2) {
    std::memcpy(values, v, sizeof values);
    std::memcpy(tail, t, sizeof tail);
}

bool AnalyticCapabilities::operator==(const AnalyticCapabilities& o) const {
    return values[0] == o.values[0] && values[1] == o.values[1] && values[2] == o.values[2] &&
           values[3] == o.values[3] && afterRules == o.afterRules && ListsEqual(rules, o.rules);
}

void WriteEventMetadata(TiXmlElement* parent, const EventMetadata& metadata) {
    if (!parent) return;
    TiXmlElement element("EventMetadata");
    element.SetAttribute("Key", metadata.key);
    element.SetAttribute("Friendly", metadata.friendly);
    element.SetAttribute("Type", metadata.type);
    parent->InsertEndChild(element);
}

void WriteEventMetadata(tinyxml2::XMLElement* parent, const EventMetadata& metadata) {
    if (!parent) return;
    tinyxml2::XMLElement* element = parent->GetDocument()->NewElement("EventMetadata");
    element->SetAttribute("Key", metadata.key.c_str());
    element->SetAttribute("Friendly", metadata.friendly.c_str());
    element->SetAttribute("Type", metadata.type);
    parent->InsertEndChild(element);
}

void WriteEventMetadataList(tinyxml2::XMLElement* parent, const std::vector<EventMetadata>& list) {
    for (const EventMetadata& m : list) WriteEventMetadata(parent, m);
}

std::optional<EventMetadata> ReadEventMetadata(const TiXmlElement* element) { return ReadMetadata(element); }
std::optional<EventMetadata> ReadEventMetadata(const tinyxml2::XMLElement* element) { return ReadMetadata(element); }

std::vector<EventMetadata> ReadEventMetadataList(const tinyxml2::XMLElement* parent) {
    std::vector<EventMetadata> list;
    if (!parent) return list;
    for (const tinyxml2::XMLElement* e = parent->FirstChildElement("EventMetadata"); e;
         e = e->NextSiblingElement("EventMetadata")) {
        if (std::optional<EventMetadata> m = ReadEventMetadata(e)) list.push_back(std::move(*m));
    }
    return list;
}

}  // namespace ipcam
