#pragma once
#include <tinyxml.h>

#include <string>

// XML files of the module and the one rule every parsed document obeys: elements nest at most
// kXmlMaxParseDepth levels (the root is level 1). Markup deeper than that (an element, comment,
// CDATA section or declaration inside an element at the last level) fails the whole document with
// error id 17 before the reader descends, so no input can run the recursive reader out of stack.
// Parse host documents, camera page blocks and files only through ParseXmlText / LoadXmlFile,
// never with TiXmlDocument::Parse or LoadFile directly.

namespace ipcam {
constexpr int kXmlMaxParseDepth = 100;
constexpr int kXmlErrorNestedTooDeeply = 17;
extern const char* const kXmlNestedTooDeeplyText;  // "Elements nested too deeply (...)."

// True when the reader, parsing text, would meet markup deeper than maxDepth before it stops on
// its own (a document the reader rejects earlier is left to report its own error).
bool XmlNestingExceeded(const char* text, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING,
                        int maxDepth = kXmlMaxParseDepth);

// Puts the document into the failed state with the given id and text and no position.
void SetXmlDocumentError(TiXmlDocument& document, int id, const std::string& text);
}  // namespace ipcam

// Parses text into the document as TiXmlDocument::Parse does, under the nesting rule.
// True when the document parsed without error.
bool ParseXmlText(TiXmlDocument& document, const char* text, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
bool ParseXmlText(TiXmlDocument& document, const std::string& text,
                  TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

// Loads one file as TiXmlDocument::LoadFile does (same error ids), under the nesting rule. No
// side file, no name lock; only regular files are read.
bool LoadXmlDocumentFile(TiXmlDocument& document, const char* path);

// Scoped lock on one file name (exact bytes, no path normalising), shared by every thread of the
// process. Not re-entrant: a thread holding a name must not ask for it again.
class XmlFileLock {
public:
    explicit XmlFileLock(const char* fileName);
    explicit XmlFileLock(const std::string& fileName);
    ~XmlFileLock();
    XmlFileLock(const XmlFileLock&) = delete;
    XmlFileLock& operator=(const XmlFileLock&) = delete;

private:
    void Acquire();
    std::string name_;
};

// Loads fileName + ".pending" when it parses (and renames it over fileName), else fileName.
// On false the document holds the reader's error.
bool LoadXmlFile(TiXmlDocument& document, const char* fileName);

// Writes the printed document to fileName + ".pending" (fresh file, mode 0600, symlinks refused),
// syncs it and renames it over fileName. On any failure the old file stays, the result is false
// and the document's error id (2) and description say why ("create error 2 - ..." and so on).
bool SaveXmlFile(TiXmlDocument& document, const char* fileName);
