#pragma once
#include <tinyxml.h>
#include <vector>

#include "core/Convert.h"

// First child name whose attribute reads as the integer value; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name, const char* attribute, int value);
// First child name; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name);
// Appends every element that the '/'-separated path reaches from root.
void SelectElements(TiXmlElement* root, const char* path, std::vector<TiXmlElement*>& found);
// The int attribute name of element read under policy; false (value untouched) when the element
// or the attribute is missing or the text is refused.
bool ReadIntAttribute(const TiXmlElement* element, const char* name, IntPolicy policy, int& value);
// Host attributes: the whole-integer policy (blanks may follow the number).
inline bool ReadWholeIntAttribute(const TiXmlElement* element, const char* name, int& value) {
    return ReadIntAttribute(element, name, IntPolicy::kWhole, value);
}
