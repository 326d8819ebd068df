#pragma once
// Accessibility of the string grid (TAdvStringGrid): a table whose header
// cells come first and data cells after them, row by row; check-box cells
// that the toggle action checks and clears; each row's mark (see
// TAdvStringGrid::SetRowMark) as the row's and its cells' description; and,
// while a cell is being edited, the editor as the table's last child and its
// focus child.
//
// A cell's interface is made when a client first asks for it and lasts, under
// the same id, as long as its row and column do: through changes of its text,
// check state, mark and selection. Rows and columns inserted or removed shift
// the cells after them; the cells of removed rows and columns, and every cell
// at a reset of the grid, are dropped. A cell whose interface exists announces
// its changes: NameChanged and ValueChanged for a new text,
// DescriptionChanged for a new mark, StateChanged (checked, checkable) for its
// check box. Cells nobody asked for cost nothing.
//
// The grid installs it for itself; nothing else needs to call it.
#include <QAccessibleWidget>

class TAdvStringGrid;

// Makes QAccessible build TGridAccessible for every TAdvStringGrid (once).
void InstallGridAccessibility();

// Posts `event` (Focus, SelectionAdd, ...) of the grid's data cell at table
// row `row`, column `column`, while accessibility is active.
void PostGridCellEvent(TAdvStringGrid* grid, int row, int column, QAccessible::Event event);

class TGridAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit TGridAccessible(TAdvStringGrid* grid);
    ~TGridAccessible() override;

    // QAccessibleInterface
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTableInterface (rows and columns of data cells)
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override;
    int columnCount() const override;
    int rowCount() const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int column) const override;
    QString rowDescription(int row) const override;
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent* event) override;

    // A header cell (row -1) or a data cell; nullptr outside the grid.
    QAccessibleInterface* Cell(int row, int column) const;

private:
    TAdvStringGrid* grid() const;
    void ClearCells();
    // Keys every cell by where it stands now and drops the cells whose row
    // or column is gone.
    void RekeyCells() const;
    // Header cells of columns from `first` on move by `by`; those of removed
    // columns first..last are dropped (by < 0).
    void ShiftHeaderCells(int first, int last, int by);
    void AnnounceChanges(int firstRow, int lastRow, int firstColumn, int lastColumn);

    // Cells made so far, by row (-1: header) and column.
    mutable QHash<quint64, QAccessible::Id> cells_;
};
