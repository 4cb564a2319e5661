#include "core/XmlClone.h"

#include <tinyxml.h>

bool CloneChildElement(const TiXmlNode* parent, const char* name, TiXmlElement*& owned) {
    if (!parent || !name) return false;
    const TiXmlNode* child = parent->FirstChild(name);
    if (!child) return false;
    TiXmlNode* copy = child->Clone();
    if (!copy) return false;
    TiXmlElement* element = copy->ToElement();
    if (!element) {
        // A text or comment node of that name is no element to keep.
        delete copy;
        return false;
    }
    delete owned;
    owned = element;
    return true;
}
