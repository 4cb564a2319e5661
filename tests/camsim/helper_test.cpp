// The C++ side of the simulator as tests use it: start, ready line, control, request log.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "tests/common/Camsim.h"

namespace {
size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}
}  // namespace

TEST(CamsimHelper, ParseFlatJson) {
    auto m = testsupport::ParseFlatJson(
        "{\"a\": \"x\\\"y\\u00e9\", \"n\": 12, \"f\": 1.5, \"z\": null, \"o\": {\"k\": [1, 2]}, \"b\": true}");
    EXPECT_EQ(m["a"], "x\"y\xc3\xa9");
    EXPECT_EQ(m["n"], "12");
    EXPECT_EQ(m["f"], "1.5");
    EXPECT_EQ(m["z"], "null");
    EXPECT_EQ(m["o"], "{\"k\": [1, 2]}");
    EXPECT_EQ(m["b"], "true");
    EXPECT_TRUE(testsupport::ParseFlatJson("not json").empty());
}

TEST(CamsimHelper, StartsAnswersAndLogs) {
    testsupport::Camsim cam;
    testsupport::CamsimOptions o;
    o.address = "127.0.9.1";
    ASSERT_TRUE(cam.Start(o));
    ASSERT_GT(cam.HttpPort(), 0);
    std::string body;
    CURL* h = curl_easy_init();
    std::string url = "http://127.0.9.1:" + std::to_string(cam.HttpPort()) + "/cgi-bin/getinfo?FILE=1";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(h, CURLOPT_USERPWD, "admin:90807");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    EXPECT_EQ(code, 200);
    EXPECT_NE(body.find("="), std::string::npos);
    auto answered = cam.AnsweredRequests();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].method(), "GET");
    EXPECT_EQ(answered[0].path(), "/cgi-bin/getinfo");
    EXPECT_EQ(answered[0].query(), "FILE=1");
    EXPECT_NE(cam.Control("{\"cmd\": \"status\"}").find("ok"), std::string::npos);
}
