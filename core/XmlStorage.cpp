#include "core/XmlStorage.h"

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

bool LoadXmlDocumentFile(TiXmlDocument& document, const char* path) {
    document.ClearError();
    if (!path) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, 0, 0, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    document.SetValue(path);
    // Non-blocking open: a FIFO or device planted under the name must not hang the loop.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

bool LoadXmlFile(TiXmlDocument& document, const char* fileName) {
    if (!fileName) return LoadXmlDocumentFile(document, 0);
    XmlFileLock lock(fileName);
    const std::string side = std::string(fileName) + ".pending";
    // A side file that parses is a save that got as far as the sync: it is the newest content.
    if (LoadXmlDocumentFile(document, side.c_str())) {
        ::rename(side.c_str(), fileName);
        document.SetValue(fileName);
        return true;
    }
    return LoadXmlDocumentFile(document, fileName);
}

bool SaveXmlFile(TiXmlDocument& document, const char* fileName) {
    if (!fileName) {
        ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, ipcam::ErrnoText("create error ", EINVAL));
        return false;
    }
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    const char* text = printer.CStr();
    const size_t length = printer.Size();

    XmlFileLock lock(fileName);
    const std::string side = std::string(fileName) + ".pending";
    std::string error;
    size_t written = 0;
    // Always a fresh file of our own: a leftover side file (or a link planted under its name)
    // is removed first, and the exclusive create refuses anything that appears in between.
    ::unlink(side.c_str());
    int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (fd < 0) {
        error = ipcam::ErrnoText("create error ", errno);
    } else {
        while (written < length) {
            ssize_t n = ::write(fd, text + written, length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = ipcam::ErrnoText("write error ", errno);
                break;
            }
            if (n == 0) break;
            written += static_cast<size_t>(n);
        }
        // The rename must never publish data that is not on disk yet.
        if (error.empty() && written == length && ::fsync(fd) != 0) error = ipcam::ErrnoText("fsync error ", errno);
        if (::close(fd) != 0 && error.empty()) error = ipcam::ErrnoText("close error ", errno);
    }
    if (error.empty() && written < length)
        error = "only wrote " + std::to_string(written) + " of " + std::to_string(length) + " bytes";

    bool result = false;
    if (error.empty()) {
        if (::rename(side.c_str(), fileName) == 0) {
            ipcam::SyncParentDirectory(fileName);
            result = true;
        } else {
            ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE,
                                       ipcam::ErrnoText("Failed to rename .xml.pending to .xml file ", errno));
        }
    } else {
        if (created) ::unlink(side.c_str());
        ipcam::SetXmlDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, error);
    }
    return result;
}
