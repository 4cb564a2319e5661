/*
 * Finds, creates and reads TinyXML elements and attributes. Returned pointers refer to nodes owned
 * by the tree they came from, so callers must not delete them.
 */
#include "core/XmlHelpers.h"

#include <cstdint>
#include <cstdlib>

#include <string>

TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name, const char* attribute, int value) {
    if (!parent || !name || !attribute) return nullptr;
    for (TiXmlElement* e = parent->FirstChildElement(name); e; e = e->NextSiblingElement(name)) {
        int v = 0;
        // A child whose attribute is missing or not a number is passed over, not changed.
        if (e->QueryIntAttribute(attribute, &v) == TIXML_SUCCESS && v == value) return e;
    }
    TiXmlElement child(name);
    child.SetAttribute(attribute, value);
    // InsertEndChild stores a clone, so the returned pointer is to the parent's copy and not to
    // the local element.
    return parent->InsertEndChild(child)->ToElement();
}

TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name) {
    if (!parent || !name) return nullptr;
    if (TiXmlElement* e = parent->FirstChildElement(name)) return e;
    TiXmlElement child(name);
    return parent->InsertEndChild(child)->ToElement();
}

// Walks the tree one path level at a time: "a/b" gathers every a under root, then every b under
// those. Earlier entries in found are kept.
void SelectElements(TiXmlElement* root, const char* path, std::vector<TiXmlElement*>& found) {
    if (!root || !path || !*path) return;
    std::vector<std::string> names;
    std::string cur;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            names.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) names.push_back(cur);
    std::vector<TiXmlElement*> level{root};
    for (const std::string& n : names) {
        std::vector<TiXmlElement*> next;
        // An empty name, from a leading or doubled slash, matches nothing and ends the search. A
        // trailing slash adds no name, so "a/" equals "a".
        if (!n.empty()) {
            for (TiXmlElement* e : level)
                for (TiXmlElement* c = e->FirstChildElement(n.c_str()); c; c = c->NextSiblingElement(n.c_str()))
                    next.push_back(c);
        }
        level.swap(next);
        if (level.empty()) return;
    }
    found.insert(found.end(), level.begin(), level.end());
}

bool ReadWholeIntAttribute(const TiXmlElement* element, const char* name, int& value) {
    const char* text = element ? element->Attribute(name) : nullptr;
    if (!text) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // strtoll saturates on overflow, and those limits lie outside the int range, so errno need not
    // be checked. "12 " passes, "12px" does not.
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}
