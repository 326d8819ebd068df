// The server fetch end to end against the HTTPS SOAP stub on 127.0.0.1.
#include "DAdevovoService.h"
#include "RequestXml.h"
#include "ServerAnswers.h"
#include "ServerStubTest.h"
#include "SoapStub.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>

namespace server_fetch_test {

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;
using nlohmann::json;

namespace {

// One stub rule as JSON with an action, a body and an HTTP status that defaults to 200; some tests
// below build rules by hand with extra keys.
json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

// A scenario is the list of rules under the key "rules".
json Scenario(std::vector<json> rules) { return {{"rules", rules}}; }

// One Net record per id inside a GetAllNets result, in the order given.
std::string NetsAnswer(std::vector<std::string> ids) {
    std::string inner;
    for (auto& id : ids) inner += Net(id);
    return Result("GetAllNets", inner);
}

std::string ServersAnswer(const std::vector<std::pair<std::string, std::string>>& servers) {
    std::string inner;
    // The id "nil" writes a nil LServerInfo item instead of a record; any other id goes through
    // Server, where an empty type omits ServerType.
    for (auto& [id, type] : servers) inner += id == "nil" ? "<a:LServerInfo i:nil=\"true\"/>" : Server(id, type);
    return Result("GetNetServers", inner);
}

using Request = RequestXml;

class ServerFetchTest : public ServerStubTest {
protected:
    // The password contains <, & and >, so requests must carry it escaped and read back intact,
    // and error texts can be searched for it.
    ServerLogin Login(const SoapStub& stub) { return ServerStubTest::Login(stub, "admin", "Pa$$w0rd<&>"); }
};

// An assembly-qualified type name whose commas and spaces must survive the round trip unchanged.
const std::string kConverter =
    "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";

TEST_F(ServerFetchTest, FourOperationsEndToEnd) {
    // A named converter with no parent, and its unnamed child with a repeated BusAddress, one
    // state and one tag; this checks order, nil fields and duplicate properties.
    std::string drivers = Driver({"d-conv", kConverter, "Конвертер 1", "", {{"IpAddress", "10.1.2.3"}}, {}, {}}) +
                          Driver({"d-can", "Quellbrandtex.Korvesta.Driver.Acs.CanControllerDriver", "",
                                  "d-conv", {{"HardwareName", "KV-C2"}, {"BusAddress", "1"}, {"BusAddress", "7"}},
                                  {{"State", "Online"}}, {"tag-1"}});
    SoapStub stub(cert_, Scenario({
                             Rule("GetVariable", Result("GetVariable", "<a:Name>Version</a:Name><a:Value>3.14.159</a:Value>")),
                             Rule("GetAllNets", NetsAnswer({"n-1", "n-2"})),
                             Rule("GetNetServers", ServersAnswer({{"s-1", "OperationCoordinator"},
                                                                  {"s-2", "DeviceServer"},
                                                                  {"s-3", "DeviceServer"}})),
                             Rule("GetServerDriversFullInfo", Result("GetServerDriversFullInfo", drivers)),
                         }));
    // The injected clock advances 1500 ms per read, so every request gets a distinct Created time.
    int64_t now = 1797328947123;
    std::string version, serverId;
    std::vector<std::string> seen;
    {
        ServerFetch fetch(Login(stub));
        fetch.SetClock([&] { return now += 1500; });
        const VariableInfo2* v = fetch.GetVariable("Version");
        ASSERT_NE(v, nullptr);
        version = v->Value().ToString();
        // The first call pins the stub's certificate, and the later calls find the pin matching.
        EXPECT_EQ(fetch.PeerTrust(), kv::https::PeerTrust::PinnedOnFirstContact);
        DeviceServerDrivers d = fetch.ReadDeviceServerDrivers();
        EXPECT_EQ(fetch.PeerTrust(), kv::https::PeerTrust::PinMatched);
        // The answer lists nets n-1 and n-2, but only n-1 is passed on to GetNetServers.
        EXPECT_EQ(d.NetId, "n-1") << "only the first net is read";
        EXPECT_TRUE(d.DeviceServerFound);
        serverId = d.ServerId;
        ASSERT_EQ(d.Drivers.size(), 2u);
        // Values are copied into plain strings inside the block, and the checks after it run once
        // the fetch has been destroyed.
        for (const LDriverFullInfo2* drv : d.Drivers) {
            // An empty name or parent turns into an empty field, so d-conv's line ends with "|"
            // and d-can's line contains "||".
            seen.push_back(std::string(drv->Id()) + "|" + drv->DriverType().ToString() + "|" + drv->Name_().ToString() +
                           "|" + std::string(drv->ParentId()));
            for (const LResourcePropertyValue2* p : drv->Properties())
                seen.push_back(p->PropertyName().ToString() + "=" + p->Value().ToString());
        }
    }
    EXPECT_EQ(version, "3.14.159");
    EXPECT_EQ(serverId, "s-2") << "the first device server after the coordinator";
    // Each driver line is followed by its properties in document order, with both BusAddress
    // values kept; states and tags are not listed.
    EXPECT_EQ(seen, (std::vector<std::string>{"d-conv|" + kConverter + "|Конвертер 1|", "IpAddress=10.1.2.3",
                                              "d-can|Quellbrandtex.Korvesta.Driver.Acs.CanControllerDriver||d-conv",
                                              "HardwareName=KV-C2", "BusAddress=1", "BusAddress=7"}));

    auto reqs = stub.Requests();
    // One HTTP request per operation, in call order.
    ASSERT_EQ(reqs.size(), 4u);
    const char* ops[] = {"GetVariable", "GetAllNets", "GetNetServers", "GetServerDriversFullInfo"};
    std::string lastCreated;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ops[i]);
        EXPECT_EQ(reqs[i].method, "POST");
        EXPECT_EQ(reqs[i].path, "/DAdevovoServer/DAdevovoService.svc");
        EXPECT_EQ(reqs[i].Header("Content-Type"), "text/xml; charset=utf-8");
        // SOAPAction is quoted and built from the service namespace, the contract name and the
        // operation.
        EXPECT_EQ(reqs[i].Header("SOAPAction"), "\"" + std::string(ServiceNamespace) + "/ILDataService/" + ops[i] + "\"");
        Request r(reqs[i].body);
        EXPECT_NE(r.Find(r.Root(), {"Body", ops[i]}), pugi::xml_node());
        // A fresh header on every call, 65 minutes wide.
        std::string created = r.Text({"Header", "Security", "Timestamp", "Created"});
        std::string expires = r.Text({"Header", "Security", "Timestamp", "Expires"});
        // Created and Expires must both parse and lie 3,900,000 ms apart, which is 65 minutes.
        auto c = ParseDateTime(created), e = ParseDateTime(expires);
        ASSERT_TRUE(c && e) << created << " " << expires;
        EXPECT_EQ(e->UtcMs() - c->UtcMs(), 65 * 60 * 1000);
        // Created differs from the previous request's value because the clock moved 1500 ms
        // between calls.
        EXPECT_NE(created, lastCreated);
        lastCreated = created;
        EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Username"}), "admin");
        // Reading the password back as text proves the escaping on the wire round-trips its
        // special characters.
        EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Password"}), "Pa$$w0rd<&>");
    }
    Request gv(reqs[0].body), ns(reqs[2].body), drv(reqs[3].body);
    EXPECT_EQ(gv.Text({"Body", "GetVariable", "name"}), "Version");
    EXPECT_EQ(ns.Text({"Body", "GetNetServers", "id"}), "n-1");
    EXPECT_EQ(drv.Text({"Body", "GetServerDriversFullInfo", "serverID"}), "s-2");
    // workplaceModuleId is sent as nil rather than left out.
    EXPECT_TRUE(drv.Nil({"Body", "GetServerDriversFullInfo", "workplaceModuleId"}));
}

// One row of the choice table: the servers to answer with, the expected ServerId and whether a
// device server was found.
struct ChoiceCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> servers; // id ("nil" for a nil item), ServerType ("" absent)
    std::string serverId;
    bool found;
};

TEST_F(ServerFetchTest, DeviceServerChoice) {
    // A missing ServerType and a lowercase type both match; with no match or no servers, ServerId
    // is empty and found is false, yet the drivers call is still made.
    const ChoiceCase cases[] = {
        {"coordinator first", {{"s-1", "OperationCoordinator"}, {"s-2", "DeviceServer"}, {"s-3", "DeviceServer"}}, "s-2", true},
        {"missing ServerType counts as device server", {{"s-1", ""}, {"s-2", "DeviceServer"}}, "s-1", true},
        {"none matching", {{"s-1", "OperationCoordinator"}, {"s-2", "DataServer"}, {"s-3", "CloudDispatcher"}}, "", false},
        {"no servers", {}, "", false},
        {"nil entry skipped", {{"nil", ""}, {"s-4", "deviceserver"}}, "s-4", true},
    };
    // One stub serves every row; its scenario is swapped per row while requests accumulate, so
    // each row counts from before.
    SoapStub stub(cert_, Scenario({}));
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario(Scenario({Rule("GetAllNets", NetsAnswer({"net-A", "net-B"})),
                                   Rule("GetNetServers", ServersAnswer(c.servers)),
                                   Rule("GetServerDriversFullInfo", Result("GetServerDriversFullInfo", ""))}));
        std::size_t before = stub.Requests().size();
        ServerFetch fetch(Login(stub));
        DeviceServerDrivers d = fetch.ReadDeviceServerDrivers();
        EXPECT_EQ(d.ServerId, c.serverId);
        EXPECT_EQ(d.DeviceServerFound, c.found);
        EXPECT_TRUE(d.Drivers.empty());
        auto reqs = stub.Requests();
        // GetAllNets, GetNetServers and GetServerDriversFullInfo make three requests per row, even
        // when nothing matches.
        ASSERT_EQ(reqs.size(), before + 3);
        Request drv(reqs.back().body);
        EXPECT_EQ(drv.Text({"Body", "GetServerDriversFullInfo", "serverID"}), c.serverId);
        EXPECT_TRUE(drv.Nil({"Body", "GetServerDriversFullInfo", "workplaceModuleId"}));
        // Index before + 1 is this row's GetNetServers request, which must name the first net.
        Request ns(reqs[before + 1].body);
        EXPECT_EQ(ns.Text({"Body", "GetNetServers", "id"}), "net-A");
    }
}

// An empty net list throws a SoapError mentioning "no net" after the single GetAllNets request.
TEST_F(ServerFetchTest, EmptyNetListFailsBeforeGetNetServers) {
    SoapStub stub(cert_, Scenario({Rule("GetAllNets", Result("GetAllNets", ""))}));
    ServerFetch fetch(Login(stub));
    try {
        fetch.ReadDeviceServerDrivers();
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        EXPECT_NE(std::string(e.what()).find("no net"), std::string::npos) << e.what();
    }
    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].Header("SOAPAction").find("GetAllNets"), std::string::npos);
}

// Expected outcome of one rule: the error kind and a substring of its message; an empty text marks
// a row expected to succeed, whose kind is not checked.
struct FailureCase {
    std::string name;
    json rule;
    SoapErrorKind kind;
    std::string text;
};

TEST_F(ServerFetchTest, FailuresReachTheCallerWithoutThePassword) {
    // Rows cover a fault on HTTP 500, an HTML page whose title reaches the message, a response
    // with no result element, a held answer that must time out, and a gzip answer that must decode
    // to one net.
    const FailureCase cases[] = {
        {"fault on HTTP 500", Rule("*", Fault("Неверное имя пользователя или пароль"), 500), SoapErrorKind::Fault,
         "Неверное имя пользователя или пароль"},
        {"HTML error page",
         {{"action", "*"}, {"status", 503}, {"content_type", "text/html"},
          {"body", "<html><head><title>Service Unavailable</title></head><body>down</body></html>"}},
         SoapErrorKind::Http, "HTTP 503 (text/html) without a SOAP envelope: Service Unavailable"},
        {"missing result", Rule("*", Envelope("<GetAllNetsResponse xmlns=\"" + kSvcNs + "\"/>")), SoapErrorKind::MissingResult,
         "No element matching the return of GetAllNets"},
        {"no answer in time", {{"action", "*"}, {"hold_until", dir_.file("never")}, {"body", ""}}, SoapErrorKind::Timeout,
         "no answer"},
        {"gzip answer is fine", {{"action", "*"}, {"encoding", "gzip"}, {"body", NetsAnswer({"n-1"})}}, SoapErrorKind::Usage,
         ""},
    };
    SoapStub stub(cert_, Scenario({}));
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario(Scenario({c.rule}));
        ServerLogin login = Login(stub);
        login.ReceiveTimeout = std::chrono::milliseconds(3000); // the held answer never comes
        ServerFetch fetch(login);
        try {
            TArray<LNetInfo2> nets = fetch.GetAllNets();
            // Reaching this line is correct only for a row with an empty text.
            EXPECT_TRUE(c.text.empty()) << "no error";
            EXPECT_EQ(nets.size(), 1u);
        } catch (const SoapError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // No error message, of any kind, may contain the password.
            EXPECT_EQ(std::string(e.what()).find("Pa$$w0rd"), std::string::npos);
        }
    }
    // Nothing listens: a transport error.
    ServerLogin login = Login(stub);
    // The pin store and credentials stay as they are; only the address moves to a free loopback
    // port.
    login.Server = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    ServerFetch fetch(login);
    try {
        fetch.GetVariable("Version");
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        EXPECT_EQ(e.kind(), SoapErrorKind::Transport) << e.what();
    }
}

TEST_F(ServerFetchTest, ChangedCertificateIsRefusedBeforeThePasswordIsSent) {
    SoapStub stub(cert_, Scenario({Rule("*", NetsAnswer({"n-1"}))}));
    ServerLogin login = Login(stub);
    {
        // A pin of 64 'a' characters is stored for the stub's address before the first call, so it
        // cannot match the stub's certificate.
        std::ofstream f(login.PinStorePath);
        f << stub.address() << " " << std::string(64, 'a') << "\n";
    }
    ServerFetch fetch(login);
    try {
        fetch.GetAllNets();
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        EXPECT_EQ(e.kind(), SoapErrorKind::CertificateChanged);
        EXPECT_NE(std::string(e.what()).find("has changed"), std::string::npos) << e.what();
    }
    // The stub saw no request, so the pin check ran before any body was sent, and trust stays
    // None.
    EXPECT_TRUE(stub.Requests().empty()) << "the request, with the password, never left";
    EXPECT_EQ(fetch.PeerTrust(), kv::https::PeerTrust::None);
}

TEST_F(ServerFetchTest, ProxyFactoryAddresses) {
    THTTPRIO rio(ServiceContract().types, ServiceContract().operations);
    CreateNetworkServiceProxy(false, "", rio);
    EXPECT_EQ(rio.URL, "https://127.0.0.1/DAdevovoServer/DAdevovoService.svc");
    CreateNetworkServiceProxy(false, ServiceAddress("10.0.0.7:8443"), rio);
    EXPECT_EQ(rio.URL, "https://10.0.0.7:8443/DAdevovoServer/DAdevovoService.svc");
    EXPECT_THROW(CreateNetworkServiceProxy(true, "", rio), SoapError);
}

} // namespace

} // namespace server_fetch_test
