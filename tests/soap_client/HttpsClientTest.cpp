// HTTPS client against the Python stub on 127.0.0.1 with throw-away certificates.
#include "HttpsClient.h"
#include "PinStore.h"
#include "SoapStub.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace https_client_test {

using namespace kv::https;
using kvtest::SoapStub;
using nlohmann::json;

namespace {

json Answer(const std::string& body, json extra = json::object()) {
    json r = {{"action", "*"}, {"body", body}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return {{"rules", json::array({r})}};
}

class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new kvtest::TempDir();
        a_ = kvtest::MakeSelfSignedCert(certs_->path(), "a");
        b_ = kvtest::MakeSelfSignedCert(certs_->path(), "b");
        ca_ = kvtest::MakeCaSignedCert(certs_->path(), "ca", caFile_);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    HttpsRequest Request(const SoapStub& stub, const std::string& path = "/x") {
        HttpsRequest r;
        r.method = "GET";
        r.url = stub.url(path);
        r.pinStorePath = dir_.file("pins");
        return r;
    }

    kvtest::TempDir dir_;
    static kvtest::TempDir* certs_;
    static kvtest::CertFiles a_, b_, ca_;
    static std::string caFile_;
};
kvtest::TempDir* HttpsClientTest::certs_ = nullptr;
kvtest::CertFiles HttpsClientTest::a_, HttpsClientTest::b_, HttpsClientTest::ca_;
std::string HttpsClientTest::caFile_;

// Runs the pin lifecycle against one address: the first contact pins the key and writes the store,
// a repeat matches the pin, and a different key at a pinned address is refused. The first stub is
// scoped so it is gone before the second one starts.
TEST_F(HttpsClientTest, CertificateFirstContactSameAndChangedKey) {
    std::string pins = dir_.file("store/pins");
    int port = 0;
    std::string firstKey;
    {
        SoapStub stub(a_, Answer("one"));
        port = stub.port();
        HttpsRequest r = Request(stub);
        r.pinStorePath = pins;
        HttpsResponse first = HttpsClient::Perform(r);
        ASSERT_TRUE(first.ok()) << first.errorText;
        EXPECT_EQ(first.trust, PeerTrust::PinnedOnFirstContact);
        EXPECT_EQ(first.body, "one");
        EXPECT_EQ(first.peer, "127.0.0.1:" + std::to_string(port));
        // The pin is a SHA-256 digest of the peer's public key written as hex, so 32 bytes give 64
        // characters.
        EXPECT_EQ(first.spkiSha256.size(), 64u);
        firstKey = first.spkiSha256;

        // The store file must be readable and writable by the owner only, so its mode bits compare
        // equal to 0600.
        struct stat st {};
        ASSERT_EQ(stat(pins.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(PinStore(pins).Lookup(first.peer).value_or(""), firstKey);

        // The same request a second time must be checked against the stored pin rather than pinned
        // again, and both requests must reach the stub.
        HttpsResponse again = HttpsClient::Perform(r);
        ASSERT_TRUE(again.ok()) << again.errorText;
        EXPECT_EQ(again.trust, PeerTrust::PinMatched);
        EXPECT_EQ(stub.Requests().size(), 2u);
    }
    // Another key on the same address: refused before the request is sent.
    auto other = std::make_unique<SoapStub>(b_, Answer("two"));
    HttpsRequest r = Request(*other);
    r.pinStorePath = pins;
    // The new stub has its own port: pin the first key there, as if the server
    // at that address had been seen before with it.
    {
        // Truncating rewrites the store so that the new stub's address maps to the key of
        // certificate a_, while the stub itself serves b_. This makes the same address appear to
        // have changed its key.
        std::ofstream f(pins, std::ios::trunc);
        f << other->address() << " " << firstKey << "\n";
    }
    // A POST with a secret body shows that the refusal comes before anything is sent, and that the
    // body never appears in errorText.
    r.method = "POST";
    r.body = "<secret>password</secret>";
    HttpsResponse changed = HttpsClient::Perform(r);
    EXPECT_EQ(changed.error, HttpsError::PinMismatch);
    EXPECT_NE(changed.errorText.find("changed"), std::string::npos) << changed.errorText;
    EXPECT_EQ(changed.errorText.find("password"), std::string::npos);
    EXPECT_EQ(changed.trust, PeerTrust::None);
    EXPECT_TRUE(changed.body.empty());
    EXPECT_TRUE(other->Requests().empty()) << "nothing may reach a peer whose key changed";
    // A mismatch must leave the stored pin as it was, not replace it with the new key.
    EXPECT_EQ(PinStore(pins).Lookup(other->address()).value_or(""), firstKey) << "the pin stays";
}

// Entries for other peers and comment lines must survive when Perform adds the stub's pin to an
// existing file.
TEST_F(HttpsClientTest, PinStoreKeepsOtherPeers) {
    std::string pins = dir_.file("pins");
    {
        std::ofstream f(pins);
        // The last entry has no trailing newline, so a new pin added to the file must not run onto
        // that line.
        f << "10.0.0.1:443 abcd\n# comment\nhost.example:8443 ef01";
    }
    SoapStub stub(a_, Answer("x"));
    HttpsRequest r = Request(stub);
    ASSERT_TRUE(HttpsClient::Perform(r).ok());
    PinStore store(pins);
    EXPECT_EQ(store.Lookup("10.0.0.1:443").value_or(""), "abcd");
    EXPECT_EQ(store.Lookup("host.example:8443").value_or(""), "ef01");
    EXPECT_TRUE(store.Lookup(stub.address()).has_value());
}

// A CA-signed certificate together with extraCaFile verifies through the trust store, so the peer
// is accepted without touching the pin store.
TEST_F(HttpsClientTest, TrustStoreVerifiedPeerIsNotPinned) {
    SoapStub stub(ca_, Answer("ok"));
    HttpsRequest r = Request(stub);
    r.extraCaFile = caFile_;
    HttpsResponse res = HttpsClient::Perform(r);
    ASSERT_TRUE(res.ok()) << res.errorText;
    EXPECT_EQ(res.trust, PeerTrust::TrustStore);
    EXPECT_FALSE(PinStore(r.pinStorePath).Lookup(stub.address()).has_value());
}

// With an empty pinStorePath there is nowhere to pin, so a self-signed peer is refused and no
// request reaches the stub.
TEST_F(HttpsClientTest, UnverifiedPeerWithoutPinStoreIsRefused) {
    SoapStub stub(a_, Answer("ok"));
    HttpsRequest r = Request(stub);
    r.pinStorePath.clear();
    HttpsResponse res = HttpsClient::Perform(r);
    EXPECT_EQ(res.error, HttpsError::Untrusted);
    EXPECT_NE(res.errorText.find("not trusted"), std::string::npos) << res.errorText;
    EXPECT_TRUE(stub.Requests().empty());
}

// Each case goes to the same stub and checks that the method, the query string, the body
// (including an empty POST body) and the custom headers arrive unchanged.
TEST_F(HttpsClientTest, SendsMethodHeadersAndBodyAsGiven) {
    SoapStub stub(a_, Answer("{}", {{"status", 201}, {"headers", {{"X-Answer", "yes"}}}}));
    struct Case {
        std::string method;
        std::string body;
    };
    for (const Case& c : {Case{"GET", ""}, Case{"POST", "<a/>"}, Case{"PATCH", R"([{"op":"replace"}])"},
                          Case{"PUT", "x"}, Case{"POST", ""}}) {
        SCOPED_TRACE(c.method + " " + c.body);
        HttpsRequest r = Request(stub, "/api/v1/System?x=1");
        r.method = c.method;
        r.body = c.body;
        r.headers = {{"Content-Type", "application/json"}, {"SOAPAction", "\"urn:a/b\""}};
        HttpsResponse res = HttpsClient::Perform(r);
        ASSERT_TRUE(res.ok()) << res.errorText;
        EXPECT_EQ(res.status, 201);
        // The response header is looked up in lower case although the stub sends "X-Answer", so
        // Header must match names without regard to case.
        EXPECT_EQ(res.Header("x-answer"), "yes");
        EXPECT_EQ(res.body, "{}");
        auto rec = stub.Requests().back();
        EXPECT_EQ(rec.method, c.method);
        EXPECT_EQ(rec.path, "/api/v1/System?x=1");
        EXPECT_EQ(rec.body, c.body);
        EXPECT_EQ(rec.Header("SOAPAction"), "\"urn:a/b\"");
        // An absent header reads as empty, so the client must not add an Expect header even when
        // it sends a body.
        EXPECT_EQ(rec.Header("Expect"), "");
        EXPECT_NE(rec.Header("Accept-Encoding").find("gzip"), std::string::npos);
    }
}

// Each rule is chosen by its action matching the request's SOAPAction header. Both encodings must
// decode back to the same 5000 bytes.
TEST_F(HttpsClientTest, DecodesCompressedAnswers) {
    const std::string text(5000, 'k');
    SoapStub stub(a_, json{{"rules", json::array({{{"action", "gzip"}, {"body", text}, {"encoding", "gzip"}},
                                                  {{"action", "deflate"}, {"body", text}, {"encoding", "deflate"}}})}});
    for (const char* enc : {"gzip", "deflate"}) {
        SCOPED_TRACE(enc);
        HttpsRequest r = Request(stub);
        r.headers = {{"SOAPAction", enc}};
        HttpsResponse res = HttpsClient::Perform(r);
        ASSERT_TRUE(res.ok()) << res.errorText;
        EXPECT_EQ(res.body, text);
    }
}

// The Location points at port 1 on loopback. Following it would fail or add a request, so the raw
// 302 must come back and the stub must see exactly one request.
TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed) {
    SoapStub stub(a_, Answer("moved", {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/elsewhere"}}}}));
    HttpsResponse res = HttpsClient::Perform(Request(stub));
    ASSERT_TRUE(res.ok()) << res.errorText;
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(stub.Requests().size(), 1u);
}

TEST_F(HttpsClientTest, AnswerLargerThanLimitFails) {
    // Plain and compressed: the bound applies to the decoded bytes.
    json plain = {{"action", "plain"}, {"body_repeat", {"<a>", "0123456789", 20000, "</a>"}}};
    // The copy differs only in action and encoding, so both rules produce the same decoded body.
    json zipped = plain;
    zipped["action"] = "gzip";
    zipped["encoding"] = "gzip";
    SoapStub stub(a_, json{{"rules", json::array({plain, zipped})}});
    // The decoded body is over 100000 bytes and under 300000, so the lower limit fails and the
    // higher one passes for both the plain and the compressed answer.
    for (const char* enc : {"plain", "gzip"}) {
        SCOPED_TRACE(enc);
        HttpsRequest r = Request(stub);
        r.headers = {{"SOAPAction", enc}};
        r.maxResponseBytes = 100000;
        HttpsResponse res = HttpsClient::Perform(r);
        EXPECT_EQ(res.error, HttpsError::TooLarge) << res.errorText;
        EXPECT_TRUE(res.body.empty());
        // The same request with only the limit raised shows that the failure came from the limit
        // alone.
        r.maxResponseBytes = 300000;
        EXPECT_TRUE(HttpsClient::Perform(r).ok());
    }
}

TEST_F(HttpsClientTest, ReceiveTimeOutIsANoProgressLimit) {
    // "Stall" holds its answer until the end of the test; "Drip" sends a byte
    // every 160 ms, 3.2 s in all.
    SoapStub stub(a_, json{{"rules", json::array({
                                         {{"action", "Stall"}, {"hold_until", dir_.file("never")}, {"body", "late"}},
                                         {{"action", "*"}, {"body", std::string(20, 'd')}, {"drip", {1, 160}}},
                                     })}});
    // The 2000 ms receive limit is shorter than Drip's 3.2 s in all but far longer than its 160 ms
    // gaps. It therefore separates a total-time limit from a no-progress limit.
    HttpsRequest r = Request(stub);
    r.timeouts.receive = std::chrono::milliseconds(2000);
    r.headers = {{"SOAPAction", "Stall"}};
    // The elapsed time is measured so the test can show the 2 s given was used rather than a
    // longer default.
    auto t0 = std::chrono::steady_clock::now();
    HttpsResponse stalled = HttpsClient::Perform(r);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(stalled.error, HttpsError::Timeout) << stalled.errorText;
    EXPECT_LT(took, std::chrono::seconds(15)) << "the limit given, not the default of 20 s";
    // Longer in all than the limit, but never 2 s without a byte: succeeds.
    r.headers = {{"SOAPAction", "Drip"}};
    HttpsResponse slow = HttpsClient::Perform(r);
    ASSERT_TRUE(slow.ok()) << slow.errorText;
    EXPECT_EQ(slow.body, std::string(20, 'd'));
}

// A TCP listener on a free loopback port that accepts and never speaks.
class SilentListener {
public:
    // The zeroed sockaddr has port 0, so bind takes a free port and getsockname reads back the
    // port that was chosen. The listen backlog lets the client's TCP connect complete even though
    // the TLS handshake never gets a reply.
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Each step runs only if the one before it succeeded; ok() reports whether all of them
        // did.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_;
    bool ok_ = false;
    int port_ = 0;
};

// Covers two connect failures: a port with nothing listening, and a listener that never answers
// the TLS handshake.
TEST_F(HttpsClientTest, ConnectFailures) {
    // Nothing listens: refused at once.
    HttpsRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(kvtest::FreeLoopbackPort()) + "/";
    r.pinStorePath = dir_.file("pins");
    HttpsResponse refused = HttpsClient::Perform(r);
    EXPECT_EQ(refused.error, HttpsError::Connect) << refused.errorText;

    // A listener that never speaks TLS: the connect time-out ends the handshake.
    SilentListener listener;
    ASSERT_TRUE(listener.ok());
    r.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
    // The connect time-out also bounds the TLS handshake. The 6 s check leaves room on a slow
    // machine while still ruling out a much longer wait.
    r.timeouts.connect = std::chrono::milliseconds(600);
    auto t0 = std::chrono::steady_clock::now();
    HttpsResponse silent = HttpsClient::Perform(r);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(silent.error, HttpsError::Connect) << silent.errorText;
    EXPECT_LT(took, std::chrono::seconds(6)) << "about the 0.6 s given";
}

// Every failure text names the peer it was talking to.
// The caller's keepGoing is asked while the transfer runs: true lets it end
// as usual, false abandons it at once (Cancelled, nothing of the answer),
// whether the answer is held back or the TLS handshake never comes.
// The stub holds its answer until the release file exists; keepGoing counts
// its asks and acts on the count, never on the clock.
TEST_F(HttpsClientTest, KeepGoingAbandonsTheTransfer) {
    using std::chrono::seconds;
    // While the release file does not exist the stub holds its answer. Each case removes the file,
    // and a keepGoing that goes on writes it.
    const std::string release = dir_.file("release");
    SoapStub stub(a_, json{{"rules", json::array({{{"action", "*"}, {"hold_until", release}, {"body", "late"}}})}});
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    constexpr int kAsks = 3; // asks after the request was sent, before acting
    struct Case {
        const char* name;
        std::string url;
        bool toStub;  // the request reaches the stub (else: no TLS handshake)
        bool stop;    // keepGoing returns false at ask kAsks; else releases the answer
        HttpsError want;
    };
    const Case cases[] = {
        {"going on: the held answer arrives", stub.url("/x"), true, false, HttpsError::None},
        {"stopped while the answer is held", stub.url("/x"), true, true, HttpsError::Cancelled},
        {"stopped before the handshake ended", "https://127.0.0.1:" + std::to_string(silent.port()) + "/x", false,
         true, HttpsError::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the answer held, because the first case writes the release file.
        std::remove(release.c_str());
        // The stub's request count before this case, so keepGoing can tell when this case's
        // request has arrived.
        const std::size_t before = stub.Requests().size();
        HttpsRequest r = Request(stub);
        r.url = c.url;
        // Generous: only keepGoing, or the released answer, ends these transfers.
        r.timeouts.connect = seconds(60);
        r.timeouts.receive = seconds(60);
        int asked = 0;
        int askedAfterSent = 0;
        int stoppedAt = 0;
        // For cases sent to the stub, asks are not counted until the stub has recorded the
        // request. The silent listener never records anything, so its asks count from the start.
        // At the third counted ask a stopping case returns false and remembers the ask number,
        // while a going case writes the release file once.
        r.keepGoing = [&] {
            ++asked;
            if (c.toStub && stub.Requests().size() == before) return true; // not held yet
            if (++askedAfterSent < kAsks) return true;
            if (!c.stop) {
                if (askedAfterSent == kAsks) kvtest::WriteFile(release, "");
                return true;
            }
            if (stoppedAt == 0) stoppedAt = asked;
            return false;
        };
        const HttpsResponse res = HttpsClient::Perform(r);
        EXPECT_EQ(res.error, c.want) << res.errorText;
        EXPECT_GE(asked, kAsks) << "asked again and again while the transfer runs";
        if (c.want == HttpsError::None) {
            EXPECT_EQ(res.body, "late");
        } else {
            // The first false must be the last ask, because Perform stops asking as soon as it is
            // told to stop.
            EXPECT_EQ(asked, stoppedAt) << "nothing is asked after a false";
            EXPECT_TRUE(res.body.empty());
            EXPECT_EQ(res.status, 0);
            // An abandoned transfer still names the peer in its error text.
            EXPECT_NE(res.errorText.find("127.0.0.1:"), std::string::npos) << res.errorText;
        }
    }
    // After the "stopped while held" case the stub still holds that request. Writing the file lets
    // it finish before the stub is destroyed.
    kvtest::WriteFile(release, ""); // lets the stub's held request end
}

// One failure of each kind, checked for the peer's "host:port" preceded by a space in errorText.
// The large answer fails against the 1000-byte limit, and Stall is held by a file that is never
// written.
TEST_F(HttpsClientTest, FailureTextsNameThePeer) {
    SoapStub stub(a_, json{{"rules", json::array({
                                         {{"action", "Stall"}, {"hold_until", dir_.file("never")}, {"body", "late"}},
                                         {{"action", "Large"}, {"body_repeat", {"<a>", "0123456789", 2000, "</a>"}}},
                                     })}});
    SilentListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string silent = "127.0.0.1:" + std::to_string(listener.port());
    const std::string closed = "127.0.0.1:" + std::to_string(kvtest::FreeLoopbackPort());
    const std::string served = "127.0.0.1:" + std::to_string(stub.port());
    struct Case {
        std::string name, peer, action;
        HttpsError error;
    };
    const std::vector<Case> cases = {
        {"nothing listens", closed, "", HttpsError::Connect},
        {"no TLS handshake", silent, "", HttpsError::Connect},
        {"no answer", served, "Stall", HttpsError::Timeout},
        {"answer too large", served, "Large", HttpsError::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsRequest r;
        r.url = "https://" + c.peer + "/";
        r.pinStorePath = dir_.file("pins");
        // Short only where it ends the case: a busy machine may take longer
        // than that for a handshake that does come.
        r.timeouts.connect = c.peer == silent ? std::chrono::milliseconds(600) : std::chrono::milliseconds(30000);
        r.timeouts.receive = std::chrono::milliseconds(2000);
        r.maxResponseBytes = 1000;
        if (!c.action.empty()) r.headers = {{"SOAPAction", c.action}};
        HttpsResponse res = HttpsClient::Perform(r);
        EXPECT_EQ(res.error, c.error) << res.errorText;
        EXPECT_NE(res.errorText.find(" " + c.peer), std::string::npos) << res.errorText;
    }
}

// Each case is invalid for one reason: a non-https scheme, text that is not a URL, a method
// containing a space, or a header value containing CRLF that would add a header. All must be
// refused as InvalidRequest.
TEST_F(HttpsClientTest, RefusesWhatIsNotAnHttpsRequest) {
    struct Case {
        std::string url, method;
        std::pair<std::string, std::string> header;
    };
    for (const Case& c : {Case{"http://127.0.0.1:1/", "GET", {"A", "b"}}, Case{"ftp://127.0.0.1/", "GET", {"A", "b"}},
                          Case{"not a url", "GET", {"A", "b"}}, Case{"https://127.0.0.1:1/", "get me", {"A", "b"}},
                          Case{"https://127.0.0.1:1/", "GET", {"A", "b\r\nInjected: 1"}}}) {
        SCOPED_TRACE(c.url + " " + c.method);
        HttpsRequest r;
        r.url = c.url;
        r.method = c.method;
        r.headers = {c.header};
        EXPECT_EQ(HttpsClient::Perform(r).error, HttpsError::InvalidRequest);
    }
}

TEST_F(HttpsClientTest, EnvironmentProxyIsIgnored) {
    SoapStub stub(a_, Answer("direct"));
    // A proxy at port 1 would make the request fail if it were used. The variables are unset
    // before the assertions, so a failed ASSERT cannot leave them set for later tests.
    setenv("https_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    setenv("no_proxy", "", 1);
    HttpsResponse res = HttpsClient::Perform(Request(stub));
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(res.ok()) << res.errorText;
    EXPECT_EQ(res.body, "direct");
}

// XDG_DATA_HOME takes precedence. Without it the path falls back to HOME/.local/share, and HOME is
// restored afterwards.
TEST(HttpsPinStorePath, FollowsXdgDataHome) {
    setenv("XDG_DATA_HOME", "/tmp/kv-xdg", 1);
    EXPECT_EQ(DefaultPinStorePath("KorvestaT64BioConfig"), "/tmp/kv-xdg/Korvesta/KorvestaT64BioConfig/https-pins");
    unsetenv("XDG_DATA_HOME");
    std::string home = kvtest::EnvOr("HOME");
    setenv("HOME", "/home/tech", 1);
    EXPECT_EQ(DefaultPinStorePath("KorvestaControllerConfig"),
              "/home/tech/.local/share/Korvesta/KorvestaControllerConfig/https-pins");
    setenv("HOME", home.c_str(), 1);
}

} // namespace

} // namespace https_client_test
