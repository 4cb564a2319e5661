#pragma once
#include <tinyxml.h>

#include <functional>
#include <string>
#include <vector>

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
// side file, no name lock; only regular files are read. With noFollow a symbolic link is not
// followed; with whole a file the reader would not read to its end (a NUL byte in it) fails.
bool LoadXmlDocumentFile(TiXmlDocument& document, const char* path, bool noFollow = false, bool whole = false);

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

// Whether a parsed document is the kind of file the caller keeps; an empty check takes any
// document that parses.
typedef std::function<bool(const TiXmlDocument&)> XmlFileCheck;

// What a load did besides reading.
struct XmlLoadReport {
    struct MovedAside {
        std::string from, to;  // to is empty when no free name was found
        int error = 0;         // errno when it could not be moved
    };
    std::vector<MovedAside> moved;
    std::string loadedFrom;        // the file the document came from
    bool fromPrevious = false;     // the file did not load, its last good copy did
    bool unloadableKept = false;   // a file that does not load is still in place: never write over it
};

// A file named by a symbolic link is read and written at the link's final target, and its side
// file (".pending"), last good copy (".prev") and set-aside copies (".bad", ".bad.1", ...) lie
// beside that target.
//
// Loads, in this order: the side file, opened without following links and read whole, when it
// passes the check (it then replaces the file, whose content is kept as ".prev"); the file; its
// ".prev". A side file that exists but is not taken, and a file that does not load, are moved to
// the first free ".bad" name (never over an earlier one). On false the document holds the file's
// error.
bool LoadXmlFile(TiXmlDocument& document, const char* fileName, const XmlFileCheck& check = XmlFileCheck(),
                 XmlLoadReport* report = nullptr);

// Why a save failed: the step and its errno (0 where there is none).
struct XmlSaveFailure {
    enum Step { kNone, kReadBack, kCreate, kWrite, kSync, kClose, kShortWrite, kRename };
    Step step = kNone;
    int error = 0;
    bool operator==(const XmlSaveFailure& other) const { return step == other.step && error == other.error; }
    bool operator!=(const XmlSaveFailure& other) const { return !(*this == other); }
};

// Prints the document with the same filter as every document to the host (invalid UTF-8 and
// characters XML does not allow become '?') and refuses text the module could not read back.
// Then writes it to the side file (fresh file, mode 0600, links refused), syncs it, keeps the
// current file as ".prev" and renames the side file over the file. On any failure the old file
// stays, the result is false and the document's error id (2) and description say why ("create
// error 2 - ..." and so on).
bool SaveXmlFile(TiXmlDocument& document, const char* fileName, XmlSaveFailure* failure = nullptr);
