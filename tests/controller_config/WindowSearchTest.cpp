// Searches of the main window end to end: the real window in the tool
// namespace of a private two-LAN test network, simulated converters and
// controllers in the device namespaces.
#include "FormProbe.h"
#include "SimLan.h"
#include "qt/DialogDriver.h"

#include <QElapsedTimer>

namespace window_search_test {

using kvtest::Answer;
using kvtest::DialogDriver;
using kvtest::FormProbe;
using kvtest::SimLan;
using nlohmann::json;

namespace {

json Device(const std::string& ip, const std::string& mac, int hw, int major, int minor) {
    return {{"ip", ip}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"}, {"mac", mac},
            {"hw", hw}, {"fw", {major, minor}}};
}

// What the progress pane showed while a command ran.
struct ProgressLog {
    QStringList texts;
    int maxTotal = 0;
    void sample(FormProbe& p) {
        const QString t = p.status();
        if (!t.isEmpty() && (texts.isEmpty() || texts.last() != t)) texts << t;
        maxTotal = std::max(maxTotal, p.progress()->TotalParts());
    }
};

int CountRx(const SimLan& sim, const std::string& hex) {
    int n = 0;
    for (const auto& r : sim.Received())
        if (r.hex == hex) ++n;
    return n;
}

}  // namespace

TEST(WindowSearch, BroadcastOnNetworkTabListsEveryValidAnswer) {
    KV_REQUIRE_TEST_LAN();
    json lan1 = Device("10.77.1.2", "00-03-FF-12-34-56", 5, 2, 5);
    json again = Device("10.77.1.7", "00-03-FF-12-34-56", 6, 3, 1);  // same key, later
    again["delay_ms"] = 80;
    json badSum = Device("10.77.1.3", "00-03-FF-00-00-0B", 1, 1, 0);
    badSum["sum_error"] = 1;
    json odd = Device("10.77.1.4", "00-03-FF-00-00-0C", 1, 1, 0);
    odd["len"] = 31;
    SimLan sim1({{"discovery", {lan1, badSum, odd, again}}}, 1);
    json big = Device("10.77.2.2", "00-03-FF-AB-CD-EF", 13, 5, 3);
    big["gw"] = "10.77.2.1";
    big["ips"] = {"10.77.2.10", "10.77.2.11", "0.0.0.0", "192.168.5.1"};
    SimLan sim2({{"discovery", {big}}}, 2);

    FormProbe p;
    p.memo()->Add("строка до поиска");
    ProgressLog progress;
    {
        FormProbe::Watch w([&] { progress.sample(p); });
        p.click("BroadcastSearchButton");
    }
    ASSERT_EQ(p.dataRows(), 2);
    EXPECT_EQ(p.row(1), (QStringList{"10.77.1.7", "255.255.255.0", "10.77.1.1", "KCU-611-LP",
                                     "00-03-FF-12-34-56", "3.1", "10.77.1.1\\10.77.1.7"}));
    EXPECT_EQ(p.row(2), (QStringList{"10.77.2.2", "255.255.255.0", "10.77.2.1", "KCU-611-LP (STM)",
                                     "00-03-FF-AB-CD-EF", "5.3", "10.77.2.1\\10.77.2.2"}));
    EXPECT_TRUE(p.log().isEmpty()) << p.log().join('\n').toStdString();
    EXPECT_TRUE(progress.texts.contains("Ищем на интерфейсе: 10.77.1.1"));
    EXPECT_TRUE(progress.texts.contains("Ищем на интерфейсе: 10.77.2.1"));
    EXPECT_LT(progress.texts.indexOf("Ищем на интерфейсе: 10.77.1.1"),
              progress.texts.indexOf("Ищем на интерфейсе: 10.77.2.1"));
    EXPECT_GE(progress.maxTotal, 2);
    EXPECT_EQ(p.status(), "") << "progress reset after the search";
    EXPECT_EQ(p.progress()->TotalParts(), 0);
    // Each device heard one "KV" broadcast, from the tool side of its LAN.
    for (const SimLan* s : {&sim1, &sim2}) {
        auto rx = s->Received();
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].hex, "4B56");
        EXPECT_EQ(rx[0].to, "255.255.255.255");
        EXPECT_EQ(rx[0].peer.substr(0, rx[0].peer.find(':')), s == &sim1 ? "10.77.1.1" : "10.77.2.1");
    }

    // A search with nothing answering empties the grid of this tab.
    sim1.Stop();
    sim2.Stop();
    p.click("BroadcastSearchButton");
    EXPECT_EQ(p.dataRows(), 0);
}

TEST(WindowSearch, DetailedLoggingShowsRefusedAnswers) {
    KV_REQUIRE_TEST_LAN();
    json odd = Device("10.77.1.4", "00-03-FF-00-00-0C", 1, 1, 0);
    odd["len"] = 31;
    SimLan sim1({{"discovery", {odd}}}, 1);
    FormProbe p;
    p.setTab(1);
    p.W<QCheckBox>("SystemLogCheckBox")->click();
    p.setTab(0);
    p.click("BroadcastSearchButton");
    EXPECT_EQ(p.dataRows(), 0);
    EXPECT_FALSE(p.log().isEmpty()) << "the engine's detail lines reach the log pane";
}

TEST(WindowSearch, SearchByIp) {
    KV_REQUIRE_TEST_LAN();
    SimLan sim1({{"discovery", {Device("10.77.1.2", "00-03-FF-12-34-56", 2, 4, 7)}}}, 1);
    FormProbe p;
    {
        // Cancel: the log pane is cleared, nothing is sent.
        p.memo()->Add("старая строка");
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("Cancel").typing("10.77.1.2"));
        p.click("SearchByIpButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
        EXPECT_EQ(dlg.seen()[0].caption, "Поиск по IP");
        EXPECT_EQ(dlg.seen()[0].text, "IP адрес");
        EXPECT_EQ(dlg.seen()[0].editText, "");
        EXPECT_TRUE(p.log().isEmpty());
    }
    {
        // OK on an empty edit: nothing.
        DialogDriver dlg;
        dlg.answerNext(Answer::Enter());
        p.click("SearchByIpButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
    }
    for (const char* bad : {"192.168.1.300", "10.77.1", "10.77.1.2.", "0.1.2.3", "host.name"}) {
        DialogDriver dlg;
        dlg.answerNext(Answer::Enter().typing(QString::fromLatin1(bad)));
        dlg.answerNext(Answer::Press("OK"));
        p.click("SearchByIpButton");
        ASSERT_EQ(dlg.seen().size(), 2u) << bad;
        EXPECT_EQ(dlg.seen()[1].text, "Неправильный формат IP адреса") << bad;
    }
    EXPECT_TRUE(sim1.Received().empty()) << "nothing is sent for a cancelled or bad address";
    {
        DialogDriver dlg;
        dlg.answerNext(Answer::Enter().typing("10.77.1.2"));
        p.click("SearchByIpButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
        EXPECT_EQ(dlg.seen()[0].editText, "") << "a refused address is not remembered";
    }
    ASSERT_EQ(p.dataRows(), 1);
    EXPECT_EQ(p.row(1), (QStringList{"10.77.1.2", "255.255.255.0", "10.77.1.1", "KCU-412-LP",
                                     "00-03-FF-12-34-56", "4.7", "\\10.77.1.2"}));
    auto rx = sim1.Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].hex, "4B56");
    EXPECT_EQ(rx[0].to, "10.77.1.2") << "sent to the address itself, not broadcast";
    {
        // The next query starts from the last address; a silent address
        // leaves the network tab empty.
        DialogDriver dlg;
        dlg.answerNext(Answer::Enter().typing("10.77.1.99"));
        p.click("SearchByIpButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
        EXPECT_EQ(dlg.seen()[0].editText, "10.77.1.2");
        EXPECT_EQ(p.dataRows(), 0);
    }
}

namespace {
json Converter(int lan, const std::string& mac, std::vector<json> controllers) {
    json dev = Device(SimLan::DevIp(lan), mac, 12, 5, 3);
    return {{"discovery", {dev}}, {"controllers", controllers}};
}
json Ctl(const std::string& serial, int bus, int ap, int hw, int major, int minor) {
    return {{"serial", serial}, {"bus", bus}, {"ap", ap}, {"hw", hw}, {"fw", {major, minor}}};
}
}  // namespace

TEST(WindowSearch, FirmwareTabListsControllersUnderTheirConverters) {
    KV_REQUIRE_TEST_LAN();
    SimLan sim1(Converter(1, "00-03-FF-12-34-56",
                          {Ctl("00-03-FF-12-34-56", 1, 0, 12, 5, 3), Ctl("00-03-FF-AA-BB-CC", 5, 1, 4, 4, 9)}),
                1);
    SimLan sim2(Converter(2, "00-03-FF-00-00-77", {Ctl("00-03-FF-00-10-20", 9, 3, 1, 2, 0)}), 2);
    FormProbe p;
    p.setTab(1);
    p.click("BroadcastSearchButton");
    ASSERT_EQ(p.dataRows(), 3) << p.log().join('\n').toStdString();
    // Keyed by serial tail: 001020, 123456, AABBCC.
    EXPECT_EQ(p.row(1), (QStringList{"", "", "10.77.2.2", "9", "", "KCU-411-LP", "00-03-FF-00-10-20", "Ворота",
                                     "2.0", "", "", ""}));
    EXPECT_EQ(p.row(2), (QStringList{"", "+", "10.77.1.2", "1", "", "KCU-415-LP (STM)", "00-03-FF-12-34-56",
                                     "Дверь", "5.3", "", "", ""}));
    EXPECT_EQ(p.row(3), (QStringList{"", "", "10.77.1.2", "5", "", "KCU-415-LP", "00-03-FF-AA-BB-CC", "Турникет",
                                     "4.9", "", "", ""}));
    for (int r = 1; r <= 3; ++r) EXPECT_FALSE(p.checked(r));
    const QStringList log = p.log();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.first(), "Ждите, ищем контроллеры...");
    EXPECT_EQ(log.last(), "Поиск завершен");
    EXPECT_EQ(p.status(), "");

    // Nothing answering on this tab: the rows stay.
    sim1.Stop();
    sim2.Stop();
    p.click("BroadcastSearchButton");
    EXPECT_EQ(p.dataRows(), 3);
    EXPECT_TRUE(p.log().isEmpty());
}

// A converter's answers are taken from whatever port of its address they
// come; another host's answers are not.
TEST(WindowSearch, ConverterAnswersFromAnyPortOfItsAddress) {
    KV_REQUIRE_TEST_LAN();
    struct Case {
        const char* name;
        json can;        // how the converter answers CAN requests
        bool otherHost;  // its second socket is on another address
        QStringList rows; // bus addresses listed
    };
    const Case cases[] = {
        {"from port 5001", json::object(), false, {"1", "5"}},
        {"from another port", {{"foreign", "only"}}, false, {"1", "5"}},
        {"answers from another port, acknowledgements from 5001", {{"order", {"foreign_answers", "ack"}}}, false,
         {"1", "5"}},
        {"from another host", {{"foreign", "only"}}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json sc = Converter(1, "00-03-FF-12-34-56",
                            {Ctl("00-03-FF-12-34-56", 1, 0, 12, 5, 3), Ctl("00-03-FF-AA-BB-CC", 5, 1, 4, 4, 9)});
        sc["can"] = c.can;
        if (c.otherHost) sc["foreign_bind"] = SimLan::DevAltIp(1);
        SimLan sim(sc, 1);
        FormProbe p;
        p.setTab(1);
        p.click("BroadcastSearchButton");
        QStringList buses;
        for (int r = 1; r <= p.dataRows(); ++r) buses << p.cell("Адр. контр.", r);
        EXPECT_EQ(buses, c.rows) << p.log().join('\n').toStdString();
        if (!c.rows.isEmpty()) {
            EXPECT_EQ(p.cell("Прошивка", 1), "5.3");
            EXPECT_EQ(p.cell("Серийный номер", 2), "00-03-FF-AA-BB-CC");
        }
    }
}

// While a search waits for the network, a second command is ignored, the
// stop button ends the search, and closing the window waits for it.
TEST(WindowSearch, BusyWindowIgnoresCommandsButStops) {
    KV_REQUIRE_TEST_LAN();
    SimLan sim1({{"discovery", {Device("10.77.1.2", "00-03-FF-12-34-56", 2, 4, 7)}}}, 1);
    SimLan sim2({{"discovery", {Device("10.77.2.2", "00-03-FF-00-00-02", 2, 4, 7)}}}, 2);
    const int savedWait = BootTiming().LanWaitMs;
    BootTiming().LanWaitMs = 20000;  // a stop that does not end the wait shows
    FormProbe p;
    int clicks = 0;
    QElapsedTimer t;
    t.start();
    {
        FormProbe::Watch w([&] {
            if (clicks == 0 && p.status().startsWith("Ищем на интерфейсе")) {
                ++clicks;
                p.click("BroadcastSearchButton");  // ignored: the engine is busy
                p.click("SearchByIpButton");  // no query box opens
                p.click("StopAllButton");
            }
        });
        p.click("BroadcastSearchButton");
    }
    BootTiming().LanWaitMs = savedWait;
    EXPECT_EQ(clicks, 1);
    EXPECT_LT(t.elapsed(), 10000) << "stopped before the first interface's wait ended";
    // The stop arrived while the first interface was announced: its request
    // may still go out, no later interface is searched.
    EXPECT_LE(CountRx(sim1, "4B56") + CountRx(sim2, "4B56"), 1);
    EXPECT_EQ(CountRx(sim2, "4B56"), 0);

    // Closing during a search: the window closes once the search returned.
    bool closedDuring = false;
    {
        FormProbe::Watch w([&] {
            if (!closedDuring && p.status().startsWith("Ищем на интерфейсе")) {
                closedDuring = true;
                p.form().close();
            }
        });
        p.click("BroadcastSearchButton");
    }
    EXPECT_TRUE(closedDuring);
    EXPECT_TRUE(kvtest::PumpUntil([&] { return !p.form().isVisible(); }, 60000));
}

} // namespace window_search_test
