// The REST client against the HTTPS stub of the module: fixed headers,
// credentials only on a challenge, compressed answers, pinned certificates.
#include "PrivateNetMain.h"

#include "RestClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace rest_client_test {

using namespace kvtest;

namespace {

// Each test gets its own stub on a fresh address and a pin store in its own TempDir, so pins from
// one test never apply to another.
class RestLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // Returns from SetUp with a skip before anything is started when the process could not
        // enter the private namespace.
        KV_REQUIRE_PRIVATE_NET();
        address = NextModuleAddress();
        stub = std::make_unique<ModuleRestStub>(address);
        stub->Start();
        client.UserAgent = "BrindomatConfig";
        client.PinStorePath = tmp / "https-pins";
        // Counts how often the client asks for credentials and always supplies the fixture's
        // current user and password, which a test may change between requests.
        client.OnAuthenticate = [this](std::string& u, std::string& p) {
            ++authAsked;
            u = user;
            p = password;
            return true;
        };
    }
    // Sends a GET to the stub's address on the default HTTPS port, with 3 s for both the connect
    // and the read limit.
    kv::rest::RestResponse Get(const std::string& path) {
        kv::rest::RestRequest r;
        r.url = "https://" + address + path;
        r.connectTimeout = r.readTimeout = std::chrono::milliseconds(3000);
        return client.Execute(r);
    }
    TempDir tmp;
    std::string address;
    std::unique_ptr<ModuleRestStub> stub;
    kv::rest::RestClient client;
    // Non-ASCII letters and a double quote make the Basic and Digest encodings handle bytes beyond
    // plain ASCII.
    std::string user = "admin", password = "web-Пароль\"1";
    int authAsked = 0;
};

TEST_F(RestLayer, FixedHeadersNoCredentialsUnasked) {
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", R"({"sn":"A1"})"}});
    auto r = Get("/api/v1/System");
    ASSERT_TRUE(r.transportOk()) << r.errorText;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JsonText(), R"({"sn":"A1"})");
    // No challenge came, so the client must not have sent credentials on its own.
    EXPECT_FALSE(r.authAnswered);
    auto reqs = stub->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/v1/System");
    EXPECT_EQ(reqs[0].Header("User-Agent"), "BrindomatConfig");
    EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
    EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip, deflate, br");
    EXPECT_FALSE(reqs[0].HasHeader("Accept-Charset"));
    EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// For Basic and Digest the client sends one unauthenticated request, then exactly one retry with
// credentials, even when the password is wrong. For Bearer it does not retry, although the
// callback is still called once.
TEST_F(RestLayer, ChallengeAnsweredOnceInTheSchemeAsked) {
    struct {
        const char* scheme;
        const char* wantPrefix; // nullptr: the challenge is not answered
        bool rightPassword;
        long finalStatus;
    } cases[] = {{"Basic", "Basic ", true, 200},
                 {"Digest", "Digest ", true, 200},
                 {"Basic", "Basic ", false, 401},
                 {"Digest", "Digest ", false, 401},
                 {"Bearer", nullptr, true, 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + (c.rightPassword ? " right" : " wrong"));
        // Replaces the whole scenario each round so that only this case's scheme and route apply.
        stub->SetScenario({{"auth", {{"scheme", c.scheme}, {"user", "admin"}, {"password", "web-Пароль\"1"}}},
                           {"routes", {{"GET /api/v1/System", {{{"status", 200}, {"body", "{}"}}}}}}});
        password = c.rightPassword ? "web-Пароль\"1" : "nope";
        authAsked = 0;
        // The stub keeps its record across rounds, so only the requests after this count belong to
        // the current case.
        size_t before = stub->Requests().size();
        auto r = Get("/api/v1/System");
        ASSERT_TRUE(r.transportOk()) << r.errorText;
        EXPECT_EQ(r.status, c.finalStatus);
        EXPECT_EQ(r.authAnswered, c.wantPrefix != nullptr);
        EXPECT_EQ(authAsked, 1);
        auto reqs = stub->Requests();
        ASSERT_EQ(reqs.size(), before + (c.wantPrefix ? 2 : 1));
        // The first request of each round must go out without credentials.
        EXPECT_FALSE(reqs[before].HasHeader("Authorization"));
        if (c.wantPrefix) {
            EXPECT_EQ(reqs[before + 1].Header("Authorization").rfind(c.wantPrefix, 0), 0u);
        }
    }
}

// Expected results: a gzip body is inflated; a non-JSON body gives an empty JsonText; a 404 body
// that is JSON is kept; a delay of 30 s beyond the 3 s read limit gives a transport failure with
// status 0.
TEST_F(RestLayer, AnswersOfEveryKind) {
    struct {
        nlohmann::json answer;
        bool transport;
        long status;
        std::string json;
    } cases[] = {
        {{{"status", 200}, {"body", R"({"sn":"Z9"})"}, {"gzip", true}}, true, 200, R"({"sn":"Z9"})"},
        {{{"status", 200}, {"body", "<html>busy</html>"}}, true, 200, ""},
        {{{"status", 404}, {"body", "{}"}}, true, 404, "{}"},
        {{{"status", 500}, {"body", "oops"}}, true, 500, ""},
        {{{"status", 200}, {"body", "{}"}, {"delay", 30.0}}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        stub->Route("GET /x", c.answer);
        kv::rest::RestRequest r;
        r.url = "https://" + address + "/x";
        r.connectTimeout = r.readTimeout = std::chrono::milliseconds(3000);
        auto res = client.Execute(r);
        EXPECT_EQ(res.transportOk(), c.transport) << res.errorText;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.JsonText(), c.json);
    }
}

// After a first request pins the stub's certificate, a stub on the same address with certificate 1
// must be refused before any request reaches it, and the pin file must stay unchanged.
TEST_F(RestLayer, ChangedCertificateRefusedBeforeAnythingIsSent) {
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", "{}"}});
    ASSERT_TRUE(Get("/api/v1/System").transportOk());
    const std::string pins = ReadFile(client.PinStorePath);
    EXPECT_NE(pins.find(address + ":443"), std::string::npos);
    // The new stub is built before the old one is destroyed. It is started only after the
    // assignment has stopped the old one, so port 443 is free when it binds.
    stub = std::make_unique<ModuleRestStub>(address, 1);
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", "{}"}});
    stub->Start();
    auto r = Get("/api/v1/System");
    EXPECT_EQ(r.error, kv::https::HttpsError::PinMismatch);
    EXPECT_TRUE(stub->Requests().empty());
    EXPECT_EQ(ReadFile(client.PinStorePath), pins);
}

// Each time-out is the one given: never cut short, and ended by the limit
// given, not by the other one nor by the stub's answer (both 30 s away). The
// upper bound leaves room for a busy test machine.
TEST_F(RestLayer, TimeOutsHoldAsGiven) {
    // Takes the TCP connection and never says a word: the TLS handshake is
    // part of the connect time-out.
    const std::string silent = NextModuleAddress();
    // The silent listener accepts TCP but never answers TLS, so only the connect limit can end the
    // third case.
    const int s = ListenSilently(silent, 443);
    ASSERT_GE(s, 0);
    stub->Route("GET /slow", {{"status", 200}, {"body", "{}"}, {"delay", 30.0}});
    struct {
        const char* what;
        std::string host;
        int connectMs, readMs;
        int wantMs;
    } cases[] = {
        {"unanswered request, 300 ms", address, 30000, 300, 300},
        {"unanswered request, 1200 ms", address, 30000, 1200, 1200},
        {"silent peer, 400 ms to connect", silent, 400, 30000, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv::rest::RestRequest r;
        r.url = "https://" + c.host + "/slow";
        r.connectTimeout = std::chrono::milliseconds(c.connectMs);
        r.readTimeout = std::chrono::milliseconds(c.readMs);
        const auto t0 = std::chrono::steady_clock::now();
        auto res = client.Execute(r);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_FALSE(res.transportOk());
        // The 20 ms slack allows for timer granularity. For example, a 300 ms limit must take at
        // least 280 ms and less than 2900 ms.
        EXPECT_GE(took.count(), c.wantMs - 20);
        // The other time-out of each row is 30 s: a bound this wide still
        // tells which one ended the call, however slow the machine.
        EXPECT_LT(took.count(), 3 * c.wantMs + 2000);
    }
    ::close(s);
}

// 1024 bytes repeated 1024 times is exactly 1048576 bytes and is accepted. 1025 × 1024 = 1049600
// is refused. The gzipped case inflates to 8 MiB, so the limit is applied to the decompressed
// body.
TEST_F(RestLayer, AnswersBeyondOneMebibyteAreRefused) {
    struct {
        const char* what;
        nlohmann::json answer;
        bool taken;
    } cases[] = {
        {"1 MiB exactly", {{"status", 200}, {"body", std::string(1024, 'x')}, {"body_repeat", 1024}}, true},
        {"one byte more", {{"status", 200}, {"body", std::string(1025, 'x')}, {"body_repeat", 1024}}, false},
        {"8 MiB of brackets, gzipped", {{"status", 200}, {"body", std::string(1024, '[')}, {"body_repeat", 8192},
                                        {"gzip", true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stub->Route("GET /big", c.answer);
        auto r = Get("/big");
        EXPECT_EQ(r.transportOk(), c.taken) << r.errorText;
        if (c.taken) {
            EXPECT_EQ(r.body.size(), 1024u * 1024u);
        } else {
            EXPECT_EQ(r.error, kv::https::HttpsError::TooLarge);
            EXPECT_NE(r.errorText.find("exceeds 1048576 bytes"), std::string::npos) << r.errorText;
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST_F(RestLayer, ModuleSpeakingOnlyOldTlsConnectsWithItsCertificateChecked) {
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        const std::string old = NextModuleAddress();
        // A new address per version keeps the pin from the previous round out of play.
        ModuleRestStub oldStub(old);
        oldStub.tlsVersion = version;
        oldStub.Route("GET /api/v1/System", {{"status", 200}, {"body", R"({"sn":"A1"})"}});
        oldStub.Start();
        kv::rest::RestRequest r;
        r.url = "https://" + old + "/api/v1/System";
        auto res = client.Execute(r);
        ASSERT_TRUE(res.transportOk()) << res.errorText;
        EXPECT_EQ(res.JsonText(), R"({"sn":"A1"})");
        // Pinned on first contact like any module; another certificate at
        // that address is refused before anything is sent.
        EXPECT_NE(ReadFile(client.PinStorePath).find(old + ":443"), std::string::npos);
        // Stops the first stub before the second binds the same address and port.
        oldStub.Stop();
        ModuleRestStub other(old, 1);
        other.tlsVersion = version;
        other.Route("GET /api/v1/System", {{"status", 200}, {"body", "{}"}});
        other.Start();
        EXPECT_EQ(client.Execute(r).error, kv::https::HttpsError::PinMismatch);
        EXPECT_TRUE(other.Requests().empty());
    }
}

} // namespace

} // namespace rest_client_test
