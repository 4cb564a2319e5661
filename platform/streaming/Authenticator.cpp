#include "platform/streaming/Authenticator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>

#include "platform/streaming/StrUtil.h"

namespace {

// Bounds the work a hostile header can cause.
constexpr size_t kMaxChallenges = 16;
constexpr size_t kMaxParams = 32;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EqualsNoCase(const std::string& a, const char* b) { return Lower(a) == Lower(b); }

bool IsTokenChar(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return std::string("()<>@,;:\\\"/[]?={}").find(c) == std::string::npos;
}

class Scanner {
public:
    explicit Scanner(const std::string& s) : s_(s) {}
    bool AtEnd() const { return i_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
    void SkipSpaces() {
        while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    void SkipSpacesAndCommas() {
        while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ',')) ++i_;
    }
    std::string Token() {
        size_t start = i_;
        while (!AtEnd() && IsTokenChar(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    // A quoted string (backslash escapes undone) or a token; for a token68-like value the
    // trailing "=" fill is taken too.
    std::string Value() {
        if (Peek() == '"') {
            ++i_;
            std::string out;
            while (!AtEnd() && s_[i_] != '"') {
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                out += s_[i_++];
            }
            if (!AtEnd()) ++i_;  // closing quote
            return out;
        }
        size_t start = i_;
        while (!AtEnd() && s_[i_] != ',' && s_[i_] != ' ' && s_[i_] != '\t') ++i_;
        return s_.substr(start, i_ - start);
    }
    size_t Pos() const { return i_; }
    void Seek(size_t p) { i_ = p; }
    // True when a token followed by "=" starts here (a parameter, not a new scheme).
    bool ParamAhead() {
        size_t save = i_;
        std::string t = Token();
        SkipSpaces();
        bool param = !t.empty() && Peek() == '=';
        i_ = save;
        return param;
    }

private:
    const std::string& s_;
    size_t i_ = 0;
};

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string RandomHex(size_t bytes) {
    unsigned char buf[32];
    if (bytes > sizeof buf) bytes = sizeof buf;
    if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) {
        // Should libcrypto's generator fail, a cnonce must still be unlikely to repeat.
        for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(rand());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
    }
    return out;
}

// The algorithm of a Digest challenge we can answer: "MD5", "SHA-256", "" (absent = MD5);
// null for anything else.
const char* UsableAlgorithm(const AuthChallenge& c) {
    auto it = c.params.find("algorithm");
    if (it == c.params.end()) return "";
    if (EqualsNoCase(it->second, "MD5")) return "MD5";
    if (EqualsNoCase(it->second, "SHA-256")) return "SHA-256";
    return nullptr;
}

// The qop to use: "auth" when offered, else "auth-int", "" without qop; null when the
// challenge offers only kinds we do not know.
const char* UsableQop(const AuthChallenge& c) {
    auto it = c.params.find("qop");
    if (it == c.params.end()) return "";
    bool authInt = false;
    std::string list = Lower(it->second);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        if (item == "auth") return "auth";
        if (item == "auth-int") authInt = true;
        start = comma + 1;
    }
    return authInt ? "auth-int" : nullptr;
}

}  // namespace

std::string AuthChallenge::Param(const std::string& name) const {
    auto it = params.find(Lower(name));
    return it == params.end() ? std::string() : it->second;
}

std::vector<AuthChallenge> ParseAuthChallenges(const std::string& value) {
    std::vector<AuthChallenge> out;
    Scanner sc(value);
    while (out.size() < kMaxChallenges) {
        sc.SkipSpacesAndCommas();
        if (sc.AtEnd()) break;
        std::string scheme = sc.Token();
        if (scheme.empty()) {
            // Not a token: skip to the next comma and try again.
            while (!sc.AtEnd() && sc.Peek() != ',') sc.Seek(sc.Pos() + 1);
            continue;
        }
        AuthChallenge challenge;
        challenge.scheme = scheme;
        sc.SkipSpaces();
        while (!sc.AtEnd() && challenge.params.size() < kMaxParams) {
            size_t start = sc.Pos();
            std::string name = sc.Token();
            sc.SkipSpaces();
            if (name.empty() || sc.Peek() != '=') {
                // The next scheme (or something we do not understand): this challenge ends.
                sc.Seek(start);
                break;
            }
            sc.Seek(sc.Pos() + 1);  // '='
            if (sc.Peek() == '=' || sc.Peek() == ',' || sc.AtEnd()) {
                // token68 with "=" fill: take the fill and keep it as one value.
                std::string fill = "=";
                while (sc.Peek() == '=') {
                    fill += '=';
                    sc.Seek(sc.Pos() + 1);
                }
                challenge.params["token68"] = name + fill;
            } else {
                sc.SkipSpaces();
                challenge.params[Lower(name)] = sc.Value();
            }
            sc.SkipSpaces();
            if (sc.Peek() != ',') break;
            sc.SkipSpacesAndCommas();
            if (!sc.ParamAhead()) break;  // a new challenge begins
        }
        out.push_back(std::move(challenge));
        // Anything unexpected up to the next comma is skipped.
        sc.SkipSpaces();
        while (!sc.AtEnd() && sc.Peek() != ',' && !IsTokenChar(sc.Peek())) sc.Seek(sc.Pos() + 1);
    }
    return out;
}

std::vector<AuthChallenge> ParseAuthChallenges(const std::vector<std::string>& values) {
    std::vector<AuthChallenge> out;
    for (const std::string& v : values) {
        for (AuthChallenge& c : ParseAuthChallenges(v)) {
            if (out.size() >= kMaxChallenges) return out;
            out.push_back(std::move(c));
        }
    }
    return out;
}

Authenticator::Authenticator(const std::string& userName, const std::string& password, bool passwordIsMd5) {
    setUsernameAndPassword(userName, password, passwordIsMd5);
}

void Authenticator::setUsernameAndPassword(const char* userName, const char* password, bool passwordIsMd5) {
    setUsernameAndPassword(std::string(userName ? userName : ""), std::string(password ? password : ""),
                           passwordIsMd5);
}

void Authenticator::setUsernameAndPassword(const std::string& userName, const std::string& password,
                                           bool passwordIsMd5) {
    user_ = userName;
    password_ = password;
    passwordIsMd5_ = passwordIsMd5;
    resetChallenge();
}

void Authenticator::resetChallenge() {
    scheme_ = Scheme::kNone;
    realm_.clear();
    nonce_.clear();
    opaque_.clear();
    algorithm_.clear();
    qop_.clear();
    nonceCount_ = 0;
}

Authenticator::ChallengeResult Authenticator::takeChallenges(const std::vector<AuthChallenge>& challenges,
                                                             bool requestHadCredentials) {
    if (!hasCredentials()) return ChallengeResult::kRefused;
    const AuthChallenge* digest = nullptr;
    const char* digestAlgorithm = nullptr;
    const char* digestQop = nullptr;
    const AuthChallenge* basic = nullptr;
    for (const AuthChallenge& c : challenges) {
        // Values go back to the server in our Authorization header: no control characters.
        bool clean = true;
        for (const auto& param : c.params)
            for (char ch : param.second)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) clean = false;
        if (!clean) continue;
        if (EqualsNoCase(c.scheme, "Digest")) {
            const char* alg = UsableAlgorithm(c);
            const char* qop = UsableQop(c);
            if (!alg || !qop || c.Param("nonce").empty()) continue;
            // A stored MD5 of the password cannot answer a SHA-256 challenge.
            if (passwordIsMd5_ && std::string(alg) == "SHA-256") continue;
            const bool better = !digest || (std::string(alg) == "SHA-256" && std::string(digestAlgorithm) != "SHA-256");
            if (better) {
                digest = &c;
                digestAlgorithm = alg;
                digestQop = qop;
            }
        } else if (EqualsNoCase(c.scheme, "Basic") && !basic) {
            basic = &c;
        }
    }
    if (digest) {
        const bool stale = EqualsNoCase(digest->Param("stale"), "true");
        if (requestHadCredentials && !(stale && scheme_ == Scheme::kDigest)) return ChallengeResult::kRefused;
        const std::string nonce = digest->Param("nonce");
        if (nonce != nonce_) nonceCount_ = 0;
        scheme_ = Scheme::kDigest;
        realm_ = digest->Param("realm");
        nonce_ = nonce;
        opaque_ = digest->Param("opaque");
        algorithm_ = digestAlgorithm;
        qop_ = digestQop;
        return ChallengeResult::kRetry;
    }
    // Never downgrade to Basic once the server asked for Digest.
    if (!basic || scheme_ == Scheme::kDigest) return ChallengeResult::kUnsupported;
    if (requestHadCredentials) return ChallengeResult::kRefused;
    // A password given as an MD5 digest cannot be sent in Basic form.
    if (passwordIsMd5_) return ChallengeResult::kUnsupported;
    scheme_ = Scheme::kBasic;
    realm_ = basic->Param("realm");
    nonce_.clear();
    opaque_.clear();
    algorithm_.clear();
    qop_.clear();
    nonceCount_ = 0;
    return ChallengeResult::kRetry;
}

std::string Authenticator::hexDigest(const std::string& algorithm, const std::string& text) {
    const EVP_MD* md = nullptr;
    if (algorithm.empty() || EqualsNoCase(algorithm, "MD5"))
        md = EVP_md5();
    else if (EqualsNoCase(algorithm, "SHA-256"))
        md = EVP_sha256();
    if (!md) return std::string();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

std::string Authenticator::digestResponse(const std::string& algorithm, const std::string& user,
                                          const std::string& realm, const std::string& password, bool passwordIsHa1,
                                          const std::string& method, const std::string& uri, const std::string& nonce,
                                          const std::string& nc, const std::string& cnonce, const std::string& qop,
                                          const std::string& body) {
    const std::string ha1 = passwordIsHa1 ? Lower(password) : hexDigest(algorithm, user + ":" + realm + ":" + password);
    std::string a2 = method + ":" + uri;
    if (qop == "auth-int") a2 += ":" + hexDigest(algorithm, body);
    const std::string ha2 = hexDigest(algorithm, a2);
    if (qop.empty()) return hexDigest(algorithm, ha1 + ":" + nonce + ":" + ha2);
    return hexDigest(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string Authenticator::authorizationHeader(const std::string& method, const std::string& uri,
                                               const std::string& body) {
    if (!hasCredentials()) return std::string();
    if (scheme_ == Scheme::kBasic) return "Basic " + base64Encode(user_ + ":" + password_);
    if (scheme_ != Scheme::kDigest) return std::string();
    std::string header = "Digest username=" + Quote(user_) + ", realm=" + Quote(realm_) + ", nonce=" +
                         Quote(nonce_) + ", uri=" + Quote(uri);
    std::string nc, cnonce;
    if (!qop_.empty()) {
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", ++nonceCount_);
        nc = buf;
        cnonce = fixedCnonce_.empty() ? RandomHex(8) : fixedCnonce_;
    }
    header += ", response=\"" +
              digestResponse(algorithm_, user_, realm_, password_, passwordIsMd5_, method, uri, nonce_, nc, cnonce,
                             qop_, body) +
              "\"";
    if (!algorithm_.empty()) header += ", algorithm=" + algorithm_;
    if (!opaque_.empty()) header += ", opaque=" + Quote(opaque_);
    if (!qop_.empty()) header += ", qop=" + qop_ + ", nc=" + nc + ", cnonce=" + Quote(cnonce);
    return header;
}
