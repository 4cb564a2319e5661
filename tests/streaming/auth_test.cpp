// Challenge parsing and the Basic and Digest answers, with Digest responses checked against
// python3's hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/streaming/Authenticator.h"

namespace {

// Runs a python3 expression and returns what it prints (trailing line break removed).
std::string Python(const std::string& program) {
    std::string cmd = "python3 -c '" + program + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "popen failed";
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The Digest response as python computes it (hashlib; no code of ours involved).
std::string PythonDigest(const std::string& alg, const std::string& user, const std::string& realm,
                         const std::string& pass, const std::string& method, const std::string& uri,
                         const std::string& nonce, const std::string& nc, const std::string& cnonce,
                         const std::string& qop) {
    const std::string h = alg == "SHA-256" ? "hashlib.sha256" : "hashlib.md5";
    std::string p = "import hashlib\n"
                    "H=lambda s: " + h + "(s.encode()).hexdigest()\n"
                    "a1=H(\"" + user + ":" + realm + ":" + pass + "\")\n"
                    "a2=H(\"" + method + ":" + uri + "\")\n";
    if (qop.empty())
        p += "print(H(a1+\":" + nonce + ":\"+a2))\n";
    else
        p += "print(H(a1+\":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":\"+a2))\n";
    return Python(p);
}

// The fields of an Authorization: Digest value.
std::map<std::string, std::string> DigestFields(const std::string& header) {
    std::map<std::string, std::string> out;
    EXPECT_EQ(0u, header.find("Digest "));
    for (const AuthChallenge& c : ParseAuthChallenges(header)) out = c.params;
    return out;
}

TEST(AuthChallenges, SeveralInOneHeaderAndAcrossHeaders) {
    auto c = ParseAuthChallenges(
        "Digest realm=\"cam \\\"A\\\"\", nonce=\"n1\", qop=\"auth,auth-int\", algorithm=MD5, stale=FALSE, "
        "Basic realm=\"cam\"");
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ("Digest", c[0].scheme);
    EXPECT_EQ("cam \"A\"", c[0].Param("realm"));
    EXPECT_EQ("n1", c[0].Param("nonce"));
    EXPECT_EQ("auth,auth-int", c[0].Param("qop"));
    EXPECT_EQ("MD5", c[0].Param("Algorithm"));
    EXPECT_EQ("Basic", c[1].scheme);
    EXPECT_EQ("cam", c[1].Param("realm"));

    auto two = ParseAuthChallenges(std::vector<std::string>{"Basic realm=\"x\"", "Digest realm=\"y\",nonce=abc"});
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ("abc", two[1].Param("nonce"));

    auto mixed = ParseAuthChallenges("Negotiate YIIBdgYGKwYB==, Basic realm=x , ,Digest nonce=\"q\"");
    ASSERT_EQ(3u, mixed.size());
    EXPECT_EQ("YIIBdgYGKwYB==", mixed[0].Param("token68"));
    EXPECT_EQ("x", mixed[1].Param("realm"));
    EXPECT_EQ("q", mixed[2].Param("nonce"));

    EXPECT_TRUE(ParseAuthChallenges("").empty());
    EXPECT_TRUE(ParseAuthChallenges(" , ,").empty());
    // An unterminated quote ends at the end of the text.
    auto open = ParseAuthChallenges("Digest realm=\"abc");
    ASSERT_EQ(1u, open.size());
    EXPECT_EQ("abc", open[0].Param("realm"));
    // Bounded whatever the input.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "Basic realm=a, ";
    EXPECT_LE(ParseAuthChallenges(many).size(), 16u);
}

TEST(Authenticator, Rfc2617ExampleMatchesHashlib) {
    const std::string expected = PythonDigest("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                              "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                                              "0a4f113b", "auth");
    // The value printed in RFC 2617 itself.
    EXPECT_EQ("6629fae49393a05397450978507c4ef1", expected);
    EXPECT_EQ(expected, Authenticator::digestResponse("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", false,
                                                      "GET", "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                                      "00000001", "0a4f113b", "auth"));

    // The same through a challenge and the header.
    Authenticator auth("Mufasa", "Circle Of Life");
    auth.setClientNonce("0a4f113b");
    auto challenges = ParseAuthChallenges(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_EQ(Authenticator::ChallengeResult::kRetry, auth.takeChallenges(challenges, false));
    const std::string header = auth.authorizationHeader("GET", "/dir/index.html");
    auto f = DigestFields(header);
    EXPECT_EQ("Mufasa", f["username"]);
    EXPECT_EQ("testrealm@host.com", f["realm"]);
    EXPECT_EQ("/dir/index.html", f["uri"]);
    EXPECT_EQ("auth", f["qop"]);
    EXPECT_EQ("00000001", f["nc"]);
    EXPECT_EQ("0a4f113b", f["cnonce"]);
    EXPECT_EQ("5ccc069c403ebaf9f0171e9517f40e41", f["opaque"]);
    EXPECT_EQ(expected, f["response"]);
    // The hash of the password can stand in for it.
    const std::string ha1 = Authenticator::hexDigest("MD5", "Mufasa:testrealm@host.com:Circle Of Life");
    EXPECT_EQ(expected, Authenticator::digestResponse("MD5", "Mufasa", "testrealm@host.com", ha1, true, "GET",
                                                      "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                                      "00000001", "0a4f113b", "auth"));
}

TEST(Authenticator, RtspDigestWithoutQopAndSha256MatchHashlib) {
    // RTSP servers commonly send the RFC 2069 form (no qop), answered over the request URL.
    Authenticator auth("admin", "12345");
    ASSERT_EQ(Authenticator::ChallengeResult::kRetry,
              auth.takeChallenges(ParseAuthChallenges("Digest realm=\"IP Camera\", nonce=\"0a1b2c3d\""), false));
    auto f = DigestFields(auth.authorizationHeader("DESCRIBE", "rtsp://127.0.0.1:8554/test"));
    EXPECT_EQ(PythonDigest("MD5", "admin", "IP Camera", "12345", "DESCRIBE", "rtsp://127.0.0.1:8554/test",
                           "0a1b2c3d", "", "", ""),
              f["response"]);
    EXPECT_EQ(0u, f.count("qop"));
    EXPECT_EQ(0u, f.count("nc"));

    // SHA-256 is preferred when offered beside MD5.
    Authenticator sha("Mufasa", "Circle of Life");
    sha.setClientNonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    ASSERT_EQ(Authenticator::ChallengeResult::kRetry,
              sha.takeChallenges(
                  ParseAuthChallenges("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
                                      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                      "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\""),
                  false));
    EXPECT_EQ("SHA-256", sha.algorithm());
    f = DigestFields(sha.authorizationHeader("GET", "/dir/index.html"));
    const std::string expected = PythonDigest("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                                              "/dir/index.html", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                                              "00000001", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth");
    // RFC 7616's own example value.
    EXPECT_EQ("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", expected);
    EXPECT_EQ(expected, f["response"]);
    EXPECT_EQ("SHA-256", f["algorithm"]);
}

TEST(Authenticator, ChallengeDecisions) {
    using R = Authenticator::ChallengeResult;
    const auto both = ParseAuthChallenges(
        std::vector<std::string>{"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""});

    // Both in one 401: Digest is answered.
    Authenticator a("admin", "pw");
    EXPECT_EQ("", a.authorizationHeader("OPTIONS", "rtsp://h/"));
    EXPECT_EQ(R::kRetry, a.takeChallenges(both, false));
    EXPECT_EQ(Authenticator::Scheme::kDigest, a.scheme());
    a.setClientNonce("c");
    EXPECT_EQ("00000001", DigestFields(a.authorizationHeader("OPTIONS", "rtsp://h/"))["nc"]);
    EXPECT_EQ("00000002", DigestFields(a.authorizationHeader("DESCRIBE", "rtsp://h/"))["nc"]);
    // The same challenge again after credentials were sent: refused.
    EXPECT_EQ(R::kRefused, a.takeChallenges(both, true));
    // A stale nonce: the new nonce is taken and counting starts over.
    EXPECT_EQ(R::kRetry,
              a.takeChallenges(ParseAuthChallenges("Digest realm=\"cam\", nonce=\"n2\", qop=auth, stale=TRUE"), true));
    EXPECT_EQ("n2", a.nonce());
    auto f = DigestFields(a.authorizationHeader("SETUP", "rtsp://h/track1"));
    EXPECT_EQ("n2", f["nonce"]);
    EXPECT_EQ("00000001", f["nc"]);
    // Never down to Basic once Digest is in use.
    EXPECT_EQ(R::kUnsupported, a.takeChallenges(ParseAuthChallenges("Basic realm=\"cam\""), false));
    EXPECT_EQ(Authenticator::Scheme::kDigest, a.scheme());

    // Basic only.
    Authenticator b("admin", "pw:x");
    EXPECT_EQ(R::kRetry, b.takeChallenges(ParseAuthChallenges("Basic realm=\"cam\""), false));
    EXPECT_EQ("Basic YWRtaW46cHc6eA==", b.authorizationHeader("OPTIONS", "rtsp://h/"));
    EXPECT_EQ(R::kRefused, b.takeChallenges(ParseAuthChallenges("Basic realm=\"cam\""), true));
    // A copy carries the challenge taken.
    Authenticator copy = b;
    EXPECT_EQ("Basic YWRtaW46cHc6eA==", copy.authorizationHeader("PLAY", "rtsp://h/"));
    // New credentials forget the challenge.
    copy.setUsernameAndPassword("other", "pw");
    EXPECT_EQ("", copy.authorizationHeader("PLAY", "rtsp://h/"));

    // No credentials; nothing answerable.
    Authenticator none;
    EXPECT_EQ(R::kRefused, none.takeChallenges(both, false));
    Authenticator c("u", "p");
    EXPECT_EQ(R::kUnsupported, c.takeChallenges(ParseAuthChallenges("Digest realm=r, nonce=n, algorithm=SHA-512-256"), false));
    EXPECT_EQ(R::kUnsupported, c.takeChallenges(ParseAuthChallenges("Digest realm=r, nonce=n, qop=auth-conf"), false));
    EXPECT_EQ(R::kUnsupported, c.takeChallenges(ParseAuthChallenges("Digest realm=r"), false));  // no nonce
    EXPECT_EQ(R::kUnsupported, c.takeChallenges(ParseAuthChallenges("NTLM"), false));
    // A password held as its MD5 hash cannot answer SHA-256 or Basic.
    Authenticator hashed("u", Authenticator::hexDigest("MD5", "u:r:p"), true);
    EXPECT_EQ(R::kUnsupported, hashed.takeChallenges(ParseAuthChallenges("Digest realm=r, nonce=n, algorithm=SHA-256"), false));
    EXPECT_EQ(R::kUnsupported, hashed.takeChallenges(ParseAuthChallenges("Basic realm=r"), false));
    EXPECT_EQ(R::kRetry, hashed.takeChallenges(ParseAuthChallenges("Digest realm=r, nonce=n"), false));
    EXPECT_EQ(Authenticator::digestResponse("MD5", "u", "r", "p", false, "PLAY", "rtsp://h/", "n", "", "", ""),
              DigestFields(hashed.authorizationHeader("PLAY", "rtsp://h/"))["response"]);
}

TEST(Authenticator, QuotesInValuesAreEscapedAndAuthIntHashesTheBody) {
    Authenticator a("ad\"min", "pw");
    a.setClientNonce("cn");
    ASSERT_EQ(Authenticator::ChallengeResult::kRetry,
              a.takeChallenges(ParseAuthChallenges("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""), false));
    const std::string header = a.authorizationHeader("SET_PARAMETER", "rtsp://h/", "x: y\r\n");
    EXPECT_NE(std::string::npos, header.find("username=\"ad\\\"min\""));
    auto f = DigestFields(header);
    EXPECT_EQ("ad\"min", f["username"]);
    EXPECT_EQ("auth-int", f["qop"]);
    const std::string ha1 = Authenticator::hexDigest("MD5", "ad\"min:r:pw");
    const std::string ha2 =
        Authenticator::hexDigest("MD5", "SET_PARAMETER:rtsp://h/:" + Authenticator::hexDigest("MD5", "x: y\r\n"));
    EXPECT_EQ(Authenticator::hexDigest("MD5", ha1 + ":n:00000001:cn:auth-int:" + ha2), f["response"]);
    EXPECT_EQ(Python("import hashlib; print(hashlib.md5(b\"x: y\\r\\n\").hexdigest())"),
              Authenticator::hexDigest("MD5", "x: y\r\n"));
}

}  // namespace
