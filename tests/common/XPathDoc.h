#pragma once
// A printed XML document that xmllint answers XPath questions about (the oracle of the written
// configuration: another parser than the one that wrote it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/PeerProcess.h"

namespace testsupport {

typedef std::vector<std::pair<std::string, std::string>> XPathChecks;  // xpath -> expected result

class XPathDoc {
public:
    explicit XPathDoc(const std::string& text) {
        static int counter = 0;
        path_ = "/tmp/koridu_xpath_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + ".xml";
        WriteTextFile(path_, text);
    }
    ~XPathDoc() { unlink(path_.c_str()); }
    XPathDoc(const XPathDoc&) = delete;
    XPathDoc& operator=(const XPathDoc&) = delete;

    std::string Eval(const std::string& xpath) const {
        std::string out = CommandOutput("xmllint --xpath '" + xpath + "' " + path_ + " 2>/dev/null");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    void Expect(const XPathChecks& checks) const {
        for (const auto& c : checks) EXPECT_EQ(Eval(c.first), c.second) << c.first;
    }
    // The names of the attributes an expression selects ("/a/@*"), in document order.
    std::vector<std::string> AttributeNames(const std::string& xpath) const {
        std::vector<std::string> names;
        const std::string text = Eval(xpath);
        size_t at = 0;
        while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
            const size_t eq = text.find('=', at);
            if (eq == std::string::npos) break;
            names.push_back(text.substr(at, eq - at));
            // Past the quoted value.
            const size_t close = text.find('"', text.find('"', eq) + 1);
            if (close == std::string::npos) break;
            at = close + 1;
        }
        return names;
    }

private:
    std::string path_;
};

}  // namespace testsupport
