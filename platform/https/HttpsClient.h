#pragma once
// Small HTTPS client over libcurl, shared by the SOAP client and the module's
// REST client. No Qt.
//
//   kv::https::HttpsRequest req;
//   req.method = "POST";
//   req.url = "https://10.0.0.5/DAdevovoServer/DAdevovoService.svc";
//   req.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"...\""}};
//   req.body = envelope;
//   req.pinStorePath = kv::https::DefaultPinStorePath("KorvestaControllerConfig");
//   kv::https::HttpsResponse res = kv::https::HttpsClient::Perform(req);
//   if (!res.ok()) log(res.errorText);          // transport failure, nothing received
//   else if (res.status == 200) use(res.body);  // any HTTP status is a received answer
//
// What a request does:
// - https:// only; no proxy (environment proxies are ignored), redirects are not
//   followed (a 3xx comes back as it is), no connection or TLS session is reused
//   between requests, so every request checks the peer anew.
// - Connect time-out covers name resolution, TCP and the TLS handshake. The receive
//   time-out is a no-progress limit: the request fails when no byte went either way
//   for that long once the connection stands.
// - gzip and deflate answers are decoded; `maxResponseBytes` bounds the decoded body.
// - Certificate policy: a peer whose certificate chain verifies against the system
//   trust store and matches the host name is accepted (PeerTrust::TrustStore).
//   Any other peer (self-signed, unknown issuer, name mismatch) is accepted only by
//   its pin: the SHA-256 of its public key (DER SubjectPublicKeyInfo), kept per
//   "host:port" in the pin-store file `pinStorePath`. On first contact the key is
//   pinned (PeerTrust::PinnedOnFirstContact); later the same key is accepted
//   (PeerTrust::PinMatched) and a different one is refused (HttpsError::PinMismatch)
//   before anything of the request is sent. With an empty pinStorePath only peers
//   the trust store verifies are accepted. The store file is created 0600 (its
//   folder 0700) and replaced atomically.
// - Nothing of the request (headers, body, credentials) is logged or copied into
//   error texts.
//
// Perform() is thread-safe (each call has its own curl handle) and never throws for
// network failures; it throws only std::bad_alloc.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kv::https {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds receive{20000}; // no-progress limit after connecting
};

struct HttpsRequest {
    std::string method = "GET";   // GET, POST, PUT, PATCH, DELETE, HEAD, ...
    std::string url;              // must start with https://
    HeaderList headers;           // sent as given; "Expect:" is suppressed
    std::string body;             // sent when not empty (or when the method is not GET/HEAD)
    Timeouts timeouts;
    std::string pinStorePath;     // pin-store file; empty: trust store only
    std::string extraCaFile;      // PEM trust anchors added to the system store (optional)
    std::size_t maxResponseBytes = 64u * 1024u * 1024u;
    // TLS 1.0 and 1.1 allowed besides 1.2 and 1.3, for peers that speak
    // nothing newer (OpenSSL's security level is lowered to 0 for this
    // transfer alone). The certificate policy stays as it is.
    bool allowOldTls = false;
    // HTTP authentication: the request goes out without credentials; only a
    // 401 with a Basic or Digest challenge is answered, once, in that scheme
    // (libcurl's own), and only over a connection whose certificate passed
    // the check above.
    bool authenticate = false;
    std::string authUser;
    std::string authPassword;
    // Called about every 50 ms while the transfer runs, on the caller's
    // thread (a window may handle its messages there). Returning false
    // abandons the transfer at once: HttpsError::Cancelled. Not set: the
    // transfer runs to its end or its time-outs.
    std::function<bool()> keepGoing;
};

enum class PeerTrust {
    None,                 // no TLS peer was accepted (request failed before or during the handshake)
    TrustStore,           // chain and host name verified by the system trust store
    PinMatched,           // not verifiable, but its key equals the pinned one
    PinnedOnFirstContact, // not verifiable, first contact: its key is now pinned
};

enum class HttpsError {
    None,
    InvalidRequest,  // bad URL, not https, bad method
    Resolve,         // host name could not be resolved
    Connect,         // TCP connection failed or connect time-out
    Tls,             // TLS handshake failed
    Untrusted,       // certificate not verifiable and no pin store given
    PinMismatch,     // certificate key differs from the pinned one
    PinStore,        // pin store could not be read or written
    Timeout,         // no progress for the receive time-out
    TooLarge,        // answer larger than maxResponseBytes
    Transport,       // any other transport failure
    Cancelled,       // the caller's keepGoing returned false
};

struct HttpsResponse {
    HttpsError error = HttpsError::None;
    std::string errorText;        // clear text of the failure; empty on success
    long status = 0;              // HTTP status of the answer (0 when none arrived)
    HeaderList headers;           // headers of the final answer, in order received
    std::string body;             // decoded body
    PeerTrust trust = PeerTrust::None;
    std::string peer;             // "host:port" the pin store uses
    std::string spkiSha256;       // hex SHA-256 of the peer's public key, when seen
    bool authAnswered = false;    // a 401 came first and the request was sent again with credentials

    bool ok() const { return error == HttpsError::None; }
    // First header of that name, compared without regard to case; empty if none.
    std::string Header(const std::string& name) const;
};

class HttpsClient {
public:
    static HttpsResponse Perform(const HttpsRequest& request);
};

// Short English text of a trust decision, for log lines
// ("verified by the system trust store", "pinned on first contact", ...).
const char* PeerTrustText(PeerTrust trust);

// Per-user pin-store file of a program: $XDG_DATA_HOME/Korvesta/<program>/https-pins
// (XDG_DATA_HOME defaults to ~/.local/share). Empty when no home folder is known.
std::string DefaultPinStorePath(const std::string& program);

} // namespace kv::https
