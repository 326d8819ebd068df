// Import of converters and controllers from the access-control server, end to
// end: the engine and the HTTPS SOAP stub on 127.0.0.1 in the tool namespace,
// simulated converters in the device namespaces answering (or not) the
// discovery of their addresses.
#include "EngineTestAccess.h"
#include "ServerAnswers.h"
#include "SimLan.h"
#include "SoapStub.h"

#include "ServiceContract.h"
#include "SoapErrors.h"
#include "HttpsClient.h"
#include "ServerTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace server_import_test {

namespace {

using clk = std::chrono::steady_clock;
using json = nlohmann::json;
using kvtest::DriverXml;
using kvtest::SimLan;

// Full type text of a converter driver, including the assembly suffix.
// ControllersJoinedToTheirConverters also lists a lowercased copy and a copy without the suffix,
// each carrying ipB, yet simB still receives exactly one discovery request.
const std::string kConverterType =
    "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
// Controller type in its short form. Drivers whose type differs from it, such as a lowercased
// class name ("ctl-lower") or an empty type ("nil-type"), are absent from the expected dictionary,
// so they are not imported.
const std::string kControllerType = "Quellbrandtex.Korvesta.Driver.Acs.CanControllerDriver, Korvesta.Driver.Acs";
const std::string kReaderType = "Quellbrandtex.Korvesta.Driver.Acs.ReaderDriver, Korvesta.Driver.Acs";
// Every log line and every error text is searched for this exact text.
// PasswordInNoFormInLinesOrErrors covers the escaped and encoded forms separately.
const std::string kPassword = "S3cr3t-Pass!";

// One stub rule: the SOAP action it answers, the body it returns and the HTTP status. Fault
// answers in these tests pass 500 explicitly.
json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

// A GetVariable result naming the variable Version. The import's first log line is "Версия БД "
// followed by this value verbatim, for example "3.14.159".
std::string VersionAnswer(const std::string& value) {
    return kvtest::Result("GetVariable", "<a:Name>Version</a:Name><a:Value>" + value + "</a:Value>");
}

// One Net element per id, in the given order. The import asks for servers of the first net only:
// the GetNetServers request carries ">net-1<" even though net-2 is also listed.
std::string NetsAnswer(const std::vector<std::string>& ids) {
    std::string inner;
    for (auto& id : ids) inner += kvtest::Net(id);
    return kvtest::Result("GetAllNets", inner);
}

// Each pair is an id and a server type. The driver request goes to the "DeviceServer" entry
// (ds-1), not to the one listed before it (oc-1).
std::string ServersAnswer(const std::vector<std::pair<std::string, std::string>>& servers) {
    std::string inner;
    for (auto& [id, type] : servers) inner += kvtest::Server(id, type);
    return kvtest::Result("GetNetServers", inner);
}

// Wraps the drivers, in the given order, as the GetServerDriversFullInfo result. Order matters to
// tests that check a controller listed before its converter.
std::string DriversAnswer(const std::vector<DriverXml>& drivers) {
    std::string inner;
    for (auto& d : drivers) inner += kvtest::Driver(d);
    return kvtest::Result("GetServerDriversFullInfo", inner);
}

// A server whose first net has the device server "ds-1" with these drivers.
json ServerWith(const std::vector<DriverXml>& drivers, const std::string& version = "5.2.1") {
    // The four rules answer the four calls a full import makes, in that order. The extra net and
    // the coordinator server make the tests show that only the first net and the device server are
    // used.
    return {{"rules",
             {Rule("GetVariable", VersionAnswer(version)), Rule("GetAllNets", NetsAnswer({"net-1", "net-2"})),
              Rule("GetNetServers", ServersAnswer({{"oc-1", "OperationCoordinator"}, {"ds-1", "DeviceServer"}})),
              Rule("GetServerDriversFullInfo", DriversAnswer(drivers))}}};
}

// Converters have no parent. The address goes in the IpAddress property; a driver using any other
// property name, as "conv-noip" does, leaves its controllers without an address.
DriverXml Converter(const std::string& id, const std::string& ip, const std::string& name = "") {
    return {id, kConverterType, name, "", {{"IpAddress", ip}}, {}, {}};
}

// The parent is the converter's driver id. HardwareName defaults to "KV-C2", which becomes
// ContrName_HW. Drivers built by hand without HardwareName are expected with an empty
// ContrName_HW.
DriverXml Controller(const std::string& id, const std::string& parent, const std::string& bus,
                     const std::string& name = "", const std::string& hw = "KV-C2") {
    return {id, kControllerType, name, parent, {{"HardwareName", hw}, {"BusAddress", bus}}, {}, {}};
}

// Expected row of an import. Sid and any other fields stay at their defaults, so equality checks
// also prove the import writes nothing else into the row.
TControllerData Imported(const std::string& ip, const std::string& bus, const std::string& name,
                         const std::string& hw, const std::string& convId) {
    TControllerData r;
    r.Ip = ip;
    r.BusAdr = bus;
    r.ContrName = name;
    r.ContrName_HW = hw;
    r.ConvId = convId;
    return r;
}

// What is in the dictionary before an import; it must survive every import.
TControllerDict Existing() {
    // Keyed "010203" with a Sid. ControllersJoinedToTheirConverters imports a driver with that
    // same id and expects the whole row replaced by an Imported one, Sid included. Every other
    // test expects this row back unchanged.
    TControllerData r;
    r.Ip = "192.168.5.5";
    r.BusAdr = "9";
    r.Sid = "00-03-FF-01-02-03";
    return {{"010203", r}};
}

void ExpectNoPassword(const Reports& rep) {
    // A plain substring test per line. Lines that show the password only in an escaped form pass
    // here and are caught by PasswordInNoFormInLinesOrErrors.
    for (auto& l : rep.log) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

// Keeps only the records whose payload hex is exactly "4B56", the requests these tests count.
// Tests compare the full Received() size separately to catch any other traffic.
std::vector<kvtest::SimRecord> DiscoveryRequests(const SimLan& sim) {
    std::vector<kvtest::SimRecord> out;
    for (auto& r : sim.Received())
        if (r.hex == "4B56") out.push_back(r);
    return out;
}

class ServerImport : public ::testing::Test {
protected:
    // Runs once for the suite. The contract is registered before any engine is created, and one
    // temporary directory and one self-signed certificate serve every stub in every test.
    static void SetUpTestSuite() {
        kv::soapclient::RegisterServiceContract();
        dir_ = new kvtest::TempDir();
        // Certificate pins go to a store of the test's own.
        ::setenv("XDG_DATA_HOME", dir_->file("data").c_str(), 1);
        cert_ = kvtest::MakeSelfSignedCert(dir_->path(), "server");
    }
    static void TearDownTestSuite() {
        // The environment variable still names the removed directory; no test runs after this.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // Runs before the timing change, so a test stopped here never alters it.
        KV_REQUIRE_TEST_LAN();
        // Shortens the discovery wait so that silent converters cost little in most tests.
        // SilentConverterRealWait restores the defaults to measure the real wait.
        BootTiming().IpWaitMs = 300;
    }

    // The error of an import, with detailed logging, that a later call ends;
    // empty (and a failure) when none reaches the caller.
    std::string FailedImport(const std::string& server, TControllerDict& data) {
        // Detailed logging is on, so the lines a failure adds are in rep for the caller's checks.
        try {
            Import(server, "admin", kPassword, data, true);
            // Reached when Import returns at all, true or false; only a thrown SoapError counts as
            // the expected outcome. Other exception types propagate to the test.
            ADD_FAILURE() << "the failure must reach the caller";
        } catch (const kv::soap::SoapError& e) {
            return e.what();
        }
        // Empty after the recorded failure, which callers also check with
        // EXPECT_FALSE(what.empty()).
        return std::string();
    }

    // One import with a fresh engine; its log and progress land in rep.
    bool Import(const std::string& server, const std::string& login, const std::string& pass, TControllerDict& data,
                bool needLog = false) {
        // A new engine per call keeps no connection, pins or state in memory from earlier calls.
        TKvControllerBoot boot;
        // Cleared before Attach, so rep holds only this call's lines and progress.
        rep = Reports();
        rep.Attach(boot);
        boot.NeedLog(needLog);
        // Raised before every call. ServerShapes expects an import that reached the server to
        // lower it, and RefusedBeforeAnyRequest expects a refused one to leave it raised, so each
        // check sees only this call's effect.
        StopAll = true;
        return boot.GetDataFromServer_All(server, login, pass, data);
    }

    ScopedTiming timing;
    // Overwritten by each Import. Tests that need earlier lines must check them before the next
    // call.
    Reports rep;
    static kvtest::TempDir* dir_;
    static kvtest::CertFiles cert_;
};
kvtest::TempDir* ServerImport::dir_ = nullptr;
kvtest::CertFiles ServerImport::cert_;

// Empty or malformed server address, empty login: one clear line, false,
// nothing sent. Every malformed text would reach the stub if it were used.
TEST_F(ServerImport, RefusedBeforeAnyRequest) {
    // A live stub, so any request a refused case did send would show up in Requests().
    kvtest::SoapStub stub(cert_, ServerWith({}));
    const std::string at = stub.address();
    const std::string port = std::to_string(stub.port());
    struct Case {
        std::string server, login, line;
    };
    // Only the start of the line. Cases match with rfind(line, 0) == 0, which is "starts with", so
    // the text after the quote can name the rejected address.
    const std::string bad = "Неверный адрес сервера KV \"";
    // Besides empty input, the cases cover schemes, paths, credentials, queries and fragments,
    // surrounding or inner blanks and a newline, and ports that are empty, 0, 65536, signed or
    // doubled. They also cover IPv4 in short, hexadecimal, decimal, leading-zero or trailing-dot
    // form, malformed host names, non-ASCII hosts, and bracket misuse.
    const std::vector<Case> cases = {
        {"", "admin", "Адрес сервера KV не может быть пустым"},
        {"", "", "Адрес сервера KV не может быть пустым"},
        {"   ", "admin", "Адрес сервера KV не может быть пустым"},
        {at, "", "Логин пользователя KV не может быть пустым"},
        {"https://" + at, "admin", bad},
        {at + "/DAdevovoServer/x?", "admin", bad},
        {"admin:" + kPassword + "@" + at, "admin", bad},
        {at + "?q=1", "admin", bad},
        {at + "#frag", "admin", bad},
        {at + " ", "admin", bad},
        {" " + at, "admin", bad},
        {"127.0.0.1 :" + port, "admin", bad},
        {"127.0.0.1:", "admin", bad},
        {"127.0.0.1:0", "admin", bad},
        {"127.0.0.1:65536", "admin", bad},
        {"127.0.0.1:" + port + ":1", "admin", bad},
        {"127.0.0.1:+" + port, "admin", bad},
        {"127.1:" + port, "admin", bad},
        {"0x7f.1:" + port, "admin", bad},
        {"0x7f000001:" + port, "admin", bad},
        {"2130706433:" + port, "admin", bad},
        {"127.0.0.01.1:" + port, "admin", bad},
        {"127.0.0.1.:" + port, "admin", bad},
        {"localhost..:" + port, "admin", bad},
        {"-localhost:" + port, "admin", bad},
        {"сервер:" + port, "admin", bad},
        {"[::1:" + port, "admin", bad},
        {"::1", "admin", bad},
        {"[127.0.0.1]:" + port, "admin", bad},
        {"127.0.0.1\n:" + port, "admin", bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("server \"" + c.server + "\", login \"" + c.login + "\"");
        TControllerDict data = Existing();
        EXPECT_FALSE(Import(c.server, c.login, kPassword, data, true));
        // Exactly one line even with detailed logging: the refusal line and nothing else.
        ASSERT_EQ(rep.log.size(), 1u);
        EXPECT_EQ(rep.log[0].rfind(c.line, 0), 0u) << rep.log[0];
        EXPECT_EQ(data, Existing());
        EXPECT_TRUE(rep.progress.empty());
        ExpectNoPassword(rep);
    }
    // Checked once after all cases because they share the stub; a single request from any case
    // fails it.
    EXPECT_TRUE(stub.Requests().empty()) << "nothing may be sent for a refused address or login";
    EXPECT_TRUE(StopAll) << "a refused import starts nothing";
}

// Addresses of the allowed forms go to the service (or fail to connect).
TEST_F(ServerImport, AddressFormsAccepted) {
    kvtest::SoapStub stub(cert_, ServerWith({}));
    // The stub listens on IPv4 loopback, so the names that reach it must resolve there; host name
    // case does not matter.
    const std::string port = std::to_string(stub.port());
    struct Case {
        std::string server;
        bool reachesStub;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"[::1]:" + port, false},   // the stub listens on IPv4 only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // The stub is shared, so each case counts only the requests it added.
        const size_t before = stub.Requests().size();
        TControllerDict data;
        const bool ok = Import(c.server, "admin", kPassword, data);
        ASSERT_FALSE(rep.log.empty());
        if (c.reachesStub) {
            // An empty driver list still succeeds (see "no drivers" in ServerShapes).
            EXPECT_TRUE(ok);
            EXPECT_EQ(rep.log[0], "Версия БД 5.2.1");
            // Four requests: version, nets, servers and drivers.
            EXPECT_EQ(stub.Requests().size(), before + 4);
        } else {
            EXPECT_FALSE(ok);
            // The connection fails before any request, so only the generic line appears.
            EXPECT_EQ(rep.log, std::vector<std::string>{"Ошибка подключения"});
            EXPECT_EQ(stub.Requests().size(), before);
        }
    }
}

// The first call fails in any way: "Ошибка подключения", false, Data as it
// was, no further call, the password in no line (not even where the server's
// fault text repeats it).
TEST_F(ServerImport, FirstCallFails) {
    struct Case {
        std::string name;
        json rules;
        // Requests the case is expected to send. Each case is 1, only GetVariable, so nothing
        // follows a failed first call.
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"wrong password (fault quoting it)",
         {Rule("GetVariable", kvtest::Fault("Неверное имя пользователя или пароль: admin/" + kPassword), 500)}, 1},
        {"HTTP error page",
         {{{"action", "*"}, {"status", 503}, {"content_type", "text/html"}, {"body", "<html>busy</html>"}}}, 1},
        {"no result", {Rule("GetVariable", kvtest::NilResult("GetVariable"))}, 1},
        {"result without a value",
         {Rule("GetVariable", kvtest::Result("GetVariable", "<a:Name>Version</a:Name><a:Value i:nil=\"true\"/>"))}, 1},
        {"not an envelope", {Rule("GetVariable", "garbage")}, 1},
    };
    // Starts with no rules; each case installs its own with SetScenario.
    kvtest::SoapStub stub(cert_, {{"rules", json::array()}});
    // Both logging modes are run. Without detailed logging the failure is exactly one line; with
    // it, more lines may follow, but none may carry the password.
    for (bool needLog : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (needLog ? ", detailed log" : ""));
            stub.SetScenario({{"rules", c.rules}});
            const size_t before = stub.Requests().size();
            TControllerDict data = Existing();
            EXPECT_FALSE(Import(stub.address(), "admin", kPassword, data, needLog));
            ASSERT_FALSE(rep.log.empty());
            EXPECT_EQ(rep.log[0], "Ошибка подключения");
            if (!needLog) {
                EXPECT_EQ(rep.log.size(), 1u);
            }
            EXPECT_EQ(data, Existing());
            EXPECT_EQ(stub.Requests().size(), before + c.requests);
            ExpectNoPassword(rep);
        }
    }
    // Nothing listening at all.
    TControllerDict data = Existing();
    // A free loopback port with nothing listening: the connection itself fails.
    EXPECT_FALSE(Import("127.0.0.1:" + std::to_string(kvtest::FreeLoopbackPort()), "admin", kPassword, data));
    EXPECT_EQ(rep.log, std::vector<std::string>{"Ошибка подключения"});
    EXPECT_EQ(data, Existing());
}

// Two converters, A answering with key 0A0B0C and B silent, controllers under
// each, an orphan, drivers of other kinds and near-miss type names.
TEST_F(ServerImport, ControllersJoinedToTheirConverters) {
    // The expected ConvId "0A0B0C" is the last three octets of this MAC, matching how Existing's
    // key "010203" relates to its Sid "00-03-FF-01-02-03".
    SimLan simA({{"discovery",
                  {{{"ip", SimLan::DevIp(1)}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"}, {"mac", "00-03-FF-0A-0B-0C"}}}}},
                1);
    SimLan simB({{"discovery_silent", true}}, 2);
    const std::string ipA = SimLan::DevIp(1), ipB = SimLan::DevIp(2);
    // The drivers cover several cases. ctl-a1 precedes its converter, so order does not matter.
    // ctl-a2 repeats BusAddress, and the later value "12" wins. ctl-b1 sits under silent B and
    // gets B's address with an empty ConvId. ctl-orphan and ctl-noip get no address. "010203"
    // replaces the existing row. The reader and the near-miss types produce no rows.
    std::vector<DriverXml> drivers = {
        Controller("ctl-a1", "conv-a", "1", "Дверь 1", "KV-C2"),   // before its converter
        Converter("conv-a", ipA, "Конвертер A"),
        Converter("conv-b", ipB),
        {"ctl-a2", kControllerType, "", "conv-a", {{"BusAddress", "3"}, {"HardwareName", "KV-C4"}, {"BusAddress", "12"}}, {}, {}},
        Controller("ctl-b1", "conv-b", "4", "Турникет"),
        Controller("ctl-orphan", "conv-none", "5", "Без преобразователя"),
        Controller("010203", "conv-a", "6", "Заменяет прежнюю запись"),
        {"conv-noip", kConverterType, "Без адреса", "", {{"Address", ipB}}, {}, {}},
        Controller("ctl-noip", "conv-noip", "7"),
        {"rdr-1", kReaderType, "Считыватель", "conv-a", {{"IpAddress", ipB}, {"BusAddress", "8"}}, {}, {}},
        {"conv-lower", "quellbrandtex.korvesta.driver.acs.lancanconverterdriver, korvesta.driver.acs, version=1.0.0.0, "
                       "culture=neutral, publickeytoken=null", "", "", {{"IpAddress", ipB}}, {}, {}},
        {"conv-short", "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver", "", "", {{"IpAddress", ipB}}, {}, {}},
        {"ctl-lower", "Quellbrandtex.Korvesta.Driver.Acs.cancontrollerdriver", "", "conv-a", {{"BusAddress", "9"}}, {}, {}},
        {"nil-type", "", "", "conv-a", {{"BusAddress", "10"}}, {}, {}},
    };
    kvtest::SoapStub stub(cert_, ServerWith(drivers, "3.14.159"));

    TControllerDict data = Existing();
    // Detailed logging is on, so the password check below also covers the extra lines.
    ASSERT_TRUE(Import(stub.address(), "admin", kPassword, data, true));

    TControllerDict want = {
        {"ctl-a1", Imported(ipA, "1", "Дверь 1", "KV-C2", "0A0B0C")},
        {"ctl-a2", Imported(ipA, "12", "", "KV-C4", "0A0B0C")},
        {"ctl-b1", Imported(ipB, "4", "Турникет", "KV-C2", "")},
        {"ctl-orphan", Imported("", "5", "Без преобразователя", "KV-C2", "")},
        {"ctl-noip", Imported("", "7", "", "KV-C2", "")},
        {"010203", Imported(ipA, "6", "Заменяет прежнюю запись", "KV-C2", "0A0B0C")},
    };
    // Size equality proves nothing beyond these six rows was added: not the reader, the near-miss
    // drivers, or a kept copy of the old "010203" row.
    EXPECT_EQ(data.size(), want.size());
    for (auto& [key, r] : want) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(data.count(key));
        EXPECT_EQ(data.at(key), r) << data.at(key).Ip << "|" << data.at(key).BusAdr << "|" << data.at(key).ContrName
                                   << "|" << data.at(key).ContrName_HW << "|" << data.at(key).ConvId;
    }

    ASSERT_FALSE(rep.log.empty());
    EXPECT_EQ(rep.log[0], "Версия БД 3.14.159") << "the version comes before anything else of the import";
    ExpectNoPassword(rep);
    EXPECT_TRUE(rep.progress.empty()) << "the import reports no progress";

    // Each real converter was asked once, directly; nothing else was asked.
    const auto rxA = DiscoveryRequests(simA), rxB = DiscoveryRequests(simB);
    // One request per converter, sent to the converter's own IP and not broadcast. Repeated
    // addresses among the near-miss entries do not add requests to B.
    ASSERT_EQ(rxA.size(), 1u);
    EXPECT_EQ(rxA[0].to, ipA);
    ASSERT_EQ(rxB.size(), 1u);
    EXPECT_EQ(rxB[0].to, ipB);
    // Two received records in total means the discovery requests were the only traffic on either
    // simulated LAN.
    EXPECT_EQ(simA.Received().size() + simB.Received().size(), 2u);

    const auto reqs = stub.Requests();
    EXPECT_EQ(kvtest::OperationsOf(reqs),
              (std::vector<std::string>{"GetVariable", "GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}));
    ASSERT_EQ(reqs.size(), 4u);
    // reqs[2] is GetNetServers; its body names the first net.
    EXPECT_NE(reqs[2].body.find(">net-1<"), std::string::npos) << "servers of the first net";
    // reqs[3] is the driver request; its body names ds-1, the DeviceServer entry, not oc-1.
    EXPECT_NE(reqs[3].body.find(">ds-1<"), std::string::npos) << "drivers of the device server";
}

// Converter addresses that would steer traffic wrongly: the driver gets a line
// and is skipped, the others are imported, nothing is sent for a bad address.
// A bus address that is no number 0..255 keeps its row with the server's text
// (the poll passes over it with a line of its own).
TEST_F(ServerImport, BadServerValuesSkipped) {
    // Only simA answers discovery. The controllers of the skipped converters never cause traffic
    // to any address.
    SimLan simA({{"discovery", {{{"ip", SimLan::DevIp(1)}, {"mac", "00-03-FF-0A-0B-0C"}}}}}, 1);
    SimLan simB({{"discovery_silent", true}}, 2);
    // The rejected addresses are broadcast, unspecified, multicast, loopback, host names, too few
    // octets, blanks, an octet above 255, hexadecimal, an attached port, empty, and leading zeros.
    // Each converter N gets a controller ctl-badN at bus "1".
    const std::vector<std::string> badIps = {
        "255.255.255.255", "0.0.0.0", "224.0.0.1", "239.255.255.250", "127.0.0.1", "127.5.5.5", "localhost",
        "kv-converter.local", "10.77.2", "10.77.2.2 ", " 10.77.2.2", "10.77.2.256", "0x0a.77.2.2", "10.77.2.2:5001",
        "", "010.077.002.002",
    };
    // Bus values out of 0..255, negative, non-numeric, fractional, hexadecimal, exponent form, and
    // one too large for any 64-bit integer. Each is kept verbatim in BusAdr.
    const std::vector<std::string> badBus = {"256", "300", "-1", "abc", "x", "1.5", "0x10", "1e2", "99999999999999999999"};
    std::vector<DriverXml> drivers;
    for (size_t i = 0; i < badIps.size(); ++i) {
        drivers.push_back(Converter("conv-bad" + std::to_string(i), badIps[i], "Плохой " + std::to_string(i)));
        drivers.push_back(Controller("ctl-bad" + std::to_string(i), "conv-bad" + std::to_string(i), "1"));
    }
    drivers.push_back(Converter("conv-good", SimLan::DevIp(1)));
    for (size_t i = 0; i < badBus.size(); ++i)
        drivers.push_back(Controller("ctl-bus" + std::to_string(i), "conv-good", badBus[i]));
    // "007" is expected back as "7", and " 12 " below as "12", so numeric bus addresses are
    // normalized.
    drivers.push_back(Controller("ctl-good", "conv-good", "007", "Дверь"));
    drivers.push_back(Controller("ctl-blanks", "conv-good", " 12 "));
    // The last value wins, whether it is a number or not.
    drivers.push_back({"ctl-last-bad", kControllerType, "", "conv-good", {{"BusAddress", "2"}, {"BusAddress", "300"}}, {}, {}});
    drivers.push_back({"ctl-last-good", kControllerType, "", "conv-good", {{"BusAddress", "300"}, {"BusAddress", "2"}}, {}, {}});
    kvtest::SoapStub stub(cert_, ServerWith(drivers));

    TControllerDict data;
    ASSERT_TRUE(Import(stub.address(), "admin", kPassword, data));

    TControllerDict want;
    // A skipped converter still yields its controllers' rows, only without Ip and ConvId.
    for (size_t i = 0; i < badIps.size(); ++i) want["ctl-bad" + std::to_string(i)] = Imported("", "1", "", "KV-C2", "");
    for (size_t i = 0; i < badBus.size(); ++i)
        want["ctl-bus" + std::to_string(i)] = Imported(SimLan::DevIp(1), badBus[i], "", "KV-C2", "0A0B0C");
    want["ctl-good"] = Imported(SimLan::DevIp(1), "7", "Дверь", "KV-C2", "0A0B0C");
    want["ctl-blanks"] = Imported(SimLan::DevIp(1), "12", "", "KV-C2", "0A0B0C");
    // These two drivers set no HardwareName, hence the empty ContrName_HW. The last BusAddress is
    // kept whether or not it is a number: "300" here, "2" below.
    want["ctl-last-bad"] = Imported(SimLan::DevIp(1), "300", "", "", "0A0B0C");
    want["ctl-last-good"] = Imported(SimLan::DevIp(1), "2", "", "", "0A0B0C");
    EXPECT_EQ(data.size(), want.size());
    for (auto& [key, r] : want) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(data.count(key));
        EXPECT_EQ(data.at(key), r) << data.at(key).Ip << "|" << data.at(key).BusAdr << "|" << data.at(key).ConvId;
    }

    // One line per skipped converter, each naming its driver and value.
    std::vector<std::string> skipped;
    for (auto& l : rep.log)
        if (l.find("пропущен") != std::string::npos) skipped.push_back(l);
    // One line per bad converter, in driver order, so skipped[i] belongs to conv-badN with the
    // same N.
    ASSERT_EQ(skipped.size(), badIps.size()) << ::testing::PrintToString(rep.log);
    for (size_t i = 0; i < badIps.size(); ++i) {
        EXPECT_NE(skipped[i].find("conv-bad" + std::to_string(i)), std::string::npos) << skipped[i];
        EXPECT_NE(skipped[i].find("Плохой " + std::to_string(i)), std::string::npos) << skipped[i];
        // The value is quoted, so the empty address appears as two quote marks.
        EXPECT_NE(skipped[i].find("\"" + badIps[i] + "\""), std::string::npos) << skipped[i];
    }

    // Only the good converter was asked.
    const auto rxA = DiscoveryRequests(simA);
    ASSERT_EQ(rxA.size(), 1u);
    EXPECT_EQ(rxA[0].to, SimLan::DevIp(1));
    // simB received nothing at all, not only no discovery requests.
    EXPECT_TRUE(simB.Received().empty());

    // The poll passes over the rows whose bus address is no number, with a
    // line each, and sends nothing for them.
    TControllerDict kept;
    for (size_t i = 0; i < badBus.size(); ++i) kept["ctl-bus" + std::to_string(i)] = data.at("ctl-bus" + std::to_string(i));
    TKvControllerBoot boot;
    rep = Reports();
    rep.Attach(boot);
    const size_t heard = simA.Received().size();
    // Passing over every row still counts as success.
    ASSERT_TRUE(boot.GetControllersInfo(kept));
    // No packet for any of these rows.
    EXPECT_EQ(simA.Received().size(), heard);
    for (size_t i = 0; i < badBus.size(); ++i) {
        SCOPED_TRACE(badBus[i]);
        // The line quotes the bus value exactly as stored and names the converter's IP.
        const std::string line = "Неверный адрес контроллера на шине \"" + badBus[i] + "\" для " + SimLan::DevIp(1);
        EXPECT_NE(std::find(rep.log.begin(), rep.log.end(), line), rep.log.end()) << ::testing::PrintToString(rep.log);
        // The poll leaves these rows unchanged.
        EXPECT_EQ(kept.at("ctl-bus" + std::to_string(i)), data.at("ctl-bus" + std::to_string(i)));
    }
}

// Servers without a net, a device server, drivers or controllers.
TEST_F(ServerImport, ServerShapes) {
    struct Case {
        std::string name;
        json rules;
        bool result;
        std::string line;              // expected log line
        std::vector<std::string> ops;  // calls made after GetVariable
        TControllerDict added;
        std::string serverId;          // sent to GetServerDriversFullInfo
    };
    const auto version = Rule("GetVariable", VersionAnswer("7"));
    const auto nets = Rule("GetAllNets", NetsAnswer({"net-1"}));
    // A controller with an empty parent, imported without an address. It shows that the drivers
    // still come back when they are requested with an empty server id.
    const auto orphan = DriversAnswer({Controller("ctl-1", "", "3", "Дверь")});
    // "no net" and "nil net list" stop after GetAllNets and return false. Without a DeviceServer
    // entry, the drivers are requested with an empty serverID and a warning line. A server listed
    // with an empty type ("ds-9") is still the one whose id is sent, and its empty driver list or
    // reader-only list each give one line with a true result.
    const std::vector<Case> cases = {
        {"no net", {version, Rule("GetAllNets", kvtest::Result("GetAllNets", ""))}, false,
         "Сервер KV не вернул ни одной сети: импорт с сервера невозможен", {"GetAllNets"}, {}, ""},
        {"nil net list", {version, Rule("GetAllNets", kvtest::NilResult("GetAllNets"))}, false,
         "Сервер KV не вернул ни одной сети: импорт с сервера невозможен", {"GetAllNets"}, {}, ""},
        {"no device server",
         {version, nets, Rule("GetNetServers", ServersAnswer({{"dsrv", "DataServer"}})),
          Rule("GetServerDriversFullInfo", orphan)},
         true, "В сети net-1 сервера KV нет сервера оборудования: драйверы запрошены с пустым идентификатором сервера",
         {"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"},
         {{"ctl-1", Imported("", "3", "Дверь", "KV-C2", "")}}, ""},
        {"no servers at all",
         {version, nets, Rule("GetNetServers", ServersAnswer({})), Rule("GetServerDriversFullInfo", orphan)}, true,
         "В сети net-1 сервера KV нет сервера оборудования: драйверы запрошены с пустым идентификатором сервера",
         {"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"},
         {{"ctl-1", Imported("", "3", "Дверь", "KV-C2", "")}}, ""},
        {"no drivers",
         {version, nets, Rule("GetNetServers", ServersAnswer({{"ds-9", ""}})),
          Rule("GetServerDriversFullInfo", DriversAnswer({}))},
         true, "Сервер KV не вернул ни одного драйвера", {"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}, {},
         "ds-9"},
        {"no CAN controllers",
         {version, nets, Rule("GetNetServers", ServersAnswer({{"ds-9", "DeviceServer"}})),
          Rule("GetServerDriversFullInfo",
               DriversAnswer({{"rdr-1", kReaderType, "Считыватель", "", {{"BusAddress", "1"}}, {}, {}}}))},
         true, "Среди драйверов сервера KV нет CAN-контроллеров",
         {"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}, {}, "ds-9"},
    };
    kvtest::SoapStub stub(cert_, {{"rules", json::array()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario({{"rules", c.rules}});
        const size_t before = stub.Requests().size();
        TControllerDict data = Existing();
        EXPECT_EQ(Import(stub.address(), "admin", kPassword, data), c.result);
        EXPECT_FALSE(StopAll) << "an import that reached the server lowers the stop flag";
        // Exactly two lines in every case, without detailed logging: the version and the case's
        // line.
        EXPECT_EQ(rep.log, (std::vector<std::string>{"Версия БД 7", c.line}));
        TControllerDict want = Existing();
        want.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(data, want);
        auto reqs = stub.Requests();
        // Drops the requests of earlier cases on the shared stub.
        reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
        std::vector<std::string> ops = {"GetVariable"};
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
        EXPECT_EQ(kvtest::OperationsOf(reqs), ops);
        // Only cases that reached the driver request have a fourth request to inspect.
        if (reqs.size() == 4) {
            const std::string& body = reqs[3].body;
            const std::string open = "serverID>", close = "</";
            const size_t at = body.find(open);
            ASSERT_NE(at, std::string::npos) << body;
            // The text between "serverID>" and the next "</", e.g. "" for the "no device server"
            // case and "ds-9" for "no drivers".
            EXPECT_EQ(body.substr(at + open.size(), body.find(close, at) - at - open.size()), c.serverId);
        }
    }
}

// A later call that fails ends the import with its error (the window's error
// box); Data stays as it was and the error text carries no password.
TEST_F(ServerImport, LaterCallFailsWithItsError) {
    struct Case {
        std::string name;
        json rules;
    };
    const auto version = Rule("GetVariable", VersionAnswer("7"));
    const auto nets = Rule("GetAllNets", NetsAnswer({"net-1"}));
    const auto servers = Rule("GetNetServers", ServersAnswer({{"ds-1", "DeviceServer"}}));
    // The fault quotes the password, so the error text built from it must hide it.
    const std::string faultText = "Доступ запрещён для admin с паролем " + kPassword;
    // The failures are a SOAP fault, an HTTP 404, a fault on the last call, and a truncated
    // envelope. Each throws SoapError after the version line instead of logging the connection
    // failure.
    const std::vector<Case> cases = {
        {"GetAllNets fault", {version, Rule("GetAllNets", kvtest::Fault(faultText), 500)}},
        {"GetNetServers HTTP error", {version, nets, {{"action", "GetNetServers"}, {"status", 404}, {"body", "nope"}}}},
        {"GetServerDriversFullInfo fault", {version, nets, servers, Rule("GetServerDriversFullInfo", kvtest::Fault(faultText), 500)}},
        {"GetServerDriversFullInfo broken answer", {version, nets, servers, Rule("GetServerDriversFullInfo", "<s:Envelope")}},
    };
    kvtest::SoapStub stub(cert_, {{"rules", json::array()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario({{"rules", c.rules}});
        TControllerDict data = Existing();
        const std::string what = FailedImport(stub.address(), data);
        EXPECT_FALSE(what.empty());
        EXPECT_EQ(what.find(kPassword), std::string::npos) << what;
        EXPECT_EQ(data, Existing());
        ASSERT_FALSE(rep.log.empty());
        EXPECT_EQ(rep.log[0], "Версия БД 7");
        // A later failure is reported only through the thrown error, never with the first-call
        // line.
        for (auto& l : rep.log) EXPECT_EQ(l.find("Ошибка подключения"), std::string::npos) << l;
        ExpectNoPassword(rep);
    }
}

// The server repeats the password in an escaped form: no log line and no
// error text carries it in any form, whether the first call or a later one fails.
TEST_F(ServerImport, PasswordInNoFormInLinesOrErrors) {
    // Contains &, <, >, a space and a non-ASCII letter, so every escaping scheme changes it.
    const std::string pw = "kv&test<1> Ж";
    // The raw text; its HTML-escaped form with named and with numeric references; percent-encoded
    // with %20 and with +; and two fragments. A line or error may not contain any of these, not
    // even a partial piece.
    const std::vector<std::string> forms = {
        pw, "kv&amp;test&lt;1&gt; Ж", "kv&#38;test&#60;1&#62; &#1046;", "kv%26test%3C1%3E%20%D0%96",
        "kv%26test%3C1%3E+%D0%96", "kv&test", "test<1>",
    };
    auto html = [](int status, const std::string& action, const std::string& page) {
        return json{{"action", action}, {"status", status}, {"content_type", "text/html"}, {"body", page}};
    };
    const auto version = Rule("GetVariable", VersionAnswer("7"));
    struct Case {
        std::string name;
        json rules;
        bool firstCall;
    };
    // Besides the forms listed above, the cases use hexadecimal references in mixed case,
    // lowercase percent escapes and double HTML escaping. The first four fail the first call and
    // return false; the last two fail GetAllNets and throw.
    const std::vector<Case> cases = {
        {"error page with the password HTML-escaped",
         {html(500, "GetVariable", "<html><head><title>Login kv&amp;test&lt;1&gt; &#1046; refused</title></head></html>")},
         true},
        {"error page without a title, references by number",
         {html(403, "GetVariable", "<html><body><p>password kv&#38;test&#x3C;1&#62; &#x416; wrong</p></body></html>")},
         true},
        {"fault repeating the login URL", {Rule("GetVariable", kvtest::Fault("GET /login?u=admin&amp;p=kv%26test%3C1%3E+%D0%96"), 500)},
         true},
        {"fault escaping the password twice",
         {Rule("GetVariable", kvtest::Fault("bad password kv&amp;amp;test&amp;lt;1&amp;gt; Ж"), 500)}, true},
        {"later call: error page", {version, html(500, "GetAllNets", "<title>kv&amp;test&lt;1&gt; &#1046;</title>")},
         false},
        {"later call: fault with the URL",
         {version, Rule("GetAllNets", kvtest::Fault("denied: /x?p=kv%26test%3c1%3e%20%d0%96"), 500)}, false},
    };
    kvtest::SoapStub stub(cert_, {{"rules", json::array()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario({{"rules", c.rules}});
        TControllerDict data;
        std::string what;
        try {
            EXPECT_FALSE(Import(stub.address(), "admin", pw, data, true));
            // Reached only when Import returned, so it must be a first-call case.
            EXPECT_TRUE(c.firstCall) << "a later call's failure must reach the caller";
        } catch (const kv::soap::SoapError& e) {
            EXPECT_FALSE(c.firstCall);
            what = e.what();
        }
        ASSERT_FALSE(rep.log.empty());
        EXPECT_EQ(rep.log[0], c.firstCall ? "Ошибка подключения" : "Версия БД 7");
        if (c.firstCall) {
            ASSERT_GE(rep.log.size(), 2u) << "the detailed line of the failure";
            // The detailed line shows "***" where the password was.
            EXPECT_NE(rep.log[1].find("***"), std::string::npos) << rep.log[1];
        } else {
            // For a later call, the masking shows in the thrown error text.
            EXPECT_NE(what.find("***"), std::string::npos) << what;
        }
        for (const std::string& f : forms) {
            EXPECT_EQ(what.find(f), std::string::npos) << what;
            for (auto& l : rep.log) EXPECT_EQ(l.find(f), std::string::npos) << l;
        }
    }
}

// A server whose key differs from the pinned one: refused before anything is
// sent, and the log says so and how to accept the new certificate, also
// without detailed logging. After the line is removed from the pin file, as
// the log and the README say, the next import pins the key anew.
TEST_F(ServerImport, ChangedCertificateSaysHowToAcceptIt) {
    kvtest::SoapStub stub(cert_, ServerWith({}));
    const std::string pins = kv::https::DefaultPinStorePath("KorvestaControllerConfig");
    // Another server's pin line, which must survive the whole test.
    const std::string other = "10.1.2.3:443 " + std::string(64, 'b') + "\n";
    // Pins the stub's address to a key that is not the stub certificate's, so the connection is
    // refused.
    kvtest::WriteFile(pins, other + stub.address() + " " + std::string(64, 'a') + "\n");

    TControllerDict data = Existing();
    EXPECT_FALSE(Import(stub.address(), "admin", kPassword, data));
    // Two lines even without detailed logging: the generic failure and the certificate
    // explanation.
    ASSERT_EQ(rep.log.size(), 2u) << ::testing::PrintToString(rep.log);
    EXPECT_EQ(rep.log[0], "Ошибка подключения");
    const std::string& line = rep.log[1];
    EXPECT_EQ(line.rfind("Сертификат сервера KV " + stub.address() + " изменился", 0), 0u) << line;
    // The line names both the address to delete and the pin file's path.
    EXPECT_NE(line.find("удалите строку " + stub.address() + " из файла " + pins), std::string::npos) << line;
    // Refused during the TLS check, before any SOAP request.
    EXPECT_TRUE(stub.Requests().empty()) << "nothing, the password least of all, reaches the changed server";
    EXPECT_EQ(data, Existing());

    // Removes only the stub's line, as the log instructs.
    kvtest::WriteFile(pins, other);
    // With no pin for this address, the import accepts and pins the current key. It reuses data,
    // which the refused import left as Existing().
    EXPECT_TRUE(Import(stub.address(), "admin", kPassword, data));
    EXPECT_EQ(rep.log[0], "Версия БД 5.2.1");
    // The new pin is added after the untouched first line.
    EXPECT_EQ(kvtest::ReadFile(pins).rfind(other, 0), 0u) << "other servers' lines stay";
}

// Server texts of a megabyte in the import's lines: each line shows a bounded
// head of each text with the text's full size; the error of a later call
// keeps its whole text for the caller.
TEST_F(ServerImport, LongServerTextsShownBounded) {
    const size_t mib = 1u << 20;
    // The suffix records the full size: 1u << 20 is 1048576 bytes. In UTF-8 the suffix is 33
    // bytes, since the ellipsis takes 3 and each Cyrillic letter 2.
    const std::string big(mib, 'x'), bigSize = "… (всего 1048576 байт)", head(kv::soapclient::kShownServerBytes, 'x');
    const auto version = Rule("GetVariable", VersionAnswer("7"));
    const auto net = Rule("GetAllNets", NetsAnswer({big}));
    const auto noDrivers = Rule("GetServerDriversFullInfo", DriversAnswer({}));
    struct Case {
        std::string name;
        json rules;
        bool needLog;
        std::string line;     // the line, or its start when `size` is set
        long long size = -1;  // the least size the line names at its end
    };
    // The first four cases expect the whole line. Their texts are the version, the id of a net
    // without a device server, a net and a device-server id in the detailed line, and a converter
    // whose id, name and address are all large, which gives three texts in one line. The fault
    // case matches only the start, because the size it names includes the envelope around the
    // fault text.
    const std::vector<Case> cases = {
        {"version value", ServerWith({}, big)["rules"], false, "Версия БД " + head + bigSize},
        {"net without a device server",
         {version, net, Rule("GetNetServers", ServersAnswer({{"dsrv", "DataServer"}})), noDrivers}, false,
         "В сети " + head + bigSize +
             " сервера KV нет сервера оборудования: драйверы запрошены с пустым идентификатором сервера"},
        {"net and device server, detailed log",
         {version, net, Rule("GetNetServers", ServersAnswer({{big, "DeviceServer"}})), noDrivers}, true,
         "Сеть " + head + bigSize + ", сервер оборудования " + head + bigSize},
        {"skipped converter",
         ServerWith({Converter(big, big, big)})["rules"], false,
         "Преобразователь \"" + head + bigSize + "\" (" + head + bigSize + ") с сервера KV пропущен: неверный IP-адрес \"" +
             head + bigSize + "\"; его контроллеры останутся без адреса"},
        {"first call fault, detailed log", {Rule("GetVariable", kvtest::Fault(big), 500)}, true,
         "Ошибка подключения: ", static_cast<long long>(mib)},
    };
    // A line shows at most three server texts, each bounded.
    const size_t lineBound = 3 * (kv::soapclient::kShownServerBytes + 40) + 200;
    kvtest::SoapStub stub(cert_, {{"rules", json::array()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetScenario({{"rules", c.rules}});
        TControllerDict data;
        // The result is not checked; only the lines matter here.
        Import(stub.address(), "admin", kPassword, data, c.needLog);
        std::vector<std::string> heads;  // what a failure prints
        for (const std::string& l : rep.log) {
            EXPECT_LE(l.size(), lineBound) << l.substr(0, 400);
            // Truncated copies, so that a failed assertion does not print megabytes.
            heads.push_back(l.substr(0, 2000));
        }
        const auto found = std::find_if(rep.log.begin(), rep.log.end(), [&](const std::string& l) {
            return c.size < 0 ? l == c.line : l.rfind(c.line, 0) == 0;
        });
        ASSERT_NE(found, rep.log.end()) << ::testing::PrintToString(heads);
        if (c.size >= 0) {
            const size_t at = found->rfind("… (всего ");
            ASSERT_NE(at, std::string::npos) << found->substr(0, 2000);
            // Parses the number after "… (всего " and requires at least the fault text's own size.
            EXPECT_GE(std::stoll(found->substr(at + std::string("… (всего ").size())), c.size) << found->substr(0, 2000);
            EXPECT_TRUE(found->ends_with(" байт)")) << found->substr(0, 2000);
        }
    }

    // A later call fails with a megabyte of text: the error keeps all of it.
    stub.SetScenario({{"rules", {version, Rule("GetAllNets", kvtest::Fault(big), 500)}}});
    TControllerDict data;
    const std::string what = FailedImport(stub.address(), data);
    EXPECT_NE(what.find(big), std::string::npos) << what.substr(0, 400);
    for (const std::string& l : rep.log) EXPECT_LE(l.size(), lineBound) << l.substr(0, 400);
}

// The real wait of a converter's discovery: a silent converter costs about
// 1.5 s, and its controllers keep its address with an empty key.
TEST_F(ServerImport, SilentConverterRealWait) {
    // Restores the default timing, undoing SetUp's 300 ms wait for this test only.
    BootTiming() = TBootTiming();
    SimLan sim({{"discovery_silent", true}}, 1);
    kvtest::SoapStub stub(cert_, ServerWith({Converter("conv-1", SimLan::DevIp(1)), Controller("ctl-1", "conv-1", "2")}));
    TControllerDict data;
    const auto t0 = clk::now();
    ASSERT_TRUE(Import(stub.address(), "admin", kPassword, data));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    // About 1.5 s for the single silent converter, with 50 ms slack; the upper bound only guards
    // against hangs.
    EXPECT_GE(ms, 1450);
    EXPECT_LT(ms, 10000);
    // Silence keeps the address from the server and leaves ConvId empty.
    EXPECT_EQ(data, (TControllerDict{{"ctl-1", Imported(SimLan::DevIp(1), "2", "", "KV-C2", "")}}));
    // One request and no retry during the wait.
    EXPECT_EQ(DiscoveryRequests(sim).size(), 1u);
}

} // namespace

} // namespace server_import_test
