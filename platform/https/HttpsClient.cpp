/*
 * Performs one HTTPS request with libcurl and decides in an OpenSSL verify callback whether to
 * accept the peer. A chain the trust store accepts for the host name passes. Otherwise, when a pin
 * store path is given, the hash of the peer's public key is checked against the pin store or
 * recorded in it. Perform checks the request and parses the address. It fills a Transfer record
 * that every curl callback reads and writes through its void pointer, then runs the transfer in
 * Run, in 10 ms steps, so that the no-progress watch and the caller's keepGoing can stop it. It
 * then turns the Transfer's flags and curl's code into one error.
 */
#include "HttpsClient.h"

#include "PinStore.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace kv::https {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once before any easy handle is made. call_once makes concurrent first
// calls of Perform wait for that single call.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each byte goes through unsigned char because tolower with a negative char is undefined. Schemes,
// hosts and header names are compared in this form.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Leading blanks and tabs are dropped, and trailing blanks, tabs, CR and LF. A header value "
// 7\r\n" becomes "7".
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// Lowercase, high nibble first: the byte 0x3A gives "3a".
std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Hashes the DER encoding of the SubjectPublicKeyInfo, not the whole certificate, so a new
// certificate with the same key matches the same pin. The result is empty on any failure, and
// VerifyPeer treats that as an error.
std::string SpkiSha256(X509* cert) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    if (!pub) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(pub, &der);
    if (len <= 0 || !der) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = EVP_Digest(der, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
    // The DER buffer is freed before the result is checked, so it is released whether or not the
    // digest succeeded.
    OPENSSL_free(der);
    return ok ? Hex(md, mdLen) : std::string();
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Everything one transfer shares with its curl callbacks.
struct Transfer {
    // peer identity
    std::string host;       // without brackets
    // Keeps the brackets of an IPv6 host, for example "[::1]:443". This string is also the key
    // passed to the pin store.
    std::string peer;       // host:port
    std::string pinStorePath;
    std::string extraCaFile;
    // certificate decision
    bool verifyCalled = false;
    // Set by VerifyPeer and SetupSslContext. After the transfer, Perform reports tlsError in
    // preference to curl's own code.
    PeerTrust trust = PeerTrust::None;
    HttpsError tlsError = HttpsError::None;
    std::string tlsErrorText;
    std::string spki;
    // body and headers
    HttpsResponse* response = nullptr;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    // no-progress watch
    CURL* curl = nullptr;
    std::chrono::milliseconds receiveLimit{0};
    bool connected = false;
    curl_off_t lastTotal = -1;
    Clock::time_point lastProgress{};
    bool stalled = false;
    // the caller's say on going on
    std::function<bool()> keepGoing;
    Clock::time_point lastAsked{};
    bool cancelled = false;
    int answers = 0; // final answers received (more than one: authentication was answered)
    bool oldTls = false;
};

// Replaces OpenSSL's own chain check: 0 fails the handshake and 1 accepts it. The host or IP is
// put on the verify parameters before X509_verify_cert, so the name check is part of the chain
// check. When that check fails, the pin store decides, whatever the verify error was, and only
// when a pin store path is set.
int VerifyPeer(X509_STORE_CTX* store, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    t->verifyCalled = true;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
        t->tlsError = HttpsError::Tls;
        t->tlsErrorText = "TLS peer " + t->peer + " presented no certificate";
        return 0;
    }
    t->spki = SpkiSha256(leaf);
    if (t->spki.empty()) {
        t->tlsError = HttpsError::Tls;
        t->tlsErrorText = "cannot read the public key of the certificate of " + t->peer;
        return 0;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    if (IsIpLiteral(t->host))
        X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), t->host.size());
    if (X509_verify_cert(store) == 1) {
        t->trust = PeerTrust::TrustStore;
        return 1;
    }
    // Read before anything else can change the store context's error.
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    if (t->pinStorePath.empty()) {
        t->tlsError = HttpsError::Untrusted;
        t->tlsErrorText = "the certificate of " + t->peer + " is not trusted: " + reason;
        return 0;
    }
    // CheckOrPin is keyed by the host:port string, so the same host on another port is checked
    // against its own entry.
    PinStore pins(t->pinStorePath);
    PinStore::Result r = pins.CheckOrPin(t->peer, t->spki);
    switch (r.outcome) {
    case PinStore::Outcome::Matched:
        t->trust = PeerTrust::PinMatched;
        break;
    case PinStore::Outcome::Pinned:
        t->trust = PeerTrust::PinnedOnFirstContact;
        break;
    case PinStore::Outcome::Mismatch:
        t->tlsError = HttpsError::PinMismatch;
        t->tlsErrorText = "the certificate of " + t->peer +
                          " has changed: its key differs from the one remembered on first contact "
                          "(SHA-256 " + t->spki + ", remembered " + r.pinned +
                          "); connection refused. If the server's certificate was replaced on "
                          "purpose, remove its line from " + t->pinStorePath;
        return 0;
    case PinStore::Outcome::Error:
        t->tlsError = HttpsError::PinStore;
        t->tlsErrorText = "cannot check the certificate of " + t->peer + ": " + r.error;
        return 0;
    }
    // Clears the chain error of a peer accepted by its pin, so the store context reports success.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// curl calls this once the SSL_CTX exists and before the handshake. The extra anchors loaded into
// the context's store are then also trusted by X509_verify_cert in VerifyPeer.
CURLcode SetupSslContext(CURL*, void* sslctx, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (!t->extraCaFile.empty() && X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), t->extraCaFile.c_str()) != 1) {
        t->tlsError = HttpsError::Tls;
        t->tlsErrorText = "cannot load the trust anchors of " + t->extraCaFile;
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, arg);
    if (t->oldTls) {
        // TLS 1.0 and 1.1 sign the handshake with SHA-1, which OpenSSL refuses
        // above security level 0; this transfer alone gets that level.
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_security_level(ctx, 0);
    }
    return CURLE_OK;
}

// curl hands over body bytes already decoded, because an accepted encoding is set. Returning
// anything other than n makes curl abort, and Perform reports the abort as TooLarge. With maxBytes
// 1000 and 900 bytes stored, a 200-byte chunk is refused; a body of exactly 1000 bytes is
// accepted.
size_t OnBody(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::size_t n = size * count;
    if (t->response->body.size() + n > t->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    t->response->body.append(data, n);
    return n;
}

// Counts the answers of a transfer: a final answer after a 401 means the
// request was sent again with credentials.
void CountAnswer(Transfer& t, const std::string& statusLine) {
    // "HTTP/1.1 401 Unauthorized"
    const auto sp = statusLine.find(' ');
    // atoi on "401 Unauthorized" gives 401. A 100 Continue is below 200 and is not counted, while
    // 401 is. A 401 followed by a 200 counts 2; a lone 200 counts 1.
    const int code = sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
    if (code >= 200) ++t.answers;
}

size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::size_t n = size * count;
    std::string line(data, n);
    // A status line starts each answer, so only the headers of the last answer remain.
    if (line.rfind("HTTP/", 0) == 0) {
        CountAnswer(*t, line);
        t->response->headers.clear(); // a new answer (after 100 Continue or a 401) starts over
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon, lines with an empty name and continuation lines starting with a blank
    // are skipped. At most 1000 headers are kept.
    if (colon != std::string::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
        if (t->response->headers.size() < 1000)
            t->response->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return n;
}

// The no-progress watch, run between the steps of the transfer: true when
// nothing went either way for the receive limit once the connection stood.
bool Stalled(Transfer& t) {
    // Counts body bytes both ways plus header bytes. The clock starts only when the TLS handshake
    // has finished (a non-zero app-connect time); before that, curl's connect time-out applies.
    const auto now = Clock::now();
    curl_off_t down = 0, up = 0;
    long headerBytes = 0;
    curl_easy_getinfo(t.curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(t.curl, CURLINFO_HEADER_SIZE, &headerBytes);
    const curl_off_t total = down + up + headerBytes;
    if (!t.connected) {
        curl_off_t appconnect = 0;
        if (curl_easy_getinfo(t.curl, CURLINFO_APPCONNECT_TIME_T, &appconnect) == CURLE_OK && appconnect > 0) {
            t.connected = true;
            t.lastTotal = total;
            t.lastProgress = now;
        }
        return false;
    }
    if (total != t.lastTotal) {
        t.lastTotal = total;
        t.lastProgress = now;
        return false;
    }
    // With a 30 s receive limit, this is true once 30 s have passed since the total last changed.
    // A zero limit stops the transfer on the first step after connecting that brings no new bytes.
    return now - t.lastProgress >= t.receiveLimit;
}

bool ValidMethod(const std::string& m) {
    // One to 16 ASCII capital letters: "GET" and "PROPFIND" pass, while "get" and "M-SEARCH" fail.
    if (m.empty() || m.size() > 16) return false;
    return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// CR, LF or NUL would end the header line early or split it into more lines, so they are refused
// in names and values.
bool ValidHeaderPart(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Takes the response by value and keeps whatever was already filled in, such as the peer and the
// key hash.
HttpsResponse Fail(HttpsResponse r, HttpsError e, std::string text) {
    r.error = e;
    r.errorText = std::move(text);
    return r;
}

// 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
std::string Seconds(std::chrono::milliseconds ms) {
    auto v = ms.count();
    if (v % 1000 == 0) return std::to_string(v / 1000) + " s";
    return std::to_string(v) + " ms";
}

// The transfer in short steps, so that the no-progress watch holds to a few
// tens of milliseconds (curl's own progress callback runs about once a second
// while nothing moves). The connect time-out is curl's own.
CURLcode Run(Transfer& t) {
    constexpr int kStepMs = 10;
    constexpr int kAskMs = 50;  // how often the caller's keepGoing is asked
    t.lastAsked = Clock::now();
    // A multi handle holding the one easy handle, so that control comes back here between steps
    // instead of staying inside curl until the end.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), t.curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_SEND_ERROR;
            break;
        }
        // The result comes from the DONE message. If there is no such message, the receive error
        // stays.
        if (running == 0) {
            int left = 0;
            result = CURLE_RECV_ERROR;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        // The stall check comes before keepGoing, so a stalled transfer is reported as a time-out
        // even if the caller would also have cancelled.
        if (Stalled(t)) {
            t.stalled = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        if (t.keepGoing && Clock::now() - t.lastAsked >= std::chrono::milliseconds(kAskMs)) {
            const bool goOn = t.keepGoing();
            // The time is taken after the call, so a slow keepGoing is not asked again straight
            // away.
            t.lastAsked = Clock::now();
            if (!goOn) {
                t.cancelled = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        // Waits up to 10 ms and returns earlier when a socket becomes ready.
        curl_multi_poll(multi.get(), nullptr, 0, kStepMs, nullptr);
    }
    // The handle is detached before the multi handle is destroyed. Perform still reads its info
    // afterwards.
    curl_multi_remove_handle(multi.get(), t.curl);
    return result;
}

} // namespace

// Case-insensitive, and the first match wins. An absent header and an empty value both give "".
std::string HttpsResponse::Header(const std::string& name) const {
    std::string want = Lower(name);
    for (const auto& [k, v] : headers)
        if (Lower(k) == want) return v;
    return {};
}

const char* PeerTrustText(PeerTrust trust) {
    switch (trust) {
    case PeerTrust::None: return "no peer accepted";
    case PeerTrust::TrustStore: return "verified by the system trust store";
    case PeerTrust::PinMatched: return "matches the key pinned on first contact";
    case PeerTrust::PinnedOnFirstContact: return "pinned on first contact";
    }
    return "";
}

// Tries XDG_DATA_HOME, then HOME, each only when absolute, then the passwd entry of the user.
// Returns empty when none of them gives a directory.
std::string DefaultPinStorePath(const std::string& program) {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
        if (home.empty()) {
            if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
        }
        if (home.empty()) return {};
        base = home + "/.local/share";
    }
    return base + "/Korvesta/" + program + "/https-pins";
}

HttpsResponse HttpsClient::Perform(const HttpsRequest& request) {
    GlobalInit();
    HttpsResponse res;

    if (!ValidMethod(request.method))
        return Fail(res, HttpsError::InvalidRequest, "invalid HTTP method");
    // Names must be non-empty and have no colon; neither names nor values may contain CR, LF or
    // NUL.
    for (const auto& [k, v] : request.headers)
        if (k.empty() || !ValidHeaderPart(k) || !ValidHeaderPart(v) || k.find(':') != std::string::npos)
            return Fail(res, HttpsError::InvalidRequest, "invalid HTTP header");

    // Who the peer is, as the pin store names it.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return Fail(res, HttpsError::InvalidRequest, "invalid address: " + request.url);
    char* part = nullptr;
    std::string scheme, host, port;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) { scheme = Lower(part); curl_free(part); }
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) { host = Lower(part); curl_free(part); }
    if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) { port = part; curl_free(part); }
    // curl_url accepts other schemes, so https is enforced here, before any connection.
    if (scheme != "https")
        return Fail(res, HttpsError::InvalidRequest, "only https addresses are allowed: " + request.url);
    if (host.empty())
        return Fail(res, HttpsError::InvalidRequest, "no host in address: " + request.url);
    res.peer = host + ":" + port;

    Transfer t;
    t.host = host;
    // The host comes back as "[::1]". The name check and inet_pton need it without brackets, while
    // the peer keeps them.
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.peer = res.peer;
    t.pinStorePath = request.pinStorePath;
    t.extraCaFile = request.extraCaFile;
    t.response = &res;
    t.maxBytes = request.maxResponseBytes;
    t.receiveLimit = request.timeouts.receive;
    t.keepGoing = request.keepGoing;

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Fail(res, HttpsError::Transport, "cannot start an HTTPS transfer");
    CURL* c = curl.get();
    t.curl = c;
    // Lives on Perform's stack and is filled during Run, which returns before Perform does.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only https is used, with no redirects, no proxy taken from the environment, no signals, and
    // HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A fresh connection each time and no session cache, so every request has a full handshake
    // through VerifyPeer.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // Lets curl refuse an answer whose announced length is too large. OnBody checks the bytes that
    // actually arrive.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));

    // Certificate policy: the chain is checked in VerifyPeer (trust store, host
    // name, else the pin); curl's own host check would refuse pinned peers.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetupSslContext);
    // &t stays valid because every callback runs inside Run, before Perform returns.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // TLS 1.0 through 1.3; SetupSslContext lowers the security level for this transfer only.
    if (request.allowOldTls) {
        t.oldTls = true;
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    }
    if (request.authenticate) {
        // More than one scheme allowed: libcurl first sends the request
        // without credentials and answers only the challenge of a 401, in the
        // scheme the server asked for (Digest before Basic).
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        curl_easy_setopt(c, CURLOPT_USERNAME, request.authUser.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.authPassword.c_str());
        // Credentials are not sent on to another host.
        curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }

    bool hasContentType = false;
    curl_slist* raw = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the same head for a non-empty list. reset with the pointer the
    // unique_ptr already holds would free the list, so it is released first. On a failed append
    // the old list stays owned and is freed when the exception unwinds.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (!next) throw std::bad_alloc();
        raw = next;
        headers.release();
        headers.reset(raw);
    };
    for (const auto& [k, v] : request.headers) {
        if (Lower(k) == "content-type") hasContentType = true;
        // An empty value is sent as "Name;", which libcurl turns into a header with no value;
        // "Name:" would remove that header instead.
        add(v.empty() ? k + ";" : k + ": " + v);
    }
    // Removes libcurl's automatic "Expect: 100-continue", so a body is sent without waiting for
    // the 100.
    add("Expect:");

    const std::string& m = request.method;
    // A GET with a body takes the last branch: a custom "GET" request that carries the body.
    if (m == "GET" && request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // A DELETE without a body only gets the custom method; POST is curl's method once a body
        // is set.
        if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (m == "POST" || !request.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // curl does not copy POSTFIELDS, so the request's body must stay unchanged until Run
            // ends.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
            // "Content-Type:" removes the form type that libcurl adds with a body, unless the
            // caller gave a Content-Type.
            if (!hasContentType) add("Content-Type:");
        }
    }
    // Set after the body branch because add may have extended the list.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = Run(t);
    res.trust = t.trust;
    res.authAnswered = t.answers > 1;
    res.spkiSha256 = t.spki;
    if (rc == CURLE_OK) {
        // The status is read only after a successful transfer.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
        return res;
    }

    // Failure: keep no half answer. Fail() takes `res` by value and the order
    // of a call's arguments is unspecified, so the texts read a copy of the peer.
    const std::string peer = res.peer;
    res.body.clear();
    res.headers.clear();
    res.status = 0;
    // The refused handshake's own reason is more exact than curl's code. trust is cleared because
    // no peer was accepted.
    if (t.tlsError != HttpsError::None) {
        res.trust = PeerTrust::None;
        return Fail(std::move(res), t.tlsError, t.tlsErrorText);
    }
    if (t.cancelled)
        return Fail(std::move(res), HttpsError::Cancelled, "the exchange with " + peer + " was cancelled");
    // curl's error buffer is preferred to the generic text for the code.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.stalled)
        return Fail(std::move(res), HttpsError::Timeout,
                    "no answer from " + peer + " for " + Seconds(request.timeouts.receive));
    // Covers both OnBody's refusal and curl's refusal of an announced length.
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return Fail(std::move(res), HttpsError::TooLarge,
                    "the answer of " + peer + " exceeds " + std::to_string(request.maxResponseBytes) + " bytes");
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return Fail(std::move(res), HttpsError::Resolve, "cannot resolve the host name " + t.host);
    case CURLE_COULDNT_CONNECT:
        return Fail(std::move(res), HttpsError::Connect, "cannot connect to " + peer + ": " + detail);
    // A time-out that is not the stall watch's: before the connection stood it is curl's connect
    // time-out.
    case CURLE_OPERATION_TIMEDOUT:
        if (!t.connected)
            return Fail(std::move(res), HttpsError::Connect,
                        "no connection to " + peer + " within " + Seconds(request.timeouts.connect));
        return Fail(std::move(res), HttpsError::Timeout, "time-out talking to " + peer);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return Fail(std::move(res), HttpsError::Tls, "TLS connection to " + peer + " failed: " + detail);
    default:
        break;
    }
    return Fail(std::move(res), HttpsError::Transport, "HTTPS exchange with " + peer + " failed: " + detail);
}

} // namespace kv::https
