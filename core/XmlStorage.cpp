#include "core/XmlStorage.h"

#include <stdio.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"

namespace ipcam {

const char* const kXmlNestedTooDeeplyText =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";

namespace {

// The document's error fields are private in the stock reader and it has no entry for our own
// error id; an explicit instantiation may name private members, which gives us pointers to them.
template <typename Tag, typename Tag::type Member>
struct MemberPointer {
    friend typename Tag::type Get(Tag) { return Member; }
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-template-friend"
struct DocErrorFlag {
    typedef bool TiXmlDocument::*type;
    friend type Get(DocErrorFlag);
};
struct DocErrorId {
    typedef int TiXmlDocument::*type;
    friend type Get(DocErrorId);
};
struct DocErrorDesc {
    typedef TIXML_STRING TiXmlDocument::*type;
    friend type Get(DocErrorDesc);
};
struct DocErrorLocation {
    typedef TiXmlCursor TiXmlDocument::*type;
    friend type Get(DocErrorLocation);
};
#pragma GCC diagnostic pop
template struct MemberPointer<DocErrorFlag, &TiXmlDocument::error>;
template struct MemberPointer<DocErrorId, &TiXmlDocument::errorId>;
template struct MemberPointer<DocErrorDesc, &TiXmlDocument::errorDesc>;
template struct MemberPointer<DocErrorLocation, &TiXmlDocument::errorLocation>;

// The reader's own lexing steps, so the depth scan splits the text exactly as the reader will
// (entities, multi-byte sequences and byte-order marks can hide '<', '>' and quotes from it).
struct Lex : public TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

// The reader stops at the first NUL, but a multi-byte lead byte just before it makes it step
// past; NUL padding keeps that step inside the buffer.
const size_t kPadding = 8;

enum MarkupKind { kNotMarkup, kDeclaration, kComment, kCData, kUnknown, kElement };

// Which node the reader would make of the markup at p.
MarkupKind Classify(const char* p, TiXmlEncoding encoding) {
    p = Lex::SkipWhiteSpace(p, encoding);
    if (!p || !*p || *p != '<') return kNotMarkup;
    if (Lex::StringEqual(p, "<?xml", true, encoding)) return kDeclaration;
    if (Lex::StringEqual(p, "<!--", false, encoding)) return kComment;
    if (Lex::StringEqual(p, "<![CDATA[", false, encoding)) return kCData;
    if (Lex::StringEqual(p, "<!", false, encoding)) return kUnknown;
    if (Lex::IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') return kElement;
    return kUnknown;
}

// Runs the reader's own parse of a node that holds no markup of its own.
const char* SkipLeafNode(MarkupKind kind, const char* p, TiXmlEncoding encoding, std::string* declEncoding) {
    switch (kind) {
    case kDeclaration: {
        TiXmlDeclaration node;
        p = node.Parse(p, 0, encoding);
        if (declEncoding) *declEncoding = node.Encoding();
        return p;
    }
    case kComment: {
        TiXmlComment node;
        return node.Parse(p, 0, encoding);
    }
    case kCData: {
        TiXmlText node("");
        node.SetCDATA(true);
        return node.Parse(p, 0, encoding);
    }
    case kUnknown: {
        TiXmlUnknown node;
        return node.Parse(p, 0, encoding);
    }
    default:
        return 0;
    }
}

// The start tag at p, as the reader's element parse reads it. Null where the reader fails.
const char* ScanStartTag(const char* p, TiXmlEncoding encoding, std::string& endTag, bool& empty) {
    p = Lex::SkipWhiteSpace(p, encoding);
    if (!p || !*p || *p != '<') return 0;
    p = Lex::SkipWhiteSpace(p + 1, encoding);
    std::string name;
    p = Lex::ReadName(p, &name, encoding);
    if (!p || !*p) return 0;
    endTag = "</";
    endTag += name;
    std::vector<std::string> attributes;
    for (;;) {
        p = Lex::SkipWhiteSpace(p, encoding);
        if (!p || !*p) return 0;
        if (*p == '/') {
            ++p;
            if (*p != '>') return 0;
            empty = true;
            return p + 1;
        }
        if (*p == '>') {
            empty = false;
            return p + 1;
        }
        TiXmlAttribute attribute;
        p = attribute.Parse(p, 0, encoding);
        if (!p || !*p) return 0;
        for (size_t i = 0; i < attributes.size(); ++i)
            if (attributes[i] == attribute.NameTStr()) return 0;  // the reader refuses doubles
        attributes.push_back(attribute.NameTStr());
    }
}

// Walks one top-level element and everything in it without recursion. Returns where the reader
// would go on at the top level, or null when it stops (tooDeep says whether on our rule).
const char* ScanElementTree(const char* p, TiXmlEncoding encoding, int maxDepth, bool& tooDeep) {
    std::vector<std::string> open;  // end tags of the open elements, root first
    for (;;) {
        std::string endTag;
        bool empty = false;
        p = ScanStartTag(p, encoding, endTag, empty);
        if (!p) return 0;
        if (empty) {
            if (open.empty()) return p;
        } else {
            open.push_back(endTag);
        }
        // The content of the innermost open element, until a child element starts.
        bool childElement = false;
        while (!childElement) {
            const char* withWhiteSpace = p;
            p = Lex::SkipWhiteSpace(p, encoding);
            if (!p || !*p) return 0;
            if (*p != '<') {
                TiXmlText text("");
                p = text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : withWhiteSpace, 0, encoding);
                if (!p) return 0;
                continue;
            }
            if (Lex::StringEqual(p, "</", false, encoding)) {
                const std::string& expected = open.back();
                if (!Lex::StringEqual(p, expected.c_str(), false, encoding)) return 0;
                p = Lex::SkipWhiteSpace(p + expected.size(), encoding);
                if (!p || *p != '>') return 0;
                ++p;
                open.pop_back();
                if (open.empty()) return p;
                continue;
            }
            // Markup inside the innermost element: its level is one below it.
            if (static_cast<int>(open.size()) + 1 > maxDepth) {
                tooDeep = true;
                return 0;
            }
            MarkupKind kind = Classify(p, encoding);
            if (kind == kElement) {
                childElement = true;
            } else {
                p = SkipLeafNode(kind, p, encoding, 0);
                if (!p) return 0;
            }
        }
    }
}

bool ScanDocument(const char* p, TiXmlEncoding encoding, int maxDepth) {
    if (!p || !*p) return false;
    if (encoding == TIXML_ENCODING_UNKNOWN) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        if (u[0] == 0xefU && u[1] == 0xbbU && u[2] == 0xbfU) encoding = TIXML_ENCODING_UTF8;
    }
    p = Lex::SkipWhiteSpace(p, encoding);
    bool tooDeep = false;
    while (p && *p) {
        MarkupKind kind = Classify(p, encoding);
        if (kind == kNotMarkup) break;
        std::string declEncoding;
        if (kind == kElement) {
            p = ScanElementTree(p, encoding, maxDepth, tooDeep);
            if (tooDeep) return true;
        } else {
            p = SkipLeafNode(kind, p, encoding, &declEncoding);
            // A top-level declaration fixes the encoding as the reader does.
            if (kind == kDeclaration && encoding == TIXML_ENCODING_UNKNOWN) {
                if (declEncoding.empty() || Lex::StringEqual(declEncoding.c_str(), "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                    Lex::StringEqual(declEncoding.c_str(), "UTF8", true, TIXML_ENCODING_UNKNOWN))
                    encoding = TIXML_ENCODING_UTF8;
                else
                    encoding = TIXML_ENCODING_LEGACY;
            }
        }
        if (!p) break;
        p = Lex::SkipWhiteSpace(p, encoding);
    }
    return false;
}

// text is followed by at least kPadding NUL bytes.
bool ParsePadded(TiXmlDocument& document, const char* text, TiXmlEncoding encoding) {
    document.ClearError();
    if (text && *text && ScanDocument(text, encoding, kXmlMaxParseDepth)) {
        SetXmlDocumentError(document, kXmlErrorNestedTooDeeply, kXmlNestedTooDeeplyText);
        return false;
    }
    document.Parse(text, 0, encoding);
    return !document.Error();
}

std::string ErrnoText(const char* what, int error) {
    std::string text(what);
    text += std::to_string(error);
    text += " - ";
    text += std::strerror(error);
    return text;
}

// Makes a finished rename durable; failures only cost durability, never the file.
void SyncParentDirectory(const std::string& fileName) {
    std::string dir;
    size_t slash = fileName.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir = fileName.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Names being loaded or saved right now, process-wide.
struct NameSet {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> names;
};

NameSet& Names() {
    static NameSet names;
    return names;
}

// Larger files are not configuration: refuse them instead of exhausting a 32-bit process.
const off_t kMaxXmlFileSize = 64 * 1024 * 1024;

const char kSideSuffix[] = ".pending";
const char kPreviousSuffix[] = ".prev";
// Set-aside copies are numbered up to this; beyond it the file is left where it is.
const int kMaxSetAsideNames = 1000;

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The path a chain of symbolic links ends at (which need not exist yet); the name itself when it
// is no link, and also when the chain loops or is too long (the save then replaces the link).
std::string FinalTarget(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return name;
        std::string next(target, static_cast<size_t>(n));
        if (next[0] != '/') {
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
        }
        path = next;
    }
    return name;
}

// Moves path to the first free name of path.bad, path.bad.1, ... without ever replacing one.
XmlLoadReport::MovedAside MoveAside(const std::string& path) {
    XmlLoadReport::MovedAside moved;
    moved.from = path;
    for (int n = 0; n < kMaxSetAsideNames; ++n) {
        const std::string to = path + ".bad" + (n ? "." + std::to_string(n) : std::string());
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: the name lock keeps our own saves away.
            if (PathExists(to)) continue;
            rc = ::rename(path.c_str(), to.c_str());
        }
        if (rc == 0) {
            moved.to = to;
            moved.error = 0;
            SyncParentDirectory(path);
            return moved;
        }
        if (errno != EEXIST) {
            moved.to = to;
            moved.error = errno;
            return moved;
        }
    }
    moved.error = EEXIST;
    return moved;
}

// Keeps the file as it is now under its ".prev" name, for when a later copy does not load. A
// second name for the same data (nothing is copied); where the file system has none, no copy
// is kept.
void KeepPrevious(const std::string& file) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string prev = file + kPreviousSuffix;
    const std::string fresh = prev + ".new";
    ::unlink(fresh.c_str());
    if (::link(file.c_str(), fresh.c_str()) != 0) return;
    if (::rename(fresh.c_str(), prev.c_str()) != 0) ::unlink(fresh.c_str());
}

}  // namespace

bool XmlNestingExceeded(const char* text, TiXmlEncoding encoding, int maxDepth) {
    if (!text || !*text) return false;
    size_t length = std::strlen(text);
    std::string padded;
    padded.reserve(length + kPadding);
    padded.assign(text, length);
    padded.append(kPadding, '\0');
    return ScanDocument(padded.c_str(), encoding, maxDepth);
}

void SetXmlDocumentError(TiXmlDocument& document, int id, const std::string& text) {
    document.*Get(DocErrorFlag()) = true;
    document.*Get(DocErrorId()) = id;
    document.*Get(DocErrorDesc()) = text;
    (document.*Get(DocErrorLocation())).Clear();
}

}  // namespace ipcam

bool ParseXmlText(TiXmlDocument& document, const char* text, TiXmlEncoding encoding) {
    size_t length = text ? std::strlen(text) : 0;
    std::string padded;
    padded.reserve(length + ipcam::kPadding);
    if (text) padded.assign(text, length);
    padded.append(ipcam::kPadding, '\0');
    return ipcam::ParsePadded(document, padded.c_str(), encoding);
}

bool ParseXmlText(TiXmlDocument& document, const std::string& text, TiXmlEncoding encoding) {
    return ParseXmlText(document, text.c_str(), encoding);
}

bool LoadXmlDocumentFile(TiXmlDocument& document, const char* path, bool noFollow, bool whole) {
    document.ClearError();
    if (!path) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    document.SetValue(path);
    // Non-blocking open: a FIFO or device planted under the name must not hang the loop.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ipcam::kMaxXmlFileSize) {
        ::close(fd);
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    document.Clear();
    if (st.st_size <= 0) {
        ::close(fd);
        document.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    std::string buffer(length + ipcam::kPadding, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::read(fd, &buffer[got], length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != length) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    // The reader stops at a NUL: a file the file system left with zeros after a torn write
    // could pass for a short document.
    if (whole && std::memchr(buffer.data(), '\0', length)) {
        document.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    // Line ends become LF, as the reader's own file loader does; the text ends at the first NUL.
    char* q = &buffer[0];
    for (const char* p = buffer.c_str(); *p;) {
        if (*p == '\r') {
            *q++ = '\n';
            ++p;
            if (*p == '\n') ++p;
        } else {
            *q++ = *p++;
        }
    }
    std::memset(q, 0, ipcam::kPadding);
    return ipcam::ParsePadded(document, buffer.c_str(), TIXML_DEFAULT_ENCODING);
}

XmlFileLock::XmlFileLock(const char* fileName) : name_(fileName ? fileName : "") { Acquire(); }

XmlFileLock::XmlFileLock(const std::string& fileName) : name_(fileName) { Acquire(); }

void XmlFileLock::Acquire() {
    ipcam::NameSet& set = ipcam::Names();
    std::unique_lock<std::mutex> lock(set.mutex);
    set.released.wait(lock, [&] { return set.names.count(name_) == 0; });
    set.names.insert(name_);
}

XmlFileLock::~XmlFileLock() {
    ipcam::NameSet& set = ipcam::Names();
    {
        std::lock_guard<std::mutex> lock(set.mutex);
        set.names.erase(name_);
    }
    set.released.notify_all();
}

bool LoadXmlFile(TiXmlDocument& document, const char* fileName, const XmlFileCheck& check, XmlLoadReport* report) {
    XmlLoadReport spare;
    XmlLoadReport& r = report ? *report : spare;
    r = XmlLoadReport();
    if (!fileName) return LoadXmlDocumentFile(document, 0);
    XmlFileLock lock(fileName);
    const std::string file = ipcam::FinalTarget(fileName);
    const std::string side = file + ipcam::kSideSuffix;
    auto taken = [&](TiXmlDocument& doc, const std::string& path, bool noFollow, bool whole) {
        return LoadXmlDocumentFile(doc, path.c_str(), noFollow, whole) && (!check || check(doc));
    };

    // A side file is a save that got as far as its sync, or whatever else was left under its
    // name: only a whole document that passes the check replaces the file.
    if (ipcam::PathExists(side)) {
        if (taken(document, side, true, true)) {
            // Only a file that loads is worth keeping as the last good copy.
            TiXmlDocument current;
            if (taken(current, file, false, false)) ipcam::KeepPrevious(file);
            ::rename(side.c_str(), file.c_str());
            ipcam::SyncParentDirectory(file);
            document.SetValue(fileName);
            r.loadedFrom = side;
            return true;
        }
        r.moved.push_back(ipcam::MoveAside(side));
    }

    if (taken(document, file, false, false)) {
        r.loadedFrom = file;
        return true;
    }
    const bool fileExists = ipcam::PathExists(file);
    TiXmlDocument previous;
    const std::string prev = file + ipcam::kPreviousSuffix;
    const bool fromPrevious = ipcam::PathExists(prev) && taken(previous, prev, true, false);
    if (fileExists) {
        XmlLoadReport::MovedAside moved = ipcam::MoveAside(file);
        r.unloadableKept = moved.error != 0;
        r.moved.push_back(moved);
    }
    if (!fromPrevious) {
        // A file that parses but fails the check still counts as not loaded.
        if (!document.Error()) ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, "not the expected document");
        return false;
    }
    document = previous;
    document.SetValue(fileName);
    r.loadedFrom = prev;
    r.fromPrevious = true;
    return true;
}

bool SaveXmlFile(TiXmlDocument& document, const char* fileName, XmlSaveFailure* failure) {
    XmlSaveFailure spare;
    XmlSaveFailure& f = failure ? *failure : spare;
    f = XmlSaveFailure();
    if (!fileName) {
        f.step = XmlSaveFailure::kCreate;
        f.error = EINVAL;
        ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, ipcam::ErrnoText("create error ", EINVAL));
        return false;
    }
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    // The same filter as every document to the host: camera and host texts end up in attributes
    // and element texts, and a file the module cannot read back would cost every device.
    const std::string text = ipcam::WellFormedXmlDocument(printer.Str());
    {
        TiXmlDocument back;
        if (!ParseXmlText(back, text)) {
            f.step = XmlSaveFailure::kReadBack;
            ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE,
                                       std::string("printed document does not read back: ") + back.ErrorDesc());
            return false;
        }
    }
    const size_t length = text.size();

    XmlFileLock lock(fileName);
    const std::string file = ipcam::FinalTarget(fileName);
    const std::string side = file + ipcam::kSideSuffix;
    std::string error;
    size_t written = 0;
    // Always a fresh file of our own: a leftover side file (or a link planted under its name)
    // is removed first, and the exclusive create refuses anything that appears in between.
    ::unlink(side.c_str());
    int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (fd < 0) {
        f = {XmlSaveFailure::kCreate, errno};
        error = ipcam::ErrnoText("create error ", errno);
    } else {
        while (written < length) {
            ssize_t n = ::write(fd, text.data() + written, length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                f = {XmlSaveFailure::kWrite, errno};
                error = ipcam::ErrnoText("write error ", errno);
                break;
            }
            if (n == 0) break;
            written += static_cast<size_t>(n);
        }
        // The rename must never publish data that is not on disk yet.
        if (error.empty() && written == length && ::fsync(fd) != 0) {
            f = {XmlSaveFailure::kSync, errno};
            error = ipcam::ErrnoText("fsync error ", errno);
        }
        if (::close(fd) != 0 && error.empty()) {
            f = {XmlSaveFailure::kClose, errno};
            error = ipcam::ErrnoText("close error ", errno);
        }
    }
    if (error.empty() && written < length) {
        f = {XmlSaveFailure::kShortWrite, 0};
        error = "only wrote " + std::to_string(written) + " of " + std::to_string(length) + " bytes";
    }

    bool result = false;
    if (error.empty()) {
        ipcam::KeepPrevious(file);
        if (::rename(side.c_str(), file.c_str()) == 0) {
            ipcam::SyncParentDirectory(file);
            result = true;
        } else {
            f = {XmlSaveFailure::kRename, errno};
            ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE,
                                       ipcam::ErrnoText("Failed to rename .xml.pending to .xml file ", errno));
        }
    } else {
        if (created) ::unlink(side.c_str());
        ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, error);
    }
    return result;
}
