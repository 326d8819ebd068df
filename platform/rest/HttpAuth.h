#pragma once
// Answers to an HTTP authentication challenge (RFC 7235): Basic (RFC 7617)
// and Digest (RFC 7616: MD5, MD5-sess, SHA-256, SHA-256-sess, qop "auth").
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::rest {

struct AuthChallenge {
    std::string scheme;                        // lower case: "basic", "digest", ...
    std::map<std::string, std::string> params; // names in lower case
};

// All challenges of a WWW-Authenticate / Proxy-Authenticate header value.
std::vector<AuthChallenge> ParseChallenges(const std::string& headerValue);

// Authorization header value for the first challenge we can answer, or
// nothing when no scheme offered is known. uri is the request target
// ("/api/v1/System"); cnonce is taken from a random source when empty.
std::optional<std::string> AnswerChallenge(const std::vector<AuthChallenge>& challenges,
                                           const std::string& method, const std::string& uri,
                                           const std::string& user, const std::string& password,
                                           const std::string& cnonce = std::string());

std::string Base64(const std::string& data);

} // namespace kv::rest
