// The window components and the window-thread hand-over both tools build on.
#include "FormProbe.h"
#include "GridAccessible.h"
#include "Synchronizer.h"
#include "qt/AccessibilityRecorder.h"

#include <QAccessibleTableInterface>

#include <QThread>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace window_widgets_test {

using namespace std::chrono_literals;

// A worker makes 50 calls in a row while the window thread waits in PumpUntil below, so each call
// must run on the thread that started the test and return only after it has run; order then shows
// the calls ran one at a time in the order made, 0 to 49.
TEST(Synchronizer, RunsOnTheWindowThreadAndBlocksTheCaller) {
    TSynchronizer sync;
    std::atomic<int> done{0};
    std::vector<int> order;  // written on the window thread only
    QThread* windowThread = QThread::currentThread();
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            bool ranOnWindow = false;
            // The lambda captures the loop's locals by reference, which depends on Synchronize not
            // returning before the lambda has run on the window thread.
            sync.Synchronize([&] {
                ranOnWindow = QThread::currentThread() == windowThread;
                order.push_back(i);
            });
            EXPECT_TRUE(ranOnWindow) << i;  // visible here: the call has returned
        }
        // done is atomic because the worker writes it while the window thread reads it in the
        // PumpUntil predicate.
        done = 1;
    });
    // The window thread must keep handling events here; the worker's calls are queued to this
    // thread and would otherwise never run.
    ASSERT_TRUE(kvtest::PumpUntil([&] { return done.load() == 1; }, 5000));
    worker.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);

    // On the window thread itself nothing is queued, so the count is already 1 when Synchronize
    // returns, with no pumping.
    int direct = 0;
    sync.Synchronize([&] { ++direct; });
    EXPECT_EQ(direct, 1) << "called on the window thread it runs at once";
}

// An exception thrown inside the call on the window thread is carried back and thrown again in the
// worker, with its type and text unchanged.
TEST(Synchronizer, ExceptionsReachTheCaller) {
    TSynchronizer sync;
    std::atomic<bool> caught{false}, finished{false};
    std::thread worker([&] {
        try {
            sync.Synchronize([] { throw std::runtime_error("сбой"); });
        } catch (const std::runtime_error& e) {
            // Comparing what() shows that this exception's text arrived, not just some
            // runtime_error.
            caught = std::string(e.what()) == "сбой";
        }
        // finished is set whether or not anything was caught, so the wait ends either way and
        // caught alone carries the result.
        finished = true;
    });
    ASSERT_TRUE(kvtest::PumpUntil([&] { return finished.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(caught.load());
}

// Nothing pumps the window thread until after Shutdown, so all four workers stay blocked inside
// Synchronize.
TEST(Synchronizer, ShutdownReleasesWaitingCallsWithoutRunningThem) {
    TSynchronizer sync;
    constexpr int kWorkers = 4;
    std::atomic<int> waiting{0}, returned{0}, ran{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] {
            ++waiting;
            sync.Synchronize([&] { ++ran; });  // the window thread never pumps
            ++returned;
        });
    while (waiting.load() < kWorkers) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(returned.load(), 0) << "calls wait for the window thread";
    // Shutdown runs on the window thread and must wake every blocked caller, even though none of
    // their calls has run.
    sync.Shutdown();
    for (auto& w : workers) w.join();
    EXPECT_EQ(returned.load(), kWorkers);
    // processEvents delivers whatever is still queued, so ran staying 0 shows the released calls
    // were dropped, not just delayed.
    QApplication::processEvents();  // the queued calls must not run now
    EXPECT_EQ(ran.load(), 0);
    // Later calls return at once, from any thread.
    std::thread late([&] { sync.Synchronize([&] { ++ran; }); });
    late.join();
    // Before Shutdown a call from the window thread ran at once, as in the first test; after it,
    // even this call is skipped.
    sync.Synchronize([&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(sync.IsShutDown());
}

// text() keeps the typed characters while displayText() masks them, so six typed characters show
// as six stars.
TEST(Widgets, PasswordEditShowsAStarPerCharacter) {
    TAdvEdit e;
    e.show();
    QTest::keyClicks(&e, "secr3t");
    EXPECT_EQ(e.text(), "secr3t");
    EXPECT_EQ(e.displayText(), "******");
}

TEST(Widgets, IpEditTakesDottedAddressesOnly) {
    TAdvIPEdit e;
    e.show();
    const std::pair<const char*, const char*> typed[] = {
        {"10.0.0.50", "10.0.0.50"}, {"192.168.300.1", "192.168.30.1"}, {"1a2b.c3", "12.3"},
        {"1.2.3.4.5", "1.2.3.45"}, {"256", "25"}};
    for (auto [in, out] : typed) {
        e.clear();
        QTest::keyClicks(&e, in);
        EXPECT_EQ(e.IPAddress(), QString::fromLatin1(out)) << in;
    }
}

TEST(Widgets, GridCountsIncludeTheHeaderRow) {
    TAdvStringGrid g;
    g.SetColCount(3);
    // RowCount counts the header row 0, Qt's rowCount() counts data rows only, so a count of 4
    // gives 3.
    g.SetRowCount(4);
    EXPECT_EQ(g.RowCount(), 4);
    EXPECT_EQ(g.rowCount(), 3);
    // The grid's own methods take (column, row) with the header counted; text in row 0 is the
    // caption Qt shows as horizontal header data.
    g.SetCells(1, 0, "Заголовок");
    g.SetCells(1, 3, "последняя");
    g.AddCheckBox(0, 2, true);
    EXPECT_EQ(g.Cells(1, 0), "Заголовок");
    EXPECT_EQ(g.model()->headerData(1, Qt::Horizontal).toString(), "Заголовок");
    EXPECT_EQ(g.Cells(1, 3), "последняя");
    // Rows run 0 to 3, so row 4 lies outside and reads as an empty string, with no error.
    EXPECT_EQ(g.Cells(1, 4), "") << "outside the grid: empty";
    EXPECT_TRUE(g.GetCheckBoxState(0, 2));
    // A check box is refused in the header row 0, though it is taken in data row 2.
    g.AddCheckBox(0, 0, true);
    EXPECT_FALSE(g.HasCheckBox(0, 0));
    // ClearRows(1, 3) empties the texts and check boxes of every data row but leaves the captions
    // in row 0.
    g.ClearRows(1, g.RowCount() - 1);
    EXPECT_EQ(g.Cells(1, 3), "");
    EXPECT_FALSE(g.HasCheckBox(0, 2));
    EXPECT_EQ(g.Cells(1, 0), "Заголовок");
    // Only the header row is left, and the current row falls back to 0.
    g.SetRowCount(1);
    EXPECT_EQ(g.RowCount(), 1);
    EXPECT_EQ(g.Row(), 0);
    // A path that cannot be written is reported by throwing runtime_error.
    EXPECT_THROW(g.SaveToHTML("/nonexistent-folder/x.html"), std::runtime_error);
}

// A grid of three columns and four data rows: a check box and two texts in
// each row ("r1c1", "r1c2", ...), captions "A", "B", "C".
void FillSmallGrid(TAdvStringGrid& g) {
    g.SetColCount(3);
    // Five rows are the header row plus four data rows, since SetRowCount counts the header.
    g.SetRowCount(5);
    for (int c = 0; c < 3; ++c) g.SetCells(c, 0, QString(QChar('A' + c)));
    for (int r = 1; r <= 4; ++r) {
        g.AddCheckBox(0, r, false);
        for (int c = 1; c < 3; ++c) g.SetCells(c, r, QStringLiteral("r%1c%2").arg(r).arg(c));
    }
}

// dynamic_cast gives null when the interface Qt returns for the grid is not a TGridAccessible;
// each caller asserts against that.
TGridAccessible* TableOf(TAdvStringGrid& g) {
    return dynamic_cast<TGridAccessible*>(QAccessible::queryAccessibleInterface(&g));
}

// A cell a client holds stays the same object under the same id while the
// grid changes around it, reads what the grid holds now, and announces its
// own changes only.
TEST(GridAccessibility, ACellLastsThroughChangesAndAnnouncesItsOwn) {
    TAdvStringGrid g;
    FillSmallGrid(g);
    g.show();
    kvtest::AccessibilityRecorder rec;
    TGridAccessible* table = TableOf(g);
    ASSERT_NE(table, nullptr);
    // cellAt takes Qt table indexes, with no header row: table row 1 is grid row 2.
    QAccessibleInterface* cell = table->cellAt(1, 2);  // data row 2, column 2
    QAccessibleInterface* box = table->cellAt(2, 0);   // the check box of data row 3
    ASSERT_TRUE(cell && box);
    // The ids are kept so that a later lookup by id can show the very same object is still
    // registered.
    const QAccessible::Id cellId = QAccessible::uniqueId(cell), boxId = QAccessible::uniqueId(box);
    EXPECT_EQ(cell->text(QAccessible::Name), "r2c2");

    // Changes elsewhere: another row's check box, another cell's text, the
    // selection, the colour of the cell's own row.
    g.SetCheckBoxState(0, 3, true);
    g.SetCells(2, 3, QStringLiteral("другой"));
    g.SetCheckBoxState(0, 1, true);  // "check all"
    g.SetCheckBoxState(0, 2, true);
    g.SetCheckBoxState(0, 4, true);
    // Qt's setCurrentCell takes (row, column) without the header, so (1, 2) is the held cell
    // itself, unlike the grid's (column, row) calls above.
    g.setCurrentCell(1, 2);
    // Grid row 2 is the held cell's own row; a colour is no name, value or state change, so it
    // announces nothing.
    g.SetRowColor(2, Qt::yellow);
    EXPECT_TRUE(rec.From(cellId, QAccessible::NameChanged).empty());
    EXPECT_TRUE(rec.From(cellId, QAccessible::ValueChanged).empty());
    EXPECT_TRUE(rec.From(cellId, QAccessible::StateChanged).empty());
    EXPECT_EQ(table->cellAt(1, 2), cell);
    // Selection is told through Focus and SelectionAdd; the check above shows it raised no
    // StateChanged.
    EXPECT_TRUE(cell->state().selected);
    EXPECT_EQ(rec.From(cellId, QAccessible::Focus).size(), 1u) << "the current cell is told as itself";
    EXPECT_EQ(rec.From(cellId, QAccessible::SelectionAdd).size(), 1u);

    // Column 2 of grid row 2 is the held cell, so this one change brings one NameChanged and one
    // ValueChanged that carries the new text.
    g.SetCells(2, 2, QStringLiteral("новый"));
    EXPECT_EQ(QAccessible::accessibleInterface(cellId), cell);
    EXPECT_EQ(table->cellAt(1, 2), cell);
    EXPECT_EQ(cell->text(QAccessible::Name), "новый");
    EXPECT_EQ(rec.From(cellId, QAccessible::NameChanged).size(), 1u);
    const auto values = rec.From(cellId, QAccessible::ValueChanged);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, "новый");

    // A mark on the cell's row becomes its description and raises only DescriptionChanged.
    g.SetRowMark(2, QStringLiteral("Изменено"));
    EXPECT_EQ(rec.From(cellId, QAccessible::DescriptionChanged).size(), 1u);
    EXPECT_EQ(cell->text(QAccessible::Description), "Изменено");
    EXPECT_EQ(rec.From(cellId, QAccessible::NameChanged).size(), 1u) << "a mark is no new name";

    // The check box held before it was ticked: one change of `checked`, then
    // one of `checkable` when the box goes.
    EXPECT_EQ(QAccessible::accessibleInterface(boxId), box);
    EXPECT_TRUE(box->state().checked);
    // Only the tick of grid row 3 touched this box; "check all" set rows 1, 2 and 4.
    auto states = rec.From(boxId, QAccessible::StateChanged);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].changed.checked);
    EXPECT_FALSE(states[0].changed.checkable);
    g.SetCheckBoxState(0, 3, false);
    EXPECT_FALSE(box->state().checked);
    g.RemoveCheckBox(0, 3);
    states = rec.From(boxId, QAccessible::StateChanged);
    // Unticking adds one change of checked and removing the box adds one of checkable, three in
    // all; the held object still answers afterwards, now not checkable.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_TRUE(states[1].changed.checked);
    EXPECT_TRUE(states[2].changed.checkable);
    EXPECT_FALSE(box->state().checkable);
    EXPECT_TRUE(rec.From(boxId, QAccessible::NameChanged).empty()) << "a check box cell has no text";
}

// Where rows or columns come and go, a held cell moves with its item, or is
// dropped with its row or column, as Qt's own tables do; a reset drops all.
TEST(GridAccessibility, HeldCellsMoveWithTheirRowsOrAreDropped) {
    struct Case {
        const char* name;
        std::function<void(TAdvStringGrid&)> change;
        // Cell takes -1 as the row of the header cells, which cellAt cannot reach.
        int row, column;        // the cell taken (table row; -1: the header)
        int newRow, newColumn;  // where it stands after; newColumn -1: dropped
        QString textAfter;
    };
    // insertRow(0) puts a data row before table row 1, so the held cell moves to 2; SetRowCount(2)
    // leaves the header and one data row, so table row 3 goes and table row 0 ("r1c2") stays.
    const std::vector<Case> cases = {
        {"a row inserted before moves it down", [](TAdvStringGrid& g) { g.insertRow(0); }, 1, 1, 2, 1, "r2c1"},
        {"a row inserted after leaves it", [](TAdvStringGrid& g) { g.insertRow(2); }, 1, 1, 1, 1, "r2c1"},
        {"a row removed before moves it up", [](TAdvStringGrid& g) { g.removeRow(0); }, 1, 1, 0, 1, "r2c1"},
        {"its row removed drops it", [](TAdvStringGrid& g) { g.removeRow(1); }, 1, 1, 0, -1, ""},
        {"fewer rows drop the cells of the last", [](TAdvStringGrid& g) { g.SetRowCount(2); }, 3, 2, 0, -1, ""},
        {"fewer rows keep the cells of the first", [](TAdvStringGrid& g) { g.SetRowCount(2); }, 0, 2, 0, 2, "r1c2"},
        {"a column inserted before moves it right", [](TAdvStringGrid& g) { g.insertColumn(0); }, 1, 1, 1, 2, "r2c1"},
        {"its column removed drops it", [](TAdvStringGrid& g) { g.removeColumn(1); }, 1, 1, 0, -1, ""},
        {"emptied rows keep their cells", [](TAdvStringGrid& g) { g.ClearRows(1, 4); }, 1, 1, 1, 1, ""},
        {"a header cell follows its column", [](TAdvStringGrid& g) { g.insertColumn(0); }, -1, 1, -1, 2, "B"},
        {"a header cell moves back with a column removed before it",
         [](TAdvStringGrid& g) { g.removeColumn(0); }, -1, 2, -1, 1, "C"},
        {"a header cell of a removed column is dropped", [](TAdvStringGrid& g) { g.removeColumn(1); }, -1, 1, 0, -1, ""},
        {"a header cell stays when rows go", [](TAdvStringGrid& g) { g.SetRowCount(1); }, -1, 1, -1, 1, "B"},
        {"a cleared grid drops every cell", [](TAdvStringGrid& g) { g.ClearAll(); }, 1, 1, 0, -1, ""},
        {"a cleared grid drops the header cells", [](TAdvStringGrid& g) { g.ClearAll(); }, -1, 1, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAdvStringGrid g;
        FillSmallGrid(g);
        kvtest::AccessibilityRecorder rec;
        TGridAccessible* table = TableOf(g);
        ASSERT_NE(table, nullptr);
        QAccessibleInterface* cell = table->Cell(c.row, c.column);
        QAccessibleInterface* other = table->Cell(0, 0);  // always kept or always dropped with the grid
        ASSERT_TRUE(cell && other);
        const QAccessible::Id id = QAccessible::uniqueId(cell);
        c.change(g);
        // A negative newColumn marks a dropped cell; newRow is not read then.
        if (c.newColumn < 0) {
            EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);
            // What stands there now is read afresh.
            if (QAccessibleInterface* now = table->Cell(c.row, c.column)) {
                // Grid rows count the header, so table row c.row is grid row c.row + 1; a header
                // case (-1) reads the captions in grid row 0.
                EXPECT_EQ(now->text(QAccessible::Name), g.Cells(c.column, c.row + 1));
            }
            continue;
        }
        ASSERT_EQ(QAccessible::accessibleInterface(id), cell);
        EXPECT_EQ(table->Cell(c.newRow, c.newColumn), cell);
        EXPECT_EQ(cell->tableCellInterface()->rowIndex(), c.newRow);
        EXPECT_EQ(cell->tableCellInterface()->columnIndex(), c.newColumn);
        EXPECT_EQ(cell->text(QAccessible::Name), c.textAfter);
        // Children run row by row with the header row first: after insertRow(0) the cell at (2, 1)
        // of a three-column grid is child (2 + 1) * 3 + 1 = 10.
        EXPECT_EQ(table->indexOfChild(cell), (c.newRow + 1) * g.columnCount() + c.newColumn);
    }
}

} // namespace window_widgets_test
