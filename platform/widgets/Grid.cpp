/*
 * Wraps QTableWidget in a grid addressed as (col,row): row 0 is the horizontal header, and grid
 * row r is table row r-1. The delegate routes editing through the owner's callbacks.
 * OnGetEditorType decides whether a cell may be edited, and OnGetEditText supplies the starting
 * text. OnKeyPress may change or swallow typed characters, both in the grid and inside the editor.
 * OnEditCellDone is posted after the editor has closed. Items are created lazily, so a cell never
 * set has no item and reads as empty.
 */
#include "Grid.h"

#include "GridAccessible.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QLineEdit>
#include <QSaveFile>
#include <QStyledItemDelegate>
#include <QTimer>

#include <stdexcept>

namespace {

// These roles lie above Qt::UserRole, so they do not overlap the standard display, check or
// background roles.
constexpr int kCellDataRole = Qt::UserRole + 1;
constexpr int kRowMarkRole = Qt::UserRole + 2;

// Characters that count as typed keys: printable ones, Enter and Backspace.
bool IsKeyChar(QChar c) {
    // Enter and Backspace are not printable, so they are listed separately.
    return c.isPrint() || c == QChar('\r') || c == QChar('\b');
}

// Opens a plain line editor only where the grid's owner allows one and
// reports the end of every edit after the editor is gone.
class TGridDelegate : public QStyledItemDelegate {
public:
    explicit TGridDelegate(TAdvStringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        // Grid rows count the header as 0, hence the +1.
        const int col = index.column(), row = index.row() + 1;
        // Returning null leaves the cell uneditable, so with no callback set no cell can be
        // edited.
        if (!grid_->OnGetEditorType || !grid_->OnGetEditorType(col, row)) return nullptr;
        auto* ed = new QLineEdit(parent);
        ed->setFrame(false);
        // The editor takes the column's header text as its accessible name.
        ed->setAccessibleName(grid_->Cells(col, 0));
        ed->installEventFilter(const_cast<TGridDelegate*>(this));
        // The grid keeps this editor so that CellEditor() can return it while the edit lasts.
        grid_->SetCellEditor(ed);
        return ed;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* ed = qobject_cast<QLineEdit*>(editor);
        // The view calls this again whenever the cell's data changes while
        // the editor is open; only the first call starts an edit.
        if (!ed || ed->property("kvEditStarted").toBool()) return;
        // The flag lives on the editor object, so each new editor starts a fresh edit.
        ed->setProperty("kvEditStarted", true);
        QString value = index.data(Qt::EditRole).toString();
        // The owner may replace the starting text before it reaches the editor.
        if (grid_->OnGetEditText) grid_->OnGetEditText(index.column(), index.row() + 1, value);
        ed->setText(value);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override {
        auto* ed = qobject_cast<QLineEdit*>(editor);
        if (!ed) return;
        // The cell is written first. The done event is posted to run after the editor is gone, and
        // the QPointer skips it if the grid was destroyed in the meantime.
        model->setData(index, ed->text(), Qt::EditRole);
        const int col = index.column(), row = index.row() + 1;
        QPointer<TAdvStringGrid> g(grid_);
        QTimer::singleShot(0, grid_, [g, col, row] {
            if (g && g->OnEditCellDone) g->OnEditCellDone(col, row);
        });
    }

protected:
    // A cell shows the head of a long text: painting or measuring a text of
    // megabytes (a server's, say) would stall the window at every repaint.
    // The cell keeps its whole text.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // A text longer than kShownCellChars is shown as its first kShownCellChars characters
        // followed by an ellipsis.
        if (option->text.size() > TAdvStringGrid::kShownCellChars)
            option->text = option->text.left(TAdvStringGrid::kShownCellChars) + QChar(0x2026);
    }

    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* ke = static_cast<QKeyEvent*>(e);
            if (!ke->text().isEmpty()) {
                QChar k = ke->text().at(0);
                // Returning true consumes the key, so the editor never receives a character that
                // the owner cleared.
                if (IsKeyChar(k) && !grid_->FilterKey(k)) return true;
            }
        }
        return QStyledItemDelegate::eventFilter(obj, e);
    }

private:
    TAdvStringGrid* grid_;
};

}  // namespace

TAdvStringGrid::TAdvStringGrid(QWidget* parent) : QTableWidget(parent) {
    verticalHeader()->hide();
    horizontalHeader()->setFixedHeight(22);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Each row is the font height plus 6 pixels tall.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setShowGrid(true);
    setWordWrap(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    // With AnyKeyPressed, any typed key would start an edit, which is why keyPressEvent offers
    // each key to OnKeyPress first.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setItemDelegate(new TGridDelegate(this));
    InstallGridAccessibility();
}

QWidget* TAdvStringGrid::CellEditor() const {
    // Returns null outside an edit, even if the pointer still holds an editor that has not been
    // deleted yet.
    return state() == QAbstractItemView::EditingState && editor_ ? editor_.data() : nullptr;
}

// n counts the header row: SetRowCount(5) gives 4 table rows, and 1 or less gives none.
void TAdvStringGrid::SetRowCount(int n) { setRowCount(n > 1 ? n - 1 : 0); }

void TAdvStringGrid::SetColCount(int n) { setColumnCount(n > 0 ? n : 0); }

// Row 0 maps to the header item and row r to the table item at r-1. Out-of-range cells and cells
// never set give null.
QTableWidgetItem* TAdvStringGrid::cellItem(int col, int row) const {
    if (col < 0 || col >= columnCount()) return nullptr;
    if (row == 0) return horizontalHeaderItem(col);
    if (row < 1 || row > rowCount()) return nullptr;
    return item(row - 1, col);
}

QTableWidgetItem* TAdvStringGrid::ensureItem(int col, int row) {
    if (QTableWidgetItem* it = cellItem(col, row)) return it;
    // cellItem also returns null for an in-range cell without an item, so the range is checked
    // again before one is created.
    if (col < 0 || col >= columnCount() || row < 0 || row > rowCount()) return nullptr;
    auto* it = new QTableWidgetItem();
    if (row == 0)
        setHorizontalHeaderItem(col, it);
    else
        setItem(row - 1, col, it);
    return it;
}

QString TAdvStringGrid::Cells(int col, int row) const {
    const QTableWidgetItem* it = cellItem(col, row);
    return it ? it->text() : QString();
}

void TAdvStringGrid::SetCells(int col, int row, const QString& text) {
    if (QTableWidgetItem* it = ensureItem(col, row)) it->setText(text);
}

void TAdvStringGrid::ClearAll() {
    // clearContents leaves header items alone, so the header texts are blanked here first. The
    // header items themselves remain.
    for (int c = 0; c < columnCount(); ++c)
        if (QTableWidgetItem* h = horizontalHeaderItem(c)) h->setText(QString());
    clearContents();
}

void TAdvStringGrid::ClearRows(int fromRow, int toRow) {
    // The rows are clamped to 1..rowCount. For example, ClearRows(0, 100) on 4 rows deletes the
    // items of rows 1 to 4; the rows stay but are empty.
    for (int r = qMax(1, fromRow); r <= qMin(toRow, rowCount()); ++r)
        for (int c = 0; c < columnCount(); ++c) delete takeItem(r - 1, c);
}

void TAdvStringGrid::AutoSizeColumns(int padding) {
    for (int c = 0; c < columnCount(); ++c) AutoSizeCol(c, padding);
}

void TAdvStringGrid::AutoSizeCol(int col, int padding) {
    if (col < 0 || col >= columnCount()) return;
    resizeColumnToContents(col);
    // The padding is added on top of the content width Qt computed.
    setColumnWidth(col, columnWidth(col) + padding);
}

void TAdvStringGrid::AddCheckBox(int col, int row, bool checked) {
    // The header row never gets a check box.
    if (row < 1) return;
    if (QTableWidgetItem* it = ensureItem(col, row)) {
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        it->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

void TAdvStringGrid::RemoveCheckBox(int col, int row) {
    if (row < 1) return;
    if (QTableWidgetItem* it = cellItem(col, row)) {
        // Clearing the check role makes HasCheckBox false; the cell's text stays.
        it->setData(Qt::CheckStateRole, QVariant());
        it->setFlags(it->flags() & ~Qt::ItemIsUserCheckable);
    }
}

bool TAdvStringGrid::HasCheckBox(int col, int row) const {
    if (row < 1) return false;
    const QTableWidgetItem* it = cellItem(col, row);
    // A cell has a check box exactly when its check role holds a value, however that value was
    // set.
    return it && it->data(Qt::CheckStateRole).isValid();
}

bool TAdvStringGrid::GetCheckBoxState(int col, int row) const {
    return HasCheckBox(col, row) && cellItem(col, row)->checkState() == Qt::Checked;
}

void TAdvStringGrid::SetCheckBoxState(int col, int row, bool checked) {
    if (!HasCheckBox(col, row)) return;
    cellItem(col, row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TAdvStringGrid::SetRowColor(int row, const QColor& color) {
    if (row < 1 || row > rowCount()) return;
    for (int c = 0; c < columnCount(); ++c) {
        if (QTableWidgetItem* it = ensureItem(c, row)) {
            // An invalid colour removes the background role, so the row returns to the view's
            // default.
            if (color.isValid())
                it->setBackground(color);
            else
                it->setData(Qt::BackgroundRole, QVariant());
        }
    }
}

void TAdvStringGrid::SetCellData(int col, int row, const QVariant& data) {
    if (row < 1) return;
    if (QTableWidgetItem* it = ensureItem(col, row)) it->setData(kCellDataRole, data);
}

QVariant TAdvStringGrid::CellData(int col, int row) const {
    const QTableWidgetItem* it = row < 1 ? nullptr : cellItem(col, row);
    return it ? it->data(kCellDataRole) : QVariant();
}

void TAdvStringGrid::SetRowMark(int row, const QString& mark) {
    if (row < 1 || row > rowCount()) return;
    for (int c = 0; c < columnCount(); ++c) {
        if (QTableWidgetItem* it = ensureItem(c, row)) {
            // An empty mark removes the role. The mark also becomes every cell's tooltip, and
            // RowMark reads it back from column 0.
            it->setData(kRowMarkRole, mark.isEmpty() ? QVariant() : QVariant(mark));
            it->setToolTip(mark);
        }
    }
}

QString TAdvStringGrid::RowMark(int row) const {
    const QTableWidgetItem* it = row < 1 ? nullptr : cellItem(0, row);
    return it ? it->data(kRowMarkRole).toString() : QString();
}

void TAdvStringGrid::SetRowIcon(int row, const QIcon& icon) {
    if (row < 1 || row > rowCount() || columnCount() == 0) return;
    if (QTableWidgetItem* it = ensureItem(0, row)) it->setIcon(icon);
}

QColor TAdvStringGrid::RowColor(int row) const {
    const QTableWidgetItem* it = cellItem(0, row);
    // The colour is read from column 0 only, since SetRowColor gives every column the same colour.
    if (!it || row < 1) return QColor();
    const QVariant v = it->data(Qt::BackgroundRole);
    return v.isValid() ? v.value<QBrush>().color() : QColor();
}

int TAdvStringGrid::Row() const {
    const int r = currentRow();
    // 0 means no current row, because 0 is the header in grid numbering.
    return r >= 0 && r < rowCount() ? r + 1 : 0;
}

void TAdvStringGrid::SetRow(int row) {
    // Keeps the current column, or uses column 0 when none is current.
    if (row >= 1 && row <= rowCount()) setCurrentCell(row - 1, qMax(0, currentColumn()));
}

bool TAdvStringGrid::FilterKey(QChar& key) {
    // With no handler every key passes. The handler may change key, and setting it to a null
    // character swallows it.
    if (!OnKeyPress) return true;
    OnKeyPress(key);
    return !key.isNull();
}

void TAdvStringGrid::keyPressEvent(QKeyEvent* e) {
    // Outside an edit, Space or Select toggles the current cell's check box instead of letting Qt
    // open an editor on it.
    if (state() != QAbstractItemView::EditingState && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Select) &&
        e->modifiers() == Qt::NoModifier) {
        const int col = currentColumn(), row = currentRow() + 1;
        if (HasCheckBox(col, row)) {
            SetCheckBoxState(col, row, !GetCheckBoxState(col, row));
            e->accept();
            return;
        }
    }
    if (state() != QAbstractItemView::EditingState && !e->text().isEmpty()) {
        QChar k = e->text().at(0);
        // Typed characters go to OnKeyPress before Qt's own handling, so a swallowed key starts no
        // edit.
        if (IsKeyChar(k) && !FilterKey(k)) {
            e->accept();
            return;
        }
    }
    QTableWidget::keyPressEvent(e);
}

// QTableView tells accessibility of these by a child number that counts a
// vertical header, hidden here and left out of the grid's table, so that the
// number would name another cell: one further on for every row above it, the
// header row included, and one more. Its own versions do nothing else; the
// grid tells of the cell by the table's numbering instead.
void TAdvStringGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    if (current.isValid()) PostGridCellEvent(this, current.row(), current.column(), QAccessible::Focus);
    QAbstractItemView::currentChanged(current, previous);
}

void TAdvStringGrid::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    // Only the first index of each change is reported, which is enough under single selection.
    if (const QModelIndex i = selected.indexes().value(0); i.isValid())
        PostGridCellEvent(this, i.row(), i.column(), QAccessible::SelectionAdd);
    if (const QModelIndex i = deselected.indexes().value(0); i.isValid())
        PostGridCellEvent(this, i.row(), i.column(), QAccessible::SelectionRemove);
    QAbstractItemView::selectionChanged(selected, deselected);
}

QString TAdvStringGrid::ToHTML() const {
    QString html;
    html += QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n");
    html += QStringLiteral("</head>\n<body>\n");
    html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\n");
    for (int r = 0; r < RowCount(); ++r) {
        // Row 0 is written as the header row, in bold on grey.
        if (r == 0)
            html += QStringLiteral("<tr style=\"font-weight:bold;background:#e0e0e0\">");
        else {
            // The row background comes from column 0's colour and is written as #rrggbb by
            // QColor::name().
            const QColor bg = RowColor(r);
            html += bg.isValid() ? QStringLiteral("<tr style=\"background:%1\">").arg(bg.name())
                                 : QStringLiteral("<tr>");
        }
        for (int c = 0; c < ColCount(); ++c)
            html += QStringLiteral("<td>") + Cells(c, r).toHtmlEscaped() + QStringLiteral("</td>");
        html += QStringLiteral("</tr>\n");
    }
    html += QStringLiteral("</table>\n</body>\n</html>\n");
    return html;
}

void TAdvStringGrid::SaveToHTML(const QString& fileName) const {
    // QSaveFile writes to a temporary file and replaces fileName only on commit, so a failed write
    // leaves an existing file as it was.
    QSaveFile f(fileName);
    // The file starts with a UTF-8 byte order mark.
    QByteArray data("\xEF\xBB\xBF");
    data += ToHTML().toUtf8();
    // Any failure in open, write or commit throws with the file name and the file's error text.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit())
        throw std::runtime_error(
            (QStringLiteral("Не удалось записать файл ") + fileName + QStringLiteral(": ") +
             f.errorString())
                .toStdString());
}
