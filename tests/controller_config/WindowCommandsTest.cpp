// Commands of the main window that need no device: editing the network
// settings in the grid, the operator errors of the settings and firmware
// commands, loading firmware files, selection and the HTML report.
#include "qt/DialogDriver.h"
#include "FormProbe.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleTableInterface>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

namespace window_commands_test {

using kvtest::Answer;
using kvtest::DialogDriver;
using kvtest::FormProbe;

namespace {

TControllerData Device(const std::string& ip, const std::string& sid) {
    TControllerData d;
    d.Ip = ip;
    d.MASK = "255.255.255.0";
    d.GW = "10.77.1.1";
    d.Hw = "2";
    d.Fw = "2.5";
    d.Sid = sid;
    d.Adapter = "10.77.1.1\\" + ip;
    d.IsConv = true;
    return d;
}

// Builds a firmware-tab record whose Sid ends in the bus number ("4" gives "00-03-FF-00-00-4").
// lan goes into IsConv, which the tests use to make LAN and non-LAN rows. Fw is always "5.3", so a
// firmware column still reading "5.3" shows that nothing was flashed.
TControllerData Controller(const std::string& ip, const std::string& bus, bool lan,
                           const std::string& name = "") {
    TControllerData d;
    d.Ip = ip;
    d.BusAdr = bus;
    d.IsConv = lan;
    d.Hw = "12";
    d.Fw = "5.3";
    d.Sid = "00-03-FF-00-00-" + bus;
    d.TypeAp = "Дверь";
    d.ContrName = name;
    return d;
}

void FillNetworkTab(FormProbe& p) {
    TControllerDict d;
    d["123456"] = Device("10.77.1.2", "00-03-FF-12-34-56");
    d["AABBCC"] = Device("10.77.1.3", "00-03-FF-AA-BB-CC");
    p.form().FillGrid(d);
}

// The grid's open cell editor, or null.
QLineEdit* OpenEditor(FormProbe& p) {
    // Deferred deletions are flushed first, so an editor that was just closed and is waiting to be
    // deleted is gone and cannot be found. The visibility check then skips any hidden editor that
    // is still left.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QLineEdit* e : p.grid()->viewport()->findChildren<QLineEdit*>())
        if (e->isVisible()) return e;
    return nullptr;
}

// Types into a cell through the grid's own editor and ends the edit with Enter.
void EditCell(FormProbe& p, int col, int row, const QString& typed, bool clearFirst = true) {
    TAdvStringGrid* g = p.grid();
    // The probe counts the header as row 0, but setCurrentCell takes 0-based data rows, hence row
    // - 1: data row 1 becomes current row 0.
    g->setCurrentCell(row - 1, col);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_F2);  // opens the editor where the grid allows one
    QApplication::processEvents();
    QLineEdit* ed = OpenEditor(p);
    // An ASSERT here only leaves this helper; the calling test goes on, so callers check the cell
    // afterwards.
    ASSERT_NE(ed, nullptr) << "no editor opened";
    // Clearing is select-all then Backspace. With clearFirst false the typed text goes in at the
    // cursor, next to the old text.
    if (clearFirst) ed->selectAll();
    if (clearFirst) QTest::keyClick(ed, Qt::Key_Backspace);
    QTest::keyClicks(ed, typed);
    QTest::keyClick(ed, Qt::Key_Return);
    kvtest::Pump(50);  // the end of the edit is handled from the event loop
}

// Opens the editor the same way EditCell does, but leaves it with Escape so nothing is committed.
// Returns whether a visible editor appeared.
bool EditorOpens(FormProbe& p, int col, int row) {
    TAdvStringGrid* g = p.grid();
    g->setCurrentCell(row - 1, col);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_F2);
    QApplication::processEvents();
    QLineEdit* ed = OpenEditor(p);
    if (ed) QTest::keyClick(ed, Qt::Key_Escape);
    QApplication::processEvents();
    return ed != nullptr;
}

// The colour expected on a row once an edit has been recorded; a row that is not marked has an
// invalid RowColor.
const QColor kSkyBlue(166, 202, 240);

// A file that fails to open only fails the test; its path is still returned. The number of bytes
// written is not checked.
QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Network settings editing

TEST(WindowSettings, OnlyAddressMaskAndGatewayOfTheNetworkTabAreEditable) {
    FormProbe p;
    FillNetworkTab(p);
    // Of the 7 network columns only 0, 1 and 2 may open an editor.
    for (int c = 0; c < 7; ++c) EXPECT_EQ(EditorOpens(p, c, 1), c <= 2) << "column " << c;
    p.setTab(1);
    TControllerDict d;
    d["1"] = Controller("10.77.1.2", "1", true);
    p.form().FillGrid(d);
    // After the tab change and a refill with a firmware row, none of the 12 columns opens an
    // editor.
    for (int c = 0; c < 12; ++c) EXPECT_FALSE(EditorOpens(p, c, 1)) << "firmware tab column " << c;
}

TEST(WindowSettings, InvalidTextsAreRefusedAndTheCellComesBack) {
    FormProbe p;
    FillNetworkTab(p);
    // The cases cover an octet over 255, three parts, a leading zero, an all-zero mask and
    // gateway, a trailing dot, a gateway octet of 256 and an empty part.
    const struct {
        int col;
        const char* text;
    } cases[] = {{0, "256.1.1.1"}, {0, "1.2.3"}, {0, "01.2.3.4"}, {1, "0.0.0.0"}, {2, "0.0.0.0"},
                 {0, "1.2.3.4."}, {2, "10.77.1.256"}, {1, "1..2.3"}};
    for (const auto& c : cases) {
        // Each case gets its own driver, so the box count starts at zero and its single box is
        // answered with OK.
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("OK"));
        // Kept so the test can check that the refused text was put back.
        const QString before = p.grid()->Cells(c.col, 1);
        EditCell(p, c.col, 1, QString::fromUtf8(c.text));
        // The box is waited for because the end of the edit is handled from the event loop.
        ASSERT_TRUE(dlg.waitForBoxes(1)) << c.text;
        EXPECT_EQ(dlg.seen()[0].text, "Неверный формат IP адреса") << c.text;
        EXPECT_EQ(p.grid()->Cells(c.col, 1), before) << c.text;
        // No colour means the refused edit was not recorded.
        EXPECT_FALSE(p.grid()->RowColor(1).isValid()) << c.text;
    }
    // Nothing was recorded.
    EXPECT_EQ(kvtest::OnlyBox([&] { p.click("ApplySettingsButton"); }), "Ни у одного контроллера настройки не менялись");
}

TEST(WindowSettings, OnlyDigitsAndDotsCanBeTyped) {
    FormProbe p;
    FillNetworkTab(p);
    DialogDriver dlg;
    EditCell(p, 0, 1, "1x0.7 7,.1;.9a");
    EXPECT_EQ(p.grid()->Cells(0, 1), "10.77.1.9");
    EXPECT_TRUE(dlg.seen().empty());
    EXPECT_EQ(p.grid()->RowColor(1), kSkyBlue);
}

TEST(WindowSettings, UnchangedOrEmptiedCellsRecordNothing) {
    FormProbe p;
    FillNetworkTab(p);
    DialogDriver dlg;
    // Typing the same address again is not a change, so the row stays unmarked.
    EditCell(p, 0, 2, "10.77.1.3");  // the same text again
    EXPECT_FALSE(p.grid()->RowColor(2).isValid());
    // An emptied cell stays empty and unmarked, without a box.
    EditCell(p, 1, 2, "");  // emptied
    EXPECT_EQ(p.grid()->Cells(1, 2), "");
    EXPECT_FALSE(p.grid()->RowColor(2).isValid());
    EXPECT_TRUE(dlg.seen().empty());
    // A later edit of that row checks only its own cell and is recorded;
    // sending refuses the row for its empty mask, and says so.
    EditCell(p, 0, 2, "10.77.1.33");
    // The empty mask of this row draws no box at edit time, because only the edited address cell
    // is checked.
    EXPECT_TRUE(dlg.seen().empty());
    EXPECT_EQ(p.grid()->RowColor(2), QColor(166, 202, 240));
    // Apply refuses the row that has an empty mask and names it by Sid, with one box answered OK.
    dlg.answerNext(Answer::Press("OK"));
    p.click("ApplySettingsButton");
    ASSERT_EQ(dlg.seen().size(), 1u);
    EXPECT_EQ(dlg.seen()[0].text, "У контроллера 00-03-FF-AA-BB-CC не заполнена маска. Настройки не отправлены");
}

TEST(WindowSettings, AChangeColoursTheRow) {
    FormProbe p;
    FillNetworkTab(p);
    DialogDriver dlg;
    // Edits the gateway of data row 1.
    EditCell(p, 2, 1, "10.77.1.254");
    EXPECT_EQ(p.grid()->Cells(2, 1), "10.77.1.254");
    // item() takes 0-based data rows, so item(0, c) is data row 1. All 7 cells are coloured, not
    // only the edited one.
    for (int c = 0; c < 7; ++c) EXPECT_EQ(p.grid()->item(0, c)->background().color(), kSkyBlue) << c;
    EXPECT_FALSE(p.grid()->RowColor(2).isValid());
    EXPECT_TRUE(dlg.seen().empty());
    // A search or tab change rebuilds the grid without marking.
    p.setTab(1);
    p.setTab(0);
    FillNetworkTab(p);
    EXPECT_FALSE(p.grid()->RowColor(1).isValid());
}

// The grid through accessibility: while a cell is edited its editor is part
// of the tree (and the grid's focus child), and an edited row says that it
// is edited, not only by its colour.
TEST(WindowSettings, EditorAndEditedRowsThroughAccessibility) {
    FormProbe p;
    FillNetworkTab(p);
    TAdvStringGrid* g = p.grid();
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(g);
    ASSERT_NE(grid, nullptr);
    QAccessibleTableInterface* table = grid->tableInterface();
    ASSERT_NE(table, nullptr);
    // The table interface counts data rows from 0, so its row 0 is data row 1. It has no
    // description before any edit.
    EXPECT_EQ(table->rowDescription(0), "");

    g->setCurrentCell(0, 0);
    g->setFocus();
    QTest::keyClick(g, Qt::Key_F2);
    QApplication::processEvents();
    QLineEdit* ed = OpenEditor(p);
    ASSERT_NE(ed, nullptr);
    // Reachable from the window down, as a screen reader walks the tree.
    QAccessibleInterface* found = nullptr;
    // Depth-first search from the window down, limited to depth 25, that stops as soon as the
    // editor's node is found.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* i, int depth) {
        if (!i || found || depth > 25) return;
        if (i->object() == ed) found = i;
        for (int k = 0; k < i->childCount() && !found; ++k) walk(i->child(k), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(&p.form()), 0);
    ASSERT_NE(found, nullptr) << "the open editor is not in the accessibility tree";
    EXPECT_EQ(found->role(), QAccessible::EditableText);
    // The editor is named after its column's header caption.
    EXPECT_EQ(found->text(QAccessible::Name), "IP контр.");
    ASSERT_NE(grid->focusChild(), nullptr);
    EXPECT_EQ(grid->focusChild()->object(), ed);
    // Edited through it.
    found->setText(QAccessible::Value, QStringLiteral("10.77.1.9"));
    QTest::keyClick(ed, Qt::Key_Return);
    kvtest::Pump(50);
    EXPECT_EQ(g->Cells(0, 1), "10.77.1.9");
    // Cell (0, 3) was not edited, yet it carries the row's description; the description is on the
    // row's cells, not only the edited one.
    EXPECT_EQ(table->rowDescription(0), "Изменено");
    EXPECT_EQ(table->cellAt(0, 3)->text(QAccessible::Description), "Изменено");
    EXPECT_EQ(table->rowDescription(1), "");
    EXPECT_EQ(table->cellAt(1, 3)->text(QAccessible::Description), "");
    // 7 columns times 3 rows of children. Any extra child would mean the closed editor was still
    // in the tree.
    EXPECT_EQ(grid->childCount(), 7 * 3) << "no editor once the edit has ended";
}

// The check-box cells of the firmware tab toggle with Space (which the
// digit filter of the editable cells does not hold back) and through
// accessibility's toggle action.
TEST(WindowSelection, CheckBoxCellsToggleFromKeyboardAndAccessibility) {
    // Each way of toggling runs on a fresh probe and grid.
    struct Case {
        const char* name;
        std::function<void(FormProbe&, int row)> toggle;
    };
    const Case cases[] = {
        {"Space key",
         [](FormProbe& p, int row) {
             // Column 0 holds the check boxes; row - 1 turns the probe's row into the grid's
             // 0-based data row.
             p.grid()->setCurrentCell(row - 1, 0);
             p.grid()->setFocus();
             QTest::keyClick(p.grid(), Qt::Key_Space);
         }},
        {"accessibility's toggle action",
         [](FormProbe& p, int row) {
             QAccessibleInterface* cell =
                 QAccessible::queryAccessibleInterface(p.grid())->tableInterface()->cellAt(row - 1, 0);
             ASSERT_NE(cell, nullptr);
             ASSERT_NE(cell->actionInterface(), nullptr);
             EXPECT_TRUE(cell->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
             cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormProbe p;
        p.setTab(1);
        TControllerDict d;
        d["1"] = Controller("10.77.1.2", "1", true);
        d["2"] = Controller("10.77.1.2", "2", false);
        p.form().FillGrid(d);
        // Only row 2 (bus "2", not LAN) is toggled, so row 1 must stay unchecked.
        c.toggle(p, 2);
        QApplication::processEvents();
        EXPECT_FALSE(p.checked(1));
        EXPECT_TRUE(p.checked(2));
        // cellAt(1, 0) is data row 2's check-box cell.
        QAccessibleInterface* cell = QAccessible::queryAccessibleInterface(p.grid())->tableInterface()->cellAt(1, 0);
        EXPECT_TRUE(cell->state().checkable);
        EXPECT_TRUE(cell->state().checked);
        // A second toggle of the same row unchecks it.
        c.toggle(p, 2);
        QApplication::processEvents();
        EXPECT_FALSE(p.checked(2));
    }
}

// ---------------------------------------------------------------------------
// Firmware commands: operator errors

TEST(WindowFirmware, FlashWithoutImageIsRefused) {
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    d["1"] = Controller("10.77.1.2", "1", true);
    p.form().FillGrid(d);
    // A checked row and a current row are both set, so every command gets past selection and stops
    // at the missing image.
    p.check(1);
    p.grid()->setCurrentCell(0, 2);
    // run triggers the name if it is a menu action and clicks it otherwise; each command must show
    // exactly one box.
    for (const char* cmd : {"FlashCheckedButton", "FlashCheckedReadersButton", "FlashCurrentMenuItem", "FlashCurrentReadersMenuItem"}) {
        EXPECT_EQ(kvtest::OnlyBox([&] { p.run(cmd); }), "Прошивка не загружена") << cmd;
    }
    // The firmware column still shows the record's "5.3", so nothing was flashed.
    EXPECT_EQ(p.cell("Прошивка", 1), "5.3");
}

TEST(WindowFirmware, NothingSelectedIsRefused) {
    QTemporaryDir dir;
    const QString cntr = WriteFile(dir, "cntr.bin", QByteArray(260, '\x11'));
    const QString rdr = WriteFile(dir, "rdr.bin", QByteArray(100, '\x22'));
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    d["1"] = Controller("10.77.1.2", "1", true);
    d["2"] = Controller("10.77.1.2", "4", false);
    p.form().FillGrid(d);
    // Answers the two open dialogs in order: the controller image first, then the reader image.
    kvtest::FileChooser chooser({cntr, rdr});
    p.click("LoadCntrFirmwareButton");
    p.click("LoadRdrFirmwareButton");
    // The edits show only the file name, not the temporary path.
    EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "cntr.bin");
    EXPECT_EQ(p.W<QLineEdit>("RdrFirmwareFileEdit")->text(), "rdr.bin");
    EXPECT_FALSE(p.W<QLineEdit>("CntrFirmwareDateEdit")->text().isEmpty());
    // The filter handed to the first dialog.
    EXPECT_EQ(chooser.filters.value(0), "*.bin|*.bin");
    {
        // No row is checked yet.
        EXPECT_EQ(kvtest::OnlyBox([&] { p.click("FlashCheckedButton"); }), "Не выбран ни один контроллер");
    }
    {
        // Reader flash of a checked row that is not on the LAN: the notice,
        // then nothing to flash.
        p.check(2);
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("OK"));
        dlg.answerNext(Answer::Press("OK"));
        p.click("FlashCheckedReadersButton");
        ASSERT_EQ(dlg.seen().size(), 2u);
        EXPECT_EQ(dlg.seen()[0].text,
                  "Данный функционал работает только для контроллеров подключенных по LAN с прошивкой 5.3 и старше");
        EXPECT_EQ(dlg.seen()[1].text, "Не выбран ни один контроллер");
        // The reader channel column of that row stays empty.
        EXPECT_EQ(p.cell("Канал RBus1", 2), "");
    }
    {
        // The reader command of the current row needs a LAN row.
        p.grid()->setCurrentCell(1, 2);
        EXPECT_EQ(kvtest::OnlyBox([&] { p.trigger("FlashCurrentReadersMenuItem"); }), "Данный функционал работает только для контроллеров подключенных по LAN");
    }
    {
        // Without any reader channel the reader image is never handed out.
        p.W<QCheckBox>("RdrChannel0CheckBox")->setChecked(false);
        p.W<QCheckBox>("RdrChannel1CheckBox")->setChecked(false);
        p.check(1);
        p.grid()->setCurrentCell(0, 2);
        for (const char* cmd : {"FlashCheckedReadersButton", "FlashCurrentReadersMenuItem"}) {
            EXPECT_EQ(kvtest::OnlyBox([&] { p.run(cmd); }), "Не выбран ни один канал считывателей") << cmd;
        }
        EXPECT_EQ(p.cell("Прошивка", 1), "5.3");
        // No worker was started by any of the refusals.
        EXPECT_EQ(p.form().RunningWorkers(), 0);
    }
}

TEST(WindowFirmware, CurrentRowCommandsNeedADataRow) {
    QTemporaryDir dir;
    const QString cntr = WriteFile(dir, "cntr.bin", QByteArray(260, '\x11'));
    FormProbe p;
    // FillGrid is never called, so the firmware tab has no data row for the current-row commands.
    p.setTab(1);
    kvtest::FileChooser chooser({cntr});
    p.click("LoadCntrFirmwareButton");
    DialogDriver dlg;
    dlg.answerNext(Answer::Press("OK"));
    p.trigger("FlashCurrentMenuItem");
    p.trigger("FlashCurrentReadersMenuItem");
    EXPECT_TRUE(dlg.seen().size() == 1u && dlg.seen()[0].text == "Прошивка не загружена")
        << "only the reader command, which has no image, says anything";
    EXPECT_EQ(p.form().RunningWorkers(), 0);
}

TEST(WindowFirmware, AFailedLoadKeepsTheImageBefore) {
    QTemporaryDir dir;
    const QString good = WriteFile(dir, "good.bin", QByteArray(300, '\x33'));
    // big is one byte longer than max; max is expected to load and big to be refused.
    const QString big = WriteFile(dir, "big.bin", QByteArray(196608 + 5, '\x44'));
    const QString max = WriteFile(dir, "max.bin", QByteArray(196608 + 4, '\x55'));
    FormProbe p;
    p.setTab(1);
    // Five dialogs are answered in order: good, big, a path that does not exist, an empty text
    // that cancels, then max.
    kvtest::FileChooser chooser({good, big, dir.filePath("missing.bin"), QString(), max});
    p.click("LoadCntrFirmwareButton");
    EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "good.bin");
    // Kept to show that a failed load leaves the date of the earlier image.
    const QString date = p.W<QLineEdit>("CntrFirmwareDateEdit")->text();
    {
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("OK"));
        p.click("LoadCntrFirmwareButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
        EXPECT_TRUE(dlg.seen()[0].text.contains("слишком большой")) << dlg.seen()[0].text.toStdString();
        EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "good.bin");
    }
    {
        DialogDriver dlg;
        dlg.answerNext(Answer::Press("OK"));
        p.click("LoadCntrFirmwareButton");
        ASSERT_EQ(dlg.seen().size(), 1u);
        EXPECT_TRUE(dlg.seen()[0].text.contains("missing.bin"));
        EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "good.bin");
        EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareDateEdit")->text(), date);
    }
    p.click("LoadCntrFirmwareButton");  // cancelled: nothing changes
    EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "good.bin");
    // initialDirs.value(3) is the fourth dialog, the cancelled one; it opens in good's folder
    // because the failed loads did not change the last file.
    EXPECT_EQ(chooser.initialDirs.value(3), QFileInfo(good).absolutePath())
        << "the dialog opens in the folder of the last file";
    p.click("LoadCntrFirmwareButton");  // the largest image a controller takes
    EXPECT_EQ(p.W<QLineEdit>("CntrFirmwareFileEdit")->text(), "max.bin");
}

// The real open dialog, driven as the operator would: choose the file, OK.
TEST(WindowFirmware, LoadsThroughTheOpenDialog) {
    QTemporaryDir dir;
    const QString file = WriteFile(dir, "reader_v2.bin", QByteArray(64, '\x01'));
    // A file that is not .bin sits next to the image in the folder.
    WriteFile(dir, "notes.txt", "x");
    FormProbe p;
    p.setTab(1);
    QStringList listed;
    int attempts = 0;
    QTimer answer;
    // The dialog reads its folder on a thread of its own: keep choosing the
    // file until the dialog takes it (and give up instead of hanging).
    QObject::connect(&answer, &QTimer::timeout, [&] {
        // Until the dialog is shown there is no modal widget, and the tick does nothing.
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dlg) return;
        // 200 attempts at 25 ms is about five seconds. Rejecting the dialog lets the blocked click
        // return, so the test fails instead of hanging.
        if (++attempts > 200) {
            ADD_FAILURE() << "the open dialog did not take the file";
            dlg->reject();
            return;
        }
        EXPECT_EQ(dlg->objectName(), "FirmwareOpenDialog");
        listed = dlg->nameFilters();
        // Type the whole path into the file name edit and press Enter.
        auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
        // This ASSERT only leaves the lambda for this tick.
        ASSERT_NE(name, nullptr);
        name->setText(file);
        QTest::keyClick(name, Qt::Key_Return);
    });
    answer.start(25);
    // The click blocks inside the dialog while the timer keeps firing from its event loop.
    p.click("LoadRdrFirmwareButton");
    EXPECT_EQ(p.W<QLineEdit>("RdrFirmwareFileEdit")->text(), "reader_v2.bin");
    EXPECT_EQ(listed, QStringList{"*.bin"});
}

// ---------------------------------------------------------------------------
// Selection and report

TEST(WindowSelection, CheckAllAndClearAll) {
    FormProbe p;
    // On an empty grid the command has no effect.
    p.click("CheckAllButton");  // no rows, no check boxes: nothing happens
    FillNetworkTab(p);
    p.click("CheckAllButton");
    // Network rows have no check box, so there is nothing to check.
    EXPECT_FALSE(p.grid()->HasCheckBox(0, 1));
    p.setTab(1);
    // After the tab change the grid has no data rows, and the command again has no effect.
    p.click("CheckAllButton");
    EXPECT_EQ(p.dataRows(), 0);
    TControllerDict d;
    // Only the first of the four controllers is on the LAN; both commands act on every row
    // regardless.
    for (int i = 1; i <= 4; ++i) d[std::to_string(i)] = Controller("10.77.1.2", std::to_string(i), i == 1);
    p.form().FillGrid(d);
    p.click("CheckAllButton");
    for (int r = 1; r <= 4; ++r) EXPECT_TRUE(p.checked(r));
    p.click("UncheckAllButton");
    for (int r = 1; r <= 4; ++r) EXPECT_FALSE(p.checked(r));
}

TEST(WindowSelection, StopRaisesTheFlagAndLeavesItRaised) {
    FormProbe p;
    // StopAll is global and outlives a probe, so it is lowered first.
    StopAll = false;
    p.click("StopAllButton");
    EXPECT_TRUE(StopAll.load());
    // Letting the event loop run shows that nothing lowers the flag again by itself.
    kvtest::Pump(20);
    EXPECT_TRUE(StopAll.load());
}

namespace {
// The rows of the one table of a report: cells as text, entities decoded.
std::vector<QStringList> ReportTable(const QString& html, int& tables) {
    // Counted by the opening tag, so a report appended to the old one would show 2.
    tables = html.count(QStringLiteral("<table"));
    std::vector<QStringList> rows;
    // Non-greedy captures that match across line breaks, so each row and each cell ends at its own
    // closing tag.
    static const QRegularExpression rowRe(QStringLiteral("<tr[^>]*>(.*?)</tr>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression cellRe(QStringLiteral("<t[dh][^>]*>(.*?)</t[dh]>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    for (auto m = rowRe.globalMatch(html); m.hasNext();) {
        const QString tr = m.next().captured(1);
        QStringList cells;
        for (auto c = cellRe.globalMatch(tr); c.hasNext();) {
            QString t = c.next().captured(1);
            // A '<' left in a cell means markup that was not escaped.
            EXPECT_FALSE(t.contains('<')) << "markup inside a cell: " << t.toStdString();
            t.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&#39;", "'");
            // &amp; is decoded last, so an escaped "&amp;lt;" turns into "&lt;" and not into "<".
            t.replace("&amp;", "&");
            cells << t;
        }
        rows.push_back(cells);
    }
    return rows;
}
}  // namespace

TEST(WindowReport, SavesTheGridAsOneEscapedTableAndOpensIt) {
    FormProbe p;
    p.setTab(1);
    TControllerDict d;
    // Names with tags, quotes, an ampersand and a script are used to check escaping.
    d["1"] = Controller("10.77.1.2", "1", true, "Проходная <b>главная</b> & \"склад\"");
    d["2"] = Controller("10.77.1.2", "7", false, "<script>alert(1)</script>");
    d["3"] = Controller("10.77.2.2", "3", false, "Ворота 'север'");
    QStringList opened;
    // Records the file the report would be opened with instead of opening it.
    SetDefaultHandlerOpener([&](const QUrl& u) { opened << u.toLocalFile(); });
    const QString file = QDir(QCoreApplication::applicationDirPath()).filePath("ControllerConfigLog.html");
    // Removes an old report so the first round reads a fresh file.
    QFile::remove(file);
    // The second round runs after row "3" is erased; the file must hold one table that matches the
    // smaller grid.
    for (int round = 0; round < 2; ++round) {
        p.form().FillGrid(d);
        p.form().OnBootLog("&10.77.1.2&7&Завершено c ошибкой");
        p.click("SaveReportButton");
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << round;
        const QByteArray raw = f.readAll();
        // The three-byte mark is checked and then cut off before decoding.
        ASSERT_TRUE(raw.startsWith("\xEF\xBB\xBF")) << "UTF-8 with a byte-order mark";
        const QString html = QString::fromUtf8(raw.mid(3));
        int tables = 0;
        const std::vector<QStringList> rows = ReportTable(html, tables);
        EXPECT_EQ(tables, 1) << "replaced, not appended";
        EXPECT_FALSE(html.contains("<script>"));
        EXPECT_FALSE(html.contains("<b>"));
        // One report row for the header plus one for each data row.
        ASSERT_EQ(rows.size(), size_t(p.dataRows() + 1));
        EXPECT_EQ(rows[0], p.header());
        for (int r = 1; r <= p.dataRows(); ++r) EXPECT_EQ(rows[r], p.row(r)) << r;
        EXPECT_EQ(rows[1][4], "Проходная <b>главная</b> & \"склад\"");
        EXPECT_EQ(rows[2][8], "Завершено c ошибкой");
        // The next save sees a changed grid.
        d.erase("3");
    }
    SetDefaultHandlerOpener(nullptr);
    // One open for each save, both on the same file.
    EXPECT_EQ(opened, (QStringList{file, file}));
    QFile::remove(file);
}

} // namespace window_commands_test
