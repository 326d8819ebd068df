/*
 * Builds HTTP authentication answers. ParseChallenges splits a challenge header value into schemes
 * with lower-cased parameter names. AnswerChallenge takes the first Digest challenge it can answer
 * (MD5 or SHA-256, optionally "-sess", with or without qop=auth) and computes its Authorization
 * value. Only when none qualifies does it fall back to Basic with Base64 of "user:password".
 * Digests come from OpenSSL's EVP, and the cnonce comes from RAND_bytes unless the caller passes
 * one.
 */
#include "HttpAuth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <sstream>

namespace kv::rest {

namespace {

std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Letters, digits and these marks form a token; used to find where a scheme name ends.
bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// Lower-case hex, high nibble first: byte 0xAB gives "ab".
std::string Hex(const unsigned char* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Any name other than "sha-256" hashes with MD5.
std::string Hash(const std::string& algorithm, const std::string& data) {
    const EVP_MD* md = algorithm == "sha-256" ? EVP_sha256() : EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return Hex(out, len);
}

// Escapes backslash and double quote: a"b becomes "a\"b".
std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

} // namespace

// Every three bytes become four characters; a tail of one or two bytes gives two or three
// characters padded with '='. Example: "ab" is v=0x616200, indexes 24, 22, 8, giving "YWI=".
std::string Base64(const std::string& data) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size so the unsigned index cannot wrap; empty input gives an empty
    // string.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += t[v >> 6 & 63];
        out += t[v & 63];
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += t[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Parameters that come before the first scheme are dropped.
std::vector<AuthChallenge> ParseChallenges(const std::string& v) {
    // Split at commas outside quoted strings; an item is either
    // "scheme", "scheme name=value", "name=value" or a token68.
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false;
    // A comma inside quotes does not split, and a backslash copies the next character too, so \"
    // does not close the quote.
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < v.size()) cur += v[++i];
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
            cur += c;
        } else if (c == ',') {
            items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last item is pushed even when empty; empty items are skipped below.
    items.push_back(cur);

    auto trim = [](std::string s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        return s;
    };
    // A quoted value is unescaped up to its closing quote, and anything after it is dropped. An
    // unquoted value is kept as it is. A later duplicate name overwrites an earlier one.
    auto addParam = [](AuthChallenge& ch, const std::string& item) {
        auto eq = item.find('=');
        if (eq == std::string::npos) return;
        std::string name = item.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::string raw = item.substr(eq + 1);
        while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.erase(0, 1);
        std::string value;
        if (!raw.empty() && raw.front() == '"') {
            for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        if (!name.empty()) ch.params[Lower(name)] = value;
    };

    std::vector<AuthChallenge> out;
    for (auto item : items) {
        item = trim(item);
        if (item.empty()) continue;
        size_t t = 0;
        while (t < item.size() && IsTokenChar(item[t])) ++t;
        // "Digest realm=\"x\"" starts a challenge with scheme "digest" and first parameter realm.
        // "nonce=abc" has '=' right after its token, so it becomes a parameter of the last
        // challenge.
        bool startsScheme = t > 0 && (t == item.size() || item[t] == ' ' || item[t] == '\t');
        if (startsScheme) {
            AuthChallenge ch;
            ch.scheme = Lower(item.substr(0, t));
            std::string rest = trim(item.substr(t));
            // A rest ending in '=' is taken as a token68 (for example padded base64), not as a
            // parameter.
            if (rest.find('=') != std::string::npos && rest.back() != '=') addParam(ch, rest);
            out.push_back(std::move(ch));
        } else if (!out.empty()) {
            addParam(out.back(), item);
        }
    }
    return out;
}

std::optional<std::string> AnswerChallenge(const std::vector<AuthChallenge>& challenges, const std::string& method,
                                           const std::string& uri, const std::string& user,
                                           const std::string& password, const std::string& cnonceIn) {
    // Digest is preferred over Basic when both are offered.
    for (const auto& ch : challenges) {
        if (ch.scheme != "digest") continue;
        auto get = [&](const char* k) {
            auto it = ch.params.find(k);
            return it == ch.params.end() ? std::string() : it->second;
        };
        std::string algorithm = Lower(get("algorithm"));
        if (algorithm.empty()) algorithm = "md5";
        // "md5-sess" gives base "md5" with sess set; an unknown base skips to the next challenge.
        bool sess = algorithm.size() > 5 && algorithm.substr(algorithm.size() - 5) == "-sess";
        std::string base = sess ? algorithm.substr(0, algorithm.size() - 5) : algorithm;
        if (base != "md5" && base != "sha-256") continue;
        std::string realm = get("realm"), nonce = get("nonce"), opaque = get("opaque");
        if (nonce.empty()) continue;
        bool qopAuth = false;
        {
            std::stringstream ss(get("qop"));
            std::string item;
            while (std::getline(ss, item, ',')) {
                while (!item.empty() && item.front() == ' ') item.erase(0, 1);
                while (!item.empty() && item.back() == ' ') item.pop_back();
                // Only "auth" counts. A challenge offering only "auth-int" is answered in the form
                // without qop.
                if (Lower(item) == "auth") qopAuth = true;
            }
        }
        std::string cnonce = cnonceIn;
        // With no cnonce given, 16 random bytes give 32 hex characters. If the RNG fails, this
        // challenge is skipped.
        if (cnonce.empty()) {
            unsigned char r[16];
            if (RAND_bytes(r, sizeof r) != 1) continue;
            cnonce = Hex(r, sizeof r);
        }
        // The nonce count is always 1; nothing here tracks reuse of a nonce.
        const std::string nc = "00000001";
        // HA1 = H(user:realm:password). For -sess it becomes H(HA1:nonce:cnonce), and HA2 =
        // H(method:uri).
        std::string ha1 = Hash(base, user + ":" + realm + ":" + password);
        if (sess) ha1 = Hash(base, ha1 + ":" + nonce + ":" + cnonce);
        std::string ha2 = Hash(base, method + ":" + uri);
        std::string response = qopAuth ? Hash(base, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                       : Hash(base, ha1 + ":" + nonce + ":" + ha2);
        std::string algName = std::string(base == "md5" ? "MD5" : "SHA-256") + (sess ? "-sess" : "");
        std::string h = "Digest username=" + Quote(user) + ", realm=" + Quote(realm) + ", nonce=" + Quote(nonce) +
                        ", uri=" + Quote(uri) + ", algorithm=" + algName + ", response=" + Quote(response);
        // qop, nc and cnonce are sent only when the response hash covered them.
        if (qopAuth) h += ", qop=auth, nc=" + nc + ", cnonce=" + Quote(cnonce);
        if (!opaque.empty()) h += ", opaque=" + Quote(opaque);
        return h;
    }
    for (const auto& ch : challenges)
        if (ch.scheme == "basic") return "Basic " + Base64(user + ":" + password);
    return std::nullopt;
}

} // namespace kv::rest
