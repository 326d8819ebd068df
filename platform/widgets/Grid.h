#pragma once
// String grid with one fixed header row, check-box cells, row colours and an
// HTML export. Cells are addressed (column, row) with row 0 the header row and
// data rows from 1, so form code reads like its grid of texts:
//
//     grid->SetColCount(7);
//     grid->SetRowCount(1 + n);               // header + n data rows
//     grid->SetCells(0, 0, "IP контр.");      // header caption
//     grid->SetCells(0, 1, "10.0.0.5");
//     grid->AddCheckBox(0, 1, false);
//     if (grid->GetCheckBoxState(0, 1)) ...
//
// The header row is the table's horizontal header (screen readers and the
// accessibility tree see it as column headers); data row r is table row r - 1.
//
// Editing: no cell has an editor unless OnGetEditorType says so. The events
// come in the order a text grid raises them: OnGetEditorType when an editor is
// about to open, OnGetEditText with the text the editor starts from, OnKeyPress
// for every character typed into the grid or its editor (set the key to a null
// character to discard it), OnEditCellDone once the editor has closed and its
// text is in the cell (queued to the event loop, so the handler may show
// modal boxes and rewrite the cell).
//
// Check-box cells toggle with Space (a toggle key, never offered to
// OnKeyPress) and through accessibility's toggle action (GridAccessible.h).
#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTableWidget>

#include <functional>

class TAdvStringGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit TAdvStringGrid(QWidget* parent = nullptr);

    // Counts include the fixed header row: RowCount() == 1 means header only.
    int RowCount() const { return rowCount() + 1; }
    void SetRowCount(int n);
    int ColCount() const { return columnCount(); }
    void SetColCount(int n);
    int FixedRows() const { return 1; }

    // A cell keeps its whole text and shows at most its first kShownCellChars
    // characters, then "…".
    static constexpr int kShownCellChars = 300;
    QString Cells(int col, int row) const;
    void SetCells(int col, int row, const QString& text);

    // Empties every cell's text (header included); check boxes and colours
    // are removed as well. Row and column counts stay.
    void ClearAll();
    // Empties the cells of rows from..to (inclusive, data rows only).
    void ClearRows(int fromRow, int toRow);

    // Data kept with a cell and shown nowhere (a data row's cells only).
    void SetCellData(int col, int row, const QVariant& data);
    QVariant CellData(int col, int row) const;

    int ColWidths(int col) const { return columnWidth(col); }
    void SetColWidths(int col, int width) { setColumnWidth(col, width); }
    // Fits every column to its widest text, header included, plus padding.
    void AutoSizeColumns(int padding = 0);
    void AutoSizeCol(int col, int padding = 0);

    // Check-box cells (data rows only; the header row has none).
    void AddCheckBox(int col, int row, bool checked);
    void RemoveCheckBox(int col, int row);
    bool HasCheckBox(int col, int row) const;
    bool GetCheckBoxState(int col, int row) const;
    void SetCheckBoxState(int col, int row, bool checked);

    // Background of every cell of a data row; an invalid colour restores the
    // default background.
    void SetRowColor(int row, const QColor& color);
    QColor RowColor(int row) const;
    // A short text that says what a row's marking means ("Изменено"): the
    // row's description for accessibility and the tool tip of its cells; an
    // empty text removes it. Goes with the row's cells like its colour.
    void SetRowMark(int row, const QString& mark);
    QString RowMark(int row) const;
    // An icon in the first cell of a data row, seen at a glance; a null icon
    // removes it.
    void SetRowIcon(int row, const QIcon& icon);

    // Current row: 0 when no data row is current.
    int Row() const;
    // Makes a data row current (and selected).
    void SetRow(int row);

    // Writes the grid as one HTML table, header row first, UTF-8 with a
    // byte-order mark; an existing file is replaced as a whole. Every cell
    // text is escaped. Throws std::runtime_error when the file cannot be
    // written (the old file then stays as it was).
    void SaveToHTML(const QString& fileName) const;
    // The document SaveToHTML writes, without the byte-order mark.
    QString ToHTML() const;

    // Repaint (after a resize).
    void Repaint() { viewport()->update(); }

    std::function<bool(int col, int row)> OnGetEditorType;
    std::function<void(int col, int row, QString& value)> OnGetEditText;
    std::function<void(QChar& key)> OnKeyPress;
    std::function<void(int col, int row)> OnEditCellDone;

    // Used by the grid's editor: runs OnKeyPress for a typed character and
    // tells whether it may pass.
    bool FilterKey(QChar& key);
    // The cell editor while one is open, else nullptr.
    QWidget* CellEditor() const;
    void SetCellEditor(QWidget* editor) { editor_ = editor; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    // Tell accessibility of the current and the selected cell by the cell's
    // place in the grid's table (GridAccessible.h).
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    QTableWidgetItem* cellItem(int col, int row) const;
    QTableWidgetItem* ensureItem(int col, int row);

    QPointer<QWidget> editor_;
};
