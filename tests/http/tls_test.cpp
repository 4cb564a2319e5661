// HTTPS to cameras: verification that is never switched off, the per-camera CA file, HTTP/1.1
// against a server offering HTTP/2, redirects between schemes. nginx with certificates from a
// CA made by openssl for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/bind/bind.hpp>

#include "tests/common/RecordCapture.h"
#include "tests/http/HttpTestSupport.h"

using httptest::Result;

namespace {

const char* const kAddress = "127.0.5.2";

bool Openssl(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunCommand(argv, log) == 0;
}

// A key and a certificate signed by the test CA, for the given subjectAltName.
bool MakeCertificate(const std::string& root, const std::string& name, const std::string& altName) {
    const std::string log = root + "/openssl.log";
    testsupport::WriteTextFile(root + "/" + name + ".ext",
                               "subjectAltName=" + altName +
                                   "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n");
    return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    root + "/" + name + ".key", "-out", root + "/" + name + ".csr", "-subj", "/CN=" + name},
                   log) &&
           Openssl({"x509", "-req", "-in", root + "/" + name + ".csr", "-CA", root + "/ca.pem", "-CAkey",
                    root + "/ca.key", "-CAcreateserial", "-days", "2", "-out", root + "/" + name + ".pem", "-extfile",
                    root + "/" + name + ".ext"},
                   log);
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string nginx = testsupport::FindProgram("nginx");
        if (nginx.empty()) return;
        root_ = testsupport::MakeTempDir("http-tls");
        mkdir((root_ + "/tmp").c_str(), 0700);
        const std::string log = root_ + "/openssl.log";
        bool certificates =
            Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     root_ + "/ca.key", "-out", root_ + "/ca.pem", "-days", "2", "-subj", "/CN=Camera Test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                    log) &&
            MakeCertificate(root_, "camera", std::string("IP:") + kAddress) &&
            MakeCertificate(root_, "other", "DNS:othercam.example");
        if (!certificates) return;
        server_ = new testsupport::PeerProcess;
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            tlsPort_ = testsupport::FreeTcpPort(kAddress);
            wrongPort_ = testsupport::FreeTcpPort(kAddress);
            httpPort_ = testsupport::FreeTcpPort(kAddress);
            if (tlsPort_ == wrongPort_ || wrongPort_ == httpPort_ || tlsPort_ == httpPort_) continue;
            testsupport::WriteTextFile(root_ + "/nginx.conf",
                                       httptest::FillTemplate(httptest::SourcePath("tests/http/nginx-tls.conf.in"),
                                                              {{"ROOT", root_},
                                                               {"ADDRESS", kAddress},
                                                               {"TLS_PORT", std::to_string(tlsPort_)},
                                                               {"WRONG_PORT", std::to_string(wrongPort_)},
                                                               {"HTTP_PORT", std::to_string(httpPort_)}}));
            started_ = server_->Start({nginx, "-p", root_, "-c", root_ + "/nginx.conf", "-e", root_ + "/error.log"},
                                      root_ + "/nginx.out") &&
                       server_->WaitForPort(kAddress, tlsPort_) && server_->WaitForPort(kAddress, wrongPort_) &&
                       server_->WaitForPort(kAddress, httpPort_);
            if (!started_) server_->Stop();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        testsupport::RemoveTree(root_);
    }
    void SetUp() override {
        if (!started_) GTEST_SKIP() << "nginx or openssl did not start";
    }
    static std::string Https(const std::string& path, int port = 0) {
        return "https://" + std::string(kAddress) + ":" + std::to_string(port ? port : tlsPort_) + path;
    }
    static std::string Http(const std::string& path) {
        return "http://" + std::string(kAddress) + ":" + std::to_string(httpPort_) + path;
    }
    static std::string CaOption() { return "AcceptHttpCode=204, AcceptHttpCode=404, TlsCaFile=" + root_ + "/ca.pem"; }
    void Run(ipcam::IHttpChannel* channel, const std::string& url, Result& r,
             const ipcam::HttpSetup& setup = SetupGetRequest) {
        channel->Execute(url, 5, 10, setup, r.OnHeader(), r.OnResponse(), r.OnError());
        ASSERT_TRUE(loop_.RunUntil([&] { return r.Done(); })) << url;
    }

    static std::string root_;
    static int tlsPort_, wrongPort_, httpPort_;
    static bool started_;
    static testsupport::PeerProcess* server_;
    testsupport::RecordCapture capture_;
    httptest::HttpLoop loop_;
};
std::string TlsTest::root_;
int TlsTest::tlsPort_ = 0;
int TlsTest::wrongPort_ = 0;
int TlsTest::httpPort_ = 0;
bool TlsTest::started_ = false;
testsupport::PeerProcess* TlsTest::server_ = nullptr;

TEST_F(TlsTest, CameraCertificateAcceptedWithItsCaFile) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", CaOption());
    Result r;
    Run(channel, Https("/hello"), r);
    ASSERT_EQ(1, r.responses) << r.code;
    EXPECT_EQ("hello tls", r.Body());
    // The server offers HTTP/2; the channel speaks HTTP/1.1.
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n", r.headers.front());
}

TEST_F(TlsTest, WithoutTheCaFileTheResultIs60AndALevel75Line) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", "AcceptHttpCode=204, AcceptHttpCode=404");
    Result r;
    Run(channel, Https("/hello"), r);
    EXPECT_EQ(1, r.errors);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, r.code);
    EXPECT_TRUE(capture_.HasLog("TLS certificate not accepted", 75));
    EXPECT_TRUE(capture_.HasLog("TlsCaFile", 75));

    // Set on the channel afterwards, the same camera is accepted.
    channel->SetTlsCaFile(root_ + "/ca.pem");
    Result ok;
    Run(channel, Https("/hello"), ok);
    EXPECT_EQ("hello tls", ok.Body());
}

TEST_F(TlsTest, CertificateForAnotherNameGives60) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", CaOption());
    Result r;
    Run(channel, Https("/", wrongPort_), r);
    EXPECT_EQ(1, r.errors);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, r.code);
    EXPECT_TRUE(capture_.HasLog("TLS certificate not accepted", 75));
}

TEST_F(TlsTest, AnHttp2StatusLineStillReadsAsItsStatus) {
    // A set-up may ask for HTTP/2 (the RTSP tunnel's does); the status comes from libcurl, not
    // from parsing "HTTP/2 200".
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", CaOption());
    Result r;
    Run(channel, Https("/hello"), r, [](void* handle) {
        SetupGetRequest(handle);
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_2TLS));
    });
    ASSERT_EQ(1, r.responses) << r.code;
    EXPECT_EQ("hello tls", r.Body());
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(0u, r.headers.front().find("HTTP/2 200")) << r.headers.front();
}

TEST_F(TlsTest, SetupsCannotSwitchVerificationOff) {
    ipcam::IHttpChannel* channel = loop_.NewChannel("cURL");
    Result r;
    Run(channel, Https("/hello"), r, [](void* handle) {
        SetupGetRequest(handle);
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_SSL_VERIFYHOST, 0L);
    });
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, r.code);
}

TEST_F(TlsTest, RedirectsBetweenSchemes) {
    struct {
        const char* name;
        std::string url;
        bool ok;
        const char* body;
        bool redirected;
    } cases[] = {
        {"https to https", Https("/redirect"), true, "hello tls", true},
        {"http to https", Http("/to-https"), true, "hello tls", true},
        {"https to http", Https("/to-http"), true, "hello plain", true},
        {"plain", Http("/hello"), true, "hello plain", false},
        {"endless loop", Https("/loop"), false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipcam::IHttpChannel* channel = loop_.NewChannel("cURL", CaOption());
        Result r;
        Run(channel, c.url, r);
        if (c.ok) {
            ASSERT_EQ(1, r.responses) << r.code;
            EXPECT_EQ(c.body, r.Body());
            EXPECT_EQ(c.redirected, channel->WasRedirected());
        } else {
            EXPECT_EQ(CURLE_TOO_MANY_REDIRECTS, r.code);
        }
    }
}

TEST_F(TlsTest, StreamChannelsTakeTheCaFileToo) {
    for (const char* kind : {"CurlContinuous", "CurlContinuousEx"}) {
        SCOPED_TRACE(kind);
        ipcam::IHttpChannel* channel = loop_.NewChannel(kind, "TlsCaFile=" + root_ + "/ca.pem");
        std::string received;
        Result end;
        channel->Execute(Https("/hello"), 5, 10, ipcam::HttpSetup(), ipcam::HttpHeaderCallback(),
                         [&](const char* d, unsigned int n) {
                             received.append(d, n);
                             ++end.responses;
                             return false;
                         },
                         end.OnError());
        ASSERT_TRUE(loop_.RunUntil([&] { return !received.empty() && received.back() == '\0'; }));
        EXPECT_EQ(0, end.errors);
        EXPECT_EQ(std::string("hello tls") + '\0', received);
    }
}

}  // namespace
