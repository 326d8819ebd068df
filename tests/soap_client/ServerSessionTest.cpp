// Typed calls of a server session against the HTTPS SOAP stub on 127.0.0.1:
// the request each call sends (SOAPAction, header, body with its namespaces
// and member order), the result read back, where results live, and errors.
#include "DAdevovoService.h"
#include "RequestXml.h"
#include "ServerAnswers.h"
#include "SoapStub.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;
using nlohmann::json;

namespace {

const std::string kNs(ServiceNamespace);
const std::string kPassword = "Pa$$w0rd<&>";
const std::map<std::string, std::string> kShort = {
    {kNs, "svc"},
    {"http://tempuri.org/", "tempuri"},
    {"http://schemas.microsoft.com/2003/10/Serialization/", "ser"},
    {"http://schemas.microsoft.com/2003/10/Serialization/Arrays", "arrays"},
};

json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

json Scenario(std::vector<json> rules) { return {{"rules", rules}}; }

// <OpResponse xmlns="ns"><OpResult>inner</OpResult></OpResponse> in the given body namespace.
std::string Answer(const std::string& op, const std::string& inner, const std::string& ns = kNs) {
    return Envelope("<" + op + "Response xmlns=\"" + ns + "\"><" + op + "Result xmlns:a=\"" + kEntityNs +
                    "\" xmlns:b=\"" + kArraysNs + "\" xmlns:i=\"" + kXsiNsUri + "\">" + inner + "</" + op +
                    "Result></" + op + "Response>");
}

std::string Empty(const std::string& op, const std::string& ns = kNs) {
    return Envelope("<" + op + "Response xmlns=\"" + ns + "\"/>");
}

DateTimeValue Time(const char* text) { return *ParseDateTime(text); }

class ServerSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        cert_ = MakeSelfSignedCert(certs_->path(), "server");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    ServerLogin Login(const SoapStub& stub) {
        ServerLogin l;
        l.Server = stub.address();
        l.Login = "operator";
        l.Password = kPassword;
        l.PinStorePath = dir_.file("pins");
        l.ReceiveTimeout = std::chrono::milliseconds(3000);
        return l;
    }
    TempDir dir_;
    static TempDir* certs_;
    static CertFiles cert_;
};
TempDir* ServerSessionTest::certs_ = nullptr;
CertFiles ServerSessionTest::cert_;

// The header every call carries: a Security element without mustUnderstand,
// a Timestamp 65 minutes wide, the login and the password.
void CheckHeader(const RequestXml& r, int64_t& lastCreatedUtc) {
    pugi::xml_node sec = r.Find(r.Root(), {"Header", "Security"});
    ASSERT_TRUE(sec);
    for (auto a : sec.attributes()) EXPECT_EQ(std::string(a.name()).find("mustUnderstand"), std::string::npos);
    auto c = ParseDateTime(r.Text({"Header", "Security", "Timestamp", "Created"}));
    auto e = ParseDateTime(r.Text({"Header", "Security", "Timestamp", "Expires"}));
    ASSERT_TRUE(c && e);
    EXPECT_EQ(e->UtcMs() - c->UtcMs(), 65 * 60 * 1000);
    EXPECT_GT(c->UtcMs(), lastCreatedUtc) << "renewed before the call";
    lastCreatedUtc = c->UtcMs();
    EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Username"}), "operator");
    EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Password"}), kPassword);
}

struct CallCase {
    const char* what;
    std::string answer;                       // the stub's answer to the call
    std::function<void(ServerSession&)> call; // the typed call and the checks of its result
    std::string action;                       // SOAPAction sent
    std::string body;                         // the operation element as Describe writes it
};

void RunCalls(SoapStub& stub, const ServerLogin& login, const std::vector<CallCase>& cases) {
    ServerSession session(login);
    int64_t clock = 1797328947000;
    session.SetClock([&] { return clock += 1000; });
    int64_t lastCreated = 0;
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.what);
        stub.SetScenario(Scenario({Rule("*", c.answer)}));
        std::size_t before = stub.Requests().size();
        {
            ResultScope scope(session);
            try {
                c.call(session);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        auto reqs = stub.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().Header("SOAPAction"), "\"" + c.action + "\"");
        RequestXml r(reqs.back().body);
        CheckHeader(r, lastCreated);
        EXPECT_EQ(Describe(r.Operation(), kShort), c.body);
    }
    EXPECT_EQ(session.openScopes(), 0);
}

TEST_F(ServerSessionTest, CallsOfTheDataService) {
    const std::string data = kNs + "/ILDataService/", svc = kNs + "/IDAdevovoService/";
    std::vector<CallCase> cases = {
        {"Int64 result beyond a double's precision, no parameters",
         Answer("GenerateKey", "-9007199254740993"),
         [](ServerSession& s) { EXPECT_EQ(s.GenerateKey(), -9007199254740993LL); }, data + "GenerateKey",
         "GenerateKey@svc=\"\""},
        {"guid and Integer in, bytes out", Answer("GetAcsEmployeePhoto", "AAEC/w=="),
         [](ServerSession& s) {
             EXPECT_EQ(s.GetAcsEmployeePhoto("e-1", -7), std::string("\x00\x01\x02\xff", 4));
         },
         data + "GetAcsEmployeePhoto", "GetAcsEmployeePhoto@svc(employeeId@svc=\"e-1\", photoNumber@svc=\"-7\")"},
        {"texts with and without a value", Empty("SendEmail"),
         [](ServerSession& s) { s.SendEmail("d-1", "Тема <1>", TXSString(), ""); }, data + "SendEmail",
         "SendEmail@svc(emailDistributionAddressId@svc=\"d-1\", subject@svc=\"Тема <1>\", message@svc=nil, "
         "toEmailAddress@svc=\"\")"},
        {"array of guids in, array of guids out",
         Answer("GetAcsEmployeesGuidsByGroups", "<b:guid>e-1</b:guid><b:guid>e-2</b:guid>"),
         [](ServerSession& s) {
             const std::string_view groups[] = {"g-1", "g-2", ""};
             TArray<std::string_view> ids = s.GetAcsEmployeesGuidsByGroups(groups, true);
             ASSERT_EQ(ids.size(), 2u);
             EXPECT_EQ(ids[0], "e-1");
             EXPECT_EQ(ids[1], "e-2");
         },
         data + "GetAcsEmployeesGuidsByGroups",
         "GetAcsEmployeesGuidsByGroups@svc(groupIds@svc(guid@arrays=\"g-1\", guid@arrays=\"g-2\", guid@arrays=\"\"), "
         "isShowRemoved@svc=\"true\")"},
        {"empty array goes without items", Answer("GetAcsVehiclesGuidsByGroups", ""),
         [](ServerSession& s) { EXPECT_TRUE(s.GetAcsVehiclesGuidsByGroups({}, false).empty()); },
         data + "GetAcsVehiclesGuidsByGroups",
         "GetAcsVehiclesGuidsByGroups@svc(groupIds@svc=\"\", isShowRemoved@svc=\"false\")"},
        {"guid result under the client interface's name", Answer("Connect", "c0ffee00-0000-0000-0000-000000000001"),
         [](ServerSession& s) { EXPECT_EQ(s.Connect(), "c0ffee00-0000-0000-0000-000000000001"); }, svc + "Connect",
         "Connect@svc=\"\""},
        {"parameter named guid", Answer("IsSessionExists", "true"),
         [](ServerSession& s) { EXPECT_TRUE(s.IsSessionExists("c0ffee00")); }, svc + "IsSessionExists",
         "IsSessionExists@svc(guid@svc=\"c0ffee00\")"},
        {"a Boolean result read whatever the case of its element", Envelope("<IsAdminResponse xmlns=\"" + kNs +
                                                                            "\"><isadminresult>1</isadminresult>"
                                                                            "</IsAdminResponse>"),
         [](ServerSession& s) { EXPECT_TRUE(s.IsAdmin()); }, svc + "IsAdmin", "IsAdmin@svc=\"\""},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

TEST_F(ServerSessionTest, CallsOfTheSmallInterfaces) {
    const std::string cfg = kNs + "/IDAdevovoConfigurationService/", op = "http://tempuri.org/IOperatorContract/";
    std::vector<CallCase> cases = {
        {"Ping: empty element, empty response element", Empty("Ping"), [](ServerSession& s) { s.Ping(); },
         kNs + "/ILMonitoringService/Ping", "Ping@svc=\"\""},
        {"subscription with its guid", Empty("ProcessSubnetworkStateChanged"),
         [](ServerSession& s) { s.ProcessSubnetworkStateChanged("sub-1"); },
         kNs + "/ILSubnetworkSubscribeService/ProcessSubnetworkStateChanged",
         "ProcessSubnetworkStateChanged@svc(subnetworkId@svc=\"sub-1\")"},
        {"date-times with offset and in UTC as begin and end", Answer("GetIncidentArchiveReport", "UEs="),
         [](ServerSession& s) {
             EXPECT_EQ(s.GetIncidentArchiveReport(Time("2026-12-01T08:30:00.250+03:00"),
                                                  Time("2026-12-31T23:59:59.999Z")),
                       "PK");
         },
         cfg + "GetIncidentArchiveReport",
         "GetIncidentArchiveReport@svc(begin@svc=\"2026-12-01T08:30:00.250+03:00\", "
         "end@svc=\"2026-12-31T23:59:59.999Z\")"},
        {"operator contract: WCF default namespace, Double in, Integer out",
         Answer("SaveSystematicViolation", "3", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.SaveSystematicViolation("u-1", 12.5), 3); }, op + "SaveSystematicViolation",
         "SaveSystematicViolation@tempuri(userId@tempuri=\"u-1\", percentValue@tempuri=\"12.5\")"},
        {"Double result", Answer("GetSystematicViolationByLogin", "-0.125", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.GetSystematicViolationByLogin("ivanov"), -0.125); },
         op + "GetSystematicViolationByLogin", "GetSystematicViolationByLogin@tempuri(login@tempuri=\"ivanov\")"},
        {"GetPhoto of the operator contract, by its interface", Answer("GetPhoto", "/9j/", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.Operator().GetPhoto("u-2"), "\xff\xd8\xff"); }, op + "GetPhoto",
         "GetPhoto@tempuri(UserId@tempuri=\"u-2\")"},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

TEST_F(ServerSessionTest, ResultsNeedAScopeAndLiveUntilItEnds) {
    SoapStub stub(cert_, Scenario({Rule("GetAcsEmployeesGuidsByGroups",
                                        Answer("GetAcsEmployeesGuidsByGroups", "<b:guid>e-1</b:guid>")),
                                   Rule("Connect", Answer("Connect", "c-1"))}));
    ServerSession session(Login(stub));
    const std::string_view groups[] = {"g-1"};
    try {
        session.GetAcsEmployeesGuidsByGroups(groups, false);
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        EXPECT_EQ(e.kind(), SoapErrorKind::Usage);
        EXPECT_NE(std::string(e.what()).find("ResultScope"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(stub.Requests().empty()) << "refused before anything was sent";
    EXPECT_EQ(session.Connect(), "c-1") << "a copied result needs no scope";

    ResultScope outer(session);
    TArray<std::string_view> kept = session.GetAcsEmployeesGuidsByGroups(groups, false);
    std::size_t outerBytes = outer.bytesHeld();
    {
        ResultScope inner(session);
        TArray<std::string_view> passing = session.GetAcsEmployeesGuidsByGroups(groups, false);
        EXPECT_EQ(passing[0], "e-1");
        EXPECT_EQ(outer.bytesHeld(), outerBytes) << "the inner scope holds the inner call's result";
        EXPECT_GT(inner.bytesHeld(), 0u);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "e-1") << "the outer scope's result outlives the inner scope";
}

TEST_F(ServerSessionTest, LongSessionHoldsNoMoreThanItsOpenScopes) {
    std::string guids;
    for (int i = 0; i < 50; ++i) guids += "<b:guid>e-" + std::to_string(i) + "</b:guid>";
    SoapStub stub(cert_, Scenario({Rule("GetAcsEmployeesGuidsByGroups", Answer("GetAcsEmployeesGuidsByGroups", guids)),
                                   Rule("IsSessionExists", Answer("IsSessionExists", "true"))}));
    ServerSession session(Login(stub));
    const std::string_view groups[] = {"g-1", "g-2"};
    std::size_t heldAfterFirst = 0;
    for (int round = 0; round < 30; ++round) {
        {
            ResultScope scope(session);
            EXPECT_EQ(session.GetAcsEmployeesGuidsByGroups(groups, true).size(), 50u);
        }
        EXPECT_TRUE(session.IsSessionExists("c-1"));
        if (round == 0) heldAfterFirst = session.bytesHeld();
        if (round == 29) EXPECT_EQ(session.bytesHeld(), heldAfterFirst) << "the session does not grow call by call";
    }
    EXPECT_EQ(stub.Requests().size(), 60u);
}

struct ErrorCase {
    const char* what;
    json rule;
    std::function<void(ServerSession&)> call;
    SoapErrorKind kind;
    std::string text;
};

TEST_F(ServerSessionTest, ErrorsByKindWithoutThePassword) {
    const std::string sock = "http://schemas.datacontract.org/2004/07/System.Net.Sockets";
    const std::vector<ErrorCase> cases = {
        {"typed fault from its detail",
         Rule("*", Fault("Сервер недоступен", "<SocketException xmlns=\"" + sock +
                                                   "\" FactoryType=\"f\"/>"), 500),
         [](ServerSession& s) { s.Ping(); }, SoapErrorKind::Fault, "Сервер недоступен"},
        {"fault that echoes the request", Rule("*", Fault("bad request: &lt;Password&gt;Pa$$w0rd&lt;&amp;&gt;&lt;/Password&gt;"), 500),
         [](ServerSession& s) { s.Connect(); }, SoapErrorKind::Fault, "bad request: <Password>***</Password>"},
        {"Int64 that is no number", Rule("*", Answer("GenerateKey", "12x")),
         [](ServerSession& s) { s.GenerateKey(); }, SoapErrorKind::Conversion, "Invalid property element: 12x"},
        {"guid result missing", Rule("*", Empty("Connect")), [](ServerSession& s) { s.Connect(); },
         SoapErrorKind::MissingResult, "No element matching the return of Connect"},
        {"HTML page", {{"action", "*"}, {"status", 404}, {"content_type", "text/html"},
                       {"body", "<html><title>Not Found</title></html>"}},
         [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Http, "HTTP 404"},
        {"no XML", Rule("*", "<s:Envelope"), [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Protocol,
         "no well-formed XML"},
    };
    SoapStub stub(cert_, Scenario({}));
    ServerSession session(Login(stub));
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        stub.SetScenario(Scenario({c.rule}));
        try {
            c.call(session);
            ADD_FAILURE() << "no error";
        } catch (const ERemotableException& e) {
            EXPECT_EQ(c.kind, SoapErrorKind::Fault);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
            if (std::string(c.what) == "typed fault from its detail") {
                const auto* detail = As<SocketException>(e.Detail());
                ASSERT_NE(detail, nullptr);
                EXPECT_EQ(detail->FactoryType(), "f");
            }
        } catch (const SoapError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
        }
    }
}

} // namespace
