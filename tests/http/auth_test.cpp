// Camera logins against a real server's Digest and Basic authentication (lighttpd mod_auth).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "tests/http/HttpTestSupport.h"

using httptest::Result;

namespace {

const char* const kAddress = "127.0.5.3";
const char* const kUser = "admin";
const char* const kPassword = "s3cret pass";

std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

class AuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string lighttpd = testsupport::FindProgram("lighttpd");
        if (lighttpd.empty()) return;
        root_ = testsupport::MakeTempDir("http-auth");
        for (const char* dir : {"/htdocs", "/htdocs/digest", "/htdocs/basic", "/htdocs/open"})
            mkdir((root_ + dir).c_str(), 0700);
        testsupport::WriteTextFile(root_ + "/htdocs/digest/page.txt", "digest ok");
        testsupport::WriteTextFile(root_ + "/htdocs/basic/page.txt", "basic ok");
        testsupport::WriteTextFile(root_ + "/htdocs/open/page.txt", "open ok");
        std::string ha1 = Md5Hex(std::string(kUser) + ":camera:" + kPassword);
        testsupport::WriteTextFile(root_ + "/htdigest", std::string(kUser) + ":camera:" + ha1 + "\n");
        server_ = new testsupport::PeerProcess;
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            port_ = testsupport::FreeTcpPort(kAddress);
            testsupport::WriteTextFile(root_ + "/lighttpd.conf",
                                       httptest::FillTemplate(httptest::SourcePath("tests/http/lighttpd-auth.conf.in"),
                                                              {{"ROOT", root_},
                                                               {"ADDRESS", kAddress},
                                                               {"PORT", std::to_string(port_)}}));
            started_ = server_->Start({lighttpd, "-D", "-f", root_ + "/lighttpd.conf"}, root_ + "/lighttpd.out") &&
                       server_->WaitForPort(kAddress, port_);
            if (!started_) server_->Stop();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        testsupport::RemoveTree(root_);
    }
    void SetUp() override {
        if (!started_) GTEST_SKIP() << "lighttpd did not start";
    }
    std::string Url(const std::string& path) {
        return "http://" + std::string(kAddress) + ":" + std::to_string(port_) + path;
    }

    static std::string root_;
    static int port_;
    static bool started_;
    static testsupport::PeerProcess* server_;
    httptest::HttpLoop loop_;
};
std::string AuthTest::root_;
int AuthTest::port_ = 0;
bool AuthTest::started_ = false;
testsupport::PeerProcess* AuthTest::server_ = nullptr;

TEST_F(AuthTest, LoginsByKind) {
    struct {
        const char* name;
        const char* path;
        int kind;
        const char* password;
        bool ok;
        const char* body;
    } cases[] = {
        {"digest, kind 2", "/digest/page.txt", 2, kPassword, true, "digest ok"},
        {"digest, any scheme", "/digest/page.txt", 3, kPassword, true, "digest ok"},
        {"digest, wrong password", "/digest/page.txt", 3, "wrong", false, nullptr},
        {"digest, Basic only", "/digest/page.txt", 1, kPassword, false, nullptr},
        {"basic, kind 1", "/basic/page.txt", 1, kPassword, true, "basic ok"},
        {"basic, any scheme", "/basic/page.txt", 3, kPassword, true, "basic ok"},
        {"basic, Digest only", "/basic/page.txt", 2, kPassword, false, nullptr},
        {"no login needed", "/open/page.txt", 3, kPassword, true, "open ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipcam::IHttpChannel* channel =
            loop_.NewChannel("cURL", "AcceptHttpCode=204, AcceptHttpCode=404", PlainCredentials(kUser, c.password),
                             c.kind);
        Result r;
        channel->Execute(Url(c.path), 5, 10, SetupGetRequest, r.OnHeader(), r.OnResponse(), r.OnError());
        ASSERT_TRUE(loop_.RunUntil([&] { return r.Done(); }));
        if (c.ok) {
            EXPECT_EQ(1, r.responses);
            EXPECT_EQ(c.body, r.Body());
        } else {
            EXPECT_EQ(1, r.errors);
            EXPECT_EQ(401, r.code);
        }
    }
}

TEST_F(AuthTest, ChallengeThenSuccessLeavesTheFinalStatus) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", "", PlainCredentials(kUser, kPassword), 2);
    Result r;
    channel->Execute(Url("/digest/page.txt"), 5, 10, SetupGetRequest, r.OnHeader(), r.OnResponse(), r.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return r.Done(); }));
    EXPECT_EQ(1, r.responses);
    int statusLines = 0;
    for (const std::string& line : r.headers) statusLines += line.compare(0, 5, "HTTP/") == 0;
    EXPECT_EQ(2, statusLines);  // the 401 challenge, then the 200
}

TEST_F(AuthTest, CredentialsChangedOnTheChannel) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", "", PlainCredentials("nobody", "x"), 3);
    Result refused;
    channel->Execute(Url("/basic/page.txt"), 5, 10, SetupGetRequest, ipcam::HttpHeaderCallback(),
                     refused.OnResponse(), refused.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return refused.Done(); }));
    EXPECT_EQ(401, refused.code);
    channel->SetCredential(1, kUser);
    channel->SetCredential(2, kPassword);
    Result ok;
    channel->Execute(Url("/basic/page.txt"), 5, 10, SetupGetRequest, ipcam::HttpHeaderCallback(), ok.OnResponse(),
                     ok.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return ok.Done(); }));
    EXPECT_EQ("basic ok", ok.Body());
}

TEST_F(AuthTest, StreamChannelLogsInToo) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("CurlContinuous", "", PlainCredentials(kUser, kPassword), 3);
    std::string received;
    int ends = 0;
    Result error;
    channel->Execute(Url("/digest/page.txt"), 5, 0, ipcam::HttpSetup(), ipcam::HttpHeaderCallback(),
                     [&](const char* d, unsigned int n) {
                         if (n == 1 && d[0] == '\0') ++ends;
                         else received.append(d, n);
                         return false;
                     },
                     error.OnError());
    ASSERT_TRUE(loop_.RunUntil([&] { return ends > 0 || error.Done(); }));
    EXPECT_EQ(1, ends);
    // The challenge's own body may have come through as a chunk too; the page ends the stream.
    EXPECT_NE(std::string::npos, received.find("digest ok"));
}

}  // namespace
