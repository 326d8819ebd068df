/*
 * Turns a RestRequest into a kv::https request, adds the client's own headers and settings, and
 * maps the transport's answer field by field back into a RestResponse. Header lookup ignores case,
 * and JsonText returns the body only when it parses as JSON.
 */
#include "RestClient.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace kv::rest {

namespace {

std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

RestResponse FromHttps(kv::https::HttpsResponse r) {
    RestResponse out;
    out.error = r.error;
    out.errorText = std::move(r.errorText);
    out.status = r.status;
    out.headers = std::move(r.headers);
    out.body = std::move(r.body);
    out.authAnswered = r.authAnswered;
    return out;
}

} // namespace

// Returns the value of the first header whose name matches without regard to case, so
// "content-type" finds "Content-Type". It returns empty text when none matches, which makes an
// absent header look the same as an empty one.
std::string RestResponse::Header(const std::string& name) const {
    std::string l = Lower(name);
    for (const auto& [k, v] : headers)
        if (Lower(k) == l) return v;
    return std::string();
}

std::string RestResponse::JsonText() const {
    // accept only validates the body. An empty body is not valid JSON, so it yields empty text.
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
    // Each of these headers goes out only when its setting is not empty. Clearing Accept or
    // AcceptEncoding leaves that header out.
    if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
    if (!Accept.empty()) req.headers.emplace_back("Accept", Accept);
    if (!AcceptEncoding.empty()) req.headers.emplace_back("Accept-Encoding", AcceptEncoding);
    if (!AcceptCharset.empty()) req.headers.emplace_back("Accept-Charset", AcceptCharset);
    if (!request.contentType.empty()) req.headers.emplace_back("Content-Type", request.contentType);

    req.allowOldTls = AllowOldTls;
    req.maxResponseBytes = MaxResponseBytes;
    // The credentials are read now; libcurl sends them only in answer to a
    // 401 challenge of the server.
    std::string user, password;
    // When OnAuthenticate is unset or returns false, authenticate is not set here and no
    // credentials go with the request.
    if (OnAuthenticate && OnAuthenticate(user, password)) {
        req.authenticate = true;
        req.authUser = std::move(user);
        req.authPassword = std::move(password);
    }
    return FromHttps(kv::https::HttpsClient::Perform(req));
}

} // namespace kv::rest
