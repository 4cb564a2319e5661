// The host's credential service: the transform, in-place answers, scripted answers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/host/lib/CredentialService.h"
#include "tools/host/lib/HostSink.h"

namespace {
using hoststub::CredentialService;

ipcam::HostRecord Request(uint32_t type, std::vector<char>& buffer, const std::string& input) {
    std::memcpy(buffer.data(), input.data(), input.size());
    ipcam::HostRecord r;
    std::memset(&r, 0, sizeof r);
    r.recordSize = 184;
    r.recordCount = 1;
    r.kind = ipcam::kKindCredential;
    r.type = type;
    r.source = ipcam::ModuleId;
    r.payload = ipcam::HostAddress(buffer.data());
    r.payloadLength = static_cast<uint32_t>(buffer.size());
    r.partSize = 152;
    r.partCount = 1;
    r.dataLength = static_cast<uint32_t>(input.size());
    return r;
}
}  // namespace

TEST(CredentialTransform, RoundTripsArbitraryBytesIntoPrintableText) {
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 5u, 64u, 305u, 1000u}) {
        std::string plain(n, '\0');
        for (char& c : plain) c = static_cast<char>(rng());
        std::string cipher = hoststub::EncryptTransform(plain);
        EXPECT_EQ(cipher.size(), 2 * n);
        for (char c : cipher) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << cipher;
        auto back = hoststub::DecryptTransform(cipher);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
    }
    // The answer is not the input in disguise.
    EXPECT_NE(hoststub::EncryptTransform("KRDU1admin"), "KRDU1admin");
    EXPECT_EQ(hoststub::EncryptTransform("ab"), "383b");  // 'b'^0x5A, then 'a'^0x5A
}

TEST(CredentialTransform, DecryptRefusesWhatEncryptCannotHaveMade) {
    for (const char* bad : {"1", "zz", "38 b", "383"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hoststub::DecryptTransform(bad));
    }
}

TEST(CredentialService, AnswersInPlaceAndCountsByType) {
    CredentialService svc;
    std::vector<char> buffer(512, 0);
    std::memcpy(buffer.data(), "secret", 6);
    uint32_t length = 6;
    ASSERT_EQ(svc.Answer(ipcam::kTypeEncrypt, reinterpret_cast<uint8_t*>(buffer.data()), 512, &length), 0);
    EXPECT_EQ(length, 12u);
    const std::string cipher(buffer.data(), length);
    EXPECT_EQ(cipher, hoststub::EncryptTransform("secret"));
    ASSERT_EQ(svc.Answer(ipcam::kTypeDecrypt, reinterpret_cast<uint8_t*>(buffer.data()), 512, &length), 0);
    EXPECT_EQ(std::string(buffer.data(), length), "secret");
    EXPECT_EQ(svc.EncryptRequests(), 1u);
    EXPECT_EQ(svc.DecryptRequests(), 1u);
    ASSERT_EQ(svc.History().size(), 2u);
    EXPECT_EQ(svc.History()[0].input, "secret");
    EXPECT_EQ(svc.History()[0].capacity, 512u);
}

TEST(CredentialService, ResultsForBadOrSmallRequests) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string input;
        uint32_t capacity;
        uint32_t dataLength;
        int result;
    };
    const Case cases[] = {
        {"buffer too small: the size needed", ipcam::kTypeEncrypt, "hello", 6, 5, 10},
        {"exactly large enough", ipcam::kTypeEncrypt, "hello", 10, 5, 0},
        {"data length beyond capacity", ipcam::kTypeEncrypt, "hello", 4, 5, CredentialService::kErrorBadRequest},
        {"unknown type", 0x1000004, "hello", 64, 5, CredentialService::kErrorUnknownType},
        {"decrypt of text it never made", ipcam::kTypeDecrypt, "hello", 64, 5, CredentialService::kErrorNotDecryptable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialService svc;
        std::vector<char> buffer(std::max<size_t>(c.capacity, c.input.size()), 0);
        std::memcpy(buffer.data(), c.input.data(), c.input.size());
        uint32_t length = c.dataLength;
        EXPECT_EQ(svc.Answer(c.type, reinterpret_cast<uint8_t*>(buffer.data()), c.capacity, &length), c.result);
        if (c.result != 0) {
            EXPECT_EQ(length, c.dataLength);  // nothing written back
            EXPECT_EQ(std::string(buffer.data(), c.input.size()), c.input);
        }
    }
    CredentialService svc;
    uint32_t length = 0;
    EXPECT_EQ(svc.Answer(ipcam::kTypeEncrypt, nullptr, 16, &length), CredentialService::kErrorBadRequest);
}

TEST(CredentialService, ScriptedAnswersComeFirstThenTheWork) {
    CredentialService svc;
    svc.ScriptCredentialAnswers({2048, -7});
    std::vector<char> buffer(512, 0);
    std::memcpy(buffer.data(), "pw", 2);
    uint32_t length = 2;
    auto* data = reinterpret_cast<uint8_t*>(buffer.data());
    EXPECT_EQ(svc.Answer(ipcam::kTypeEncrypt, data, 512, &length), 2048);
    EXPECT_EQ(svc.Answer(ipcam::kTypeDecrypt, data, 512, &length), -7);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(std::string(buffer.data(), 2), "pw");  // scripted answers leave the buffer alone
    EXPECT_EQ(svc.ScriptedLeft(), 0u);
    EXPECT_EQ(svc.Answer(ipcam::kTypeEncrypt, data, 512, &length), 0);
    EXPECT_EQ(length, 4u);
    auto h = svc.History();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_TRUE(h[0].scripted);
    EXPECT_TRUE(h[1].scripted);
    EXPECT_FALSE(h[2].scripted);
    EXPECT_EQ(svc.EncryptRequests(), 2u);
    EXPECT_EQ(svc.DecryptRequests(), 1u);
}

TEST(CredentialService, ThroughTheCallBackTheAnswerLengthLandsInTheRecord) {
    hoststub::HostSink sink;
    std::vector<char> buffer(64, 0);
    ipcam::HostRecord r = Request(ipcam::kTypeEncrypt, buffer, "KRDU1admin");
    EXPECT_EQ(sink.Handle(&r, 0), 0);
    EXPECT_EQ(r.dataLength, 20u);
    const std::string cipher(buffer.data(), r.dataLength);
    EXPECT_EQ(hoststub::DecryptTransform(cipher).value_or(""), "KRDU1admin");

    auto stored = sink.Store().Records(ipcam::kKindCredential);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].payload, "KRDU1admin");
    EXPECT_EQ(stored[0].answer, cipher);
    EXPECT_EQ(stored[0].header.dataLength, 10u);  // as the module sent it
    EXPECT_TRUE(sink.Clean()) << ::testing::PrintToString(sink.Errors());

    // Too small: the needed size comes back and the record keeps the module's length.
    std::vector<char> small(8, 0);
    ipcam::HostRecord s = Request(ipcam::kTypeEncrypt, small, "abcdef");
    EXPECT_EQ(sink.Handle(&s, 0), 12);
    EXPECT_EQ(s.dataLength, 6u);
}
