#pragma once
// REST client of the module tool over kv::https. Every request carries the
// client's User-Agent, Accept and Accept-Encoding and no cookies. The
// credentials that OnAuthenticate supplies go out only when the server answers
// 401 with a Basic or Digest challenge: the request is then sent once more
// with an answer in the scheme asked for (libcurl's authentication). TLS 1.0
// to 1.3 are allowed, as the modules need; answers are bounded in size.
#include "HttpsClient.h"

#include <chrono>
#include <functional>
#include <string>

namespace kv::rest {

struct RestRequest {
    std::string method = "GET";
    std::string url;         // the whole address, https://host/path
    std::string body;        // sent as is when not empty
    std::string contentType; // e.g. "application/json"; none when empty
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds readTimeout{5000};
};

struct RestResponse {
    kv::https::HttpsError error = kv::https::HttpsError::None;
    std::string errorText; // transport failure; empty when an answer arrived
    long status = 0;
    kv::https::HeaderList headers;
    std::string body;
    bool authAnswered = false; // a 401 came first and the request was repeated with credentials

    bool transportOk() const { return error == kv::https::HttpsError::None; }
    std::string Header(const std::string& name) const;
    // The body when it parses as JSON, else empty text.
    std::string JsonText() const;
};

class RestClient {
public:
    std::string UserAgent;
    std::string Accept = "*/*";
    std::string AcceptEncoding = "gzip, deflate, br";
    std::string AcceptCharset; // no Accept-Charset header when empty
    std::string PinStorePath;  // pins of self-signed peers (see kv::https)
    bool AllowOldTls = true;   // TLS 1.0 and 1.1 besides 1.2 and 1.3
    // Longest answer taken (decoded); a longer one fails with HttpsError::TooLarge.
    std::size_t MaxResponseBytes = 1024 * 1024;

    // Asked for user and password once per request, before it is sent; they
    // are used only if the server asks. Return false to send none.
    std::function<bool(std::string& user, std::string& password)> OnAuthenticate;

    RestResponse Execute(const RestRequest& request) const;
};

} // namespace kv::rest
