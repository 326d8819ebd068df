// The module list read from the access-control server, end to end: the real
// main window of the module tool, headless, against the HTTPS SOAP stub on
// 127.0.0.1 of the test LAN's tool namespace (tests/netns/with_lan.sh), boxes
// answered and recorded from the outside.
#include "ServerAnswers.h"
#include "SoapStub.h"
#include "qt/DialogDriver.h"

#include "ServiceContract.h"
#include "KvWidgets.h"
#include "ServerAddress.h"
#include "ServerTexts.h"
#include "SoapSecurity.h"
#include "ModuleForm.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using kvtest::DriverXml;

// Complete assembly-qualified type strings. The OtherDriverTypes case shows that a reader type
// without the Version and culture parts is not taken as a reader.
const std::string kReaderType =
    "Quellbrandtex.Korvesta.Driver.Acs.ReaderDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
const std::string kAccessPointType =
    "Quellbrandtex.Korvesta.Driver.Acs.AccessPointDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
const std::string kCameraType =
    "Quellbrandtex.Korvesta.Driver.Video.CameraDriver, Korvesta.Driver.Video, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
// Sent as the server password. ExpectPasswordNowhere checks that it appears neither in the log nor
// in any box.
const std::string kPassword = "Srv-S3cr3t!";
// The single text every server error box must show.
const QString kServerError = "Ошибка подключения к серверу КВ";

// Set in main before any test runs; tests use it to find the pin files under the data folder.
kvtest::TempDir* g_home = nullptr;

// One stub rule: the SOAP action it answers, the body it returns and the HTTP status.
json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

// Answers the three operations the tool calls for a list. The default server list has a
// DeviceServer, which the no-device-server case replaces.
json ServerWith(const std::vector<DriverXml>& drivers,
                const std::vector<std::pair<std::string, std::string>>& servers = {{"oc-1", "OperationCoordinator"},
                                                                                   {"ds-1", "DeviceServer"}}) {
    return {{"rules",
             {Rule("GetAllNets", kvtest::AllNetsAnswer({"net-1", "net-2"})), Rule("GetNetServers", kvtest::NetServersAnswer(servers)),
              Rule("GetServerDriversFullInfo", kvtest::ServerDriversAnswer(drivers))}}};
}

// A reader driver; properties in the order the server sends them.
DriverXml Reader(const std::string& id, const std::string& parent,
                 std::vector<std::pair<std::string, std::string>> props) {
    // The last two DriverXml fields are left empty.
    return {id, kReaderType, "Считыватель " + id, parent, std::move(props), {}, {}};
}

// The usual biometric reader: finger-unit address, then biometrics on.
DriverXml BioReader(const std::string& id, const std::string& parent, const std::string& ip) {
    // Address property first, then the biometrics flag; the server's property name
    // "EnbleBiometrics" is used as spelled here.
    return Reader(id, parent, {{"ReaderAddress", "1"}, {"FingerIpAddress", ip}, {"EnbleBiometrics", "True"}});
}

DriverXml AccessPoint(const std::string& id, const std::string& name) {
    // Access points have no parent; their name is what the grid shows for readers under them.
    return {id, kAccessPointType, name, "", {{"Direction", "In"}}, {}, {}};
}

// One grid row as text: IP, name and version. The defaulted operator== lets a whole grid be
// compared with EXPECT_EQ.
struct Row {
    std::string ip, name, version;
    bool operator==(const Row&) const = default;
};

// Lets failing comparisons print rows readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.ip << ", \"" << r.name << "\", \"" << r.version << "\"}";
}

// One stub and one certificate serve the whole suite. Every test gets a fresh form, and SetUp
// records how many requests the stub had already seen.
class ServerList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside the test LAN nothing is created and stub_ stays null, and KV_REQUIRE_TEST_LAN in
        // SetUp skips each test before stub_ is used.
        if (!kvtest::InsideTestLan()) return;
        dir_ = new kvtest::TempDir();
        cert_ = kvtest::MakeSelfSignedCert(dir_->path(), "server");
        stub_ = new kvtest::SoapStub(cert_, json{{"rules", json::array()}});
    }
    static void TearDownTestSuite() {
        delete stub_;
        stub_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // Resets the scenario to an empty driver list, so rules from the previous test never answer
    // this one.
    void SetUp() override {
        KV_REQUIRE_TEST_LAN();
        stub_->SetScenario(ServerWith({}));
        form = std::make_unique<TModuleForm>();
        form->ServerIpEdit->SetText(QString::fromStdString(stub_->address()));
        form->ServerPasswordEdit->SetText(QString::fromStdString(kPassword));
        form->show();
        // The baseline for NewOperations, since the stub's record spans every earlier test.
        seenRequests = stub_->Requests().size();
    }
    void TearDown() override { form.reset(); }

    // One press of "Данные с сервера"; an error box, when one comes, is answered.
    void Press(bool expectBox = false) {
        // Clears earlier boxes so that seen() covers only this press. The OK answer is queued
        // before the click, so the box is answered when it appears.
        boxes.clearSeen();
        if (expectBox) boxes.answerNext(kvtest::Answer::Press("OK"));
        QTest::mouseClick(form->ServerModulesButton, Qt::LeftButton);
        QApplication::processEvents();
    }
    // Requests the stub got since the last call.
    std::vector<std::string> NewOperations() {
        auto all = stub_->Requests();
        // Takes only the records after the baseline. For example, with 7 recorded and a baseline
        // of 5, two are returned and the baseline becomes 7.
        std::vector<kvtest::RecordedRequest> fresh(all.begin() + static_cast<long>(seenRequests), all.end());
        seenRequests = all.size();
        return kvtest::OperationsOf(fresh);
    }
    std::vector<Row> Rows() const {
        std::vector<Row> out;
        const TAdvStringGrid* g = form->ModuleGrid;
        // Starts at row 1 to skip the header; column 0 holds the check box, and columns 1 to 3
        // hold IP, name and version.
        for (int r = 1; r < g->RowCount(); ++r)
            out.push_back({g->Cells(1, r).toStdString(), g->Cells(2, r).toStdString(), g->Cells(3, r).toStdString()});
        return out;
    }
    // Checks both the log and every text of every box seen during this test.
    void ExpectPasswordNowhere() {
        EXPECT_FALSE(form->LogMemo->Text().contains(QString::fromStdString(kPassword))) << form->LogMemo->Text().toStdString();
        for (const auto& b : boxes.seen())
            for (const QString& t : b.texts) EXPECT_FALSE(t.contains(QString::fromStdString(kPassword)));
    }

    static kvtest::TempDir* dir_;
    static kvtest::CertFiles cert_;
    static kvtest::SoapStub* stub_;
    std::unique_ptr<TModuleForm> form;
    kvtest::DialogDriver boxes;
    size_t seenRequests = 0;
};

// Static members shared by all tests; they are filled by SetUpTestSuite and cleared by
// TearDownTestSuite.
kvtest::TempDir* ServerList::dir_ = nullptr;
kvtest::CertFiles ServerList::cert_;
kvtest::SoapStub* ServerList::stub_ = nullptr;

// ------------------------------------------------------------ which readers are modules

struct ListCase {
    const char* name;
    std::vector<DriverXml> drivers;
    std::vector<Row> rows;
    // An empty string means no log line is checked.
    const char* logged = ""; // a log line part expected, when not empty
};

const std::vector<ListCase> kListCases = {
    {"ModulesInServerOrderWithTheirAccessPoints",
     {AccessPoint("ap-1", "Вход 1"), BioReader("rd-1", "ap-1", "10.0.0.21"), AccessPoint("ap-2", "Выход"),
      BioReader("rd-2", "ap-2", "10.0.0.22")},
     {{"10.0.0.21", "Вход 1", ""}, {"10.0.0.22", "Выход", ""}}},
    {"AccessPointAfterItsReaderAndIdLettersInAnotherCase",
     {BioReader("rd-1", "AB12-CD", "10.0.0.21"), AccessPoint("ab12-cd", "Турникет")},
     {{"10.0.0.21", "Турникет", ""}}},
    {"LoopbackFingerAddressIsNoModule",
     {AccessPoint("ap-1", "Вход 1"), BioReader("rd-1", "ap-1", "127.0.0.1"), BioReader("rd-2", "ap-1", "10.0.0.22")},
     {{"10.0.0.22", "Вход 1", ""}}},
    {"BiometricsEnabledOnlyByTrueWithCapitalT",
     {Reader("rd-1", "", {{"FingerIpAddress", "10.0.0.21"}, {"EnbleBiometrics", "true"}}),
      Reader("rd-2", "", {{"FingerIpAddress", "10.0.0.22"}, {"EnbleBiometrics", "TRUE"}}),
      Reader("rd-3", "", {{"FingerIpAddress", "10.0.0.23"}, {"EnbleBiometrics", "False"}}),
      Reader("rd-4", "", {{"FingerIpAddress", "10.0.0.24"}, {"EnableBiometrics", "True"}}),
      Reader("rd-5", "", {{"FingerIpAddress", "10.0.0.25"}}),
      Reader("rd-6", "", {{"EnbleBiometrics", "True"}, {"FingerIpAddress", "10.0.0.26"}, {"EnbleBiometrics", "False"}})},
     {{"10.0.0.26", "", ""}}},
    {"SameFingerAddressTwiceListsTheFirstReaderOnly",
     {AccessPoint("ap-1", "Вход 1"), AccessPoint("ap-2", "Вход 2"), BioReader("rd-1", "ap-1", "10.0.0.21"),
      BioReader("rd-2", "ap-2", "10.0.0.21")},
     {{"10.0.0.21", "Вход 1", ""}}},
    {"ParentWithoutNameOrNotAccessControlGivesEmptyName",
     {DriverXml{"ap-1", kAccessPointType, "", "", {}, {}, {}}, DriverXml{"cam-1", kCameraType, "Камера", "", {}, {}, {}},
      BioReader("rd-1", "ap-1", "10.0.0.21"), BioReader("rd-2", "cam-1", "10.0.0.22"),
      BioReader("rd-3", "missing", "10.0.0.23"), BioReader("rd-4", "", "10.0.0.24")},
     {{"10.0.0.21", "", ""}, {"10.0.0.22", "", ""}, {"10.0.0.23", "", ""}, {"10.0.0.24", "", ""}}},
    {"OtherDriverTypesWithFingerAddressAreNoModules",
     {DriverXml{"cam-1", kCameraType, "Камера", "", {{"FingerIpAddress", "10.0.0.21"}, {"EnbleBiometrics", "True"}}, {}, {}},
      DriverXml{"rd-x", "Quellbrandtex.Korvesta.Driver.Acs.ReaderDriver, Korvesta.Driver.Acs", "Считыватель", "",
                {{"FingerIpAddress", "10.0.0.22"}, {"EnbleBiometrics", "True"}}, {}, {}},
      DriverXml{"rd-y", "", "", "", {{"FingerIpAddress", "10.0.0.23"}, {"EnbleBiometrics", "True"}}, {}, {}}},
     {}},
    {"LaterFingerAddressReplacesTheEarlier",
     {Reader("rd-1", "", {{"FingerIpAddress", "10.0.0.21"}, {"EnbleBiometrics", "True"}, {"FingerIpAddress", "10.0.0.31"}}),
      Reader("rd-2", "", {{"FingerIpAddress", "10.0.0.22"}, {"FingerIpAddress", "127.0.0.1"}, {"EnbleBiometrics", "True"}})},
     {{"10.0.0.31", "", ""}, {"10.0.0.22", "", ""}}},
    {"AddressesThatAreNotPlainIPv4AreSkippedAndLogged",
     {Reader("rd-1", "", {{"FingerIpAddress", "10.0.0.256"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-2", "", {{"FingerIpAddress", "module.local"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-3", "", {{"FingerIpAddress", "10.0.0.23;reboot"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-4", "", {{"FingerIpAddress", " 10.0.0.24"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-5", "", {{"FingerIpAddress", "0x0a.0.0.25"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-6", "", {{"FingerIpAddress", ""}, {"EnbleBiometrics", "True"}}),
      Reader("rd-7", "", {{"FingerIpAddress", "010.000.000.027"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-8", "", {{"FingerIpAddress", "10.0.0.27"}, {"EnbleBiometrics", "True"}}),
      Reader("rd-9", "", {{"FingerIpAddress", "127.000.000.001"}, {"EnbleBiometrics", "True"}})},
     {{"10.0.0.27", "", ""}},
     "Модуль считывателя rd-3 с сервера КВ пропущен: неверный IP адрес \"10.0.0.23;reboot\""},
    {"AddressesThatCannotBeAModuleAreSkippedAndLogged",
     {BioReader("rd-1", "", "0.0.0.0"), BioReader("rd-2", "", "255.255.255.255"), BioReader("rd-3", "", "224.0.0.1"),
      BioReader("rd-4", "", "239.255.255.250"), BioReader("rd-5", "", "223.255.255.254"),
      BioReader("rd-6", "", "240.0.0.1")},
     {{"223.255.255.254", "", ""}, {"240.0.0.1", "", ""}},
     "Модуль считывателя rd-3 с сервера КВ пропущен: 224.0.0.1 не может быть адресом модуля"},
    {"NoDeviceServerStillReadsWhatTheServerAnswers", {BioReader("rd-1", "", "10.0.0.21")}, {{"10.0.0.21", "", ""}},
     "нет сервера оборудования"},
    {"NoDrivers", {}, {}},
};

// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ServerListCases : public ServerList, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ServerListCases, ListsTheBiometricReaders) {
    const ListCase& c = GetParam();
    // Only the no-device-server case swaps the DeviceServer for a DataServer in the server list.
    json scenario = std::string(c.name) == "NoDeviceServerStillReadsWhatTheServerAnswers"
                        ? ServerWith(c.drivers, {{"oc-1", "OperationCoordinator"}, {"dc-1", "DataServer"}})
                        : ServerWith(c.drivers);
    stub_->SetScenario(scenario);
    // A line left over from an earlier command; a press must clear the log before writing its own
    // lines.
    form->LogMemo->Add("строка прошлой команды");
    Press();
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_FALSE(form->LogMemo->Text().contains("строка прошлой команды"));
    if (*c.logged) {
        EXPECT_TRUE(form->LogMemo->Text().contains(QString::fromUtf8(c.logged))) << form->LogMemo->Text().toStdString();
    }
    // The module tool reads the drivers only; it never asks for the database version.
    EXPECT_EQ(NewOperations(), (std::vector<std::string>{"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}));
    // Every listed row gets a check box that starts unchecked.
    for (int r = 1; r < form->ModuleGrid->RowCount(); ++r) {
        EXPECT_TRUE(form->ModuleGrid->HasCheckBox(0, r));
        EXPECT_FALSE(form->ModuleGrid->GetCheckBoxState(0, r));
    }
    ExpectPasswordNowhere();
}

// Test names come from the case names, which are plain identifiers as gtest requires.
INSTANTIATE_TEST_SUITE_P(Scenarios, ServerListCases, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the grid across presses

TEST_F(ServerList, PressingTwiceListsEachModuleOnceAndKeepsRowsTheServerDropped) {
    stub_->SetScenario(ServerWith({AccessPoint("ap-1", "Вход 1"), BioReader("rd-1", "ap-1", "10.0.0.21"),
                                   BioReader("rd-2", "", "10.0.0.22")}));
    // A second press with the same answer must not add duplicate rows.
    Press();
    Press();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"10.0.0.21", "Вход 1", ""}, {"10.0.0.22", "", ""}}));

    // The server now reports 10.0.0.22 under a named access point, 10.0.0.23
    // anew, and 10.0.0.21 no more; an empty name leaves a row's name as it was.
    stub_->SetScenario(ServerWith({AccessPoint("ap-2", "Выход"), BioReader("rd-2", "ap-2", "10.0.0.22"),
                                   BioReader("rd-3", "", "10.0.0.23")}));
    form->CheckAllButtonClick();
    Press();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"10.0.0.21", "Вход 1", ""}, {"10.0.0.22", "Выход", ""}, {"10.0.0.23", "", ""}}));
    stub_->SetScenario(ServerWith({BioReader("rd-2", "", "10.0.0.22")}));
    Press();
    EXPECT_EQ(Rows()[1], (Row{"10.0.0.22", "Выход", ""}));
    EXPECT_EQ(Rows().size(), 3u);

    // The server's certificate key is pinned in the module tool's own folder,
    // apart from the modules' pins.
    const std::string folder = g_home->file("data") + "/Korvesta/KorvestaT64BioConfig/";
    EXPECT_EQ(::access((folder + "server-https-pins").c_str(), R_OK), 0);
    // Module pins go to a separate file, which this test never creates.
    EXPECT_NE(::access((folder + "https-pins").c_str(), F_OK), 0);
}

TEST_F(ServerList, SelectAllAndNoneCheckEveryRow) {
    stub_->SetScenario(ServerWith({BioReader("rd-1", "", "10.0.0.21"), BioReader("rd-2", "", "10.0.0.22"),
                                   BioReader("rd-3", "", "10.0.0.23")}));
    Press();
    auto checks = [&] {
        std::vector<bool> v;
        for (int r = 1; r < form->ModuleGrid->RowCount(); ++r) v.push_back(form->ModuleGrid->GetCheckBoxState(0, r));
        return v;
    };
    QTest::mouseClick(form->CheckAllButton, Qt::LeftButton);
    EXPECT_EQ(checks(), (std::vector<bool>{true, true, true}));
    // Unchecks one row by hand, to show that Check All sets every row again rather than toggling.
    form->ModuleGrid->SetCheckBoxState(0, 2, false);
    QTest::mouseClick(form->CheckAllButton, Qt::LeftButton);
    EXPECT_EQ(checks(), (std::vector<bool>{true, true, true}));
    QTest::mouseClick(form->UncheckAllButton, Qt::LeftButton);
    EXPECT_EQ(checks(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(form->ModuleGrid->Cells(0, 0), ""); // the header row has no check box
    EXPECT_FALSE(form->ModuleGrid->HasCheckBox(0, 0));
}

// ------------------------------------------------------------ refusals and failures

struct FailCase {
    // The tool must stay silent toward the server when the address or login is unusable.
    const char* name;
    std::string server; // "@" is the stub's address, "#" a loopback port nobody listens on
    std::string login;
    json scenario;
    // Operations in the order the stub must receive them after the failing press.
    std::vector<std::string> requests; // what reaches the server
};

// Puts the failing rule first and keeps the usual three after it, with one listable reader.
json Answering(const std::string& action, const std::string& body, int status = 200) {
    json s = ServerWith({BioReader("rd-9", "", "10.0.0.99")});
    s["rules"].insert(s["rules"].begin(), Rule(action, body, status));
    return s;
}

// An empty login or server, an address with a path, and an address carrying credentials send
// nothing. Server-side failures stop at the failing operation; for example, NotAnAnswer reaches
// GetNetServers and never asks for drivers. The WrongPassword fault repeats the password in its
// text, so ExpectPasswordNowhere also covers a server echoing it.
const std::vector<FailCase> kFailCases = {
    {"EmptyLogin", "@", "", ServerWith({BioReader("rd-9", "", "10.0.0.99")}), {}},
    {"EmptyServer", "", "admin", ServerWith({BioReader("rd-9", "", "10.0.0.99")}), {}},
    {"ServerAddressWithPath", "@/evil?x=", "admin", ServerWith({BioReader("rd-9", "", "10.0.0.99")}), {}},
    {"ServerAddressWithUser", "admin:" + kPassword + "@127.0.0.1", "admin", ServerWith({}), {}},
    {"WrongPassword", "@", "admin",
     Answering("*", kvtest::Fault("Неверный логин или пароль: admin/" + kPassword), 500), {"GetAllNets"}},
    {"FaultOnTheDrivers", "@", "admin", Answering("GetServerDriversFullInfo", kvtest::Fault("Внутренняя ошибка"), 500),
     {"GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}},
    {"EmptyNetList", "@", "admin", Answering("GetAllNets", kvtest::Result("GetAllNets", "")), {"GetAllNets"}},
    {"NotAnAnswer", "@", "admin", Answering("GetNetServers", "<html>proxy error</html>", 502), {"GetAllNets", "GetNetServers"}},
    {"NobodyListens", "#", "admin", ServerWith({}), {}},
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ServerListFailures : public ServerList, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ServerListFailures, ErrorBoxAndTheGridAsItWas) {
    const FailCase& c = GetParam();
    // Rows from an earlier press stay as they are.
    stub_->SetScenario(ServerWith({AccessPoint("ap-1", "Вход 1"), BioReader("rd-1", "ap-1", "10.0.0.21")}));
    Press();
    form->ModuleGrid->SetCheckBoxState(0, 1, true);
    const std::vector<Row> before = Rows();
    ASSERT_EQ(before.size(), 1u);
    // Drops the earlier press's operations from the count.
    NewOperations();
    form->ModuleIpEdit->SetText("10.0.0.50");

    std::string server = c.server;
    // Placeholder "@" becomes the stub's address, a leading "@" is followed by extra text such as
    // "/evil?x=", and "#" becomes a loopback port where nothing listens.
    if (server == "@") server = stub_->address();
    else if (server == "#") server = "127.0.0.1:" + std::to_string(kvtest::FreeLoopbackPort());
    else if (server.rfind("@", 0) == 0) server = stub_->address() + server.substr(1);
    form->ServerIpEdit->SetText(QString::fromStdString(server));
    form->ServerLoginEdit->setText(QString::fromStdString(c.login));
    stub_->SetScenario(c.scenario);
    Press(true);

    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, kServerError);
    EXPECT_EQ(Rows(), before);
    EXPECT_TRUE(form->ModuleGrid->GetCheckBoxState(0, 1));
    EXPECT_EQ(form->ModuleIpEdit->Text(), "10.0.0.50");
    EXPECT_EQ(NewOperations(), c.requests);
    ExpectPasswordNowhere();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ServerListFailures, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server page repeating the password in an escaped form: neither the log
// nor the box shows it in any form.
TEST_F(ServerList, PasswordInNoFormWhenTheServerRepeatsItEscaped) {
    // Holds the characters that HTML and URL escaping change, plus a space and a non-ASCII letter.
    const std::string pw = "kv&test<1> Ж";
    // The password as sent, in escaped forms, and two fragments of it. None of these may appear in
    // the log or the box.
    const std::vector<std::string> forms = {pw, "kv&amp;test&lt;1&gt; Ж", "kv&#38;test&#60;1&#62; &#1046;",
                                            "kv%26test%3C1%3E+%D0%96", "kv&test", "test<1>"};
    // An HTML page returned with status 500 for any action.
    auto html = [](const std::string& page) {
        return json{{"action", "*"}, {"status", 500}, {"content_type", "text/html"}, {"body", page}};
    };
    const std::vector<std::pair<std::string, json>> cases = {
        {"error page, HTML-escaped", html("<title>Login kv&amp;test&lt;1&gt; &#1046; refused</title>")},
        {"error page, references by number", html("<p>password kv&#38;test&#x3C;1&#62; &#x416; wrong</p>")},
        {"fault with the login URL", Rule("*", kvtest::Fault("GET /login?p=kv%26test%3C1%3E+%D0%96"), 500)},
    };
    form->ServerPasswordEdit->SetText(QString::fromStdString(pw));
    for (const auto& [name, rule] : cases) {
        SCOPED_TRACE(name);
        // Each case is the only rule, so the first operation already fails.
        stub_->SetScenario({{"rules", json::array({rule})}});
        Press(true);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, kServerError);
        const std::string log = form->LogMemo->Text().toStdString();
        // The log must show the *** mask where the password was.
        EXPECT_NE(log.find("***"), std::string::npos) << log;
        for (const std::string& f : forms) {
            EXPECT_EQ(log.find(f), std::string::npos) << log;
            for (const QString& t : boxes.seen()[0].texts) EXPECT_FALSE(t.contains(QString::fromStdString(f)));
        }
    }
}

// Server texts of megabytes: a reader's id and finger-unit address in the
// line of a reader left out, a fault of some megabytes full of escapes in the
// line of the failure. Each line shows a bounded head of each text with the
// text's full size.
TEST_F(ServerList, LongServerTextsShownBounded) {
    const size_t shown = kv::soapclient::kShownServerBytes;
    // big is exactly 1 MiB, 1048576 bytes, matching the total the size note reports.
    const std::string big(1u << 20, 'x'), bigSize = "… (всего 1048576 байт)";
    // A line shows at most two server texts, each bounded.
    const qsizetype lineBound = static_cast<qsizetype>(2 * (shown + 40) + 200);
    auto expectBoundedLines = [&] {
        for (const QString& l : form->LogMemo->Lines())
            EXPECT_LE(l.toUtf8().size(), lineBound) << l.left(400).toStdString();
    };

    // Both the id and the finger address of one reader are 1 MiB, so its skip line must bound two
    // texts; rd-2 stays listable.
    stub_->SetScenario(ServerWith({Reader(big, "", {{"FingerIpAddress", big}, {"EnbleBiometrics", "True"}}),
                                   BioReader("rd-2", "", "10.0.0.22")}));
    Press();
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(Rows(), (std::vector<Row>{{"10.0.0.22", "", ""}}));
    // Each long text shows its first `shown` characters followed by the total-size note.
    const QString skipped = QString::fromStdString("Модуль считывателя " + std::string(shown, 'x') + bigSize +
                                                   " с сервера КВ пропущен: неверный IP адрес \"" +
                                                   std::string(shown, 'x') + bigSize + "\"");
    EXPECT_TRUE(form->LogMemo->Lines().contains(skipped)) << form->LogMemo->Text().left(3000).toStdString();
    expectBoundedLines();

    const std::string chunk = "bad &amp;amp; value %41 and ";
    // The chunk is 28 bytes, so count = 4194304 / 28 = 149796.
    const int count = static_cast<int>((4u << 20) / chunk.size());  // about 4 MiB
    const std::string envelope = kvtest::Fault("@");
    // Splits the fault envelope at the marker, so the fault text becomes count copies of chunk
    // between the envelope's head and tail.
    const size_t at = envelope.find('@');
    stub_->SetScenario({{"rules",
                         {{{"action", "GetAllNets"},
                           {"status", 500},
                           {"body_repeat", {envelope.substr(0, at), chunk, count, envelope.substr(at + 1)}}}}}});
    Press(true);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, kServerError);
    const QStringList log = form->LogMemo->Lines();
    // Only one line is allowed: the error itself, not pieces of the fault.
    ASSERT_EQ(log.size(), 1) << log.join('\n').left(3000).toStdString();
    const std::string line = log[0].left(1000).toStdString();
    // Each chunk is expected to appear as "bad & value %41 and ", 20 bytes, with %41 left as it
    // is.
    EXPECT_TRUE(log[0].startsWith(kServerError + ": bad & value %41 and bad")) << line;
    // The size is the whole fault's (its escapes read once), not the head's.
    EXPECT_TRUE(log[0].endsWith(QString::fromStdString("… (всего " + std::to_string(count * 20) + " байт)"))) << line;
    expectBoundedLines();
    ExpectPasswordNowhere();
}

// A server key other than the pinned one: the log says that the certificate
// changed and how to accept a replaced one, in the module tool's own pin file.
TEST_F(ServerList, ChangedCertificateSaysHowToAcceptIt) {
    const std::string pins = g_home->file("data") + "/Korvesta/KorvestaT64BioConfig/server-https-pins";
    const std::string kept = kvtest::ReadFile(pins);
    // A pin line for the stub's address with a key value that cannot match the stub's certificate.
    kvtest::WriteFile(pins, stub_->address() + " " + std::string(64, 'a') + "\n");
    stub_->SetScenario(ServerWith({BioReader("rd-1", "", "10.0.0.21")}));
    Press(true);
    // Restored right after the press, before any ASSERT can return early, because later tests
    // share the same stub and pin file.
    kvtest::WriteFile(pins, kept);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, kServerError);
    const std::string log = form->LogMemo->Text().toStdString();
    EXPECT_NE(log.find("Сертификат сервера КВ " + stub_->address() + " изменился"), std::string::npos) << log;
    EXPECT_NE(log.find("удалите строку " + stub_->address() + " из файла " + pins), std::string::npos) << log;
    // The certificate check fails before any SOAP request is sent.
    EXPECT_TRUE(NewOperations().empty());
    EXPECT_TRUE(Rows().empty());
}

TEST_F(ServerList, EmptyPasswordIsSentAsIs) {
    // An empty password is still sent, and the list loads as usual.
    form->ServerPasswordEdit->SetText("");
    stub_->SetScenario(ServerWith({BioReader("rd-1", "", "10.0.0.21")}));
    Press();
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(Rows(), (std::vector<Row>{{"10.0.0.21", "", ""}}));
}

// ------------------------------------------------------------ double click

// A listening TCP socket that tells whether anybody connected to it.
class Listener {
public:
    Listener(const std::string& ip, int port) {
        // Non-blocking, and SO_REUSEADDR so that a rebind after an earlier test on the same port
        // is not refused.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // A listening socket reports POLLIN once a connection waits in its accept queue. Nothing
    // accepts it, so it stays readable. The 0 timeout only samples the current state.
    bool Contacted() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(ServerList, DoubleClickTakesTheModuleAddressWithoutConnecting) {
    const std::string module = "127.0.0.77";
    // Listeners on the SSH and HTTPS ports of the address the double click will copy.
    Listener ssh(module, 22), rest(module, 443);
    ASSERT_TRUE(ssh.ok() && rest.ok());
    // With a root password at hand a connect would reach the listener at once.
    setenv("KORVESTA_MODULE_ROOT_PASSWORD", "root-secret", 1);
    stub_->SetScenario(ServerWith({BioReader("rd-1", "", "10.0.0.21"), BioReader("rd-2", "", module)}));
    Press();
    ASSERT_EQ(Rows().size(), 2u);

    TAdvStringGrid* g = form->ModuleGrid;
    QTableWidgetItem* cell = g->item(1, 1); // data row 2, IP column (widget row 1)
    ASSERT_NE(cell, nullptr);
    // As a mouse does it: click, then the second press that makes the double click.
    const QPoint at = g->visualItemRect(cell).center();
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(g->viewport(), Qt::LeftButton, {}, at);
    // Runs the event loop for about 200 ms, so any connection started in response to the double
    // click would have reached a listener.
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
    EXPECT_EQ(form->ModuleIpEdit->Text().toStdString(), module);
    EXPECT_FALSE(ssh.Contacted());
    EXPECT_FALSE(rest.Contacted());
    EXPECT_TRUE(boxes.seen().empty());
    // Double-clicking only copies the address; the buttons and sensor state stay as they were
    // before any module contact.
    EXPECT_FALSE(form->SetNetSettingsButton->isEnabled());
    EXPECT_EQ(form->SensorStateEdit->text(), "Неизвестно");
    unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");

    // The listener does see a connection attempt.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    ::inet_pton(AF_INET, module.c_str(), &a.sin_addr);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(ssh.Contacted());
    ::close(probe);
}

// ------------------------------------------------------------ the shared server-address check

TEST(ServerAddress, HostOrAddressWithOptionalPortOnly) {
    struct C {
        const char* text;
        bool usable;
    };
    const C cases[] = {
        {"127.0.0.1", true}, {"10.0.0.5:8443", true}, {"acs-server", true}, {"acs.example.local:443", true},
        {"srv_1.corp", true}, {"[::1]", true}, {"[fe80::1]:8443", true}, {"1.2.3.4:65535", true},
        {"", false}, {"10.0.0.256", false}, {"10.0.0", false}, {"10.0.0.5.6", false}, {"0x7f.1", false},
        {"https://10.0.0.5", false}, {"10.0.0.5/x", false}, {"10.0.0.5?a", false}, {"10.0.0.5#a", false},
        {"user@10.0.0.5", false}, {"user:pw@10.0.0.5", false}, {"10.0.0.5:0", false}, {"10.0.0.5:65536", false},
        {"10.0.0.5:", false}, {"10.0.0.5:+80", false}, {"10.0.0.5:80:81", false}, {" 10.0.0.5", false},
        {"a b", false}, {"-host", false}, {"host-", false}, {"a..b", false}, {"[::1", false}, {"[]", false},
        {"[::1]x", false}, {"[fe80::1%eth0]", false}, {"[10.0.0.5]", false}, {"хост", false},
        {"10.00.0.5", true}, {"010.0.0.5", false}, {"10.0.0.05:8443", false},
    };
    for (const C& c : cases) EXPECT_EQ(kv::soapclient::ServerAddressUsable(c.text), c.usable) << c.text;
    // Explicit lengths keep the embedded NUL inside the view, so text after it must still count.
    EXPECT_FALSE(kv::soapclient::ServerAddressUsable(std::string_view("[::1\0:]", 7)));
    EXPECT_FALSE(kv::soapclient::ServerAddressUsable(std::string_view("10.0.0.5\0", 9)));
}

} // namespace

int main(int argc, char** argv) {
    // Stores of the user are never touched: keys, pins and settings go to a folder of the run's own.
    g_home = new kvtest::TempDir();
    setenv("XDG_CONFIG_HOME", g_home->file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", g_home->file("data").c_str(), 1);
    // Clears variables that would otherwise supply a root password or a video URL to the tool from
    // the caller's environment.
    unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
    unsetenv("KORVESTA_VIDEO_INSTRUCTION_URL");
    // Runs headless by default, but keeps a platform the caller set explicitly.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Both registrations happen once, before any test builds a form or calls the server.
    kv::soapclient::RegisterServiceContract();
    kv::soapclient::RegisterSecurityHeaderTypes();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Deleted only after every test has finished, because tests read pin files through g_home.
    delete g_home;
    return rc;
}
