#pragma once

class TiXmlNode;
class TiXmlElement;

// Replaces the element that owned holds with a deep copy of the parent's first child node of that
// name. False, with owned untouched, when the parent is null, has no such child, or the copy is
// not an element.
bool CloneChildElement(const TiXmlNode* parent, const char* name, TiXmlElement*& owned);
