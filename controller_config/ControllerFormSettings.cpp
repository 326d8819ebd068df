// Editing of network settings in the grid and writing them to the devices.
#include "ControllerForm.h"

#include "FormText.h"
#include "MessDlgs.h"

namespace {
const QColor kEditedRowColor(166, 202, 240);  // sky blue

// What keeps a field of a pending edit from going to a device: empty, or not
// four decimal groups 0..255 (0.0.0.0 is a valid mask or gateway here).
QString FieldProblem(const QString& whenEmpty, const QString& whenBad, const std::string& value) {
    uint32_t a = 0;
    if (value.empty()) return whenEmpty;
    if (!DottedIpToNet(value, a)) return whenBad + QStringLiteral(" \"") + U(value) + QStringLiteral("\"");
    return QString();
}
}  // namespace

bool TControllerForm::ControllerGridGetEditorType(int ACol, int ARow) {
    // No edits while a search may rebuild the grid under the editor.
    if (busy_ || ModeTabControl->TabIndex() != 0 || ARow < 1) return false;
    return ACol == GridCols.IpConv || ACol == GridCols.Mask || ACol == GridCols.GW;
}

void TControllerForm::ControllerGridGetEditText(int ACol, int ARow, QString& Value) {
    LastVal.Acol = ACol;
    LastVal.Arow = ARow;
    LastVal.Val = Value;
}

void TControllerForm::ControllerGridKeyPress(QChar& Key) {
    const bool pass = (Key >= QChar('0') && Key <= QChar('9')) || Key == QChar('.') ||
                      Key == QChar('\r') || Key == QChar('\b');
    if (!pass) Key = QChar();
}

void TControllerForm::ControllerGridEditCellDone(int ACol, int ARow) {
    if (ModeTabControl->TabIndex() != 0) return;
    TAdvStringGrid* g = ControllerGrid;
    if (ARow < 1 || ARow >= g->RowCount()) return;
    const QString text = g->Cells(ACol, ARow);
    if (text.isEmpty()) return;
    // Only the edited cell is checked; the other cells of the row are looked
    // at when the settings are sent.
    uint32_t addr = 0;
    if (IpStrInvalid(S(text)) || !DottedIpToNet(S(text), addr)) {
        g->SetCells(ACol, ARow, LastVal.Val);
        MessDlgs::ShowErrorBox(QStringLiteral("Неверный формат IP адреса"));
        return;
    }
    if (text == LastVal.Val) return;
    TControllerData d;
    d.Ip = S(g->Cells(GridCols.IpConv, ARow));
    d.MASK = S(g->Cells(GridCols.Mask, ARow));
    d.GW = S(g->Cells(GridCols.GW, ARow));
    d.Sid = S(g->Cells(GridCols.Sn, ARow));
    d.Adapter = S(g->Cells(GridCols.Adapter, ARow));
    // The further addresses the device reported go back to it unchanged.
    const QStringList further = g->CellData(GridCols.Sn, ARow).toStringList();
    std::string* ips[4] = {&d.IP1, &d.IP2, &d.IP3, &d.IP4};
    for (int i = 0; i < 4 && i < further.size(); ++i) *ips[i] = S(further.at(i));
    dict[d.Sid] = d;
    g->SetRowColor(ARow, kEditedRowColor);
    g->SetRowMark(ARow, QStringLiteral("Изменено"));
}

void TControllerForm::ApplySettingsButtonClick() {
    if (dict.empty()) {
        MessDlgs::ShowErrorBox(QStringLiteral("Ни у одного контроллера настройки не менялись"));
        return;
    }
    // A row whose address, mask or gateway is empty or no dotted address is
    // not sent; the others are.
    TControllerDict send;
    QStringList refused;
    for (const auto& [sn, d] : dict) {
        QStringList problems;
        for (const QString& p : {FieldProblem(QStringLiteral("не заполнен IP адрес"), QStringLiteral("неверный IP адрес"), d.Ip),
                                 FieldProblem(QStringLiteral("не заполнена маска"), QStringLiteral("неверная маска"), d.MASK),
                                 FieldProblem(QStringLiteral("не заполнен шлюз"), QStringLiteral("неверный шлюз"), d.GW)})
            if (!p.isEmpty()) problems << p;
        if (problems.isEmpty())
            send[sn] = d;
        else
            refused << QStringLiteral("У контроллера %1 %2").arg(U(sn), problems.join(QStringLiteral(", ")));
    }
    if (!send.empty()) Boot->SetNetSettings(send);
    if (!refused.isEmpty())
        MessDlgs::ShowErrorBox(refused.join(QChar('\n')) + QStringLiteral(". Настройки не отправлены"));
    if (!send.empty()) MessDlgs::ShowInfoBox(QStringLiteral("Настройки применены"));
}
