#pragma once
#include <tinyxml.h>
#include <vector>

// First child name whose attribute reads as the integer value; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name, const char* attribute, int value);
// First child name; created and appended when missing.
TiXmlElement* FindOrAddChild(TiXmlElement* parent, const char* name);
// Appends every element that the '/'-separated path reaches from root.
void SelectElements(TiXmlElement* root, const char* path, std::vector<TiXmlElement*>& found);
// A whole-text decimal attribute (blanks may follow) that fits int; false, value untouched, for
// anything else.
bool ReadWholeIntAttribute(const TiXmlElement* element, const char* name, int& value);
