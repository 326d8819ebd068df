// Server import and reader poll of the main window end to end: the real
// window in the tool namespace of a private two-LAN test network, the HTTPS
// SOAP stub of the server on 127.0.0.1, simulated converters, controllers and
// readers in the device namespaces.
#include "FormProbe.h"
#include "ServerAnswers.h"
#include "SimLan.h"
#include "SoapStub.h"

#include "ServiceContract.h"
#include "HttpsClient.h"
#include "ServerTexts.h"
#include "SoapSecurity.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace window_server_test {

using kvtest::DriverXml;
using kvtest::FormProbe;
using kvtest::SimLan;
using nlohmann::json;

namespace {

const std::string kConverterType =
    "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
const std::string kControllerType = "Quellbrandtex.Korvesta.Driver.Acs.CanControllerDriver, Korvesta.Driver.Acs";
const QString kPassword = QStringLiteral("Пароль-S3cr3t!");
const char* const kDone = "Опрос данных считыватлей закончен";

json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

// What the server answers to each of the four calls of an import.
json Answers(const std::string& version, const std::vector<DriverXml>& drivers) {
    std::string list;
    for (const DriverXml& d : drivers) list += kvtest::Driver(d);
    return {{"rules",
             {Rule("GetVariable", kvtest::Result("GetVariable", "<a:Name>Version</a:Name><a:Value>" + version + "</a:Value>")),
              Rule("GetAllNets", kvtest::Result("GetAllNets", kvtest::Net("net-1"))),
              Rule("GetNetServers", kvtest::Result("GetNetServers", kvtest::Server("ds-1", "DeviceServer"))),
              Rule("GetServerDriversFullInfo", kvtest::Result("GetServerDriversFullInfo", list))}}};
}

DriverXml ConverterDriver(const std::string& id, const std::string& ip) {
    return {id, kConverterType, "", "", {{"IpAddress", ip}}, {}, {}};
}

DriverXml ControllerDriver(const std::string& id, const std::string& parent, const std::string& bus,
                           const std::string& name) {
    return {id, kControllerType, name, parent, {{"HardwareName", "KV-C2"}, {"BusAddress", bus}}, {}, {}};
}

// The server of the import tests: converter A (LAN 1) with two controllers,
// converter B (LAN 2) with one, and a controller whose converter the server
// does not list.
json ImportServer() {
    return Answers("5.2.1", {ConverterDriver("conv-a", SimLan::DevIp(1)), ConverterDriver("conv-b", SimLan::DevIp(2)),
                             ControllerDriver("ctl-a1", "conv-a", "1", "Дверь 1"),
                             ControllerDriver("ctl-a5", "conv-a", "5", "Турникет 5"),
                             ControllerDriver("ctl-b9", "conv-b", "9", "Ворота 9"),
                             ControllerDriver("ctl-orphan", "conv-none", "3", "Без преобразователя")});
}

json Ctl(const std::string& serial, int bus, int ap, int hw, int major, int minor) {
    return {{"serial", serial}, {"bus", bus}, {"ap", ap}, {"hw", hw}, {"fw", {major, minor}}};
}

// Converter A answers its discovery; its own controller sits on bus 1.
json ConverterA() {
    return {{"discovery",
             {{{"ip", SimLan::DevIp(1)}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"}, {"mac", "00-03-FF-12-34-56"},
               {"hw", 12}, {"fw", {5, 3}}}}},
            {"controllers", {Ctl("00-03-FF-12-34-56", 1, 0, 12, 5, 3), Ctl("00-03-FF-AA-BB-CC", 5, 1, 4, 4, 9)}}};
}

// Converter B stays silent to its discovery; its controller answers polls.
json ConverterB() {
    return {{"discovery_silent", true}, {"controllers", {Ctl("00-03-FF-00-10-20", 9, 3, 1, 2, 0)}}};
}

// The converters of both LANs and the server that lists them.
struct ImportPeers {
    explicit ImportPeers(const kvtest::CertFiles& cert) : stub(cert, ImportServer()) {}
    SimLan a{ConverterA(), 1};
    SimLan b{ConverterB(), 2};
    kvtest::SoapStub stub;
};

int CountRx(const SimLan& sim, size_t length) {
    int n = 0;
    for (const auto& r : sim.Received())
        if (r.bytes.size() == length) ++n;
    return n;
}

void ExpectNoPassword(const QStringList& texts) {
    for (const QString& t : texts) EXPECT_FALSE(t.contains(kPassword)) << t.toStdString();
}

class WindowServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kv::soapclient::RegisterServiceContract();
        kv::soapclient::RegisterSecurityHeaderTypes();
        dir_ = new kvtest::TempDir();
        // Certificate pins of the test go to its own folder, never the real home.
        ::setenv("XDG_DATA_HOME", dir_->file("data").c_str(), 1);
        cert_ = kvtest::MakeSelfSignedCert(dir_->path(), "server");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        KV_REQUIRE_TEST_LAN();
        saved_ = BootTiming();
        BootTiming().IpWaitMs = 300;
        BootTiming().RdrIdAnswerMs = 250;
        BootTiming().RdrIdClosePauseMs = 20;
    }
    void TearDown() override { BootTiming() = saved_; }

    // The firmware tab with the server fields filled in.
    void Prepare(FormProbe& p, const std::string& server, const QString& login = QStringLiteral("admin")) {
        p.setTab(1);
        p.W<QLineEdit>("ServerEdit")->setText(QString::fromStdString(server));
        p.W<QLineEdit>("ServerLoginEdit")->setText(login);
        p.W<QLineEdit>("ServerPasswordEdit")->setText(kPassword);
    }

    // Two rows from an earlier command, for the cases that must empty the grid.
    static void EarlierRows(FormProbe& p) {
        TControllerData e;
        e.Ip = "10.77.1.2";
        e.BusAdr = "1";
        p.form().FillGrid({{"a", e}, {"b", e}});
        p.memo()->Add("строка прежней команды");
    }

    TBootTiming saved_;
    static kvtest::TempDir* dir_;
    static kvtest::CertFiles cert_;
};
kvtest::TempDir* WindowServer::dir_ = nullptr;
kvtest::CertFiles WindowServer::cert_;

// Import with the poll: the server's controllers under their converters, with
// the details and the LAN mark the poll found; a controller that did not
// answer keeps what the server gave. Commands clicked while the poll runs are
// ignored.
TEST_F(WindowServer, ImportThenPollFillsTheGrid) {
    ImportPeers peers(cert_);
    FormProbe p;
    Prepare(p, peers.stub.address());
    EarlierRows(p);
    int clicks = 0;
    {
        FormProbe::Watch w([&] {
            if (clicks == 0 && p.log().contains("Версия БД 5.2.1")) {
                ++clicks;
                p.click("ServerImportButton");  // ignored: the engine is busy
                p.click("BroadcastSearchButton");
                p.run("PollReadersMenuItem");
            }
        });
        p.click("ServerImportButton");
    }
    EXPECT_EQ(clicks, 1);
    ASSERT_EQ(p.dataRows(), 4) << p.log().join('\n').toStdString();
    // Keyed by driver identifier, in that order.
    EXPECT_EQ(p.row(1), (QStringList{"", "+", "10.77.1.2", "1", "Дверь 1", "KCU-415-LP (STM)", "00-03-FF-12-34-56",
                                     "Дверь", "5.3", "", "", ""}));
    EXPECT_EQ(p.row(2), (QStringList{"", "", "10.77.1.2", "5", "Турникет 5", "KCU-415-LP", "00-03-FF-AA-BB-CC",
                                     "Турникет", "4.9", "", "", ""}));
    // B did not answer its discovery: its controller has B's address, but the
    // poll cannot tell whether it is B itself.
    EXPECT_EQ(p.row(3), (QStringList{"", "", "10.77.2.2", "9", "Ворота 9", "KCU-411-LP", "00-03-FF-00-10-20", "Ворота",
                                     "2.0", "", "", ""}));
    EXPECT_EQ(p.row(4), (QStringList{"", "", "", "3", "Без преобразователя", "", "", "", "", "", "", ""}));
    for (int r = 1; r <= 4; ++r) {
        EXPECT_TRUE(p.grid()->HasCheckBox(0, r));
        EXPECT_FALSE(p.checked(r));
    }
    const QStringList log = p.log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), "Версия БД 5.2.1") << "the log pane was cleared first";
    EXPECT_FALSE(log.contains(kDone));
    ExpectNoPassword(log);

    EXPECT_EQ(kvtest::OperationsOf(peers.stub.Requests()),
              (std::vector<std::string>{"GetVariable", "GetAllNets", "GetNetServers", "GetServerDriversFullInfo"}))
        << "one import only";
    // Each converter was asked for its identity once and directly; the
    // controllers were polled over CAN; no broadcast, no reader query.
    for (const SimLan* s : {&peers.a, &peers.b}) {
        const auto rx = s->Received();
        ASSERT_FALSE(rx.empty());
        EXPECT_EQ(rx[0].hex, "4B56");
        EXPECT_EQ(rx[0].to, s->devIp());
        EXPECT_EQ(CountRx(*s, 2), 1);
        EXPECT_GT(CountRx(*s, 16), 0);
        EXPECT_EQ(CountRx(*s, 40), 0);
    }
}

// The alternative fetch shows the server's data as it is: no controller is
// polled, only the converters' identity is asked.
TEST_F(WindowServer, AlternativeFetchSkipsThePoll) {
    ImportPeers peers(cert_);
    FormProbe p;
    Prepare(p, peers.stub.address());
    p.W<QCheckBox>("AltServerFetchCheckBox")->setChecked(true);
    p.click("ServerImportButton");
    ASSERT_EQ(p.dataRows(), 4) << p.log().join('\n').toStdString();
    const QStringList want[] = {
        {"", "", "10.77.1.2", "1", "Дверь 1", "", "", "", "", "", "", ""},
        {"", "", "10.77.1.2", "5", "Турникет 5", "", "", "", "", "", "", ""},
        {"", "", "10.77.2.2", "9", "Ворота 9", "", "", "", "", "", "", ""},
        {"", "", "", "3", "Без преобразователя", "", "", "", "", "", "", ""},
    };
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(p.row(r), want[r - 1]) << r;
    EXPECT_EQ(p.log(), QStringList{"Версия БД 5.2.1"});
    for (const SimLan* s : {&peers.a, &peers.b}) {
        const auto rx = s->Received();
        ASSERT_EQ(rx.size(), 1u) << "only the converter's discovery, no controller poll";
        EXPECT_EQ(rx[0].hex, "4B56");
    }
    EXPECT_EQ(peers.stub.Requests().size(), 4u);
}

// A tab change while the import runs drops its result: nothing is polled and
// the other tab's grid stays empty.
TEST_F(WindowServer, TabChangeDropsTheImport) {
    ImportPeers peers(cert_);
    FormProbe p;
    Prepare(p, peers.stub.address());
    bool changed = false;
    {
        FormProbe::Watch w([&] {
            if (!changed && p.log().contains("Версия БД 5.2.1")) {
                changed = true;
                p.setTab(0);
            }
        });
        p.click("ServerImportButton");
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(p.tab(), 0);
    EXPECT_EQ(p.header().size(), 7);
    EXPECT_EQ(p.dataRows(), 0);
    for (const SimLan* s : {&peers.a, &peers.b}) EXPECT_EQ(CountRx(*s, 16), 0) << "no controller polled";
}

// Refused inputs: the engine's one line, nothing sent, the grid emptied, no
// box. On the network tab the command is not offered at all.
TEST_F(WindowServer, RefusedInputsSendNothing) {
    kvtest::SoapStub stub(cert_, ImportServer());
    struct Case {
        std::string server;
        QString login;
        QString line;  // the log line begins with it
    };
    const std::vector<Case> cases = {
        {"", "admin", "Адрес сервера KV не может быть пустым"},
        {"   ", "admin", "Адрес сервера KV не может быть пустым"},
        {stub.address(), "", "Логин пользователя KV не может быть пустым"},
        {"https://" + stub.address() + "/x", "admin", "Неверный адрес сервера KV"},
    };
    FormProbe p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.login.toStdString());
        Prepare(p, c.server, c.login);
        EarlierRows(p);
        kvtest::DialogDriver dlg;
        p.click("ServerImportButton");
        EXPECT_TRUE(dlg.seen().empty());
        ASSERT_EQ(p.log().size(), 1) << p.log().join('\n').toStdString();
        EXPECT_TRUE(p.log()[0].startsWith(c.line)) << p.log()[0].toStdString();
        EXPECT_EQ(p.dataRows(), 0) << "the grid shows the empty import";
        ExpectNoPassword(p.log());
    }
    // Network tab: the button and the grid's menu do nothing.
    Prepare(p, stub.address());
    p.setTab(0);
    p.click("ServerImportButton");
    p.run("PollReadersMenuItem");
    EXPECT_TRUE(p.log().isEmpty());
    EXPECT_TRUE(stub.Requests().empty()) << "nothing may reach the server";
}

// A wrong password: the first call fails, "Ошибка подключения", the grid
// emptied; the password went to the server but into no line of the log,
// not even with detailed logging where the server's fault text repeats it.
TEST_F(WindowServer, WrongPasswordShowsConnectionError) {
    kvtest::SoapStub stub(cert_, {{"rules",
                                   {Rule("GetVariable",
                                         kvtest::Fault("Неверное имя пользователя или пароль: admin/" +
                                                       kPassword.toStdString()),
                                         500)}}});
    FormProbe p;
    for (bool detailed : {false, true}) {
        SCOPED_TRACE(detailed ? "detailed log" : "plain log");
        Prepare(p, stub.address());
        QCheckBox* systemLog = p.W<QCheckBox>("SystemLogCheckBox");
        if (systemLog->isChecked() != detailed) systemLog->click();
        EarlierRows(p);
        const size_t before = stub.Requests().size();
        kvtest::DialogDriver dlg;
        p.click("ServerImportButton");
        EXPECT_TRUE(dlg.seen().empty());
        const QStringList log = p.log();
        ASSERT_FALSE(log.isEmpty());
        EXPECT_EQ(log[0], "Ошибка подключения");
        if (!detailed) {
            EXPECT_EQ(log.size(), 1);
        }
        ExpectNoPassword(log);
        EXPECT_EQ(p.dataRows(), 0);
        const auto reqs = stub.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_NE(reqs.back().body.find(kPassword.toStdString()), std::string::npos)
            << "the password of the window goes to the server";
        EXPECT_NE(reqs.back().body.find(">admin<"), std::string::npos);
    }
}

// A later call that fails ends the import with an error box that names the
// failure without the password.
TEST_F(WindowServer, LaterCallFailureShowsErrorBox) {
    json server = ImportServer();
    server["rules"][3] = Rule("GetServerDriversFullInfo",
                              kvtest::Fault("Доступ запрещён: admin/" + kPassword.toStdString()), 500);
    kvtest::SoapStub stub(cert_, server);
    FormProbe p;
    Prepare(p, stub.address());
    const QString box = kvtest::OnlyBox([&] { p.click("ServerImportButton"); });
    EXPECT_FALSE(box.isEmpty());
    EXPECT_FALSE(box.contains(kPassword)) << box.toStdString();
    EXPECT_EQ(p.log(), QStringList{"Версия БД 5.2.1"});
    EXPECT_EQ(stub.Requests().size(), 4u);
    // The window stays usable: the next import runs.
    stub.SetScenario(Answers("5.2.2", {}));
    p.click("ServerImportButton");
    EXPECT_EQ(p.log().value(0), "Версия БД 5.2.2");
}

// Closing the window while a server call waits for its answer: the call is
// abandoned and the window closes at once, not after the server's answer or
// the time-outs; the grid keeps its rows, no box opens, no error line.
TEST_F(WindowServer, CloseDuringImportClosesAtOnce) {
    struct Case {
        const char* name;
        int stalled;  // index of the rule whose answer the server holds back
    };
    const Case cases[] = {
        {"first call", 0},
        {"later call", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json server = ImportServer();
        // Held until the end of the test: only abandoning the call (or the
        // 20 s receive time-out) ends it.
        server["rules"][c.stalled]["hold_until"] = dir_->file("never");
        kvtest::SoapStub stub(cert_, server);
        FormProbe p;
        Prepare(p, stub.address());
        EarlierRows(p);
        kvtest::DialogDriver dlg;
        QElapsedTimer t;
        qint64 askedAt = -1;
        t.start();
        {
            // The close is asked for once the held call has reached the server.
            FormProbe::Watch w([&] {
                if (askedAt < 0 && stub.Requests().size() == static_cast<size_t>(c.stalled) + 1) {
                    askedAt = t.elapsed();
                    p.form().close();
                }
            });
            p.click("ServerImportButton");
        }
        ASSERT_GE(askedAt, 0) << "the window handled no message while the import ran";
        EXPECT_LT(askedAt, 15000) << "the close was handled only after the server call returned";
        EXPECT_TRUE(kvtest::PumpUntil([&] { return !p.form().isVisible(); }, 60000));
        EXPECT_LT(t.elapsed() - askedAt, 10000) << "closing waited for the receive time-out";
        EXPECT_EQ(p.dataRows(), 2) << "the abandoned import leaves the grid as it was";
        EXPECT_TRUE(dlg.seen().empty());
        for (const QString& line : p.log()) EXPECT_FALSE(line.contains("Ошибка")) << line.toStdString();
        EXPECT_EQ(stub.Requests().size(), static_cast<size_t>(c.stalled) + 1)
            << "no call after the one abandoned";
    }
}

// The server repeats the password HTML-escaped or percent-encoded: neither
// the error box nor a log line shows it in any form.
TEST_F(WindowServer, EscapedPasswordInNoBoxOrLine) {
    const QString pw = QStringLiteral("kv&test<1> Ж");
    const QStringList forms = {pw, "kv&amp;test&lt;1&gt; Ж", "kv&#38;test&#60;1&#62; &#1046;",
                               "kv%26test%3C1%3E+%D0%96", "kv&test", "test<1>"};
    auto expectNoForm = [&](const QStringList& texts) {
        for (const QString& t : texts)
            for (const QString& f : forms) EXPECT_FALSE(t.contains(f)) << t.toStdString();
    };
    const json page = {{"action", "GetServerDriversFullInfo"}, {"status", 500}, {"content_type", "text/html"},
                       {"body", "<title>Login kv&amp;test&lt;1&gt; &#1046; refused</title>"}};
    json server = ImportServer();
    server["rules"][3] = page;
    kvtest::SoapStub stub(cert_, server);
    FormProbe p;
    Prepare(p, stub.address());
    p.W<QLineEdit>("ServerPasswordEdit")->setText(pw);
    const QString box = kvtest::OnlyBox([&] { p.click("ServerImportButton"); });
    EXPECT_TRUE(box.contains("***")) << box.toStdString();
    expectNoForm({box});
    expectNoForm(p.log());

    // The first call fails with detailed logging on: the detailed line too.
    QCheckBox* systemLog = p.W<QCheckBox>("SystemLogCheckBox");
    if (!systemLog->isChecked()) systemLog->click();
    json first = page;
    first["action"] = "GetVariable";
    stub.SetScenario({{"rules", json::array({first})}});
    kvtest::DialogDriver dlg;
    p.click("ServerImportButton");
    const QStringList log = p.log();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[0], "Ошибка подключения");
    EXPECT_TRUE(log[1].contains("***")) << log[1].toStdString();
    expectNoForm(log);
}

// A server key other than the pinned one: the log says that the certificate
// changed and how to accept a replaced one, without detailed logging too;
// nothing is sent and the grid is emptied.
TEST_F(WindowServer, ChangedCertificateExplainedInTheLog) {
    kvtest::SoapStub stub(cert_, ImportServer());
    const std::string pins = kv::https::DefaultPinStorePath("KorvestaControllerConfig");
    kvtest::WriteFile(pins, stub.address() + " " + std::string(64, 'a') + "\n");
    FormProbe p;
    Prepare(p, stub.address());
    EarlierRows(p);
    kvtest::DialogDriver dlg;
    p.click("ServerImportButton");
    EXPECT_TRUE(dlg.seen().empty());
    const QStringList log = p.log();
    ASSERT_EQ(log.size(), 2) << log.join(" | ").toStdString();
    EXPECT_EQ(log[0], "Ошибка подключения");
    EXPECT_TRUE(log[1].startsWith(QString::fromStdString("Сертификат сервера KV " + stub.address() + " изменился")))
        << log[1].toStdString();
    EXPECT_TRUE(log[1].contains(QString::fromStdString("удалите строку " + stub.address() + " из файла " + pins)))
        << log[1].toStdString();
    EXPECT_TRUE(stub.Requests().empty());
    EXPECT_EQ(p.dataRows(), 0);
}

// How much text the huge fault carries.
constexpr size_t kHugeFaultBytes = 4u << 20;

// A fault whose text is `count` times `chunk`, built by the stub itself.
json HugeFault(const std::string& action, const std::string& chunk, int count) {
    const std::string envelope = kvtest::Fault("@");
    const size_t at = envelope.find('@');
    return {{"action", action},
            {"status", 500},
            {"body_repeat", {envelope.substr(0, at), chunk, count, envelope.substr(at + 1)}}};
}

// What a line that shows a server text may hold: the bounded head of that
// text, its size and the line's own words.
constexpr qsizetype kLineBound = static_cast<qsizetype>(kv::soapclient::kShownServerBytes) + 120;

void ExpectBoundedLines(const QStringList& lines) {
    for (const QString& l : lines) EXPECT_LE(l.toUtf8().size(), kLineBound) << l.left(400).toStdString();
}

// The size a bounded text gives at its end ("… (всего N байт)"), or -1.
long long ShownSize(const QString& text) {
    static const QRegularExpression tail(QStringLiteral("… \\(всего (\\d+) байт\\)$"));
    const QRegularExpressionMatch m = tail.match(text);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// The first call answers a fault of some megabytes, full of escapes: the log
// shows the error and, with detailed logging, the head of the fault with its
// full size; no line is longer than that. The window handles its events
// while the server holds the answer (the server answers only once a queued
// call of the window has run) and after the import (the next import runs).
TEST_F(WindowServer, HugeFaultShownBoundedWindowAnswers) {
    const std::string chunk = "bad &amp;amp; value %41 and ";
    const int count = static_cast<int>(kHugeFaultBytes / chunk.size());
    const std::string release = dir_->file("release-huge-fault");
    std::remove(release.c_str());
    json fault = HugeFault("GetVariable", chunk, count);
    fault["hold_until"] = release;
    fault["hold_max_ms"] = 120000;
    kvtest::SoapStub stub(cert_, {{"rules", json::array({fault})}});
    FormProbe p;
    Prepare(p, stub.address());
    QCheckBox* systemLog = p.W<QCheckBox>("SystemLogCheckBox");
    if (!systemLog->isChecked()) systemLog->click();
    EarlierRows(p);

    // Posted before the click, it runs only when the window handles its
    // events during the import; it lets the server answer once the request
    // has reached it (and posts itself anew until then).
    bool clickReturned = false, releasedDuringImport = false;
    std::function<void()> releaseOnceAsked = [&] {
        if (clickReturned) return;
        if (stub.Requests().empty()) {
            QMetaObject::invokeMethod(&p.form(), releaseOnceAsked, Qt::QueuedConnection);
            return;
        }
        releasedDuringImport = true;
        kvtest::WriteFile(release, "");
    };
    QMetaObject::invokeMethod(&p.form(), releaseOnceAsked, Qt::QueuedConnection);
    kvtest::DialogDriver dlg;
    p.click("ServerImportButton");
    clickReturned = true;
    EXPECT_TRUE(releasedDuringImport) << "the window handled no event while the server held its answer";
    EXPECT_TRUE(dlg.seen().empty());
    EXPECT_EQ(p.dataRows(), 0);

    const QStringList log = p.log();
    ASSERT_EQ(log.size(), 2) << log.join('\n').left(2000).toStdString();
    EXPECT_EQ(log[0], "Ошибка подключения");
    const std::string detail = log[1].left(1000).toStdString();
    EXPECT_TRUE(log[1].startsWith("Ошибка подключения: ")) << detail;
    EXPECT_TRUE(log[1].contains("bad & value %41 and bad")) << detail;
    // The size is the whole fault's (its escapes read once), not the head's.
    EXPECT_EQ(ShownSize(log[1]), static_cast<long long>(count) * 20) << detail;
    ExpectBoundedLines(log);
    ExpectNoPassword(log);

    // Afterwards: a queued call runs, and so does the next import.
    bool ran = false;
    QMetaObject::invokeMethod(&p.form(), [&] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(kvtest::PumpUntil([&] { return ran; }, 60000));
    stub.SetScenario(Answers("5.2.2", {}));
    p.click("ServerImportButton");
    EXPECT_EQ(p.log().value(0), "Версия БД 5.2.2");
}

// Texts of the server that the import shows, each of a megabyte: the version
// value, a converter's id, name and address, a controller's bus address that
// the import's poll and a later poll of its row pass over; and the error of a
// later call in the box. Each line and the box show a bounded head with the
// full size; the grid is filled.
TEST_F(WindowServer, LongServerValuesShownBounded) {
    const int mib = 1 << 20;
    const std::string version(mib, '7'), name(mib, 'N'), id = "conv-" + std::string(mib, 'i'), ip(mib, '9'),
                      bus(mib, 'b');
    ImportPeers peers(cert_);
    peers.stub.SetScenario(Answers(version, {DriverXml{id, kConverterType, name, "", {{"IpAddress", ip}}, {}, {}},
                                             ConverterDriver("conv-a", SimLan::DevIp(1)),
                                             ControllerDriver("ctl-a1", "conv-a", "1", "Дверь 1"),
                                             ControllerDriver("ctl-long", "conv-a", bus, "Длинный адрес")}));
    FormProbe p;
    Prepare(p, peers.stub.address());
    {
        kvtest::DialogDriver dlg;
        p.click("ServerImportButton");
        EXPECT_TRUE(dlg.seen().empty());
    }
    const QStringList log = p.log();
    ASSERT_GE(log.size(), 3) << log.join('\n').left(3000).toStdString();
    // Compared by their first characters: a failure prints no megabyte.
    auto head = [](const QString& line) { return line.left(2000).toStdString(); };
    EXPECT_EQ(head(log[0]), "Версия БД " + std::string(300, '7') + "… (всего 1048576 байт)");
    EXPECT_EQ(head(log[1]), "Преобразователь \"" + std::string(300, 'N') + "… (всего 1048576 байт)\" (conv-" +
                                std::string(295, 'i') + "… (всего 1048581 байт)) с сервера KV пропущен: неверный IP-адрес \"" +
                                std::string(300, '9') + "… (всего 1048576 байт)\"; его контроллеры останутся без адреса");
    EXPECT_TRUE(log.contains(QString::fromStdString("Неверный адрес контроллера на шине \"" + std::string(300, 'b') +
                                                    "… (всего 1048576 байт)\" для " + SimLan::DevIp(1))))
        << log.join('\n').left(3000).toStdString();
    for (const QString& l : log) EXPECT_LE(l.toUtf8().size(), 3 * kLineBound) << l.left(400).toStdString();
    ASSERT_EQ(p.dataRows(), 2);

    // The poll of the checked row passes over its bus address with a line.
    ASSERT_EQ(p.grid()->Cells(3, 2).size(), mib) << "the row of the long bus address";
    // The cell keeps the whole text and is measured and painted from its
    // head: as wide as a cell that holds the head, neither a megabyte of text
    // to lay out at every repaint nor what laying one out gives.
    {
        TAdvStringGrid* g = p.grid();
        QStyleOptionViewItem option;
        option.initFrom(g->viewport());
        auto width = [&](int row) { return g->itemDelegate()->sizeHint(option, g->model()->index(row - 1, 3)).width(); };
        const QString before = g->Cells(3, 1);
        g->SetCells(3, 1, QString(TAdvStringGrid::kShownCellChars, QChar('b')) + QChar(0x2026));
        EXPECT_EQ(width(2), width(1));
        g->SetCells(3, 1, before);
    }
    p.check(2);
    p.run("PollControllersMenuItem");
    EXPECT_TRUE(p.log().contains(QString::fromStdString("Строка 2: неверный адрес контроллера \"" + std::string(300, 'b') +
                                                        "… (всего 1048576 байт)\", строка пропущена")))
        << p.log().join('\n').left(3000).toStdString();

    // A later call fails with a megabyte of text: the box shows its head and size.
    json failing = Answers("5.2.1", {});
    failing["rules"][3] = HugeFault("GetServerDriversFullInfo", "отказ в доступе ", mib / 29);
    peers.stub.SetScenario(failing);
    const QString box = kvtest::OnlyBox([&] { p.click("ServerImportButton"); });
    EXPECT_TRUE(box.contains("отказ в доступе отказ")) << box.left(400).toStdString();
    EXPECT_GE(ShownSize(box), static_cast<long long>(mib / 29) * 29) << box.left(400).toStdString();
    EXPECT_LE(box.toUtf8().size(), kLineBound) << box.left(400).toStdString();
    EXPECT_EQ(p.log(), QStringList{"Версия БД 5.2.1"});
}

// Reader poll of the checked LAN rows: channels 0 and 1 per row, "Ошибка"
// for a silent reader, channel 2 never asked, other rows untouched.
TEST_F(WindowServer, ReaderPollShowsIdentitiesPerChannel) {
    // LAN 1: a T64-EHT 2.3 on channel 0, nothing on channel 1, a reader on
    // channel 2 that must not be asked. LAN 2: a TRM528-MF 1.5 on channel 1.
    SimLan sim1({{"readers", {{{"channel", 0}, {"identity", 0x0A000203}}, {{"channel", 2}, {"identity", 0x0B000101}}}}}, 1);
    SimLan sim2({{"readers", {{{"channel", 1}, {"identity", 0x0D000105}}}}}, 2);
    FormProbe p;
    p.setTab(1);
    auto entry = [](const std::string& ip, const std::string& bus, bool lan) {
        TControllerData e;
        e.Ip = ip;
        e.BusAdr = bus;
        e.IsConv = lan;
        return e;
    };
    p.form().FillGrid({{"1", entry("10.77.1.2", "1", true)},    // checked LAN row
                       {"2", entry("10.77.1.2", "5", false)},   // checked, not on the LAN
                       {"3", entry("10.77.2.2", "7", true)},    // not checked
                       {"4", entry("10.77.2.2", "2", true)},    // checked LAN row
                       {"5", entry("", "", true)}});            // checked, no address
    TAdvStringGrid* g = p.grid();
    for (int r = 1; r <= 5; ++r) {
        for (int c = 9; c <= 11; ++c) g->SetCells(c, r, QStringLiteral("было %1.%2").arg(r).arg(c));
        p.check(r, r != 3);
    }
    p.memo()->Add("строка до опроса");
    p.run("PollReadersMenuItem");

    EXPECT_EQ(p.cell("Канал RBus1", 1), "T64-EHT | fw:2.3");
    EXPECT_EQ(p.cell("Канал RBus2", 1), "Ошибка");
    EXPECT_EQ(p.cell("Канал RBus1", 4), "Ошибка");
    EXPECT_EQ(p.cell("Канал RBus2", 4), "TRM528-MF (Key) | fw:1.5");
    EXPECT_EQ(p.cell("Канал RBus1", 5), "");
    EXPECT_EQ(p.cell("Канал RBus2", 5), "");
    for (int r : {2, 3})
        for (int c = 9; c <= 10; ++c) EXPECT_EQ(g->Cells(c, r), QStringLiteral("было %1.%2").arg(r).arg(c));
    for (int r = 1; r <= 5; ++r) EXPECT_EQ(g->Cells(11, r), QStringLiteral("было %1.11").arg(r)) << "RBus3 is not polled";
    EXPECT_EQ(p.log(), (QStringList{"строка до опроса", kDone})) << "the poll leaves the log as it was";
    const QFontMetrics fm = g->fontMetrics();
    EXPECT_GE(g->ColWidths(9), fm.horizontalAdvance("T64-EHT | fw:2.3"));
    EXPECT_GE(g->ColWidths(10), fm.horizontalAdvance("TRM528-MF (Key) | fw:1.5"));

    // What each controller heard: identity queries on channels 0 and 1 (a
    // silent one three times), each answered query closed; nothing else.
    auto heard = [](const SimLan& s) {
        QStringList out;
        for (const auto& r : s.Received()) out << QString::fromStdString(r.hex.substr(0, 10));
        return out;
    };
    const QStringList ask0 = {"AA000F0018"}, ask1 = {"AA010F0018"}, close = {"ABFF000000"};
    EXPECT_EQ(heard(sim1), ask0 + close + ask1 + ask1 + ask1);
    EXPECT_EQ(heard(sim2), ask0 + ask0 + ask0 + ask1 + close);
    for (const auto& r : sim1.Received()) EXPECT_EQ(r.bytes.size(), 40u);
    EXPECT_EQ(sim1.Received()[2].hex, "AA010F0018" + std::string(70, '0'));
}

// A controller whose readers a firmware worker is writing is left out of
// the poll with a line; the other rows are polled as usual.
TEST_F(WindowServer, ReaderPollLeavesControllersBeingFlashed) {
    SimLan sim1({{"readers", {{{"channel", 0}}}}}, 1);
    SimLan sim2({{"readers", {{{"channel", 0}}}}}, 2);
    BootTiming().RdrChannelPauseMs = 300;  // the worker stays busy for twice this at least
    QTemporaryDir dir;
    const QString image = dir.filePath("rdr.bin");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64, char(0x5A)));
    }
    kvtest::FileChooser chooser({image});
    FormProbe p;
    p.setTab(1);
    TControllerData e;
    e.IsConv = true;
    e.Ip = SimLan::DevIp(1);
    e.BusAdr = "1";
    TControllerData other = e;
    other.Ip = SimLan::DevIp(2);
    other.BusAdr = "2";
    p.form().FillGrid({{"1", e}, {"2", other}});
    p.click("LoadRdrFirmwareButton");
    p.check(1);
    {
        kvtest::DialogDriver dlg;
        dlg.answerNext(kvtest::Answer::Press("OK"));
        p.click("FlashCheckedReadersButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
    }
    ASSERT_GT(p.form().RunningWorkers(), 0);
    p.check(1);
    p.check(2);
    p.run("PollReadersMenuItem");
    const QStringList log = p.log();
    EXPECT_TRUE(log.contains("Контроллер 10.77.1.2 адрес 1 уже прошивается")) << log.join('\n').toStdString();
    EXPECT_EQ(log.value(log.size() - 1), kDone);
    EXPECT_EQ(p.cell("Канал RBus1", 2), "T64-EHT | fw:2.3");
    EXPECT_EQ(p.cell("Канал RBus2", 2), "Ошибка");
    p.click("StopAllButton");
    EXPECT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 20000));
}

// The stop button ends the reader poll before the next query; a tab change
// drops it without its closing line.
TEST_F(WindowServer, ReaderPollStopsAndTabChangeDrops) {
    SimLan sim1({{"readers", json::array()}}, 1);  // nothing answers
    for (bool tabChange : {false, true}) {
        SCOPED_TRACE(tabChange ? "tab change" : "stop");
        FormProbe p;
        p.setTab(1);
        TControllerData e;
        e.Ip = SimLan::DevIp(1);
        e.BusAdr = "1";
        e.IsConv = true;
        p.form().FillGrid({{"1", e}, {"2", e}});
        for (int r = 1; r <= 2; ++r) {
            p.grid()->SetCells(9, r, "прежнее");
            p.check(r);
        }
        const size_t before = sim1.Received().size();
        bool acted = false;
        {
            FormProbe::Watch w([&] {
                if (!acted && p.tab() == 1 && p.grid()->RowCount() > 1 && p.grid()->Cells(9, 1).isEmpty()) {
                    acted = true;
                    if (tabChange)
                        p.setTab(0);
                    else
                        p.click("StopAllButton");
                }
            });
            p.run("PollReadersMenuItem");
        }
        EXPECT_TRUE(acted);
        EXPECT_EQ(sim1.Received().size(), before) << "no query after the stop";
        if (tabChange) {
            EXPECT_EQ(p.tab(), 0);
            EXPECT_TRUE(p.log().isEmpty());
        } else {
            EXPECT_EQ(p.log(), QStringList{kDone});
            EXPECT_EQ(p.grid()->Cells(9, 2), "прежнее") << "the next row is not touched";
        }
    }
}

}  // namespace

} // namespace window_server_test
