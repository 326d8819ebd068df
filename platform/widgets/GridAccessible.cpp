#include "GridAccessible.h"

#include "Grid.h"

#include <QAccessible>
#include <QHeaderView>
#include <QPointer>

namespace {

quint64 CellKey(int row, int column) {
    return (quint64(quint32(row + 1)) << 32) | quint32(column);
}

// One cell of the grid, read live from the grid by its row and column.
class TGridCellAccessible : public QAccessibleInterface,
                            public QAccessibleTableCellInterface,
                            public QAccessibleActionInterface {
public:
    TGridCellAccessible(TAdvStringGrid* grid, int row, int column) : grid_(grid), row_(row), column_(column) {}

    bool isValid() const override {
        return grid_ && column_ >= 0 && column_ < grid_->columnCount() && row_ >= -1 && row_ < grid_->rowCount();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return QString();
        switch (t) {
        case QAccessible::Name:
        case QAccessible::Value:
            return grid_->Cells(column_, row_ + 1);
        case QAccessible::Description:
            return row_ < 0 ? QString() : grid_->RowMark(row_ + 1);
        default:
            return QString();
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return QRect();
        if (row_ < 0) {
            QHeaderView* h = grid_->horizontalHeader();
            const QPoint tl = h->mapToGlobal(QPoint(h->sectionViewportPosition(column_), 0));
            return QRect(tl, QSize(h->sectionSize(column_), h->height()));
        }
        const QRect r = grid_->visualRect(grid_->model()->index(row_, column_));
        return QRect(grid_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::Role role() const override { return row_ < 0 ? QAccessible::ColumnHeader : QAccessible::Cell; }

    QAccessible::State state() const override {
        QAccessible::State st;
        if (!isValid() || row_ < 0) return st;
        const int r = row_ + 1;
        st.selectable = true;
        st.focusable = true;
        if (const QTableWidgetItem* it = grid_->item(row_, column_)) st.selected = it->isSelected();
        st.focused = grid_->hasFocus() && grid_->currentRow() == row_ && grid_->currentColumn() == column_;
        if (grid_->HasCheckBox(column_, r)) {
            st.checkable = true;
            st.checked = grid_->GetCheckBoxState(column_, r);
        }
        if (grid_->OnGetEditorType && grid_->OnGetEditorType(column_, r)) st.editable = true;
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
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> columnHeaderCells() const override {
        auto* table = dynamic_cast<TGridAccessible*>(parent());
        if (!table || row_ < 0) return {};
        QAccessibleInterface* h = table->Cell(-1, column_);
        return h ? QList<QAccessibleInterface*>{h} : QList<QAccessibleInterface*>{};
    }
    bool isSelected() const override { return state().selected; }
    QAccessibleInterface* table() const override { return parent(); }

    // QAccessibleActionInterface: a check-box cell toggles, as Space does.
    QStringList actionNames() const override {
        if (isValid() && row_ >= 0 && grid_->HasCheckBox(column_, row_ + 1)) return {toggleAction()};
        return {};
    }
    void doAction(const QString& name) override {
        if (name != toggleAction() || !isValid() || row_ < 0) return;
        const int r = row_ + 1;
        if (grid_->HasCheckBox(column_, r)) grid_->SetCheckBoxState(column_, r, !grid_->GetCheckBoxState(column_, r));
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == toggleAction()) return {QStringLiteral("Space")};
        return {};
    }

private:
    QPointer<TAdvStringGrid> grid_;
    int row_, column_;
};

QAccessibleInterface* GridFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("TAdvStringGrid") && object && object->isWidgetType())
        return new TGridAccessible(static_cast<TAdvStringGrid*>(object));
    return nullptr;
}

}  // namespace

void InstallGridAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&GridFactory);
        return true;
    }();
    (void)installed;
}

TGridAccessible::TGridAccessible(TAdvStringGrid* grid) : QAccessibleWidget(grid, QAccessible::Table) {}

TGridAccessible::~TGridAccessible() { ClearCells(); }

TAdvStringGrid* TGridAccessible::grid() const { return static_cast<TAdvStringGrid*>(widget()); }

void TGridAccessible::ClearCells() {
    for (QAccessible::Id id : std::as_const(cells_)) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
}

QAccessibleInterface* TGridAccessible::Cell(int row, int column) const {
    TAdvStringGrid* g = grid();
    if (!g || column < 0 || column >= g->columnCount() || row < -1 || row >= g->rowCount()) return nullptr;
    const quint64 key = CellKey(row, column);
    if (auto it = cells_.constFind(key); it != cells_.constEnd()) {
        if (QAccessibleInterface* i = QAccessible::accessibleInterface(*it)) return i;
    }
    auto* cell = new TGridCellAccessible(g, row, column);
    QAccessible::registerAccessibleInterface(cell);
    cells_.insert(key, QAccessible::uniqueId(cell));
    return cell;
}

int TGridAccessible::childCount() const {
    TAdvStringGrid* g = grid();
    const int cells = g->columnCount() * (g->rowCount() + 1);
    return cells + (g->CellEditor() ? 1 : 0);
}

QAccessibleInterface* TGridAccessible::child(int index) const {
    TAdvStringGrid* g = grid();
    const int cols = g->columnCount();
    const int cells = cols * (g->rowCount() + 1);
    if (index < 0 || cols == 0) return nullptr;
    if (index < cells) return Cell(index / cols - 1, index % cols);
    if (index == cells) {
        if (QWidget* ed = g->CellEditor()) return QAccessible::queryAccessibleInterface(ed);
    }
    return nullptr;
}

int TGridAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child) return -1;
    TAdvStringGrid* g = grid();
    if (QWidget* ed = g->CellEditor(); ed && child->object() == ed) return g->columnCount() * (g->rowCount() + 1);
    if (QAccessibleTableCellInterface* c = const_cast<QAccessibleInterface*>(child)->tableCellInterface()) {
        if (c->table() != this) return -1;
        return (c->rowIndex() + 1) * g->columnCount() + c->columnIndex();
    }
    return -1;
}

QAccessibleInterface* TGridAccessible::focusChild() const {
    TAdvStringGrid* g = grid();
    if (QWidget* ed = g->CellEditor()) return QAccessible::queryAccessibleInterface(ed);
    if (g->currentRow() >= 0 && g->currentColumn() >= 0) return Cell(g->currentRow(), g->currentColumn());
    return nullptr;
}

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

QAccessibleInterface* TGridAccessible::cellAt(int row, int column) const {
    return row < 0 ? nullptr : Cell(row, column);
}

int TGridAccessible::columnCount() const { return grid()->columnCount(); }

int TGridAccessible::rowCount() const { return grid()->rowCount(); }

int TGridAccessible::selectedCellCount() const { return grid()->selectedItems().size(); }

QList<QAccessibleInterface*> TGridAccessible::selectedCells() const {
    QList<QAccessibleInterface*> out;
    for (const QTableWidgetItem* it : grid()->selectedItems())
        if (QAccessibleInterface* c = Cell(it->row(), it->column())) out << c;
    return out;
}

QString TGridAccessible::columnDescription(int column) const { return grid()->Cells(column, 0); }

QString TGridAccessible::rowDescription(int row) const { return grid()->RowMark(row + 1); }

void TGridAccessible::modelChange(QAccessibleTableModelChangeEvent*) { ClearCells(); }
