// Commands that write to devices, end to end through the real window: the
// network settings packet, the controller poll, reboots and firmware flashing
// on worker threads, against a simulated converter with controllers in the
// device namespace of a private test LAN.
#include "FormProbe.h"
#include "SimLan.h"
#include "qt/AccessibilityRecorder.h"
#include "qt/DialogDriver.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleTableInterface>
#include <QFile>
#include <QTemporaryDir>

#include <regex>

namespace window_devices_test {

using kvtest::Answer;
using kvtest::DialogDriver;
using kvtest::FormProbe;
using kvtest::SimLan;
using nlohmann::json;

namespace {

json Ctl(const std::string& serial, int bus, int ap = 0, int hw = 12) {
    return {{"serial", serial}, {"bus", bus}, {"ap", ap}, {"hw", hw}, {"fw", {5, 3}}};
}

// A converter at 10.77.1.2 that is itself controller 1 (serial = its MAC),
// with controller 5 behind it; controller 5 sorts first in the grid.
json Lan(std::vector<json> extra = {}) {
    json c = {Ctl("00-03-FF-12-34-56", 1), Ctl("00-03-FF-00-00-05", 5, 1, 4)};
    for (auto& e : extra) c.push_back(e);
    return {{"discovery",
             {{{"ip", "10.77.1.2"}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"},
               {"mac", "00-03-FF-12-34-56"}, {"hw", 12}, {"fw", {5, 3}}}}},
            {"controllers", c}};
}

// Extended CAN datagrams of a command the device received: (bus, data bytes).
std::vector<std::pair<int, std::vector<uint8_t>>> CanCommands(const SimLan& sim, int type, int cmd) {
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    for (const auto& r : sim.Received()) {
        if (r.bytes.size() != 16 || r.bytes[3] != 0x80) continue;
        const uint32_t id = r.bytes[4] | (r.bytes[5] << 8) | (r.bytes[6] << 16) | (uint32_t(r.bytes[7]) << 24);
        if (int(id >> 26) != type || int(id & 0xFF) != cmd) continue;
        out.push_back({int((id >> 18) & 0xFF), std::vector<uint8_t>(r.bytes.begin() + 8, r.bytes.begin() + 8 + r.bytes[2])});
    }
    return out;
}

// Images the simulated controllers received completely: (bus, bytes), in order.
std::vector<std::pair<int, std::string>> Images(const SimLan& sim) {
    std::vector<std::pair<int, std::string>> out;
    static const std::regex re("fw image bus=([0-9]+) len=[0-9]+ hex=([0-9A-F]*)");
    for (const auto& r : sim.Records("note")) {
        std::smatch m;
        if (std::regex_search(r.note, m, re)) out.push_back({std::stoi(m[1]), m[2]});
    }
    return out;
}

QByteArray Pattern(int n, int seed) {
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i) b[i] = char((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return b;
}

std::string HexOf(const QByteArray& b) { return b.toHex().toUpper().toStdString(); }

// Types into a cell of the grid through its own editor and ends with Enter.
void EditCell(TAdvStringGrid* g, int col, int row, const QString& text) {
    g->setCurrentCell(row - 1, col);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_F2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QLineEdit* ed = nullptr;
    for (QLineEdit* e : g->viewport()->findChildren<QLineEdit*>())
        if (e->isVisible()) ed = e;
    ASSERT_NE(ed, nullptr);
    ed->selectAll();
    QTest::keyClick(ed, Qt::Key_Backspace);
    QTest::keyClicks(ed, text);
    QTest::keyClick(ed, Qt::Key_Return);
    kvtest::Pump(30);
}

std::vector<uint8_t> Dotted(const std::string& s) {
    std::vector<uint8_t> b;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = s.find('.', at);
        b.push_back(uint8_t(std::stoi(s.substr(at, dot - at))));
        at = dot + 1;
    }
    return b;
}

class WindowDevices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kvtest::InsideTestLan()) GTEST_SKIP() << "not inside a test LAN made by tests/netns/with_lan.sh";
    }
    QString File(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Firmware tab filled by a broadcast search.
    void SearchFirmwareTab(FormProbe& p, int rows) {
        p.setTab(1);
        p.click("BroadcastSearchButton");
        ASSERT_EQ(p.dataRows(), rows) << p.log().join('\n').toStdString();
    }
    QTemporaryDir dir_;
};

TEST_F(WindowDevices, ApplySendsTheSettingsPacket) {
    SimLan sim(Lan(), 1);
    FormProbe p;
    p.click("BroadcastSearchButton");
    ASSERT_EQ(p.dataRows(), 1);
    TAdvStringGrid* g = p.grid();
    // Edit address and mask of the row through the grid's editor.
    EditCell(g, 0, 1, "10.77.1.50");
    EditCell(g, 1, 1, "255.255.0.0");
    EXPECT_EQ(g->RowColor(1), QColor(166, 202, 240));
    const size_t before = sim.Received().size();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(kvtest::OnlyBox([&] { p.click("ApplySettingsButton"); }), "Настройки применены");
    }
    auto rx = sim.WaitRx(before + 2);
    std::vector<kvtest::SimRecord> packets;
    for (const auto& r : rx)
        if (r.bytes.size() == 42) packets.push_back(r);
    ASSERT_EQ(packets.size(), 2u) << "one packet per pending edit and apply";
    std::vector<uint8_t> expect = {10, 77, 1, 50, 255, 255, 0, 0, 10, 77, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x89, 0x13, 0x56, 0x34, 0x12, 0xFF, 0x03, 0x00};
    expect.insert(expect.end(), 17, 0xFF);
    uint8_t sum = 0;
    for (uint8_t b : expect) sum = uint8_t(sum + b);
    expect.push_back(uint8_t(0 - sum));
    for (const auto& pk : packets) {
        EXPECT_EQ(pk.hex, kvtest::Hex(expect));
        EXPECT_EQ(pk.to, "255.255.255.255") << "broadcast from the interface the device answered on";
        EXPECT_EQ(pk.peer.substr(0, pk.peer.find(':')), "10.77.1.1");
    }
    // A search discards the pending edits.
    p.click("BroadcastSearchButton");
    EXPECT_EQ(kvtest::OnlyBox([&] { p.click("ApplySettingsButton"); }), "Ни у одного контроллера настройки не менялись");
}

// Only the edited cell is checked (a mask or gateway of 0.0.0.0 that the
// device reported stays as it is); at sending, a row is refused only for an
// empty or malformed field, with a box that names it; the packet gives the
// device back the further addresses its discovery answer reported.
TEST_F(WindowDevices, SettingsCheckTheEditedCellAndKeepFurtherAddresses) {
    struct Case {
        const char* name;
        json device;                                  // discovery answer (mac 00-03-FF-12-34-56)
        std::vector<std::pair<int, QString>> edits;   // (column, text typed)
        QStringList boxes;                            // what the apply shows
        std::vector<std::string> sent;                // ip, mask, gw of the packet; empty: none
        std::vector<std::string> further;             // IP1..IP4 in the packet; empty: FF FF FF FF
    };
    const json base = {{"ip", "10.77.1.2"}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"},
                       {"mac", "00-03-FF-12-34-56"}, {"hw", 12}, {"fw", {5, 3}}};
    auto dev = [&](json extra) {
        json d = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
        return d;
    };
    const Case cases[] = {
        {"no gateway: a new address goes out", dev({{"gw", "0.0.0.0"}}), {{0, "10.77.1.50"}},
         {"Настройки применены"}, {"10.77.1.50", "255.255.255.0", "0.0.0.0"}, {}},
        {"no mask and no gateway: a new gateway goes out", dev({{"mask", "0.0.0.0"}, {"gw", "0.0.0.0"}}),
         {{2, "10.77.1.254"}}, {"Настройки применены"}, {"10.77.1.2", "0.0.0.0", "10.77.1.254"}, {}},
        {"further addresses of a 46-byte answer go back unchanged",
         dev({{"ips", {"10.0.0.1", "10.0.0.2", "192.168.5.5", "0.0.0.0"}}}), {{1, "255.255.0.0"}},
         {"Настройки применены"}, {"10.77.1.2", "255.255.0.0", "10.77.1.1"},
         {"10.0.0.1", "10.0.0.2", "192.168.5.5", "0.0.0.0"}},
        {"an emptied gateway refuses the row at sending", dev({}), {{2, ""}, {0, "10.77.1.50"}},
         {"У контроллера 00-03-FF-12-34-56 не заполнен шлюз. Настройки не отправлены"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLan sim({{"discovery", {c.device}}}, 1);
        FormProbe p;
        p.click("BroadcastSearchButton");
        ASSERT_EQ(p.dataRows(), 1);
        {
            DialogDriver quiet;  // no box while editing
            for (const auto& [col, text] : c.edits) EditCell(p.grid(), col, 1, text);
            EXPECT_TRUE(quiet.seen().empty()) << (quiet.seen().empty() ? "" : quiet.seen()[0].text.toStdString());
        }
        EXPECT_EQ(p.grid()->RowColor(1), QColor(166, 202, 240));
        const size_t before = sim.Received().size();
        DialogDriver dlg;
        for (int i = 0; i < c.boxes.size(); ++i) dlg.answerNext(Answer::Press("OK"));
        p.click("ApplySettingsButton");
        QStringList shown;
        for (const auto& b : dlg.seen()) shown << b.text;
        EXPECT_EQ(shown, c.boxes);
        auto settingsPackets = [&] {
            std::vector<kvtest::SimRecord> out;
            for (const auto& r : sim.Received())
                if (r.bytes.size() == 42) out.push_back(r);
            return out;
        };
        // The device records what it received in its own time; a refused row
        // gets the same time to show up.
        if (!c.sent.empty()) kvtest::PumpUntil([&] { return !settingsPackets().empty(); }, 30000);
        kvtest::Pump(200);
        const std::vector<kvtest::SimRecord> packets = settingsPackets();
        if (c.sent.empty()) {
            EXPECT_TRUE(packets.empty()) << "a refused row reached the device";
            continue;
        }
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_GE(sim.Received().size(), before + 1);
        std::vector<uint8_t> expect;
        for (const auto& a : c.sent) {
            const auto b = Dotted(a);
            expect.insert(expect.end(), b.begin(), b.end());
        }
        expect.insert(expect.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x89, 0x13, 0x56, 0x34, 0x12, 0xFF, 0x03, 0x00});
        for (size_t i = 0; i < 4; ++i) {
            const auto b = c.further.empty() ? std::vector<uint8_t>(4, 0xFF) : Dotted(c.further[i]);
            expect.insert(expect.end(), b.begin(), b.end());
        }
        expect.push_back(0xFF);
        uint8_t sum = 0;
        for (uint8_t b : expect) sum = uint8_t(sum + b);
        expect.push_back(uint8_t(0 - sum));
        EXPECT_EQ(packets[0].hex, kvtest::Hex(expect));
    }
}

TEST_F(WindowDevices, PollRefreshesCheckedRowsAndKeepsSilentOnes) {
    SimLan sim(Lan(), 1);
    FormProbe p;
    SearchFirmwareTab(p, 2);
    // Row 1: controller 5. Row 2: controller 1, turned into a silent bus
    // address 9. A third row with an address no byte can hold.
    TAdvStringGrid* g = p.grid();
    g->SetRowCount(4);
    for (int c = 0; c < g->ColCount(); ++c) g->SetCells(c, 3, g->Cells(c, 1));
    g->AddCheckBox(0, 3, false);
    g->SetCells(3, 3, "261");  // 261 would address controller 5 if cut to a byte
    g->SetCells(8, 3, "старое");
    g->SetCells(3, 2, "9");
    g->SetCells(8, 2, "старое");
    g->SetCells(8, 1, "?");
    g->SetCells(7, 1, "?");
    for (int r = 1; r <= 3; ++r) p.check(r);
    const auto infoBefore = CanCommands(sim, 6, 4).size();
    p.trigger("PollControllersMenuItem");
    EXPECT_EQ(p.row(1), (QStringList{"", "", "10.77.1.2", "5", "", "KCU-415-LP", "00-03-FF-00-00-05", "Турникет",
                                     "5.3", "", "", ""}));
    EXPECT_EQ(p.cell("Прошивка", 2), "старое") << "a controller that does not answer keeps its row";
    EXPECT_EQ(p.cell("Серийный номер", 2), "00-03-FF-12-34-56");
    EXPECT_EQ(p.cell("Прошивка", 3), "старое");
    const QStringList log = p.log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), "Опрос данных контроллеров закончен");
    EXPECT_TRUE(log.join('\n').contains("261")) << "the bad bus address is named in the log";
    std::set<int> polled;
    const auto info = CanCommands(sim, 6, 4);
    for (size_t i = infoBefore; i < info.size(); ++i) polled.insert(info[i].first);
    EXPECT_EQ(polled, (std::set<int>{5, 9})) << "the checked rows, the bad one skipped";
    // The silent controller's row shows at a glance that it did not answer
    // (an icon, its description for accessibility), outside the firmware
    // cells; the log says so without detailed logging.
    EXPECT_TRUE(log.contains("Контроллер 10.77.1.2 адрес 9 не ответил на опрос")) << log.join('\n').toStdString();
    auto* table = QAccessible::queryAccessibleInterface(g)->tableInterface();
    ASSERT_NE(table, nullptr);
    struct Mark {
        int row;
        bool marked;
    };
    for (const Mark m : {Mark{1, false}, Mark{2, true}}) {
        EXPECT_EQ(!g->item(m.row - 1, 0)->icon().isNull(), m.marked) << m.row;
        EXPECT_EQ(table->rowDescription(m.row - 1), m.marked ? "Нет ответа на опрос" : "") << m.row;
        EXPECT_EQ(table->cellAt(m.row - 1, 2)->text(QAccessible::Description), m.marked ? "Нет ответа на опрос" : "")
            << m.row;
    }
    // Answering again clears the mark.
    g->SetCells(3, 2, "1");
    p.click("UncheckAllButton");
    p.check(2);
    p.trigger("PollControllersMenuItem");
    EXPECT_TRUE(g->item(1, 0)->icon().isNull());
    EXPECT_EQ(table->rowDescription(1), "");
    EXPECT_EQ(p.cell("Прошивка", 2), "5.3");

    // Nothing checked: the poll still reports its end; the button does the same.
    p.click("UncheckAllButton");
    p.memo()->Clear();
    p.click("PollCheckedButton");
    EXPECT_EQ(p.log(), QStringList{"Опрос данных контроллеров закончен"});
}

TEST_F(WindowDevices, RebootsGoOutInGridOrder) {
    SimLan sim(Lan(), 1);
    FormProbe p;
    SearchFirmwareTab(p, 2);
    ASSERT_EQ(p.cell("Адр. контр.", 1), "5");
    ASSERT_EQ(p.cell("Адр. контр.", 2), "1");
    p.memo()->Clear();
    p.trigger("RebootChannel3MenuItem");  // nothing checked: nothing sent, the line still written
    EXPECT_TRUE(CanCommands(sim, 1, 0x21).empty());
    EXPECT_EQ(p.log(), QStringList{"Перезагрузка каналов 3 выполнена"});
    p.click("CheckAllButton");
    p.trigger("RebootChannel3MenuItem");
    p.trigger("RebootControllersMenuItem");
    const auto reboots = CanCommands(sim, 1, 0x21);
    ASSERT_EQ(reboots.size(), 4u);
    const std::pair<int, uint8_t> expect[] = {{5, 3}, {1, 3}, {5, 255}, {1, 255}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reboots[i].first, expect[i].first) << i;
        ASSERT_EQ(reboots[i].second.size(), 2u) << "checksum byte and channel";
        EXPECT_EQ(reboots[i].second[1], expect[i].second) << i;
    }
    EXPECT_EQ(p.log().mid(1), (QStringList{"Перезагрузка каналов 3 выполнена", "Перезагрузка контроллеров выполнена"}));
}

TEST_F(WindowDevices, FlashShowsStatusesAndWritesEachImageOnce) {
    SimLan sim(Lan(), 1);
    const QByteArray file = Pattern(4 + 700, 1);
    kvtest::FileChooser chooser({File("cntr.bin", file)});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadCntrFirmwareButton");
    p.click("CheckAllButton");
    QStringList seenStatuses;
    {
        FormProbe::Watch w([&] {
            const QString s = p.cell("Прошивка", 1);
            if (seenStatuses.isEmpty() || seenStatuses.last() != s) seenStatuses << s;
        });
        p.click("FlashCheckedButton");
        EXPECT_EQ(p.cell("Прошивка", 1), "Ожидает прошивки");
        EXPECT_EQ(p.cell("Прошивка", 2), "Ожидает прошивки");
        EXPECT_EQ(p.form().RunningWorkers(), 1) << "one converter: one worker";
        // A second command while the worker runs flashes nothing twice.
        p.click("FlashCheckedButton");
        ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 20000));
    }
    EXPECT_EQ(p.cell("Прошивка", 1), "Завершено");
    EXPECT_EQ(p.cell("Прошивка", 2), "Завершено");
    EXPECT_FALSE(p.checked(1));
    EXPECT_FALSE(p.checked(2));
    EXPECT_TRUE(seenStatuses.filter("%").size() >= 1) << seenStatuses.join(", ").toStdString();
    EXPECT_EQ(p.log().filter("уже прошивается").size(), 2) << p.log().join('\n').toStdString();
    const auto images = Images(sim);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].first, 5) << "the LAN device of the converter is written last";
    EXPECT_EQ(images[1].first, 1);
    for (const auto& im : images) EXPECT_EQ(im.second, HexOf(file.mid(4)));
}

// The grid as a screen reader sees it through a write and a new search: the
// cells it took stay the same objects, read what the grid shows at every
// moment and announce each change; the cells of rows that went are gone.
TEST_F(WindowDevices, GridCellsLastThroughAWriteAndTellOfIt) {
    auto sim = std::make_unique<SimLan>(Lan({Ctl("00-03-FF-00-00-07", 7)}), 1);
    kvtest::FileChooser chooser({File("cntr.bin", Pattern(4 + 300, 2))});
    FormProbe p;
    SearchFirmwareTab(p, 3);
    kvtest::AccessibilityRecorder rec;
    QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(p.grid())->tableInterface();
    const int ipCol = p.header().indexOf("IP контр."), fwCol = p.header().indexOf("Прошивка");
    ASSERT_TRUE(table && ipCol >= 0 && fwCol >= 0);
    QAccessibleInterface* ip = table->cellAt(0, ipCol);
    QAccessibleInterface* status = table->cellAt(1, fwCol);
    QAccessibleInterface* box = table->cellAt(2, 0);
    QAccessibleInterface* lastStatus = table->cellAt(2, fwCol);
    ASSERT_TRUE(ip && status && box && lastStatus);
    const QAccessible::Id ipId = QAccessible::uniqueId(ip), statusId = QAccessible::uniqueId(status),
                          boxId = QAccessible::uniqueId(box), lastStatusId = QAccessible::uniqueId(lastStatus);
    const QString ipText = ip->text(QAccessible::Name);
    EXPECT_EQ(ipText, QString::fromStdString(sim->devIp()));

    p.click("LoadCntrFirmwareButton");
    p.click("CheckAllButton");
    EXPECT_TRUE(box->state().checked);
    int reads = 0, misread = 0;
    {
        // A client reading the held cells while the write runs.
        FormProbe::Watch w([&] {
            ++reads;
            if (status->text(QAccessible::Name) != p.grid()->Cells(fwCol, 2)) ++misread;
            if (ip->text(QAccessible::Name) != ipText) ++misread;
        });
        p.click("FlashCheckedButton");
        ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 20000));
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misread, 0);
    EXPECT_EQ(QAccessible::accessibleInterface(statusId), status);
    EXPECT_EQ(table->cellAt(1, fwCol), status);
    EXPECT_EQ(status->text(QAccessible::Name), "Завершено");
    // Every status the cell showed was announced once, from the cell itself.
    const auto values = rec.From(statusId, QAccessible::ValueChanged);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.front().value, "Ожидает прошивки");
    EXPECT_EQ(values.back().value, "Завершено");
    for (size_t i = 1; i < values.size(); ++i) EXPECT_NE(values[i].value, values[i - 1].value) << i;
    EXPECT_EQ(rec.From(statusId, QAccessible::NameChanged).size(), values.size());
    EXPECT_TRUE(rec.From(ipId, QAccessible::NameChanged).empty()) << "an address that stayed is not announced";
    // Checked by "check all", cleared when its controller was written.
    const auto states = rec.From(boxId, QAccessible::StateChanged);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].changed.checked && states[1].changed.checked);
    EXPECT_FALSE(box->state().checked);

    // A new search finds one controller less: the grid is filled anew.
    sim.reset();
    sim = std::make_unique<SimLan>(Lan(), 1);
    p.click("BroadcastSearchButton");
    ASSERT_EQ(p.dataRows(), 2) << p.log().join('\n').toStdString();
    EXPECT_EQ(QAccessible::accessibleInterface(boxId), nullptr) << "the row of the check box is gone";
    EXPECT_EQ(QAccessible::accessibleInterface(lastStatusId), nullptr);
    EXPECT_EQ(QAccessible::accessibleInterface(ipId), ip);
    EXPECT_EQ(QAccessible::accessibleInterface(statusId), status);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < p.grid()->ColCount(); ++c)
            EXPECT_EQ(table->cellAt(r, c)->text(QAccessible::Name), p.grid()->Cells(c, r + 1)) << r << "," << c;
    EXPECT_EQ(table->cellAt(1, fwCol), status);
    EXPECT_EQ(rec.From(statusId, QAccessible::ValueChanged).back().value, p.grid()->Cells(fwCol, 2));
}

TEST_F(WindowDevices, ALoadDuringAFlashChangesNothingBeingSent) {
    SimLan sim(Lan(), 1);
    const QByteArray first = Pattern(4 + 6000, 2);
    const QByteArray second = Pattern(4 + 300, 3);
    kvtest::FileChooser chooser({File("a.bin", first), File("b.bin", second)});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadCntrFirmwareButton");
    p.check(1);
    bool loaded = false;
    {
        // Load the next file while the first status of the upload shows.
        FormProbe::Watch w([&] {
            if (!loaded && p.cell("Прошивка", 1).endsWith("%")) {
                loaded = true;
                p.click("LoadCntrFirmwareButton");
            }
        });
        p.click("FlashCheckedButton");
        ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 30000));
    }
    EXPECT_TRUE(loaded);
    EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "b.bin");
    const auto images = Images(sim);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].second, HexOf(first.mid(4)));
    // The next flash takes the new image.
    p.check(1);
    p.click("FlashCheckedButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 30000));
    ASSERT_EQ(Images(sim).size(), 2u);
    EXPECT_EQ(Images(sim)[1].second, HexOf(second.mid(4)));
}

TEST_F(WindowDevices, StopEndsEveryWorker) {
    SimLan sim(Lan(), 1);
    kvtest::FileChooser chooser({File("big.bin", Pattern(4 + 40000, 4))});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadCntrFirmwareButton");
    p.click("CheckAllButton");
    p.click("FlashCheckedButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.cell("Прошивка", 1).endsWith("%"); }, 10000));
    p.click("StopAllButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 10000));
    EXPECT_EQ(p.cell("Прошивка", 1), "Операция прервана");
    EXPECT_NE(p.cell("Прошивка", 2), "Завершено") << "the deferred LAN device is not written";
    EXPECT_TRUE(p.checked(1));
    EXPECT_TRUE(Images(sim).empty());
}

TEST_F(WindowDevices, ClosingTheWindowStopsAndJoinsTheWorkers) {
    SimLan sim(Lan(), 1);
    kvtest::FileChooser chooser({File("big.bin", Pattern(4 + 40000, 5))});
    auto p = std::make_unique<FormProbe>();
    SearchFirmwareTab(*p, 2);
    p->click("LoadCntrFirmwareButton");
    p->click("CheckAllButton");
    p->click("FlashCheckedButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p->cell("Прошивка", 1).endsWith("%"); }, 10000));
    p->destroy();  // must not return while a worker still runs
    const size_t after = sim.Received().size();
    kvtest::Pump(400);
    EXPECT_LE(sim.Received().size(), after + 1) << "nothing is sent once the window is gone";
    EXPECT_TRUE(Images(sim).empty());
}

TEST_F(WindowDevices, ReaderFlashShowsWaitingOnTheChosenChannels) {
    SimLan sim(Lan(), 1);
    kvtest::FileChooser chooser({File("rdr.bin", Pattern(64, 6))});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadRdrFirmwareButton");
    p.W<QCheckBox>("RdrChannel1CheckBox")->setChecked(false);  // "Вход" and "КП" only
    p.W<QCheckBox>("RdrChannel2CheckBox")->setChecked(true);
    p.click("CheckAllButton");
    DialogDriver dlg;
    dlg.answerNext(Answer::Press("OK"));
    p.click("FlashCheckedReadersButton");
    ASSERT_EQ(dlg.seen().size(), 1u);
    // Only the LAN row is a reader target; the other row gets no status.
    EXPECT_EQ(p.cell("Канал RBus1", 2), "Ожидает прошивки");
    EXPECT_EQ(p.cell("Канал RBus2", 2), "");
    EXPECT_EQ(p.cell("Канал RBus3", 2), "Ожидает прошивки");
    EXPECT_EQ(p.cell("Канал RBus1", 1), "");
    p.click("StopAllButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 20000));
    EXPECT_TRUE(CanCommands(sim, 7, 0x13).empty() && CanCommands(sim, 7, 0x1D).empty())
        << "a reader image never goes out as controller firmware";
}

// A stop pressed while a flash is still being set up (its waiting statuses
// shown) holds for the workers of that flash too, though they start later.
TEST_F(WindowDevices, StopDuringTheLaunchHoldsForWorkersStartedAfterIt) {
    SimLan sim(Lan(), 1);
    kvtest::FileChooser chooser({File("cntr.bin", Pattern(4 + 300, 7))});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadCntrFirmwareButton");
    p.click("CheckAllButton");
    const size_t before = sim.Received().size();
    bool stopped = false;
    {
        FormProbe::Watch w([&] {
            if (!stopped && p.cell("Прошивка", 1) == "Ожидает прошивки") {
                stopped = true;
                p.click("StopAllButton");
            }
        });
        p.click("FlashCheckedButton");
    }
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 10000));
    kvtest::Pump(200);
    EXPECT_EQ(sim.Received().size(), before) << "nothing was written";
    EXPECT_EQ(p.cell("Прошивка", 1), "Операция прервана");
    EXPECT_EQ(p.cell("Прошивка", 2), "Операция прервана");
    EXPECT_TRUE(p.checked(1));
}

TEST_F(WindowDevices, ATabChangeStopsTheWorkers) {
    SimLan sim(Lan(), 1);
    kvtest::FileChooser chooser({File("big.bin", Pattern(4 + 40000, 8))});
    FormProbe p;
    SearchFirmwareTab(p, 2);
    p.click("LoadCntrFirmwareButton");
    p.check(1);
    p.click("FlashCheckedButton");
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.cell("Прошивка", 1).endsWith("%"); }, 10000));
    p.setTab(0);
    ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 10000));
    EXPECT_TRUE(Images(sim).empty());
    EXPECT_EQ(p.dataRows(), 0) << "the grid belongs to the new tab; late statuses find no row";
}

// Closing the window takes less than 2 s whatever runs: firmware workers
// (a reader flash whose further channels have no reader) or an engine
// operation of the window itself waiting for devices that do not answer.
TEST_F(WindowDevices, ClosingTakesLessThanTwoSecondsWhateverRuns) {
    struct Case {
        const char* name;
        bool readers;   // channel 0 of the LAN controller has a reader
        // Starts the work; returns when it runs (workers) or once the window
        // has been asked to close from inside it (window-thread operations).
        std::function<void(FormProbe&, const std::function<void()>& close)> run;
    };
    const Case cases[] = {
        {"reader flash on three channels", true,
         [this](FormProbe& p, const std::function<void()>& close) {
             p.W<QCheckBox>("RdrChannel2CheckBox")->setChecked(true);
             p.click("LoadRdrFirmwareButton");
             p.check(2);
             DialogDriver dlg;
             dlg.answerNext(Answer::Press("OK"));
             p.click("FlashCheckedReadersButton");
             ASSERT_TRUE(kvtest::PumpUntil([&] { return p.cell("Канал RBus1", 2).endsWith("%"); }, 10000));
             kvtest::Pump(300);
             close();
         }},
        {"reader poll toward readers that do not answer", false,
         [](FormProbe& p, const std::function<void()>& close) {
             p.check(2);
             FormProbe::Watch w(close);
             p.trigger("PollReadersMenuItem");
         }},
        {"controller poll toward a controller that does not answer", false,
         [](FormProbe& p, const std::function<void()>& close) {
             p.grid()->SetCells(3, 1, "9");
             p.check(1);
             FormProbe::Watch w(close);
             p.trigger("PollControllersMenuItem");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json sc = Lan();
        if (c.readers) sc["readers"] = {{{"channel", 0}, {"identity", 0x0A010203}}};
        SimLan sim(sc, 1);
        kvtest::FileChooser chooser({File("rdr.bin", Pattern(3200, 9))});
        FormProbe p;
        SearchFirmwareTab(p, 2);
        QElapsedTimer started;
        started.start();
        qint64 asked = -1;  // when the close was asked for, ms after the start
        auto close = [&] {
            if (asked >= 0 || started.elapsed() < 300) return;
            asked = started.elapsed();
            p.form().close();
        };
        c.run(p, close);
        ASSERT_GE(asked, 0) << "the close was never asked for";
        ASSERT_TRUE(kvtest::PumpUntil([&] { return !p.form().isVisible(); }, 20000));
        EXPECT_LT(started.elapsed() - asked, 2000);
        EXPECT_EQ(p.form().RunningWorkers(), 0);
    }
}

// "Системное логирование" acts on its state however it changed: the mouse,
// the keyboard or accessibility's toggle action. Detailed logging shows in
// the search by IP's line on an answer with a wrong checksum.
TEST_F(WindowDevices, SystemLoggingFollowsTheBoxState) {
    struct Case {
        const char* name;
        std::function<void(QCheckBox*)> toggle;
        bool detailed;
    };
    auto accessibleToggle = [](QCheckBox* b) {
        QAccessibleInterface* i = QAccessible::queryAccessibleInterface(b);
        ASSERT_NE(i, nullptr);
        ASSERT_NE(i->actionInterface(), nullptr);
        i->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    const Case cases[] = {
        {"Space key", [](QCheckBox* b) { b->setFocus(); QTest::keyClick(b, Qt::Key_Space); }, true},
        {"accessibility's toggle action", accessibleToggle, true},
        {"accessibility's toggle action twice", [&](QCheckBox* b) { accessibleToggle(b); accessibleToggle(b); }, false},
        {"the other box toggled after this one", [&](QCheckBox* b) {
             accessibleToggle(b);
             accessibleToggle(b->window()->findChild<QCheckBox*>("AltServerFetchCheckBox"));
         }, true},
    };
    json bad = Lan();
    bad["discovery"][0]["sum_error"] = 1;
    SimLan sim(bad, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormProbe p;
        p.setTab(1);
        QCheckBox* box = p.W<QCheckBox>("SystemLogCheckBox");
        ASSERT_NE(box, nullptr);
        c.toggle(box);
        QApplication::processEvents();
        EXPECT_EQ(box->isChecked(), c.detailed);
        DialogDriver dlg;
        dlg.answerNext(Answer::Enter().typing("10.77.1.2"));
        p.click("SearchByIpButton");
        EXPECT_EQ(p.log().join('\n').contains("Неверная контрольная сумма ответа от 10.77.1.2"), c.detailed)
            << p.log().join('\n').toStdString();
    }
}

// The reader decides when its loading is complete: an end it signals before
// the last block is a success like any other.
TEST_F(WindowDevices, ReaderFlashEndsAsTheReaderDecides) {
    struct Case {
        const char* name;
        json blocks;  // the reader's answers per block number
    };
    const Case cases[] = {
        {"every block taken", json::object()},
        {"the reader ends after the first block", {{"0", {{{"kind", "end"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json sc = Lan();
        json reader = {{"channel", 0}, {"identity", 0x0A010203}};
        if (!c.blocks.empty()) reader["blocks"] = c.blocks;
        sc["readers"] = {reader};
        SimLan sim(sc, 1);
        kvtest::FileChooser chooser({File("rdr.bin", Pattern(100, 4))});
        FormProbe p;
        SearchFirmwareTab(p, 2);
        p.W<QCheckBox>("RdrChannel1CheckBox")->setChecked(false);
        p.click("LoadRdrFirmwareButton");
        p.check(2);
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("OK"));
        p.click("FlashCheckedReadersButton");
        QStringList seen;
        {
            FormProbe::Watch w([&] {
                const QString t = p.cell("Канал RBus1", 2);
                if (seen.isEmpty() || seen.last() != t) seen << t;
            });
            ASSERT_TRUE(kvtest::PumpUntil([&] { return p.form().RunningWorkers() == 0; }, 20000));
        }
        EXPECT_TRUE(seen.contains("Завершено")) << seen.join(" | ").toStdString();
        EXPECT_FALSE(seen.contains("Завершено c ошибкой"));
        EXPECT_EQ(p.cell("Канал RBus1", 2), "T64-EHT | fw:2.3");
        EXPECT_FALSE(p.log().join('\n').contains("Прошивка считывателя не выполнена")) << p.log().join('\n').toStdString();
    }
}

} // namespace

} // namespace window_devices_test
