/*
 * Exposes a TAdvStringGrid to accessibility clients as a table whose children run row by row: the
 * header row first (children 0 to columnCount - 1), then each data row, then an open cell editor
 * as one extra child. TGridAccessible makes cell interfaces only when asked, in Cell, registers
 * them with QAccessible and keeps their ids in cells_, keyed by CellKey of the position each stood
 * at when last keyed. The grid's model change events keep that hash current. A reset drops every
 * cell, and row or column moves rekey it, with header cells shifted by hand first. DataChanged
 * makes each held cell compare what it shows now with what it last remembered, then post name,
 * value, description or state events. The factory only applies to grids whose interface is first
 * queried after InstallGridAccessibility has run.
 */
#include "GridAccessible.h"

#include "Grid.h"

#include <QAccessible>
#include <QHeaderView>
#include <QPointer>

namespace {

// Packs a position into one hash key: row + 1 in the high 32 bits, so the header row (-1) becomes
// 0, and the column in the low 32 bits. Example: row 2, column 3 gives (3 << 32) | 3.
quint64 CellKey(int row, int column) {
    return (quint64(quint32(row + 1)) << 32) | quint32(column);
}

// One cell of the grid, read live from the grid. A data cell follows its
// item through rows and columns inserted or removed before it; a header cell
// stands for its column, which the table shifts (ShiftColumn).
class TGridCellAccessible : public QAccessibleInterface,
                            public QAccessibleTableCellInterface,
                            public QAccessibleActionInterface {
public:
    // A data cell.
    TGridCellAccessible(TAdvStringGrid* grid, const QModelIndex& index)
        : grid_(grid), index_(index), column_(-1), header_(false) {
        // Takes the baseline that the first AnnounceChanges compares against, so a cell announces
        // only what changed after it was made.
        Remember();
    }
    // The header cell of a column.
    TGridCellAccessible(TAdvStringGrid* grid, int column) : grid_(grid), column_(column), header_(true) { Remember(); }

    // A header cell lapses once its column falls outside the grid; a data cell lapses once its
    // persistent index is gone, i.e. its row or column was removed.
    bool isValid() const override {
        if (!grid_) return false;
        if (header_) return column_ >= 0 && column_ < grid_->columnCount();
        return index_.isValid();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // Header cells read grid row 0 (rowIndex -1 plus 1) and data cells read model row + 1, because
    // Cells counts the header as row 0. Description is the row's mark, which header cells never
    // have.
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return QString();
        switch (t) {
        case QAccessible::Name:
        case QAccessible::Value:
            return grid_->Cells(columnIndex(), rowIndex() + 1);
        case QAccessible::Description:
            return header_ ? QString() : grid_->RowMark(rowIndex() + 1);
        default:
            return QString();
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    // Both results are in global screen coordinates: a header section from its position in the
    // horizontal header, a data cell from its visual rect in the viewport.
    QRect rect() const override {
        if (!isValid()) return QRect();
        if (header_) {
            QHeaderView* h = grid_->horizontalHeader();
            const QPoint tl = h->mapToGlobal(QPoint(h->sectionViewportPosition(column_), 0));
            return QRect(tl, QSize(h->sectionSize(column_), h->height()));
        }
        const QRect r = grid_->visualRect(index_);
        return QRect(grid_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::Role role() const override { return header_ ? QAccessible::ColumnHeader : QAccessible::Cell; }

    QAccessible::State state() const override {
        QAccessible::State st;
        if (!isValid() || header_) return st;
        // row and column are the model's; r is the grid's row (header is 0), the numbering every
        // TAdvStringGrid accessor takes.
        const int row = index_.row(), column = index_.column(), r = row + 1;
        st.selectable = true;
        st.focusable = true;
        if (const QTableWidgetItem* it = grid_->item(row, column)) st.selected = it->isSelected();
        // Focused needs keyboard focus on the grid and the grid's current cell being this one.
        st.focused = grid_->hasFocus() && grid_->currentRow() == row && grid_->currentColumn() == column;
        if (grid_->HasCheckBox(column, r)) {
            st.checkable = true;
            st.checked = grid_->GetCheckBoxState(column, r);
        }
        // Asks the same OnGetEditorType hook the grid consults before opening an editor; with no
        // hook set, every cell is read-only.
        if (grid_->OnGetEditorType && grid_->OnGetEditorType(column, r)) st.editable = true;
        else st.readOnly = true;
        return st;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
        if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    // QAccessibleTableCellInterface
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    int columnIndex() const override { return header_ ? column_ : index_.column(); }
    int rowIndex() const override { return header_ ? -1 : index_.row(); }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    // The header cell comes from the owning table's Cell(-1, column), so every cell of a column
    // and the table's children share one header interface.
    QList<QAccessibleInterface*> columnHeaderCells() const override {
        auto* table = dynamic_cast<TGridAccessible*>(parent());
        if (!table || header_ || !isValid()) return {};
        QAccessibleInterface* h = table->Cell(-1, index_.column());
        return h ? QList<QAccessibleInterface*>{h} : QList<QAccessibleInterface*>{};
    }
    bool isSelected() const override { return state().selected; }
    QAccessibleInterface* table() const override { return parent(); }

    // QAccessibleActionInterface: a check-box cell toggles, as Space does.
    QStringList actionNames() const override {
        // Recomputed on each call, so adding or removing a check box changes the offered actions
        // at once; header cells never offer one.
        if (isValid() && !header_ && grid_->HasCheckBox(index_.column(), index_.row() + 1)) return {toggleAction()};
        return {};
    }
    void doAction(const QString& name) override {
        if (name != toggleAction() || !isValid() || header_) return;
        const int c = index_.column(), r = index_.row() + 1;
        // Checks for the check box again because it may have gone since actionNames was read.
        if (grid_->HasCheckBox(c, r)) grid_->SetCheckBoxState(c, r, !grid_->GetCheckBoxState(c, r));
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == toggleAction()) return {QStringLiteral("Space")};
        return {};
    }

    bool IsHeader() const { return header_; }
    // Called only from TGridAccessible::ShiftHeaderCells; the cell's key in cells_ is brought up
    // to date afterwards by RekeyCells.
    void ShiftColumn(int by) { column_ += by; }

    // Posts what changed since the cell last looked: its text, its row's mark,
    // its check box. Only the cells a client holds ever get here.
    void AnnounceChanges() {
        // A lapsed cell posts nothing and keeps its old record.
        if (!isValid()) return;
        const Seen was = seen_;
        Remember();
        // A text that did not change is still the same shared string: no
        // text is compared a character at a time unless it was set anew.
        const bool sameText = seen_.text.size() == was.text.size() &&
                              (seen_.text.constData() == was.text.constData() || seen_.text == was.text);
        // Name and Value return the same cell text, so a text change posts both NameChanged and a
        // value change carrying the new text.
        if (!sameText) {
            QAccessibleEvent name(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&name);
            QAccessibleValueChangeEvent value(this, seen_.text);
            QAccessible::updateAccessibility(&value);
        }
        if (seen_.mark != was.mark) {
            QAccessibleEvent description(this, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&description);
        }
        // The state event carries only the flags that differ; e.g. ticking a check box sets
        // changed.checked alone.
        QAccessible::State changed;
        changed.checkable = seen_.checkable != was.checkable;
        changed.checked = seen_.checked != was.checked;
        if (changed.checkable || changed.checked) {
            QAccessibleStateChangeEvent state(this, changed);
            QAccessible::updateAccessibility(&state);
        }
    }

private:
    // What the cell last showed, to tell what a change of the grid changed.
    struct Seen {
        QString text, mark;
        bool checkable = false, checked = false;
    };
    // Reads through the cell's own text and state, so the record matches what a client was last
    // shown; a lapsed cell records empty values.
    void Remember() {
        seen_.text = text(QAccessible::Name);
        seen_.mark = text(QAccessible::Description);
        const QAccessible::State st = state();
        seen_.checkable = st.checkable;
        seen_.checked = st.checked;
    }

    QPointer<TAdvStringGrid> grid_;
    QPersistentModelIndex index_;  // a data cell's item
    int column_;                    // a header cell's column
    // Fixed by the constructor used; decides which of index_ and column_ is meaningful.
    const bool header_;
    Seen seen_;
};

// Only widgets whose class name is exactly TAdvStringGrid are taken; for any other object nullptr
// leaves the choice to other factories.
QAccessibleInterface* GridFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("TAdvStringGrid") && object && object->isWidgetType())
        return new TGridAccessible(static_cast<TAdvStringGrid*>(object));
    return nullptr;
}

}  // namespace

void InstallGridAccessibility() {
    // The function-local static runs the lambda once, so repeated calls register the factory only
    // once.
    static const bool installed = [] {
        QAccessible::installFactory(&GridFactory);
        return true;
    }();
    (void)installed;
}

// row is the model row, -1 for the header, and the child index follows the layout child() and
// indexOfChild() use. Example: with 7 columns, model row 0 column 2 is child (0 + 1) * 7 + 2 = 9.
// Nothing is built when no accessibility client is active.
void PostGridCellEvent(TAdvStringGrid* grid, int row, int column, QAccessible::Event event) {
    if (!QAccessible::isActive()) return;
    QAccessibleEvent e(grid, event);
    e.setChild((row + 1) * grid->columnCount() + column);
    QAccessible::updateAccessibility(&e);
}

TGridAccessible::TGridAccessible(TAdvStringGrid* grid) : QAccessibleWidget(grid, QAccessible::Table) {}

// Unregisters and deletes every cell interface the table made, so none outlives the table.
TGridAccessible::~TGridAccessible() { ClearCells(); }

TAdvStringGrid* TGridAccessible::grid() const { return static_cast<TAdvStringGrid*>(widget()); }

void TGridAccessible::ClearCells() {
    for (QAccessible::Id id : std::as_const(cells_)) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
}

// Rebuilds cells_ keyed by where each cell stands now. Ids whose interface is gone are dropped; a
// lapsed cell, or a second cell landing on a key already taken, is deleted so each position keeps
// one interface.
void TGridAccessible::RekeyCells() const {
    QHash<quint64, QAccessible::Id> kept;
    kept.reserve(cells_.size());
    for (QAccessible::Id id : std::as_const(cells_)) {
        auto* cell = static_cast<TGridCellAccessible*>(QAccessible::accessibleInterface(id));
        if (!cell) continue;
        const quint64 key = CellKey(cell->rowIndex(), cell->columnIndex());
        if (!cell->isValid() || kept.contains(key))
            QAccessible::deleteAccessibleInterface(id);
        else
            kept.insert(key, id);
    }
    cells_ = std::move(kept);
}

// Header cells hold a plain column number, unlike data cells' persistent indexes, so column moves
// are applied to them here. Inserting 2 columns at 1 (by 2) moves header 1 to 3; removing columns
// 1..2 (by -2) deletes headers 1 and 2 and moves header 4 to 2. Keys are left for RekeyCells to
// correct.
void TGridAccessible::ShiftHeaderCells(int first, int last, int by) {
    for (auto it = cells_.begin(); it != cells_.end();) {
        auto* cell = static_cast<TGridCellAccessible*>(QAccessible::accessibleInterface(*it));
        if (cell && cell->IsHeader()) {
            const int column = cell->columnIndex();
            if (by < 0 && column >= first && column <= last) {
                QAccessible::deleteAccessibleInterface(*it);
                it = cells_.erase(it);
                continue;
            }
            if (column >= (by < 0 ? last + 1 : first)) cell->ShiftColumn(by);
        }
        ++it;
    }
}

// Returns the one interface for a position, row -1 being the header, making and registering it on
// first request; out-of-range positions give nullptr.
QAccessibleInterface* TGridAccessible::Cell(int row, int column) const {
    TAdvStringGrid* g = grid();
    if (!g || column < 0 || column >= g->columnCount() || row < -1 || row >= g->rowCount()) return nullptr;
    const quint64 key = CellKey(row, column);
    // At most two lookups: after RekeyCells every key matches where its cell stands, so a second
    // hit always returns. A key missing on the first pass leads straight to a new cell without
    // rekeying.
    for (int pass = 0; pass < 2; ++pass) {
        const auto it = cells_.constFind(key);
        if (it == cells_.constEnd()) break;
        auto* cell = static_cast<TGridCellAccessible*>(QAccessible::accessibleInterface(*it));
        if (cell && cell->isValid() && cell->rowIndex() == row && cell->columnIndex() == column) return cell;
        // Rows or columns moved while no change reached us (accessibility
        // was off): key the cells by where they stand now and look again.
        RekeyCells();
    }
    TGridCellAccessible* cell = row < 0 ? new TGridCellAccessible(g, column)
                                        : new TGridCellAccessible(g, g->model()->index(row, column));
    // Registration hands the interface to QAccessible and gives the id kept in cells_; it lives
    // until ClearCells, RekeyCells or ShiftHeaderCells deletes it.
    QAccessible::registerAccessibleInterface(cell);
    cells_.insert(key, QAccessible::uniqueId(cell));
    return cell;
}

int TGridAccessible::childCount() const {
    TAdvStringGrid* g = grid();
    // Every position, header row included: 7 columns and 3 data rows give 28 children, or 29 while
    // an editor is open.
    const int cells = g->columnCount() * (g->rowCount() + 1);
    return cells + (g->CellEditor() ? 1 : 0);
}

QAccessibleInterface* TGridAccessible::child(int index) const {
    TAdvStringGrid* g = grid();
    const int cols = g->columnCount();
    const int cells = cols * (g->rowCount() + 1);
    if (index < 0 || cols == 0) return nullptr;
    // With 7 columns, index 9 gives row 9 / 7 - 1 = 0 and column 2; indexes 0 to 6 are the header
    // row (-1). The cols == 0 check above keeps this division from dividing by zero.
    if (index < cells) return Cell(index / cols - 1, index % cols);
    if (index == cells) {
        if (QWidget* ed = g->CellEditor()) return QAccessible::queryAccessibleInterface(ed);
    }
    return nullptr;
}

int TGridAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child) return -1;
    TAdvStringGrid* g = grid();
    // The editor sits just past the last cell, the index child() hands it out at.
    if (QWidget* ed = g->CellEditor(); ed && child->object() == ed) return g->columnCount() * (g->rowCount() + 1);
    if (QAccessibleTableCellInterface* c = const_cast<QAccessibleInterface*>(child)->tableCellInterface()) {
        // Cells belonging to another table get -1.
        if (c->table() != this) return -1;
        return (c->rowIndex() + 1) * g->columnCount() + c->columnIndex();
    }
    return -1;
}

// An open editor takes focus over the cell it edits; otherwise the grid's current cell, or nullptr
// when none is current.
QAccessibleInterface* TGridAccessible::focusChild() const {
    TAdvStringGrid* g = grid();
    if (QWidget* ed = g->CellEditor()) return QAccessible::queryAccessibleInterface(ed);
    if (g->currentRow() >= 0 && g->currentColumn() >= 0) return Cell(g->currentRow(), g->currentColumn());
    return nullptr;
}

// x and y are global. Data cells are tried first, and the rect check keeps points outside the
// viewport from matching one. Over the header, logicalIndexAt returns -1 past the last section,
// which Cell's range check turns into nullptr.
QAccessibleInterface* TGridAccessible::childAt(int x, int y) const {
    TAdvStringGrid* g = grid();
    const QPoint vp = g->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex i = g->indexAt(vp);
    if (i.isValid() && g->viewport()->rect().contains(vp)) return Cell(i.row(), i.column());
    QHeaderView* h = g->horizontalHeader();
    const QPoint hp = h->mapFromGlobal(QPoint(x, y));
    if (h->rect().contains(hp)) return Cell(-1, h->logicalIndexAt(hp));
    return nullptr;
}

void* TGridAccessible::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

// Table rows are data rows only; the header row is reached through children and columnHeaderCells,
// never through cellAt.
QAccessibleInterface* TGridAccessible::cellAt(int row, int column) const {
    return row < 0 ? nullptr : Cell(row, column);
}

int TGridAccessible::columnCount() const { return grid()->columnCount(); }

// Data rows only; the grid's own RowCount() would also count the header.
int TGridAccessible::rowCount() const { return grid()->rowCount(); }

int TGridAccessible::selectedCellCount() const { return grid()->selectedItems().size(); }

QList<QAccessibleInterface*> TGridAccessible::selectedCells() const {
    QList<QAccessibleInterface*> out;
    for (const QTableWidgetItem* it : grid()->selectedItems())
        if (QAccessibleInterface* c = Cell(it->row(), it->column())) out << c;
    return out;
}

// The column's caption in the grid's header row.
QString TGridAccessible::columnDescription(int column) const { return grid()->Cells(column, 0); }

// Table row r is grid row r + 1, whose mark is shown.
QString TGridAccessible::rowDescription(int row) const { return grid()->RowMark(row + 1); }

void TGridAccessible::modelChange(QAccessibleTableModelChangeEvent* event) {
    // With no cell made yet there is nothing to rekey or announce; cells made later read the grid
    // as it then is.
    if (cells_.isEmpty()) return;
    switch (event->modelChangeType()) {
    case QAccessibleTableModelChangeEvent::ModelReset:
        ClearCells();
        break;
    case QAccessibleTableModelChangeEvent::RowsInserted:
    case QAccessibleTableModelChangeEvent::RowsRemoved:
        // The data cells have followed their items already.
        RekeyCells();
        break;
    case QAccessibleTableModelChangeEvent::ColumnsInserted:
        ShiftHeaderCells(event->firstColumn(), event->lastColumn(), event->lastColumn() - event->firstColumn() + 1);
        RekeyCells();
        break;
    case QAccessibleTableModelChangeEvent::ColumnsRemoved:
        ShiftHeaderCells(event->firstColumn(), event->lastColumn(), -(event->lastColumn() - event->firstColumn() + 1));
        RekeyCells();
        break;
    case QAccessibleTableModelChangeEvent::DataChanged:
        AnnounceChanges(event->firstRow(), event->lastRow(), event->firstColumn(), event->lastColumn());
        break;
    }
}

void TGridAccessible::AnnounceChanges(int firstRow, int lastRow, int firstColumn, int lastColumn) {
    TAdvStringGrid* g = grid();
    // A negative or inverted range stands for the whole grid.
    if (firstRow < 0 || lastRow < firstRow) firstRow = 0, lastRow = g->rowCount() - 1;
    if (firstColumn < 0 || lastColumn < firstColumn) firstColumn = 0, lastColumn = g->columnCount() - 1;
    // The cells to look at, taken first: an announcement may make cells.
    // Whichever is smaller is walked: the changed range or the cells made.
    QList<QAccessible::Id> ids;
    // qint64 keeps a large range's product from overflowing int. Example: rows 0..999 over 7
    // columns give 7000, so with 12 cells held the hash is walked instead.
    const qint64 range = qint64(lastRow - firstRow + 1) * (lastColumn - firstColumn + 1);
    if (range <= cells_.size()) {
        for (int r = firstRow; r <= lastRow; ++r)
            for (int c = firstColumn; c <= lastColumn; ++c)
                if (auto it = cells_.constFind(CellKey(r, c)); it != cells_.constEnd()) ids << *it;
    } else {
        for (auto it = cells_.cbegin(); it != cells_.cend(); ++it) {
            // Splits the key the way CellKey built it: high half minus one is the row, low half
            // the column.
            const int r = int(it.key() >> 32) - 1, c = int(quint32(it.key()));
            if (r >= firstRow && r <= lastRow && c >= firstColumn && c <= lastColumn) ids << *it;
        }
    }
    // Each id is looked up again, since an earlier announcement may have led a client into Cell
    // and a rekey that deleted this interface.
    for (QAccessible::Id id : std::as_const(ids))
        if (auto* cell = static_cast<TGridCellAccessible*>(QAccessible::accessibleInterface(id)))
            cell->AnnounceChanges();
}
