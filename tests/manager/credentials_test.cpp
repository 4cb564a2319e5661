// Credentials encrypted and decrypted by the host through credential requests (kind 32768),
// answered by the stand-in host's credential service.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <string>

#include "core/Convert.h"
#include "core/Credentials.h"
#include "tests/common/RecordCapture.h"
#include "tools/host/lib/CredentialService.h"

namespace {

// Kept as a std::string so tests can prepend it to a password and add its length to expected
// sizes.
const std::string kMarker = ipcam::kCredentialMarker;

// The name given here is what Write later puts in the "encrypt" attribute. No capture is passed
// in, so a test creates its RecordCapture first and the requests made through this object are then
// found in that capture.
Credentials HostCredentials() { return Credentials("VWF0539", orvane_core::MakeHostCryptographer()); }

// What the stand-in host makes of the marker and a password, as the file stores it.
std::string StoredForm(const std::string& plain) { return Base64Encode(hoststub::EncryptTransform(kMarker + plain)); }

// Returns a snapshot by value. A test that acts again must call it again to see the new requests;
// the history keeps the earlier ones.
std::vector<hoststub::CredentialRequest> Requests(testsupport::RecordCapture& capture) {
    return capture.Credentials().History();
}

// Follows one password from Read through the host request to Write. Asking the host again for an
// unchanged password would show up as a second history entry.
TEST(Credentials, NewPasswordIsEncryptedOnceAndWrittenEncrypted) {
    testsupport::RecordCapture capture;
    Credentials c = HostCredentials();
    TiXmlElement in("Device");
    in.SetAttribute("username", "admin");
    in.SetAttribute("password", "secret");
    c.Read(&in);
    c.Read(&in);  // the same password again: nothing more to ask
    c.SetPassword("secret");

    auto history = Requests(capture);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].type, ipcam::kTypeEncrypt);
    EXPECT_EQ(history[0].input, kMarker + "secret");
    EXPECT_EQ(history[0].capacity, 512u);
    // The length counts the marker and the six characters of "secret", without a terminating null.
    EXPECT_EQ(history[0].dataLength, kMarker.size() + 6);
    ASSERT_EQ(capture.Count(ipcam::kKindCredential), 1u);
    const ipcam::HostRecord r = capture.Records(ipcam::kKindCredential)[0].header;
    EXPECT_EQ(r.source, ipcam::ModuleId);
    EXPECT_EQ(r.partSize, 152u);
    EXPECT_EQ(r.partCount, 1u);
    EXPECT_TRUE(capture.Errors().empty());

    EXPECT_EQ(c.Password(), "secret");
    EXPECT_EQ(c.EncryptedPassword(), StoredForm("secret"));
    TiXmlElement out("Device");
    out.SetAttribute("password", "secret");  // the clear form the host copy carried
    c.Write(&out);
    EXPECT_STREQ(out.Attribute("username"), "admin");
    // Write must replace the clear text already present in the element, not merely add attributes
    // beside it.
    EXPECT_EQ(std::string(out.Attribute("password")), StoredForm("secret"));
    EXPECT_STREQ(out.Attribute("encrypt"), "VWF0539");

    // A changed password is sent again.
    c.SetPassword("other");
    // Two in total: one for "secret" at the start and one for "other".
    EXPECT_EQ(Requests(capture).size(), 2u);
}

// The presence of "encrypt" decides that the password is stored text. Its value does not matter:
// "anything" differs from the name HostCredentials uses and the password is still decrypted.
TEST(Credentials, EncryptedAttributeIsDecryptedNotEncrypted) {
    testsupport::RecordCapture capture;
    Credentials c = HostCredentials();
    TiXmlElement in("Device");
    in.SetAttribute("username", "op");
    in.SetAttribute("password", StoredForm("p4ss"));
    in.SetAttribute("encrypt", "anything");
    c.Read(&in);
    auto history = Requests(capture);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].type, ipcam::kTypeDecrypt);
    // The request carries the raw encrypted bytes, so the Base64 layer of the file has to be
    // removed before the host is asked.
    EXPECT_EQ(history[0].input, hoststub::EncryptTransform(kMarker + "p4ss"));
    EXPECT_EQ(c.Password(), "p4ss");
    EXPECT_EQ(c.EncryptedPassword(), StoredForm("p4ss"));
    EXPECT_EQ(c.UserName(), "op");

    // Without "password" nothing changes; without "username" the user stays.
    TiXmlElement bare("Device");
    c.Read(&bare);
    EXPECT_EQ(c.Password(), "p4ss");
    EXPECT_EQ(c.UserName(), "op");
    EXPECT_EQ(Requests(capture).size(), 1u);
}

// A decryption the host calls successful still counts as failed when the result does not start
// with the marker. The length has to be considered too, since "ab" is shorter than the marker
// itself.
TEST(Credentials, DecryptedAnswerMustCarryTheMarker) {
    struct Case {
        const char* name;
        std::string stored;
    } cases[] = {
        {"shorter than the marker", Base64Encode(hoststub::EncryptTransform("ab"))},
        {"without the marker", Base64Encode(hoststub::EncryptTransform("nomarker-at-all"))},
    };
    for (const Case& k : cases) {
        // A new capture for each case keeps the log lines of one case from satisfying the next.
        testsupport::RecordCapture capture;
        Credentials c = HostCredentials();
        // Gives the object a known password, so the check below can tell "left unchanged" from
        // "cleared".
        c.SetPassword("before");
        c.SetEncryptedPassword(k.stored);
        EXPECT_EQ(c.Password(), "before") << k.name;
        EXPECT_TRUE(capture.HasLog("decryption failure", 75)) << k.name;
    }
}

// The table fits a five-byte marker and this rule: below 512 bytes of marker plus password the
// first buffer is 512, from there on twice the length. 506 gives 511 and so 512; 507 gives 512 and
// so 1024; 600 gives 605 and so 1210. An empty password is still sent.
TEST(Credentials, RequestCapacities) {
    struct Case {
        size_t passwordLength;
        uint32_t capacity;
    } cases[] = {{0, 512}, {300, 512}, {506, 512}, {507, 1024}, {600, 1210}};
    for (const Case& k : cases) {
        testsupport::RecordCapture capture;
        Credentials c = HostCredentials();
        c.SetPassword(std::string(k.passwordLength, 'x'));
        // The stand-in host's answer is twice the request, so long ones take a second round.
        auto history = Requests(capture);
        // Just the first capacity is fixed by the table. With 300 characters the request is 305
        // bytes and the answer 610, which does not fit in 512, so another request follows.
        ASSERT_GE(history.size(), 1u);
        EXPECT_EQ(history[0].capacity, k.capacity) << k.passwordLength;
        EXPECT_EQ(c.Password().size(), k.passwordLength);
        EXPECT_FALSE(c.OutOfSync());
    }
}

// The host's scripted answers to the encrypt requests of one new password, and what follows.
TEST(Credentials, EncryptAnswersResizeAndFailures) {
    const std::string resize = "Resizing encryption buffer: ";
    struct Case {
        const char* name;
        // One answer per request: 0 means done, a negative number is an error, a positive one asks
        // for a buffer of that size. A second request for more room ends the attempt, so {2048,
        // 4096} sends two requests and logs both sizes before giving up. The 1 MiB limit is
        // inclusive, and a size above it is refused without another request.
        std::vector<int> script;
        std::vector<uint32_t> capacities;  // of the requests sent
        std::vector<std::string> logs;     // level-75 lines, in order
        bool encrypted;
    } cases[] = {
        {"bigger buffer then done", {2048, 0}, {512, 2048}, {resize + "2048"}, true},
        {"asks twice", {2048, 4096}, {512, 2048}, {resize + "2048", resize + "4096", "Encryption Failure, reached max attempts"}, false},
        {"error", {-7}, {512}, {"encryption error: -7"}, false},
        {"smaller than the request keeps the capacity", {10, 0}, {512, 512}, {resize + "10"}, true},
        {"beyond 1 MiB is an error", {2 * 1024 * 1024}, {512}, {"Encryption buffer too large: 2097152"}, false},
        {"exactly 1 MiB is fine", {1024 * 1024, 0}, {512, 1024 * 1024}, {resize + "1048576"}, true},
    };
    for (const Case& k : cases) {
        testsupport::RecordCapture capture;
        // Has to be scripted before SetPassword, which sends its request immediately.
        capture.Credentials().ScriptCredentialAnswers(k.script);
        Credentials c = HostCredentials();
        c.SetPassword("pw");
        auto history = Requests(capture);
        ASSERT_EQ(history.size(), k.capacities.size()) << k.name;
        for (size_t i = 0; i < history.size(); ++i) {
            EXPECT_EQ(history[i].capacity, k.capacities[i]) << k.name << " request " << i;
            EXPECT_EQ(history[i].input, kMarker + "pw") << k.name;
        }
        EXPECT_EQ(capture.LogTexts(75), k.logs) << k.name;
        EXPECT_EQ(!c.EncryptedPassword().empty(), k.encrypted) << k.name;
        // The object is out of sync exactly when the new password has no encrypted form.
        EXPECT_EQ(c.OutOfSync(), !k.encrypted) << k.name;
    }
}

TEST(Credentials, DecryptAnswerTexts) {
    struct Case {
        const char* name;
        std::vector<int> script;
        std::vector<std::string> logs;
        bool decrypted;
    } cases[] = {
        {"error", {-3}, {"decyrption error: -3"}, false},
        {"resize then done", {900, 0}, {"Resizing decryption buffer: 900"}, true},
        {"asks twice",
         {900, 901},
         {"Resizing decryption buffer: 900", "Resizing decryption buffer: 901", "Decryption Failure, reached max attempts"},
         false},
    };
    for (const Case& k : cases) {
        testsupport::RecordCapture capture;
        capture.Credentials().ScriptCredentialAnswers(k.script);
        Credentials c = HostCredentials();
        // The script is consumed here, as setting the stored form triggers the decryption at once.
        c.SetEncryptedPassword(StoredForm("plain"));
        EXPECT_EQ(capture.LogTexts(75), k.logs) << k.name;
        EXPECT_EQ(c.Password(), k.decrypted ? "plain" : "") << k.name;
        // The stored form stays whatever the host said, so a save keeps it.
        EXPECT_EQ(c.EncryptedPassword(), StoredForm("plain")) << k.name;
    }
}

// While encryption fails, the clear password and the stored form may belong to different
// passwords. OutOfSync marks that state, and both Write and SetPassword use it to try again.
TEST(Credentials, FailedEncryptionKeepsTheLastGoodValueAndRetriesOnSave) {
    testsupport::RecordCapture capture;
    Credentials c = HostCredentials();
    c.SetPassword("first");
    // A copy, needed for comparison after the password has moved on to "second".
    const std::string good = c.EncryptedPassword();
    ASSERT_EQ(good, StoredForm("first"));

    // The new password's encryption fails, and so does the retry of the save right after.
    capture.Credentials().ScriptCredentialAnswers({-1, -1});
    c.SetPassword("second");
    EXPECT_EQ(c.Password(), "second");
    EXPECT_TRUE(c.OutOfSync());
    TiXmlElement saved("Device");
    saved.SetAttribute("password", "second");
    // Uses up the second scripted -1. Write falls back to the encrypted form of "first", so the
    // file never receives the clear "second".
    c.Write(&saved);
    EXPECT_EQ(std::string(saved.Attribute("password")), good);
    EXPECT_STREQ(saved.Attribute("encrypt"), "VWF0539");

    // The next save tries again and now stores the new password's encryption.
    TiXmlElement later("Device");
    c.Write(&later);
    EXPECT_EQ(std::string(later.Attribute("password")), StoredForm("second"));
    EXPECT_FALSE(c.OutOfSync());

    // Setting the same password while out of sync asks the host again.
    capture.Credentials().ScriptCredentialAnswers({-1});
    c.SetPassword("third");
    size_t before = Requests(capture).size();
    // The same text as before, yet it is sent, because the scripted -1 made the first try fail.
    // When in sync, a repeated password sends nothing.
    c.SetPassword("third");
    EXPECT_EQ(Requests(capture).size(), before + 1);
    EXPECT_EQ(c.EncryptedPassword(), StoredForm("third"));
}

// One -1 is for SetPassword and the other for the retry in Write. With no earlier encrypted form
// to fall back on, Write removes the clear password from the element and leaves "encrypt" out, but
// still writes the user name.
TEST(Credentials, NothingEncryptedMeansNoPasswordInTheFile) {
    testsupport::RecordCapture capture;
    capture.Credentials().ScriptCredentialAnswers({-1, -1});
    Credentials c = HostCredentials();
    c.SetUserName("admin");
    c.SetPassword("clear");
    TiXmlElement saved("Device");
    saved.SetAttribute("password", "clear");
    c.Write(&saved);
    EXPECT_STREQ(saved.Attribute("username"), "admin");
    EXPECT_EQ(saved.Attribute("password"), nullptr);
    EXPECT_EQ(saved.Attribute("encrypt"), nullptr);
}

TEST(Credentials, HostWritingBeyondTheBufferIsRefused) {
    // A host that claims an answer longer than the buffer it was given.
    struct Liar {
        static int Callback(ipcam::HostRecord* r, int) {
            // Returning 0 reports success, so the excessive length is the sole sign that the
            // answer cannot be used.
            r->dataLength = r->payloadLength + 100;
            return 0;
        }
    };
    std::vector<std::string> logs;
    auto answer = ipcam::HostEncryptRequest("pw", ipcam::ModuleId, &Liar::Callback,
                                            [&](const std::string& t) { logs.push_back(t); });
    EXPECT_FALSE(answer.has_value());
    ASSERT_EQ(logs.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(logs[0].rfind("encryption error: ", 0), 0u) << logs[0];
    // No call-back at all: nothing, and nothing logged.
    logs.clear();
    // Both the call-back and the log function are null, so the request must return empty without
    // calling either.
    EXPECT_FALSE(ipcam::HostDecryptRequest("x", ipcam::ModuleId, nullptr, nullptr).has_value());
}

// The two functions are told apart by the letter they prepend. Construction from null functions is
// accepted; the exception comes when Encrypt is called.
TEST(Credentials, CryptographerCallsItsFunctions) {
    ipcam::Cryptographer both([](const std::string& t) { return std::optional<std::string>("E" + t); },
                              [](const std::string& t) { return std::optional<std::string>("D" + t); });
    EXPECT_EQ(*both.Encrypt("a"), "Ea");
    EXPECT_EQ(*both.Decrypt("b"), "Db");
    ipcam::Cryptographer empty(nullptr, nullptr);
    EXPECT_THROW(empty.Encrypt("a"), std::bad_function_call);
}

}  // namespace
