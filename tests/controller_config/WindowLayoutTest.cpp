// The main window as it starts, its two tabs, the grid it fills from a
// dictionary, and how it reads the engine's log and progress callbacks.
#include "FormProbe.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QMenu>
#include <QMouseEvent>

namespace window_layout_test {

using kvtest::FormProbe;

namespace {

// Header captions of tab 0 in column order. The start-up and tab-switch tests compare the whole
// header row to this list, so renaming, adding or moving a column breaks both.
const QStringList kTab0Headers = {"IP контр.", "Маска", "Шлюз", "Версия", "Серийный номер",
                                  "Прошивка контроллера", "Интерфейс"};
// Header captions of tab 1. The first caption is empty because column 0 holds only the per-row
// check box. The accessibility test counts these 12 columns and finds the IP caption at index 2.
const QStringList kTab1Headers = {"", "Lan", "IP контр.", "Адр. контр.", "Имя контр.", "Версия",
                                  "Серийный номер", "Тип ТД", "Прошивка", "Канал RBus1",
                                  "Канал RBus2", "Канал RBus3"};

// Builds a tab-1 controller record with a fixed firmware and door type, and a name built from the
// bus address. So bus "1" yields "Вход 1", which the first FillGrid row expects in the name
// column.
TControllerData Controller(const std::string& ip, const std::string& bus, const std::string& hw,
                           bool isConv, const std::string& sid) {
    TControllerData d;
    d.Ip = ip;
    d.BusAdr = bus;
    d.Hw = hw;
    d.IsConv = isConv;
    d.Sid = sid;
    d.Fw = "5.3";
    d.TypeAp = "Дверь";
    d.ContrName = "Вход " + bus;
    return d;
}

// Expected state of one group-bar section, looked up by its object name.
struct GroupState {
    const char* name;
    bool opened;
    bool enabled;
};

// Checks only the listed groups, so a call may leave some out. ASSERT_NE aborts just this helper
// when a name is not found, and each failing expectation is tagged with the group name.
void ExpectGroups(FormProbe& p, std::initializer_list<GroupState> groups) {
    for (const GroupState& g : groups) {
        auto* w = p.W<TGroupBarGroup>(g.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Opened(), g.opened) << g.name;
        EXPECT_EQ(w->isEnabled(), g.enabled) << g.name;
    }
}

}  // namespace

// A fresh window shows the network tab with the header only and the server fields disabled. Only
// the search and network-settings groups are open and usable.
TEST(WindowLayout, StartsOnNetworkTabWithHeadersOnly) {
    FormProbe p;
    EXPECT_EQ(p.form().windowTitle(), "KorvestaControllerConfig ver. 5.0");
    EXPECT_EQ(p.tab(), 0);
    EXPECT_EQ(p.header(), kTab0Headers);
    EXPECT_EQ(p.dataRows(), 0);
    EXPECT_TRUE(p.log().isEmpty());
    for (const char* name : {"ServerImportButton", "ServerEdit", "ServerLoginEdit", "ServerPasswordEdit"})
        EXPECT_FALSE(p.W<QWidget>(name)->isEnabled()) << name;
    EXPECT_EQ(p.W<QLineEdit>("ServerEdit")->text(), "127.0.0.1");
    EXPECT_EQ(p.W<QLineEdit>("ServerLoginEdit")->text(), "admin");
    EXPECT_EQ(p.W<QLineEdit>("ServerPasswordEdit")->text(), "");
    EXPECT_EQ(p.W<QLineEdit>("ServerPasswordEdit")->echoMode(), QLineEdit::Password);
    ExpectGroups(p, {{"SearchGroup", true, true},
                     {"NetSettingsGroup", true, true},
                     {"CntrFirmwareGroup", false, false},
                     {"RdrFirmwareGroup", false, false},
                     {"OptionsGroup", false, false}});
    // Tab 0 has no grid menu; the custom policy that shows GridMenu comes only with tab 1.
    EXPECT_EQ(p.grid()->contextMenuPolicy(), Qt::NoContextMenu);
    // Defaults of the parameter group and the reader channels.
    EXPECT_EQ(p.W<QSpinBox>("MaxThreadsSpinEdit")->value(), 30);
    EXPECT_EQ(p.W<QSpinBox>("MaxThreadsSpinEdit")->minimum(), 1);
    EXPECT_EQ(p.W<QSpinBox>("MaxThreadsSpinEdit")->maximum(), 100);
    EXPECT_EQ(p.W<QSpinBox>("LinkQualitySpinEdit")->value(), 3);
    EXPECT_EQ(p.W<QSpinBox>("LinkQualitySpinEdit")->maximum(), 5);
    EXPECT_TRUE(p.W<QCheckBox>("RdrChannel0CheckBox")->isChecked());
    EXPECT_TRUE(p.W<QCheckBox>("RdrChannel1CheckBox")->isChecked());
    EXPECT_FALSE(p.W<QCheckBox>("RdrChannel2CheckBox")->isChecked());
    EXPECT_FALSE(p.W<QCheckBox>("SystemLogCheckBox")->isChecked());
    EXPECT_FALSE(p.W<QCheckBox>("AltServerFetchCheckBox")->isChecked());
}

// Checks what switching tabs toggles. It also checks that the open state of OptionsGroup chosen on
// tab 1 survives a visit to tab 0, where the group is forced closed and disabled.
TEST(WindowLayout, TabChangesSetUpGroupsGridAndMenu) {
    FormProbe p;
    // This line must be gone after the switch, which shows that a tab change clears the log pane.
    p.memo()->Add("старая строка");
    // Cleared first, so the assertion below can only pass if setTab itself raised the global stop
    // flag.
    StopAll = false;
    // Open "Параметры" on tab 1 by hand: a later visit of tab 1 keeps it open.
    p.setTab(1);
    EXPECT_TRUE(StopAll.load()) << "a tab change stops whatever runs";
    EXPECT_EQ(p.header(), kTab1Headers);
    EXPECT_TRUE(p.log().isEmpty());
    for (const char* name : {"ServerImportButton", "ServerEdit", "ServerLoginEdit", "ServerPasswordEdit"})
        EXPECT_TRUE(p.W<QWidget>(name)->isEnabled()) << name;
    ExpectGroups(p, {{"SearchGroup", true, true},
                     {"CntrFirmwareGroup", true, true},
                     {"RdrFirmwareGroup", false, true},
                     {"OptionsGroup", false, true},
                     {"NetSettingsGroup", false, false}});
    // Tab 1 turns on the custom menu and enables the reboot command; the switch back to tab 0
    // below turns both off again.
    EXPECT_EQ(p.grid()->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(p.W<QAction>("RebootControllersMenuItem")->isEnabled());
    // Opened by hand while on tab 1. Tab 0 then closes it, and the return to tab 1 must show it
    // open again.
    p.W<TGroupBarGroup>("OptionsGroup")->SetOpened(true);

    p.setTab(0);
    EXPECT_EQ(p.header(), kTab0Headers);
    ExpectGroups(p, {{"CntrFirmwareGroup", false, false}, {"RdrFirmwareGroup", false, false},
                     {"OptionsGroup", false, false}, {"NetSettingsGroup", true, true}});
    EXPECT_EQ(p.grid()->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_FALSE(p.W<QAction>("RebootControllersMenuItem")->isEnabled());

    // Set open again while tab 0 keeps it disabled. After returning to tab 1 it must be open,
    // while RdrFirmwareGroup, never opened by hand, stays closed.
    p.W<TGroupBarGroup>("OptionsGroup")->SetOpened(true);
    p.setTab(1);
    ExpectGroups(p, {{"RdrFirmwareGroup", false, true}, {"OptionsGroup", true, true}});
}

// Separators are skipped, so only the captions and their order are compared. An added or reordered
// command fails the test, but an added separator does not.
TEST(WindowLayout, ContextMenuHoldsTheFirmwareTabCommands) {
    FormProbe p;
    auto* menu = p.W<QMenu>("GridMenu");
    QStringList items;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) items << a->text();
    EXPECT_EQ(items, (QStringList{"Обновить прошивку текущего контр.", "Обновить прошивку считывателей",
                                  "Запросить данные контроллеров", "Запросить данные считывателей",
                                  "Перезагрузить канал птания 1", "Перезагрузить канал птания 2",
                                  "Перезагрузить канал птания 3", "Перезагрузить канал птания 4",
                                  "Перезагрузить контроллеры"}));
}

// Keys A, B and C become rows 1 to 3 in key order. A has IsConv true, so row 1 shows "+" under
// Lan. B has hardware code 7 and gets an empty model. C has code 13 and gets "KCU-611-LP (STM)".
TEST(WindowLayout, FillGridOnFirmwareTab) {
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    d["A"] = Controller("10.0.0.5", "1", "5", true, "00-03-FF-00-00-01");
    d["B"] = Controller("10.0.0.5", "3", "7", false, "00-03-FF-00-00-03");
    d["C"] = Controller("10.0.0.6", "2", "13", false, "00-03-FF-00-00-02");
    p.form().FillGrid(d);
    ASSERT_EQ(p.dataRows(), 3);
    // The three reader-channel columns start empty; only boot-log status lines fill them.
    EXPECT_EQ(p.row(1), (QStringList{"", "+", "10.0.0.5", "1", "Вход 1", "KCU-412-LP", "00-03-FF-00-00-01",
                                     "Дверь", "5.3", "", "", ""}));
    EXPECT_EQ(p.cell("Версия", 2), "") << "hardware code 7 has no model name";
    EXPECT_EQ(p.cell("Lan", 2), "");
    EXPECT_EQ(p.cell("Версия", 3), "KCU-611-LP (STM)");
    // Grid rows count the header as row 0, so the data rows here are 1 to 3, and each starts with
    // an unchecked box in column 0.
    for (int r = 1; r <= 3; ++r) {
        EXPECT_TRUE(p.grid()->HasCheckBox(0, r));
        EXPECT_FALSE(p.checked(r));
    }
    EXPECT_FALSE(p.grid()->HasCheckBox(0, 0)) << "the header row has no check box";

    // A second fill replaces the rows.
    d.erase("A");
    // Refilling with two entries replaces the old rows rather than appending. B, now first in key
    // order, moves to row 1 with bus address 3.
    p.form().FillGrid(d);
    EXPECT_EQ(p.dataRows(), 2);
    EXPECT_EQ(p.cell("Адр. контр.", 1), "3");
}

// On tab 0 the record's mask, gateway and adapter strings appear as given, and hardware code 2
// becomes a model name. Tab 0 has no check-box column.
TEST(WindowLayout, FillGridOnNetworkTab) {
    FormProbe p;
    TControllerDict d;
    TControllerData a;
    a.Ip = "10.77.1.2";
    a.MASK = "255.255.255.0";
    a.GW = "10.77.1.1";
    a.Hw = "2";
    a.Fw = "2.5";
    a.Sid = "00-03-FF-12-34-56";
    a.Adapter = "10.77.1.1\\10.77.1.2";
    a.IsConv = true;
    d["123456"] = a;
    p.form().FillGrid(d);
    ASSERT_EQ(p.dataRows(), 1);
    EXPECT_EQ(p.row(1), (QStringList{"10.77.1.2", "255.255.255.0", "10.77.1.1", "KCU-412-LP",
                                     "00-03-FF-12-34-56", "2.5", "10.77.1.1\\10.77.1.2"}));
    EXPECT_FALSE(p.grid()->HasCheckBox(0, 1));
}

// Model names are looked up by the exact code text. Several codes share a model, and codes 10 to
// 13 are the STM variants. A leading zero or blank, an empty code, and codes 7, 14 and 255 all
// give an empty name.
TEST(WindowLayout, ModelNames) {
    const std::pair<const char*, const char*> table[] = {
        {"0", "KCU-411-LP"}, {"1", "KCU-411-LP"}, {"2", "KCU-412-LP"}, {"5", "KCU-412-LP"},
        {"3", "PNB"}, {"4", "KCU-415-LP"}, {"6", "KCU-611-LP"}, {"10", "KCU-411-LP (STM)"},
        {"11", "KCU-412-LP (STM)"}, {"12", "KCU-415-LP (STM)"}, {"13", "KCU-611-LP (STM)"},
        {"7", ""}, {"", ""}, {"05", ""}, {" 1", ""}, {"14", ""}, {"255", ""}};
    for (auto [code, model] : table)
        EXPECT_EQ(TControllerForm::ControllerModelName(code), QString::fromUtf8(model)) << code;
}

// Boot-log lines of the form &ip&bus&text update the grid row with that address and bus. Other
// non-empty lines go to the log pane.
TEST(WindowLayout, StatusLinesUpdateRows) {
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    d["1"] = Controller("192.168.0.5", "3", "1", true, "00-03-FF-00-00-01");
    // Rows 1 and 2 share the IP and bus 3, so a status line for bus 3 has two matching rows.
    d["2"] = Controller("192.168.0.5", "3", "1", false, "00-03-FF-00-00-02");  // same address twice
    d["3"] = Controller("192.168.0.5", "4", "1", false, "00-03-FF-00-00-03");
    p.form().FillGrid(d);
    // Rows 1 and 3 are checked so the cases can show which status texts clear the selection.
    p.check(1);
    p.check(3);

    struct Case {
        const char* line;
        int row;
        const char* column;
        const char* expect;
        bool checkedAfter;
    };
    // Cases run in order and build on each other. Text starting with _0, _1 or _2 fills Канал
    // RBus1 to RBus3, while an underscore followed by another digit or by nothing changes nothing,
    // so the firmware column keeps 40%. Any other text goes to the firmware column. Exactly
    // "Завершено" unchecks the row, but "Завершено c ошибкой" does not. Blanks around the IP and
    // an empty field between separators are tolerated. An unknown IP leaves every row unchanged.
    const Case cases[] = {
        {"&192.168.0.5&3&40%", 1, "Прошивка", "40%", true},
        {"&192.168.0.5&3&_1Завершено", 1, "Канал RBus2", "Завершено", true},
        {"&192.168.0.5&3&_0Ожидает прошивки", 1, "Канал RBus1", "Ожидает прошивки", true},
        {"&192.168.0.5&3&_2ERROR MODEL", 1, "Канал RBus3", "ERROR MODEL", true},
        {"& 192.168.0.5&&4& Завершено c ошибкой", 3, "Прошивка", "Завершено c ошибкой", true},
        {"&192.168.0.5&3&_7чужой канал", 1, "Прошивка", "40%", true},
        {"&192.168.0.5&3&_", 1, "Прошивка", "40%", true},
        {"&192.168.0.5&3&Завершено", 1, "Прошивка", "Завершено", false},
        {"&192.168.0.5&4&Завершено", 3, "Прошивка", "Завершено", false},
        {"&192.168.0.9&3&99%", 1, "Прошивка", "Завершено", false},
    };
    for (const Case& c : cases) {
        p.form().OnBootLog(c.line);
        EXPECT_EQ(p.cell(QString::fromUtf8(c.column), c.row), QString::fromUtf8(c.expect)) << c.line;
        EXPECT_EQ(p.checked(c.row), c.checkedAfter) << c.line;
    }
    EXPECT_EQ(p.cell("Прошивка", 2), "5.3") << "only the first row of an address is updated";
    EXPECT_TRUE(p.log().isEmpty()) << "status lines never reach the log pane";

    // The empty line adds nothing to the log; the next two are plain messages and appear in order.
    p.form().OnBootLog("");
    p.form().OnBootLog("Поиск завершен");
    p.form().OnBootLog("Вторая строка");
    EXPECT_EQ(p.log(), (QStringList{"Поиск завершен", "Вторая строка"}));

    // A double click on the log pane empties it.
    QWidget* vp = p.memo()->viewport();
    // The double click goes to the viewport, which is the widget that receives mouse events in a
    // scroll area.
    QTest::mouseDClick(vp, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(p.log().isEmpty());
}

// OnBootProgress takes parts done, status text and total parts. A negative count or total keeps
// the previous value, and a text of exactly one blank keeps the previous status. For example, 1 of
// 4 gives 25 percent, then 2 with total -1 keeps 4 and gives 50.
TEST(WindowLayout, ProgressConvention) {
    FormProbe p;
    p.form().OnBootProgress(1, "Ищем на интерфейсе: 10.77.1.1", 4);
    EXPECT_EQ(p.progress()->TotalParts(), 4);
    EXPECT_EQ(p.progress()->PartsComplete(), 1);
    EXPECT_EQ(p.progress()->Percent(), 25);
    EXPECT_EQ(p.status(), "Ищем на интерфейсе: 10.77.1.1");
    p.form().OnBootProgress(2, " ", -1);
    EXPECT_EQ(p.progress()->TotalParts(), 4);
    EXPECT_EQ(p.progress()->PartsComplete(), 2);
    EXPECT_EQ(p.progress()->Percent(), 50);
    EXPECT_EQ(p.status(), "Ищем на интерфейсе: 10.77.1.1");
    p.form().OnBootProgress(-1, "  ", -1);
    EXPECT_EQ(p.progress()->PartsComplete(), 2);
    EXPECT_EQ(p.status(), "  ") << "only exactly one blank keeps the text";
    // All zeros and an empty text reset the bar and the status, the state a finished search leaves
    // behind.
    p.form().OnBootProgress(0, "", 0);
    EXPECT_EQ(p.progress()->TotalParts(), 0);
    EXPECT_EQ(p.progress()->PartsComplete(), 0);
    EXPECT_EQ(p.progress()->Percent(), 0);
    EXPECT_EQ(p.status(), "");
}

// Screen readers (and black-box tests) see the grid as a table with column
// headers and the commands as buttons with their captions.
TEST(WindowLayout, ReachableThroughAccessibility) {
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    d["A"] = Controller("10.0.0.5", "1", "5", true, "00-03-FF-00-00-01");
    p.form().FillGrid(d);

    // The accessible table counts data rows only. One controller gives rowCount 1, and cellAt(0,
    // 2) is that row's IP cell, whose column header is tab 1's third caption.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(p.grid());
    ASSERT_NE(grid, nullptr);
    QAccessibleTableInterface* table = grid->tableInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->columnCount(), 12);
    EXPECT_EQ(table->rowCount(), 1);
    QAccessibleInterface* ipCell = table->cellAt(0, 2);
    ASSERT_NE(ipCell, nullptr);
    EXPECT_EQ(ipCell->text(QAccessible::Name), "10.0.0.5");
    QAccessibleTableCellInterface* tc = ipCell->tableCellInterface();
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(tc->columnHeaderCells().size(), 1);
    EXPECT_EQ(tc->columnHeaderCells().first()->text(QAccessible::Name), "IP контр.");
    QAccessibleInterface* box = table->cellAt(0, 0);
    ASSERT_NE(box, nullptr);
    // The check-box column is exposed as checkable, so assistive tools can toggle the selection.
    EXPECT_TRUE(box->state().checkable);

    QStringList buttons;
    // Recursively collects the captions of every button in the accessible tree. The depth cap of
    // 20 bounds the walk.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* i, int depth) {
        if (!i || depth > 20) return;
        if (i->role() == QAccessible::PushButton || i->role() == QAccessible::Button)
            buttons << i->text(QAccessible::Name);
        for (int k = 0; k < i->childCount(); ++k) walk(i->child(k), depth + 1);
    };
    // The walk starts at the window itself. Only the presence of each caption is checked, not the
    // order or the count.
    walk(QAccessible::queryAccessibleInterface(&p.form()), 0);
    for (const char* caption : {"Поиск по IP", "Поиск широковещательный", "Применить настройки",
                                "Прошить выбранные контроллеры", "Остановить все процессы", "Сохранить отчет",
                                "Отметить все", "Снять выделение у всех"})
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(caption))) << caption;
}

} // namespace window_layout_test
