#include "RestClient.h"

#include "HttpAuth.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace kv::rest {

namespace {

std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Request target of an https URL: path and query, "/" when empty.
std::string Target(const std::string& url) {
    auto scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    auto slash = url.find('/', start);
    if (slash == std::string::npos) return "/";
    std::string t = url.substr(slash);
    auto hash = t.find('#');
    if (hash != std::string::npos) t.erase(hash);
    return t;
}

RestResponse FromHttps(kv::https::HttpsResponse r) {
    RestResponse out;
    out.error = r.error;
    out.errorText = std::move(r.errorText);
    out.status = r.status;
    out.headers = std::move(r.headers);
    out.body = std::move(r.body);
    return out;
}

} // namespace

std::string RestResponse::Header(const std::string& name) const {
    std::string l = Lower(name);
    for (const auto& [k, v] : headers)
        if (Lower(k) == l) return v;
    return std::string();
}

std::string RestResponse::JsonText() const {
    if (!nlohmann::json::accept(body)) return std::string();
    return body;
}

RestResponse RestClient::Execute(const RestRequest& request) const {
    kv::https::HttpsRequest req;
    req.method = request.method;
    req.url = request.url;
    req.body = request.body;
    req.timeouts.connect = request.connectTimeout;
    req.timeouts.receive = request.readTimeout;
    req.pinStorePath = PinStorePath;
    if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
    if (!Accept.empty()) req.headers.emplace_back("Accept", Accept);
    if (!AcceptEncoding.empty()) req.headers.emplace_back("Accept-Encoding", AcceptEncoding);
    if (!AcceptCharset.empty()) req.headers.emplace_back("Accept-Charset", AcceptCharset);
    if (!request.contentType.empty()) req.headers.emplace_back("Content-Type", request.contentType);

    RestResponse res = FromHttps(kv::https::HttpsClient::Perform(req));
    if (!res.transportOk() || (res.status != 401 && res.status != 407) || !OnAuthenticate) return res;

    std::string challenge = res.Header(res.status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
    auto challenges = ParseChallenges(challenge);
    if (challenges.empty()) return res;
    std::string user, password;
    if (!OnAuthenticate(user, password)) return res;
    auto answer = AnswerChallenge(challenges, request.method, Target(request.url), user, password);
    if (!answer) return res;
    req.headers.emplace_back(res.status == 401 ? "Authorization" : "Proxy-Authorization", *answer);
    RestResponse again = FromHttps(kv::https::HttpsClient::Perform(req));
    again.authAnswered = true;
    return again;
}

} // namespace kv::rest
