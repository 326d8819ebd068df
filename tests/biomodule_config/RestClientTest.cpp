// The REST client against the HTTPS stub of the module: fixed headers,
// credentials only on a challenge, compressed answers, pinned certificates.
#include "PrivateNetMain.h"

#include "RestClient.h"

#include <gtest/gtest.h>

using namespace kvtest;

namespace {

class RestLayer : public ::testing::Test {
protected:
    void SetUp() override {
        KV_REQUIRE_PRIVATE_NET();
        address = NextModuleAddress();
        stub = std::make_unique<ModuleRestStub>(address);
        stub->Start();
        client.UserAgent = "BrindomatConfig";
        client.PinStorePath = tmp / "https-pins";
        client.OnAuthenticate = [this](std::string& u, std::string& p) {
            ++authAsked;
            u = user;
            p = password;
            return true;
        };
    }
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
    std::string user = "admin", password = "web-Пароль\"1";
    int authAsked = 0;
};

} // namespace

TEST_F(RestLayer, FixedHeadersNoCredentialsUnasked) {
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", R"({"sn":"A1"})"}});
    auto r = Get("/api/v1/System");
    ASSERT_TRUE(r.transportOk()) << r.errorText;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JsonText(), R"({"sn":"A1"})");
    EXPECT_EQ(authAsked, 0);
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

TEST_F(RestLayer, ChallengeAnsweredOnceInTheSchemeAsked) {
    struct {
        const char* scheme;
        const char* wantPrefix;
        bool rightPassword;
        long finalStatus;
    } cases[] = {{"Basic", "Basic ", true, 200},
                 {"Digest", "Digest ", true, 200},
                 {"Basic", "Basic ", false, 401},
                 {"Digest", "Digest ", false, 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + (c.rightPassword ? " right" : " wrong"));
        stub->SetScenario({{"auth", {{"scheme", c.scheme}, {"user", "admin"}, {"password", "web-Пароль\"1"}}},
                           {"routes", {{"GET /api/v1/System", {{{"status", 200}, {"body", "{}"}}}}}}});
        password = c.rightPassword ? "web-Пароль\"1" : "nope";
        authAsked = 0;
        size_t before = stub->Requests().size();
        auto r = Get("/api/v1/System");
        ASSERT_TRUE(r.transportOk()) << r.errorText;
        EXPECT_EQ(r.status, c.finalStatus);
        EXPECT_TRUE(r.authAnswered);
        EXPECT_EQ(authAsked, 1);
        auto reqs = stub->Requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_FALSE(reqs[before].HasHeader("Authorization"));
        EXPECT_EQ(reqs[before + 1].Header("Authorization").rfind(c.wantPrefix, 0), 0u);
    }
}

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
        {{{"status", 200}, {"body", "{}"}, {"delay", 2.0}}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        stub->Route("GET /x", c.answer);
        kv::rest::RestRequest r;
        r.url = "https://" + address + "/x";
        r.connectTimeout = r.readTimeout = std::chrono::milliseconds(800);
        auto res = client.Execute(r);
        EXPECT_EQ(res.transportOk(), c.transport) << res.errorText;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.JsonText(), c.json);
    }
}

TEST_F(RestLayer, ChangedCertificateRefusedBeforeAnythingIsSent) {
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", "{}"}});
    ASSERT_TRUE(Get("/api/v1/System").transportOk());
    const std::string pins = ReadFile(client.PinStorePath);
    EXPECT_NE(pins.find(address + ":443"), std::string::npos);
    stub = std::make_unique<ModuleRestStub>(address, 1);
    stub->Route("GET /api/v1/System", {{"status", 200}, {"body", "{}"}});
    stub->Start();
    auto r = Get("/api/v1/System");
    EXPECT_EQ(r.error, kv::https::HttpsError::PinMismatch);
    EXPECT_TRUE(stub->Requests().empty());
    EXPECT_EQ(ReadFile(client.PinStorePath), pins);
}
