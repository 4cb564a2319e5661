#pragma once
#include <tinyxml.h>
#include <vector>

// First child name whose attribute reads as the integer value; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name, const char* attribute, int value);
// First child name; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name);
// A whole decimal attribute (blanks around it allowed) that fits int; false, with the value
// untouched, when it is absent, empty, not a number or out of range.
bool ReadWholeIntAttribute(const TiXmlElement* element, const char* name, int& value);
// Appends every element that the '/'-separated path reaches from root.
void SelectElements(TiXmlElement* root, const char* path, std::vector<TiXmlElement*>& found);
