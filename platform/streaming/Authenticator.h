#pragma once
// Credentials of an RTSP session and the answer to the server's challenge (Basic, or Digest
// with MD5 or SHA-256). A plain value: copies carry the credentials and the challenge taken.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One challenge of a WWW-Authenticate header: the scheme and its parameters (names lower-cased,
// values unquoted).
struct AuthChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
    std::string Param(const std::string& name) const;
};

// Every challenge of one or more WWW-Authenticate values ("Basic realm=..., Digest realm=...").
std::vector<AuthChallenge> ParseAuthChallenges(const std::string& headerValue);
std::vector<AuthChallenge> ParseAuthChallenges(const std::vector<std::string>& headerValues);

class Authenticator {
public:
    enum class Scheme { kNone, kBasic, kDigest };
    // What a 401 means for the request that got it.
    enum class ChallengeResult {
        kRetry,          // a challenge was taken: send the request again with credentials
        kRefused,        // the credentials were tried and refused (or none are set)
        kUnsupported,    // no challenge that can be answered (or Basic after Digest)
    };

    Authenticator() = default;
    Authenticator(const std::string& userName, const std::string& password, bool passwordIsMd5 = false);

    // Sets the credentials; passwordIsMd5: the password is already MD5(user:realm:password) in
    // hex. Forgets any challenge taken before.
    void setUsernameAndPassword(const char* userName, const char* password, bool passwordIsMd5 = false);
    void setUsernameAndPassword(const std::string& userName, const std::string& password,
                                bool passwordIsMd5 = false);

    const std::string& username() const { return user_; }
    const std::string& password() const { return password_; }
    bool hasCredentials() const { return !user_.empty(); }
    Scheme scheme() const { return scheme_; }
    const std::string& realm() const { return realm_; }
    const std::string& nonce() const { return nonce_; }
    const std::string& algorithm() const { return algorithm_; }

    // Takes the challenges of a 401 reply. requestHadCredentials: the refused request carried
    // an Authorization header. Digest is preferred (SHA-256 over MD5); once Digest is in use a
    // Basic-only challenge is never answered. A Digest challenge with stale=true keeps the
    // credentials and takes the new nonce; any other challenge after credentials were sent is
    // a refusal.
    ChallengeResult takeChallenges(const std::vector<AuthChallenge>& challenges, bool requestHadCredentials);
    // Forgets the challenge (the credentials stay).
    void resetChallenge();

    // The Authorization header value for a request, empty before a challenge (or without
    // credentials). Digest requests count their nonce uses.
    std::string authorizationHeader(const std::string& method, const std::string& uri,
                                    const std::string& body = std::string());

    // The Digest response for the given values (hex). algorithm "MD5" (or empty) or "SHA-256";
    // qop empty for the RFC 2069 form, else "auth" or "auth-int" (with the body's hash).
    static std::string digestResponse(const std::string& algorithm, const std::string& user,
                                      const std::string& realm, const std::string& password, bool passwordIsHa1,
                                      const std::string& method, const std::string& uri, const std::string& nonce,
                                      const std::string& nc, const std::string& cnonce, const std::string& qop,
                                      const std::string& body = std::string());
    // Hex digest of text ("MD5" or "SHA-256"); empty for an unknown algorithm.
    static std::string hexDigest(const std::string& algorithm, const std::string& text);

    // Tests: a fixed client nonce instead of a random one.
    void setClientNonce(const std::string& cnonce) { fixedCnonce_ = cnonce; }

private:
    std::string user_;
    std::string password_;
    bool passwordIsMd5_ = false;
    Scheme scheme_ = Scheme::kNone;
    std::string realm_;
    std::string nonce_;
    std::string opaque_;
    std::string algorithm_;
    std::string qop_;
    uint32_t nonceCount_ = 0;
    std::string fixedCnonce_;
};
